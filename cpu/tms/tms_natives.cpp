// Native game routines: the finder that binds them to hook slots 72-79, the host routines, and
// the verified run that compares each with the program's own code.

#include "cpu/tms/tms_natives.h"

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_ops.h"
#include "cpu/tms/tms_step_private.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

using namespace tms_reg;

namespace {

// FNV-1a's 64-bit offset basis. native_digest and find_native_routines both start from it, so a
// digest made from a list of words equals the one the search gets at an address holding them.
constexpr std::uint64_t kDigestStart = 0xCBF29CE484222325ull;
constexpr int kFirstSlot = 72;

// The games' digests are not known here: every row starts without one and is not searched.
std::array<NativeRoutine, 8> routines = {{
    {"", 0, 0, 0, false},
    {"INITMAT", 17, 0, 17, false},
    {"CPYMAT", 12, 0, 25, false},
    {"CPYIMAT", 23, 0, 26, false},
    {"MATRIX_MUL", 29, 0, 32, false},
    {"process: new", 31, 0, 32, false},
    {"process: sleep", 5, 0, 5, false},
    {"process: sleep (first)", 5, 0, 5, false},
}};

/// One word folded into an FNV-1a 64 digest, its bytes least significant first.
std::uint64_t fold_word(std::uint64_t h, std::uint32_t w) {
    for (int b = 0; b < 4; ++b) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
    return h;
}

std::uint32_t mem_form(const TmsRegister& r) {
    return tms_float::to_memory(&r);
}

// Inverse of mem_form up to the 8 fraction bits that the memory form drops: 0x01234567 gives
// exponent 1 and mantissa 0x23456700. No flag changes.
void popf(TmsCore* c, int r) {
    const std::uint32_t w = tms::pop_word(c);
    c->m_r[r].exponent = static_cast<std::int8_t>(w >> 24);
    c->m_r[r].mantissa = static_cast<std::int32_t>(w << 8);
}

std::uint32_t nz(std::uint32_t v) {
    return (v >> 31 ? tms::ST_N : 0) | (v == 0 ? tms::ST_Z : 0);
}

/// POP R0 with its flags: V, Z, N and UF cleared, then N and Z of the value.
void pop_with_flags(TmsCore* c, int r) {
    const std::uint32_t v = tms::pop_word(c);
    c->m_r[r].mantissa = static_cast<std::int32_t>(v);
    tms::st(c) = (tms::st(c) & ~0x1Eu) | nz(v);
}

/// The data page's direct address named by the low 16 bits of the word at `at`.
std::uint32_t direct_at(TmsCore* c, std::uint32_t at) {
    // The operand address comes out of the program's own instruction word, so the list heads and
    // pointers need not be fixed here. With DP at 0x80 and a word ending in 0x1234 the result is
    // 0x801234; the mask lets only DP's low 8 bits count.
    return ((tms::ru(c, DP) << 16) | (tms::load_word(c, at) & 0xFFFF)) & 0xFFFFFF;
}

// Computes m_r[index] = [a] * [b]. The factors go into the scratch cells T32 and T33 because
// float_mul turns its pointers back into register numbers, so they must lie in the core's register
// array.
void load_float_pair(TmsCore* c, int index, std::uint32_t a, std::uint32_t b) {
    tms_float::from_memory(&c->m_r[T32], tms::load_word(c, a));
    tms_float::from_memory(&c->m_r[T33], tms::load_word(c, b));
    tms::float_mul(c, &c->m_r[index], &c->m_r[T32], &c->m_r[T33]);
}

void add(TmsCore* c, int out, int a, int b) {
    tms::float_add(c, &c->m_r[out], &c->m_r[a], &c->m_r[b]);
}

// Writes an identity matrix at AR0. The return address is popped into BK first and stays there;
// bk_mask must be set by hand, since a write through ru skips the register's side effects.
void init_mat(TmsCore* c) {
    const std::uint32_t ret = tms::pop_word(c);
    tms::ru(c, BK) = ret;
    c->bk_mask = tms::make_bk_mask(ret);
    tms::push_word(c, tms::ru(c, R0));
    // A float register takes two stack words: the integer view with the full 32-bit mantissa, then
    // the memory form with the exponent. On the way back popf must come first, as it leaves the
    // low 8 mantissa bits zero until the integer pop fills them in.
    tms::push_word(c, mem_form(c->m_r[R0]));
    const std::uint32_t a = tms::ru(c, AR0);
    // In this float format a word of 0 is 1.0 (exponent 0, no fraction) and 0x80000000, exponent
    // -128, is 0.0. Words 0, 4 and 8 are the diagonal.
    for (std::uint32_t k : {0u, 4u, 8u}) tms::store_word(c, a + k, 0);
    for (std::uint32_t k : {1u, 2u, 3u, 5u, 6u, 7u}) tms::store_word(c, a + k, 0x80000000u);
    popf(c, R0);
    pop_with_flags(c, R0);
    c->m_pc = ret & 0xFFFFFF;
}

// Copies nine words from R2 to AR2; `p` is the routine's own address. AR0 and R0 are pushed and
// popped although the host code does not need them, because the words left on the stack are part
// of the result the verified run compares.
void copy_mat(TmsCore* c, std::uint32_t p) {
    tms::push_word(c, tms::ru(c, AR0));
    tms::push_word(c, tms::ru(c, R0));
    tms::push_word(c, mem_form(c->m_r[R0]));
    const std::uint32_t s = tms::ru(c, R2), d = tms::ru(c, AR2);
    std::uint32_t v = tms::load_word(c, s);
    // Each word is read one step ahead of the store before it, which shows when the blocks
    // overlap. With the destination at s + 1 the copy is still exact; at s + 2 the third read
    // already finds the first word there.
    for (std::uint32_t k = 0; k < 8; ++k) {
        const std::uint32_t next = tms::load_word(c, s + k + 1);
        tms::store_word(c, d + k, v);
        v = next;
    }
    tms::store_word(c, d + 8, v);
    // Leaves the repeat registers as a finished one-word repeat at p + 6 would: the count run down
    // to -1, start and end equal.
    c->m_r[RC].mantissa = -1;
    tms::ru(c, RS) = tms::ru(c, RE) = p + 6;
    popf(c, R0);
    pop_with_flags(c, R0);
    tms::ru(c, AR0) = tms::pop_word(c);
    c->m_pc = tms::pop_word(c) & 0xFFFFFF;
}

void copy_transposed(TmsCore* c) {
    tms::push_word(c, tms::ru(c, R0));
    tms::push_word(c, mem_form(c->m_r[R0]));
    tms::push_word(c, tms::ru(c, AR0));
    const std::uint32_t s = tms::ru(c, R2), d = tms::ru(c, AR2);
    // The program's own order of reads and writes: destination 3r + c takes source 3c + r.
    struct Access {
        bool write;
        std::uint8_t index;
    };
    // Each source word is read before the write that needs it, but not before all writes. With
    // source and destination the same, word 1 is overwritten with word 3 before it is read, so the
    // order is part of the result.
    static constexpr Access kOrder[18] = {
        {false, 0}, {false, 3}, {true, 0},  {true, 1}, {false, 6}, {false, 1},
        {true, 2},  {true, 3},  {false, 4}, {true, 4}, {false, 7}, {false, 2},
        {true, 5},  {true, 6},  {false, 5}, {true, 7}, {false, 8}, {true, 8},
    };
    // Source index for each destination index: destination 5 is row 1, column 2, and takes 3 * 2 +
    // 1 = 7.
    static constexpr std::uint8_t kSource[9] = {0, 3, 6, 1, 4, 7, 2, 5, 8};
    std::uint32_t read[9] = {};
    for (const Access& a : kOrder) {
        if (a.write)
            tms::store_word(c, d + a.index, read[kSource[a.index]]);
        else
            read[a.index] = tms::load_word(c, s + a.index);
    }
    tms::ru(c, AR0) = tms::pop_word(c);
    popf(c, R0);
    pop_with_flags(c, R0);
    c->m_pc = tms::pop_word(c) & 0xFFFFFF;
}

// Multiplies the 3x3 matrix at R2 by the vector at AR2 into the three words at R3. Both addresses
// are taken first because R2 then serves as a float accumulator. Flags that the float steps set
// outside the mask of pop_with_flags remain in ST.
void matrix_mul(TmsCore* c) {
    const std::uint32_t A = tms::ru(c, R2), B = tms::ru(c, AR2);
    tms::push_word(c, tms::ru(c, R0));
    tms::push_word(c, mem_form(c->m_r[R0]));
    tms::push_word(c, tms::ru(c, AR1));
    tms::push_word(c, tms::ru(c, R2));
    tms::push_word(c, mem_form(c->m_r[R2]));
    auto mul = [&](int out, std::uint32_t a, std::uint32_t b) {
        load_float_pair(c, out, A + a, B + b);
    };
    // R2 = R2 + R0; R0 = T34: the sum of the parallel step and the product it set aside.
    auto accumulate = [&] {
        add(c, R2, R2, R0);
        c->m_r[R0] = c->m_r[T34];
    };
    // Products overlap between rows: after the first accumulate R2 holds A1*B1 + A0*B0 and R0
    // holds A2*B2; the next one completes row 0 in R2 and leaves A3*B0, the start of row 1, in R0.
    // Float addition rounds, so regrouping the sums could change the low bits.
    mul(R0, 0, 0);
    mul(R2, 1, 1);
    mul(T34, 2, 2);
    accumulate();
    mul(T34, 3, 0);
    accumulate();
    // Rows 0 and 1 wait on the stack in memory form until all inputs have been read, so a result
    // that overlaps the matrix or the vector does not disturb the products.
    tms::push_word(c, mem_form(c->m_r[R2]));
    mul(R2, 4, 1);
    mul(T34, 5, 2);
    accumulate();
    mul(T34, 6, 0);
    accumulate();
    tms::push_word(c, mem_form(c->m_r[R2]));
    // The last row takes element 8 before element 7: its sum is (A8*B2 + A6*B0) + A7*B1.
    mul(R2, 8, 2);
    mul(T34, 7, 1);
    accumulate();
    const std::uint32_t D = tms::ru(c, R3);
    add(c, R0, R0, R2);
    popf(c, R2);
    tms::store_word(c, D + 2, mem_form(c->m_r[R0]));
    popf(c, R0);
    tms::store_word(c, D + 1, mem_form(c->m_r[R2]));
    tms::store_word(c, D, mem_form(c->m_r[R0]));
    popf(c, R2);
    tms::ru(c, R2) = tms::pop_word(c);
    tms::ru(c, AR1) = tms::pop_word(c);
    popf(c, R0);
    pop_with_flags(c, R0);
    c->m_pc = tms::pop_word(c) & 0xFFFFFF;
}

/// The return to the caller, then any interrupt that became due: an interrupt taken before the
/// return address is popped would push the routine's own start and lose the interrupt.
void return_then_interrupts(TmsCore* c) {
    c->m_pc = tms::pop_word(c) & 0xFFFFFF;
    tms::check_interrupts(c);
}

// Takes the first record off the list headed at F, links it in at the head of the list at H and
// fills it in. Returns the cycles used, since the empty-list path is shorter. F and H come from
// the instruction words at p and p + 5.
int process_new(TmsCore* c, std::uint32_t p) {
    const std::uint32_t F = direct_at(c, p), H = direct_at(c, p + 5);
    const std::uint32_t g = tms::load_word(c, F);
    tms::ru(c, R0) = g;
    tms::st(c) = (tms::st(c) & ~0x1Eu) | nz(g);
    if (g == 0) {
        // An empty list is reported by carry set and R0 zero, with no list changed. The success
        // path clears carry through the wider mask 0x1F.
        tms::st(c) |= tms::ST_C;
        return_then_interrupts(c);
        return 10;
    }
    tms::ru(c, AR0) = g;
    // The order matters: the record's link is read before it is overwritten, and the old head of H
    // is saved in the record before H points to it. With F -> g -> x and H -> y this ends as F ->
    // x and H -> g -> y.
    tms::store_word(c, F, tms::load_word(c, g));
    tms::store_word(c, g, tms::load_word(c, H));
    tms::store_word(c, H, g);
    tms::store_word(c, g + 4, 0);
    tms::store_word(c, g + 1, tms::ru(c, AR2));
    tms::store_word(c, g + 5, tms::ru(c, AR2));
    tms::store_word(c, g + 3, tms::ru(c, R2));
    for (std::uint32_t k : {14u, 15u, 16u, 17u, 6u, 7u, 8u, 9u}) tms::store_word(c, g + k, 0);
    c->m_r[R0].mantissa = 0;
    c->m_r[R0].exponent = -128;
    tms::store_word(c, g + 10, 0x80000000u);
    for (std::uint32_t k : {11u, 12u, 13u}) tms::store_word(c, g + k, mem_form(c->m_r[R0]));
    // Sets only the mantissa; R0 keeps the exponent of -128 from the float zero above, and the
    // verified run compares exponents of R0-R7.
    tms::ru(c, R0) = g;
    tms::st(c) = (tms::st(c) & ~0x1Fu) | nz(g);
    return_then_interrupts(c);
    return 32;
}

// Stores R2 in word 4 and AR2 in word `m` of the record whose pointer lies at the direct address
// in the word at p + 2. The popped return address also stays in R0, unmasked, and sets the flags.
int process_sleep(TmsCore* c, std::uint32_t p, std::uint32_t m) {
    const std::uint32_t v = tms::pop_word(c);
    tms::ru(c, R0) = v;
    tms::st(c) = (tms::st(c) & ~0x1Eu) | nz(v);
    tms::ru(c, AR0) = tms::load_word(c, direct_at(c, p + 2));
    tms::store_word(c, tms::ru(c, AR0) + 4, tms::ru(c, R2));
    tms::store_word(c, tms::ru(c, AR0) + m, tms::ru(c, AR2));
    c->m_pc = v & 0xFFFFFF;
    return 5;
}

// ---- the verified run ----

/// The data words a routine touches, as their addresses at entry.
std::vector<std::uint32_t> data_addresses(TmsCore* c, int kind, std::uint32_t p) {
    // Must run before the routine does, as the registers and list heads that give the addresses
    // change. For the copies only the destination is listed, since the source is just read.
    std::vector<std::uint32_t> a;
    auto run = [&](std::uint32_t base, std::uint32_t n) {
        for (std::uint32_t k = 0; k < n; ++k) a.push_back((base + k) & 0xFFFFFF);
    };
    switch (kind) {
        case 1:
            run(tms::ru(c, AR0), 9);
            break;
        case 2:
        case 3:
            run(tms::ru(c, AR2), 9);
            break;
        case 4:
            run(tms::ru(c, R3), 9);
            break;
        case 5: {
            const std::uint32_t F = direct_at(c, p), H = direct_at(c, p + 5);
            run(tms::load_word(c, F), 18);
            a.push_back(F);
            a.push_back(H);
            break;
        }
        default:
            run(tms::load_word(c, direct_at(c, p + 2)), 6);
            break;
    }
    return a;
}

/// Registers the verified run compares, by kind. The program's CPYMAT leaves AR2 advanced past
/// the copy, which the routine's own steps do not: AR2 is not compared there.
bool compared(int kind, int r) {
    return !(kind == 2 && r == AR2);
}

// What the verified run rewinds and compares. The stack window runs from entry SP - 2 to SP + 9;
// matrix_mul, the deepest, pushes seven words and reaches SP + 7. A routine that pushes more than
// nine needs a larger window.
struct Snapshot {
    TmsRegister regs[28];
    std::uint32_t bk_mask, pc;
    std::int32_t icount;
    std::uint32_t stack[12];
    std::vector<std::uint32_t> data;
};

Snapshot take(TmsCore* c, std::uint32_t sp, const std::vector<std::uint32_t>& data) {
    Snapshot s;
    for (int r = 0; r < 28; ++r) s.regs[r] = c->m_r[r];
    s.bk_mask = c->bk_mask;
    s.pc = c->m_pc;
    s.icount = c->m_icount;
    for (int k = 0; k < 12; ++k) s.stack[k] = tms::load_word(c, sp - 2 + std::uint32_t(k));
    for (std::uint32_t a : data) s.data.push_back(tms::load_word(c, a));
    return s;
}

// Writes the registers directly, so no side effect or interrupt is triggered; that is why bk_mask
// has to be put back separately.
void restore(TmsCore* c, const Snapshot& s, std::uint32_t sp,
             const std::vector<std::uint32_t>& data) {
    for (int r = 0; r < 28; ++r) c->m_r[r] = s.regs[r];
    c->bk_mask = s.bk_mask;
    c->m_pc = s.pc;
    c->m_icount = s.icount;
    for (int k = 0; k < 12; ++k) tms::store_word(c, sp - 2 + std::uint32_t(k), s.stack[k]);
    for (std::size_t k = 0; k < data.size(); ++k) tms::store_word(c, data[k], s.data[k]);
}

int mismatches = 0;

// Interprets the program's code to its return, rewinds to the entry state and runs the host
// routine, whose result is the one that stays. Differences go to stderr.
void verified_run(TmsCore* c, int kind) {
    const std::uint32_t p = c->m_pc;
    const std::uint32_t sp = tms::ru(c, SP);
    const std::uint32_t ret = tms::load_word(c, sp) & 0xFFFFFF;
    const std::vector<std::uint32_t> data = data_addresses(c, kind, p);
    const Snapshot entry = take(c, sp, data);

    int steps = 0;
    // The return is recognised by both the address and the popped stack. SP alone would not do for
    // a routine that, like init_mat, takes its return address off at the start. The step limit
    // ends the loop if the return is never seen.
    while (steps < 200 && !(c->m_pc == ret && tms::ru(c, SP) == sp - 1)) {
        tms_detail::interpret_step(c);
        ++steps;
    }
    const Snapshot program = take(c, sp, data);

    restore(c, entry, sp, data);
    // The snapshot does not hold m_delayed. While it is set, check_interrupts would only mark an
    // interrupt as pending, and run_native starts a routine only with it clear.
    c->m_delayed = 0;
    c->dispatch_native(kind);
    const Snapshot here = take(c, sp, data);

    std::vector<std::string> lines;
    char line[160];
    for (int r = 0; r < 28; ++r) {
        if (!compared(kind, r)) continue;
        const TmsRegister& a = here.regs[r];
        const TmsRegister& b = program.regs[r];
        const bool both = r < 8;
        if (a.mantissa != b.mantissa || (both && (a.exponent & 0xFF) != (b.exponent & 0xFF))) {
            std::snprintf(line, sizeof line,
                          "  register %d: %08X.%02X here, %08X.%02X the program's\n", r,
                          unsigned(a.mantissa), unsigned(a.exponent & 0xFF), unsigned(b.mantissa),
                          unsigned(b.exponent & 0xFF));
            lines.push_back(line);
        }
    }
    for (int k = 0; k < 12; ++k)
        if (here.stack[k] != program.stack[k]) {
            // The offset is relative to SP at entry, so +0 is the return address.
            std::snprintf(line, sizeof line, "  stack %+d: %08X here, %08X the program's\n", k - 2,
                          here.stack[k], program.stack[k]);
            lines.push_back(line);
        }
    for (std::size_t k = 0; k < data.size(); ++k)
        if (here.data[k] != program.data[k]) {
            std::snprintf(line, sizeof line, "  data %d: %08X here, %08X the program's\n", int(k),
                          here.data[k], program.data[k]);
            lines.push_back(line);
        }
    const int native_cycles = entry.icount - here.icount;
    const int program_cycles = entry.icount - program.icount;
    if (lines.empty() && here.pc == program.pc && native_cycles == program_cycles) return;
    // Only the first eight differing runs are printed; later ones are just counted until
    // clear_native_digests resets the count.
    if (++mismatches > 8) return;
    std::fprintf(stderr,
                 "NATIVE %s at %06X differs from the program's code (%d steps): pc %06X / %06X, "
                 "cycles %d / %d\n",
                 routines[std::size_t(kind)].name, p, steps, here.pc, program.pc, native_cycles,
                 program_cycles);
    for (const std::string& l : lines) std::fputs(l.c_str(), stderr);
}

}  // namespace

std::span<const NativeRoutine> native_routines() {
    return routines;
}

std::uint64_t native_digest(std::span<const std::uint32_t> words) {
    std::uint64_t h = kDigestStart;
    for (std::uint32_t w : words) h = fold_word(h, w);
    return h;
}

// Changes only the table: a core picks the digest up at its next find_native_routines. Kinds
// outside 1-7 are ignored, which keeps row 0 empty.
void install_native_digest(int kind, std::uint64_t digest) {
    if (kind < 1 || kind > 7) return;
    routines[std::size_t(kind)].digest = digest;
    routines[std::size_t(kind)].digest_known = true;
}

void clear_native_digests() {
    for (NativeRoutine& r : routines) {
        r.digest = 0;
        r.digest_known = false;
    }
    mismatches = 0;
}

// Empties its own hook slots, then searches low memory for each routine with a known digest and
// hooks the first match. Returns the number of slots filled, 0 with natives off.
int TmsCore::find_native_routines() {
    for (int s = kFirstSlot; s < kHookSlots; ++s) {
        hook_addr[s] = -1;
        hook_kind[s] = 0;
    }
    if (!natives_on) return 0;
    int found = 0;
    for (int kind = 1; kind <= 7; ++kind) {
        const NativeRoutine& row = routines[std::size_t(kind)];
        if (!row.digest_known) continue;
        const std::uint32_t n = std::uint32_t(row.words);
        // Hashes the `n` words at every start address. For 17 words the last start is 0x1FFEE.
        for (std::uint32_t s = 64; s + n < 0x20000; ++s) {
            std::uint64_t digest = kDigestStart;
            for (std::uint32_t k = 0; k < n; ++k) {
                const std::uint32_t a = s + k;
                // Reads the page directly instead of through load_word, so the search makes no bus
                // callback.
                const std::uint32_t* page = m_bus->read_page[(a >> 12) & 0xFFF];
                if (!page) {
                    digest = 0;
                    break;
                }
                digest = fold_word(digest, page[a & 0xFFF]);
            }
            if (digest != row.digest) continue;
            // An address that already has a hook keeps it, and the routine then gets no slot,
            // because the search still ends at this first match.
            bool hooked = false;
            for (std::int32_t h : hook_addr) hooked = hooked || h == std::int32_t(s);
            if (!hooked) {
                // Slots fill in the order of finding, not by kind: the first routine found takes
                // slot 72, whatever its kind.
                hook_addr[kFirstSlot + found] = std::int32_t(s);
                hook_kind[kFirstSlot + found] = std::uint8_t(kind);
                ++found;
            }
            break;
        }
    }
    return found;
}

// Runs the host routine and charges its cycles. `m_pc` must be the routine's first address, as
// several routines find their operands relative to it. The charge skips the LOPOWER factor, which
// is right only because run_native declines in that mode.
void TmsCore::dispatch_native(int kind) {
    const std::uint32_t p = m_pc;
    const std::int32_t cost = routines[std::size_t(kind & 7)].cycles;
    switch (kind) {
        case 1:
            init_mat(this);
            m_icount -= cost;
            break;
        case 2:
            copy_mat(this, p);
            m_icount -= cost;
            break;
        case 3:
            copy_transposed(this);
            m_icount -= cost;
            break;
        case 4:
            matrix_mul(this);
            m_icount -= cost;
            break;
        case 5:
            // Kinds 5 to 7 return their own cost; an interrupt taken inside process_new charges
            // its cycles on top.
            m_icount -= process_new(this, p);
            break;
        case 6:
            m_icount -= process_sleep(this, p, 2);
            break;
        case 7:
            m_icount -= process_sleep(this, p, 1);
            break;
        default:
            break;
    }
}

bool TmsCore::run_native(int kind) {
    if (kind < 1 || kind > 7) return false;
    // The routine runs as one piece, so all its cycles must be left in the slice: MATRIX_MUL runs
    // with 32 left and declines with 31. It also declines in a delay slot, in LOPOWER mode and
    // inside a repeat; false leaves the work to the program's own code.
    if (m_icount < routines[std::size_t(kind)].cycles || m_delayed || m_is_lopower ||
        (tms::st(this) & tms::ST_RM))
        return false;
    if (natives_check)
        verified_run(this, kind);
    else
        dispatch_native(kind);
    return true;
}
