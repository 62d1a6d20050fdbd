// run_launcher on the null window: Play, QUIT and close, a missing ROM set with the folder
// dialog (a stand-in zenity first on PATH), a blocked nvram/ folder, and an adjustment edit
// that reaches the save and "velto.ini" in its frame.

#include "launcher/launcher.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/input/fake_input_backend.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

// Runs the whole launcher loop without a screen by scripting a null window. The constructor
// installs a window factory that hands the scripted actions to each window it makes, keyed by poll
// number, so a test fills the script before it calls run. A click looks its target up in the items
// logged for the last frame and spreads the mouse over three polls. Settings, saves and ROM sets
// live in a temporary program folder, whose bin folder comes first on PATH.
class RunLauncherTest : public ::testing::Test {
protected:
    RunLauncherTest() : devices(make_backend()), controls(&settings, &devices) {
        platform::use_null_windows(true);
        platform::set_program_folder(dir.path());
        platform::set_window_factory([this](const platform::WindowDesc& desc, std::string*) {
            auto made = std::make_unique<platform::NullWindow>(desc);
            // The launcher owns the window; this pointer is good only while the run lasts.
            window = made.get();
            for (auto& [poll, action] : script) window->at_poll(poll, action);
            return made;
        });
        std::filesystem::create_directories(dir / "bin");
        // Copied into a string because setenv may invalidate the text getenv returned.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.path() + "/bin:" + old_path).c_str(), 1);
        unsetenv("VELTO_PAGE");
    }
    ~RunLauncherTest() override {
        // The factory captures this, so it must be gone before the fixture is.
        platform::set_window_factory({});
        platform::set_program_folder("");
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("VELTO_PAGE");
    }
    std::unique_ptr<platform::InputBackend> make_backend() {
        return std::make_unique<kit::FakeInputBackend>();
    }

    void write_set(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        kit::SyntheticGameLayout layout{};
        kit::write_rom_set(path, kit::synthetic_game_set("4.5", &layout));
    }
    /// A zenity that records its arguments and answers `answer` (empty: cancels).
    void stand_in_zenity(const std::string& answer) {
        const std::string path = dir / "bin/zenity";
        // Each argument goes on its own line for an exact comparison later. The answer sits in
        // single quotes and so must not contain one.
        kit::write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "zenity.args") +
                                  "\"\n" +
                                  (answer.empty() ? "exit 1\n" : "echo '" + answer + "'\n"));
        chmod(path.c_str(), 0755);
    }

    /// Clicks the widget at the polls from `poll` on: hover, down, up (one frame each).
    void click_at(std::uint64_t poll, const std::string& label) {
        // The label is captured by value because the action runs later, inside run, when the
        // caller's string may be gone.
        script.push_back({poll, [this, label] { hover(label); }});
        script.push_back({poll + 1, [this] { window->ui_input.mouse_down[0] = true; }});
        script.push_back({poll + 2, [this] { window->ui_input.mouse_down[0] = false; }});
    }
    void hover(const std::string& label) {
        // Takes the first item with this label and aims at its centre. A missing label records a
        // failure but lets the run go on.
        for (const LoggedItem& item : last_frame_items())
            if (item.label == label) {
                window->ui_input.mouse_x = (item.x0 + item.x1) / 2;
                window->ui_input.mouse_y = (item.y0 + item.y1) / 2;
                return;
            }
        ADD_FAILURE() << "no widget " << label;
    }
    bool shown(const std::string& label) const {
        for (const LoggedItem& item : last_frame_items())
            if (item.label == label) return true;
        return false;
    }
    int run() { return run_launcher(settings, dir / "velto.ini", devices, controls); }

    kit::TempDir dir;
    Settings settings;
    InputDevices devices;
    Controls controls;
    platform::NullWindow* window = nullptr;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> script;
    std::string old_path;
};

TEST_F(RunLauncherTest, PlayBravaStartsWithTheSettingsAndTheSaveWritten) {
    write_set(dir / "roms/veltobrava.zip");
    click_at(3, "Play Brava");
    // 0 means a game is to be played; leaving by QUIT or by closing gives 1.
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(platform::file_exists(dir / "velto.ini"));
    EXPECT_TRUE(platform::file_exists(dir / "nvram/velto_brava_4_5.nv"));
    EXPECT_EQ(settings.version, "4.5");
    EXPECT_EQ(settings.nvram, "nvram/velto_brava_4_5.nv");
}

TEST_F(RunLauncherTest, QuitAndCloseLeaveWithoutPlay) {
    // An unsaved change, then QUIT: the file is written on the way out.
    click_at(3, "Show this launcher at startup");
    // The first click takes polls 3 to 5, so QUIT starts after its release.
    click_at(7, "QUIT");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(settings.show_launcher);
    Settings read;
    ASSERT_TRUE(read.load(dir / "velto.ini"));
    EXPECT_TRUE(read.show_launcher);

    // The next run makes a new window, which would otherwise replay both clicks.
    script.clear();
    script.push_back({4, [this] { window->push_message({platform::WM_CLOSE, 0, 0}); }});
    EXPECT_EQ(run(), 1);
}

TEST_F(RunLauncherTest, AMissingSetAsksForTheFolderThatHoldsIt) {
    write_set(dir / "elsewhere/veltobrava.zip");
    stand_in_zenity(dir / "elsewhere");
    click_at(3, "Play Brava");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(settings.rom_folder, dir / "elsewhere");
    const std::string args = kit::read_text(dir / "zenity.args");
    EXPECT_EQ(args,
              "--file-selection\n--directory\n--title=Choose the folder with "
              "veltobrava.zip\n--filename=" +
                  (dir / "roms") + "/\n");
}

TEST_F(RunLauncherTest, ACancelledFolderDialogGoesHomeWithTheReason) {
    stand_in_zenity("");
    // Starts on another page so that the return to Home is a real change.
    setenv("VELTO_PAGE", "2", 1);
    click_at(3, "Play Brava");
    // The dialog answers beside the frames: once a frame shows the Home page with the reason,
    // QUIT is pressed (a close ends a run that never shows it).
    bool home = false, reason = false;
    // 0 waits for the reason, 1 presses, 2 releases and 3 is done.
    int step = 0;
    for (std::uint64_t poll = 6; poll < 1500; ++poll)
        script.push_back({poll, [&] {
                              if (step == 0) {
                                  home = shown("ROM folder");
                                  reason = shown("veltobrava.zip is not in the ROM folder.");
                                  if (home && reason) hover("QUIT"), step = 1;
                              } else if (step < 3) {
                                  // The old step is compared: at 1 the button goes down and step
                                  // becomes 2, at 2 it goes up and step becomes 3.
                                  window->ui_input.mouse_down[0] = step++ == 1;
                              }
                          }});
    script.push_back({1500, [this] { window->push_message({platform::WM_CLOSE, 0, 0}); }});
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(home);
    EXPECT_TRUE(reason);
    EXPECT_EQ(step, 3);
}

TEST_F(RunLauncherTest, ABlockedSaveFolderKeepsTheGameFromStarting) {
    write_set(dir / "roms/veltobrava.zip");
    // A plain file with the folder's name makes creating the folder fail.
    kit::write_text(dir / "nvram", "a file where the folder belongs");
    click_at(3, "Play Brava");
    bool reason = false;
    // Poll 7 comes after the click's release at 5 and before QUIT moves the mouse at 8.
    script.push_back(
        {7, [&] { reason = shown("Could not prepare this version's save in nvram/."); }});
    click_at(8, "QUIT");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reason);
}

TEST_F(RunLauncherTest, AnAdjustmentEditReachesTheSaveAndTheIniInItsFrame) {
    setenv("VELTO_PAGE", "4", 1);
    click_at(4, "Free play");
    bool save_ok = false, ini_has = false;
    // Read at poll 7, after the click on polls 4 to 6 and before QUIT, so a write made on leaving
    // cannot satisfy the checks.
    script.push_back({7, [&] {
                          NvramImage image;
                          save_ok = nvram_read_file(dir / "nvram/velto_brava_4_5.nv", image) &&
                                    adj_sum_ok_brava(image);
                          ini_has = kit::read_text(dir / "velto.ini").find("[adjustments_brava]") !=
                                    std::string::npos;
                      }});
    click_at(8, "QUIT");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(save_ok);
    EXPECT_TRUE(ini_has);
    EXPECT_FALSE(settings.adjustments_brava.empty());
}

// The popup over a paused game covers the game window's client area where it is.
TEST_F(RunLauncherTest, ThePausePopupLiesOverTheGameWindow) {
    platform::NullWindow game(platform::WindowDesc{});
    game.place(false, 120, 80, 800, 600);
    // Filled from inside the script because the popup's window is gone once the call returns.
    std::vector<long long> placed;
    script.push_back({2, [&] {
                          for (const auto& c : window->calls())
                              if (c.name == "place") placed = c.args;
                      }});
    EXPECT_EQ(run_pause_launcher(&game, settings, dir / "velto.ini", devices, controls, Picture{},
                                 "exit", ""),
              3);
    // The leading 0 is the false passed to place; position and size match the game window's.
    EXPECT_EQ(placed, (std::vector<long long>{0, 120, 80, 800, 600}));
}

}  // namespace
