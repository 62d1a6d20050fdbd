// The analysis of the game's drawing routine: loops, routine, loop runs and point identities.

#include "interp/routine.h"

#include "cpu/tms/tms_float.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The exact word of ASH -4 into IR1. The first scan looks for this word alone, and the second,
// which ignores the register field, leaves it out so that the two patterns do not overlap.
constexpr std::uint32_t kAshIr1 = 0x03F2FFFC;
constexpr std::uint32_t kCall = 0x62000000;
// Bounds the two CALL scans of find_drawing_routine. The loop scan has its own limit.
constexpr std::size_t kProgramEnd = 0x20000;

bool is_rptb(std::uint32_t w) {
    return (w >> 24) == 0x64;
}

/// Appends loops of one pattern; returns false once the table is full.
template <typename Match>
void scan_pattern(const std::uint32_t* ram, std::size_t words, ProjectionLoops& loops, int& found,
                  std::uint8_t other, Match match) {
    // Starting at 96 keeps the backward search below within RAM, and stopping at 16 keeps `found`
    // within the loop table.
    for (std::size_t k = 96; k <= 0x1FFFD && k < words && found < 16; ++k) {
        if (!match(ram[k])) continue;
        const auto ki = static_cast<std::int64_t>(k);
        // Walks back from the match to the nearest RPTB whose block still covers it. An RPTB whose
        // block ends before the match is passed over, so an enclosing block further up can still
        // be found.
        for (std::int64_t l = ki; l > ki - 96 && l > 0; --l) {
            const std::uint32_t w = ram[static_cast<std::size_t>(l)];
            if (!is_rptb(w)) continue;
            // The low 24 bits give the last address of the repeated block, so the stored end is
            // one more. With a match at 0x1000, an RPTB at 0x0FF0 that names 0x1005 gives start
            // 0x0FF0 and end 0x1006.
            const std::int64_t a = w & 0xFFFFFF;
            if (a < ki || a > l + 128) continue;
            bool known = false;
            // Two matches inside one block give a single entry. Because both scans share the
            // table, a block recorded by the first pattern keeps its `other_register` of 0 even
            // when the second pattern also matches in it.
            for (int i = 0; i < found; ++i) known = known || loops[std::size_t(i)].start == l;
            if (!known)
                loops[std::size_t(found++)] = {static_cast<std::int32_t>(l),
                                               static_cast<std::int32_t>(k),
                                               static_cast<std::int32_t>(a + 1), other};
            break;
        }
    }
}

}  // namespace

std::uint32_t GameMemory::word(std::uint32_t address) const {
    // The unsigned subtraction wraps for addresses below 0x809000, so one comparison checks both
    // ends of the block. The fast RAM test needs its explicit lower bound because it compares with
    // a variable size.
    if (on_chip && address - 0x809000u < 0x1000u) return on_chip[address - 0x809000u];
    if (address < ram_words) return ram[address];
    if (address >= 0x400000 && address - 0x400000u < fast_words)
        return fast_ram[address - 0x400000];
    return 0xDEADBEEF;
}

double game_float_value(std::uint32_t word) {
    TmsRegister r;
    tms_float::from_memory(&r, word);
    return tms_to_double(&r);
}

ProjectionLoops find_projection_loops(const std::uint32_t* ram, std::size_t words) {
    ProjectionLoops loops{};
    int found = 0;
    // The order matters: IR1 loops take the table's places first, and the second scan goes on from
    // the same `found`. Entries left over keep start -1, which the other functions read as empty.
    scan_pattern(ram, words, loops, found, 0, [](std::uint32_t w) { return w == kAshIr1; });
    // The mask drops the five register bits, so this matches ASH -4 into any register but IR1.
    scan_pattern(ram, words, loops, found, 1,
                 [](std::uint32_t w) { return (w & 0xFFE0FFFF) == 0x03E0FFFC && w != kAshIr1; });
    return loops;
}

std::int32_t lowest_loop_start(const ProjectionLoops& loops) {
    // All ones serves as "none found", since it loses every unsigned minimum to a real start.
    std::uint32_t d = 0xFFFFFFFF;
    for (const ProjectionLoop& l : loops)
        if (l.start >= 0) d = std::min(d, static_cast<std::uint32_t>(l.start));
    return d == 0xFFFFFFFF ? -1 : static_cast<std::int32_t>(d);
}

DrawingRoutine find_drawing_routine(const std::uint32_t* ram, std::size_t words,
                                    const ProjectionLoops& loops, std::int32_t preset,
                                    bool search) {
    DrawingRoutine out;
    const std::size_t end = std::min(words, kProgramEnd);
    std::int32_t routine = preset;
    const std::int32_t d = lowest_loop_start(loops);
    // A preset of 0 or more skips the search and goes straight to collecting call sites.
    if (routine < 0 && search && d >= 0) {
        // One pass counts the CALL targets of the window [d - 1023, d], each up to two.
        std::array<std::uint8_t, 1024> calls{};
        for (std::size_t k = 64; k < end; ++k) {
            const std::uint32_t w = ram[k];
            if ((w >> 24) != 0x62) continue;
            const std::int64_t a = w & 0xFFFFFF;
            if (a <= d && a > std::int64_t(d) - 1024) {
                std::uint8_t& n = calls[std::size_t(d - a)];
                // Saturates at two, because only "none", "one" and "several" matter below. A plain
                // 8-bit count would wrap, and 257 calls would look like one.
                if (n < 2) ++n;
            }
        }
        // Goes down from the lowest loop start, since the routine's entry is expected at or before
        // its loops. The bound on d - i keeps the index within `calls`.
        for (std::int32_t i = d; i > 64 && d - i < 1024; --i) {
            const std::uint8_t n = calls[std::size_t(d - i)];
            if (n == 1) routine = i;
            // The nearest called address ends the search whether or not it qualifies. With counts
            // 0, 0, 2, 1 going down, the 2 stops it and no routine is found.
            if (n != 0) break;
        }
    }
    // With no candidate, the result keeps its defaults: every address is -1 and the count is 0.
    if (routine < 0) return out;
    out.candidate = routine;
    const std::uint32_t call = kCall | (static_cast<std::uint32_t>(routine) & 0xFFFFFF);
    // Matches the whole CALL word of this one target. A routine the search found has exactly one
    // such word, because the same range was counted above, so none or several can only come from a
    // preset.
    for (std::size_t k = 64; k < end; ++k) {
        if (ram[k] != call) continue;
        // A call returns to the word after it. Only the first four returns are stored, but the
        // count goes on so that too many calls can be told from four.
        if (out.calls < 4) out.returns[std::size_t(out.calls)] = static_cast<std::int32_t>(k + 1);
        ++out.calls;
    }
    // On failure the partly filled returns are cleared, while `candidate` and `calls` stay to show
    // which address was tried and how many calls it had.
    if (out.calls >= 1 && out.calls <= 4)
        out.routine = routine;
    else
        out.returns = {-1, -1, -1, -1};
    return out;
}

std::string projection_loops_line(const ProjectionLoops& loops) {
    std::string s = "Projection loops:";
    char b[16];
    // Prints all sixteen entries, and an empty one appears as FFFFFFFF. That widest form takes ten
    // bytes with its space and terminator, so it fits the buffer.
    for (const ProjectionLoop& l : loops) {
        std::snprintf(b, sizeof b, " %06X", static_cast<unsigned>(l.start));
        s += b;
    }
    return s + "\n";
}

std::string drawing_routine_line(const DrawingRoutine& r, const ProjectionLoops& loops,
                                 bool with_loops) {
    char b[160];
    std::snprintf(b, sizeof b,
                  "Drawing routine: %06X, returns to %06X %06X %06X %06X (%d calls); the loops "
                  "end before",
                  static_cast<unsigned>(r.routine), static_cast<unsigned>(r.returns[0]),
                  static_cast<unsigned>(r.returns[1]), static_cast<unsigned>(r.returns[2]),
                  static_cast<unsigned>(r.returns[3]), r.calls);
    std::string s = b;
    for (const ProjectionLoop& l : loops) {
        if (!with_loops || l.start < 0) continue;
        std::snprintf(b, sizeof b, " %06X", static_cast<unsigned>(l.end));
        s += b;
    }
    return s + "\n";
}

int loop_table_register(const GameMemory& m, std::int32_t ash) {
    // Accepts operand bytes 0x80 to 0x87, the *+ARn(IR1) form, whose low three bits are the
    // register number: 0x85 means AR5.
    auto indirect = [](std::uint32_t byte) { return (byte & 0xF8) == 0x80; };
    for (std::int32_t a = ash + 1; a <= ash + 3; ++a) {
        const std::uint32_t w = m.word(static_cast<std::uint32_t>(a));
        const std::uint32_t lo = w & 0xFF, hi = (w >> 8) & 0xFF;
        // These instruction forms carry two operand bytes. The low one is tried first, so it wins
        // when both are indirect through IR1.
        if ((w & 0xFF800000) == 0x24800000 || (w >= 0x80000000 && w <= 0x83FFFFFF)) {
            if (indirect(lo)) return int(lo & 7);
            if (indirect(hi)) return int(hi & 7);
        } else if ((w >> 21) == 0x52) {
            // In this form only bits 8 to 15 are tested as the operand byte.
            if (indirect(hi)) return int(hi & 7);
        }
    }
    return 2;
}

std::int32_t loop_table_limit(const GameMemory& m, std::int32_t address, bool ir1_only) {
    const std::uint32_t w = m.word(static_cast<std::uint32_t>(address));
    // The strict form fixes the destination register to IR1, while the loose mask leaves the
    // register bits out of the comparison.
    const bool cmpi = ir1_only ? (w & 0xFFFF0000) == 0x04F20000 : (w & 0xFFE00000) == 0x04E00000;
    // The cast through 16 bits keeps the sign: an immediate of 0x0FFF gives 4095 and 0xFFFF gives
    // -1.
    return cmpi ? static_cast<std::int16_t>(w & 0xFFFF) : 4999;
}

double depth_scale(const GameMemory& m, std::uint32_t base, std::int32_t limit, double z) {
    // Written as a negation so that NaN fails too. This also keeps the integer conversion below in
    // range. Callers take a scale of 0 as "cannot be projected".
    if (!(std::fabs(z) < 1e9)) return 0;
    // Floors rather than truncates, so negative depths round down: z = 100 gives entry 6 and z =
    // -20 gives entry -2.
    std::int64_t i = static_cast<std::int64_t>(std::floor(std::floor(z) * 0.0625));
    // Entries up to 80 before the base are allowed. The upper limit is applied last, so it wins if
    // it lies below -80.
    if (i < -80) i = -80;
    if (i > limit) i = limit;
    // The unsigned addition wraps, which makes a negative index step back from the base.
    const std::uint32_t a = base + static_cast<std::uint32_t>(i);
    const std::uint32_t w = a < m.ram_words ? m.ram[a] : (m.peek ? m.peek(a) : m.word(a));
    return game_float_value(w);
}

void note_loop_run(RecentLoopRuns& runs, const LoopStartRegisters& r, std::int32_t occurrence,
                   std::int32_t table_limit) {
    // Shifts from the oldest end so that no run is overwritten before it has been copied. The
    // oldest one drops out.
    for (std::size_t i = runs.size() - 1; i > 0; --i) runs[i] = runs[i - 1];
    RecentLoopRun& n = runs[0];
    // The reset matters as much as the new values: it clears the object index, the bank and the
    // try count, so the run starts with no object in the record.
    n = RecentLoopRun{};
    n.object = r.ar1;
    n.output = r.ar3;
    n.table_base = r.ar2;
    // 0 stands for "no second address", and identify_loop_points turns it into an extra object
    // flag.
    n.second = r.ar0 >= 0x800000 ? 0 : r.ar0;
    n.occurrence = occurrence;
    // An upper estimate of the points the run may write, since the real number is not known here.
    // The hardware repeats a block RC + 1 times, so RC = 9 allows 28 points.
    std::int64_t capacity = (std::int64_t(r.rc) + 1) * 2 + 8;
    // Output in the upper on-chip half must end before 0x80A000, with three words to a point. From
    // 0x809FF0, 16 words remain and the capacity is at most 5.
    if (r.ar3 >= 0x809800 && r.ar3 <= 0x809FFF)
        capacity = std::min<std::int64_t>(capacity, (0x80A000 - std::int64_t(r.ar3)) / 3);
    n.capacity = static_cast<std::int32_t>(capacity);
    n.table_limit = table_limit;
}

// Works in three stages: check that the registers really describe this polygon, find the run that
// wrote its points, then store those points in the run's object. Every failure returns false with
// `object_out` at 0 and `point_out` untouched.
bool identify_loop_points(const std::uint16_t* polygon, const PointRegisters& regs,
                          const GameMemory& m, RecentLoopRuns& runs, PictureRecord& record,
                          int recording_bank, std::int32_t* object_out, std::int16_t point_out[4]) {
    *object_out = 0;
    std::array<std::uint32_t, 4> address{};
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t offset = regs.offsets[std::size_t(c)];
        if (offset > 0xC00) return false;
        const std::uint32_t a = regs.base + offset;
        const auto x = static_cast<std::int16_t>(polygon[2 + 2 * c]);
        const auto y = static_cast<std::int16_t>(polygon[3 + 2 * c]);
        // The polygon holds whole coordinates while the points are game floats, so they are
        // compared after flooring: 131.7 matches 131. One differing corner rejects the polygon.
        if (std::floor(game_float_value(m.word(a))) != x ||
            std::floor(game_float_value(m.word(a + 1))) != y)
            return false;
        address[std::size_t(c)] = a;
    }
    RecentLoopRun* run = nullptr;
    // Runs are stored newest first, so if a buffer was reused the latest run that covers all four
    // corners is chosen.
    for (RecentLoopRun& r : runs) {
        // Unfilled entries have capacity 0 and follow the filled ones, so the search can end here.
        if (r.capacity <= 0) return false;
        bool all = true;
        for (const std::uint32_t a : address) {
            // Signed 64-bit arithmetic keeps an address before the output negative instead of
            // wrapping to a large offset.
            const std::int64_t d = std::int64_t(a) - std::int64_t(r.output);
            // The offset must be a multiple of three, so that it names the x word of a point and
            // not its y or z.
            all = all && d >= 0 && d < 3 * std::int64_t(r.capacity) && d % 3 == 0;
        }
        if (all) {
            run = &r;
            break;
        }
    }
    if (!run || !record.recording || record.objects.size() > 20000) return false;

    // The run's object index is valid only for the record it was made in. The bank, the range and
    // the object address are all checked before it is used again.
    const bool current =
        run->bank == recording_bank && run->object_index >= 0 &&
        std::size_t(run->object_index) < record.objects.size() &&
        record.objects[std::size_t(run->object_index)].object_address == run->object;
    if (!current) {
        // Counts the objects made for this run, so a buffer that keeps changing cannot fill the
        // record without end.
        if (++run->tries > 12) return false;
        PictureObject o;
        o.object_address = run->object;
        o.source_address = run->second;
        // project_object_point reads these fields back: for a loop object, `second_address` is the
        // base of the depth table and `game_word` its upper limit.
        o.second_address = run->table_base;
        o.first_point = static_cast<std::int32_t>(record.point_valid.size());
        o.point_count = static_cast<std::uint32_t>(run->capacity);
        o.occurrence = run->occurrence;
        o.flags = run->second == 0 ? 0x30 : 0x10;
        o.game_word = run->table_limit;
        const std::size_t n = static_cast<std::size_t>(run->capacity);
        // The four arrays grow together by 3, 2, 3 and 1 entries a point, so one point number
        // indexes them all. `first_point` was taken before this growth.
        record.points.resize(record.points.size() + 3 * n, 0.0f);
        record.point_screen.resize(record.point_screen.size() + 2 * n, 0.0f);
        record.point_space.resize(record.point_space.size() + 3 * n, 0.0f);
        record.point_valid.resize(record.point_valid.size() + n, 0);
        run->object_index = static_cast<std::int32_t>(record.objects.size());
        run->bank = recording_bank;
        record.objects.push_back(o);
    }
    // Taken after the push_back above, which may move the vector's elements.
    const PictureObject& o = record.objects[std::size_t(run->object_index)];
    bool stale = false, bad = false;
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t a = address[std::size_t(c)];
        // Three words make a point, so an address 12 words past the output is point 4 of the
        // object.
        const std::size_t p = std::size_t(o.first_point) + (a - run->output) / 3;
        std::uint32_t w[3];
        for (std::uint32_t k = 0; k < 3; ++k) w[k] = m.word(a + k);
        // The record keeps the game's three words as they were, bit for bit.
        float* stored = &record.points[3 * p];
        // Marks: 0 is not stored yet, 1 is usable and 2 is stored but impossible to normalise. A
        // stored point is compared rather than overwritten, because earlier polygons may already
        // refer to it.
        if (record.point_valid[p] != 0) {
            stale = stale || std::memcmp(stored, w, sizeof w) != 0;
            bad = bad || record.point_valid[p] != 1;
            continue;
        }
        std::memcpy(stored, w, sizeof w);
        const double x = game_float_value(w[0]), y = game_float_value(w[1]),
                     z = game_float_value(w[2]);
        const double s = (std::fabs(x) < 1e6 && std::fabs(y) < 1e6)
                             ? depth_scale(m, run->table_base, run->table_limit, z)
                             : 0.0;
        // Undoes the projection around the centre (256, 200). With x = 356 and s = 0.5 the stored
        // value is 200, and project_object_point turns it back into 200 * 0.5 + 256 = 356.
        if (s > 0) {
            record.point_space[3 * p] = static_cast<float>((x - 256) / s);
            record.point_space[3 * p + 1] = static_cast<float>((y - 200) / s);
            record.point_space[3 * p + 2] = static_cast<float>(z);
            record.point_screen[2 * p] = static_cast<float>(x);
            record.point_screen[2 * p + 1] = static_cast<float>(y);
            record.point_valid[p] = 1;
        } else {
            record.point_valid[p] = 2;
            bad = true;
        }
    }
    // The game has written other points into the buffer since they were stored. Dropping the index
    // makes the next polygon of this run start a new object; this polygon stays unidentified.
    if (stale) {
        run->object_index = -1;
        return false;
    }
    // An unusable corner rejects only this polygon. The object stays current for others.
    if (bad) return false;
    *object_out = run->object_index + 1;
    for (int c = 0; c < 4; ++c)
        point_out[c] = static_cast<std::int16_t>((address[std::size_t(c)] - run->output) / 3);
    return true;
}

std::int32_t krayle_point_slot(std::uint32_t a, std::uint32_t list_base) {
    if (a >= 0x809800 && a <= 0x809FFF) return std::int32_t(a - 0x809800);
    // The list's ids start at 2048, after the on-chip ones. With the list at 0x12000, address
    // 0x12006 gives 2054.
    if (list_base < 0x10000 || list_base > 0x1EFFF || a < list_base || a - list_base > 2047)
        return -1;
    return std::int32_t(a - list_base + 2048);
}

std::int32_t krayle_point_id(const GameMemory& m, std::uint32_t a) {
    // On-chip points need no list base, so they are answered without reading the word at 0x11202.
    if (a >= 0x809800 && a <= 0x809FFF) return std::int32_t(a - 0x809800);
    return krayle_point_slot(a, m.word(0x11202));
}

bool identify_krayle_points(const std::uint16_t* polygon,
                            const std::array<std::uint32_t, 4>& addresses, const GameMemory& m,
                            const KraylePointTables& t, std::int32_t* object_out,
                            std::int16_t point_out[4]) {
    *object_out = 0;
    constexpr std::size_t kIds = 4096;
    // Point ids run from 0 to 4095, so these size checks are what make the table lookups below
    // stay in range.
    if (!t.object || !t.point || !t.screen_x || !t.screen_y || t.object->size() != kIds ||
        t.point->size() != kIds || t.screen_x->size() < kIds || t.screen_y->size() < kIds)
        return false;
    std::int32_t id[4], px[4], py[4];
    for (std::size_t c = 0; c < 4; ++c) {
        id[c] = krayle_point_id(m, addresses[c]);
        if (id[c] < 0) return false;
        // Unlike in identify_loop_points, these words are compared as integers, without conversion
        // from the game's float format.
        px[c] = static_cast<std::int32_t>(m.word(addresses[c]));
        py[c] = static_cast<std::int32_t>(m.word(addresses[c] + 1));
    }
    std::int32_t object = -1;
    std::int16_t point[4];
    for (int c = 0; c < 4; ++c) {
        const std::int32_t x = static_cast<std::int16_t>(polygon[2 + 2 * c]);
        const std::int32_t y = static_cast<std::int16_t>(polygon[3 + 2 * c]);
        // The game may hand its corners in another order than its points.
        int k = px[c] == x && py[c] == y ? c : -1;
        // The point at the corner's own place is preferred. Otherwise the first one with the same
        // position is taken, so corners at equal positions may share a point.
        for (int j = 0; j < 4 && k < 0; ++j)
            if (px[j] == x && py[j] == y) k = j;
        if (k < 0) return false;
        const std::size_t p = std::size_t(id[k]);
        const std::int32_t o = (*t.object)[p];
        // The position in the tables must agree with the polygon too, which rejects entries left
        // by another point with the same id. All four corners must belong to one object.
        if (o < 0 || std::floor(double((*t.screen_x)[p])) != x ||
            std::floor(double((*t.screen_y)[p])) != y || (object >= 0 && o != object))
            return false;
        object = o;
        point[c] = static_cast<std::int16_t>((*t.point)[p] & 0xFFFF);
    }
    *object_out = object + 1;
    // Copied only after every corner has passed, so a failure leaves the caller's array unchanged.
    for (int c = 0; c < 4; ++c) point_out[c] = point[c];
    return true;
}

// --- Fits ---

std::uint64_t exact_run_key(const LoopRun& r) {
    // Only bits 2 and 3 of the kind take part. The fields are joined by XOR and may overlap, so
    // equal keys do not prove equal runs.
    const std::uint64_t k = (std::uint64_t(r.kind) & 0x0C) ^ (std::uint64_t(r.key) << 4);
    return (((k << 20) ^ std::uint64_t(r.second_key)) << 8) ^
           static_cast<std::uint64_t>(std::int64_t(r.occurrence));
}

std::uint64_t loose_run_key(const LoopRun& r) {
    // Leaves out the second key and counts by `key_occurrence`, so a run can still be matched when
    // its second key has changed.
    return ((std::uint64_t(r.key) << 32) | (std::uint64_t(r.kind) << 24)) ^
           static_cast<std::uint64_t>(std::int64_t(r.key_occurrence));
}

bool normalise_point(const GameMemory& m, const std::uint32_t w[3], std::uint32_t base,
                     std::int32_t limit, double out[3]) {
    const double x = game_float_value(w[0]), y = game_float_value(w[1]), z = game_float_value(w[2]);
    if (!(std::fabs(x) < 1e6) || !(std::fabs(y) < 1e6)) return false;
    const double s = depth_scale(m, base, limit, z);
    // Fails before writing `out`, so a rejected point leaves it untouched.
    if (!(s > 0)) return false;
    out[0] = (x - 256) / s;
    out[1] = (y - 200) / s;
    out[2] = z;
    return true;
}

std::array<double, 4> fit_rotation_quaternion(const double S[9]) {
    const double xx = S[0], xy = S[1], xz = S[2], yx = S[3], yy = S[4], yz = S[5], zx = S[6],
                 zy = S[7], zz = S[8];
    // Horn's method: the best rotation is the eigenvector of this symmetric matrix with the
    // largest eigenvalue. The signs depend on S having the earlier points as rows and the current
    // ones as columns.
    double n[4][4] = {{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                      {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                      {zx - xz, xy + yx, yy - xx - zz, yz + zy},
                      {xy - yx, zx + xz, yz + zy, zz - xx - yy}};
    // Collects the Jacobi rotations; its columns end up as the eigenvectors.
    double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int sweep = 0; sweep < 24; ++sweep) {
        double off = 0, total = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                total += n[i][j] * n[i][j];
                if (i != j) off += n[i][j] * n[i][j];
            }
        // The test is relative to the matrix's size, so the scale of the points does not matter.
        // An all-zero matrix stops at once and yields the identity.
        if (off <= 1e-26 * total) break;
        for (int p = 0; p < 3; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (std::fabs(n[p][q]) < 1e-300) continue;
                // Picks the smaller of the two angles that zero n[p][q], at most 45 degrees, which
                // keeps the iteration stable. Equal diagonal entries give theta = 0 and t = 1.
                const double theta = (n[q][q] - n[p][p]) / (2 * n[p][q]);
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {
                    const double a = n[k][p], b = n[k][q];
                    n[k][p] = c * a - s * b;
                    n[k][q] = s * a + c * b;
                }
                // Columns were rotated first and rows follow. Both are needed to keep the matrix
                // symmetric and its eigenvalues unchanged.
                for (int k = 0; k < 4; ++k) {
                    const double a = n[p][k], b = n[q][k];
                    n[p][k] = c * a - s * b;
                    n[q][k] = s * a + c * b;
                }
                for (int k = 0; k < 4; ++k) {
                    const double a = v[k][p], b = v[k][q];
                    v[k][p] = c * a - s * b;
                    v[k][q] = s * a + c * b;
                }
            }
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (n[i][i] > n[best][best]) best = i;
    std::array<double, 4> q{v[0][best], v[1][best], v[2][best], v[3][best]};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(len > 0)) return {1, 0, 0, 0};
    for (double& c : q) c /= len;
    // q and -q are the same rotation. Choosing w >= 0 makes slerp_from_identity take the shorter
    // way.
    if (q[0] < 0)
        for (double& c : q) c = -c;
    return q;
}

void slerp_from_identity(const std::array<double, 4>& q, double x, double out[9]) {
    // This is half the rotation's angle. The clamp keeps rounding just above 1 from making acos
    // return NaN. For a 60 degree turn the angle is 30, and x = 0.5 gives 15, a turn of 30
    // degrees.
    const double angle = std::acos(std::min(std::max(q[0], -1.0), 1.0));
    const double s = std::sin(angle);
    // Near the identity the axis cannot be recovered by dividing by the sine, so no rotation is
    // returned.
    if (s > 1e-9) {
        const double f = std::sin(angle * x) / s;
        rotation_of_quaternion(std::cos(angle * x), q[1] * f, q[2] * f, q[3] * f, out);
    } else {
        rotation_of_quaternion(1, 0, 0, 0, out);
    }
}

int rigid_fit(const GameMemory& m, const LoopRun& a, const std::vector<std::uint32_t>& pa,
              const LoopRun& b, const std::vector<std::uint32_t>& pb, RigidFit& out,
              std::vector<FitPair>* pairs_out) {
    out = RigidFit{};
    // P (this picture), Q (the picture before); kept per thread, so a fit allocates nothing.
    thread_local std::vector<FitPair> own_pairs;
    std::vector<FitPair>& pairs = pairs_out ? *pairs_out : own_pairs;
    pairs.clear();
    for (std::int32_t i = 0; i < a.count; ++i) {
        const std::size_t ia = std::size_t(a.first_point) + 3 * std::size_t(i);
        const std::size_t ib = std::size_t(b.first_point) + 3 * std::size_t(i);
        // Points are paired by their number in the run, so the fit ends at the shorter run or
        // where either snapshot runs out of words.
        if (ia + 3 > pa.size() || ib + 3 > pb.size() || i >= b.count) break;
        FitPair e;
        e.index = i;
        if (normalise_point(m, &pa[ia], a.table_base, a.table_limit, e.now.data()) &&
            normalise_point(m, &pb[ib], b.table_base, b.table_limit, e.before.data()))
            pairs.push_back(e);
    }
    // No common point leaves `out` at the identity with zero residual; callers must look at the
    // count.
    if (pairs.empty()) return 0;
    const double n = double(pairs.size());
    for (const FitPair& e : pairs)
        for (int c = 0; c < 3; ++c) {
            out.centre_now[c] += e.now[std::size_t(c)] / n;
            out.centre_before[c] += e.before[std::size_t(c)] / n;
        }
    double s[9] = {};
    for (const FitPair& e : pairs)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                s[3 * j + k] += (e.before[std::size_t(j)] - out.centre_before[j]) *
                                (e.now[std::size_t(k)] - out.centre_now[k]);
    // Fewer than three pairs do not fix a rotation, so the identity stays and the fit is a shift
    // of the centroids alone.
    if (pairs.size() >= 3) out.quaternion = fit_rotation_quaternion(s);
    const auto& q = out.quaternion;
    rotation_of_quaternion(q[0], q[1], q[2], q[3], out.rotation);
    double error = 0, spread = 0;
    for (const FitPair& e : pairs) {
        double d[3], p[3], r[3];
        for (int c = 0; c < 3; ++c) {
            d[c] = e.before[std::size_t(c)] - out.centre_before[c];
            p[c] = e.now[std::size_t(c)] - out.centre_now[c];
        }
        matrix_apply3(out.rotation, d, r);
        for (int c = 0; c < 3; ++c) {
            error += (p[c] - r[c]) * (p[c] - r[c]);
            spread += p[c] * p[c];
        }
    }
    // Squared error relative to the current points' spread, so it does not depend on the object's
    // size: 4 over 400 gives 0.01. A single pair has no spread and gives 0, which says nothing
    // about its quality.
    out.residual = spread > 0 ? error / spread : 0;
    return static_cast<int>(pairs.size());
}

SceneCandidate scene_candidate(const RigidFit& fit) {
    SceneCandidate c;
    std::copy(fit.centre_before, fit.centre_before + 3, c.centre_before);
    std::copy(fit.centre_now, fit.centre_now + 3, c.centre_now);
    c.quaternion = fit.quaternion;
    static constexpr double kReference[3][3] = {{0, 0, 2000}, {1500, 0, 3000}, {0, 1000, 6000}};
    for (int p = 0; p < 3; ++p) {
        double d[3];
        for (int k = 0; k < 3; ++k) d[k] = kReference[p][k] - fit.centre_before[k];
        matrix_apply3(fit.rotation, d, &c.images[3 * p]);
        // Each image is R * (reference - centre_before) + centre_now. Without rotation, a centroid
        // going from z = 1000 to 990 carries (0, 0, 2000) to (0, 0, 1990). This lets rotation and
        // shift be compared together as positions.
        for (int r = 0; r < 3; ++r) c.images[3 * p + r] += fit.centre_now[r];
    }
    return c;
}

int choose_scene_motion(const std::vector<SceneCandidate>& candidates) {
    if (candidates.size() <= 2) return -1;
    double median[9];
    std::vector<double> column(candidates.size());
    for (int k = 0; k < 9; ++k) {
        // Refilled for every coordinate because nth_element reorders the column.
        for (std::size_t i = 0; i < candidates.size(); ++i) column[i] = candidates[i].images[k];
        // With an even number this is the upper of the two middle values. The median resists
        // outliers: 10, 11 and 500 give 11.
        const auto mid = column.begin() + std::ptrdiff_t(column.size() / 2);
        std::nth_element(column.begin(), mid, column.end());
        median[k] = *mid;
    }
    int best = -1;
    double best_distance = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double d = 0;
        for (int k = 0; k < 9; ++k)
            d += (candidates[i].images[k] - median[k]) * (candidates[i].images[k] - median[k]);
        // Returns a real candidate rather than the medians themselves, which need not form a rigid
        // motion together. A tie keeps the earlier one.
        if (best < 0 || d < best_distance) {
            best = int(i);
            best_distance = d;
        }
    }
    return best;
}

bool project_object_point(const GameMemory& m, const PictureObject& o, const float p[3], float* x,
                          float* y, float* depth) {
    // Flag 0x10 is tested first and decides alone. On false, the outputs may already have been
    // partly or fully written, so callers must not use them.
    if (o.flags & 0x10) {
        *depth = p[2];
        const double s = depth_scale(m, o.second_address, std::int32_t(o.game_word), p[2]);
        if (!(s > 0) || std::isnan(p[0])) return false;
        const double sx = p[0] * s + 256, sy = p[1] * s + 200;
        *x = static_cast<float>(sx);
        *y = static_cast<float>(sy);
        return std::fabs(sx) < 1e7 && std::fabs(sy) < 1e7;
    }
    if (o.flags & 0x04) {
        *x = static_cast<float>(p[0] * o.scale + o.x_offset);
        *y = static_cast<float>(o.y_offset - p[1] * o.scale);
        *depth = 0;
        return true;
    }
    // The vertical shift applies in the object's own space, so it has to come before the rotation.
    const double q[3] = {p[0], p[1] + o.y_shift, p[2]};
    double v[3];
    matrix_apply3(o.rotation, q, v);
    for (int r = 0; r < 3; ++r) v[r] += o.position[r];
    *depth = static_cast<float>(v[2]);
    if (!(std::fabs(v[2]) < 1e9)) return false;
    std::int64_t i = static_cast<std::int64_t>(std::floor(v[2]));
    // Flag 0x08 clamps both ends, 0x01 only the lower and 0x02 only the upper. With none of them
    // the index is used as it is.
    if (o.flags & 0x09) i = std::max<std::int64_t>(i, -4096);
    if (o.flags & 0x0A) i = std::min<std::int64_t>(i, o.game_word);
    // This table has one entry per whole unit of depth, not one per sixteen as in depth_scale.
    const std::uint32_t a = o.second_address + static_cast<std::uint32_t>(i);
    const double s = game_float_value(m.peek ? m.peek(a) : m.word(a));
    // Screen y grows downwards, so the vertical term is subtracted from the centre.
    const double sx = s * v[0] + o.x_centre, sy = 200 - s * v[1];
    *x = static_cast<float>(sx);
    *y = static_cast<float>(sy);
    return std::fabs(sx) < 1e7 && std::fabs(sy) < 1e7;
}
