// The second run of the kit's drawing routine: the game's own call without and with its
// snapshot at the entry, a second run on the frame thread with the board's copies around it,
// and one on the twin. The second run's processor time is set against the first run's, on the
// small routine and on the projection set's routine (two objects moved between the pictures,
// their points moved by the second run), which does more of a real routine's work per run.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/routine_set.h"
#include "tests/kit/video/recording_backend.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

/// The set a board runs: the routine set's one polygon, or the projection set's objects.
struct SetCall {
    std::string zip, version;
    std::uint32_t main = 0, after = 0;
    int objects = 0;          ///< the projection set's objects (0: the routine set)
    std::uint32_t model = 0;  ///< where the projection set's objects are posed
};

SetCall write_set(const std::string& dir, bool projection, bool* ok) {
    std::string error;
    SetCall call;
    if (projection) {
        kit::ProjectionSet set;
        *ok = kit::write_projection_set(dir, &set, &error);
        call = {set.zip, set.version, set.main, set.after, set.objects, set.model};
    } else {
        kit::RoutineSet set;
        *ok = kit::write_routine_set(dir, &set, &error);
        call = {set.zip, set.version, set.main, set.after, 0, 0};
    }
    return call;
}

struct RoutineBoard {
    explicit RoutineBoard(bool projection = false) {
        std::string error;
        set = write_set(dir.path(), projection, &ok);
        board = std::make_unique<ZarnUnit>();
        ok = ok && board->load_roms(set.zip, set.version, &error);
        if (!ok) return;
        backend.keep_calls = false;
        backend.keep_data = false;
        board->reset();
        board->attach_backend(&backend);
        board->pictures.options.interpolate = 1;
        board->pictures.options.interp3d = projection;
        ok = board->draw_routine_entry >= 0;
        board->pictures.options.tween = 0;
        board->pictures.options.tween_thread = 0;
        board->cpu->m_r[tms_reg::SP].mantissa = 0x7000;
        board->cpu->m_pc = set.main;
        // The cycles of one call, CALL to the instruction after it, counted by single steps
        // (without a snapshot).
        TmsCore& c = *board->cpu;
        pose();
        for (int i = 0; i < 4000 && !(i > 0 && c.m_pc == set.after); ++i) {
            c.execute(1);
            call_cycles += 1 - c.m_icount;
        }
        ok = ok && c.m_pc == set.after;
        c.execute(1);  // back to the CALL
        board->pictures.options.tween = 1;
    }
    ~RoutineBoard() { clear_installed_rom_rows(); }

    /// The game's call of its routine in one slice (snapshot included when tween is on); out:
    /// the processor's time of that slice.
    bool picture(double* slice_ms = nullptr) {
        pose();
        board->pictures.begin_picture((board->page_control >> 2) & 1);
        TmsCore& c = *board->cpu;
        const double t0 = platform::clock_ms();
        c.execute(call_cycles);
        if (slice_ms) *slice_ms = platform::clock_ms() - t0;
        // A timed slice that stopped short of the return left part of the call untimed.
        if (slice_ms && c.m_pc != set.after) return false;
        for (int i = 0; i < 4000 && c.m_pc != set.after; ++i) c.execute(1);
        if (c.m_pc != set.after) return false;
        c.execute(1);
        return true;
    }

    /// The projection set's objects for the next picture: squares of half-size 80 at depth
    /// 1000, each picture moved and turned a step on from the last (a rigid motion).
    void pose() {
        const double corner[4][2] = {{-80, -80}, {80, -80}, {80, 80}, {-80, 80}};
        const double step = (pictures_posed++ & 1) ? 1.0 : 0.0;
        for (int i = 0; i < set.objects; ++i) {
            const double sign = i & 1 ? -1.0 : 1.0;
            const double cx = -150 + 300 * i + 40 * step * sign, cy = -60 + 20 * step;
            const double a = (10 + 15 * step * sign) * M_PI / 180;
            for (int k = 0; k < 4; ++k) {
                const double x = corner[k][0] * std::cos(a) - corner[k][1] * std::sin(a) + cx;
                const double y = corner[k][0] * std::sin(a) + corner[k][1] * std::cos(a) + cy;
                const std::uint32_t at = set.model + 12 * std::uint32_t(i) + 3 * std::uint32_t(k);
                board->ram[at] = double_to_tms_short(x);
                board->ram[at + 1] = double_to_tms_short(y);
                board->ram[at + 2] = double_to_tms_short(1000);
            }
        }
    }

    /// The first run's processor time without its snapshot, averaged over `n` calls.
    /// With `after_copies`, each call comes after the board's memories were compared twice
    /// with copies of them, as the frame thread's second run reads them around its run: the
    /// first run on caches as cold as the second run's.
    double first_run_ms(int n, bool after_copies = false) {
        board->pictures.options.tween = 0;
        const std::uint32_t* memories[3] = {board->ram.data(), board->fast_ram.data(),
                                            board->onchip_ram.data()};
        const std::size_t sizes[3] = {board->ram.size(), board->fast_ram.size(),
                                      board->onchip_ram.size()};
        std::vector<std::uint32_t> copies[3];
        for (int m = 0; m < 3; ++m) copies[m].assign(memories[m], memories[m] + sizes[m]);
        double total = 0, ms = 0;
        for (int i = 0; i < n; ++i) {
            for (int pass = 0; after_copies && pass < 2; ++pass)
                for (int m = 0; m < 3; ++m)
                    differing += std::memcmp(memories[m], copies[m].data(),
                                             sizes[m] * sizeof(std::uint32_t)) != 0;
            ok = ok && picture(&ms);
            total += ms;
        }
        board->pictures.options.tween = 1;
        return total / n;
    }

    kit::TempDir dir;
    SetCall set;
    RecordingBackend backend;
    std::unique_ptr<ZarnUnit> board;
    int call_cycles = 0;
    std::uint64_t pictures_posed = 0;
    int differing = 0;  ///< memories found changed by the sweeps (the model's poses)
    bool ok = false;
};

void routine_call(benchmark::State& state, bool snapshot) {
    RoutineBoard b;
    b.board->pictures.options.tween = snapshot;
    bool ran = b.ok;
    for (auto _ : state) ran = ran && b.picture();
    const std::uint64_t snapshots = snapshot ? std::uint64_t(state.iterations()) : 0;
    if (!ran || b.board->tween.sequence != snapshots) {
        state.SkipWithError("the routine did not run with its snapshots");
        return;
    }
    if (snapshot) {
        // The machine's floor for the snapshot: plain copies of the same memories into four
        // slots in turn, as the snapshots use them.
        const ZarnUnit& u = *b.board;
        std::vector<std::uint32_t> slots[4];
        const std::size_t words = u.ram.size() + u.fast_ram.size() + u.onchip_ram.size();
        for (auto& v : slots) v.assign(words, 0);
        constexpr int kCopies = 200;
        const double t0 = platform::clock_ms();
        for (int i = 0; i < kCopies; ++i) {
            std::uint32_t* to = slots[i & 3].data();
            std::memcpy(to, u.ram.data(), u.ram.size() * 4);
            std::memcpy(to + u.ram.size(), u.fast_ram.data(), u.fast_ram.size() * 4);
            std::memcpy(to + u.ram.size() + u.fast_ram.size(), u.onchip_ram.data(),
                        u.onchip_ram.size() * 4);
        }
        state.counters["plain_copy_ms"] = (platform::clock_ms() - t0) / kCopies;
        if (std::memcmp(slots[0].data(), u.ram.data(), u.ram.size() * 4) != 0)
            state.SkipWithError("the plain copies did not copy");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RoutineWithoutSnapshot(benchmark::State& state) {
    routine_call(state, false);
}
BENCHMARK(BM_RoutineWithoutSnapshot)->Unit(benchmark::kMicrosecond);

void BM_RoutineWithSnapshot(benchmark::State& state) {
    routine_call(state, true);
}
BENCHMARK(BM_RoutineWithSnapshot)->Unit(benchmark::kMicrosecond);

void frame_thread_second_run(benchmark::State& state, bool projection) {
    RoutineBoard b(projection);
    const double first_ms = b.ok ? b.first_run_ms(500) : 0;
    const double cold_first_ms = b.ok ? b.first_run_ms(500, true) : 0;
    bool ran = b.ok && b.picture() && b.picture();
    const int bank = ran ? (b.board->page_control >> 2) & 1 : 0;
    float x = 0.25f;
    for (auto _ : state) {
        ran = ran && b.board->tween_picture(bank, x);
        x = x == 0.25f ? 0.5f : 0.25f;  // another fraction each time: each call runs
    }
    const TweenState::Statistics& s = b.board->tween.stats;
    const std::size_t polygons = projection ? std::size_t(b.set.objects) : 1;
    // The projection set's objects moved: each run moves their points (one loop each).
    const bool moved = !projection || s.with_before == std::uint64_t(b.set.objects) * s.second_runs;
    if (!ran || s.second_runs != static_cast<std::uint64_t>(state.iterations()) ||
        b.board->pictures.second_run_record.quads.size() != polygons || !moved ||
        s.not_as_first != 0) {
        state.SkipWithError("the second runs did not draw the routine's polygons");
        return;
    }
    const double n = double(s.second_runs);
    state.counters["processor_ms"] = s.processor_ms / n;
    state.counters["first_run_ms"] = first_ms;
    state.counters["cpu_over_first"] = s.processor_ms / n / first_ms;
    // Against the first run after the same reads of the memories: what the run itself costs
    // beyond the caches the copies leave cold.
    state.counters["cold_first_run_ms"] = cold_first_ms;
    state.counters["cpu_over_cold_first"] = s.processor_ms / n / cold_first_ms;
    state.counters["sweeps_differing"] = b.differing;
    state.counters["points_ms"] = s.points_ms / n;
    state.counters["outside_processor_ms"] = (s.total_ms - s.processor_ms) / n;
    state.SetItemsProcessed(state.iterations());
}

void BM_FrameThreadSecondRun(benchmark::State& state) {
    frame_thread_second_run(state, false);
}
BENCHMARK(BM_FrameThreadSecondRun)->Unit(benchmark::kMicrosecond);

void BM_FrameThreadSecondRunProjection(benchmark::State& state) {
    frame_thread_second_run(state, true);
}
BENCHMARK(BM_FrameThreadSecondRunProjection)->Unit(benchmark::kMicrosecond);

// The twin's runs: each picture queues its in-betweens (one at two frames a picture), and the
// frame thread takes the twin's picture of it.
void BM_TwinSecondRun(benchmark::State& state) {
    RoutineBoard b;
    b.board->pictures.options.tween_thread = 1;
    b.board->pictures.frames_per_picture = 2;
    bool ran = b.ok && b.picture();
    std::uint64_t drawn = 0;
    for (auto _ : state) {
        ran = ran && b.picture();
        const int bank = (b.board->page_control >> 2) & 1;
        if (ran && b.board->tween_picture(bank, 0.5f)) ++drawn;
    }
    const TweenState::Statistics& s = b.board->tween.stats;
    if (!ran || !b.board->tween.twin.board || drawn == 0 || s.failed != 0) {
        state.SkipWithError("the twin drew no picture");
        return;
    }
    state.counters["twin_run_ms"] = s.twin_ms / double(s.second_runs);
    state.counters["drawn_share"] = double(drawn) / double(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(drawn));
}
BENCHMARK(BM_TwinSecondRun)->Unit(benchmark::kMicrosecond);

}  // namespace
