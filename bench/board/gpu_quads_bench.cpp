// GpuQuad building: 4096 small textured polygons a picture into the board's lists, without and
// with every correction on; the third game's pending strip over a full on-chip point block; one
// seam blend of the second game's six sky pictures.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/video/recording_backend.h"
#include "tests/kit/video/test_quads.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace {

constexpr int kQuads = 4096;

void BM_GpuAddQuad(benchmark::State& state) {
    auto unit = std::make_unique<ZarnUnit>();
    RecordingBackend rec;
    rec.keep_calls = false;
    unit->attach_backend(&rec);
    std::vector<PolygonCommand> commands;
    for (int i = 0; i < kQuads; ++i) commands.push_back(kit::small_textured_quad(i));
    for (auto _ : state) {
        unit->quads_3d.clear();
        unit->quad_runs.clear();
        for (const PolygonCommand& c : commands) unit->gpu_add_quad(c);
        benchmark::DoNotOptimize(unit->quads_3d.data());
    }
    if (unit->quads_3d.size() != std::size_t(kQuads)) state.SkipWithError("quads went missing");
    state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(BM_GpuAddQuad)->Unit(benchmark::kMicrosecond);

// Every correction on, in a race of the first game with a wide picture: each quad's corners
// have the game's projected points behind them (a list at IR0), every other run of 64 quads
// belongs to a car whose see-through parts are analysed for cut-out windows.
void BM_GpuAddQuadAllCorrections(benchmark::State& state) {
    auto unit = std::make_unique<ZarnUnit>();
    RecordingBackend rec;
    rec.keep_calls = false;
    unit->attach_backend(&rec);
    unit->subpixel = unit->car_depth = unit->scene_depth = unit->perspective = 1;
    unit->distance_fade = unit->clean_cutouts = 1;
    unit->shadow_mode = 1;
    unit->hud_margin = 86;
    unit->hud_spread = 1;
    unit->options.draw_distance = 224;  // 200 % with fade
    unit->fade_factor = 1.0f - 200.0f / 224.0f;
    unit->ram[51445] = 4;
    unit->ram[0x1000 + 15] = 0x100;  // a car
    unit->ram[0x1100 + 15] = 0x400;  // scenery
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u)
            unit->texture_ram[(0x20u + std::size_t(v)) * 256 + std::size_t(u)] =
                (u > 2 && v > 2) || (u == 0 && v == 0) ? 5 : 0;
    std::vector<PolygonCommand> commands;
    std::vector<std::uint32_t> lists;
    for (int i = 0; i < kQuads; ++i) {
        PolygonCommand c = kit::small_textured_quad(i);
        if ((i / 64) % 2) c.words[PolygonCommand::kFlags] = 0x900;
        commands.push_back(c);
        const std::uint32_t list = 0x8000 + 12 * std::uint32_t(i);
        for (int k = 0; k < 4; ++k) {
            unit->ram[list + 3 * k] = double_to_tms_word(c.x(k) + 0.3);
            unit->ram[list + 3 * k + 1] = double_to_tms_word(c.y(k) + 0.6);
            unit->ram[list + 3 * k + 2] = double_to_tms_word(2000.0 + i);
        }
        lists.push_back(list);
    }
    TmsRegister* r = unit->cpu->m_r;
    r[tms_reg::AR4].mantissa = 0;
    r[tms_reg::AR5].mantissa = 3;
    r[tms_reg::AR2].mantissa = 6;
    r[tms_reg::AR3].mantissa = 9;
    std::size_t weighted = 0;
    for (auto _ : state) {
        unit->quads_3d.clear();
        unit->quads_car.clear();
        unit->quad_depths.clear();
        unit->quad_runs.clear();
        for (int i = 0; i < kQuads; ++i) {
            r[tms_reg::IR0].mantissa = std::int32_t(lists[std::size_t(i)]);
            r[tms_reg::AR0].mantissa = (i / 64) % 2 ? 0x1000 : 0x1100;
            unit->gpu_add_quad(commands[std::size_t(i)]);
        }
        benchmark::DoNotOptimize(unit->quads_3d.data());
    }
    for (const GpuQuad& q : unit->quads_3d) weighted += q.zp[0] > 0;
    if (unit->quads_3d.size() + unit->quads_car.size() != std::size_t(kQuads) ||
        weighted != unit->quads_3d.size() || unit->quads_car.empty())
        state.SkipWithError("the corrections did not find the points");
    state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(BM_GpuAddQuadAllCorrections)->Unit(benchmark::kMicrosecond);

// The third game's ground strip: 8 pending quads completed over an on-chip block whose every
// word index starts a valid point. The game left the strip's corners among them but for the
// last quad's bottom right one, which comes from the plane over the texture.
void BM_PendingStrip(benchmark::State& state) {
    auto unit = std::make_unique<ZarnUnit>();
    RecordingBackend rec;
    rec.keep_calls = false;
    unit->attach_backend(&rec);
    unit->is_krayle = 1;
    unit->perspective = 1;
    TmsRegister* r = unit->cpu->m_r;
    r[tms_reg::AR3].mantissa = 0x10200;
    r[tms_reg::AR4].mantissa = 0x10202;
    r[tms_reg::AR5].mantissa = 0x10204;
    r[tms_reg::AR6].mantissa = 0x10206;
    std::mt19937 random(8);
    for (std::size_t i = 0x800; i < 0x1000; ++i) unit->onchip_ram[i] = random() % 400 + 600;
    for (std::uint32_t j = 0; j < 17; ++j) {
        std::uint32_t* w = &unit->onchip_ram[0xC00 + 3 * j];
        w[0] = 10 * (j % 9);
        w[1] = j < 9 ? 0 : 10;
        w[2] = 700 + 5 * j;
    }
    std::vector<PolygonCommand> strip;
    for (int i = 0; i < 8; ++i) {
        PolygonCommand c;
        c.words[PolygonCommand::kFlags] = 0x100;
        c.set_corner(0, 10 * i, 0);
        c.set_corner(1, 10 * i + 10, 0);
        c.set_corner(2, 10 * i + 10, 10);
        c.set_corner(3, 10 * i, 10);
        for (int k = 0; k < 4; ++k) c.set_uv(k, c.x(k), c.y(k));
        strip.push_back(c);
    }
    std::size_t pending = 0;
    for (auto _ : state) {
        unit->quads_3d.clear();
        unit->quad_runs.clear();
        for (const PolygonCommand& c : strip) unit->gpu_add_quad(c);
        pending = unit->pending_quads.size();
        unit->fill_pending_depths();
        benchmark::DoNotOptimize(unit->quads_3d.data());
    }
    std::size_t weighted = 0;
    for (const GpuQuad& q : unit->quads_3d) weighted += q.zp[0] > 0;
    if (pending != strip.size() || weighted != strip.size())
        state.SkipWithError("the strip did not wait or did not get its depths");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PendingStrip)->Unit(benchmark::kMicrosecond);

// One cross-fade of the six sky pictures' seams: 147,456 nearest-colour searches.
void BM_BlendSkySeams(benchmark::State& state) {
    auto unit = std::make_unique<ZarnUnit>();
    RecordingBackend rec;
    rec.keep_calls = false;
    unit->attach_backend(&rec);
    unit->sky_series = {0x3000, 256, 6};
    std::mt19937 random(6);
    for (std::uint32_t t = 0; t < 256; ++t) unit->palette_rgb[0x10 + t] = random() & 0xFFFFFF;
    const std::size_t start = 0x1000 * 256;
    for (std::size_t i = 0; i < 6 * 0x10000; ++i)
        unit->texture_ram[start + i] = std::uint8_t(random() % 200);
    const std::vector<std::uint8_t> pictures(
        unit->texture_ram.begin() + std::ptrdiff_t(start),
        unit->texture_ram.begin() + std::ptrdiff_t(start + 6 * 0x10000));
    std::uint64_t blended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(pictures.begin(), pictures.end(),
                  unit->texture_ram.begin() + std::ptrdiff_t(start));
        ++unit->texture_generation;
        unit->seam_hash = 0;
        const std::uint64_t g = unit->texture_generation;
        state.ResumeTiming();
        unit->blend_sky_seams(0x1000, 0x10);
        blended += unit->texture_generation != g;
    }
    if (blended != std::uint64_t(state.iterations())) state.SkipWithError("nothing blended");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlendSkySeams)->Unit(benchmark::kMillisecond);

}  // namespace
