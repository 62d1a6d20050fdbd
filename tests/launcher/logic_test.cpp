// The launcher pages' decisions without a window: lookups, clamps, DIP bits, the bind capture's
// timing on a manual clock, the navigation keys, SAVE in game and the controls reset.

#include "launcher/launcher.h"
#include "launcher/launcher_logic.h"
#include "net/waiting_room.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/input/fake_input_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace launcher;

namespace {

// The plain tests feed literal values to free functions and compare the answers, several of them
// through small tables of cases. The LauncherUiTest cases drive a LauncherUi built over a fake
// input backend and a temporary folder, with its clock replaced by a member the test sets. There a
// capture is opened with begin_capture, time moves through step_at, and the outcome is read from
// capture_kind and from the settings the fixture shares with the UI. The last test joins a guest
// to the launcher's own room over loopback and lets room_step handle the start.
TEST(LauncherPages, ListedPagesAndStartPage) {
    int listed_in_game = 0;
    for (int p = 0; p < kPageCount; ++p) {
        EXPECT_TRUE(page_listed(p, false));
        // The bool adds 0 or 1. Pages run from 0 to 8, so six listed in game leaves out three, the
        // ones the next loop names.
        listed_in_game += page_listed(p, true);
    }
    EXPECT_EQ(listed_in_game, 6);
    for (int hidden : {0, 4, 7}) EXPECT_FALSE(page_listed(hidden, true));
    // A number outside the pages is clamped to the nearer end: "12" gives 8 and "-3" gives 0. The
    // second argument is the fallback for a null text.
    EXPECT_EQ(start_page("12", 1), 8);
    EXPECT_EQ(start_page("-3", 1), 0);
    EXPECT_EQ(start_page("5", 1), 5);
    EXPECT_EQ(start_page(nullptr, 1), 1);
    EXPECT_EQ(game_index_of_id("krayle"), 2);
    EXPECT_EQ(game_index_of_id("tundel"), 1);
    // An unrecognised id falls back to game 0 instead of an error value.
    EXPECT_EQ(game_index_of_id("anything"), 0);
    EXPECT_STREQ(game_title_text("krayle-1.63"), "KRAYLE");
    EXPECT_STREQ(game_title_text("tundel-2.4"), "VELTO TUNDEL");
    EXPECT_STREQ(game_title_text("4.5"), "VELTO BRAVA");
}

TEST(LauncherPages, Clamps) {
    struct Case {
        int (*clamp)(int);
        int in, out;
    };
    // Each bounded side is tried from outside: width 100 rises to 320 and 20000 drops to 16384,
    // and port 65536 drops to 65535. The rows 1080 and 8000 lie inside their ranges and must come
    // back unchanged.
    const Case cases[] = {{clamp_window_width, 100, 320},
                          {clamp_window_width, 20000, 16384},
                          {clamp_window_height, 100, 240},
                          {clamp_window_height, 1080, 1080},
                          {clamp_port, 0, 1},
                          {clamp_port, -5, 1},
                          {clamp_port, 65536, 65535},
                          {clamp_port, 8000, 8000}};
    // The message prints just the input, so a failing 100 may be the width or the height row; the
    // expected value, 320 or 240, tells them apart.
    for (const Case& c : cases) EXPECT_EQ(c.clamp(c.in), c.out) << c.in;
}

// The sliders span the ranges the settings file keeps, so a stored value survives the page.
TEST(LauncherPages, SliderRangesAreTheFileRanges) {
    kit::TempDir dir;
    const std::string ini = dir / "velto.ini";
    kit::write_text(ini,
                    "[audio]\nlatency_ms=400\n[keyboard_analog]\nsteer_key_delta=400\n"
                    "steer_center_delta=0\n[analog]\nsteer_deadzone=50\npedal_deadzone=50\n"
                    "steer_range=10\n");
    Settings s;
    ASSERT_TRUE(s.load(ini));
    // If a slider's range were narrower than the file's, clamp_to would move the loaded value and
    // the comparison would fail.
    EXPECT_EQ(clamp_to(s.latency_ms, kLatencyRange), 400);
    EXPECT_EQ(clamp_to(s.controls.steer_analog.key_delta, kKeyDeltaRange), 400);
    EXPECT_EQ(clamp_to(s.controls.steer_analog.center_delta, kCentreDeltaRange), 0);
    EXPECT_EQ(clamp_to(s.controls.steer_deadzone, kDeadzoneRange), 50);
    EXPECT_EQ(clamp_to(s.controls.pedal_deadzone, kDeadzoneRange), 50);
    EXPECT_EQ(clamp_to(s.controls.steer_range, kSteerRangeRange), 10);
    // The raw fields are checked too, because clamp_to alone would also pass if load had kept a
    // larger latency and the slider had cut it down to 400.
    EXPECT_EQ(s.latency_ms, 400);
    EXPECT_EQ(s.controls.steer_range, 10);
}

TEST(LauncherPages, VideoLookups) {
    const auto& d = draw_distance_entries();
    // 120 has no entry of its own, so the lookup lands on the entry for 100 instead of failing.
    EXPECT_EQ(d[std::size_t(draw_distance_index(120))].value, 100);
    EXPECT_STREQ(d[std::size_t(draw_distance_index(600))].name, "600% (maximum)");
    EXPECT_EQ(d[std::size_t(draw_distance_index(25))].value, 25);
    // "look" 1 set in the record shows "As rendered" and keeps the strength enabled; the file
    // reader folds a stored 1 to 0.
    EXPECT_EQ(look_index(1), 0);
    EXPECT_TRUE(look_strength_enabled(1));
    EXPECT_FALSE(look_strength_enabled(0));
    // Row and stored value differ after the first row: stored 2 shows as row 1 and row 1 stores 2,
    // while stored 1 shares row 0.
    EXPECT_EQ(look_index(2), 1);
    EXPECT_EQ(look_from_index(1), 2);
    EXPECT_EQ(look_from_index(0), 0);
    kit::TempDir dir;
    kit::write_text(dir / "v.ini", "[video]\nlook=1\n");
    Settings s;
    ASSERT_TRUE(s.load(dir / "v.ini"));
    EXPECT_EQ(s.video.look, 0);
}

TEST(LauncherPages, PresetInGameGoesToTheChoice) {
    Settings s;
    s.video.renderer = kRendererOpenGl;
    int choice = kRendererOpenGl;
    // In game the preset's renderer goes into choice and the settings keep the running one. A
    // preset must therefore be matched against choice: preset 0 matches with the software renderer
    // there, but not with the OpenGL still in s.
    apply_video_preset(s, 0, true, &choice);  // Original: the software renderer
    EXPECT_EQ(choice, kRendererCpu);
    EXPECT_EQ(s.video.renderer, kRendererOpenGl);
    EXPECT_TRUE(preset_matches(s, 0, choice));
    EXPECT_FALSE(preset_matches(s, 0, s.video.renderer));
    apply_video_preset(s, 1, false, &choice);
    EXPECT_EQ(s.video.renderer, kRendererOpenGl);
}

TEST(LauncherPages, RubberBandAndDipSwitches) {
    const auto& r = rubberband_entries();
    for (int v : {0, 25, 50, 100, 150}) EXPECT_EQ(r[std::size_t(rubberband_index(v))].value, v);
    // A value without an entry shows 100, not the nearest one: 300 is closer to 150 and still
    // gives 100.
    EXPECT_EQ(r[std::size_t(rubberband_index(120))].value, 100);
    EXPECT_EQ(r[std::size_t(rubberband_index(300))].value, 100);

    // Third game: bits 11-15 hold 31 - country; below 13 they show "Hungary".
    EXPECT_EQ(krayle_coinage_index(0x0000), 18);
    // Country 0 is stored as 31, and 31 << 11 is 0xF800. Country 18 is stored as 13, or 0x6800,
    // and the low eleven bits 0x07FF are kept, which gives 0x6FFF.
    EXPECT_EQ(with_krayle_coinage(0x0000, 0), 0xF800);
    EXPECT_EQ(with_krayle_coinage(0x07FF, 18), 0x6FFF);
    EXPECT_EQ(krayle_coinage_index(0xFFFD), 0);
    EXPECT_EQ(krayle_coinage_index(0x6800), 18);
    EXPECT_EQ(krayle_coinage_index(0x7000), 17);
    // First and second game: bits 9-15 name an entry, or "Custom".
    EXPECT_EQ(coinage_entries().size(), 55u);
    // 0xF9BF >> 9 is 124, the field of entry 3. A field of 0 belongs to no entry, hence the -1 on
    // the next line.
    EXPECT_EQ(coinage_index(0xF9BF), 3);  // USA-8
    EXPECT_EQ(coinage_index(0x0000), -1);
    // Entry 0 sets all seven bits, 0xFE00, above the kept 0x01BF. Entry 54, the last, has field 7,
    // and 7 << 9 is 0x0E00. The fields do not simply count down from the index, so they have to
    // come from the table.
    EXPECT_EQ(with_coinage(0x01BF, 0), 0xFFBF);
    EXPECT_EQ(with_coinage(0x0000, 54), 0x0E00);
    // Bits 3 and 4 hold 0 to 3. The values 0 and 1 share the first row, 2 gives row 1 and 3 gives
    // row 2.
    EXPECT_EQ(games_linked_index(0x00), 0);
    EXPECT_EQ(games_linked_index(0x08), 0);
    EXPECT_EQ(games_linked_index(0x10), 1);
    EXPECT_EQ(games_linked_index(0x18), 2);
    // The arguments are shift 6, mask 3 and value 1: clearing 0x00C0 leaves 0xFF3F, and adding
    // 0x0040 gives 0xFF7F.
    EXPECT_EQ(with_bit_field(0xFFFF, 6, 3, 1), 0xFF7F);
    EXPECT_EQ(bit_field(0x00C0, 6, 3), 3);
    EXPECT_EQ(with_bit(0x0000, 0x0020, true), 0x0020);
    // Read through the lookups above, the defaults of the first two games both carry field 124,
    // entry 3, and the third game's carries country 0.
    EXPECT_EQ(dip_defaults(0), 0xF9BF);
    EXPECT_EQ(dip_defaults(1), 0xF9EC);
    EXPECT_EQ(dip_defaults(2), 0xFFFD);
}

TEST(LauncherControls, ListedActionsFollowTheShifter) {
    const auto& table = action_table();
    // listed_actions yields indices into the action table, so the key has to be looked up there
    // before it can be compared.
    auto listed = [&](int shifter, const std::string& key) {
        for (int i : listed_actions(shifter))
            if (table[std::size_t(i)].key == key) return true;
        return false;
    };
    EXPECT_TRUE(listed(kShifterSticky, "neutral"));
    EXPECT_FALSE(listed(kShifterToggling, "neutral"));
    EXPECT_FALSE(listed(kShifterSequential, "neutral"));
    EXPECT_TRUE(listed(kShifterSequential, "shift_up"));
    EXPECT_TRUE(listed(kShifterSequential, "shift_down"));
    EXPECT_FALSE(listed(kShifterSticky, "shift_up"));
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the key begins with "gear".
    for (int i : listed_actions(kShifterSequential))
        EXPECT_NE(std::string(table[std::size_t(i)].key).rfind("gear", 0), 0u);
    EXPECT_TRUE(listed(kShifterHPattern, "gear1"));
}

TEST(LauncherControls, AlsoBoundAndPadMoves) {
    Settings s;
    const auto& table = action_table();
    const std::string a = table[0].key, b = table[1].key;
    s.controls.keys[a] = s.controls.keys[b];
    // The result is the index of another action with the same key, so the two point at each other;
    // -1 means there is none.
    EXPECT_EQ(also_bound(s, 0), 1);
    EXPECT_EQ(also_bound(s, 1), 0);
    s.controls.keys[a] = s.controls.keys[b] = "NONE";  // no key code: never "also"
    EXPECT_EQ(also_bound(s, 0), -1);

    s.controls.pads[a] = "Wheel | 3";
    // Storing a pad binding takes it away from the action that held it, so one button does not end
    // up on both.
    store_pad_binding(s, b, "Wheel | 3");
    EXPECT_EQ(s.controls.pads[a], "");
    EXPECT_EQ(s.controls.pads[b], "Wheel | 3");
    // The device is the text before the bar with spaces and tabs trimmed, and is empty when
    // nothing stands there.
    EXPECT_EQ(pad_binding_device("Wheel \t | 3"), "Wheel");
    EXPECT_EQ(pad_binding_device(" | 3"), "");
}

class LauncherUiTest : public ::testing::Test {
protected:
    LauncherUiTest() : devices(make_backend()), controls(&settings, &devices) {
        platform::set_program_folder(dir.path());
        devices.init("", false);
        ui = std::make_unique<LauncherUi>(&settings, dir / "velto.ini", &devices, &controls);
        ui->now = [this] { return t; };
    }
    // Ownership goes to devices; the raw pointer stays behind so that a test can press keys later.
    std::unique_ptr<platform::InputBackend> make_backend() {
        auto b = std::make_unique<kit::FakeInputBackend>();
        backend = b.get();
        return b;
    }
    void step_at(double at, bool escape = false, bool backspace = false) {
        t = at;
        ui->capture_step(escape, backspace);
    }

    kit::TempDir dir;
    Settings settings;
    // Must stay declared before devices: make_backend sets this pointer while devices is being
    // constructed, and a later declaration would reset it to nullptr afterwards.
    kit::FakeInputBackend* backend = nullptr;
    InputDevices devices;
    Controls controls;
    std::unique_ptr<LauncherUi> ui;
    // A capture opened before any step starts at 100, so step_at(100.3) means 0.3 s into it.
    double t = 100;
};

TEST(LauncherControls, BindStepTable) {
    struct Case {
        int kind;
        double t;
        bool escape, backspace;
        BindStep step;
    };
    // Kinds 1, 2 and 3 capture a key, a button and an axis. Escape is tested first and needs no
    // waiting, so it wins over Backspace at 0.0. Backspace still waits at 0.2 and clears at 0.31,
    // even though keys are already tried from just after 0.25. An axis is tried from the start.
    const Case cases[] = {
        {1, 0.0, true, false, BindStep::Cancel},   {3, 0.0, true, true, BindStep::Cancel},
        {1, 0.2, false, true, BindStep::Wait},     {1, 0.31, false, true, BindStep::Clear},
        {1, 0.25, false, false, BindStep::Wait},   {1, 0.26, false, false, BindStep::TryKey},
        {2, 0.2, false, false, BindStep::Wait},    {2, 0.3, false, false, BindStep::TryButton},
        {3, 0.0, false, false, BindStep::TryAxis}, {3, 14.9, false, false, BindStep::TryAxis},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bind_step(c.kind, c.t, c.escape, c.backspace), c.step) << c.kind << " " << c.t;
}

TEST_F(LauncherUiTest, KeyCaptureOnTheManualClock) {
    const std::string action = action_table()[0].key;
    const std::string before = settings.controls.keys[action];
    // The key that pressed the button is held at the start: never taken.
    backend->keys['Q'] = true;
    ui->begin_capture(1, action, true);
    step_at(100.1);
    backend->keys['Q'] = false;
    // A key pressed and released within the first 0.25 s is not taken.
    backend->keys['W'] = true;
    step_at(100.2);
    backend->keys['W'] = false;
    // The wait is over here, but W is already up, so nothing is taken and the capture stays open.
    step_at(100.3);
    EXPECT_EQ(ui->capture_kind, 1);
    EXPECT_EQ(settings.controls.keys[action], before);
    // One still held after 0.25 s is.
    backend->keys['E'] = true;
    step_at(100.4);
    EXPECT_EQ(ui->capture_kind, 0);
    EXPECT_EQ(settings.controls.keys[action], "E");
    EXPECT_TRUE(ui->unsaved);
}

TEST_F(LauncherUiTest, BackspaceClearsAfterAMomentAndEscapeCancelsAtOnce) {
    const std::string action = action_table()[0].key;
    ui->begin_capture(2, action, true);
    settings.controls.pads[action] = "Wheel | 1";
    step_at(100.2, false, true);
    EXPECT_EQ(ui->capture_kind, 2);
    step_at(100.35, false, true);
    EXPECT_EQ(ui->capture_kind, 0);
    EXPECT_EQ(settings.controls.pads[action], "");

    ui->begin_capture(3, "steer", true);
    settings.controls.steer_axis = {"Wheel", "x", false, false};
    // The clock read 100.35 when this capture opened, so the step lies before its start; Escape
    // still cancels. It also beats the Backspace held with it, which would have cleared the axis.
    step_at(100.0, true, true);
    EXPECT_EQ(ui->capture_kind, 0);
    EXPECT_EQ(settings.controls.steer_axis.device, "Wheel");

    // An axis capture runs until 15 s.
    ui->begin_capture(3, "steer", true);
    // This capture opened with the clock at 100.0, so the steps fall at 14.9 s and 15.1 s. Running
    // out of time keeps the old axis.
    step_at(114.9);
    EXPECT_EQ(ui->capture_kind, 3);
    step_at(115.1);
    EXPECT_EQ(ui->capture_kind, 0);
    EXPECT_EQ(settings.controls.steer_axis.device, "Wheel");
}

TEST(LauncherNavigation, MenuKeys) {
    struct Case {
        MenuKeysState state;
        MenuKeysInput input;
        bool leave;
        int focus_after;
        bool held_after;
    };
    // The input columns read pad back, Escape, capture open, text field or popup busy, and page
    // focused. The state columns are back held, Tab pressed and focus request, where 1 asks for
    // the list and 2 for the page.
    const Case cases[] = {
        // Escape on the page: back to the list.
        {{false, false, 0}, {false, true, false, false, true}, false, 1, true},
        // Escape on the list: leave.
        {{false, false, 0}, {false, true, false, false, false}, true, 0, true},
        // The pad's back works as Escape.
        {{false, false, 0}, {true, false, false, false, false}, true, 0, true},
        // Held from the last frame: no edge.
        {{true, false, 0}, {false, true, false, false, false}, false, 0, true},
        // A text field or popup busy, or a capture open: nothing.
        {{false, false, 0}, {false, true, false, true, false}, false, 0, true},
        {{false, false, 0}, {false, true, true, false, false}, false, 0, true},
        // Tab toggles between list and page, not during a capture.
        {{false, true, 0}, {false, false, false, false, true}, false, 1, false},
        {{false, true, 0}, {false, false, false, false, false}, false, 2, false},
        {{false, true, 0}, {false, false, true, false, false}, false, 0, false},
    };
    for (const Case& c : cases) {
        MenuKeysState s = c.state;
        EXPECT_EQ(menu_keys_step(s, c.input), c.leave);
        EXPECT_EQ(s.focus_request, c.focus_after);
        // The held flag follows the key even when the press is ignored, so a press made during a
        // capture does not act in a later frame.
        EXPECT_EQ(s.back_held, c.held_after);
        // Tab is used up in every case, including the ignored one, so it cannot fire once the
        // capture ends.
        EXPECT_FALSE(s.tab_pressed);
    }
}

TEST_F(LauncherUiTest, SaveInGameWritesTheChosenRenderer) {
    settings.video.renderer = kRendererOpenGl;
    ui->in_game = true;
    ui->renderer_choice = kRendererVulkan;
    ui->unsaved = true;
    ui->save_button();
    EXPECT_EQ(ui->status, "Saved.");
    EXPECT_FALSE(ui->unsaved);
    EXPECT_EQ(settings.video.renderer, kRendererOpenGl);  // the running one until close
    // A second Settings reads the file back, because the one in memory deliberately still holds
    // OpenGL.
    Settings read;
    ASSERT_TRUE(read.load(dir / "velto.ini"));
    EXPECT_EQ(read.video.renderer, kRendererVulkan);
}

TEST_F(LauncherUiTest, SaveFailureSaysWhy) {
    // The folder does not exist, so the save fails at its first step. The message names a .tmp
    // file because the save writes beside the target first.
    ui->ini_path = dir / "missing/velto.ini";
    ui->save_button();
    EXPECT_EQ(ui->status, "Saving failed: cannot create " + (dir / "missing/velto.ini.tmp") +
                              ": No such file or directory.");
}

TEST_F(LauncherUiTest, ControlsResetKeepsAxesAndRefillsTheIgnoreEdit) {
    settings.controls.steer_axis = {"Wheel", "x", true, false};
    settings.controls.steer_deadzone = 40;
    settings.controls.ignore_devices = "Pedals, Box";
    // The edit box has its own buffer, so a reset that touched the settings alone would leave the
    // old text showing.
    std::snprintf(ui->ignore_edit, sizeof ui->ignore_edit, "%s", "Pedals, Box");
    ui->reset_controls();
    EXPECT_EQ(settings.controls.steer_axis.device, "Wheel");
    EXPECT_EQ(settings.controls.steer_deadzone, ControlSettings().steer_deadzone);
    EXPECT_EQ(settings.controls.ignore_devices, ControlSettings().ignore_devices);
    EXPECT_EQ(std::string(ui->ignore_edit), ControlSettings().ignore_devices);
    EXPECT_TRUE(ui->unsaved);
}

TEST(LauncherControls, HasDeviceByName) {
    auto backend = std::make_unique<kit::FakeInputBackend>();
    backend->joysticks.push_back(kit::fake_joystick("Test Wheel", 3, 12));
    Settings settings;
    InputDevices devices(std::move(backend));
    ASSERT_TRUE(devices.init("", false));
    Controls controls(&settings, &devices);
    ASSERT_GT(devices.count(), 0);
    EXPECT_TRUE(controls.has_device(devices.device(0).display_name));
    EXPECT_FALSE(controls.has_device("Another Wheel"));
    // An empty name, which pad_binding_device gives for a binding without a device, must match
    // nothing.
    EXPECT_FALSE(controls.has_device(""));
}

TEST(LauncherNetwork, LocalNetworkAndCabinet) {
    EXPECT_EQ(local_network_mode(true), 1);
    EXPECT_EQ(local_network_mode(false), 0);
    EXPECT_EQ(cabinet_index(1), 0);
    EXPECT_EQ(cabinet_index(3), 1);
    EXPECT_EQ(cabinet_index(9), 2);
}

}  // namespace

TEST_F(LauncherUiTest, AStartedRoomWhoseGameCannotPlayIsClearedToTheHomePage) {
    WaitingRoom& room = launcher_room();
    std::string error;
    ASSERT_TRUE(room.open(0, "tundel", "Host", 4, false, &error)) << error;
    WaitingRoom guest;
    ASSERT_TRUE(guest.join("127.0.0.1", room.port, "Guest", &error)) << error;
    // The join arrives over a socket, so the launcher is stepped for up to 200 rounds of 2 ms; the
    // assertion below stops the test if no guest came.
    for (int i = 0; i < 200 && room.members.empty(); ++i) {
        ui->room_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(room.members.size(), 1u);
    room.start_game();
    // Starts away from page 0 so that the move to the Home page can be seen.
    ui->page = 3;
    ui->room_step();
    EXPECT_FALSE(room.active());
    EXPECT_FALSE(ui->play);  // no ROM set in the test's folder
    EXPECT_EQ(settings.network.room_link_mode, 0);
    EXPECT_EQ(ui->page, 0);
    EXPECT_EQ(ui->status, "veltotundel.zip is not in the ROM folder.");
}
