/*
 * Checks the Settings record without going through an ini file: its default bindings, copying,
 * presets, the text form of axis bindings and the helpers that build paths. The preset tests apply
 * a preset and ask matches_preset about the result, then move one field at a time to find out
 * which ones the match looks at. One test reads the force feedback strength on a second thread
 * while the first one changes it. Most tests use records of their own; the program folder is state
 * of the whole process and is set back by the test that changes it.
 */
#include "settings/settings.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <thread>

TEST(ActionTable, DefaultsFillBothMapsForEveryAction) {
    const Settings s;
    // A new action changes this number and the sizes of both maps below. ASSERT stops here, as the
    // later checks rely on a filled table.
    ASSERT_EQ(action_table().size(), 25u);
    EXPECT_EQ(s.controls.keys.size(), 25u);
    EXPECT_EQ(s.controls.pads.size(), 25u);
    for (const ActionDef& a : action_table()) {
        EXPECT_EQ(s.controls.keys.at(a.key), a.default_key) << a.key;
        EXPECT_EQ(s.controls.pads.at(a.key), a.default_pad) << a.key;
    }
    EXPECT_EQ(s.controls.keys.at("coin2"), "6");
    // An action without a default pad button still has an entry, with an empty text, so at() does
    // not throw for it.
    EXPECT_EQ(s.controls.pads.at("coin2"), "");
    EXPECT_EQ(s.controls.pads.at("pause"), "XInput | 11");
    // One pad button may serve actions of different groups.
    EXPECT_EQ(s.controls.pads.at("menu_accept"), s.controls.pads.at("radio"));
    EXPECT_EQ(std::string(action_table().front().key), "coin1");
    EXPECT_EQ(std::string(action_table().back().key), "shift_down");
}

TEST(ActionTable, ResetControlsDropsEveryUserBinding) {
    Settings s;
    s.controls.pads["radio"] = "Wheel | 4";
    // Not an action of the table: it shows that the reset replaces the map as a whole, where
    // refilling the known actions would leave this entry behind.
    s.controls.pads["extra"] = "Wheel | 5";
    s.controls.keys["radio"] = "NONE";
    s.controls.steer_axis = {"Wheel", "x", true, false};
    s.controls.brake_analog.sensitivity = 300;
    s.controls.shifter = kShifterHPattern;
    s.controls.ignore_devices.clear();
    s.reset_controls();
    EXPECT_EQ(s.controls, Settings().controls);
    EXPECT_EQ(s.controls.pads.at("radio"), "XInput | 1");
    EXPECT_EQ(s.controls.pads.count("extra"), 0u);
}

TEST(SettingsCopy, SharesNothingWithItsSource) {
    Settings source;
    source.adjustments_tundel[4] = 9;
    Settings copy = source;
    EXPECT_EQ(copy, source);
    copy.controls.keys["coin1"] = "F9";
    copy.controls.steer_axis.device = "Wheel";
    copy.adjustments_tundel[4] = 1;
    // operator[] inserts the entry into the copy, and the source's map must stay empty.
    copy.adjustments_krayle[2] = 2;
    copy.ffb.strength_tundel = 10;
    copy.ffb.enabled = false;
    EXPECT_EQ(source.controls.keys.at("coin1"), "5");
    EXPECT_TRUE(source.controls.steer_axis.device.empty());
    EXPECT_EQ(source.adjustments_tundel.at(4), 9);
    EXPECT_TRUE(source.adjustments_krayle.empty());
    EXPECT_EQ(source.ffb.strength_tundel, 100);
    EXPECT_TRUE(source.ffb.enabled);

    // Assignment to an existing record is separate code from copy construction in C++, so it gets
    // its own check.
    Settings assigned;
    assigned = copy;
    EXPECT_EQ(assigned, copy);
    EXPECT_NE(assigned, source);
}

TEST(SettingsFfb, StrengthOfTheRunningGameIsReadWhileAnotherThreadWritesIt) {
    Settings s;
    s.ffb.strength_brava = 10;
    s.ffb.strength_tundel = 20;
    s.ffb.strength_krayle = 30;
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const int v = s.ffb.game_strength();
            // The four values are the only strengths stored while the reader runs, as the third
            // game switches between 30 and 40. Any other number would be a torn or misdirected
            // read.
            if (v != 10 && v != 20 && v != 30 && v != 40) bad = true;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The game and the strength change while the reader may be between the two, so plain int
        // fields would be a data race in C++. The reader may see the game from one step with a
        // strength from another, which the check allows.
        s.ffb.current_game = i % 3;
        s.ffb.strength_krayle = i % 2 ? 30 : 40;
    }
    // Has to come before join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_FALSE(bad.load());
    s.ffb.current_game = 1;
    EXPECT_EQ(s.ffb.game_strength(), 20);
}

TEST(Presets, ModernKeepsHigherScalesAndVulkanOriginalResetsThem) {
    struct Case {
        int scale, renderer, aspect, preset;
        int want_scale, want_renderer, want_aspect;
    };
    // Preset 1 raises a scale of 1 to 4 but keeps 3, swaps the CPU renderer for OpenGL but keeps
    // Vulkan, and leaves the aspect alone. Preset 0 sets all three to fixed values, and an unknown
    // number such as 7 acts like 0.
    const Case cases[] = {
        {3, kRendererVulkan, kAspect16x9, 1, 3, kRendererVulkan, kAspect16x9},
        {1, kRendererCpu, kAspect21x9, 1, 4, kRendererOpenGl, kAspect21x9},
        {8, kRendererVulkan, kAspect16x9, 0, 1, kRendererCpu, kAspect4x3},
        {2, kRendererOpenGl, kAspectStretch, 7, 1, kRendererCpu, kAspect4x3},
    };
    for (const Case& c : cases) {
        Settings s;
        s.video.internal_scale = c.scale;
        s.video.renderer = c.renderer;
        s.video.aspect = c.aspect;
        s.apply_preset(c.preset);
        EXPECT_EQ(s.video.internal_scale, c.want_scale);
        EXPECT_EQ(s.video.renderer, c.want_renderer);
        EXPECT_EQ(s.video.aspect, c.want_aspect);
        EXPECT_TRUE(Settings::matches_preset(s, c.preset));
        // The same record must not match the other preset too, or a match would not tell the two
        // apart.
        EXPECT_FALSE(Settings::matches_preset(s, c.preset == 1 ? 0 : 1));
    }
}

TEST(Presets, OriginalSetsEveryGroupAndLeavesTheRestAlone) {
    Settings s;
    s.video.vsync = false;
    s.video.look = 2;
    s.volume = 30;
    s.rubberband_krayle = 0;
    s.video.interpolate = true;
    s.native_rate = true;
    s.apply_preset(0);
    // These switches have to be off after preset 0. They are joined in one expression, so a
    // failure does not tell which of them is on.
    EXPECT_FALSE(s.video.widescreen_hack || s.video.perspective || s.video.distance_fade ||
                 s.video.subpixel || s.video.scene_depth || s.video.no_lod || s.video.clean_sky ||
                 s.video.clean_cutouts || s.video.car_depth || s.video.display_sync ||
                 s.steady_cadence || s.video.texture_filter || s.video.interpolate ||
                 s.native_rate || s.video.replace_textures);
    EXPECT_EQ(s.video.hud, kHudCentre);
    EXPECT_EQ(s.video.supersampling, 1);
    EXPECT_EQ(s.video.draw_distance, 100);
    EXPECT_EQ(s.video.shadows, kShadowsOriginal);
    EXPECT_EQ(s.rubberband_krayle, 100);
    // vsync, look and volume were set to other values before the preset and must come through
    // unchanged.
    EXPECT_FALSE(s.video.vsync);
    EXPECT_EQ(s.video.look, 2);
    EXPECT_EQ(s.volume, 30);

    // Fields outside the preset do not break the match; fields inside it do.
    s.video.vsync = true;
    s.video.look = 0;
    EXPECT_TRUE(Settings::matches_preset(s, 0));
    // A rubber band belongs to preset 0, which sets it to 100, so 50 ends the match.
    s.rubberband_tundel = 50;
    EXPECT_FALSE(Settings::matches_preset(s, 0));
}

namespace {

// A field the preset match compares, moved off the preset's value.
struct Row {
    const char* field;
    std::function<void(Settings&)> change;
};

// Works on a fresh copy for each row, so that a change is tested alone and not on top of the
// earlier ones. The base has to match the preset beforehand; otherwise the rows would pass
// whatever they change. The callers check that first.
void expect_each_row_breaks_the_match(const Settings& base, int preset, std::span<const Row> rows) {
    for (const Row& row : rows) {
        Settings s = base;
        row.change(s);
        EXPECT_FALSE(Settings::matches_preset(s, preset)) << row.field;
    }
}

}  // namespace

TEST(Presets, ModernMatchNeedsEveryField) {
    Settings base;
    base.apply_preset(1);
    EXPECT_EQ(base.video.draw_distance, 600);
    EXPECT_TRUE(base.video.car_depth && base.video.no_lod);
    // Modern leaves the rubber bands and replacement alone.
    base.rubberband_brava = 20;
    base.video.replace_textures = false;
    EXPECT_TRUE(Settings::matches_preset(base, 1));
    // There is no row for the aspect, because preset 1 keeps the one the user chose. A new field
    // in the match needs a row here and in the list for preset 0. The draw distance of 599 against
    // 600 shows that the comparison is exact.
    const Row rows[] = {
        {"internal_scale", [](Settings& s) { s.video.internal_scale = 1; }},
        {"renderer", [](Settings& s) { s.video.renderer = kRendererCpu; }},
        {"widescreen_hack", [](Settings& s) { s.video.widescreen_hack = false; }},
        {"perspective", [](Settings& s) { s.video.perspective = false; }},
        {"distance_fade", [](Settings& s) { s.video.distance_fade = false; }},
        {"subpixel", [](Settings& s) { s.video.subpixel = false; }},
        {"scene_depth", [](Settings& s) { s.video.scene_depth = false; }},
        {"no_lod", [](Settings& s) { s.video.no_lod = false; }},
        {"clean_sky", [](Settings& s) { s.video.clean_sky = false; }},
        {"clean_cutouts", [](Settings& s) { s.video.clean_cutouts = false; }},
        {"car_depth", [](Settings& s) { s.video.car_depth = false; }},
        {"display_sync", [](Settings& s) { s.video.display_sync = false; }},
        {"steady_cadence", [](Settings& s) { s.steady_cadence = false; }},
        {"texture_filter", [](Settings& s) { s.video.texture_filter = true; }},
        {"interpolate", [](Settings& s) { s.video.interpolate = true; }},
        {"native_rate", [](Settings& s) { s.native_rate = true; }},
        {"hud", [](Settings& s) { s.video.hud = kHud75; }},
        {"supersampling", [](Settings& s) { s.video.supersampling = 1; }},
        {"draw_distance", [](Settings& s) { s.video.draw_distance = 599; }},
        {"shadows", [](Settings& s) { s.video.shadows = kShadowsOff; }},
    };
    expect_each_row_breaks_the_match(base, 1, rows);
    // A scale above 2 and the other GPU renderer still match.
    base.video.internal_scale = 8;
    base.video.renderer = kRendererVulkan;
    EXPECT_TRUE(Settings::matches_preset(base, 1));
}

TEST(Presets, OriginalMatchNeedsEveryField) {
    Settings base;
    base.apply_preset(0);
    // ASSERT, since the rows below mean nothing if the unchanged record does not match.
    ASSERT_TRUE(Settings::matches_preset(base, 0));
    // Has five rows more than the list for preset 1: the aspect, texture replacement and the three
    // rubber bands, all of which this preset sets. The steps of one, 101 against 100 and 99
    // against 100, show that near values do not count as a match.
    const Row rows[] = {
        {"internal_scale", [](Settings& s) { s.video.internal_scale = 2; }},
        {"aspect", [](Settings& s) { s.video.aspect = kAspect16x9; }},
        {"renderer", [](Settings& s) { s.video.renderer = kRendererOpenGl; }},
        {"widescreen_hack", [](Settings& s) { s.video.widescreen_hack = true; }},
        {"perspective", [](Settings& s) { s.video.perspective = true; }},
        {"distance_fade", [](Settings& s) { s.video.distance_fade = true; }},
        {"subpixel", [](Settings& s) { s.video.subpixel = true; }},
        {"scene_depth", [](Settings& s) { s.video.scene_depth = true; }},
        {"no_lod", [](Settings& s) { s.video.no_lod = true; }},
        {"clean_sky", [](Settings& s) { s.video.clean_sky = true; }},
        {"clean_cutouts", [](Settings& s) { s.video.clean_cutouts = true; }},
        {"car_depth", [](Settings& s) { s.video.car_depth = true; }},
        {"display_sync", [](Settings& s) { s.video.display_sync = true; }},
        {"steady_cadence", [](Settings& s) { s.steady_cadence = true; }},
        {"texture_filter", [](Settings& s) { s.video.texture_filter = true; }},
        {"interpolate", [](Settings& s) { s.video.interpolate = true; }},
        {"native_rate", [](Settings& s) { s.native_rate = true; }},
        {"hud", [](Settings& s) { s.video.hud = kHudEdges; }},
        {"supersampling", [](Settings& s) { s.video.supersampling = 2; }},
        {"draw_distance", [](Settings& s) { s.video.draw_distance = 101; }},
        {"shadows", [](Settings& s) { s.video.shadows = kShadowsModern; }},
        {"replace_textures", [](Settings& s) { s.video.replace_textures = true; }},
        {"rubberband_brava", [](Settings& s) { s.rubberband_brava = 99; }},
        {"rubberband_tundel", [](Settings& s) { s.rubberband_tundel = 99; }},
        {"rubberband_krayle", [](Settings& s) { s.rubberband_krayle = 99; }},
    };
    expect_each_row_breaks_the_match(base, 0, rows);
}

TEST(AxisBindingText, ParsesAndFormats) {
    struct Case {
        const char* text;
        AxisBinding want;
        const char* formatted;
    };
    // The last bar separates device and axis, so "Pad | A | x" is axis x of the device "Pad | A".
    // Words after the axis set flags in any order and case, and unknown ones are skipped. Without
    // a bar or an axis the result is an empty binding. An axis without a device is parsed but
    // formats to an empty text. Formatting uses a fixed order, so "half inverted" comes back as
    // "inverted half".
    const Case cases[] = {
        {"Wheel X | Y half inverted", {"Wheel X", "y", true, true}, "Wheel X | y inverted half"},
        {"  Pedals |  RZ  ", {"Pedals", "rz", false, false}, "Pedals | rz"},
        {"| rz", {"", "rz", false, false}, ""},
        {"Pedals |", {}, ""},
        {"Pedals |   ", {}, ""},
        {"no bar here", {}, ""},
        {"", {}, ""},
        {"Pad | A | x", {"Pad | A", "x", false, false}, "Pad | A | x"},
        {"Pad | x sideways HALF", {"Pad", "x", false, true}, "Pad | x half"},
    };
    for (const Case& c : cases) {
        const AxisBinding b = parse_analog_binding(c.text);
        EXPECT_EQ(b, c.want) << c.text;
        EXPECT_EQ(format_analog_binding(b), c.formatted) << c.text;
    }
    // The flags alone do not make a text when the axis is missing.
    EXPECT_EQ(format_analog_binding({"Wheel", "", true, true}), "");
}

TEST(Paths, ProgramPathResolvesOnlyRelativePaths) {
    platform::set_program_folder("/opt/zarn");
    // A path that starts with a slash, a backslash or a drive letter is left alone, even "C:rel",
    // which has no separator after the drive. An empty path stays empty and does not turn into the
    // program folder.
    const std::pair<const char*, const char*> cases[] = {
        {"velto.ini", "/opt/zarn/velto.ini"},
        {"nvram/a.nv", "/opt/zarn/nvram/a.nv"},
        {"", ""},
        {"D:\\games\\x.zip", "D:\\games\\x.zip"},
        {"C:rel", "C:rel"},
        {"/abs/x", "/abs/x"},
        {"\\server\\x", "\\server\\x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(program_path(in), want) << in;
    // The folder is shared by the process, so it is emptied again for the tests that follow.
    platform::set_program_folder("");
}

TEST(Paths, NvramNames) {
    // The dots of the version become underscores, and the game's prefix is chosen by the text up
    // to and including the hyphen. "tundel" without a hyphen is therefore treated as a version of
    // the first game, while "tundel-" already selects the second.
    const std::pair<const char*, const char*> cases[] = {
        {"4.5", "nvram/velto_brava_4_5.nv"},     {"tundel-2.4", "nvram/velto_tundel_2_4.nv"},
        {"krayle-1.63", "nvram/krayle_1_63.nv"}, {"", "nvram/velto_brava_.nv"},
        {"tundel-", "nvram/velto_tundel_.nv"},   {"tundel", "nvram/velto_brava_tundel.nv"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(nvram_path(in), want) << in;
}

TEST(Paths, RomZipNamesFromTheFolder) {
    // Separators of both kinds are removed from the end and a slash is put before the zip name, so
    // "roms//" and "roms\" give the same path. The roots "/" and "D:\" keep their separator, as
    // they would otherwise name another place. An empty folder means "roms".
    const std::pair<const char*, const char*> cases[] = {
        {"roms", "roms/veltobrava.zip"},
        {"roms//", "roms/veltobrava.zip"},
        {"roms\\", "roms/veltobrava.zip"},
        {"D:\\", "D:\\veltobrava.zip"},
        {"D:\\arcade\\", "D:\\arcade/veltobrava.zip"},
        {"/", "/veltobrava.zip"},
        {"", "roms/veltobrava.zip"},
        {".", "./veltobrava.zip"},
    };
    for (const auto& [folder, want] : cases) {
        Settings s;
        s.rom_folder = folder;
        s.rebuild_rom_paths();
        EXPECT_EQ(s.rom_brava, want) << folder;
    }
    Settings s;
    s.rom_folder = "/games";
    s.rebuild_rom_paths();
    EXPECT_EQ(s.rom_tundel, "/games/veltotundel.zip");
    EXPECT_EQ(s.rom_krayle, "/games/kraylerom.zip");
    EXPECT_STREQ(rom_set_zip(0), "veltobrava.zip");
    EXPECT_STREQ(rom_set_zip(1), "veltotundel.zip");
    EXPECT_STREQ(rom_set_zip(2), "kraylerom.zip");
    // A game number below the range falls back to the first game.
    EXPECT_STREQ(rom_set_zip(-1), "veltobrava.zip");
    EXPECT_EQ(game_of_version("tundel"), 0);
    EXPECT_EQ(game_of_version("tundel-2.5"), 1);
    EXPECT_EQ(game_of_version("krayle-1.63"), 2);
    EXPECT_EQ(game_of_version(""), 0);
}

TEST(Paths, WidescreenMargin) {
    struct Case {
        bool hack;
        int aspect;
        int want;
    };
    // A margin needs both the switch and a wide aspect: 4:3 and stretch give 0 with the switch on,
    // and the wide aspects give 0 with it off.
    const Case cases[] = {
        {true, kAspect16x9, 86},   {true, kAspect21x9, 192}, {true, kAspect4x3, 0},
        {true, kAspectStretch, 0}, {false, kAspect16x9, 0},  {false, kAspect21x9, 0},
    };
    for (const Case& c : cases) {
        VideoSettings v;
        v.widescreen_hack = c.hack;
        v.aspect = c.aspect;
        EXPECT_EQ(widescreen_margin(v), c.want) << c.aspect;
    }
}
