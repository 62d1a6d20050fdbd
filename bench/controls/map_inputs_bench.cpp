// The per-frame mapping with a wheel, pedals and two pads: every device read, every action
// evaluated, the default bindings plus bound steering and pedals.

#include "board/zarn_unit.h"
#include "controls/controls.h"
#include "tests/kit/input/fake_input_backend.h"

#include <benchmark/benchmark.h>

#include <memory>

static void BM_MapInputs(benchmark::State& state) {
    auto backend = std::make_unique<kit::FakeInputBackend>();
    kit::FakeInputBackend* fake = backend.get();
    fake->joysticks = {kit::fake_joystick("Wheel", 3, 12, 1), kit::fake_joystick("Pedals", 3, 0)};
    fake->pads[0].connected = true;
    fake->pads[1].connected = true;
    InputDevices devices(std::move(backend));
    devices.init("", false);
    Settings settings;
    settings.controls.steer_axis = {"Wheel", "x", false, false};
    settings.controls.accel_axis = {"Pedals", "y", false, false};
    settings.controls.brake_axis = {"Pedals", "rz", true, true};
    Controls controls(&settings, &devices);
    CabinetInputs in;
    std::int32_t v = 0;
    for (auto _ : state) {
        fake->joysticks[0].set_axis(1, v);
        v = (v + 37) % 10000;
        controls.map_inputs(&in, true);
        benchmark::DoNotOptimize(in);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapInputs);
