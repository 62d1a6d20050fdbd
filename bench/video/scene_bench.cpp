// The composite scene on every renderer, headless, at scales 1, 2 and 4:
// - BM_ScenePicture: the scene written into the board over its bus (queue writes and the
//   trigger read of every command), flushed, latched at 400 rows and presented, finished before
//   the next picture (Vulkan: the present without a window runs and waits for the frame;
//   OpenGL: glFinish in every present);
// - BM_SceneGame: the synthetic game drawing the scene every frame from its own program,
//   `run_frame` and `present`, on the CPU renderer, OpenGL and Vulkan side by side.
// Each checks before it prints a rate that it drew what it claims: every command of every frame
// reached the back end as a quad (the CPU renderer: the frames ran) and the picture is not
// black. Neither times the first pictures, which on a software rasterizer compile its
// programs (a tenth of a second and more).

#include "board/zarn_unit.h"
#include "tests/board/video/scene_through_bus.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/video/scene_through_board.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

using namespace video_test;

enum Renderer { kCpu = 0, kGl = 1, kVk = 2 };
constexpr const char* kNames[3] = {"cpu", "gl", "vk"};

const SceneScript* scene(std::string* error) {
    static SceneScript script;
    static bool loaded = false;
    setenv("ZARN_TEST_DATA", ZARN_BENCH_DATA, 0);  // make bench runs without the tests' setting
    if (!loaded && !load_composite_scene(&script, error)) return nullptr;
    loaded = true;
    return &script;
}

std::unique_ptr<IVideoBackend> make_backend(int renderer) {
    if (renderer == kGl) return std::make_unique<GlBackend>();
    if (renderer == kVk) return std::make_unique<VkBackend>();
    return nullptr;
}

// Pixels of the display picture (its visible 512 x 400 arcade pixels) that are not black.
std::int64_t lit_pixels(IVideoBackend& backend, int scale) {
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    if (!backend.readback(px, &w, &h)) return 0;
    std::int64_t lit = 0;
    for (int y = 0; y < 400 * scale && y < h; ++y) {
        for (int x = 0; x < 512 * scale && x < w; ++x)
            lit += (px[std::size_t(y) * w + x] & 0xFFFFFF) != 0;
    }
    return lit / (std::int64_t(scale) * scale);
}

std::int64_t lit_pixels(const ZarnUnit& board) {
    std::int64_t lit = 0;
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 512; ++x)
            lit += (board.frame_buffer[std::size_t(y) * 512 + x] & 0xFFFFFF) != 0;
    }
    return lit;
}

// The CPU time of the whole process, every thread of a software rasterizer's included: what a
// frame costs the machine, beside the rate at which frames come.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The rate, or an error when the frames did not draw the scene.
void report(benchmark::State& state, std::uint64_t quads, std::size_t commands, std::int64_t lit,
            bool counts_quads, double cpu_ms) {
    const double frames = static_cast<double>(state.iterations());
    const double per_frame = static_cast<double>(quads) / std::max(frames, 1.0);
    if ((counts_quads && per_frame < static_cast<double>(commands)) || lit < 10000) {
        const std::string what = "drew " + std::to_string(per_frame) + " quads a frame of " +
                                 std::to_string(commands) + ", " + std::to_string(lit) +
                                 " lit pixels";
        state.SkipWithError(what.c_str());
        return;
    }
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["quads/frame"] = counts_quads ? per_frame : double(commands);
    state.counters["lit"] = static_cast<double>(lit);
    state.counters["cpu_ms/frame"] = cpu_ms / std::max(frames, 1.0);
}

void BM_ScenePicture(benchmark::State& state) {
    const int renderer = static_cast<int>(state.range(0)), scale = static_cast<int>(state.range(1));
    state.SetLabel(kNames[renderer]);
    std::string error;
    const SceneScript* s = scene(&error);
    auto backend = make_backend(renderer);
    VideoOptions o;
    o.scale = scale;
    if (!s || !backend || !backend->init(nullptr, o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    backend->set_debug_flags(renderer == kGl ? 0x01 : 0);
    backend->resize(16, 16);  // a window picture is not what is measured
    auto unit = std::make_unique<ZarnUnit>();
    unit->attach_backend(backend.get());
    write_scene_memories(*unit, *s);
    unit->flush_quads();
    auto picture = [&] {
        write_scene_commands(*unit, *s);
        unit->flush_quads();
        backend->latch(0, 400);
        backend->present(512, 400);
    };
    picture();  // compiles the rasterizer's programs
    const std::uint64_t quads_before = unit->quad_count;
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) picture();
    report(state, unit->quad_count - quads_before, s->commands.size(), lit_pixels(*backend, scale),
           true, process_cpu_ms() - cpu_before);
    unit->attach_backend(nullptr);
    backend->shutdown();
}

void BM_SceneGame(benchmark::State& state) {
    const int renderer = static_cast<int>(state.range(0)), scale = static_cast<int>(state.range(1));
    state.SetLabel(kNames[renderer]);
    std::string error;
    const SceneScript* s = scene(&error);
    if (!s) {
        state.SkipWithError(error.c_str());
        return;
    }
    const kit::SyntheticScene game_scene = synthetic_scene(*s);
    kit::TempDir dir;
    auto board = load_scene_game(dir, game_scene, &error);
    auto backend = make_backend(renderer);
    VideoOptions o;
    o.scale = scale;
    if (!board || (backend && !backend->init(nullptr, o, &error))) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (backend) {
        backend->resize(640, 480);
        board->attach_backend(backend.get());
    }
    board->reset();
    // The program's set-up and first pictures are not what is measured, nor the back end's
    // first presents: a software rasterizer compiles its programs when they first draw.
    for (int i = 0; i < 3; ++i) {
        board->run_frame();
        board->present();
    }
    const std::uint64_t quads_before = board->quad_count;
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) {
        board->run_frame();
        board->present();
    }
    const double cpu_ms = process_cpu_ms() - cpu_before;
    const std::uint64_t quads = board->quad_count - quads_before;
    // The game shows its pages in turn, and the CPU renderer's picture is the one shown: it
    // is counted with page 0 shown, whichever way the iterations ended.
    if (board->page_control & 1) {
        board->run_frame();
        board->present();
    }
    if (backend) {
        backend->latch(0, 400);
        report(state, quads, s->commands.size(), lit_pixels(*backend, scale), true, cpu_ms);
        board->attach_backend(nullptr);
        backend->shutdown();
    } else {
        report(state, 0, s->commands.size(), lit_pixels(*board), false, cpu_ms);
    }
    clear_installed_rom_rows();
}

void renderers_and_scales(benchmark::internal::Benchmark* b) {
    b->ArgNames({"renderer", "scale"});
    for (int scale : {1, 2, 4}) {
        for (int renderer : {kCpu, kGl, kVk}) b->Args({renderer, scale});
    }
}

void gpu_and_scales(benchmark::internal::Benchmark* b) {
    b->ArgNames({"renderer", "scale"});
    for (int scale : {1, 2, 4}) {
        for (int renderer : {kGl, kVk}) b->Args({renderer, scale});
    }
}

BENCHMARK(BM_ScenePicture)->Apply(gpu_and_scales)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneGame)->Apply(renderers_and_scales)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
