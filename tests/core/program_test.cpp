// The built zarn-launcher as a user starts it: a child process on the display of xvfb-run, in a
// program folder of its own with a set of the test kit (its checksum rows named by
// ZARN_ROM_ROWS), driven by keys and clicks through xdotool.

#include "board/video/board_video.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/common/xdotool.h"
#include "tests/kit/romset/romset_writer.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/// A program folder: a hard link of the built program (it finds its folder through its own
/// path), the build's compiler folder, the synthetic game's set as "veltobrava.zip" for version
/// 4.5 with its checksum rows in "rows.tsv", and a "velto.ini" without sound.
class ProgramFolder {
public:
    ProgramFolder() {
        fs::create_hard_link(ZARN_PROGRAM, dir / "zarn-launcher");
        fs::create_directory_symlink(ZARN_COMPILER_DIR, dir / "compiler");
        kit::SyntheticGameOptions options;
        options.draw_inputs = true;
        auto set = kit::synthetic_game_set("4.5", &layout, options);
        set.program_in_folder = true;
        const auto files = kit::write_rom_set(dir / "veltobrava.zip", set);
        kit::write_text(dir / "rows.tsv", kit::rows_file_text(kit::rows_for("4.5", files)));
        kit::write_text(dir / "velto.ini", "[audio]\nenabled = 0\n");
    }

    /// Starts the program with `args`; standard output and error go to "out.txt".
    /// Without `display` it has no X11 or Wayland display, nor a video driver asked for.
    bool start(const std::vector<std::string>& args, std::string* error, bool display = true) {
        std::vector<std::string> argv = {dir / "zarn-launcher"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env;
        for (const std::string& e : platform::current_environment()) {
            if (e.rfind("ZARN_ROM_ROWS=", 0) == 0 || e.rfind("ZARNLAUNCHER=", 0) == 0) continue;
            if (!display && (e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                             e.rfind("SDL_VIDEODRIVER=", 0) == 0))
                continue;
            env.push_back(e);
        }
        env.push_back("ZARN_ROM_ROWS=" + (dir / "rows.tsv"));
        env.push_back("ZARNLAUNCHER=1");
        return process.start(argv, env, dir.path(), dir / "out.txt", error);
    }
    std::string out() const { return kit::read_text(dir / "out.txt"); }
    std::string log() const { return kit::read_text(dir / "vireva.log"); }

    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    platform::Process process;
};

/// Waits up to `seconds` for a window whose title matches `pattern`; its id, or "" (the program
/// ended or the time ran out).
std::string wait_for_window(ProgramFolder& f, const std::string& pattern, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const std::string id = kit::find_window(pattern);
        if (!id.empty()) return id;
        if (f.process.wait(200)) return {};
    }
    return {};
}

bool wait_for_file(const std::string& path, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (fs::exists(path) && fs::file_size(path) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::vector<std::uint8_t> out;
    std::string error;
    platform::read_file(path, &out, &error);
    return out;
}

/// Compares a PNG with tests/data/core/<name> pixel by pixel; ZARN_UPDATE_GOLDEN=1 writes it.
void expect_golden(const std::string& png, const std::string& name, const std::string& what) {
    const std::string golden = std::string(std::getenv("ZARN_TEST_DATA")) + "/core/" + name;
    const auto actual = bytes_of(png);
    ASSERT_FALSE(actual.empty()) << what << ": no picture at " << png;
    if (std::getenv("ZARN_UPDATE_GOLDEN")) {
        fs::copy_file(png, golden, fs::copy_options::overwrite_existing);
        return;
    }
    int w = 0, h = 0, gw = 0, gh = 0;
    std::vector<std::uint8_t> a, g;
    ASSERT_TRUE(decode_png(actual.data(), actual.size(), &w, &h, &a, nullptr)) << what;
    const auto expected = bytes_of(golden);
    ASSERT_TRUE(decode_png(expected.data(), expected.size(), &gw, &gh, &g, nullptr)) << golden;
    if (w != gw || h != gh || a != g) {
        const std::string out =
            std::string(std::getenv("ZARN_TEST_OUT")) + "/actual_" + what + "_" + name;
        fs::copy_file(png, out, fs::copy_options::overwrite_existing);
        FAIL() << what << ": the picture (" << w << " x " << h << ") differs from " << golden
               << "; it is written to " << out;
    }
}

/// The suite's program folder: the module the first start makes stays in its cache for the
/// starts after it.
class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared = new ProgramFolder; }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (!kit::xdotool_available()) GTEST_SKIP() << "no xdotool";
        f().process = platform::Process();
        platform::remove_tree(f().dir / "screenshots");
        platform::remove_file(f().dir / "vireva.log");
        kit::write_text(f().dir / "velto.ini", "[audio]\nenabled = 0\n");
    }
    static ProgramFolder& f() { return *shared; }

    /// Waits for the game's window to show its rate, writes a screenshot with F12, compares it
    /// with the CPU renderer's picture and ends the game with Escape: exit code 0.
    static void play_and_leave(const std::string& what) {
        const std::string w = wait_for_window(f(), "Velto Brava \\(PC\\) - .* fps", 180);
        ASSERT_FALSE(w.empty()) << what << ": no running game\n" << f().out() << f().log();
        kit::press_in(w, "F12");
        const std::string shot = f().dir / "screenshots/frame_0001.png";
        EXPECT_TRUE(wait_for_file(shot, 20)) << what << "\n" << f().out();
        expect_golden(shot, "program_4.5.png", what);
        kit::press_in(w, "Escape");
        ASSERT_TRUE(f().process.wait(30000)) << what;
        EXPECT_EQ(f().process.exit_code(), 0) << what << "\n" << f().out();
    }

    static ProgramFolder* shared;
};

ProgramFolder* Program::shared = nullptr;

// The default start: OpenGL with fast boot; the first start makes the module behind the
// production splash, then the fast boot's splash covers the window.
TEST_F(Program, TheFirstStartMakesTheModuleAndDrawsTheGameOnOpenGl) {
    std::string error;
    ASSERT_TRUE(f().start({"--app", "brava"}, &error)) << error;
    play_and_leave("opengl_first");
    EXPECT_TRUE(contains(f().log(), "4.5 recompiled, static: ")) << f().log();
    EXPECT_FALSE(contains(f().out(), "Failed to initialize OpenGL loader")) << f().out();
}

TEST_F(Program, EachRendererDrawsTheSamePictureFromTheCachedModule) {
    for (const char* backend : {"cpu", "gl", "vk"}) {
        SetUp();
        std::string error;
        ASSERT_TRUE(f().start({"--app", "brava", "--backend", backend}, &error)) << error;
        play_and_leave(backend);
        EXPECT_TRUE(contains(f().log(), "4.5 recompiled, static: ")) << backend << f().log();
        if (std::string(backend) == "vk") {
            EXPECT_FALSE(contains(f().out(), "Vulkan unavailable")) << f().out();
        }
    }
}

// The launcher by clicks: Play starts the game on the command line's renderer, and velto.ini
// keeps its own.
TEST_F(Program, TheLauncherPlaysTheGameAndKeepsTheCommandLineOutOfVeltoIni) {
    kit::write_text(f().dir / "velto.ini", "[audio]\nenabled = 0\n[video]\nrenderer = cpu\n");
    std::string error;
    ASSERT_TRUE(f().start({"--backend", "gl"}, &error)) << error;
    const std::string w = wait_for_window(f(), "^Zarn Launcher$", 60);
    ASSERT_FALSE(w.empty()) << f().out();
    // "Play Brava" at the foot of the left column of the 1120 x 760 window.
    kit::click_in(w, 132, 547);
    play_and_leave("launcher_play");
    const std::string ini = kit::read_text(f().dir / "velto.ini");
    EXPECT_TRUE(contains(ini, "\nrenderer = cpu\n")) << ini;
}

// Without a display SDL would pick a driver that shows nothing: the game and the launcher end
// at once with exit code 1 and say why.
TEST(ProgramWithoutADisplay, EndsTheStartWithAClearError) {
    ProgramFolder f;
    const std::string reason = "no display (no X11 or Wayland display could be opened).";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--app", "brava", "--backend", "cpu"},
         "Velto Brava: The game window could not be opened: " + reason},
        {{}, "Zarn Launcher: The launcher window could not be opened: " + reason},
    };
    for (const auto& [args, text] : cases) {
        std::string error;
        ASSERT_TRUE(f.start(args, &error, false)) << error;
        ASSERT_TRUE(f.process.wait(30000)) << text;
        EXPECT_EQ(f.process.exit_code(), 1) << f.out();
        // The one message last, and nothing started after it.
        const std::string out = f.out();
        EXPECT_TRUE(out.size() > text.size() &&
                    out.compare(out.size() - text.size() - 1, std::string::npos, text + "\n") == 0)
            << out;
        EXPECT_EQ(out.find("could not be opened"), out.rfind("could not be opened")) << out;
    }
}

// The About page points to LICENSES.txt next to the program: the build writes it there.
TEST(ProgramFiles, TheLicenceTextsLieBesideTheProgram) {
    const std::string text =
        kit::read_text((fs::path(ZARN_PROGRAM).parent_path() / "LICENSES.txt").string());
    for (const char* library : {"Dear ImGui", "SDL2", "zlib", "minizip", "FreeType", "volk"})
        EXPECT_TRUE(contains(text, std::string("==== ") + library + " (")) << library;
}

}  // namespace
