// The board's side of the analysis of the game's drawing routine: the loop and routine searches
// at a reset with their hook slots, and the runs of projection loops the hooks see.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kLoopStartSlot = 32, kLoopEndSlot = 48, kEntrySlot = 64, kReturnSlot = 65;

}  // namespace

GameMemory ZarnUnit::game_memory() const {
    GameMemory m;
    m.ram = ram.data();
    m.ram_words = ram.size();
    m.fast_ram = fast_ram.data();
    m.fast_words = fast_ram.size();
    m.on_chip = onchip_ram.data();
    m.peek = [this](std::uint32_t a) { return table_word(a); };
    return m;
}

void ZarnUnit::find_projection_loops() {
    projection_loops = ProjectionLoops{};
    recent_loop_runs = RecentLoopRuns{};
    pictures.routine_known = 0;
    if (is_krayle) return;
    projection_loops = ::find_projection_loops(ram.data(), ram.size());
    for (int i = 0; i < 16; ++i)
        cpu->hook_addr[kLoopStartSlot + i] = projection_loops[std::size_t(i)].start;
    find_drawing_routine();
    if (std::getenv("ROMPATCH_LOG"))
        std::fputs(projection_loops_line(projection_loops).c_str(), stderr);
}

void ZarnUnit::find_drawing_routine() {
    draw_routine_returns = {-1, -1, -1, -1};
    for (int s = kLoopEndSlot; s <= kReturnSlot + 3; ++s) cpu->hook_addr[s] = -1;
    for (TweenSnapshot& s : pictures.snapshots) {
        s.sequence = 0;
        s.valid = 0;
        s.open = 0;
        s.bank = -1;
    }
    tween.current_slot = -1;
    tween.open_run = OpenLoopRun{};
    pictures.tween_result = TweenResult{};
    // The third game's set-up searched its routine itself; the second game keeps a routine
    // found at an earlier reset, whose call sites are checked again below.
    const DrawingRoutine r = ::find_drawing_routine(ram.data(), ram.size(), projection_loops,
                                                    draw_routine_entry, !is_krayle);
    if (r.candidate < 0) {
        draw_routine_entry = -1;
        pictures.routine_known = 0;
        return;
    }
    draw_routine_entry = r.routine;
    // The matching leaves the routine's quads to the second run only when there is one.
    pictures.routine_known = r.routine >= 0 ? 1 : 0;
    draw_routine_returns = r.returns;
    if (r.routine >= 0) {
        for (int i = 0; i < 16; ++i) {
            const ProjectionLoop& l = projection_loops[std::size_t(i)];
            cpu->hook_addr[kLoopEndSlot + i] = (!is_krayle && l.start >= 0) ? l.end : -1;
        }
        cpu->hook_addr[kEntrySlot] = r.routine;
        for (int i = 0; i < 4; ++i) cpu->hook_addr[kReturnSlot + i] = r.returns[std::size_t(i)];
    }
    if (std::getenv("ROMPATCH_LOG"))
        std::fputs(drawing_routine_line(r, projection_loops, !is_krayle).c_str(), stderr);
}

bool ZarnUnit::on_projection_loop(std::uint32_t pc) {
    const ProjectionLoop* loop = nullptr;
    for (const ProjectionLoop& l : projection_loops)
        if (l.start >= 0 && static_cast<std::uint32_t>(l.start) == pc) loop = &l;
    if (!loop) return false;
    TmsCore& c = *cpu;
    auto reg = [&](int n) { return static_cast<std::uint32_t>(c.m_r[n].mantissa); };
    const std::uint32_t ar3 = reg(tms_reg::AR3);
    const std::uint64_t passes = std::uint64_t(reg(tms_reg::RC)) + 1;
    if (!pictures.options.interpolate || ar3 == 0 || passes > 512) return true;
    open_loop_run(int(loop - projection_loops.data()));
    if (pictures.options.interp3d && !second_run_active && !loop->other_register) {
        const GameMemory m = game_memory();
        LoopStartRegisters r;
        r.ar0 = reg(tms_reg::AR0);
        r.ar1 = reg(tms_reg::AR1);
        r.ar2 = reg(tms_reg::AR2);
        r.ar3 = ar3;
        r.rc = reg(tms_reg::RC);
        const std::uint64_t key = (std::uint64_t(r.ar0) << 32) | r.ar1;
        auto [it, inserted] = pictures.object_map.insert(key, 0);
        const std::int32_t occurrence = it->value++;
        note_loop_run(recent_loop_runs, r, occurrence, loop_table_limit(m, loop->ash + 1, true));
    }
    return true;
}
