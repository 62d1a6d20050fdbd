// The OpenGL back end on Mesa's software rasterizer: a picture of 4096 small textured quads
// built by the board, flushed and drawn, finished before the next (glFinish), at scales 1, 2
// and 4.

#include "board/zarn_unit.h"
#include "video/gl_backend.h"

#include <benchmark/benchmark.h>

#include <cstdio>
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

void BM_GlPicture(benchmark::State& state) {
    GlBackend gl;
    VideoOptions o;
    o.scale = static_cast<int>(state.range(0));
    std::string error;
    if (!gl.init(nullptr, o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    gl.resize(16, 16);         // the window picture is not what is measured
    gl.set_debug_flags(0x01);  // glFinish in every present
    auto unit = std::make_unique<ZarnUnit>();
    unit->attach_backend(&gl);
    std::vector<PolygonCommand> commands;
    for (int i = 0; i < 4096; ++i) commands.push_back(small_quad(i));
    for (auto _ : state) {
        for (const PolygonCommand& c : commands) unit->gpu_add_quad(c);
        unit->flush_quads();
        gl.latch(0, 400);
        gl.present(512, 400);
    }
    state.SetItemsProcessed(state.iterations() * 4096);
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    unit->attach_backend(nullptr);
    gl.shutdown();
}
BENCHMARK(BM_GlPicture)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
