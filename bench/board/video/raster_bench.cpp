// Rasterized pixels per second of the CPU reference rasterizer over a seeded scene of a few
// hundred textured quads, for each drawing mode, and polygons per second through the queue.

#include "board/video/board_video.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Owns the memory that view() hands out as raw pointers, so a view is good only while its Scene
// lives and neither vector is resized.
struct Scene {
    std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(kVramEntries, 0);
    std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(kTextureBytes, 0);
    std::vector<PolygonCommand> commands;

    VideoMemory view() {
        VideoMemory m;
        m.vram = vram.data();
        m.vram_entries = vram.size();
        m.texture_ram = texture.data();
        m.texture_bytes = texture.size();
        return m;
    }
};

// 300 rotated, scaled textured quads over the page; `flags` sets the mode and shadow bits.
Scene make_scene(std::uint16_t flags) {
    Scene s;
    std::mt19937 rng(11);
    // Fills 65,536 texels, starting 0x100 rows of 256 in. About a third become 0, which gives the
    // see-through mode plenty of texels to skip.
    for (std::size_t i = 0; i < 64 * 256 * 4; ++i)
        s.texture[0x100 * 256 + i] = static_cast<std::uint8_t>(rng() % 3 ? rng() : 0);
    for (int i = 0; i < 300; ++i) {
        // Centres run from -24 to 535 across and from -20 to 419 down, past the 512 x 400 clip
        // size, so some quads are cut at the edges.
        const float cx = static_cast<float>(rng() % 560) - 24,
                    cy = static_cast<float>(rng() % 440) - 20;
        // Half sizes of 8 to 47 pixels; the corners lie at plus and minus these around the centre.
        const float w = static_cast<float>(8 + rng() % 40), h = static_cast<float>(8 + rng() % 40);
        const float a = static_cast<float>(rng() % 628) / 100.0f;
        const float ca = std::cos(a), sa = std::sin(a);
        PolygonCommand cmd;
        // The random low byte is the flat colour. It is ORed in, so `flags` must keep its own low
        // byte zero.
        cmd.words[PolygonCommand::kFlags] = static_cast<std::uint16_t>(flags | (rng() & 0xFF));
        cmd.words[PolygonCommand::kPalette] = static_cast<std::uint16_t>(0x100 * (rng() % 8));
        const float dx[4] = {-w, w, w, -w}, dy[4] = {-h, -h, h, h};
        // Turns each corner offset by the angle, then moves it to the centre. At angle 0 with w =
        // 10 and h = 8, corner 0 lands at (cx - 10, cy - 8). The texture corners below follow the
        // same order.
        for (int k = 0; k < 4; ++k) {
            cmd.set_corner(k, static_cast<int>(std::lround(cx + dx[k] * ca - dy[k] * sa)),
                           static_cast<int>(std::lround(cy + dx[k] * sa + dy[k] * ca)));
        }
        const int u0 = static_cast<int>(rng() % 128), v0 = static_cast<int>(rng() % 128);
        cmd.set_uv(0, u0, v0);
        cmd.set_uv(1, u0 + 63, v0);
        cmd.set_uv(2, u0 + 63, v0 + 63);
        cmd.set_uv(3, u0, v0 + 63);
        cmd.words[PolygonCommand::kTexture] =
            static_cast<std::uint16_t>(0x100 + 0x40 * (rng() % 4));
        s.commands.push_back(cmd);
    }
    return s;
}

// Pixels the scene visits: each command drawn alone, flat, into a cleared page.
std::int64_t covered_pixels(Scene& s) {
    std::int64_t total = 0;
    // Works on a copy, because the flags and palette are overwritten below while the timed run
    // needs the originals.
    for (PolygonCommand cmd : s.commands) {
        // Without this clear, pixels of earlier quads would be counted again. An overlapped pixel
        // still counts once for each quad that covers it, as the timed loop visits it that often.
        std::fill(s.vram.begin(), s.vram.begin() + kVramPageEntries, 0);
        // Drops the mode bits but keeps the shadow bit, and sets colour 1 with palette 0, so a
        // drawn pixel holds exactly the 1 that is counted below.
        cmd.words[PolygonCommand::kFlags] =
            static_cast<std::uint16_t>((cmd.flags() & PolygonCommand::kShadow) | 1);
        cmd.words[PolygonCommand::kPalette] = 0;
        raster_polygon(cmd, s.view(), {512, 400});
        total += std::count(s.vram.begin(), s.vram.begin() + kVramPageEntries, 1);
    }
    return total;
}

void BM_RasterScene(benchmark::State& state) {
    const std::uint16_t flags = static_cast<std::uint16_t>(state.range(0));
    Scene s = make_scene(flags);
    const std::int64_t pixels = covered_pixels(s);
    const VideoMemory view = s.view();
    for (auto _ : state) {
        for (const PolygonCommand& cmd : s.commands) raster_polygon(cmd, view, {512, 400});
        benchmark::ClobberMemory();
    }
    // Visited pixels, not written ones: see-through texels count too, since the total comes from
    // flat drawing.
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["pixels_per_frame"] = static_cast<double>(pixels);
}
BENCHMARK(BM_RasterScene)
    ->ArgName("flags")
    ->Arg(0x100)   // every texel
    ->Arg(0x900)   // texel 0 see-through
    ->Arg(0xD00)   // mask in the flat colour
    ->Arg(0x2100)  // shadow
    ->Arg(0x000);  // flat

void BM_QueueAndTrigger(benchmark::State& state) {
    Scene s = make_scene(0x100);
    BoardVideo video(s.view());
    TriggerState trigger;
    for (auto _ : state) {
        for (const PolygonCommand& cmd : s.commands) {
            // A polygon is queued word by word and then triggered on its own, so an iteration
            // makes 300 triggers, matching the item count below.
            for (std::uint16_t w : cmd.words) video.queue_write(w);
            video.trigger(trigger);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.commands.size()));
}
BENCHMARK(BM_QueueAndTrigger);

}  // namespace
