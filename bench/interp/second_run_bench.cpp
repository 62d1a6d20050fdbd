// The second run of the kit's drawing routine: the game's own call with its snapshot at the
// entry, and a second run on the frame thread with the board's copies around it.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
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
        board->pictures.options.tween = 1;
        board->pictures.options.tween_thread = 0;
        board->cpu->m_r[tms_reg::SP].mantissa = 0x7000;
        board->cpu->m_pc = set.main;
    }
    ~RoutineBoard() { clear_installed_rom_rows(); }
    /// The game's call of its routine, snapshot included.
    bool picture() {
        board->pictures.begin_picture((board->page_control >> 2) & 1);
        TmsCore& c = *board->cpu;
        for (int i = 0; i < 400 && !(i > 0 && c.m_pc == set.after); ++i) c.execute(1);
        if (c.m_pc != set.after) return false;
        c.execute(1);
        return true;
    }

    kit::TempDir dir;
    kit::RoutineSet set;
    RecordingBackend backend;
    std::unique_ptr<ZarnUnit> board;
    bool ok = false;
};

void BM_RoutineWithSnapshot(benchmark::State& state) {
    RoutineBoard b;
    bool ran = b.ok;
    for (auto _ : state) ran = ran && b.picture();
    if (!ran || b.board->tween.sequence != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("the routine did not run with its snapshots");
        return;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutineWithSnapshot)->Unit(benchmark::kMicrosecond);

void BM_FrameThreadSecondRun(benchmark::State& state) {
    RoutineBoard b;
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
    state.counters["processor_ms"] = s.processor_ms / double(s.second_runs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameThreadSecondRun)->Unit(benchmark::kMicrosecond);

}  // namespace
