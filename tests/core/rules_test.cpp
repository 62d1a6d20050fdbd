// The host's rules as plain functions: pacing set-up, render scale, the CPU picture's place,
// screenshot names and the resting cabinet.

#include "core/autopilot.h"
#include "core/host.h"
#include "core/host_private.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

TEST(HostRules, DrawDistanceUnits) {
    for (const auto& [percent, units] :
         {std::pair{100, 100}, {101, 113}, {580, 649}, {581, 650}, {600, 650}, {25, 25}})
        EXPECT_EQ(draw_distance_units(percent), units) << percent;
}

TEST(HostRules, DisplaySyncSetUp) {
    constexpr double kBoard = 57.928298089756424;
    // The display's rate, a fake rate, the rate used, the refreshes per frame nearest it and the
    // speed they need, and what display sync does with them (N 0: off at speed 1).
    struct Case {
        int reported;
        double fake;
        double hz;
        int nearest;
        double nearest_speed;
        int n;
        double speed;
    };
    const Case cases[] = {
        {60, 0, 60, 1, 1.0358, 1, 1.0358},
        {59, 0, 59.94, 1, 1.0347, 1, 1.0347},
        {120, 0, 120, 2, 1.0358, 2, 1.0358},
        {119, 0, 119.88, 2, 1.0347, 2, 1.0347},
        {144, 0, 144, 2, 1.2429, 0, 1},
        {100, 0, 100, 2, 0.8631, 0, 1},
        {75, 0, 75, 1, 1.2947, 0, 1},
        {50, 0, 50, 1, 0.8631, 0, 1},
        {143, 0, 143, 2, 1.2343, 0, 1},
        {239, 0, 239.76, 4, 1.0347, 4, 1.0347},
        {144, 120, 120, 2, 1.0358, 2, 1.0358},
        {0, 0, 60, 0, 1, 0, 1},
        {1, 0, 60, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        const DisplaySync d = display_sync_setup(c.reported, c.fake, kBoard);
        EXPECT_NEAR(d.display_hz, c.hz, 0.005) << c.reported;
        EXPECT_EQ(d.nearest_refreshes, c.nearest) << c.reported;
        EXPECT_NEAR(d.nearest_speed, c.nearest_speed, 0.0001) << c.reported;
        EXPECT_EQ(d.refreshes_per_frame, c.n) << c.reported;
        EXPECT_NEAR(d.speed, c.speed, 0.0001) << c.reported;
    }
}

TEST(HostRules, EffectiveScale) {
    struct Case {
        int scale, supersampling, margin, height, expected;
    };
    const Case cases[] = {
        {2, 2, 0, 1080, 4},
        {2, 2, 0, 700, 4},
        {2, 2, 0, 400, 2},
        {1, 2, 0, 1080, 1},
        {8, 2, 192, 2160, 11},
        {2, 1, 0, 1080, 2},
        {2, 2, 0, 0, 2},
        // Pages stay within 16384 pixels: (512 + 2 x 192) x 16 = 14336 fits, 4000 x 5 does not.
        {8, 2, 192, 4000, 16},
        {3, 2, 1744, 4000, 4},
    };
    for (const Case& c : cases) {
        VideoSettings v;
        v.internal_scale = c.scale;
        v.supersampling = c.supersampling;
        EXPECT_EQ(effective_scale(v, c.margin, c.height), c.expected)
            << c.scale << " " << c.supersampling << " " << c.height;
    }
}

TEST(HostRules, CpuPictureGeometry) {
    VideoOptions o;
    o.keep_aspect = true;
    o.aspect = 4.0f / 3.0f;
    PictureRect r = gdi_geometry(1000, 500, 400, o);
    EXPECT_NEAR(r.dw, 666.67, 0.01);
    EXPECT_EQ(r.dh, 500);
    EXPECT_EQ(r.x, 166);
    EXPECT_EQ(r.y, 0);
    o.integer_scale = true;
    r = gdi_geometry(1000, 500, 400, o);
    EXPECT_NEAR(r.dw, 533.33, 0.01);
    EXPECT_EQ(r.dh, 400);
    EXPECT_EQ(r.x, 233);
    EXPECT_EQ(r.y, 50);
    // Less than one whole picture high: one picture, then cut to the width.
    r = gdi_geometry(500, 1000, 400, o);
    EXPECT_EQ(r.dw, 500);
    EXPECT_NEAR(r.dh, 375, 0.001);
    EXPECT_EQ(r.y, 312);
    o.keep_aspect = false;
    r = gdi_geometry(640, 480, 400, o);
    EXPECT_EQ(r.dw, 640);
    EXPECT_EQ(r.dh, 480);
    EXPECT_EQ(r.x, 0);
}

TEST(HostRules, ScreenshotFileNames) {
    struct Case {
        const char* path;
        int sequence, index;
        const char* file;
    };
    const Case cases[] = {
        {"a.png", 1, 0, "a.png"},
        {"a.png", 3, 2, "a_002.png"},
        {"shots/run.1.png", 2, 1, "shots/run.1_001.png"},
        // A '.' in a folder name is no extension.
        {"out.d/shot", 2, 0, "out.d/shot_000.png"},
        {"shot", 3, 1, "shot_001.png"},
        {"c:\\x.y\\z", 2, 0, "c:\\x.y\\z_000.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shot_file_name(c.path, c.sequence, c.index), c.file) << c.path;
}

TEST(HostRules, PictureBytesTakeRedWhereEachSourceHoldsIt) {
    // 3 x 2 words; the readback's red is its low byte, the frame buffer's bits 16-23.
    const std::uint32_t words[] = {0x00112233, 0x00445566, 0x00778899,
                                   0x00AABBCC, 0x00DDEEFF, 0x00010203};
    int w = 2, h = 1;
    PictureSource fb{words, 3, 3, 2, false};
    EXPECT_EQ(picture_bytes(fb, &w, &h, 3),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    PictureSource rb{words, 3, 3, 2, true};
    w = 1;
    h = 2;
    EXPECT_EQ(picture_bytes(rb, &w, &h, 4),
              (std::vector<std::uint8_t>{0x33, 0x22, 0x11, 255, 0xCC, 0xBB, 0xAA, 255}));
    // A picture larger than the readback is cut to it, never read past it.
    w = 1000;
    h = 1000;
    const auto bytes = picture_bytes(rb, &w, &h, 3);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(bytes.size(), 18u);
    EXPECT_EQ(bytes[15], 0x03);
}

// The inputs of a list of scripted frames as "frame:switches/buttons/wheel/accel".
std::string script_trace(const std::string& line, std::initializer_list<int> frames) {
    const Options o = read_options(line);
    std::string trace;
    for (int f : frames) {
        CabinetInputs in = neutral_input();
        script_inputs(f, o, &in);
        char part[64];
        std::snprintf(part, sizeof part, "%d:%04X/%02X/%d/%d ", f, in.switches, in.buttons,
                      in.wheel, in.accel);
        trace += part;
    }
    return trace;
}

TEST(HostRules, AutoplayScriptInputs) {
    // Coins at 60, 80, 100 for six frames each, start every 180 frames from 140, throttle at 1301.
    EXPECT_EQ(
        script_trace("--autoplay", {59, 60, 65, 66, 80, 140, 145, 146, 320, 1040, 1300, 1301}),
        "59:FFFF/7F/128/0 60:FFFE/7F/128/0 65:FFFE/7F/128/0 66:FFFF/7F/128/0 "
        "80:FFFE/7F/128/0 140:FFFB/7F/128/0 145:FFFB/7F/128/0 146:FFFF/7F/128/0 "
        "320:FFFB/7F/128/0 1040:FFFB/7F/128/0 1300:FFFF/7F/128/0 1301:FFFF/7F/128/255 ");
    EXPECT_EQ(script_trace("--autoplay --press coin@10+1 --press view2@0+100 --press nope@1+5",
                           {1, 9, 10, 11, 99, 100}),
              "1:FFFF/5F/128/0 9:FFFF/5F/128/0 10:FFFE/5F/128/0 11:FFFF/5F/128/0 "
              "99:FFFF/5F/128/0 100:FFFE/7F/128/0 ");  // frame 100 is a coin frame
    // A menu-wheel list of two: start stays released in its frames.
    EXPECT_EQ(script_trace("--autoplay --menu-wheel 40,200", {520, 521, 619, 620, 680, 1299, 1300}),
              "520:FFFF/7F/128/0 521:FFFF/7F/40/0 619:FFFF/7F/40/0 620:FFFF/7F/200/0 "
              "680:FFFF/7F/200/0 1299:FFFF/7F/200/0 1300:FFFF/7F/128/0 ");
    // With one entry the start presses stay.
    EXPECT_EQ(script_trace("--autoplay --menu-wheel 90", {680}), "680:FFFB/7F/90/0 ");
}

TEST(HostRules, PokesStopAtTheFirstMalformedPair) {
    using Pokes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(parse_pokes("1A=5,1B"), (Pokes{{0x1A, 5}}));
    EXPECT_EQ(parse_pokes("1A=5,1B=ff"), (Pokes{{0x1A, 5}, {0x1B, 0xFF}}));
    EXPECT_EQ(parse_pokes("1A=5,"), (Pokes{{0x1A, 5}}));
    EXPECT_EQ(parse_pokes("zz"), Pokes{});
}

TEST(HostRules, LateralAutopilot) {
    float prev = 0, smooth = 0;
    std::uint8_t wheel = 0, accel = 0;
    steer_by_lateral(50, &prev, &smooth, &wheel, &accel);
    EXPECT_FLOAT_EQ(smooth, 20);
    EXPECT_EQ(wheel, 128 + 29);  // 1.2 x 20 + 0.1 x 50
    EXPECT_EQ(accel, 255);
    steer_by_lateral(50, &prev, &smooth, &wheel, &accel);  // unchanged: the state stays
    EXPECT_FLOAT_EQ(smooth, 20);
    steer_by_lateral(-800, &prev, &smooth, &wheel, &accel);
    EXPECT_EQ(wheel, 28);  // clamped to -100
    EXPECT_EQ(accel, 120);
}

TEST(HostRules, NeutralInputAndAutoplayWindows) {
    const CabinetInputs in = neutral_input();
    EXPECT_EQ(in.switches, 0xFFFF);
    EXPECT_EQ(in.buttons, 0x007F);
    EXPECT_EQ(in.dip, 0xF9BF);
    EXPECT_EQ(in.wheel, 0x80);
    EXPECT_EQ(in.accel, 0);
    EXPECT_EQ(in.brake, 0);
    EXPECT_TRUE(autoplay_window(60, 60));
    EXPECT_TRUE(autoplay_window(60, 65));
    EXPECT_FALSE(autoplay_window(60, 66));
    EXPECT_FALSE(autoplay_window(60, 59));
}

}  // namespace

namespace {

class ThirdGameAutopilot : public ::testing::Test {
protected:
    void put(std::uint32_t word, float value) {
        board.write_word(word, double_to_tms_short(value));
    }
    void car_at(float x, float z) {
        put(114941, x);
        put(114943, z);
    }
    void step() { pilot.steer_car(board, &wheel, &accel, &brake, 1); }

    ZarnUnit board;
    Autopilot pilot;
    std::uint8_t wheel = 0, accel = 0, brake = 0;
};

TEST_F(ThirdGameAutopilot, FollowsTheWaypointsAhead) {
    board.write_word(116865, 3);  // two waypoints can be candidates
    put(115129, 0);
    put(115131, 1000);
    put(115129 + 188, 0);
    put(115131 + 188, 2000);
    car_at(0, 0);
    step();
    ASSERT_EQ(pilot.path.size(), 3u);
    EXPECT_FLOAT_EQ(pilot.path[2].z, 2000);
    EXPECT_FLOAT_EQ(pilot.lookahead, 2000);
    EXPECT_EQ(wheel, 128);
    EXPECT_EQ(accel, 255);
    EXPECT_EQ(brake, 0);
}

TEST_F(ThirdGameAutopilot, StuckAfterMovingItBacksOffForSixtyFrames) {
    board.write_word(116865, 3);
    put(115129, 0);
    put(115131, 5000);
    put(115129 + 188, 0);
    put(115131 + 188, 6000);
    board.write_word(114951, 68356571);  // heading 0.1 rad: the target lies 0.1 to the left
    for (int i = 0; i <= 10; ++i) {
        car_at(0, float(i * 100));
        step();
    }
    EXPECT_TRUE(pilot.has_moved);
    EXPECT_EQ(wheel, 97);  // 128 + 300 x -0.1000..., truncated
    int first_reverse = -1, reversing = 0;
    for (int frame = 0; frame < 400; ++frame) {
        step();  // the car stands still
        if (brake == 255 && accel == 0) {
            if (first_reverse < 0) first_reverse = frame;
            ++reversing;
            EXPECT_EQ(wheel, 158) << frame;  // turned the other way
        } else if (first_reverse >= 0) {
            break;
        }
    }
    EXPECT_GT(first_reverse, 120);
    EXPECT_EQ(reversing, 60);
}

/// A host of the command line `line` with the synthetic game's board of `version` (no window, no
/// back end), for the harness's steps one at a time.
class HarnessHost {
public:
    HarnessHost(const std::string& version, const std::string& line) : host(line) {
        kit::SyntheticGameLayout layout{};
        const std::string zip = dir / "set.zip";
        kit::RomSetLayout set = kit::synthetic_game_set(version, &layout);
        set.program_in_folder = true;
        const auto files = kit::write_rom_set(zip, set);
        kit::install_rows(kit::rows_for(version, files));
        host.board = std::make_unique<ZarnUnit>();
        std::string error;
        EXPECT_TRUE(host.board->load_roms(zip, version, &error)) << error;
        host.board->reset();
    }
    ~HarnessHost() { clear_installed_rom_rows(); }

    kit::TempDir dir;
    Host host;
};

// "--track" in the second game's version 2.4: from frame 201 of the autoplay script the three
// places that read the course write the forced track first, then run the game's own hook.
TEST(HostHarness, TheSecondGamesTrackHookWritesTheCourseWhereTheGameReadsIt) {
    HarnessHost h("tundel-2.4", "--autoplay --track 7");
    ASSERT_TRUE(h.host.board->is_tundel);
    TmsCore& cpu = *h.host.board->cpu;
    int kept = 0;
    cpu.on_hook = [&kept] {
        ++kept;
        return true;
    };
    for (int f = 0; f < 200; ++f) h.host.autoplay_script();
    EXPECT_NE(cpu.hook_addr[12], 31343);
    h.host.autoplay_script();
    EXPECT_EQ(cpu.hook_addr[12], 31343);
    EXPECT_EQ(cpu.hook_addr[13], 32726);
    EXPECT_EQ(cpu.hook_addr[14], 27265);
    std::uint32_t& course = h.host.board->ram[60390];
    for (const std::uint32_t pc : {31343u, 32726u, 27265u, 27266u}) {
        course = 0;
        cpu.m_pc = pc;
        EXPECT_TRUE(cpu.on_hook()) << pc;
        EXPECT_EQ(course, pc == 27266u ? 0u : 7u) << pc;
    }
    EXPECT_EQ(kept, 4);
    // Once in a run.
    cpu.on_hook = nullptr;
    h.host.autoplay_script();
    EXPECT_FALSE(cpu.on_hook);
}

TEST(HostHarness, NoTrackHookInTheSecondGamesOtherVersionsOrWithoutTrack) {
    for (const auto& [version, line] :
         {std::pair{"tundel-2.5", "--autoplay --track 7"}, {"tundel-2.4", "--autoplay"}}) {
        HarnessHost h(version, line);
        for (int f = 0; f < 210; ++f) h.host.autoplay_script();
        EXPECT_NE(h.host.board->cpu->hook_addr[12], 31343) << version << " " << line;
    }
}

// With CARZLOG set, a screenshot sets the board's log countdown to 3 frames and names itself.
TEST(HostHarness, AScreenshotWithCarzlogStartsTheBoardsLogOfThreeFrames) {
    HarnessHost h("4.5", "");
    h.host.opt.shot = h.dir / "s.png";
    h.host.opt.shot_frames = 1;
    setenv("CARZLOG", "1", 1);
    testing::internal::CaptureStderr();
    h.host.shot_check();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("CARZLOG");
    EXPECT_EQ(h.host.board->car_depth_log, 3);
    EXPECT_EQ(err.rfind("SHOT " + (h.dir / "s.png") + " at frame ", 0), 0u) << err;
}

}  // namespace
