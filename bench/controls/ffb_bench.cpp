// The modern force-feedback model: its 4 ms step (about 250 a second on its own thread) and
// its per-frame update, on a car that drives over rough ground with pulses running.

#include "controls/controls.h"

#include <benchmark/benchmark.h>

namespace {

CarState moving_car(int frame) {
    CarState c;
    c.valid = 1;
    c.speed = 150.0f + float(frame % 40);
    c.heading = 0.01f * float(frame % 100);
    c.travel_angle = 0.008f * float(frame % 100);
    c.slide = 0.4f;
    c.surface = 800;
    c.aux_2 = 30.0f;
    c.wheel_a[1] = float(frame % 9);
    c.event_counters[frame % 5] = std::uint32_t(frame / 50);
    return c;
}

void BM_FfbStep(benchmark::State& state) {
    FfbModel model;
    model.update(moving_car(0), 0.0f, 0.1f);
    model.update(moving_car(1), 0.0f, 0.1f);
    for (int k = 0; k < 6; ++k) model.add_pulse(0.5f, 20.0f, 0.01f);
    for (auto _ : state) benchmark::DoNotOptimize(model.step(0.004f));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FfbStep);

void BM_FfbUpdate(benchmark::State& state) {
    FfbModel model;
    int frame = 0;
    for (auto _ : state) {
        model.update(moving_car(frame++), 0.2f, 0.1f);
        benchmark::DoNotOptimize(model.kick());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FfbUpdate);

}  // namespace
