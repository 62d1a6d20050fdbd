// The host's second runs of the game's drawing routine: the synthetic game draws its moving
// scene from a routine the host knows by its symbol, and with "--interpolate" the pictures in
// between come from the routine run a second time, none of the runs failing.

#include "tests/core/host_fixture.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

namespace {

using host_test::contains;

class RoutineFolder : public host_test::ProgramFolder {
public:
    RoutineFolder() {
        clear_installed_rom_rows();
        kit::SyntheticGameOptions options;
        options.moving = &scene;
        options.moving_routine = true;
        options.wait_patterns = true;  // the hooks set up only for the game's own code
        set = kit::synthetic_game_set("4.4", &layout, options);
        set.program_in_folder = true;
        files = kit::write_rom_set(zip(), set);
        install_module(ZARN_HOST_MODULE_ROUTINE);
    }
    /// The exit line's two counts: pictures the game drew itself, and failed runs; -1 when the
    /// line is missing.
    void second_runs(long long* drawn, long long* failed) const {
        static const std::regex line(
            "in ([0-9]+) the game drew the 3D world itself \\(its drawing routine run a second "
            "time; ([0-9]+) such runs failed\\)");
        std::smatch m;
        const std::string text = log();
        *drawn = *failed = -1;
        if (!std::regex_search(text, m, line)) return;
        *drawn = std::stoll(m[1]);
        *failed = std::stoll(m[2]);
    }
    const kit::MovingScene scene = kit::moving_squares(3, 99);
};

std::string interpolating_line(const RoutineFolder& folder, const char* backend) {
    return "--app brava --version 4.4 --rom " + folder.zip() + " " + backend +
           " --autoplay --no-fastboot --interpolate 1 --shot " + (folder.dir / "s.png") +
           " --shot-frames 60";
}

TEST(HostSecondRun, TheGameDrawsItsPicturesInBetweenItselfWithoutAFailedRun) {
    for (const char* thread : {"", " --tween-thread 0"}) {
        SCOPED_TRACE(thread);
        RoutineFolder folder;
        const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
            platform::use_manual_clock(true);
            host_test_hooks().make_backend = [](int) {
                auto b = std::make_unique<RecordingBackend>();
                b->keep_data = false;
                return std::unique_ptr<IVideoBackend>(std::move(b));
            };
            return host_test::headless_run(interpolating_line(folder, "--backend gl") +
                                           " --fake-refresh 120" + thread);
        });
        ASSERT_EQ(run.code, 0) << run.err;
        long long drawn = 0, failed = 0;
        folder.second_runs(&drawn, &failed);
        EXPECT_GT(drawn, 0) << folder.log() << run.err;
        EXPECT_EQ(failed, 0) << folder.log();
    }
}

// Under xvfb-run: the same on an SDL2 window with either back end (Vulkan on lavapipe).
TEST(HostSecondRun, AnInterpolatingRunOnEitherBackEndOnAWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    for (const char* backend : {"--backend gl", "--backend vk"}) {
        SCOPED_TRACE(backend);
        RoutineFolder folder;
        const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
            platform::use_headless_message_boxes(true);
            return win_main(interpolating_line(folder, backend));
        });
        ASSERT_EQ(run.code, 0) << run.err;
        long long drawn = 0, failed = 0;
        folder.second_runs(&drawn, &failed);
        EXPECT_GT(drawn, 0) << folder.log() << run.err;
        EXPECT_EQ(failed, 0) << folder.log();
    }
}

}  // namespace
