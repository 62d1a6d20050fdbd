// The second run of the kit's drawing routine: the game's own call without and with its
// snapshot at the entry, a second run on the frame thread with the board's copies around it,
// and one on the twin. The second run's processor time is set against the first run's.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/routine_set.h"
#include "tests/kit/video/recording_backend.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct RoutineBoard {
    RoutineBoard() {
        std::string error;
        ok = kit::write_routine_set(dir.path(), &set, &error);
        board = std::make_unique<ZarnUnit>();
        ok = ok && board->load_roms(set.zip, set.version, &error);
        if (!ok) return;
        backend.keep_calls = false;
        backend.keep_data = false;
        board->reset();
        board->attach_backend(&backend);
        board->pictures.options.interpolate = 1;
        board->pictures.options.tween = 0;
        board->pictures.options.tween_thread = 0;
        board->cpu->m_r[tms_reg::SP].mantissa = 0x7000;
        board->cpu->m_pc = set.main;
        // The cycles of one call, CALL to the instruction after it, counted by single steps
        // (without a snapshot).
        TmsCore& c = *board->cpu;
        for (int i = 0; i < 400 && !(i > 0 && c.m_pc == set.after); ++i) {
            c.execute(1);
            call_cycles += 1 - c.m_icount;
        }
        ok = c.m_pc == set.after;
        c.execute(1);  // back to the CALL
        board->pictures.options.tween = 1;
    }
    ~RoutineBoard() { clear_installed_rom_rows(); }

    /// The game's call of its routine in one slice (snapshot included when tween is on); out:
    /// the processor's time of that slice.
    bool picture(double* slice_ms = nullptr) {
        board->pictures.begin_picture((board->page_control >> 2) & 1);
        TmsCore& c = *board->cpu;
        const double t0 = platform::clock_ms();
        c.execute(call_cycles);
        if (slice_ms) *slice_ms = platform::clock_ms() - t0;
        for (int i = 0; i < 400 && c.m_pc != set.after; ++i) c.execute(1);
        if (c.m_pc != set.after) return false;
        c.execute(1);
        return true;
    }

    /// The first run's processor time without its snapshot, averaged over `n` calls.
    double first_run_ms(int n) {
        board->pictures.options.tween = 0;
        double total = 0, ms = 0;
        for (int i = 0; i < n; ++i) {
            ok = ok && picture(&ms);
            total += ms;
        }
        board->pictures.options.tween = 1;
        return total / n;
    }

    kit::TempDir dir;
    kit::RoutineSet set;
    RecordingBackend backend;
    std::unique_ptr<ZarnUnit> board;
    int call_cycles = 0;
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

void BM_FrameThreadSecondRun(benchmark::State& state) {
    RoutineBoard b;
    const double first_ms = b.ok ? b.first_run_ms(500) : 0;
    bool ran = b.ok && b.picture() && b.picture();
    const int bank = ran ? (b.board->page_control >> 2) & 1 : 0;
    float x = 0.25f;
    for (auto _ : state) {
        ran = ran && b.board->tween_picture(bank, x);
        x = x == 0.25f ? 0.5f : 0.25f;  // another fraction each time: each call runs
    }
    const TweenState::Statistics& s = b.board->tween.stats;
    if (!ran || s.second_runs != static_cast<std::uint64_t>(state.iterations()) ||
        b.board->pictures.second_run_record.quads.size() != 1) {
        state.SkipWithError("the second runs did not draw the routine's polygon");
        return;
    }
    const double n = double(s.second_runs);
    state.counters["processor_ms"] = s.processor_ms / n;
    state.counters["first_run_ms"] = first_ms;
    state.counters["cpu_over_first"] = s.processor_ms / n / first_ms;
    state.counters["outside_processor_ms"] = (s.total_ms - s.processor_ms) / n;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameThreadSecondRun)->Unit(benchmark::kMicrosecond);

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
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwinSecondRun)->Unit(benchmark::kMicrosecond);

}  // namespace
