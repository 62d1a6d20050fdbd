// The picture interpolation's hot paths: recording a picture's quads with their ids, the
// preparation of generator pairs (4096 and 20,000 quads, the capped worst case) and its matching,
// and one picture in between of 4096 quads at 0.5 (the kit's preparation, then the drawing) on
// the recording back end, drawn from its moved quads and from a second run of the routine.

#include "interp/interp.h"
#include "interp/prepare.h"
#include "tests/kit/interp/interp_scene.h"
#include "tests/kit/video/recording_backend.h"

#include <benchmark/benchmark.h>

namespace {

struct Board : kit::InterpBoardLists {
    Board() {
        rec.keep_calls = false;
        rec.keep_data = false;
        scene_depth = 1;
        connect(in, &rec);
        in.options.interpolate = 1;
    }
    RecordingBackend rec;
    PictureInterp in;
};

kit::InterpScene scene_of(int quads) {
    kit::ScenePlan contents;
    contents.objects = quads / 64;
    contents.quads_per_object = 64;
    contents.motion_3d = true;
    return kit::make_scene(contents);
}

/// A pair of `quads` quads, 64 an object: moved, turned, some leaving, renumbered.
kit::InterpScene moving_pair(int quads) {
    kit::ScenePlan contents;
    contents.objects = quads / 64;
    contents.quads_per_object = 64;
    contents.motion_3d = true;
    contents.dropped = quads / 50;
    contents.renumbered = quads / 100;
    contents.added = 16;
    return kit::make_scene(contents);
}

// The whole preparation of a generator pair, one thread.
void BM_Prepare(benchmark::State& state) {
    Board b;
    const kit::InterpScene scene = moving_pair(static_cast<int>(state.range(0)));
    kit::flip_pair(b.in, scene.before.record, scene.now.record);
    for (auto _ : state) b.in.interp_prepare(1);
    if (!b.in.worth_drawing || b.in.found * 2 < b.in.looked_for) {
        state.SkipWithError("the preparation did not pair the pictures");
        return;
    }
    state.counters["found"] = static_cast<double>(b.in.found);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Prepare)->Arg(4096)->Arg(20000)->Unit(benchmark::kMillisecond);

// The capped worst case: 20,000 quads before laid over the whole screen and its edges, the last
// 25 objects gone from the new picture (carried off the bottom edge); of the new quads every
// eighth moved 100 px (refused at first), the rest 2 px. Refused list, motion samples, both edge
// lists and the carried quads at their caps.
kit::InterpScene capped_pair() {
    kit::ScenePlan plan;
    plan.seed = 11;
    plan.objects = 250;
    plan.quads_per_object = 80;
    kit::InterpScene s = kit::make_scene(plan);
    std::vector<GpuQuad>& before = s.before.record.quads;
    for (std::size_t j = 0; j < before.size(); ++j) {
        const float x = float(j % 160) * 3.3f - 8, y = float(j / 160 % 125) * 3.3f - 8;
        GpuQuad& b = before[j];
        for (int k = 0; k < 4; ++k) b.p[k] = {x + (k == 1 || k == 2) * 18, y + (k >= 2) * 18};
        b.p[2].x += 3;  // not a rectangle: the picture has a fill index
    }
    PictureRecord& now = s.now.record;
    const std::size_t kept = now.quads.size() - 25 * 80;
    now.quads.resize(kept);
    now.sources.resize(kept);
    s.partner.resize(kept);
    for (DrawCommand& c : now.commands)
        c.count = std::clamp<std::int32_t>(std::int32_t(kept) - c.first, 0, c.count);
    // The objects gone have looks of their own (a new quad of the same look would keep them).
    for (std::size_t j = kept; j < before.size(); ++j) before[j].texture ^= 0x4000;
    for (std::size_t i = 0; i < kept; ++i) {
        GpuQuad& q = now.quads[i];
        q = before[std::size_t(s.partner[i])];
        for (int k = 0; k < 4; ++k) q.p[k].x += i % 8 == 1 ? 100 : 2;
    }
    return s;
}

void BM_PrepareCapped(benchmark::State& state) {
    Board b;
    const kit::InterpScene scene = capped_pair();
    kit::flip_pair(b.in, scene.before.record, scene.now.record);
    for (auto _ : state) b.in.interp_prepare(1);
    const PrepareScratch& w = b.in.pairing.scratch;
    const std::size_t carried = b.in.pairing.carried.size();
    if (w.rejected.size() != 2000 || w.samples.size() != 4000 || w.edge_before.size() != 2000 ||
        w.edge_now.size() != 2000 || carried != 640) {
        state.SkipWithError("the pair did not fill the caps");
        return;
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(scene.now.record.quads.size()));
}
BENCHMARK(BM_PrepareCapped)->Unit(benchmark::kMillisecond);

// The matching alone (texture, key and appearance), on tables the phases before it left.
void BM_Matching(benchmark::State& state) {
    Board b;
    const kit::InterpScene scene = moving_pair(4096);
    kit::flip_pair(b.in, scene.before.record, scene.now.record);
    b.in.interp_prepare(1);
    const PrepareFrame f = b.in.prepare_frame();
    const PictureBefore before{&b.in.quads_before, &b.in.sources_before, &b.in.objects_before,
                               &b.in.before_points(), true};
    const PrepareArgs args{b.in.pairing, b.in.records[1], before, f};
    std::uint64_t looked = 0;
    for (auto _ : state) {
        phase_size_tables(args);
        phase_texture_matching(args);
        looked = phase_key_matching(args);
    }
    const auto kinds = b.in.pairing.match_kind;
    if (looked == 0 || std::count(kinds.begin(), kinds.end(), 1) * 2 < std::int64_t(looked)) {
        state.SkipWithError("the matching found too little");
        return;
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Matching)->Unit(benchmark::kMillisecond);

// A 60,000-quad picture (the record's limit) in flushes of 4096: ids, sources and the record.
void BM_RecordQuads(benchmark::State& state) {
    Board b;
    const kit::InterpScene scene = scene_of(4096);
    b.quads_3d = scene.now.record.quads;
    b.runs = {{0, 0, 4096, 0}};
    const std::vector<kit::ScenePolygon>& polygons = scene.now.polygons;
    std::uint64_t quads = 0;
    for (auto _ : state) {
        b.in.begin_picture(0);
        for (int flush = 0; flush < 14; ++flush) {
            for (const kit::ScenePolygon& p : polygons) {
                PolygonSource s;
                polygon_identity(s, p.words, p.context, false);
                b.in.add_source(0, s);
            }
            b.in.record_quads(b.in.records[0]);
            b.in.clear_sources();
        }
        quads += b.in.records[0].quads.size();
        benchmark::DoNotOptimize(b.in.records[0].sources.data());
    }
    if (b.in.records[0].quads.size() != 14u * 4096u ||
        b.in.records[0].sources.back().id != scene.now.record.sources.back().id) {
        state.SkipWithError("the record does not hold the picture");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(quads));
}
BENCHMARK(BM_RecordQuads)->Unit(benchmark::kMillisecond);

// One picture in between of 4096 moving quads at 0.5: the preparation, then the drawing with the
// uploads restored and re-applied.
void BM_DrawInBetween(benchmark::State& state) {
    Board b;
    const kit::InterpScene scene = scene_of(4096);
    b.in.records[1] = scene.now.record;
    b.in.scheduled_bank = 1;
    for (auto _ : state) {
        kit::truth_prepare(b.in, 1, scene);
        b.in.draw(0.5f, 1, true);
    }
    if (b.rec.count("draw") != static_cast<std::size_t>(state.iterations()) ||
        b.in.stats.drawn != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("the in-betweens were not drawn");
        return;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawInBetween)->Unit(benchmark::kMillisecond);

// The same picture in between with the whole picture the routine's range and a second-run picture
// of 4096 quads held for 0.5: the drawing goes through the merge of the second run's quads.
void BM_DrawInBetweenSecondRun(benchmark::State& state) {
    Board b;
    const kit::InterpScene scene = scene_of(4096);
    b.in.records[1] = scene.now.record;
    b.in.scheduled_bank = 1;
    const auto commands = static_cast<std::int32_t>(scene.now.record.commands.size());
    const auto quads = static_cast<std::int32_t>(scene.now.record.quads.size());
    for (auto _ : state) {
        kit::truth_prepare(b.in, 1, scene);
        kit::hold_second_run(b.in, 2, 7, {0, commands, 0, quads});
        b.in.second_run_record = scene.now.record;
        b.in.draw(0.5f, 1, true);
    }
    if (b.rec.count("draw") < static_cast<std::size_t>(state.iterations()) ||
        b.in.stats.second_runs != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("the in-betweens were not drawn from the second run");
        return;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawInBetweenSecondRun)->Unit(benchmark::kMillisecond);

}  // namespace
