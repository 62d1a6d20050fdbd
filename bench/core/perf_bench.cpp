// What a performance run adds to every frame-loop iteration: storing the record (with the
// median's selection every 120 records), the stall watcher's tick (one timer re-arm), and the
// splash's painting for a status text.

#include "core/diagnostics.h"
#include "core/perf.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

void BM_PushFrame(benchmark::State& state) {
    PerfLog log;
    log.on = true;
    FramePerf r;
    std::uint32_t frame = 0;
    for (auto _ : state) {
        r.frame = ++frame;
        r.dt = 16.0f + float(frame % 7);
        log.push_frame(r);
        if (log.frames.size() >= 100000) {
            state.PauseTiming();
            log.frames.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushFrame);

void BM_StallWatchTick(benchmark::State& state) {
    const std::string path = "/tmp/zarn_perf_bench_calls.log";
    start_stall_watch(path, 1000);
    for (auto _ : state) stall_watch_tick();
    stop_stall_watch();
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StallWatchTick);

void BM_PaintSplash(benchmark::State& state) {
    const SplashPicture picture = splash_background(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(paint_splash(picture, "LOADING ...\nSECOND LINE", 640, 480));
    state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_PaintSplash);

}  // namespace
