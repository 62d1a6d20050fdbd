/*
 * Checks how a command line turns into an Options value and then into settings. The arguments are
 * first joined into one string, and the option helpers search that string for an option's text, so
 * a match may also lie inside a longer option. read_options builds on this with defaults, limits
 * and fallbacks, and collects warnings for what it cannot use. An option left off the line keeps
 * an empty or marked value, which lets apply_setting_options change just what the line names.
 */
#include "core/options.h"

#include "core/host.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

// The option is matched as plain text anywhere in the line, with no word boundary on either side.
// The value starts after the option's last character, leading spaces are skipped, and it runs to
// the next space. A value that opens with a quote runs to the closing quote, or to the end of the
// line if there is none. So "--perf" in "--perf-csv f.csv" yields "-csv".
TEST(OptionValue, SubstringRulesOfTheCommandLine) {
    struct Case {
        const char* line;
        const char* option;
        const char* want;
    };
    const Case cases[] = {
        {"--scale 3", "--scale", "3"},
        {"--scale3", "--scale", "3"},
        {"--scale    3 --vsync 0", "--scale", "3"},
        {"--scale\t3", "--scale", "\t3"},  // only 0x20 is skipped
        {"--scale", "--scale", ""},
        {"--scale   ", "--scale", ""},
        {"--vsync 0", "--scale", ""},
        {"--ini \"/a b/c.ini\" --app brava", "--ini", "/a b/c.ini"},
        {"--ini \"/a b/c.ini", "--ini", "/a b/c.ini"},
        {"--ini \"\" --app brava", "--ini", ""},
        {"--perf-csv f.csv", "--perf", "-csv"},
        {"--link-port 7000 --link host", "--link", "-port"},
        {"--app tundel --app krayle", "--app", "tundel"},
        {"x--appkrayle", "--app", "krayle"},
    };
    for (const Case& c : cases) EXPECT_EQ(option_value(c.line, c.option), c.want) << c.line;

    // The third argument is the position the search starts from: from 1 the match at 0 is passed
    // over and the one at 3 is found.
    EXPECT_EQ(find_option("ab ab", "ab", 0), 0);
    EXPECT_EQ(find_option("ab ab", "ab", 1), 3);
    EXPECT_EQ(find_option("ab ab", "ab", 4), -1);
    // An empty option matches right at the start position, and a start beyond the end of the line
    // gives -1 instead of failing.
    EXPECT_EQ(find_option("ab ab", "", 2), 2);
    EXPECT_EQ(find_option("ab", "ab", 9), -1);
    EXPECT_TRUE(has_option("--interp3d-log 1", "--interp3d"));
}

// Joining and option_value have to agree on the quoting: a path with a blank must come back whole.
// An empty argument is written as a pair of quotes, or it would vanish from the line.
TEST(CommandLine, ArgumentsWithBlanksAreQuoted) {
    const char* argv[] = {"zarn-launcher", "--ini", "/my settings/velto.ini", "--app", "brava",
                          "--warmup-log",  ""};
    // The count includes the program name, which is left out of the line; with a count of 1 the
    // line is therefore empty.
    const std::string line = join_command_line(7, argv);
    EXPECT_EQ(line, "--ini \"/my settings/velto.ini\" --app brava --warmup-log \"\"");
    EXPECT_EQ(option_value(line, "--ini"), "/my settings/velto.ini");
    EXPECT_EQ(option_value(line, "--app"), "brava");
    EXPECT_EQ(join_command_line(1, argv), "");
}

TEST(ReadOptions, DefaultsWhenNothingIsGiven) {
    platform::set_program_folder("/opt/zarn");
    const Options o = read_options("");
    // The folder is shared by the whole process, so it is reset before the checks. The default
    // paths still hold it because read_options has already built them.
    platform::set_program_folder("");
    EXPECT_EQ(o.ini, "/opt/zarn/velto.ini");
    EXPECT_EQ(o.app_id, 0);
    EXPECT_FALSE(o.play_given);
    EXPECT_EQ(o.shot_frames, 600);
    EXPECT_EQ(o.shot_seq, 1);
    EXPECT_EQ(o.shot_step, 1);
    EXPECT_EQ(o.perf_log, "/opt/zarn/perf_spikes.log");
    EXPECT_EQ(o.call_log, "/opt/zarn/perf_calls.log");
    EXPECT_DOUBLE_EQ(o.stall_ms, 28);
    EXPECT_TRUE(o.stall_watch);
    EXPECT_DOUBLE_EQ(o.call_ms, 2.0);
    EXPECT_DOUBLE_EQ(o.cpu_slow, 1);
    // Here -1 stands for "not given", since 0 is a value the line can set: "--steady -2" ends up
    // as 0.
    EXPECT_EQ(o.pace_override, -1);
    EXPECT_EQ(o.swerve, -1);
    EXPECT_EQ(o.track, -1);
    EXPECT_TRUE(o.interp_fill && o.interp3d && o.tween && o.tween_thread);
    EXPECT_FALSE(o.interp_new || o.interp_order || o.subpixel_log || o.interp3d_log || o.tween_log);
    // For optional fields such as scale and vsync this asks whether a value is held at all, so a
    // held 0 or false would fail as well.
    EXPECT_FALSE(o.preset || o.backend || o.scale || o.vsync || o.link || o.gl_debug ||
                 o.arvo_thread || o.interpolate || o.look);
    EXPECT_TRUE(o.press.empty() && o.menu_wheel.empty());
}

TEST(ReadOptions, ClampsAndOnOffValues) {
    struct Case {
        const char* line;
        // A pointer to member lets one table check many fields, as long as each of them is an
        // optional int.
        std::optional<int> Options::*field;
        int want;
    };
    // Text that is no number counts as 0 before the limits apply, so "--scale x" ends at the lower
    // limit 1. Scale is held to 1..8 and draw distance to 10..600. Look is not clamped: 2 is kept,
    // while 1 and 3 both become 0.
    const Case cases[] = {
        {"--scale 12", &Options::scale, 8},
        {"--scale 0", &Options::scale, 1},
        {"--scale x", &Options::scale, 1},
        {"--draw-distance 5", &Options::draw_distance, 10},
        {"--draw-distance 900", &Options::draw_distance, 600},
        {"--link-cabinet 1", &Options::link_cabinet, 2},
        {"--link-cabinets 9", &Options::link_cabinets, 4},
        {"--supersampling 3", &Options::supersampling, 2},
        {"--arvo-thread 5", &Options::arvo_thread, 5},
        {"--look 2", &Options::look, 2},
        {"--look 1", &Options::look, 0},
        {"--look 3", &Options::look, 0},
    };
    for (const Case& c : cases) {
        const Options o = read_options(c.line);
        // This has to stop the test, because reading an empty optional on the next line would be
        // undefined.
        ASSERT_TRUE((o.*c.field).has_value()) << c.line;
        EXPECT_EQ(*(o.*c.field), c.want) << c.line;
    }
    EXPECT_EQ(read_options("--steady 7").pace_override, 3);
    EXPECT_EQ(read_options("--steady -2").pace_override, 0);
    // The text itself is compared here, not the number: "00" is also zero but does not set the
    // flag.
    EXPECT_TRUE(read_options("--steady 0").steady_zero);
    EXPECT_FALSE(read_options("--steady 00").steady_zero);

    // Just the exact text "0" switches off; "00" and even "false" switch on.
    const std::pair<const char*, bool> vsync[] = {
        {"--vsync 0", false}, {"--vsync 00", true}, {"--vsync false", true}, {"--vsync 1", true}};
    for (const auto& [line, want] : vsync) EXPECT_EQ(read_options(line).vsync, want) << line;
    // An option without a value leaves the optional empty, whereas the plain flag frame_unlock
    // stays false.
    EXPECT_FALSE(read_options("--vsync").vsync.has_value());
    EXPECT_TRUE(read_options("--frame-unlock yes").frame_unlock);
    EXPECT_FALSE(read_options("--frame-unlock 0").frame_unlock);
    EXPECT_FALSE(read_options("--frame-unlock").frame_unlock);
    EXPECT_EQ(read_options("--shot-seq 0 --shot-step -4").shot_seq, 1);
    EXPECT_EQ(read_options("--shot-seq 0 --shot-step -4").shot_step, 1);
    EXPECT_FALSE(read_options("--stall-ms 0").stall_watch);
    EXPECT_DOUBLE_EQ(read_options("--stall-ms 12.5").stall_ms, 12.5);
    // The number needs more than 32 bits, so a narrower parse would cut it.
    EXPECT_EQ(read_options("--interp-log 123456789012").interp_log, 123456789012u);
}

// Names are compared with their case, and an unknown one falls back to a fixed choice: "Vulkan"
// gives OpenGL, "soft" the modern shadows, "stretch" 4:3 and "60" the centred HUD.
TEST(ReadOptions, Enumerations) {
    EXPECT_EQ(read_options("--backend vk").backend, kRendererVulkan);
    EXPECT_EQ(read_options("--backend vulkan").backend, kRendererVulkan);
    EXPECT_EQ(read_options("--backend cpu").backend, kRendererCpu);
    EXPECT_EQ(read_options("--backend Vulkan").backend, kRendererOpenGl);
    EXPECT_EQ(read_options("--shadows off").shadows, kShadowsOff);
    EXPECT_EQ(read_options("--shadows original").shadows, kShadowsOriginal);
    EXPECT_EQ(read_options("--shadows soft").shadows, kShadowsModern);
    EXPECT_EQ(read_options("--aspect 16:9").aspect, kAspect16x9);
    EXPECT_EQ(read_options("--aspect 21:9").aspect, kAspect21x9);
    EXPECT_EQ(read_options("--aspect stretch").aspect, kAspect4x3);
    EXPECT_EQ(read_options("--hud edges").hud, kHudEdges);
    EXPECT_EQ(read_options("--hud 50").hud, kHud50);
    EXPECT_EQ(read_options("--hud 60").hud, kHudCentre);
    EXPECT_EQ(read_options("--link host").link, 1);
    EXPECT_EQ(read_options("--link join").link, 2);
    EXPECT_EQ(read_options("--link off").link, 0);
    EXPECT_EQ(read_options("--preset modern").preset, 1);
    EXPECT_EQ(read_options("--preset Modern").preset, 0);
    EXPECT_TRUE(read_options("--native 0").native_off);
    // "--native" is found inside "--native-rate", but its value then reads "-rate" and not "0", so
    // nothing is switched off.
    EXPECT_FALSE(read_options("--native-rate 0").native_off);
}

// The two options are read independently, and an unknown name gives 0 for either. play_given
// records that "--play" is present, even when its game is unknown; "--autoplay" does not contain
// that text.
TEST(ReadOptions, GameChoice) {
    Options o = read_options("--app racer --play tundel");
    EXPECT_EQ(o.app_id, 0);
    EXPECT_TRUE(o.play_given);
    EXPECT_EQ(o.play_game, 2);
    o = read_options("--app krayle --play anything");
    EXPECT_EQ(o.app_id, 3);
    EXPECT_TRUE(o.play_given);
    EXPECT_EQ(o.play_game, 0);
    EXPECT_EQ(read_options("--app Brava").app_id, 0);
    EXPECT_FALSE(read_options("--autoplay").play_given);
}

TEST(ReadOptions, LongerOptionsHoldTheShorterOnes) {
    // The first occurrence wins even inside another option: the line's authors rely on it.
    Options o = read_options("--perf-csv frames.csv");
    EXPECT_TRUE(o.perf);
    EXPECT_EQ(o.perf_csv, "frames.csv");
    o = read_options("--tween-thread 0 --interp3d-log 1 --subpixel-log 1");
    EXPECT_TRUE(o.tween);
    // The 0 belongs to "--tween-thread" alone; "--tween" reads "-thread" from the same place and
    // stays on.
    EXPECT_FALSE(o.tween_thread);
    EXPECT_TRUE(o.interp3d);
    EXPECT_TRUE(o.interp3d_log);
    EXPECT_EQ(o.subpixel, true);  // "--subpixel" reads "-log"
    o = read_options("--link-port 7000");
    EXPECT_EQ(o.link, 0);
    EXPECT_EQ(o.link_port, 7000);
    // The order on the line matters: the earlier "--shot-frames" hides the real "--shot a.png", so
    // the name becomes "-frames".
    o = read_options("--shot-frames 10 --shot a.png");
    EXPECT_EQ(o.shot, "-frames");
    EXPECT_EQ(o.shot_frames, 10);
    o = read_options("--poke-from 5 --poke 1A=5");
    EXPECT_EQ(o.poke, "-from");
}

// Unlike the single options, each "--press" on the line is looked at. An entry is name@first
// frame+number of frames. The unknown "horn", the "start" without a frame number and the
// "--press=" form are dropped without disturbing the others, so three of six remain, in the order
// of the line.
TEST(ScriptOptions, PressMenuWheelAndTrack) {
    const std::vector<PressEntry> press = parse_press_option(
        "--press coin@10+1 --press view2@0+100 --press horn@1+1 --press start@x --press=test@1+2 "
        "--press test@5+2");
    ASSERT_EQ(press.size(), 3u);
    EXPECT_EQ(press[0].first_frame, 10);
    EXPECT_EQ(press[0].frames, 1);
    EXPECT_EQ(press[0].mask, 0x1);
    EXPECT_FALSE(press[0].in_buttons);
    EXPECT_EQ(press[1].mask, 0x20);
    EXPECT_TRUE(press[1].in_buttons);
    EXPECT_EQ(press[1].frames, 100);
    EXPECT_EQ(press[2].first_frame, 5);
    EXPECT_EQ(press[2].mask, 0x10);
    EXPECT_FALSE(press[2].in_buttons);

    EXPECT_EQ(parse_menu_wheel_option("--menu-wheel 40,200"), (std::vector<int>{40, 200}));
    // Empty or unreadable items become 0 and keep their place, so the later numbers do not move
    // up.
    EXPECT_EQ(parse_menu_wheel_option("--menu-wheel 7,,x,9"), (std::vector<int>{7, 0, 0, 9}));
    EXPECT_TRUE(parse_menu_wheel_option("--menu-wheel").empty());
    EXPECT_EQ(parse_track_option("--track 3"), 3);
    // An unreadable track is 0, while -1 is kept for an option that is absent.
    EXPECT_EQ(parse_track_option("--track x"), 0);
    EXPECT_EQ(parse_track_option(""), -1);
}

TEST(ApplyOptions, SettingsOfThisRun) {
    Settings s;
    // The version names the game, so both values also go to the tundel fields, and brava's set
    // keeps its default.
    apply_setting_options(read_options("--version tundel-2.5 --rom /r/t.zip"), &s);
    EXPECT_EQ(s.version, "tundel-2.5");
    EXPECT_EQ(s.version_tundel, "tundel-2.5");
    EXPECT_EQ(s.rom, "/r/t.zip");
    EXPECT_EQ(s.rom_tundel, "/r/t.zip");
    EXPECT_EQ(s.rom_brava, "roms/veltobrava.zip");

    // The per-game fields follow the version the settings hold when only "--rom" is given.
    s = Settings();
    s.version = "krayle-1.63";
    apply_setting_options(read_options("--rom k.zip"), &s);
    EXPECT_EQ(s.rom_krayle, "k.zip");

    // The preset comes before the single video options.
    s = Settings();
    apply_setting_options(read_options("--preset modern --backend cpu --scale 2 --fullscreen "
                                       "--no-fastboot --frame-unlock 1"),
                          &s);
    EXPECT_EQ(s.video.renderer, kRendererCpu);
    EXPECT_EQ(s.video.internal_scale, 2);
    EXPECT_EQ(s.video.draw_distance, 600);
    EXPECT_EQ(s.video.window_mode, kWindowModeFullscreen);
    EXPECT_FALSE(s.fast_boot);
    EXPECT_TRUE(s.frame_unlock);

    s = Settings();
    s.video.internal_scale = 3;
    apply_setting_options(read_options("--preset classic --vsync 0"), &s);
    EXPECT_TRUE(Settings::matches_preset(s, 0));
    EXPECT_FALSE(s.video.vsync);
    apply_setting_options(read_options("--filter 1 --smooth 0 --replace-textures 1"), &s);
    EXPECT_TRUE(s.video.texture_filter);
    EXPECT_FALSE(s.video.smooth_output);
    EXPECT_TRUE(s.video.replace_textures);

    // Absent options leave the loaded settings alone.
    s = Settings();
    s.video.vsync = false;
    s.video.aspect = kAspect21x9;
    apply_setting_options(read_options(""), &s);
    // The whole struct is compared with defaults plus the two changes, so a write to some other
    // compared field would also fail here.
    EXPECT_EQ(s, [] {
        Settings want;
        want.video.vsync = false;
        want.video.aspect = kAspect21x9;
        return want;
    }());
}

// Each warning also tells which fallback is taken. Names are checked whole here, unlike in the
// substring search: "--fastboot" is unknown although "--no-fastboot" exists. A following option is
// not taken as a value, so "--backend --app brava" counts as a missing one. The lists must match
// in number, order and wording.
TEST(CommandLineCheck, NamesUnknownOptionsMissingValuesAndValuesOutsideTheirList) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"--app brava --backend vk --rom \"/a b/x.zip\" --no-fastboot --scale 2", {}},
        {"--backend foo",
         {"\"--backend foo\" is not one of gl, opengl, vk, vulkan, cpu: OpenGL draws the "
          "picture."}},
        {"--backend", {"The option \"--backend\" needs a value: it is ignored."}},
        {"--backend --app brava", {"The option \"--backend\" needs a value: it is ignored."}},
        {"--app foo", {"\"--app foo\" is not one of brava, tundel, krayle: no game is named."}},
        {"--fastboot --app tundel", {"Unknown option \"--fastboot\": it is ignored."}},
        {"--shot s.png --shot-frames 9 --perf --shadows none",
         {"\"--shadows none\" is not one of off, original, modern: the modern shadows are "
          "drawn."}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(read_options(line).warnings, want) << line;
}

// Unlike "--vsync", a bare "--interpolate" holds a value and means on; of the values tried, 0
// alone turns it off.
TEST(ReadOptions, InterpolateAndItsLogs) {
    const std::pair<const char*, bool> lines[] = {{"--interpolate", true},
                                                  {"--app brava --interpolate", true},
                                                  {"--interpolate 1", true},
                                                  {"--interpolate 0", false},
                                                  {"--interpolate 2 --app brava", true}};
    for (const auto& [line, want] : lines) {
        const Options o = read_options(line);
        ASSERT_TRUE(o.interpolate.has_value()) << line;
        EXPECT_EQ(*o.interpolate, want) << line;
    }
    EXPECT_FALSE(read_options("--app brava").interpolate.has_value());
    // All bits set marks an absent option, because 0 is itself a valid value.
    EXPECT_EQ(read_options("").interp_log, ~std::uint64_t(0));
    EXPECT_EQ(read_options("--interp-log 0").interp_log, 0u);
}

// A preset applied in the game clears [video] interpolate; page 2 must stay while the board
// latches in-betweens from it.
TEST(ApplyOptions, RebuiltOptionsKeepPageTwoAsTheRunStarted) {
    // Both directions are checked: interpolate follows the options the run started with, whatever
    // the current settings say, and the margin is carried over too.
    VideoSettings v;
    v.interpolate = false;
    VideoOptions start;
    start.interpolate = true;
    start.margin = 64;
    EXPECT_TRUE(rebuilt_video_options(v, 600, start).interpolate);
    EXPECT_EQ(rebuilt_video_options(v, 600, start).margin, 64);
    v.interpolate = true;
    start.interpolate = false;
    EXPECT_FALSE(rebuilt_video_options(v, 600, start).interpolate);
}
