// The OpenGL back end on Mesa's software rasterizer: a picture of 4096 small textured quads
// built by the board, flushed and drawn, finished before the next (glFinish), at scales 1, 2
// and 4. The rate is printed only when every quad reached the back end and the picture is
// not black. (The composite scene on every renderer: scene_bench.cpp.)

#include "board/zarn_unit.h"
#include "tests/kit/video/test_quads.h"
#include "video/gl_backend.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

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
    for (int i = 0; i < 4096; ++i) commands.push_back(kit::small_textured_quad(i));
    for (auto _ : state) {
        for (const PolygonCommand& c : commands) unit->gpu_add_quad(c);
        unit->flush_quads();
        gl.latch(0, 400);
        gl.present(512, 400);
    }
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    gl.readback(px, &w, &h);
    std::int64_t lit = 0;
    for (std::uint32_t p : px) lit += (p & 0xFFFFFF) != 0;
    if (unit->quad_count != std::uint64_t(state.iterations()) * 4096 || lit == 0) {
        state.SkipWithError("the quads did not reach the picture");
    } else {
        state.SetItemsProcessed(state.iterations() * 4096);
        state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
        state.counters["lit"] = static_cast<double>(lit);
    }
    unit->attach_backend(nullptr);
    gl.shutdown();
}
BENCHMARK(BM_GlPicture)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
