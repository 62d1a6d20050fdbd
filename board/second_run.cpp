// The second run of the game's drawing routine: snapshots at its entry, loop ends and returns,
// the run itself from a snapshot, and the second-run picture of an in-between on this thread.

#include "board/second_run.h"

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Upper bound for one second run: 64 slices of 0x400000 cycles, 268,435,456 in all. A run that
// reaches its return hook leaves the loop long before that; the bound ends one that never returns.
constexpr int kRunSlices = 64;
constexpr int kSliceCycles = 0x400000;

// Packs a register into one word, mantissa in the low half and exponent in the high half. The
// casts through 32 unsigned bits keep a negative mantissa from spreading its sign into the
// exponent: mantissa -1 with exponent 2 gives 0x00000002FFFFFFFF.
std::uint64_t register_bits(const TmsRegister& r) {
    return std::uint64_t(std::uint32_t(r.mantissa)) |
           (std::uint64_t(std::uint32_t(r.exponent)) << 32);
}

}  // namespace

// Must stay the mirror of restore_cpu_context: a field of the core saved here but not restored
// there, or the reverse, would leak from a second run into the game's own execution. Memory is not
// part of the context and is handled page by page elsewhere.
void save_cpu_context(const TmsCore& c, CpuContext& out) {
    for (int i = 0; i < tms_reg::kCount; ++i)
        out.registers[std::size_t(i)] = register_bits(c.m_r[i]);
    out.pc = c.m_pc;
    out.bk_mask = c.bk_mask;
    out.irq_lines = c.irq_lines;
    out.delayed = c.m_delayed;
    out.irq_pending = c.m_irq_pending;
    out.idling = c.idling;
    out.low_power = c.m_is_lopower;
    out.icount = c.m_icount;
    out.stopped = c.stopped;
    out.stopped_pc = c.stopped_pc;
    out.unimplemented_reported = c.unimplemented_reported;
}

// Used in two directions. A second run loads a snapshot's context with clear_interrupts set;
// second_run_here later puts the interrupted context back with it clear, so that the game's
// pending interrupts and idle state survive.
void restore_cpu_context(TmsCore& c, const CpuContext& in, bool clear_interrupts) {
    for (int i = 0; i < tms_reg::kCount; ++i) {
        const std::uint64_t v = in.registers[std::size_t(i)];
        c.m_r[i].mantissa = std::int32_t(std::uint32_t(v));
        c.m_r[i].exponent = std::int32_t(std::uint32_t(v >> 32));
    }
    c.m_pc = in.pc;
    c.bk_mask = in.bk_mask;
    c.irq_lines = in.irq_lines;
    c.m_delayed = in.delayed;
    c.m_irq_pending = in.irq_pending;
    c.idling = in.idling;
    c.m_is_lopower = in.low_power;
    c.m_icount = in.icount;
    c.stopped = in.stopped;
    c.stopped_pc = in.stopped_pc;
    c.unimplemented_reported = in.unimplemented_reported;
    // Has to follow the copies above, which have just written the same fields. With IE and the
    // pending word at zero and the core not idling, the routine runs on its own, without the
    // game's interrupt handlers changing memory or using up cycles.
    if (clear_interrupts) {
        c.m_r[tms_reg::IE].mantissa = 0;
        c.m_irq_pending = 0;
        c.idling = 0;
    }
}

// --- Snapshots at the routine's hooks ---

int ZarnUnit::on_drawing_routine_hook(std::uint32_t pc) {
    // Tells entry, loop end and return apart by address, for the first run and the second alike.
    // The result is 2 only at the return that ends a second run, and 0 everywhere else.
    if (!pictures.options.interpolate || !pictures.options.tween || draw_routine_entry < 0)
        return 0;
    TweenState& t = tween;
    const auto at = static_cast<std::int32_t>(pc);
    // The occurrence counts start again at each entry, so the n-th use of a key gets the same
    // number in every pass through the routine; matching between snapshots and runs depends on it.
    // A second run gets no further than the reset, as it must not take a snapshot of itself.
    if (at == draw_routine_entry) {
        t.pair_counts.clear();
        t.object_counts.clear();
        t.open_run.active = 0;
        if (second_run_active || !backend || is_twin) return 0;
        take_snapshot();
        return 0;
    }
    const bool is_return = std::find(draw_routine_returns.begin(), draw_routine_returns.end(),
                                     at) != draw_routine_returns.end();
    if (!is_return) {
        // More than one loop may end at the same address, so each match is passed on; on_loop_end
        // ignores those whose index is not the open run's.
        for (int i = 0; i < 16; ++i) {
            const ProjectionLoop& l = projection_loops[std::size_t(i)];
            if (l.start >= 0 && l.end == at) on_loop_end(i);
        }
        return 0;
    }
    if (second_run_active) {
        // Only the return to the call site that snapshot A recorded ends the run; the routine's
        // other known return addresses are passed over. Zeroing the cycle count ends the current
        // slice, and return_reached keeps second_run from starting another.
        if (t.a && pc == t.a->return_address) {
            t.return_reached = 1;
            cpu->m_icount = 0;
            return 2;
        }
        return 0;
    }
    if (t.current_slot >= 0) close_snapshot(pc);
    return 0;
}

// Records everything a later run needs to repeat the routine: the three memories, the processor
// and the place reached in the picture's record. Loop runs and their points are added while the
// snapshot is open, and close_snapshot decides whether it can be used.
void ZarnUnit::take_snapshot() {
    TweenState& t = tween;
    // Quads drawn before the routine must reach the record before its sizes are read below, or
    // they would be counted as the routine's own.
    flush_quads();
    // The slots are a ring of four. The slot comes from the sequence before it is incremented:
    // with t.sequence at 4 the snapshot goes to slot 0 and gets sequence 5. Stored sequences thus
    // start at 1, and 0 marks a slot with nothing in it.
    const int slot = static_cast<int>(t.sequence & 3);
    const int bank = (page_control >> 2) & 1;
    t.current_slot = slot;
    tween_release_slot(slot);
    TweenSnapshot& s = pictures.snapshots[std::size_t(slot)];
    s.sequence = ++t.sequence;
    s.vblank = frame_count;
    s.picture = pictures.picture_counter[std::size_t(bank)];
    s.bank = bank;
    s.valid = 0;
    s.open = 1;
    // At the entry the top of the stack holds the address the routine will return to. It picks the
    // matching return hook both when the snapshot is closed and when a second run ends.
    s.return_address = read_word(std::uint32_t(cpu->m_r[tms_reg::SP].mantissa));
    s.points.clear();
    s.runs.clear();
    // assign keeps the vectors' capacity: no allocation once every slot has been used.
    s.ram.assign(ram.begin(), ram.end());
    s.fast_ram.assign(fast_ram.begin(), fast_ram.end());
    s.on_chip.assign(onchip_ram.begin(), onchip_ram.end());
    save_cpu_context(*cpu, s.context);
    const PictureRecord& r = pictures.records[std::size_t(bank)];
    s.commands_at_entry = static_cast<std::int32_t>(r.commands.size());
    s.quads_at_entry = static_cast<std::int32_t>(r.quads.size());
    s.commands_at_end = s.quads_at_end = -1;
    // The routine is about to draw this bank again, so an in-between made from an older snapshot
    // of it no longer applies.
    if (pictures.tween_result.valid && pictures.tween_result.bank == bank)
        pictures.tween_result.valid = 0;
}

void ZarnUnit::close_snapshot(std::uint32_t pc) {
    TweenState& t = tween;
    TweenSnapshot& s = pictures.snapshots[std::size_t(t.current_slot)];
    // A return to some other address leaves the snapshot open, so that it goes on collecting until
    // its own call returns.
    if (!s.open || pc != s.return_address) return;
    flush_quads();
    const PictureRecord& r = pictures.records[std::size_t(s.bank & 1)];
    s.commands_at_end = static_cast<std::int32_t>(r.commands.size());
    s.quads_at_end = static_cast<std::int32_t>(r.quads.size());
    s.open = 0;
    // The recorded range describes the routine's drawing only if the record is still being kept,
    // the bank still holds the same picture as at the entry, and neither list has shrunk.
    // Otherwise the indexes could point into another picture's commands.
    s.valid = r.recording && pictures.picture_counter[std::size_t(s.bank & 1)] == s.picture &&
              s.commands_at_end >= s.commands_at_entry && s.quads_at_end >= s.quads_at_entry;
    // Two snapshots of one picture: neither tells what the routine drew for it.
    for (TweenSnapshot& o : pictures.snapshots) {
        if (&o == &s || o.sequence == 0 || o.bank != s.bank || o.picture != s.picture) continue;
        o.valid = 0;
        s.valid = 0;
    }
    s.objects_drawn.clear();
    if (!s.valid) return;
    // Position among the quads of the accepted command kinds, counted from the routine's first. It
    // advances for skipped quads too, so it stays a position and not a count of objects. Inserting
    // an object already present keeps its entry, so each object has the place of its first quad.
    std::int32_t place = 0;
    for (std::int32_t c = s.commands_at_entry; c < s.commands_at_end; ++c) {
        const DrawCommand& d = r.commands[std::size_t(c)];
        if (d.type != DrawCommand::kRun && d.type != DrawCommand::kShadows &&
            d.type != DrawCommand::kCarGroup && d.type != DrawCommand::kSceneGroup)
            continue;
        for (std::int32_t q = d.first; q < d.first + d.count; ++q, ++place) {
            if (q < 0 || std::size_t(q) >= r.sources.size()) continue;
            const PolygonSource& src = r.sources[std::size_t(q)];
            if (!(src.id & 1)) s.objects_drawn.insert(src.object, place);
        }
    }
    // Reached only by a closed, valid snapshot; the invalid ones have returned above.
    tween_request(t.current_slot);
}

void ZarnUnit::on_loop_end(int loop) {
    TweenState& t = tween;
    OpenLoopRun& o = t.open_run;
    // Without an open run, or at the end of a loop other than the one opened, there is nothing to
    // record. Clearing active below makes each opened run end once.
    if (!o.active || o.loop_index != loop) return;
    o.active = 0;
    // The distance AR3 moved, in words, gives the points really written, three words each. It
    // replaces the count from RC only when plausible: for a count of 10, d must be a multiple of 3
    // from 30 to 144. So d = 33 makes the count 11, while d = 31 leaves it at 10.
    const std::int64_t d =
        std::int64_t(std::uint32_t(cpu->m_r[tms_reg::AR3].mantissa)) - std::int64_t(o.output);
    if (d % 3 == 0 && std::int64_t(o.count) * 3 <= d && d <= (std::int64_t(o.count) + 2) * 12)
        o.count = static_cast<std::uint32_t>(d / 3);
    if (second_run_active) {
        on_loop_end_second_run();
        return;
    }
    if (t.current_slot < 0) return;
    TweenSnapshot& s = pictures.snapshots[std::size_t(t.current_slot)];
    if (!s.open) return;
    LoopRun run;
    run.key = o.key_ar0;
    run.second_key = o.key_ar1;
    run.occurrence = o.pair_occurrence;
    run.output = o.output;
    run.count = static_cast<std::int32_t>(o.count);
    // The points of all runs lie end to end in one vector, three words to a point, so first_point
    // is an index of words, not of points.
    run.first_point = static_cast<std::int32_t>(s.points.size());
    run.table_base = o.table_base;
    run.table_limit = o.table_limit;
    run.key_occurrence = o.object_occurrence;
    s.runs.push_back(run);
    // Read at the loop's end, when the output holds this run's results and before the game can
    // reuse the area for its next object.
    for (std::uint32_t k = 0; k < 3 * o.count; ++k) s.points.push_back(read_word(o.output + k));
}

void ZarnUnit::open_loop_run(int loop) {
    TweenState& t = tween;
    const ProjectionLoop& l = projection_loops[std::size_t(loop)];
    const bool snapshot_open =
        t.current_slot >= 0 && pictures.snapshots[std::size_t(t.current_slot)].open;
    // Runs are tracked only while a snapshot is collecting or a second run is under way; both need
    // the same bookkeeping, because the second run is checked against what the first one recorded.
    if (!pictures.options.tween || !(second_run_active || snapshot_open)) return;
    TmsCore& c = *cpu;
    auto reg = [&](int n) { return std::uint32_t(c.m_r[n].mantissa); };
    OpenLoopRun& o = t.open_run;
    o.active = 1;
    o.loop_index = loop;
    o.output = reg(tms_reg::AR3);
    o.count = reg(tms_reg::RC) + 1;
    o.key_ar0 = reg(tms_reg::AR0);
    o.key_ar1 = reg(tms_reg::AR1);
    const GameMemory m = game_memory();
    // A loop of the ordinary kind names its depth table in one of its address registers, and the
    // base found is remembered. A loop marked other_register finds none itself and uses the base
    // left by the loop before it.
    if (!l.other_register) {
        const int n = loop_table_register(m, l.ash);
        t.table_base_found = reg(tms_reg::AR0 + n);
        // When the table sits in AR0, that register cannot identify the object, so the word on top
        // of the stack serves as the key.
        if (n == 0) o.key_ar0 = read_word(reg(tms_reg::SP));
    }
    o.table_base = t.table_base_found;
    o.table_limit = loop_table_limit(m, l.ash + 1, false);
    const std::uint64_t pair = (std::uint64_t(o.key_ar0) << 32) | o.key_ar1;
    // Each count is read and then incremented: the first run with a given pair gets 0, the next 1.
    // One count is per pair of AR0 key and AR1, the other per AR0 key alone, and find_before_run
    // uses them for its strict and its loose match.
    o.pair_occurrence = t.pair_counts.insert(pair, 0).first->value++;
    o.object_occurrence = t.object_counts.insert(o.key_ar0, 0).first->value++;
    // Without a table base the points cannot be normalised, so the run is dropped. The counts have
    // already moved on by then, which keeps the numbering of later runs the same in both passes.
    if (o.table_base == 0) o.active = 0;
}

// --- The second run ---

bool ZarnUnit::second_run(const TweenSnapshot& a, const TweenSnapshot& b, float x) {
    TweenState& t = tween;
    // Refused before anything is touched. second_run_here relies on this: an empty kept_pages
    // tells it that no memory was replaced and none has to come back.
    if (a.ram.size() != ram.size() || a.fast_ram.size() != fast_ram.size() ||
        a.on_chip.size() != onchip_ram.size())
        return false;
    load_snapshot_memory(a);
    restore_cpu_context(*cpu, a.context, true);
    // A run starts with the core's verdicts clear, whatever the snapshot's first run left.
    cpu->stopped = 0;
    cpu->stopped_pc = 0;
    cpu->unimplemented_reported = 0;

    begin_run_matching(a, b, x);
    pictures.second_run_record.clear();
    pictures.second_run_record.recording = 1;
    // Words the game had queued do not belong to the second run, so it starts with an empty queue;
    // second_run_here has kept the old contents.
    video.reset_queue();
    second_run_active = 1;

    const double t0 = platform::clock_ms();
    for (int i = 0;
         i < kRunSlices && !t.return_reached && !cpu->stopped && !cpu->unimplemented_reported; ++i)
        cpu->execute(kSliceCycles);
    t.stats.processor_ms += platform::clock_ms() - t0;
    // The last quads are flushed while second_run_active is still set, since they are part of the
    // second run's picture and must be there before the result is judged.
    flush_quads();
    second_run_active = 0;
    // A run counts only if it came back through its return, the core met nothing that stopped it
    // and the record was kept to the end. Where is_krayle is false it must also have gone through
    // as many loop runs as the snapshot holds; with fewer or more it took another path.
    const bool ok = t.return_reached && !cpu->stopped && !cpu->unimplemented_reported &&
                    pictures.second_run_record.recording &&
                    (is_krayle || t.run_index == a.runs.size());
    // The snapshots are only borrowed for the run. Clearing the pointers makes find_before_run
    // answer null until the next one starts.
    t.a = t.b = nullptr;
    return ok;
}

// Prepares the lookups that pair the runs of the two snapshots. The maps hold indexes into the
// runs vectors, so neither snapshot may change during the second run.
void ZarnUnit::begin_run_matching(const TweenSnapshot& a, const TweenSnapshot& b, float x) {
    TweenState& t = tween;
    t.b_by_key.clear();
    t.b_by_object.clear();
    t.a_by_key.clear();
    for (std::size_t i = 0; i < b.runs.size(); ++i) {
        // Each earlier run is filed twice: under its exact key, and under a looser one that still
        // finds an object whose details changed between pictures. If a key occurs again, the first
        // run filed under it stays.
        t.b_by_key.insert(exact_run_key(b.runs[i]), std::int32_t(i));
        t.b_by_object.insert(loose_run_key(b.runs[i]), std::int32_t(i));
    }
    // on_object_matrix looks its run up in snapshot A by key. The projection loops go by their
    // order instead and need no such map.
    if (is_krayle)
        for (std::size_t i = 0; i < a.runs.size(); ++i)
            t.a_by_key.insert(exact_run_key(a.runs[i]), std::int32_t(i));
    t.x = x;
    t.a = &a;
    t.b = &b;
    t.run_index = 0;
    t.return_reached = 0;
    t.open_run.active = 0;
    t.pair_counts.clear();
    t.object_counts.clear();
}

namespace {

constexpr std::size_t kPageWords = 4096;

/// A memory of the board as bus pages: its words, its first page and, on the frame thread,
/// where its words are kept while a second run uses it.
struct PagedMemory {
    std::uint32_t* words;
    std::size_t size;
    // The page number is the bus address divided by 4096, so fast RAM at 0x400000 starts at page
    // 0x400 and on-chip RAM at 0x809000 at page 0x809.
    std::uint32_t first_page;
    std::uint32_t* saved;
};

}  // namespace

void ZarnUnit::load_snapshot_memory(const TweenSnapshot& a) {
    // Only pages that differ are copied (and, on the frame thread, kept first): most of the
    // memory is as the snapshot left it, and the code on an unchanged page needs no check.
    TweenState& t = tween;
    const bool keep = t.keep_memory;
    if (keep) {
        t.backup_ram.resize(ram.size());
        t.backup_fast_ram.resize(fast_ram.size());
        t.backup_on_chip.resize(onchip_ram.size());
    }
    const PagedMemory memories[3] = {
        {ram.data(), ram.size(), 0, keep ? t.backup_ram.data() : nullptr},
        {fast_ram.data(), fast_ram.size(), 0x400000 >> 12,
         keep ? t.backup_fast_ram.data() : nullptr},
        {onchip_ram.data(), onchip_ram.size(), 0x809000 >> 12,
         keep ? t.backup_on_chip.data() : nullptr}};
    const std::uint32_t* from[3] = {a.ram.data(), a.fast_ram.data(), a.on_chip.data()};
    t.kept_pages.clear();
    for (int m = 0; m < 3; ++m) {
        const PagedMemory& mem = memories[m];
        for (std::size_t at = 0; at < mem.size; at += kPageWords) {
            // The last page of a memory may be short; the min keeps the compare and the copies
            // inside both arrays.
            const std::size_t bytes = std::min(kPageWords, mem.size - at) * sizeof(std::uint32_t);
            const bool differs = std::memcmp(mem.words + at, from[m] + at, bytes) != 0;
            // One flag is pushed for every page, changed or not, in the order of the memories
            // array. restore_kept_memory walks the same order with a running index, so the two
            // loops must stay alike.
            t.kept_pages.push_back(differs);
            if (!differs) continue;
            // Has to come before the copy below, which overwrites the only other instance of these
            // words.
            if (mem.saved) std::memcpy(mem.saved + at, mem.words + at, bytes);
            std::memcpy(mem.words + at, from[m] + at, bytes);
            // The copy bypasses the bus: the code on this page is checked again before it runs.
            cpu->note_pages_written(mem.first_page + std::uint32_t(at / kPageWords), 1);
        }
    }
}

void ZarnUnit::restore_kept_memory(const TweenSnapshot& a) {
    // A page the snapshot's copy did not change held the snapshot's words before the run.
    TweenState& t = tween;
    const PagedMemory memories[3] = {
        {ram.data(), ram.size(), 0, t.backup_ram.data()},
        {fast_ram.data(), fast_ram.size(), 0x400000 >> 12, t.backup_fast_ram.data()},
        {onchip_ram.data(), onchip_ram.size(), 0x809000 >> 12, t.backup_on_chip.data()}};
    const std::uint32_t* snapshot[3] = {a.ram.data(), a.fast_ram.data(), a.on_chip.data()};
    std::size_t page = 0;
    for (int m = 0; m < 3; ++m) {
        const PagedMemory& mem = memories[m];
        for (std::size_t at = 0; at < mem.size; at += kPageWords, ++page) {
            const std::size_t bytes = std::min(kPageWords, mem.size - at) * sizeof(std::uint32_t);
            // A page that was replaced comes back from the backup. For the others the backup was
            // never filled and holds stale words, so they come from the snapshot, which matched
            // them before the run. The snapshot must therefore still be unchanged at this point.
            const std::uint32_t* from = (t.kept_pages[page] ? mem.saved : snapshot[m]) + at;
            // Pages the run left as they should be are skipped, which also spares their code
            // another check.
            if (std::memcmp(mem.words + at, from, bytes) == 0) continue;
            std::memcpy(mem.words + at, from, bytes);
            cpu->note_pages_written(mem.first_page + std::uint32_t(at / kPageWords), 1);
        }
    }
}

// Picks the newest snapshot of the shown picture and the one just before it, then has the second
// run made here or fetched from the twin. True means that a second-run picture for this bank and x
// is available; on false the caller gets none from here.
bool ZarnUnit::tween_picture(int bank, float x) {
    PictureInterp& p = pictures;
    TweenState& t = tween;
    if (!p.options.interpolate || !p.options.tween || !backend || draw_routine_entry < 0 ||
        second_run_active || is_twin)
        return false;
    if (p.options.interp_t > 0) x = p.options.interp_t;
    // Snapshot A must belong to the picture now in this bank; among several, the highest sequence
    // wins.
    const TweenSnapshot* a = nullptr;
    for (const TweenSnapshot& s : p.snapshots)
        if (s.valid && !s.open && s.bank == bank &&
            s.picture == p.picture_counter[std::size_t(bank & 1)] &&
            (!a || s.sequence > a->sequence))
            a = &s;
    const TweenSnapshot* b = nullptr;
    // Snapshot B has to be the very next older one and at most 6 vblanks earlier: with A at vblank
    // 100, B may date from 94 but not from 93. Across a longer gap or a missing snapshot the
    // motion would not be that of successive pictures.
    for (const TweenSnapshot& s : p.snapshots)
        if (a && s.valid && !s.open && s.sequence + 1 == a->sequence && s.vblank + 6 >= a->vblank)
            b = &s;
    if (!a || !b || a->ram.size() != ram.size() || a->fast_ram.size() != fast_ram.size() ||
        a->on_chip.size() != onchip_ram.size()) {
        p.tween_result.valid = 0;
        return false;
    }
    // Asking again for the same snapshot, bank and x reuses the picture already made. A failed run
    // is stored with valid at 0, so it never answers here and the next request tries again.
    if (p.tween_result.valid && p.tween_result.sequence == a->sequence &&
        p.tween_result.bank == bank && p.tween_result.x == x)
        return true;
    const double t0 = platform::clock_ms();
    bool ok = false;
    if (t.twin.board) {
        if (!tween_picture_from_twin(*a, x, &ok)) {
            // No answer in time is no run: nothing counted, nothing cached.
            t.stats.total_ms += platform::clock_ms() - t0;
            p.tween_result.valid = 0;
            return false;
        }
    } else {
        ok = second_run_here(*a, *b, x);
    }
    ++t.stats.second_runs;
    if (!ok) {
        ++t.stats.failed;
        ++p.stats.second_runs_failed;
    }
    t.stats.total_ms += platform::clock_ms() - t0;
    p.tween_result = {std::uint8_t(ok), bank, x, a->sequence};
    if (p.options.tween_test == 1 && ok) compare_with_first_run(*a);
    write_tween_log();
    return ok;
}

// Borrows the live board for the run: saves whatever the run changes, runs, and puts it all back,
// so that the game carries on as if nothing had happened. New board state that a second run can
// alter has to be added to both halves.
bool ZarnUnit::second_run_here(const TweenSnapshot& a, const TweenSnapshot& b, float x) {
    TweenState& t = tween;
    CpuContext context;
    save_cpu_context(*cpu, context);
    const OpenLoopRun open = t.open_run;
    IdMap<std::uint64_t, std::int32_t> pairs, objects;
    // Swapping moves the live counts out without copying and leaves empty maps in their place; the
    // swaps after the run bring them back.
    pairs.swap(t.pair_counts);
    objects.swap(t.object_counts);
    const std::int32_t page = last_page;
    const auto& q = video.queue();
    // Keeps the whole stored queue and not just the words counted, since words beyond the count
    // are state as well.
    t.backup_queue.assign(q.begin(), q.end());
    const int queued = video.queue_count();
    const std::uint64_t processed = video.polygons_processed;

    // Quads still waiting from the game's own drawing go out now, while second_run_active is
    // clear, and so stay out of the second run's record.
    flush_quads();
    // Tells load_snapshot_memory to back up each page before replacing it. Emptying kept_pages
    // first is what makes the test after the run meaningful, as flags from an earlier run would
    // look like pages to restore.
    t.keep_memory = 1;
    t.kept_pages.clear();
    const bool ok = second_run(a, b, x);
    t.keep_memory = 0;

    restore_cpu_context(*cpu, context, false);
    if (!t.kept_pages.empty()) restore_kept_memory(a);  // else refused before any copy
    t.open_run = open;
    pairs.swap(t.pair_counts);
    objects.swap(t.object_counts);
    last_page = page;
    // Every stored word of the queue comes back, then its count.
    video.reset_queue();
    for (const std::uint16_t w : t.backup_queue) video.queue_write(w);
    video.reset_queue();
    for (int i = 0; i < queued; ++i) video.queue_write(t.backup_queue[std::size_t(i)]);
    // Rewriting the queue and the run itself must not show up in the count of polygons processed.
    video.polygons_processed = processed;
    return ok;
}

// Test aid for tween_test 1, in which no points are moved and the second run should thus repeat
// the first. It compares the routine's quads one by one in drawing order, so a single extra quad
// shifts all that follow and shows as many changes.
void ZarnUnit::compare_with_first_run(const TweenSnapshot& a) {
    TweenState& t = tween;
    const PictureRecord& first = pictures.records[std::size_t(a.bank & 1)];
    const PictureRecord& second = pictures.second_run_record;
    if (a.quads_at_end < a.quads_at_entry || std::size_t(a.quads_at_end) > first.quads.size())
        return;
    const std::size_t n1 = std::size_t(a.quads_at_end - a.quads_at_entry);
    const std::size_t n = std::max(n1, second.quads.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Quads that only one side has count as changed: with 100 in the first run and 103 in the
        // second, the last three do.
        if (i >= n1 || i >= second.quads.size()) {
            ++t.stats.changed;
            continue;
        }
        const GpuQuad& u = first.quads[std::size_t(a.quads_at_entry) + i];
        const GpuQuad& v = second.quads[i];
        // Only the low 16 bits of flags and palette decide whether two quads are the same. A
        // difference in the upper bits alone still counts as unchanged and is tallied separately
        // as another cut-out box.
        bool same = (u.flags & 0xFFFF) == (v.flags & 0xFFFF) &&
                    (u.palette & 0xFFFF) == (v.palette & 0xFFFF) && u.texture == v.texture;
        for (int k = 0; k < 4 && same; ++k)
            same = u.p[k].x == v.p[k].x && u.p[k].y == v.p[k].y && u.t[k].x == v.t[k].x &&
                   u.t[k].y == v.t[k].y && u.zp[k] == v.zp[k];
        if (!same) {
            ++t.stats.changed;
            continue;
        }
        ++t.stats.unchanged;
        if (u.flags != v.flags || u.palette != v.palette) ++t.stats.other_cutout;
    }
}

void ZarnUnit::write_tween_log() {
    TweenState& t = tween;
    auto& s = t.stats;
    const InterpOptions& o = pictures.options;
    // At most one line per 300 vblanks, and only with the log option or the test on.
    if (!(o.tween_log || o.tween_test == 1) || frame_count < s.last_log_vblank + 300) return;
    // With no second run in the period, n avoids a division by zero and each turns the averages
    // into 0.
    const double n = s.second_runs ? double(s.second_runs) : 1.0;
    const double each = s.second_runs ? 1.0 : 0.0;
    std::fprintf(
        stderr,
        "TWEEN f%llu second runs %llu (%llu failed), %.2f ms of this thread each%s; runs "
        "of the loops %llu, with the picture before's points %llu, not as in the first "
        "run %llu; pictures in between drawn from it %llu; a second run: %.2f ms, the "
        "processor %.2f, of that taking the polygons %.2f and the points %.2f; waited "
        "for %llu, asked for late %llu",
        static_cast<unsigned long long>(frame_count),
        static_cast<unsigned long long>(s.second_runs), static_cast<unsigned long long>(s.failed),
        each * s.total_ms / n, t.twin.board ? " (the twin does them)" : "",
        static_cast<unsigned long long>(s.loop_runs),
        static_cast<unsigned long long>(s.with_before),
        static_cast<unsigned long long>(s.not_as_first), static_cast<unsigned long long>(s.drawn),
        each * (t.twin.board ? s.twin_ms : s.total_ms) / n, each * s.processor_ms / n,
        each * s.polygons_ms / n, each * s.points_ms / n, static_cast<unsigned long long>(s.waited),
        static_cast<unsigned long long>(s.asked_late));
    if (o.tween_test == 1)
        std::fprintf(stderr,
                     "; unchanged: %llu polygons the same as the first run's, %llu not (%llu "
                     "with another cut-out box)",
                     static_cast<unsigned long long>(s.unchanged),
                     static_cast<unsigned long long>(s.changed),
                     static_cast<unsigned long long>(s.other_cutout));
    std::fputc('\n', stderr);
    // The figures cover one period only. The reset clears last_log_vblank too, so it has to be set
    // afterwards.
    s = TweenState::Statistics{};
    s.last_log_vblank = frame_count;
}

// --- Moving the points of a loop run ---

const LoopRun* ZarnUnit::find_before_run(const LoopRun& r, bool exact_size) const {
    // Finds the run of snapshot B that drew the same object. The strict lookup wants both keys,
    // the occurrence, kind and count to agree; failing that, the loose one goes by key, kind and
    // occurrence per object, with the count required only if exact_size is set. A key of 0
    // identifies nothing and never matches.
    const TweenState& t = tween;
    if (!t.b || r.key == 0) return nullptr;
    auto& exact = const_cast<IdMap<std::uint64_t, std::int32_t>&>(t.b_by_key);
    auto& loose = const_cast<IdMap<std::uint64_t, std::int32_t>&>(t.b_by_object);
    if (auto it = exact.find(exact_run_key(r)); it != exact.end()) {
        const LoopRun& b = t.b->runs[std::size_t(it->value)];
        // The map key is a digest of several fields, so the fields themselves are compared before
        // the run is accepted. A mismatch here falls through to the loose lookup.
        if (b.key == r.key && b.second_key == r.second_key && b.occurrence == r.occurrence &&
            b.kind == r.kind && b.count == r.count)
            return &b;
    }
    if (auto it = loose.find(loose_run_key(r)); it != loose.end()) {
        const LoopRun& b = t.b->runs[std::size_t(it->value)];
        if (b.key == r.key && b.kind == r.kind && b.key_occurrence == r.key_occurrence &&
            (!exact_size || b.count == r.count))
            return &b;
    }
    return nullptr;
}

// Projects a point again and stores it where the game's loop had written it. The three words are
// the screen x and y around the centre (256, 200), then the depth: x = 10 and y = -5 at a scale of
// 4 become 296 and 180.
void ZarnUnit::write_normalised_point(const LoopRun& run, std::int32_t i, const double p[3]) {
    const double s = depth_scale(game_memory(), run.table_base, run.table_limit, p[2]);
    // Written as a negation so that a scale that is not a number is refused too. The point then
    // keeps the words the game computed.
    if (!(s > 0)) return;
    const std::uint32_t w[3] = {double_to_tms_short(p[0] * s + 256),
                                double_to_tms_short(p[1] * s + 200), double_to_tms_short(p[2])};
    const std::uint32_t at = run.output + 3 * std::uint32_t(i);
    // Unsigned subtraction does both range checks at once: an address below 0x809000 wraps to a
    // huge value and fails. The first and last words are tested so that a point lying wholly on
    // chip takes the short way.
    if (at - 0x809000u < 0x1000u && at + 2 - 0x809000u < 0x1000u) {
        for (std::uint32_t k = 0; k < 3; ++k) onchip_ram[at + k - 0x809000u] = w[k];
        return;
    }
    // Elsewhere each word is placed on its own, and one that falls in neither RAM is dropped
    // instead of reaching a device.
    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint32_t a = at + k;
        if (a < ram.size())
            ram[a] = w[k];
        else if (a >= 0x400000 && a - 0x400000 < fast_ram.size())
            fast_ram[a - 0x400000] = w[k];
    }
}

void ZarnUnit::on_loop_end_second_run() {
    TweenState& t = tween;
    const double t0 = platform::clock_ms();
    // The index advances for every run, matched or not, so one that differs does not put the
    // following ones out of step with the snapshot.
    const std::uint64_t index = t.run_index++;
    ++t.stats.loop_runs;
    move_loop_points(index);
    t.stats.points_ms += platform::clock_ms() - t0;
}

namespace {

/// The points of the run being moved, normalised, with their validity (per thread).
struct NormalisedRun {
    std::vector<std::array<double, 3>> points;
    std::vector<std::uint8_t> valid;
    std::vector<FitPair> pairs;  ///< the last fit's, of the run being moved
};

// Shared between move_loop_points, which fills it, and move_points_by, which reads it for the same
// run. Being per thread, it lets boards on different threads move points at once, and its vectors
// keep their capacity from run to run.
thread_local NormalisedRun normalised_run;

// Squared distance; the limits it is compared with are squares as well.
double distance2(const double u[3], const double v[3]) {
    return (u[0] - v[0]) * (u[0] - v[0]) + (u[1] - v[1]) * (u[1] - v[1]) +
           (u[2] - v[2]) * (u[2] - v[2]);
}

}  // namespace

/// The scene's motion from the picture before to snapshot A, found once per pair of snapshots
/// on each thread that runs second runs.
struct SceneMotionCache {
    // Compared together with the sequences, since a slot's address stays the same while its
    // contents are replaced by a later snapshot.
    const TweenSnapshot* a = nullptr;
    const TweenSnapshot* b = nullptr;
    std::uint64_t a_sequence = 0, b_sequence = 0;
    std::uint64_t boards_gone = 0;  ///< `boards_destroyed` when it was found
    std::vector<SceneCandidate> candidates;
    SceneCandidate chosen;
    double rotation[9] = {};
    std::uint8_t valid = 0;
};

namespace {
thread_local SceneMotionCache scene_motion;
/// Boards destroyed in the process. A board made where one was destroyed has its snapshots at
/// the same addresses and counts its sequences from 0 again; every thread's cache was found
/// before the destruction, so this count tells it from the new board's motion.
std::atomic<std::uint64_t> boards_destroyed{0};
}  // namespace

// Makes the cached motion of every thread stale at its next lookup. No thread can reach another's
// thread_local cache, so raising a shared count takes the place of clearing them.
void forget_scene_motions() {
    boards_destroyed.fetch_add(1, std::memory_order_acq_rel);
}

// Moves the points the loop has just written back towards the picture before. In order of
// preference it uses a rigid fit of the run's own points, the motion of a larger run of the same
// object, the scene's motion, or the shift of the centroid. Points it cannot place stay as the
// game wrote them.
void ZarnUnit::move_loop_points(std::uint64_t index) {
    TweenState& t = tween;
    const OpenLoopRun& o = t.open_run;
    const TweenSnapshot& A = *t.a;
    if (index >= A.runs.size()) {
        ++t.stats.not_as_first;
        return;
    }
    const LoopRun& a = A.runs[std::size_t(index)];
    // The second run must have produced exactly what the first did, down to each output word. If
    // not, the recorded points do not describe what is in memory, and moving them would draw
    // something else.
    bool same = a.output == o.output && a.count == std::int32_t(o.count) && a.key == o.key_ar0 &&
                a.second_key == o.key_ar1 && a.occurrence == o.pair_occurrence;
    for (std::int32_t k = 0; same && k < 3 * a.count; ++k)
        same = std::size_t(a.first_point + k) < A.points.size() &&
               read_word(a.output + std::uint32_t(k)) == A.points[std::size_t(a.first_point + k)];
    if (!same) {
        ++t.stats.not_as_first;
        return;
    }
    // From 0.9995 on, x counts as picture A itself, which the memory already holds. Test mode 1
    // wants the points untouched, and keys outside 1 to 0x7FFFFF are not used to identify an
    // object.
    if (t.x >= 0.9995f || pictures.options.tween_test == 1 || a.key == 0 || a.key >= 0x800000)
        return;
    const GameMemory m = game_memory();
    const LoopRun* b = find_before_run(a, true);
    RigidFit fit;
    NormalisedRun& n = normalised_run;
    // The fit's pairs are the points both pictures hold, normalised once for fit and move.
    if (b && rigid_fit(m, a, A.points, *b, t.b->points, fit, &n.pairs) > 0 &&
        (a.second_key == b->second_key || (a.count > 4 && fit.residual <= 5e-4))) {
        ++t.stats.with_before;
        double rx[9];
        slerp_from_identity(fit.quaternion, t.x, rx);
        const double x = t.x;
        for (const FitPair& e : n.pairs) {
            const double* p = e.now.data();
            const double* q = e.before.data();
            const std::int32_t i = e.index;
            double d[3], turned[3], fitted[3], out[3];
            for (int c = 0; c < 3; ++c) d[c] = q[c] - fit.centre_before[c];
            matrix_apply3(rx, d, turned);
            matrix_apply3(fit.rotation, d, fitted);
            // Centre and rotation are interpolated, and what the rigid fit misses is blended in by
            // x. At x = 0 the result is the earlier point, at x = 1 the present one. Without
            // rotation, on one axis with centres 10 and 20 and points 12 and 23, x = 0.5 gives 10
            // + 5 + 2 + 0.5 * (23 - 22) = 17.5.
            for (int c = 0; c < 3; ++c)
                out[c] = fit.centre_before[c] + (fit.centre_now[c] - fit.centre_before[c]) * x +
                         turned[c] + x * (p[c] - (fitted[c] + fit.centre_now[c]));
            write_normalised_point(a, i, out);
        }
        return;
    }
    // Not fitted by its own points: the object moves as its sibling or the scene does, or by
    // its centroid alone.
    const LoopRun* before = find_before_run(a, false);
    if (!before) return;
    n.points.resize(std::size_t(a.count));
    n.valid.assign(std::size_t(a.count), 0);
    double cp[3] = {};
    int valid = 0;
    for (std::int32_t i = 0; i < a.count; ++i) {
        const std::size_t ia = std::size_t(a.first_point) + 3 * std::size_t(i);
        if (ia + 3 > A.points.size() ||
            !normalise_point(m, &A.points[ia], a.table_base, a.table_limit,
                             n.points[std::size_t(i)].data()))
            continue;
        n.valid[std::size_t(i)] = 1;
        for (int c = 0; c < 3; ++c) cp[c] += n.points[std::size_t(i)][std::size_t(c)];
        ++valid;
    }
    if (valid == 0) return;
    for (double& c : cp) c /= valid;

    // The sibling is another run of the same object, with more than two points and an earlier
    // counterpart under the same second key. The largest is taken, as more points give a steadier
    // fit; on a tie the first stays.
    const LoopRun* sibling = nullptr;
    const LoopRun* sibling_before = nullptr;
    for (const LoopRun& r : A.runs) {
        if (&r == &a || r.key != a.key || r.key < 1 || r.key > 0x7FFFFF || r.count <= 2 ||
            (sibling && r.count <= sibling->count))
            continue;
        const LoopRun* c = find_before_run(r, true);
        if (c && c->second_key == r.second_key) {
            sibling = &r;
            sibling_before = c;
        }
    }
    // Once a sibling is found it decides alone. If its fit fails, the points stay at this
    // picture's positions and the scene is not tried.
    if (sibling) {
        if (rigid_fit(m, *sibling, A.points, *sibling_before, t.b->points, fit) > 0)
            move_points_by(a, {fit.rotation, &fit.quaternion, fit.centre_before, fit.centre_now});
        return;
    }

    const SceneMotionCache& scene = find_scene_motion();
    double cq[3] = {};
    int before_valid = 0;
    for (std::int32_t i = 0; i < before->count; ++i) {
        const std::size_t ib = std::size_t(before->first_point) + 3 * std::size_t(i);
        double q[3];
        if (ib + 3 > t.b->points.size() ||
            !normalise_point(m, &t.b->points[ib], before->table_base, before->table_limit, q))
            continue;
        for (int c = 0; c < 3; ++c) cq[c] += q[c];
        ++before_valid;
    }
    if (before_valid == 0) return;
    for (double& c : cq) c /= before_valid;
    // Mean squared distance of the points from their centroid, a measure of the object's size to
    // judge its step against.
    double spread = 0;
    for (std::int32_t i = 0; i < a.count; ++i)
        if (n.valid[std::size_t(i)]) spread += distance2(n.points[std::size_t(i)].data(), cp);
    spread /= valid;
    const double moved = distance2(cp, cq);
    // Without a scene motion the distance stays so large that the scene can never be the better
    // explanation below.
    double off_scene = 1e300;
    if (scene.valid) {
        double d[3], carried[3];
        for (int c = 0; c < 3; ++c) d[c] = cq[c] - scene.chosen.centre_before[c];
        matrix_apply3(scene.rotation, d, carried);
        for (int c = 0; c < 3; ++c) carried[c] += scene.chosen.centre_now[c];
        off_scene = distance2(cp, carried);
    }
    // The limit is one and a half times the object's root mean square radius, squared, plus 1. A
    // spread of 4 gives 10: a centroid step of 3 (squared 9) stays under it, one of 4 (squared 16)
    // goes over. The smaller of own step and deviation from the scene is tested.
    if (std::min(moved, off_scene) > spread * 2.25 + 1) {
        // Moved farther than its size and not with the scene: only its centroid is carried.
        ++t.stats.with_before;
        // Share of the centroid's step to take back: at x = 0.25 each point moves back by three
        // quarters of it, keeping its present shape and orientation.
        const double back = 1 - double(t.x);
        for (std::int32_t i = 0; i < a.count; ++i) {
            if (!n.valid[std::size_t(i)]) continue;
            double p[3];
            for (int c = 0; c < 3; ++c)
                p[c] = n.points[std::size_t(i)][std::size_t(c)] - (cp[c] - cq[c]) * back;
            write_normalised_point(a, i, p);
        }
    } else if (off_scene <= moved) {
        move_points_by(a, {scene.rotation, &scene.chosen.quaternion, scene.chosen.centre_before,
                           scene.chosen.centre_now});
    } else {
        ++t.stats.with_before;  // it stood still: this picture's positions
    }
}

// Takes a present point back through the motion and forward again by x. It needs no earlier point,
// only that the caller has filled normalised_run for this same run. Without rotation, with centres
// 10 and 20, a point at 23 and x = 0.5, it gives 15 + 3 = 18.
void ZarnUnit::move_points_by(const LoopRun& a, const RigidMotion& motion) {
    // x = 0 puts a point where the motion says it was; x = 1 leaves it where it is.
    TweenState& t = tween;
    ++t.stats.with_before;
    const double x = t.x;
    double rx[9];
    slerp_from_identity(*motion.quaternion, x, rx);
    const NormalisedRun& n = normalised_run;
    for (std::int32_t i = 0; i < a.count; ++i) {
        if (!n.valid[std::size_t(i)]) continue;
        double d[3], back[3], turned[3], p[3];
        for (int c = 0; c < 3; ++c) d[c] = n.points[std::size_t(i)][std::size_t(c)] - motion.now[c];
        // For a rotation the transpose is the inverse, so this undoes the full turn; the partial
        // turn below then starts from the orientation before. With another kind of matrix x = 1
        // would not return the point itself.
        matrix_apply_transposed3(motion.rotation, d, back);
        matrix_apply3(rx, back, turned);
        for (int c = 0; c < 3; ++c)
            p[c] = motion.before[c] + (motion.now[c] - motion.before[c]) * x + turned[c];
        write_normalised_point(a, i, p);
    }
}

// Needs both snapshots set; its caller has already found an earlier run, which proves it. A search
// that found no motion is cached too, with valid at 0, so it is not repeated for each object of
// the same pair.
const SceneMotionCache& ZarnUnit::find_scene_motion() {
    const TweenState& t = tween;
    SceneMotionCache& s = scene_motion;
    const std::uint64_t gone = boards_destroyed.load(std::memory_order_acquire);
    if (s.a == t.a && s.a_sequence == t.a->sequence && s.b == t.b &&
        s.b_sequence == t.b->sequence && s.boards_gone == gone)
        return s;
    s.a = t.a;
    s.b = t.b;
    s.a_sequence = t.a->sequence;
    s.b_sequence = t.b->sequence;
    s.boards_gone = gone;
    s.candidates.clear();
    s.valid = 0;
    const GameMemory m = game_memory();
    auto match = [&](const LoopRun& r) -> const LoopRun* {
        // Only runs of at least eight points with a counterpart of equal size and second key take
        // part, since small ones fit too many motions.
        if (r.count <= 7 || r.key < 1 || r.key > 0x7FFFFF) return nullptr;
        const LoopRun* c = find_before_run(r, true);
        return c && c->second_key == r.second_key ? c : nullptr;
    };
    std::size_t eligible = 0;
    for (const LoopRun& r : t.a->runs)
        if (match(r)) ++eligible;
    // Thins the candidates out to limit the number of fits: 200 eligible runs give a step of 4 and
    // 50 fits. Below 96 the step is 1 and each one is fitted, so 95 is the most there can be.
    const std::size_t step = std::max<std::size_t>(1, eligible / 48);
    std::size_t e = 0;
    for (const LoopRun& r : t.a->runs) {
        const LoopRun* c = match(r);
        // The counter advances only for eligible runs, because a missing match ends the condition
        // first; the step therefore counts matches, not all runs.
        if (!c || e++ % step != 0) continue;
        RigidFit fit;
        if (rigid_fit(m, r, t.a->points, *c, t.b->points, fit) >= 8 && fit.residual <= 0.01)
            s.candidates.push_back(scene_candidate(fit));
    }
    const int chosen = choose_scene_motion(s.candidates);
    if (chosen >= 0) {
        s.chosen = s.candidates[std::size_t(chosen)];
        const auto& q = s.chosen.quaternion;
        rotation_of_quaternion(q[0], q[1], q[2], q[3], s.rotation);
        s.valid = 1;
    }
    return s;
}

// --- The third game's object matrices ---

void ZarnUnit::on_object_matrix(std::uint8_t kind) {
    // Does for is_krayle boards what the loop hooks do for the others, but on the object's
    // transform before its points are projected. While a snapshot is open it records the
    // transform; in a second run it replaces it by one between the two pictures.
    TweenState& t = tween;
    const InterpOptions& o = pictures.options;
    if (!o.interpolate || !o.tween || draw_routine_entry < 0) return;
    const bool recording = !second_run_active && t.current_slot >= 0 &&
                           pictures.snapshots[std::size_t(t.current_slot)].open;
    if (!recording && !second_run_active) return;
    TmsCore& c = *cpu;
    auto reg = [&](int n) { return std::uint32_t(c.m_r[n].mantissa); };
    auto freg = [&](int n) { return tms_to_double(&c.m_r[n]); };
    // Any other register set-up is not taken for an object, and is skipped before the counts move,
    // in both passes alike.
    if (std::uint64_t(reg(tms_reg::RC)) + 1 > 682 || reg(tms_reg::IR1) != 2) return;
    LoopRun run;
    run.key = reg(tms_reg::AR6);
    run.second_key = reg(tms_reg::AR1);
    run.output = reg(tms_reg::AR3);
    run.count = std::int32_t(reg(tms_reg::RC) + 1);
    run.kind = kind;
    auto read_matrix = [&](std::uint32_t at, bool position) {
        run.matrix_address = at;
        // Three rows of four words: the first three of each are the rotation part, the fourth the
        // position. Position component i is thus at word 4 * i + 3, and the last one at word 11.
        for (std::uint32_t i = 0; i < 3; ++i) {
            for (std::uint32_t j = 0; j < 3; ++j)
                run.matrix[3 * i + j] = tms_word_to_double(read_word(at + 4 * i + j));
            if (position) run.position[i] = tms_word_to_double(read_word(at + 4 * i + 3));
        }
    };
    // The kind tells where the transform is. With bit 3 it is a matrix in memory that includes the
    // position, plus R7. With bit 2 it is three register values and no matrix. Otherwise the upper
    // four bits number the register that points to the matrix, and R4 to R6 hold the position.
    if (kind & 0x08) {
        read_matrix(game_word(0x1120C), true);
        run.values[0] = freg(tms_reg::R7);
    } else if (kind & 0x04) {
        run.values[0] = freg(tms_reg::R7);
        run.values[1] = freg(tms_reg::R4);
        run.values[2] = freg(tms_reg::R5);
    } else {
        read_matrix(reg(kind >> 4), false);
        run.position[0] = freg(tms_reg::R4);
        run.position[1] = freg(tms_reg::R5);
        run.position[2] = freg(tms_reg::R6);
    }
    const std::uint64_t pair =
        ((std::uint64_t(run.second_key) ^ (std::uint64_t(run.key) << 28)) << 4) ^ (kind & 0x0C);
    const std::uint64_t object = std::uint64_t(kind) ^ (std::uint64_t(run.key) << 8);
    // Counted while recording and in the second run alike, so that the same object gets the same
    // occurrence in both and exact_run_key can find it.
    run.occurrence = t.pair_counts.insert(pair, 0).first->value++;
    run.key_occurrence = t.object_counts.insert(object, 0).first->value++;
    if (recording) {
        pictures.snapshots[std::size_t(t.current_slot)].runs.push_back(run);
        return;
    }
    ++t.run_index;
    ++t.stats.loop_runs;
    const auto it = t.a_by_key.find(exact_run_key(run));
    const LoopRun* a = it == t.a_by_key.end() ? nullptr : &t.a->runs[std::size_t(it->value)];
    // The key found in the map is only a digest, so the fields are checked one by one before
    // snapshot A's run is trusted to be the same object.
    if (!a || a->kind != run.kind || a->second_key != run.second_key || a->count != run.count ||
        a->key != run.key || a->occurrence != run.occurrence) {
        ++t.stats.not_as_first;
        return;
    }
    if (t.x >= 0.9995f || o.tween_test == 1 || a->key == 0) return;
    const LoopRun* b = find_before_run(*a, false);
    if (!b) return;
    const double x = t.x;
    auto lerp = [x](double before, double now) { return before + (now - before) * x; };
    auto set_reg = [&](int n, double v) { double_to_tms_reg(&c.m_r[n], v); };
    // With no matrix to turn, the three values are interpolated straight in the registers the game
    // is about to use.
    if (kind & 0x04) {
        set_reg(tms_reg::R7, lerp(b->values[0], a->values[0]));
        set_reg(tms_reg::R4, lerp(b->values[1], a->values[1]));
        set_reg(tms_reg::R5, lerp(b->values[2], a->values[2]));
        ++t.stats.with_before;
        return;
    }
    double moved = 0, far = 0;
    for (int i = 0; i < 3; ++i) {
        moved += (a->position[i] - b->position[i]) * (a->position[i] - b->position[i]);
        far += a->position[i] * a->position[i];
    }
    // Too long a step means another object or a jump, and the transform stays as it is. Up to half
    // the distance from the origin is always accepted, and near the origin up to 2000: for an
    // object 10000 away the limit is the root of 29,000,000, about 5385.
    if (moved > far * 0.25 + 4000000.0) return;
    double r[9];
    interpolate_transform(b->matrix, a->matrix, x, r);
    // Only where game memory holds the words: 0x600000 is the polygon queue, others devices.
    const std::uint32_t m = a->matrix_address;
    auto held = [&](std::uint32_t w) {
        return w < ram.size() || (w >= 0x400000 && w - 0x400000 < fast_ram.size()) ||
               w - 0x809000u < 0x1000u;
    };
    // The matrix spans twelve words, so its first and last are tested. If either lies outside,
    // nothing is written to memory.
    const bool writable = held(m) && held(m + 11);
    if (writable)
        for (std::uint32_t i = 0; i < 3; ++i)
            for (std::uint32_t j = 0; j < 3; ++j)
                write_game_word(m + 4 * i + j, double_to_tms_short(r[3 * i + j]));
    double p[3];
    for (int i = 0; i < 3; ++i) p[i] = lerp(b->position[i], a->position[i]);
    // The position goes back to where it was read from: into the matrix's fourth column for this
    // kind, into R4 to R6 for the others.
    if (kind & 0x08) {
        if (writable)
            for (std::uint32_t i = 0; i < 3; ++i)
                write_game_word(m + 4 * i + 3, double_to_tms_short(p[i]));
        set_reg(tms_reg::R7, lerp(b->values[0], a->values[0]));
    } else {
        set_reg(tms_reg::R4, p[0]);
        set_reg(tms_reg::R5, p[1]);
        set_reg(tms_reg::R6, p[2]);
    }
    ++t.stats.with_before;
}

// On-chip words go straight into the array, all others through write_word. During a second run on
// this board these changes are undone with the rest of memory, as restore_kept_memory compares
// every page.
void ZarnUnit::write_game_word(std::uint32_t address, std::uint32_t value) {
    if (address - 0x809000u < 0x1000u)
        onchip_ram[address - 0x809000u] = value;
    else
        write_word(address, value);
}
