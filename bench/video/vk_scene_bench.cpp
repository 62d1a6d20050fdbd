// The composite scene per frame on both back ends, headless: the board's queue writes and
// flush, the latch at 400 rows and the present, finished before the next frame (Vulkan: the
// present without a window runs and waits for the frame; OpenGL: glFinish in every present).
// Vulkan on lavapipe, OpenGL on llvmpipe, at scales 1, 2 and 4.

#include "board/zarn_unit.h"
#include "platform/platform.h"
#include "tests/kit/scene/scene_script.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace video_test;

const SceneScript* load_scene(std::string* error) {
    static SceneScript scene;
    static bool loaded = false;
    if (loaded) return &scene;
    std::vector<std::uint8_t> bytes;
    if (!platform::read_file(std::string(ZARN_SOURCE_DIR) + "/tests/data/video/composite_scene.txt",
                             &bytes, error) ||
        !parse_scene_script(std::string(bytes.begin(), bytes.end()), &scene, error))
        return nullptr;
    loaded = true;
    return &scene;
}

void run_scene(benchmark::State& state, IVideoBackend& backend, int debug_flags) {
    std::string error;
    const SceneScript* scene = load_scene(&error);
    VideoOptions o;
    o.scale = static_cast<int>(state.range(0));
    if (!scene || !backend.init(nullptr, o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    backend.set_debug_flags(debug_flags);
    backend.resize(16, 16);  // a window picture is not what is measured
    auto unit = std::make_unique<ZarnUnit>();
    unit->attach_backend(&backend);
    for (const auto& p : scene->palette) unit->write_unpaged(0x9E0000 + p.index, p.value);
    for (const auto& t : scene->textures) {
        for (std::size_t i = 0; i < t.bytes.size(); i += 2) {
            const std::uint32_t word =
                t.bytes[i] | (i + 1 < t.bytes.size() ? t.bytes[i + 1] << 8 : 0);
            unit->write_unpaged(0xA00000 + (t.offset + i) / 2, word);
        }
    }
    for (auto _ : state) {
        for (const PolygonCommand& cmd : scene->commands) {
            unit->write_unpaged(0x980040, static_cast<std::uint32_t>(cmd.page) << 2);
            for (std::uint16_t w : cmd.words) unit->write_unpaged(0x600000, w);
        }
        unit->flush_quads();
        backend.latch(0, 400);
        backend.present(512, 400);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    unit->attach_backend(nullptr);
    backend.shutdown();
}

void BM_VkScene(benchmark::State& state) {
    VkBackend vk;
    run_scene(state, vk, 0);
}

void BM_GlScene(benchmark::State& state) {
    GlBackend gl;
    run_scene(state, gl, 0x01);
}

BENCHMARK(BM_VkScene)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlScene)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
