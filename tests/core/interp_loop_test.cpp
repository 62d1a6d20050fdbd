// Pictures in between in the host's loop: the synthetic game draws a moving scene, a picture
// every second video interrupt, and the host paces a fake 120 Hz display on the manual clock.
// Every latched picture, in-between or game page, must be presented for two refreshes. The
// board's own preparation pairs the squares.

#include "tests/core/host_fixture.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using host_test::contains;

/// The program folder with the synthetic game drawing the moving scene, and its module.
class MovingFolder : public host_test::ProgramFolder {
public:
    MovingFolder() {
        clear_installed_rom_rows();
        kit::SyntheticGameOptions options;
        options.moving = &scene;
        set = kit::synthetic_game_set("4.4", &layout, options);
        set.program_in_folder = true;
        files = kit::write_rom_set(zip(), set);
        install_module(ZARN_HOST_MODULE_MOVING);
    }
    const kit::MovingScene scene = kit::moving_squares(2, 99);
};

// The calls as one letter each: a latch as its page's digit, a present as 'p'.
struct Calls {
    RecordingBackend* backend = nullptr;
    std::size_t seen = 0;
    std::string pattern;
    void take() {
        if (!backend) return;
        for (; seen < backend->calls.size(); ++seen) {
            const VideoCall& c = backend->calls[seen];
            if (c.op == "latch") pattern += static_cast<char>('0' + c.args[0]);
            if (c.op == "present") pattern += 'p';
        }
    }
};

TEST(HostInterpolation, EveryLatchIsPresentedForTwoRefreshesOfAFake120HzDisplay) {
    MovingFolder folder;
    const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
        platform::use_manual_clock(true);
        auto calls = std::make_shared<Calls>();
        host_test_hooks().make_backend = [calls](int) {
            auto b = std::make_unique<RecordingBackend>();
            b->keep_data = false;
            calls->backend = b.get();
            return std::unique_ptr<IVideoBackend>(std::move(b));
        };
        host_test_hooks().on_iteration = [calls](const IterationRecord&) { calls->take(); };
        const int code = host_test::headless_run(
            "--app brava --version 4.4 --rom " + folder.zip() +
            " --backend gl --autoplay --no-fastboot --fake-refresh 120 --interpolate --shot " +
            (folder.dir / "s.png") + " --shot-frames 60");
        std::fprintf(stderr, "\nCALLS %s\n", calls->pattern.c_str());
        return code;
    });
    ASSERT_EQ(run.code, 0) << run.err;
    const std::size_t at = run.err.find("CALLS ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string pattern = run.err.substr(at + 6, run.err.find('\n', at) - at - 6);
    // From the first in-between on: in-between, game page, in-between, the other game page,
    // each latch followed by two presents.
    const std::size_t first = pattern.find('2');
    ASSERT_NE(first, std::string::npos) << pattern;
    const std::string steady = pattern.substr(first, 48);
    ASSERT_EQ(steady.size(), 48u) << pattern;
    for (std::size_t i = 0; i + 3 <= steady.size(); i += 3) {
        EXPECT_NE(steady[i], 'p') << "latch " << i / 3 << " in " << pattern;
        EXPECT_EQ(steady.substr(i + 1, 2), "pp") << "latch " << i / 3 << " in " << pattern;
        EXPECT_EQ(steady[i] == '2', i / 3 % 2 == 0) << "latch " << i / 3 << " in " << pattern;
    }
    EXPECT_TRUE(contains(folder.log(), " pictures in between: ")) << folder.log();
}

}  // namespace
