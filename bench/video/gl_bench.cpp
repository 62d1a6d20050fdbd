// The OpenGL back end on Mesa's software rasterizer: a picture of 4096 small textured quads
// built by the board, flushed and drawn, finished before the next (glFinish), at scales 1, 2
// and 4; and the synthetic game drawing the composite scene every frame.

#include "board/zarn_unit.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"
#include "tests/kit/video/test_quads.h"
#include "tests/video/scene_through_board.h"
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
    state.SetItemsProcessed(state.iterations() * 4096);
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    unit->attach_backend(nullptr);
    gl.shutdown();
}
BENCHMARK(BM_GlPicture)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The synthetic game drawing the composite scene every frame through the board into the
// OpenGL back end at scale 1, each picture latched and presented.
void BM_SyntheticSceneFrames(benchmark::State& state) {
    video_test::SceneScript script;
    std::string error;
    setenv("ZARN_TEST_DATA", ZARN_BENCH_DATA, 0);  // make bench runs without the tests' setting
    if (!video_test::load_composite_scene(&script, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const kit::SyntheticScene scene = video_test::synthetic_scene(script);
    kit::TempDir dir;
    auto board = video_test::load_scene_game(dir, scene, &error);
    if (!board) {
        state.SkipWithError(error.c_str());
        return;
    }
    GlBackend gl;
    VideoOptions o;
    o.scale = 1;
    if (!gl.init(nullptr, o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    gl.resize(640, 480);
    board->attach_backend(&gl);
    board->reset();
    for (auto _ : state) {
        board->run_frame();
        board->present();
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["quads/frame"] =
        double(board->quad_count) / double(std::max<std::int64_t>(state.iterations(), 1));
    board->attach_backend(nullptr);
    gl.shutdown();
    clear_installed_rom_rows();
}
BENCHMARK(BM_SyntheticSceneFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
