// Whole runs of the host, each in its own process: the synthetic game from its ROM set and its
// module, headless (null window, no audio) and, under xvfb-run, on a real window.

#include "board/video/board_video.h"
#include "tests/core/host_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using host_test::contains;

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::vector<std::uint8_t> out;
    std::string error;
    platform::read_file(path, &out, &error);
    return out;
}

/// Compares a PNG with its golden picture in tests/data/core; ZARN_UPDATE_GOLDEN=1 writes it.
void expect_golden(const std::string& png, const std::string& name) {
    const std::string golden = std::string(std::getenv("ZARN_TEST_DATA")) + "/core/" + name;
    const auto actual = bytes_of(png);
    ASSERT_FALSE(actual.empty()) << "no picture at " << png;
    if (std::getenv("ZARN_UPDATE_GOLDEN")) {
        std::filesystem::copy_file(png, golden, std::filesystem::copy_options::overwrite_existing);
        return;
    }
    int w = 0, h = 0, gw = 0, gh = 0;
    std::vector<std::uint8_t> a, g;
    ASSERT_TRUE(decode_png(actual.data(), actual.size(), &w, &h, &a, nullptr));
    const auto expected = bytes_of(golden);
    ASSERT_TRUE(decode_png(expected.data(), expected.size(), &gw, &gh, &g, nullptr)) << golden;
    if (w != gw || h != gh || a != g) {
        const std::string out = std::string(std::getenv("ZARN_TEST_OUT")) + "/actual_" + name;
        std::filesystem::copy_file(png, out, std::filesystem::copy_options::overwrite_existing);
        FAIL() << "the picture differs from " << golden << "; it is written to " << out;
    }
}

TEST(EndToEnd, AScreenshotRunOfTheSyntheticGame) {
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE);
    const auto run = host_test::in_child(
        folder.dir / "err.txt", [&] { return host_test::headless_run(folder.shot_line(120)); });
    ASSERT_EQ(run.code, 0) << run.err;
    // 8-bit RGB, the board's 512 x 400.
    const auto png = bytes_of(folder.dir / "s.png");
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[25], 2);
    expect_golden(folder.dir / "s.png", "shot_120.png");
    const std::string log = folder.log();
    EXPECT_TRUE(
        contains(log, "4.4 recompiled, static: loaded " + folder.dir.path() + "/modules/4.4.so\n"))
        << log;
    EXPECT_TRUE(contains(log, "4.4 pace: 120 game frames in ")) << log;
    EXPECT_TRUE(contains(log, "display sync off (1 game frame per 0 refreshes, speed 1.000), "))
        << log;
    EXPECT_TRUE(contains(log, "4.4 session: 0 blocks missing in the module, ")) << log;
    EXPECT_FALSE(contains(log, "missing at")) << log;
}

/// The screenshot run's command line on the OpenGL back end.
std::string gl_shot_line(const host_test::ProgramFolder& folder, int frames) {
    std::string line = folder.shot_line(frames);
    line.replace(line.find("--backend cpu"), 13, "--backend gl");
    return line;
}

// On EGL without a display: the back end's picture read back is the CPU renderer's.
TEST(EndToEnd, AScreenshotRunOnTheOpenGlBackEndHeadless) {
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE);
    const auto run = host_test::in_child(
        folder.dir / "err.txt", [&] { return host_test::headless_run(gl_shot_line(folder, 120)); });
    ASSERT_EQ(run.code, 0) << run.err;
    expect_golden(folder.dir / "s.png", "shot_120.png");
    EXPECT_TRUE(contains(folder.log(), "4.4 pace: 120 game frames in ")) << folder.log();
}

// A performance run times every OpenGL call from the warm-up's end on: at a threshold of 0 each
// is a line of the call log, which the shut-down closes with its totals.
TEST(EndToEnd, APerformanceRunOnTheOpenGlBackEndLogsItsCalls) {
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE);
    const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
        return host_test::headless_run(gl_shot_line(folder, 10) +
                                       " --perf --call-ms 0 --stall-ms 0");
    });
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string log = kit::read_text(folder.dir / "perf_calls.log");
    EXPECT_EQ(log.rfind("== OpenGL 4.5 calls of 0.0 ms and more\n", 0), 0u) << log.substr(0, 400);
    EXPECT_TRUE(contains(log, " phase present ")) << log.substr(0, 2000);
    EXPECT_TRUE(contains(log, "\n== ")) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

TEST(EndToEnd, AModuleWithoutABlockStopsTheGameAtIt) {
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE_GAP);
    const auto run = host_test::in_child(
        folder.dir / "err.txt", [&] { return host_test::headless_run(folder.shot_line(600)); });
    EXPECT_EQ(run.code, 0) << run.err;
    char address[16];
    std::snprintf(address, sizeof address, "%06X", folder.layout.draw_bar);
    const std::string log = folder.log();
    EXPECT_TRUE(contains(log, std::string("4.4 stopped: no recompiled code for address ") +
                                  address + " of the game program\n"))
        << log;
    EXPECT_TRUE(contains(log, std::string("; missing at ") + address + "\n")) << log;
    EXPECT_TRUE(contains(run.err, std::string("The recompiled program has no code for address ") +
                                      address + " of the game program."))
        << run.err;
}

TEST(EndToEnd, AFlippedRomByteEndsTheStartWithTheRomLoadBox) {
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE);
    auto files = folder.files;
    files[0].bytes[3] ^= 0x01;
    std::string error;
    ASSERT_TRUE(kit::write_zip(folder.zip(), files, &error)) << error;
    const auto run = host_test::in_child(
        folder.dir / "err.txt", [&] { return host_test::headless_run(folder.shot_line(120)); });
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(contains(run.err, "Velto Brava: ROM load failed:\n")) << run.err;
}

TEST(EndToEnd, NoModuleEndsTheStart) {
    host_test::ProgramFolder folder;
    const auto run = host_test::in_child(
        folder.dir / "err.txt", [&] { return host_test::headless_run(folder.shot_line(120)); });
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(contains(folder.log(),
                         "4.4 not started, no recompiled program: no module for this version "
                         "beside the program (" +
                             folder.dir.path() + "/modules/4.4.so)\n"))
        << folder.log();
    // A screenshot run shows no box for it.
    EXPECT_FALSE(contains(run.err, "The recompiled program of this version")) << run.err;
}

/// A run on an SDL2 window: its title, client size and (when the window reads back its pixels)
/// two of them go to standard error.
host_test::ChildRun window_run(const host_test::ProgramFolder& folder, const std::string& line) {
    return host_test::in_child(folder.dir / "err.txt", [&] {
        platform::use_headless_message_boxes(true);
        std::string title;
        int cw = 0, ch = 0;
        std::vector<std::uint32_t> shown;
        int sw = 0, sh = 0;
        host_test_hooks().on_iteration = [&](const IterationRecord& r) {
            title = r.window->title();
            r.window->client_size(&cw, &ch);
            r.window->read_pixels(&shown, &sw, &sh);
        };
        const int code = win_main(line);
        std::fprintf(stderr, "WINDOW title=[%s] client=%dx%d\n", title.c_str(), cw, ch);
        if (sw == cw && sh == ch && sw > 400 && sh > 400) {
            // The first bar (red) and the background in the middle of their areas.
            std::fprintf(stderr, "PIXELS bar=%06X background=%06X\n",
                         shown[std::size_t(ch * 200 / 400) * sw + cw * 80 / 512],
                         shown[std::size_t(ch * 20 / 400) * sw + cw * 20 / 512]);
        }
        return code;
    });
}

// Under xvfb-run: the same run on an SDL2 window.
TEST(EndToEnd, AScreenshotRunOnAWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE);
    const auto run = window_run(folder, folder.shot_line(120));
    ASSERT_EQ(run.code, 0) << run.err;
    expect_golden(folder.dir / "s.png", "shot_120.png");
    EXPECT_TRUE(contains(run.err, "WINDOW title=[Velto Brava (PC)")) << run.err;
    EXPECT_TRUE(contains(run.err, "client=1024x768")) << run.err;
    EXPECT_TRUE(contains(run.err, "PIXELS bar=FF0000 background=181818")) << run.err;
}

// Under xvfb-run: the OpenGL back end on an SDL2 window (an OpenGL window, re-created for
// nothing) draws the CPU renderer's picture.
TEST(EndToEnd, AScreenshotRunOnTheOpenGlBackEndOnAWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    host_test::ProgramFolder folder;
    folder.install_module(ZARN_HOST_MODULE);
    const auto run = window_run(folder, gl_shot_line(folder, 120));
    ASSERT_EQ(run.code, 0) << run.err;
    expect_golden(folder.dir / "s.png", "shot_120.png");
    EXPECT_TRUE(contains(run.err, "WINDOW title=[Velto Brava (PC)")) << run.err;
    EXPECT_TRUE(contains(run.err, "client=1024x768")) << run.err;
    EXPECT_TRUE(contains(folder.log(), "4.4 pace: 120 game frames in ")) << folder.log();
}

// Under xvfb-run: "--interpolate" on an SDL2 window, with either back end (Vulkan on lavapipe),
// ends as it should and writes the interpolation's exit line.
TEST(EndToEnd, AnInterpolatingRunOnEitherBackEndOnAWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    for (const char* backend : {"--backend gl", "--backend vk"}) {
        SCOPED_TRACE(backend);
        host_test::ProgramFolder folder;
        folder.install_module(ZARN_HOST_MODULE);
        std::string line = folder.shot_line(30) + " --interpolate";
        line.replace(line.find("--backend cpu"), 13, backend);
        const auto run = window_run(folder, line);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(contains(folder.log(), "4.4 pictures in between: 0 drawn, ")) << folder.log();
    }
}

}  // namespace
