#pragma once
// The main CPU's instruction semantics: memory access through the bus record, the core
// operations (interrupts, traps, special registers, trace report), operand decoding with the
// three indirect-mode tables, and every instruction handler.
//
// Everything here is inline over `TmsCore` and its `TmsBus`, so that another translation unit
// (a recompiled module) can include this header and compile the same semantics on its own.
// Only the delay-slot runner and `step_one` reach the interpreter's `op_table`.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <cstdint>
#include <cstdio>

/// The small helpers every handler compiles in place: left to itself, GCC calls some of them
/// out of line from the larger handlers.
#define TMS_INLINE [[gnu::always_inline]] inline

namespace tms {

// ---- status register bits ----
inline constexpr std::uint32_t ST_C = 0x0001;
inline constexpr std::uint32_t ST_V = 0x0002;
inline constexpr std::uint32_t ST_Z = 0x0004;
inline constexpr std::uint32_t ST_N = 0x0008;
inline constexpr std::uint32_t ST_UF = 0x0010;
inline constexpr std::uint32_t ST_LV = 0x0020;
inline constexpr std::uint32_t ST_LUF = 0x0040;
inline constexpr std::uint32_t ST_OVM = 0x0080;
inline constexpr std::uint32_t ST_RM = 0x0100;
inline constexpr std::uint32_t ST_GIE = 0x2000;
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

TMS_INLINE std::uint32_t load_word(TmsCore* c, std::uint32_t address) {
    address &= 0xFFFFFF;
    TmsBus* bus = c->m_bus;
    const std::uint32_t* page = bus->read_page[address >> 12];
    if (page) return page[address & 0xFFF];
    return bus->read(bus->context, address);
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
        bus->write(bus->context, address, value);
    }
    if (c->m_jit_codepage[page_index]) {
        std::uint32_t g = static_cast<std::uint32_t>(c->m_jit_pagegen[page_index]) + 1;
        if (g == 0) g = 1;
        c->m_jit_pagegen[page_index] = static_cast<std::int32_t>(g);
    }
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

// ---- float formats ----

/// Single-precision memory word to a register cell.
TMS_INLINE void mem_to_float(TmsRegister* r, std::uint32_t w) {
    r->mantissa = static_cast<std::int32_t>(w << 8);
    r->exponent = static_cast<std::int8_t>(w >> 24);
}
/// Register cell to its single-precision memory word (the low 8 fraction bits are dropped).
TMS_INLINE std::uint32_t float_to_mem(const TmsRegister* r) {
    return (static_cast<std::uint32_t>(r->exponent & 0xFF) << 24) |
           (static_cast<std::uint32_t>(r->mantissa) >> 8);
}
/// 16-bit short float immediate to a register cell; only 0x8000 itself is zero.
TMS_INLINE void short_to_float(TmsRegister* r, std::uint32_t s) {
    s &= 0xFFFF;
    if (s == 0x8000) {
        r->mantissa = 0;
        r->exponent = -128;
        return;
    }
    r->mantissa = static_cast<std::int32_t>(s << 20);
    r->exponent = static_cast<std::int32_t>(s << 16) >> 28;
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

/// Kept out of line: the handlers reach it only for writes of BK and above, and inlined it
/// would give every integer handler a stack frame.
[[gnu::noinline]] inline void update_special(TmsCore* c, int reg) {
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
    c->m_delayed = 0;
    if (c->m_irq_pending) {
        c->m_irq_pending = 0;
        check_interrupts(c);
    }
}

// ---- float unit over the core ----

TMS_INLINE void float_add(TmsCore* c, TmsRegister* out, const TmsRegister* a,
                          const TmsRegister* b) {
    tms_float::add(st(c), out, a, b);
}
TMS_INLINE void float_sub(TmsCore* c, TmsRegister* out, const TmsRegister* a,
                          const TmsRegister* b) {
    tms_float::sub(st(c), out, a, b);
}
TMS_INLINE void float_mul(TmsCore* c, TmsRegister* out, const TmsRegister* a,
                          const TmsRegister* b) {
    tms_float::mul(st(c), out, a, b);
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

/// Stores a shift result into register `reg`: flags for R0-R7, side effects from BK up.
TMS_INLINE void write_ash_result(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    const std::uint32_t r = tms_float::ash(st(c), reg < 8, value, count);
    ru(c, reg) = r;
    if (reg >= 19) update_special(c, reg);
}
TMS_INLINE void write_lsh_result(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    const std::uint32_t r = tms_float::lsh(st(c), reg < 8, value, count);
    ru(c, reg) = r;
    if (reg >= 19) update_special(c, reg);
}

/// Whether condition code `code` (0-31) holds for the current ST.
TMS_INLINE bool condition_holds(TmsCore* c, std::uint32_t code) {
    return (tms_float::condition_table()[st(c) & 0x7F] >> (code & 0x1F)) & 1;
}

// ---- indirect addressing ----

/// The address-register write that the first operand of a two-operand-memory instruction
/// holds back until both operands are formed.
struct DeferredArWrite {
    std::int32_t* target = nullptr;  ///< null while no write is held
    std::int32_t value = 0;

    void apply() const {
        if (target) *target = value;
    }
};

using IndirectMode = std::uint32_t (*)(TmsCore*, std::uint32_t word, std::uint32_t ar_field);
using IndirectModeDeferred = std::uint32_t (*)(TmsCore*, std::uint32_t word, std::uint32_t ar_field,
                                               DeferredArWrite*);

namespace detail {

inline std::uint32_t circular_step(TmsCore* c, std::uint32_t ar, std::uint32_t s, bool up) {
    const std::uint32_t mask = c->bk_mask;
    const std::uint32_t bk = ru(c, BK);
    std::uint32_t i;
    if (up) {
        i = (ar & mask) + s;
        if (i >= bk) i -= bk;
    } else {
        i = (ar & mask) - s;
        if (static_cast<std::int32_t>(i) < 0) i += bk;
    }
    return (ar & ~mask) | (i & mask);
}

/// Kind 0: displacement from the word; 1: displacement 1; 2: as 1 with a deferred AR write.
template <unsigned Mode, unsigned Kind>
TMS_INLINE std::uint32_t indirect(TmsCore* c, std::uint32_t word, std::uint32_t ar_field,
                                  DeferredArWrite* dw) {
    std::int32_t* ar_cell = &c->m_r[AR0 + (ar_field & 7)].mantissa;
    const std::uint32_t ar = static_cast<std::uint32_t>(*ar_cell);
    if constexpr (Mode == 0x18) {
        return ar;
    } else if constexpr (Mode == 0x19) {
        report_unimplemented(c, word);
        return 0;
    } else if constexpr (Mode >= 0x1A) {
        return 0;
    } else {
        std::uint32_t d;
        if constexpr (Mode < 8) {
            d = Kind == 0 ? (word & 0xFF) : 1u;
        } else if constexpr (Mode < 16) {
            d = ru(c, IR0);
        } else {
            d = ru(c, IR1);
        }
        constexpr unsigned op = Mode & 7;
        std::uint32_t address, updated;
        if constexpr (op == 0) return ar + d;
        if constexpr (op == 1) return ar - d;
        if constexpr (op == 2) address = updated = ar + d;
        if constexpr (op == 3) address = updated = ar - d;
        if constexpr (op == 4) address = ar, updated = ar + d;
        if constexpr (op == 5) address = ar, updated = ar - d;
        if constexpr (op == 6) address = ar, updated = circular_step(c, ar, d, true);
        if constexpr (op == 7) address = ar, updated = circular_step(c, ar, d, false);
        if constexpr (op >= 2) {
            if constexpr (Kind == 2) {
                dw->value = static_cast<std::int32_t>(updated);
                dw->target = ar_cell;
            } else {
                *ar_cell = static_cast<std::int32_t>(updated);
            }
            return address;
        }
    }
}

template <unsigned Mode>
std::uint32_t mode_disp(TmsCore* c, std::uint32_t w, std::uint32_t f) {
    return indirect<Mode, 0>(c, w, f, nullptr);
}
template <unsigned Mode>
std::uint32_t mode_one(TmsCore* c, std::uint32_t w, std::uint32_t f) {
    return indirect<Mode, 1>(c, w, f, nullptr);
}
template <unsigned Mode>
std::uint32_t mode_deferred(TmsCore* c, std::uint32_t w, std::uint32_t f, DeferredArWrite* dw) {
    constexpr unsigned op = Mode & 7;
    if constexpr (Mode < 0x18 && op >= 2) {
        return indirect<Mode, 2>(c, w, f, dw);
    } else {
        return indirect<Mode, 1>(c, w, f, nullptr);
    }
}

#define TMS_MODE_LIST(f)                                                                        \
    {                                                                                           \
        f<0>, f<1>, f<2>, f<3>, f<4>, f<5>, f<6>, f<7>, f<8>, f<9>, f<10>, f<11>, f<12>, f<13>, \
            f<14>, f<15>, f<16>, f<17>, f<18>, f<19>, f<20>, f<21>, f<22>, f<23>, f<24>, f<25>, \
            f<26>, f<27>, f<28>, f<29>, f<30>, f<31>                                            \
    }

}  // namespace detail

/// Indirect modes with the instruction's 8-bit displacement (two-operand forms, cond. loads).
inline constexpr IndirectMode indirect_modes_disp[32] = TMS_MODE_LIST(detail::mode_disp);
/// Indirect modes with displacement 1, AR update at once.
inline constexpr IndirectMode indirect_modes_one[32] = TMS_MODE_LIST(detail::mode_one);
/// Indirect modes with displacement 1 whose AR update is held in a DeferredArWrite.
inline constexpr IndirectModeDeferred indirect_modes_deferred[32] =
    TMS_MODE_LIST(detail::mode_deferred);

#undef TMS_MODE_LIST

// ---- operand forms ----

TMS_INLINE std::uint32_t direct_address(TmsCore* c, std::uint32_t w) {
    return ((ru(c, DP) << 16) | (w & 0xFFFF)) & 0xFFFFFF;
}
TMS_INLINE std::uint32_t disp_address(TmsCore* c, std::uint32_t w) {
    return indirect_modes_disp[(w >> 11) & 0x1F](c, w, w >> 8) & 0xFFFFFF;
}
/// Address of the operand in bits 15-8 (displacement 1, update at once).
TMS_INLINE std::uint32_t one_address_hi(TmsCore* c, std::uint32_t w) {
    return indirect_modes_one[(w >> 11) & 0x1F](c, w, w >> 8) & 0xFFFFFF;
}
/// Address of the operand in bits 7-0 (displacement 1, update at once).
TMS_INLINE std::uint32_t one_address_lo(TmsCore* c, std::uint32_t w) {
    return indirect_modes_one[(w >> 3) & 0x1F](c, w, w) & 0xFFFFFF;
}
TMS_INLINE std::uint32_t deferred_address_hi(TmsCore* c, std::uint32_t w, DeferredArWrite* dw) {
    return indirect_modes_deferred[(w >> 11) & 0x1F](c, w, w >> 8, dw) & 0xFFFFFF;
}
TMS_INLINE std::uint32_t deferred_address_lo(TmsCore* c, std::uint32_t w, DeferredArWrite* dw) {
    return indirect_modes_deferred[(w >> 3) & 0x1F](c, w, w, dw) & 0xFFFFFF;
}

enum Form : int { kReg = 0, kDir = 1, kInd = 2, kImm = 3 };

/// Integer source of a two-operand form; the immediate extended by sign (or zeros).
template <int G, bool ZeroExtend = false>
TMS_INLINE std::uint32_t src_int(TmsCore* c, std::uint32_t w) {
    if constexpr (G == kReg) return ru(c, w & 0x1F);
    if constexpr (G == kDir) return load_word(c, direct_address(c, w));
    if constexpr (G == kInd) return load_word(c, disp_address(c, w));
    if constexpr (G == kImm) {
        if constexpr (ZeroExtend) return w & 0xFFFF;
        return static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
    }
}

/// Float source of a two-operand form; memory and immediates are staged in T32.
template <int G, std::uint32_t RegMask = 7>
TMS_INLINE const TmsRegister* src_float(TmsCore* c, std::uint32_t w) {
    if constexpr (G == kReg) {
        return &c->m_r[w & RegMask];
    } else if constexpr (G == kImm) {
        short_to_float(&c->m_r[T32], w);
        return &c->m_r[T32];
    } else {
        const std::uint32_t a = G == kDir ? direct_address(c, w) : disp_address(c, w);
        mem_to_float(&c->m_r[T32], load_word(c, a));
        return &c->m_r[T32];
    }
}

TMS_INLINE std::uint32_t nz(std::uint32_t r) {
    return ((r >> 28) & ST_N) | (r == 0 ? ST_Z : 0);
}
TMS_INLINE std::uint32_t vflags(bool v) {
    return v ? (ST_V | ST_LV) : 0;
}

/// Writes an integer result: flags for R0-R7, special-register side effects from BK up.
TMS_INLINE void int_result(TmsCore* c, int d, std::uint32_t value, std::uint32_t clear,
                           std::uint32_t flags) {
    ru(c, d) = value;
    if (d < 8) {
        st(c) = (st(c) & ~clear) | flags;
    } else if (d >= 19) {
        update_special(c, d);
    }
}
/// A result without flags (SUBC, POP into a register beyond R7 uses int_result).
TMS_INLINE void int_result_noflags(TmsCore* c, int d, std::uint32_t value) {
    ru(c, d) = value;
    if (d >= 19) update_special(c, d);
}

TMS_INLINE std::uint32_t saturate(TmsCore* c, std::uint32_t r, bool v, std::uint32_t by) {
    if (v && (st(c) & ST_OVM)) return static_cast<std::int32_t>(by) < 0 ? 0x80000000u : 0x7FFFFFFFu;
    return r;
}

TMS_INLINE std::int64_t sext24(std::uint32_t x) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(x << 8) >> 8);
}

// ---- shared integer computations (two- and three-operand forms) ----
// Each returns the value to store and the flags to OR in; the caller clears its mask.

struct IntOut {
    std::uint32_t value;
    std::uint32_t flags;
};

TMS_INLINE IntOut op_add(TmsCore* c, std::uint32_t a, std::uint32_t b, std::uint32_t carry_in) {
    std::uint32_t r;
    bool carry = __builtin_add_overflow(a, b, &r);
    if (carry_in) carry |= __builtin_add_overflow(r, carry_in, &r);
    const bool v = ((a ^ r) & (b ^ r)) >> 31;
    const std::uint32_t flags = static_cast<std::uint32_t>(carry) | vflags(v) | nz(r);
    if (v) [[unlikely]]
        return {saturate(c, r, v, a), flags};
    return {r, flags};
}
/// a - b - borrow_in; C is the borrow.
TMS_INLINE IntOut op_sub(TmsCore* c, std::uint32_t a, std::uint32_t b, std::uint32_t borrow_in) {
    std::uint32_t r;
    bool borrow = __builtin_sub_overflow(a, b, &r);
    if (borrow_in) borrow |= __builtin_sub_overflow(r, borrow_in, &r);
    const bool v = ((a ^ r) & (a ^ b)) >> 31;
    const std::uint32_t flags = static_cast<std::uint32_t>(borrow) | vflags(v) | nz(r);
    if (v) [[unlikely]]
        return {saturate(c, r, v, a), flags};
    return {r, flags};
}
/// An overflowing add or subtract result: saturated under OVM, written with V and LV. Out of
/// line (and reached by a tail call), so the common path of the handlers needs no frame.
[[gnu::cold, gnu::noinline]] inline void overflow_result(TmsCore* c, int d, std::uint32_t r,
                                                         std::uint32_t by, std::uint32_t flags) {
    int_result(c, d, saturate(c, r, true, by), 0x1F, flags | vflags(true));
}
/// d = a + b + carry_in with the flags of ADDI and ADDC.
TMS_INLINE void add_result(TmsCore* c, int d, std::uint32_t a, std::uint32_t b,
                           std::uint32_t carry_in) {
    std::uint32_t r;
    bool carry = __builtin_add_overflow(a, b, &r);
    if (carry_in) carry |= __builtin_add_overflow(r, carry_in, &r);
    const std::uint32_t flags = static_cast<std::uint32_t>(carry) | nz(r);
    if (((a ^ r) & (b ^ r)) >> 31) [[unlikely]]
        return overflow_result(c, d, r, a, flags);
    int_result(c, d, r, 0x1F, flags);
}
/// d = a - b - borrow_in with the flags of SUBI and SUBB (C is the borrow).
TMS_INLINE void sub_result(TmsCore* c, int d, std::uint32_t a, std::uint32_t b,
                           std::uint32_t borrow_in) {
    std::uint32_t r;
    bool borrow = __builtin_sub_overflow(a, b, &r);
    if (borrow_in) borrow |= __builtin_sub_overflow(r, borrow_in, &r);
    const std::uint32_t flags = static_cast<std::uint32_t>(borrow) | nz(r);
    if (((a ^ r) & (a ^ b)) >> 31) [[unlikely]]
        return overflow_result(c, d, r, a, flags);
    int_result(c, d, r, 0x1F, flags);
}

/// An overflowing MPYI product: saturated under OVM, N and Z from the product's low 32 bits.
[[gnu::cold, gnu::noinline]] inline void mpyi_overflow_result(TmsCore* c, int d, std::int64_t p) {
    const std::uint32_t r = static_cast<std::uint32_t>(p);
    const std::uint32_t out = (st(c) & ST_OVM) ? (p < 0 ? 0x80000000u : 0x7FFFFFFFu) : r;
    int_result(c, d, out, 0x1E, vflags(true) | nz(r));
}
/// d = the product of the low 24 bits of a and b, as signed numbers, with MPYI's flags.
TMS_INLINE void mpyi_result(TmsCore* c, int d, std::uint32_t a, std::uint32_t b) {
    const std::int64_t p = sext24(a) * sext24(b);
    if (p != static_cast<std::int32_t>(p)) [[unlikely]]
        return mpyi_overflow_result(c, d, p);
    const std::uint32_t r = static_cast<std::uint32_t>(p);
    int_result(c, d, r, 0x1E, nz(r));
}

// ---- handler naming ----

#define TMS_FORMS4(stem)                                       \
    inline constexpr TmsHandler stem##_reg = &stem##_op<kReg>; \
    inline constexpr TmsHandler stem##_dir = &stem##_op<kDir>; \
    inline constexpr TmsHandler stem##_ind = &stem##_op<kInd>; \
    inline constexpr TmsHandler stem##_imm = &stem##_op<kImm>;

// Two-operand integer instruction: s = source, d = destination number, a = its value.
#define TMS_INT2(stem, zext, ...)                          \
    template <int G>                                       \
    void stem##_op(TmsCore* c, std::uint32_t w) {          \
        const std::uint32_t s = src_int<G, zext>(c, w);    \
        const int d = static_cast<int>((w >> 16) & 0x1F);  \
        [[maybe_unused]] const std::uint32_t a = ru(c, d); \
        __VA_ARGS__                                        \
    }                                                      \
    TMS_FORMS4(stem)

// Two-operand float instruction: s = source cell, d = destination cell (R0-R7).
#define TMS_FLT2(stem, ...)                        \
    template <int G>                               \
    void stem##_op(TmsCore* c, std::uint32_t w) {  \
        const TmsRegister* s = src_float<G>(c, w); \
        TmsRegister* d = &c->m_r[(w >> 16) & 7];   \
        __VA_ARGS__                                \
    }                                              \
    TMS_FORMS4(stem)

// ---- two-operand instructions ----

/// ABSF of `s` into `d` (the cells may be the same).
TMS_INLINE void absf_apply(TmsCore* c, TmsRegister* d, const TmsRegister* s) {
    TmsRegister r = *s;
    std::uint32_t flags = 0;
    r.exponent = static_cast<std::int8_t>(r.exponent);
    if (r.exponent == -128) {
        r.mantissa = 0;
    } else if (r.mantissa < 0) {
        if (static_cast<std::uint32_t>(r.mantissa) != 0x80000000u) {
            r.mantissa = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(r.mantissa));
        } else if (r.exponent == 127) {
            r.mantissa = 0x7FFFFFFF;
            flags |= ST_V | ST_LV;
        } else {
            r.mantissa = 0;
            r.exponent += 1;
        }
    }
    flags |= (static_cast<std::uint32_t>(r.mantissa) >> 28) & ST_N;
    if (r.exponent == -128) flags |= ST_Z;
    st(c) = (st(c) & ~0x1Eu) | flags;
    *d = r;
}
TMS_FLT2(absf, { absf_apply(c, d, s); })

TMS_INLINE void absi_apply(TmsCore* c, int d, std::uint32_t s) {
    const bool v = s == 0x80000000u;
    const std::uint32_t r = static_cast<std::int32_t>(s) < 0 ? 0u - s : s;
    const std::uint32_t out = (v && (st(c) & ST_OVM)) ? 0x7FFFFFFFu : r;
    int_result(c, d, out, 0x1E, nz(r) | vflags(v));
}
TMS_INT2(absi, false, { absi_apply(c, d, s); })

TMS_INT2(addc, false, { add_result(c, d, a, s, st(c) & ST_C); })

TMS_FLT2(addf, { float_add(c, d, d, s); })

TMS_INT2(addi, false, { add_result(c, d, a, s, 0); })

TMS_INT2(and, true, { int_result(c, d, a & s, 0x1E, nz(a & s)); })
TMS_INT2(andn, true, { int_result(c, d, a & ~s, 0x1E, nz(a & ~s)); })

template <int G>
void ash_op(TmsCore* c, std::uint32_t w) {
    const std::uint32_t s = src_int<G>(c, w);
    const int d = static_cast<int>((w >> 16) & 0x1F);
    write_ash_result(c, d, ru(c, d), s);
}
TMS_FORMS4(ash)

TMS_FLT2(cmpf, { float_sub(c, &c->m_r[T33], d, s); })

TMS_INT2(cmpi, false, {
    const IntOut o = op_sub(c, a, s, 0);
    st(c) = (st(c) & ~0x1Fu) | o.flags;
})

template <int G>
void fix_op(TmsCore* c, std::uint32_t w) {
    const TmsRegister* s = src_float<G>(c, w);
    const int d = static_cast<int>((w >> 16) & 0x1F);
    TmsRegister* t = &c->m_r[T32];
    if (s != t) *t = *s;
    float_to_int(c, t, d < 8);
    c->m_r[d].mantissa = t->mantissa;
}
TMS_FORMS4(fix)

template <int G>
void float_op(TmsCore* c, std::uint32_t w) {
    const std::uint32_t s = src_int<G>(c, w);
    TmsRegister* d = &c->m_r[(w >> 16) & 7];
    d->mantissa = static_cast<std::int32_t>(s);
    int_to_float(c, d);
}
TMS_FORMS4(float)

/// IDLE: wait for an interrupt with interrupts enabled.
inline void idle(TmsCore* c, std::uint32_t) {
    c->idling = 1;
    st(c) |= ST_GIE;
    check_interrupts(c);
    if (c->idling) c->m_icount = 0;
}

TMS_FLT2(lde, {
    d->exponent = static_cast<std::int8_t>(s->exponent);
    if (d->exponent == -128) d->mantissa = 0;
})

TMS_FLT2(ldf, {
    *d = *s;
    d->exponent = static_cast<std::int8_t>(d->exponent);
    std::uint32_t flags = (static_cast<std::uint32_t>(d->mantissa) >> 28) & ST_N;
    if (d->exponent == -128) flags |= ST_Z;
    st(c) = (st(c) & ~0x1Eu) | flags;
})

TMS_INT2(ldi, false, { int_result(c, d, s, 0x1E, nz(s)); })

template <int G>
void ldm_op(TmsCore* c, std::uint32_t w) {
    std::int32_t m;
    if constexpr (G == kReg) {
        m = c->m_r[w & 7].mantissa;
    } else if constexpr (G == kImm) {
        m = static_cast<std::int32_t>((w & 0xFFFF) << 20);
    } else {
        const std::uint32_t a = G == kDir ? direct_address(c, w) : disp_address(c, w);
        m = static_cast<std::int32_t>(load_word(c, a) << 8);
    }
    c->m_r[(w >> 16) & 7].mantissa = m;
}
TMS_FORMS4(ldm)

template <int G>
void lsh_op(TmsCore* c, std::uint32_t w) {
    const std::uint32_t s = src_int<G>(c, w);
    const int d = static_cast<int>((w >> 16) & 0x1F);
    write_lsh_result(c, d, ru(c, d), s);
}
TMS_FORMS4(lsh)

template <int G>
void mpyf_op(TmsCore* c, std::uint32_t w) {
    const TmsRegister* s = src_float<G, 0x1F>(c, w);
    TmsRegister* d = &c->m_r[(w >> 16) & 0x1F];
    float_mul(c, d, d, s);
}
TMS_FORMS4(mpyf)

TMS_INT2(mpyi, false, { mpyi_result(c, d, a, s); })

TMS_INT2(negb, false, {
    const std::uint32_t carry = st(c) & ST_C;
    const std::uint32_t r = 0u - s - carry;
    const bool v = (s & r) >> 31;
    const std::uint32_t out = (v && (st(c) & ST_OVM)) ? 0x7FFFFFFFu : r;
    const bool borrow = (std::uint64_t{s} + carry) > 0;
    int_result(c, d, out, 0x1F, (borrow ? ST_C : 0) | nz(r) | vflags(v));
})

TMS_FLT2(negf, { float_neg(c, d, s); })

TMS_INLINE void negi_apply(TmsCore* c, int d, std::uint32_t s) {
    const std::uint32_t r = 0u - s;
    const bool v = s == 0x80000000u;
    const std::uint32_t out = (v && (st(c) & ST_OVM)) ? 0x7FFFFFFFu : r;
    int_result(c, d, out, 0x1F, (s != 0 ? ST_C : 0) | nz(r) | vflags(v));
}
TMS_INT2(negi, false, { negi_apply(c, d, s); })

/// NOP and IACK: form the operand address and, where no page is mapped, read the device.
inline void touch_device(TmsCore* c, std::uint32_t address) {
    TmsBus* bus = c->m_bus;
    if (!bus->read_page[address >> 12]) (void)bus->read(bus->context, address);
}
inline void nop_ind(TmsCore* c, std::uint32_t w) {
    touch_device(c, disp_address(c, w));
}
inline void iack_dir(TmsCore* c, std::uint32_t w) {
    touch_device(c, direct_address(c, w));
}

TMS_FLT2(norm, { float_norm(c, d, s); })

TMS_INT2(not, true, { int_result(c, d, ~s, 0x1E, nz(~s)); })

inline void pop(TmsCore* c, std::uint32_t w) {
    const std::uint32_t v = pop_word(c);
    const int d = static_cast<int>((w >> 16) & 0x1F);
    int_result(c, d, v, 0x1E, nz(v));
}
inline void popf(TmsCore* c, std::uint32_t w) {
    TmsRegister* d = &c->m_r[(w >> 16) & 7];
    mem_to_float(d, pop_word(c));
    std::uint32_t flags = (static_cast<std::uint32_t>(d->mantissa) >> 28) & ST_N;
    if (d->exponent == -128) flags |= ST_Z;
    st(c) = (st(c) & ~0x1Eu) | flags;
}
inline void push(TmsCore* c, std::uint32_t w) {
    // The value is read before SP moves, so PUSH SP stores SP's old value.
    push_word(c, ru(c, static_cast<int>((w >> 16) & 0x1F)));
}
inline void pushf(TmsCore* c, std::uint32_t w) {
    push_word(c, float_to_mem(&c->m_r[(w >> 16) & 7]));
}

TMS_INT2(or, true, { int_result(c, d, a | s, 0x1E, nz(a | s)); })

/// LOPOWER (bit 0 set) and MAXSPEED.
inline void maxspeed(TmsCore* c, std::uint32_t w) {
    c->m_is_lopower = w & 1;
}

TMS_FLT2(rnd, {
    TmsRegister r = *s;
    r.exponent = static_cast<std::int8_t>(r.exponent);
    std::uint32_t flags = 0;
    const std::uint32_t m = static_cast<std::uint32_t>(r.mantissa);
    if (r.mantissa >= 0x7FFFFF80) {
        if (r.exponent == 127) {
            r.mantissa = 0x7FFFFF00;
            flags |= ST_V | ST_LV;
        } else {
            r.mantissa = 0;
            r.exponent += 1;
        }
    } else if (m >= 0xFFFFFF80u) {
        // Rounds up to exactly -1 * 2^e, which is mantissa 0x80000000 one exponent lower
        // (adding 0x80 would carry into the sign and give +2^e instead).
        r.mantissa = static_cast<std::int32_t>(0x80000000u);
        r.exponent -= 1;
        if (r.exponent < -127) r = {0, -128};
    } else {
        r.mantissa = static_cast<std::int32_t>((m + 0x80) & 0xFFFFFF00u);
    }
    flags |= (static_cast<std::uint32_t>(r.mantissa) >> 28) & ST_N;
    if (r.exponent == -128) flags |= ST_UF | ST_LUF;
    st(c) = (st(c) & ~0x1Au) | flags;
    *d = r;
})

inline void rol(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    const std::uint32_t r = (a << 1) | (a >> 31);
    int_result(c, d, r, 0x1F, (a >> 31) | nz(r));
}
inline void rolc(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    const std::uint32_t r = (a << 1) | (st(c) & ST_C);
    int_result(c, d, r, 0x1F, (a >> 31) | nz(r));
}
inline void ror(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    const std::uint32_t r = (a >> 1) | (a << 31);
    int_result(c, d, r, 0x1F, (a & 1) | nz(r));
}
inline void rorc(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    const std::uint32_t r = ((st(c) & ST_C) << 31) | (a >> 1);
    int_result(c, d, r, 0x1F, (a & 1) | nz(r));
}

/// RPTS: repeat the next instruction RC + 1 times, interrupts held.
template <int G>
void rpts_op(TmsCore* c, std::uint32_t w) {
    ru(c, RC) = src_int<G, true>(c, w);
    st(c) |= ST_RM;
    ru(c, RS) = c->m_pc;
    ru(c, RE) = c->m_pc;
    c->m_delayed = 1;
    charge(c, 3);
}
TMS_FORMS4(rpts)

template <int G>
void stf_op(TmsCore* c, std::uint32_t w) {
    const std::uint32_t v = float_to_mem(&c->m_r[(w >> 16) & 7]);
    store_word(c, G == kDir ? direct_address(c, w) : disp_address(c, w), v);
}
inline constexpr TmsHandler stf_dir = &stf_op<kDir>;
inline constexpr TmsHandler stf_ind = &stf_op<kInd>;

template <int G>
void sti_op(TmsCore* c, std::uint32_t w) {
    const std::uint32_t v = ru(c, static_cast<int>((w >> 16) & 0x1F));
    store_word(c, G == kDir ? direct_address(c, w) : disp_address(c, w), v);
}
inline constexpr TmsHandler sti_dir = &sti_op<kDir>;
inline constexpr TmsHandler sti_ind = &sti_op<kInd>;

TMS_INT2(subb, false, { sub_result(c, d, a, s, st(c) & ST_C); })

TMS_INT2(subc, false, {
    const std::uint32_t r = a >= s ? ((a - s) << 1) | 1u : a << 1;
    int_result_noflags(c, d, r);
})

TMS_FLT2(subf, { float_sub(c, d, d, s); })

TMS_INT2(subi, false, { sub_result(c, d, a, s, 0); })

TMS_INT2(subrb, false, { sub_result(c, d, s, a, st(c) & ST_C); })

TMS_FLT2(subrf, {
    // d = s - d; s may be T32, d is R0-R7, so no cell is both source and result early.
    float_sub(c, d, s, d);
})

TMS_INT2(subri, false, { sub_result(c, d, s, a, 0); })

TMS_INT2(tstb, true, { st(c) = (st(c) & ~0x1Eu) | nz(a & s); })

TMS_INT2(xor, true, {
  int_result(c, d, a ^ s, 0x1E, nz(a ^ s));
})

// ---- three-operand instructions ----
// Types: 0 reg-reg, 1 ind-reg, 2 reg-ind, 3 ind-ind (src1 in bits 15-8, src2 in bits 7-0).

template <int T>
TMS_INLINE void int3_sources(TmsCore* c, std::uint32_t w, std::uint32_t& s1, std::uint32_t& s2) {
    if constexpr (T == 0) {
        s2 = ru(c, w & 0x1F);
        s1 = ru(c, (w >> 8) & 0x1F);
    } else if constexpr (T == 1) {
        s1 = load_word(c, one_address_hi(c, w));
        s2 = ru(c, w & 0x1F);
    } else if constexpr (T == 2) {
        s2 = load_word(c, one_address_lo(c, w));
        s1 = ru(c, (w >> 8) & 0x1F);
    } else {
        DeferredArWrite dw;
        s1 = load_word(c, deferred_address_hi(c, w, &dw));
        s2 = load_word(c, one_address_lo(c, w));
        dw.apply();
    }
}

template <int T>
TMS_INLINE void float3_sources(TmsCore* c, std::uint32_t w, const TmsRegister*& s1,
                               const TmsRegister*& s2) {
    if constexpr (T == 0) {
        s2 = &c->m_r[w & 7];
        s1 = &c->m_r[(w >> 8) & 7];
    } else if constexpr (T == 1) {
        mem_to_float(&c->m_r[T32], load_word(c, one_address_hi(c, w)));
        s1 = &c->m_r[T32];
        s2 = &c->m_r[w & 7];
    } else if constexpr (T == 2) {
        mem_to_float(&c->m_r[T33], load_word(c, one_address_lo(c, w)));
        s2 = &c->m_r[T33];
        s1 = &c->m_r[(w >> 8) & 7];
    } else {
        DeferredArWrite dw;
        mem_to_float(&c->m_r[T32], load_word(c, deferred_address_hi(c, w, &dw)));
        mem_to_float(&c->m_r[T33], load_word(c, one_address_lo(c, w)));
        dw.apply();
        s1 = &c->m_r[T32];
        s2 = &c->m_r[T33];
    }
}

#define TMS_TYPES4(stem)                                       \
    inline constexpr TmsHandler stem##_regreg = &stem##_op<0>; \
    inline constexpr TmsHandler stem##_indreg = &stem##_op<1>; \
    inline constexpr TmsHandler stem##_regind = &stem##_op<2>; \
    inline constexpr TmsHandler stem##_indind = &stem##_op<3>;

#define TMS_INT3(stem, ...)                               \
    template <int T>                                      \
    void stem##_op(TmsCore* c, std::uint32_t w) {         \
        std::uint32_t s1, s2;                             \
        int3_sources<T>(c, w, s1, s2);                    \
        const int d = static_cast<int>((w >> 16) & 0x1F); \
        __VA_ARGS__                                       \
    }                                                     \
    TMS_TYPES4(stem)

#define TMS_FLT3(stem, ...)                       \
    template <int T>                              \
    void stem##_op(TmsCore* c, std::uint32_t w) { \
        const TmsRegister *s1, *s2;               \
        float3_sources<T>(c, w, s1, s2);          \
        TmsRegister* d = &c->m_r[(w >> 16) & 7];  \
        __VA_ARGS__                               \
    }                                             \
    TMS_TYPES4(stem)

TMS_INT3(addc3, { add_result(c, d, s1, s2, st(c) & ST_C); })
TMS_FLT3(addf3, { float_add(c, d, s1, s2); })
TMS_INT3(addi3, { add_result(c, d, s1, s2, 0); })
TMS_INT3(and3, { int_result(c, d, s1 & s2, 0x1E, nz(s1 & s2)); })
TMS_INT3(andn3, { int_result(c, d, s1 & ~s2, 0x1E, nz(s1 & ~s2)); })
TMS_INT3(ash3, { write_ash_result(c, d, s1, s2); })
TMS_FLT3(cmpf3, {
    (void)d;
    float_sub(c, &c->m_r[T32], s1, s2);
})
TMS_INT3(cmpi3, {
    (void)d;
    const IntOut o = op_sub(c, s1, s2, 0);
    st(c) = (st(c) & ~0x1Fu) | o.flags;
})
TMS_INT3(lsh3, { write_lsh_result(c, d, s1, s2); })
TMS_FLT3(mpyf3, { float_mul(c, d, s1, s2); })
TMS_INT3(mpyi3, { mpyi_result(c, d, s1, s2); })
TMS_INT3(or3, { int_result(c, d, s1 | s2, 0x1E, nz(s1 | s2)); })
TMS_INT3(subb3, { sub_result(c, d, s1, s2, st(c) & ST_C); })
TMS_FLT3(subf3, { float_sub(c, d, s1, s2); })
TMS_INT3(subi3, { sub_result(c, d, s1, s2, 0); })
TMS_INT3(tstb3, {
    (void)d;
    st(c) = (st(c) & ~0x1Eu) | nz(s1 & s2);
})
TMS_INT3(xor3, { int_result(c, d, s1 ^ s2, 0x1E, nz(s1 ^ s2)); })

// ---- conditional loads ----

/// The condition of code `Code` as a mask test on ST's low byte.
template <int Code>
TMS_INLINE bool cond_mask_holds(std::uint32_t s) {
    constexpr std::uint32_t any_masks[21] = {0, 0x01, 0x05, 0, 0,    0x04, 0,    0x08, 0x0C, 0,   0,
                                             0, 0,    0x02, 0, 0x10, 0,    0x20, 0,    0x40, 0x14};
    constexpr std::uint32_t none_masks[21] = {
        0, 0, 0, 0x05, 0x01, 0, 0x04, 0, 0, 0x0C, 0x08, 0, 0x02, 0, 0x10, 0, 0x20, 0, 0x40, 0, 0};
    if constexpr (Code == 0) return true;
    if constexpr (any_masks[Code] != 0) return (s & any_masks[Code]) != 0;
    if constexpr (none_masks[Code] != 0) return (s & none_masks[Code]) == 0;
    return false;
}

template <int Code, int G>
void ldf_cond(TmsCore* c, std::uint32_t w) {
    TmsRegister* d = &c->m_r[(w >> 16) & 7];
    if constexpr (G == kInd) {
        // The address is formed (and AR stepped) whatever the condition; memory is read only
        // when it holds.
        const std::uint32_t a = disp_address(c, w);
        if (cond_mask_holds<Code>(st(c))) mem_to_float(d, load_word(c, a));
    } else {
        if (!cond_mask_holds<Code>(st(c))) return;
        if constexpr (G == kReg) *d = c->m_r[w & 7];
        if constexpr (G == kDir) mem_to_float(d, load_word(c, direct_address(c, w)));
        if constexpr (G == kImm) short_to_float(d, w);
    }
}

template <int Code, int G>
void ldi_cond(TmsCore* c, std::uint32_t w) {
    // Memory forms read before the test: a false condition still reads the device.
    const std::uint32_t v = src_int<G>(c, w);
    if (!cond_mask_holds<Code>(st(c))) return;
    int_result_noflags(c, static_cast<int>((w >> 16) & 0x1F), v);
}

/// The unconditional integer load of an immediate, which translators recognise by identity.
inline constexpr TmsHandler ldiu_imm = &ldi_cond<0, kImm>;

// ---- program flow ----

TMS_INLINE std::uint32_t rel16(std::uint32_t w) {
    return static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
}

inline void br_imm(TmsCore* c, std::uint32_t w) {
    c->m_pc = w & 0xFFFFFF;
    charge(c, 3);
}
inline void brd_imm(TmsCore* c, std::uint32_t w) {
    run_delay_slots(c, true, w & 0xFFFFFF);
}
inline void call_imm(TmsCore* c, std::uint32_t w) {
    push_word(c, c->m_pc);
    c->m_pc = w & 0xFFFFFF;
    charge(c, 3);
}
inline void rptb_imm(TmsCore* c, std::uint32_t w) {
    st(c) |= ST_RM;
    ru(c, RS) = c->m_pc;
    ru(c, RE) = w & 0xFFFFFF;
    charge(c, 3);
}
inline void brc_reg(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    c->m_pc = ru(c, w & 0x1F);
    charge(c, 3);
}
inline void brcd_reg(TmsCore* c, std::uint32_t w) {
    const bool taken = condition_holds(c, w >> 16);
    run_delay_slots(c, taken, ru(c, w & 0x1F));
}
inline void brc_imm(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    c->m_pc += rel16(w);
    charge(c, 3);
}
inline void brcd_imm(TmsCore* c, std::uint32_t w) {
    const bool taken = condition_holds(c, w >> 16);
    run_delay_slots(c, taken, c->m_pc + 2 + rel16(w));
}
/// DBcond's decrement of ARn's low 24 bits; true when the loop continues (condition holds and
/// the decremented counter did not go below zero).
TMS_INLINE bool db_step(TmsCore* c, std::uint32_t w) {
    std::uint32_t& ar = ru(c, AR0 + static_cast<int>((w >> 22) & 7));
    const std::uint32_t dec = ar - 1;
    ar = (ar & 0xFF000000u) | (dec & 0x00FFFFFFu);
    return condition_holds(c, w >> 16) && !((dec >> 23) & 1);
}
inline void dbc_reg(TmsCore* c, std::uint32_t w) {
    if (!db_step(c, w)) return;
    c->m_pc = ru(c, w & 0x1F);
    charge(c, 3);
}
inline void dbcd_reg(TmsCore* c, std::uint32_t w) {
    const bool taken = db_step(c, w);
    run_delay_slots(c, taken, ru(c, w & 0x1F));
}
inline void dbc_imm(TmsCore* c, std::uint32_t w) {
    if (!db_step(c, w)) return;
    c->m_pc += rel16(w);
    charge(c, 3);
}
inline void dbcd_imm(TmsCore* c, std::uint32_t w) {
    const bool taken = db_step(c, w);
    run_delay_slots(c, taken, c->m_pc + 2 + rel16(w));
}
inline void callc_reg(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    push_word(c, c->m_pc);
    c->m_pc = ru(c, w & 0x1F);
    charge(c, 3);
}
inline void callc_imm(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    push_word(c, c->m_pc);
    c->m_pc += rel16(w);
    charge(c, 3);
}
inline void trapc(TmsCore* c, std::uint32_t w) {
    if (condition_holds(c, w >> 16)) take_trap(c, static_cast<int>(w & 0x3F));
}
inline void retic_reg(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    c->m_pc = pop_word(c);
    st(c) |= ST_GIE;
    charge(c, 3);
    check_interrupts(c);
}
inline void retsc_reg(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    c->m_pc = pop_word(c);
    charge(c, 3);
}

// ---- parallel instructions ----
// X = bits 21-19, Y = bits 18-16, D = bits 24-22 (R0-R7); A = bits 15-8, B = bits 7-0.

TMS_INLINE int par_x(std::uint32_t w) {
    return static_cast<int>((w >> 19) & 7);
}
TMS_INLINE int par_y(std::uint32_t w) {
    return static_cast<int>((w >> 16) & 7);
}
TMS_INLINE int par_d(std::uint32_t w) {
    return static_cast<int>((w >> 22) & 7);
}

/// MPYF3 || ADDF3 / SUBF3, operands chosen by P.
template <int P, bool Sub>
void mpyf_par(TmsCore* c, std::uint32_t w) {
    TmsRegister* x = &c->m_r[par_x(w)];
    TmsRegister* y = &c->m_r[par_y(w)];
    DeferredArWrite dw;
    TmsRegister* A = &c->m_r[T32];
    TmsRegister* B = &c->m_r[T33];
    mem_to_float(A, load_word(c, deferred_address_hi(c, w, &dw)));
    mem_to_float(B, load_word(c, one_address_lo(c, w)));
    const TmsRegister *m1, *m2, *a1, *a2;
    if constexpr (P == 0) m1 = A, m2 = B, a1 = x, a2 = y;
    if constexpr (P == 1) m1 = A, m2 = x, a1 = B, a2 = y;
    if constexpr (P == 2) m1 = x, m2 = y, a1 = A, a2 = B;
    if constexpr (P == 3) m1 = A, m2 = x, a1 = y, a2 = B;
    TmsRegister* product = &c->m_r[T34];
    float_mul(c, product, m1, m2);
    TmsRegister* d2 = &c->m_r[(w >> 22) & 1 ? R3 : R2];
    if constexpr (Sub) {
        float_sub(c, d2, a1, a2);
    } else {
        float_add(c, d2, a1, a2);
    }
    c->m_r[(w >> 23) & 1 ? R1 : R0] = *product;
    dw.apply();
}

/// MPYI3 || ADDI3 / SUBI3: no flag is set, V, Z, N and UF are cleared.
template <int P, bool Sub>
void mpyi_par(TmsCore* c, std::uint32_t w) {
    const std::uint32_t x = ru(c, par_x(w));
    const std::uint32_t y = ru(c, par_y(w));
    DeferredArWrite dw;
    const std::uint32_t A = load_word(c, deferred_address_hi(c, w, &dw));
    const std::uint32_t B = load_word(c, one_address_lo(c, w));
    std::uint32_t m1, m2, a1, a2;
    if constexpr (P == 0) m1 = A, m2 = B, a1 = x, a2 = y;
    if constexpr (P == 1) m1 = A, m2 = x, a1 = B, a2 = y;
    if constexpr (P == 2) m1 = x, m2 = y, a1 = A, a2 = B;
    if constexpr (P == 3) m1 = A, m2 = x, a1 = y, a2 = B;
    st(c) &= ~0x1Eu;
    const bool ovm = st(c) & ST_OVM;
    const std::int64_t p = sext24(m1) * sext24(m2);
    std::uint32_t product = static_cast<std::uint32_t>(p);
    if (ovm && (p < INT32_MIN || p > INT32_MAX)) product = p < 0 ? 0x80000000u : 0x7FFFFFFFu;
    std::uint32_t r = Sub ? a1 - a2 : a1 + a2;
    const bool v = Sub ? (((a1 ^ r) & (a1 ^ a2)) >> 31) : (((a1 ^ r) & (a2 ^ r)) >> 31);
    if (ovm && v) r = static_cast<std::int32_t>(a1) < 0 ? 0x80000000u : 0x7FFFFFFFu;
    ru(c, (w >> 23) & 1 ? R1 : R0) = product;
    ru(c, (w >> 22) & 1 ? R3 : R2) = r;
    dw.apply();
}

inline void stfstf(TmsCore* c, std::uint32_t w) {
    DeferredArWrite dw;
    const std::uint32_t first = float_to_mem(&c->m_r[par_y(w)]);
    const std::uint32_t second = float_to_mem(&c->m_r[par_d(w)]);
    store_word(c, deferred_address_hi(c, w, &dw), first);
    store_word(c, one_address_lo(c, w), second);
    dw.apply();
}
inline void stisti(TmsCore* c, std::uint32_t w) {
    DeferredArWrite dw;
    const std::uint32_t first = ru(c, par_y(w));
    const std::uint32_t second = ru(c, par_d(w));
    store_word(c, deferred_address_hi(c, w, &dw), first);
    store_word(c, one_address_lo(c, w), second);
    dw.apply();
}
inline void ldfldf(TmsCore* c, std::uint32_t w) {
    DeferredArWrite dw;
    const std::uint32_t first = load_word(c, deferred_address_hi(c, w, &dw));
    const std::uint32_t second = load_word(c, one_address_lo(c, w));
    mem_to_float(&c->m_r[par_x(w)], first);
    mem_to_float(&c->m_r[par_d(w)], second);
    dw.apply();
}
inline void ldildi(TmsCore* c, std::uint32_t w) {
    DeferredArWrite dw;
    const std::uint32_t first = load_word(c, deferred_address_hi(c, w, &dw));
    const std::uint32_t second = load_word(c, one_address_lo(c, w));
    ru(c, par_x(w)) = first;
    ru(c, par_d(w)) = second;
    dw.apply();
}

/// The operations of the operation-with-store forms.
enum class ParOp {
    absf,
    absi,
    addf3,
    addi3,
    and3,
    ash3,
    fix,
    float_,
    ldf,
    ldi,
    lsh3,
    mpyf3,
    mpyi3,
    negf,
    negi,
    not_,
    or3,
    subf3,
    subi3,
    xor3,
};

/// OP || ST: B (bits 7-0, deferred) is read and the operation written into D before Y is
/// stored at A (bits 15-8), so a store of D stores its old value.
template <ParOp Op, bool FloatStore, bool FloatSource>
void op_store(TmsCore* c, std::uint32_t w) {
    const std::uint32_t stored = FloatStore ? float_to_mem(&c->m_r[par_y(w)]) : ru(c, par_y(w));
    DeferredArWrite dw;
    const std::uint32_t b_word = load_word(c, deferred_address_lo(c, w, &dw));
    const int d = par_d(w);
    TmsRegister* D = &c->m_r[d];
    TmsRegister* X = &c->m_r[par_x(w)];
    TmsRegister* B = &c->m_r[T32];
    if constexpr (FloatSource) mem_to_float(B, b_word);
    const std::uint32_t x = static_cast<std::uint32_t>(X->mantissa);
    const std::uint32_t b = b_word;
    if constexpr (Op == ParOp::absf) {
        absf_apply(c, D, B);
    } else if constexpr (Op == ParOp::absi) {
        absi_apply(c, d, b);
    } else if constexpr (Op == ParOp::addf3) {
        float_add(c, D, X, B);
    } else if constexpr (Op == ParOp::addi3) {
        add_result(c, d, b, x, 0);
    } else if constexpr (Op == ParOp::and3) {
        int_result(c, d, b & x, 0x1E, nz(b & x));
    } else if constexpr (Op == ParOp::ash3) {
        write_ash_result(c, d, b, x);
    } else if constexpr (Op == ParOp::fix) {
        float_to_int(c, B, true);
        D->mantissa = B->mantissa;
    } else if constexpr (Op == ParOp::float_) {
        D->mantissa = static_cast<std::int32_t>(b);
        int_to_float(c, D);
    } else if constexpr (Op == ParOp::ldf) {
        *D = *B;
    } else if constexpr (Op == ParOp::ldi) {
        ru(c, d) = b;
    } else if constexpr (Op == ParOp::lsh3) {
        write_lsh_result(c, d, b, x);
    } else if constexpr (Op == ParOp::mpyf3) {
        float_mul(c, D, X, B);
    } else if constexpr (Op == ParOp::mpyi3) {
        mpyi_result(c, d, b, x);
    } else if constexpr (Op == ParOp::negf) {
        float_neg(c, D, B);
    } else if constexpr (Op == ParOp::negi) {
        negi_apply(c, d, b);
    } else if constexpr (Op == ParOp::not_) {
        int_result(c, d, ~b, 0x1E, nz(~b));
    } else if constexpr (Op == ParOp::or3) {
        int_result(c, d, b | x, 0x1E, nz(b | x));
    } else if constexpr (Op == ParOp::subf3) {
        float_sub(c, D, B, X);
    } else if constexpr (Op == ParOp::subi3) {
        sub_result(c, d, b, x, 0);
    } else if constexpr (Op == ParOp::xor3) {
        int_result(c, d, b ^ x, 0x1E, nz(b ^ x));
    }
    store_word(c, one_address_hi(c, w), stored);
    dw.apply();
}

}  // namespace tms
