#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// The ground every handler stands on: the ST bits, register views, cycle charges, memory
// through the bus record, the float formats, the core operations (interrupts, traps, special
// registers, the trace report), the delay-slot runner, the float unit over the core and the
// condition test.
//
// Everything here is inline over `TmsCore` and its `TmsBus`, so that another translation unit
// (a recompiled module) can include the semantics and compile them on its own. Only the
// delay-slot runner and `step_one` reach the interpreter's `op_table`.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <cstdint>
#include <cstdio>

/// The small helpers every handler compiles in place: left to itself, GCC calls some of them
/// out of line from the larger handlers.
#define TMS_INLINE [[gnu::always_inline]] inline

namespace tms {

// ---- status register bits (the float unit's, under the handlers' names) ----
inline constexpr std::uint32_t ST_C = tms_st::C;
inline constexpr std::uint32_t ST_V = tms_st::V;
inline constexpr std::uint32_t ST_Z = tms_st::Z;
inline constexpr std::uint32_t ST_N = tms_st::N;
inline constexpr std::uint32_t ST_UF = tms_st::UF;
inline constexpr std::uint32_t ST_LV = tms_st::LV;
inline constexpr std::uint32_t ST_LUF = tms_st::LUF;
inline constexpr std::uint32_t ST_OVM = tms_st::OVM;
inline constexpr std::uint32_t ST_RM = tms_st::RM;
inline constexpr std::uint32_t ST_GIE = tms_st::GIE;
inline constexpr std::uint32_t ST_INTCONFIG = 0x4000;

using namespace tms_reg;

/// A register's 32-bit integer view (the `mantissa`), unsigned.
TMS_INLINE std::uint32_t& ru(TmsCore* c, int n) {
    return reinterpret_cast<std::uint32_t&>(c->m_r[n].mantissa);
}
TMS_INLINE std::uint32_t& st(TmsCore* c) {
    return ru(c, ST);
}

/// Charges `n` cycles, 16 times as many in LOPOWER mode.
TMS_INLINE void charge(TmsCore* c, int n) {
    c->m_icount -= c->m_is_lopower ? n * 16 : n;
}

// ---- memory ----

/// Before a bus callback: while the interpreter's fast path runs a memory word, the record gets
/// the program counter and cycle count the callback would see in the full pass, at the word's
/// first callback.
TMS_INLINE void before_callback(TmsCore* c) {
    TmsLiveRun* run = c->live_run;
    if (run && run->index != TmsLiveRun::kNoIndex) [[unlikely]] {
        c->m_pc = run->base + run->index + 1;
        c->m_icount = static_cast<std::int32_t>(run->limit - run->index - 1);
        // Once: a later callback of the same word sees what the earlier one left.
        run->index = TmsLiveRun::kNoIndex;
        run->synced = 1;
    }
}

TMS_INLINE std::uint32_t load_word(TmsCore* c, std::uint32_t address) {
    address &= 0xFFFFFF;
    TmsBus* bus = c->m_bus;
    const std::uint32_t* page = bus->read_page[address >> 12];
    if (page) return page[address & 0xFFF];
    before_callback(c);
    return bus->read(bus->context, address);
}

/// Advances the write generation of page `page_index` when it holds code.
TMS_INLINE void note_store(TmsCore* c, std::uint32_t page_index) {
    if (c->m_jit_codepage[page_index]) {
        std::uint32_t g = static_cast<std::uint32_t>(c->m_jit_pagegen[page_index]) + 1;
        if (g == 0) g = 1;
        c->m_jit_pagegen[page_index] = static_cast<std::int32_t>(g);
    }
}

/// Stores through the page or the write callback, then advances the page's write generation
/// when the page holds code (a generation is never 0 once counted: 0 matches no block).
TMS_INLINE void store_word(TmsCore* c, std::uint32_t address, std::uint32_t value) {
    address &= 0xFFFFFF;
    const std::uint32_t page_index = address >> 12;
    TmsBus* bus = c->m_bus;
    std::uint32_t* page = bus->write_page[page_index];
    if (page) {
        page[address & 0xFFF] = value;
    } else {
        before_callback(c);
        bus->write(bus->context, address, value);
    }
    note_store(c, page_index);
}

TMS_INLINE void push_word(TmsCore* c, std::uint32_t value) {
    ru(c, SP) += 1;
    store_word(c, ru(c, SP) & 0xFFFFFF, value);
}

TMS_INLINE std::uint32_t pop_word(TmsCore* c) {
    const std::uint32_t v = load_word(c, ru(c, SP) & 0xFFFFFF);
    ru(c, SP) -= 1;
    return v;
}

// ---- float formats (the float unit's conversions) ----

/// Single-precision memory word to a register cell.
TMS_INLINE void mem_to_float(TmsRegister* r, std::uint32_t w) {
    tms_float::from_memory(r, w);
}
/// Register cell to its single-precision memory word (the low 8 fraction bits are dropped).
TMS_INLINE std::uint32_t float_to_mem(const TmsRegister* r) {
    return tms_float::to_memory(r);
}
/// 16-bit short float immediate to a register cell; only 0x8000 itself is zero.
TMS_INLINE void short_to_float(TmsRegister* r, std::uint32_t s) {
    tms_float::from_short(r, s);
}

// ---- core operations ----

inline void take_trap(TmsCore* c, int vector);

inline void refresh_external_flags(TmsCore* c) {
    if (c->chip_type != 2 || !(st(c) & ST_INTCONFIG)) ru(c, IF) |= c->irq_lines & 0xFu;
}

inline void check_interrupts(TmsCore* c) {
    const std::uint32_t pending = ru(c, IE) & ru(c, IF) & 0xFFF;
    if (pending == 0 || !(st(c) & ST_GIE)) return;
    const int n = __builtin_ctz(pending);
    c->idling = 0;
    if (c->m_delayed) {
        c->m_irq_pending = 1;
        return;
    }
    ru(c, IF) &= ~(1u << n);
    take_trap(c, n + 1);
    refresh_external_flags(c);
}

inline void take_trap(TmsCore* c, int vector) {
    push_word(c, c->m_pc);
    st(c) &= ~ST_GIE;
    std::uint32_t address = static_cast<std::uint32_t>(vector) & 0xFFFFFF;
    if (c->chip_type == 2) {
        address =
            (((ru(c, IF) >> 8) & 0xFFFFFF00u) + static_cast<std::uint32_t>(vector)) & 0xFFFFFF;
    }
    c->m_pc = load_word(c, address);
    charge(c, 4);
}

/// BK with every bit below its highest set bit set: the circular-addressing mask.
inline std::uint32_t make_bk_mask(std::uint32_t bk) {
    bk |= bk >> 1;
    bk |= bk >> 2;
    bk |= bk >> 4;
    bk |= bk >> 8;
    bk |= bk >> 16;
    return bk;
}

/// The registers whose writes have side effects: BK, ST, IE, IF and IOF.
inline constexpr std::uint32_t kSpecialRegisters =
    (1u << BK) | (1u << ST) | (1u << IE) | (1u << IF) | (1u << IOF);

/// Kept out of line: the handlers reach it only for writes of the registers above, and inlined
/// it would give every integer handler a stack frame.
[[gnu::noinline]] inline void special_effects(TmsCore* c, int reg) {
    switch (reg) {
        case BK:
            c->bk_mask = make_bk_mask(ru(c, BK));
            break;
        case IOF: {
            const std::uint32_t iof = ru(c, IOF);
            if ((iof & 0x02) && c->on_xf0) c->on_xf0(static_cast<int>((iof >> 2) & 1));
            if ((iof & 0x20) && c->on_xf1) c->on_xf1(static_cast<int>((iof >> 6) & 1));
            break;
        }
        case ST:
        case IE:
        case IF:
            check_interrupts(c);
            break;
        default:
            break;
    }
}

/// Side effects of writing register `reg`; the others (SP, RS, RE, RC and the reserved numbers)
/// have none, so their writes skip the call.
TMS_INLINE void update_special(TmsCore* c, int reg) {
    if (reg >= 0 && reg < 32 && ((kSpecialRegisters >> reg) & 1)) special_effects(c, reg);
}

inline void dump_jump_trace(TmsCore* c, unsigned n) {
    const std::uint32_t recorded = c->trace_count < 8192 ? c->trace_count : 8192;
    const std::uint32_t k = n < recorded ? n : recorded;
    std::uint64_t last = 0, before_last = 0;
    int repeats = 0;
    for (std::uint32_t i = c->trace_count - k; i != c->trace_count; ++i) {
        const std::uint64_t e = c->trace_ring[i & 0x1FFF];
        if (e == last || e == before_last) {
            ++repeats;
            continue;
        }
        if (repeats) std::fprintf(stderr, "    ... %d more times\n", repeats);
        repeats = 0;
        std::fprintf(stderr, "  J %06X -> %06X\n", static_cast<unsigned>(e >> 32),
                     static_cast<unsigned>(e & 0xFFFFFFFFu));
        before_last = last;
        last = e;
    }
    if (repeats) std::fprintf(stderr, "    ... %d more times\n", repeats);
    std::fprintf(stderr,
                 "  now at %06X  SP %06X  AR0-7 %06X %06X %06X %06X %06X %06X %06X %06X  "
                 "R0-3 %08X %08X %08X %08X\n",
                 c->m_pc, ru(c, SP), ru(c, AR0), ru(c, AR1), ru(c, AR2), ru(c, AR3), ru(c, AR4),
                 ru(c, AR5), ru(c, AR6), ru(c, AR7), ru(c, R0), ru(c, R1), ru(c, R2), ru(c, R3));
}

[[gnu::cold, gnu::noinline]] inline void report_unimplemented(TmsCore* c, std::uint32_t word) {
    // It reads the program counter and ends the slice: in a memory word of the fast path the
    // record is brought up to date first, as for a bus callback.
    before_callback(c);
    if (c->trace_on) dump_jump_trace(c, 120);
    if (!c->unimplemented_reported) {
        std::fprintf(stderr, "Unimplemented op @ %06X: %08X (tbl=%03X)\n", c->m_pc - 1, word,
                     word >> 21);
    }
    c->m_icount = 0;
    c->unimplemented_reported = 1;
}

/// Interprets the instruction at `m_pc`.
TMS_INLINE void step_one(TmsCore* c) {
    const std::uint32_t w = load_word(c, c->m_pc & 0xFFFFFF);
    c->m_pc += 1;
    charge(c, 1);
    op_table[w >> 21](c, w);
}

/// Deepest nesting of delay-slot runners. The processor forbids flow control in delay slots;
/// code that has it anyway (a branch in a slot leading back to a delayed branch) would nest
/// runners without end, so past this depth a delayed branch takes effect without its slots.
inline constexpr std::uint8_t kMaxDelayDepth = 4;

/// The end of a delayed branch's slots: an interrupt that waited for them is taken.
TMS_INLINE void end_delay_slots(TmsCore* c) {
    c->m_delayed = 0;
    if (c->m_irq_pending) {
        c->m_irq_pending = 0;
        check_interrupts(c);
    }
}

/// The three delay slots of a delayed branch; interrupts wait until they are done.
inline void run_delay_slots(TmsCore* c, bool branch, std::uint32_t target) {
    if (c->delay_depth >= kMaxDelayDepth) {
        if (branch) c->m_pc = target;
        return;
    }
    ++c->delay_depth;
    c->m_delayed = 1;
    step_one(c);
    step_one(c);
    step_one(c);
    if (branch) c->m_pc = target;
    --c->delay_depth;
    end_delay_slots(c);
}

// ---- float unit over the core ----

// The usual cases of add, subtract and multiply inline; the others by a tail call that passes
// the register numbers, so that the handlers compute no cell addresses for it. The `_n` forms
// take the numbers of the cells.
#define TMS_FLOAT_BINARY(name, usual, any)                                               \
    [[gnu::noinline]] inline void name##_any(TmsCore* c, int out, int a, int b) {        \
        tms_float::detail::any(st(c), &c->m_r[out], &c->m_r[a], &c->m_r[b]);             \
    }                                                                                    \
    TMS_INLINE void name##_n(TmsCore* c, int out, int a, int b) {                        \
        if (!tms_float::usual(st(c), &c->m_r[out], &c->m_r[a], &c->m_r[b])) [[unlikely]] \
            return name##_any(c, out, a, b);                                             \
    }                                                                                    \
    TMS_INLINE void name(TmsCore* c, TmsRegister* out, const TmsRegister* a,             \
                         const TmsRegister* b) {                                         \
        name##_n(c, static_cast<int>(out - c->m_r), static_cast<int>(a - c->m_r),        \
                 static_cast<int>(b - c->m_r));                                          \
    }
TMS_FLOAT_BINARY(float_add, add_usual, add_any)
TMS_FLOAT_BINARY(float_sub, sub_usual, sub_any)
TMS_FLOAT_BINARY(float_mul, mul_usual, mul_any)
#undef TMS_FLOAT_BINARY
/// float_mul_n for cells none of which is ST's own (MPYF3's and the parallel forms').
TMS_INLINE void float_mul_cells_n(TmsCore* c, int out, int a, int b) {
    if (!tms_float::mul_usual<false>(st(c), &c->m_r[out], &c->m_r[a], &c->m_r[b])) [[unlikely]]
        return float_mul_any(c, out, a, b);
}
TMS_INLINE void float_neg(TmsCore* c, TmsRegister* out, const TmsRegister* a) {
    tms_float::neg(st(c), out, a);
}
TMS_INLINE void float_norm(TmsCore* c, TmsRegister* out, const TmsRegister* a) {
    tms_float::norm(st(c), out, a);
}
TMS_INLINE void float_to_int(TmsCore* c, TmsRegister* r, bool set_flags) {
    tms_float::fix(st(c), r, set_flags);
}
TMS_INLINE void int_to_float(TmsCore* c, TmsRegister* r) {
    tms_float::from_int(st(c), r);
}
TMS_INLINE void float_round(TmsCore* c, TmsRegister* out, const TmsRegister* a) {
    tms_float::rnd(st(c), out, a);
}
TMS_INLINE void float_abs(TmsCore* c, TmsRegister* out, const TmsRegister* a) {
    tms_float::abs(st(c), out, a);
}
TMS_INLINE void float_load(TmsCore* c, TmsRegister* out, const TmsRegister* a) {
    tms_float::load(st(c), out, a);
}

/// Stores a shift result into register `reg`: flags for R0-R7, side effects from BK up. Out of
/// line: the handlers reach it only for counts the host's shift does not cover or registers
/// beyond R7.
template <bool Arithmetic>
[[gnu::noinline]] void write_shift_result(TmsCore* c, int reg, std::uint32_t value,
                                          std::uint32_t count) {
    const std::uint32_t r = Arithmetic ? tms_float::ash(st(c), reg < 8, value, count)
                                       : tms_float::lsh(st(c), reg < 8, value, count);
    ru(c, reg) = r;
    if (reg >= 19) update_special(c, reg);
}
template <bool Arithmetic>
TMS_INLINE void write_shift(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    std::uint32_t r;
    // The host's shift sets the flags, so only for R0-R7.
    if (reg < 8 && (Arithmetic ? tms_float::detail::ash_host(st(c), value, count, &r)
                               : tms_float::detail::lsh_host(st(c), value, count, &r))) [[likely]] {
        ru(c, reg) = r;
        return;
    }
    write_shift_result<Arithmetic>(c, reg, value, count);
}
TMS_INLINE void write_ash_result(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    write_shift<true>(c, reg, value, count);
}
TMS_INLINE void write_lsh_result(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    write_shift<false>(c, reg, value, count);
}

/// Whether condition code `code` (0-31) holds for the current ST.
TMS_INLINE bool condition_holds(TmsCore* c, std::uint32_t code) {
    return (tms_float::condition_table()[st(c) & 0x7F] >> (code & 0x1F)) & 1;
}

}  // namespace tms
