// GpuQuad building alone: 4096 small textured polygons a picture into the board's lists.

#include "board/zarn_unit.h"
#include "tests/kit/video/recording_backend.h"
#include "tests/kit/video/test_quads.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_GpuAddQuad(benchmark::State& state) {
    auto unit = std::make_unique<ZarnUnit>();
    RecordingBackend rec;
    rec.keep_calls = false;
    unit->attach_backend(&rec);
    std::vector<PolygonCommand> commands;
    for (int i = 0; i < 4096; ++i) commands.push_back(kit::small_textured_quad(i));
    for (auto _ : state) {
        for (const PolygonCommand& c : commands) unit->gpu_add_quad(c);
        benchmark::DoNotOptimize(unit->quads_3d.data());
        unit->quads_3d.clear();
        unit->quad_runs.clear();
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_GpuAddQuad)->Unit(benchmark::kMicrosecond);

}  // namespace
