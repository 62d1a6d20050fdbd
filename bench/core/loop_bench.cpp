// The frame loop headless as fast as it goes ("--bench", CPU renderer, null window) on the
// synthetic game: game frames per second, and the host's own time per frame (everything but the
// board's frames).

#include "core/host.h"
#include "platform/platform.h"
#include "tests/core/host_fixture.h"
#include "vireva/vireva.h"

#include <benchmark/benchmark.h>

namespace {

void BM_HostLoopBench(benchmark::State& state) {
    static bool bound = false;
    if (!bound) {
        std::string message;
        if (!bind_module(ZARN_HOST_MODULE, &message)) {
            state.SkipWithError(message.c_str());
            return;
        }
        bound = true;
    }
    host_test::ProgramFolder folder;
    platform::use_null_windows(true);
    platform::use_headless_message_boxes(true);
    const int frames = 600;
    const std::string line = "--shot " + (folder.dir / "s.png") +
                             " --app brava --version 4.4 --rom " + folder.zip() +
                             " --backend cpu --autoplay --bench --steady 0 --no-fastboot "
                             "--shot-frames " +
                             std::to_string(frames);
    double board_ms = 0, total_ms = 0;
    std::int64_t game_frames = 0;
    host_test_hooks().on_iteration = [&](const IterationRecord& r) {
        board_ms += r.run_frame_ms;
        game_frames += r.frames;
    };
    for (auto _ : state) {
        const double start = platform::clock_ms();
        if (win_main(line) != 0) state.SkipWithError("the run failed");
        total_ms += platform::clock_ms() - start;
    }
    host_test_hooks() = HostTestHooks{};
    platform::use_null_windows(false);
    state.counters["game_frames_per_s"] = game_frames / (total_ms / 1000.0);
    state.counters["host_ms_per_frame"] = (total_ms - board_ms) / double(game_frames);
    state.SetItemsProcessed(game_frames);
}
BENCHMARK(BM_HostLoopBench)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
