// GpuQuad building alone: 4096 small textured polygons a picture into the board's lists.

#include "board/zarn_unit.h"
#include "tests/kit/video/recording_backend.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

PolygonCommand small_quad(int i) {
    PolygonCommand c;
    const int x = (i * 13) % 500, y = (i * 7) % 390;
    c.words[PolygonCommand::kFlags] = 0x100;
    c.words[PolygonCommand::kPalette] = 0x100;
    c.words[PolygonCommand::kTexture] = 0x20;
    c.set_corner(0, x, y);
    c.set_corner(1, x + 8, y);
    c.set_corner(2, x + 8, y + 8);
    c.set_corner(3, x, y + 8);
    c.set_uv(0, 0, 0);
    c.set_uv(1, 15, 0);
    c.set_uv(2, 15, 15);
    c.set_uv(3, 0, 15);
    return c;
}

void BM_GpuAddQuad(benchmark::State& state) {
    auto unit = std::make_unique<ZarnUnit>();
    RecordingBackend rec;
    rec.keep_calls = false;
    unit->attach_backend(&rec);
    std::vector<PolygonCommand> commands;
    for (int i = 0; i < 4096; ++i) commands.push_back(small_quad(i));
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
