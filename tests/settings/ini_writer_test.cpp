/*
 * Checks the text that Settings writes and what comes back when it is loaded again. The default
 * text is held against a stored golden file, and a record with changed fields makes the round trip
 * through save and load. Further tests fix the form of single values, what happens to texts the
 * ini syntax cannot hold, and how the target, its .bak and its .tmp file behave around a save. A
 * new field in the file needs an entry in everything_changed and a new golden file, or the round
 * trip does not cover it and the golden test fails.
 */
#include "platform/platform.h"
#include "settings/settings.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

// ZARN_TEST_DATA overrides the folder; without it the path is relative to the working directory,
// so the tests then have to run from the folder that holds tests/data.
std::string test_data(const std::string& name) {
    const char* root = std::getenv("ZARN_TEST_DATA");
    return std::string(root ? root : "tests/data") + "/" + name;
}

// A record that differs from the defaults in every field the file carries, with values the
// reader takes back unchanged (no folds, no migrations, nothing clamped).
Settings everything_changed() {
    Settings s;
    s.rom_folder = "/games/zarn roms";
    // Has to follow the change of the folder and come before rom is set below, since it derives
    // the rom path of each game from rom_folder.
    s.rebuild_rom_paths();
    s.version = "tundel-2.5";
    // Both version fields need the same value, because loading copies the active version to its
    // game. For the same reason rom is the path of that game.
    s.version_tundel = "tundel-2.5";
    s.rom = s.rom_tundel;
    s.nvram = "nvram/own.nv";
    s.show_launcher = true;
    s.fast_boot = false;
    s.rubberband = 10;
    s.rubberband_brava = 20;
    s.rubberband_tundel = 30;
    s.rubberband_krayle = 300;
    s.steady_cadence = false;
    s.tundel_draw_ns = 50;
    s.dsp_thread = -1;

    VideoSettings& v = s.video;
    v.renderer = kRendererVulkan;
    v.window_mode = kWindowModeBorderless;
    v.window_width = 1920;
    v.window_height = 1080;
    v.monitor = 2;
    v.monitor_device = "\\\\.\\DISPLAY2";
    v.internal_scale = 6;
    v.aspect = kAspect21x9;
    v.integer_scale = true;
    v.vsync = false;
    v.display_sync = false;
    v.texture_filter = true;
    v.export_textures = true;
    v.export_variants = true;
    v.texture_mipmaps = false;
    v.texture_pack_mb = 512;
    v.replace_textures = false;
    v.supersampling = 1;
    v.perspective = false;
    v.distance_fade = false;
    // 2 and not 1, as the reader turns a look of 1 into 0.
    v.look = 2;
    v.look_strength = 75;
    v.smooth_output = false;
    v.clean_sky = false;
    v.hide_mouse = false;
    v.frame_ahead_limit = false;
    v.subpixel = false;
    v.scene_depth = false;
    v.clean_cutouts = false;
    v.car_depth = true;
    v.no_lod = true;
    v.widescreen_hack = false;
    v.hud = kHud75;
    v.draw_distance = 450;
    v.shadows = kShadowsOff;
    v.shadow_strength = 5;
    v.shadow_softness = 99;

    s.audio_enabled = false;
    s.volume = 150;
    s.latency_ms = 20;

    ControlSettings& c = s.controls;
    // The texts contain the action's own key, so two bindings that were swapped on the way would
    // show up. They need not be real key or button names to make the round trip.
    for (const ActionDef& a : action_table()) {
        c.keys[a.key] = std::string("F") + a.key;
        c.pads[a.key] = std::string("Wheel | ") + a.key;
    }
    c.pads["coin2"] = "";
    // The device name contains a bar itself, which works because the axis is split off at the last
    // bar.
    c.steer_axis = {"Wheel | A", "x", true, true};
    c.accel_axis = {"Pedals", "rz", false, true};
    c.brake_axis = {"Pedals", "y", true, false};
    c.steer_analog = {400, 1, 0};
    c.accel_analog = {1, 400, 400};
    c.brake_analog = {7, 8, 9};
    c.steer_deadzone = 50;
    c.steer_range = 10;
    c.pedal_deadzone = 0;
    c.shifter = kShifterHPattern;
    c.background_input = true;
    c.allow_duplicate_devices = true;
    c.ignore_devices = "vJoy,Virtual pad";

    FfbSettings& f = s.ffb;
    f.enabled = false;
    f.device = "Some Wheel";
    // The overall strength and the device gain stay at their defaults on purpose: other values
    // would be folded into these strengths on loading.
    f.strength_brava = 0;
    f.strength_tundel = 300;
    f.strength_krayle = 250;
    f.invert = true;
    f.rumble = false;
    f.rumble_strength = 200;
    f.mode = kFfbVanilla;
    int value = 1;
    // Gives the sixteen effects the values 1 to 16, so that no two are alike and a mix-up between
    // keys cannot go unseen.
    for (int* effect : {&f.offroad, &f.kerb, &f.bump, &f.collision, &f.spin, &f.landing, &f.engine,
                        &f.skid, &f.air, &f.understeer, &f.aligning, &f.centering, &f.menu,
                        &f.impact, &f.object, &f.standstill}) {
        *effect = value++;
    }
    f.engine_ms_idle = 200;
    f.engine_ms_max = 4;
    f.impact_ms = 30;
    f.kerb_ms = 1500;
    f.bump_ms = 31;
    f.collision_ms = 32;
    f.object_ms = 33;
    f.landing_ms = 34;

    NetworkSettings& n = s.network;
    n.mode = 2;
    n.address = "192.168.1.20";
    n.port = 65535;
    n.cabinet = 3;
    n.framesync = true;
    n.upnp = false;
    n.name = "Friday race";
    n.lobby = "http://lobby.example/rooms";

    s.outputs = {kOutputsNetwork, 8123, "veltotundel"};
    s.switches = 0x0005;
    s.switches_brava = 0xABCD;
    s.switches_tundel = 0;
    s.switches_krayle = 0xFFFF;
    s.adjustments_brava = {{0, 0}, {7, 3}, {47, 1000000}};
    // 25 and 28 are among the numbers that the reader shifts in files without schema 2, so they
    // also check that the writer marks its section with the schema.
    s.adjustments_tundel = {{25, 1}, {28, 2}, {3, 4}};
    s.adjustments_krayle = {{1, -1000000}, {12, 5}};
    return s;
}

// The first line where two texts differ, or empty when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        // Both streams are read before anything is compared, which keeps them on the same line
        // number.
        const bool more_a = bool(std::getline(sa, la));
        const bool more_b = bool(std::getline(sb, lb));
        // getline drops the line feed, so "x" and "x\n" look alike line by line. The final
        // comparison of the whole texts catches that case.
        if (!more_a && !more_b) return a == b ? "" : "the line ends differ";
        if (more_a != more_b || la != lb)
            return "line " + std::to_string(line) + ": \"" + (more_a ? la : "(end)") + "\" vs \"" +
                   (more_b ? lb : "(end)") + "\"";
    }
}

}  // namespace

TEST(SettingsSave, DefaultsGiveTheGoldenFileByteForByte) {
    const std::string golden = kit::read_text(test_data("settings/default-velto.ini"));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(first_difference(Settings().ini_text(), golden), "");
}

TEST(SettingsSave, DefaultsAndEveryChangedFieldComeBackAsTheyWere) {
    kit::TempDir dir;
    Settings defaults;
    defaults.rom = defaults.rom_brava;  // not in the file: the reader derives it
    for (const Settings& original : {defaults, everything_changed()}) {
        ASSERT_TRUE(original.save(dir / "velto.ini"));
        Settings loaded;
        ASSERT_TRUE(loaded.load(dir / "velto.ini"));
        // The texts first, so that a failure shows the lines that differ.
        EXPECT_EQ(first_difference(loaded.ini_text(), original.ini_text()), "");
        // The active rom path is not in the file, so the comparison of the texts cannot show a
        // difference in it.
        EXPECT_EQ(loaded.rom, original.rom);
        // Also covers fields that the text leaves out.
        EXPECT_TRUE(loaded == original);
    }
    // Guards against a changed record that equals the defaults, which would make the round trip
    // above prove nothing more than the first pass.
    EXPECT_NE(Settings(), everything_changed());
}

TEST(SettingsSave, FieldsTheFileDoesNotCarryAreNotWritten) {
    Settings s;
    s.video.interpolate = true;
    s.frame_unlock = true;
    s.native_rate = true;
    s.ffb.current_game = 2;
    s.network.cabinets = 3;
    s.network.room_link_mode = 1;
    s.network.room_host = "10.0.0.1";
    s.rom = "/elsewhere/x.zip";
    s.version_krayle = "krayle-9";
    // Comparing the whole text shows that none of the values set above appears under any key.
    EXPECT_EQ(s.ini_text(), Settings().ini_text());
}

TEST(SettingsSave, ValueForms) {
    Settings s;
    s.controls.keys["coin1"] = "";
    // An action missing from the map is written like one with an empty binding: as NONE for a key
    // and as an empty value for a pad. That holds for coin2 and coin1 among the keys and for start
    // among the pads.
    s.controls.keys.erase("coin2");
    s.controls.pads.erase("start");
    s.adjustments_brava = {{7, 1}, {3, -2}};
    s.switches_krayle = 5;
    const std::string text = s.ini_text();
    // The leading line break ties the match to the start of a line, and the neighbouring coin2
    // line tells the key section from the pad section, which has the same key names.
    EXPECT_NE(text.find("\ncoin1 = NONE\ncoin2 = NONE\n"), std::string::npos);
    EXPECT_NE(text.find("\ncoin1 = XInput | 7\ncoin2 = \nstart = \n"), std::string::npos);
    // The entries come out in the order of their numbers, 3 before 7, whatever order they were
    // given in. A blank line closes the section.
    EXPECT_NE(text.find("[adjustments_brava]\nadj_3 = -2\nadj_7 = 1\n\n"), std::string::npos);
    // Switch words are written as four upper-case hexadecimal digits with leading zeros.
    EXPECT_NE(text.find("switches_krayle = 0x0005\n"), std::string::npos);
    EXPECT_NE(text.find("switches_brava = 0xF9BF\n"), std::string::npos);

    // "NONE" read back is the text NONE, written again as NONE.
    kit::TempDir dir;
    ASSERT_TRUE(s.save(dir / "velto.ini"));
    Settings loaded;
    ASSERT_TRUE(loaded.load(dir / "velto.ini"));
    EXPECT_EQ(loaded.controls.keys.at("coin1"), "NONE");
    EXPECT_EQ(loaded.ini_text().find("\ncoin1 = NONE\n") != std::string::npos, true);
}

TEST(SettingsSave, TextsTheReaderCannotKeepAreFoldedOnTheWayBack) {
    struct Case {
        const char* written;
        const char* read_back;
    };
    // The writer does not quote or escape, so the reader's comment and trimming rules apply. ";
    // Room" comes back empty because the space that the writer puts after the equals sign makes it
    // a comment.
    const Case cases[] = {
        {"  Room  ", "Room"},     {"Room ; two", "Room"}, {"Room # two", "Room"},
        {"Room;two", "Room;two"}, {"; Room", ""},
    };
    kit::TempDir dir;
    for (const Case& c : cases) {
        Settings s;
        s.network.name = c.written;
        ASSERT_TRUE(s.save(dir / "velto.ini"));
        Settings loaded;
        ASSERT_TRUE(loaded.load(dir / "velto.ini"));
        EXPECT_EQ(loaded.network.name, c.read_back) << c.written;
    }
}

TEST(SettingsSave, LineBreaksInAValueCannotAddLines) {
    Settings s;
    // Written as it stands, this value would open a second [video] section and change the renderer
    // on the next load. The writer cuts a value at its first line break, be it a carriage return
    // or a line feed.
    s.ffb.device = "Wheel\n[video]\nrenderer = cpu";
    s.video.monitor_device = "DISPLAY1\r\nvsync = false";
    s.controls.pads["coin1"] = "Pad | 3\nstart = x";
    const std::string text = s.ini_text();
    EXPECT_NE(text.find("\ndevice = Wheel\n"), std::string::npos);
    EXPECT_NE(text.find("\nmonitor_device = DISPLAY1\n"), std::string::npos);
    EXPECT_NE(text.find("\ncoin1 = Pad | 3\n"), std::string::npos);
    EXPECT_EQ(text.find("renderer = cpu"), std::string::npos);

    kit::TempDir dir;
    ASSERT_TRUE(s.save(dir / "velto.ini"));
    Settings loaded;
    ASSERT_TRUE(loaded.load(dir / "velto.ini"));
    // Loading the file proves the same from the other side: the renderer, vsync and the start
    // button still have their defaults.
    EXPECT_EQ(loaded.video.renderer, kRendererOpenGl);
    EXPECT_TRUE(loaded.video.vsync);
    EXPECT_EQ(loaded.ffb.device, "Wheel");
    EXPECT_EQ(loaded.controls.pads.at("start"), "XInput | 8");
}

TEST(SettingsSave, BackupHoldsThePreviousFileAndAFailedSaveTouchesNothing) {
    kit::TempDir dir;
    const std::string path = dir / "velto.ini";
    Settings first;
    ASSERT_TRUE(first.save(path));
    // The first save has no earlier file to keep, so there is no backup yet.
    EXPECT_FALSE(platform::file_exists(path + ".bak"));
    EXPECT_FALSE(platform::file_exists(path + ".tmp"));
    const std::string first_text = kit::read_text(path);

    // A crash during an earlier save may have left a partial temporary file behind.
    kit::write_text(path + ".tmp", "[game]\nrom_fol");
    Settings second;
    second.volume = 5;
    ASSERT_TRUE(second.save(path));
    EXPECT_EQ(kit::read_text(path), second.ini_text());
    // The backup holds the text from before this save, not the new one.
    EXPECT_EQ(kit::read_text(path + ".bak"), first_text);
    EXPECT_FALSE(platform::file_exists(path + ".tmp"));

    // A folder that cannot hold the file (its parent is a regular file; permission bits do not
    // stop root): false, and neither the file nor its backup changes.
    const std::string blocker = dir / "not-a-folder";
    kit::write_text(blocker, "keep");
    std::string error;
    EXPECT_FALSE(second.save(blocker + "/velto.ini", &error));
    EXPECT_FALSE(error.empty());
    // The failed save must also leave the file that stands in the way as it was.
    EXPECT_EQ(kit::read_text(blocker), "keep");
    EXPECT_EQ(kit::read_text(path), second.ini_text());
    EXPECT_EQ(kit::read_text(path + ".bak"), first_text);
}
