#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// Operand decoding (the three indirect-mode tables and the operand forms), the result writers
// and the integer computations the two- and three-operand forms share.

#include "cpu/tms/tms_ops_base.h"

#include <array>
#include <cstdint>

namespace tms {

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

// ---- indirect operands of the two-operand forms, without a frame ----

/// The mode parameter of the handlers that test the mode field themselves.
inline constexpr unsigned kAnyMode = 0xFF;

// A handler that may call out (a mode from the table, a bus callback) keeps its registers in a
// frame on every run. These run the usual case inline and reach every other one by a tail call
// to an out-of-line copy, so the handlers built on them run the usual case without a frame.

namespace detail {

/// The address of the indirect operand (with displacement) of `w` for *ARn, *+ARn(disp) and
/// *ARn++(disp), the modes most code uses; false, with nothing changed, for the others. A
/// handler made for one mode M (the word's, chosen when it was decoded) skips the test.
template <unsigned M = kAnyMode>
TMS_INLINE bool usual_disp_address(TmsCore* c, std::uint32_t w, std::uint32_t* address) {
    if constexpr (M != kAnyMode) {
        *address = indirect<M, 0>(c, w, w >> 8, nullptr) & 0xFFFFFF;
        return true;
    }
    const std::uint32_t mode = (w >> 11) & 0x1F;
    if (mode == 0x18) {
        *address = indirect<0x18, 0>(c, w, w >> 8, nullptr) & 0xFFFFFF;
    } else if (mode == 0x04) {
        *address = indirect<0x04, 0>(c, w, w >> 8, nullptr) & 0xFFFFFF;
    } else if (mode == 0x00) {
        *address = indirect<0x00, 0>(c, w, w >> 8, nullptr) & 0xFFFFFF;
    } else {
        return false;
    }
    return true;
}

template <typename Body>
[[gnu::noinline]] void indirect_source_general(TmsCore* c, std::uint32_t w, Body body) {
    body(c, w, load_word(c, disp_address(c, w)));
}
template <typename Body>
[[gnu::noinline]] void indirect_source_at(TmsCore* c, std::uint32_t w, std::uint32_t address,
                                          Body body) {
    body(c, w, load_word(c, address));
}
[[gnu::noinline]] inline void store_indirect_general(TmsCore* c, std::uint32_t w,
                                                     std::uint32_t value) {
    store_word(c, disp_address(c, w), value);
}
[[gnu::noinline]] inline void store_at(TmsCore* c, std::uint32_t address, std::uint32_t value) {
    store_word(c, address, value);
}

}  // namespace detail

/// body(c, w, word) with the word at the indirect operand (with displacement) of `w`, whose
/// mode is M where it is not kAnyMode.
template <unsigned M = kAnyMode, typename Body>
TMS_INLINE void with_indirect_source(TmsCore* c, std::uint32_t w, Body body) {
    std::uint32_t address;
    if (!detail::usual_disp_address<M>(c, w, &address)) [[unlikely]]
        return detail::indirect_source_general(c, w, body);
    const std::uint32_t* page = c->m_bus->read_page[address >> 12];
    if (!page) [[unlikely]]
        return detail::indirect_source_at(c, w, address, body);
    body(c, w, page[address & 0xFFF]);
}

/// Stores `value` at the indirect operand (with displacement) of `w`, whose mode is M where it
/// is not kAnyMode.
template <unsigned M = kAnyMode>
TMS_INLINE void store_indirect(TmsCore* c, std::uint32_t w, std::uint32_t value) {
    std::uint32_t address;
    if (!detail::usual_disp_address<M>(c, w, &address)) [[unlikely]]
        return detail::store_indirect_general(c, w, value);
    const std::uint32_t page_index = address >> 12;
    std::uint32_t* page = c->m_bus->write_page[page_index];
    if (!page) [[unlikely]]
        return detail::store_at(c, address, value);
    page[address & 0xFFF] = value;
    note_store(c, page_index);
}

// ---- displacement-1 operands formed ahead, for the usual modes ----
// The instructions with two indirect operands (displacement 1) form both, read and write
// memory and step the address registers in an order of their own. For *ARn, *ARn++ and *ARn--
// (the modes most code uses) on mapped pages they run inline with both operands formed first;
// every other case takes the handler's general form, by a tail call before anything changed.

/// Whether mode field `mode` is a usual one.
TMS_INLINE bool usual_mode(std::uint32_t mode) {
    return mode == 0x18 || mode == 0x04 || mode == 0x05;
}

/// The AR (in the low 3 bits of `ar_field`) of an operand.
TMS_INLINE std::int32_t* ar_cell(TmsCore* c, std::uint32_t ar_field) {
    return &c->m_r[AR0 + (ar_field & 7)].mantissa;
}

/// The AR write of an operand of usual mode `mode` whose AR held `before`.
TMS_INLINE void usual_step(TmsCore* c, std::uint32_t mode, std::uint32_t ar_field,
                           std::uint32_t before) {
    if (mode != 0x18)
        *ar_cell(c, ar_field) = static_cast<std::int32_t>(mode == 0x04 ? before + 1 : before - 1);
}

enum Form : int { kReg = 0, kDir = 1, kInd = 2, kImm = 3 };

/// What a handler knows of its destination register (bits 20-16 of the word) before it runs.
/// The op table's handlers know nothing; the interpreter's decoded pages run the handlers made
/// for the class of the word's destination (choose_handler), in which the result writers' tests
/// of the destination fold away.
enum Dest : int {
    kAnyDest = 0,
    kFlagDest = 1,   ///< R0-R7: integer results set the condition flags
    kQuietDest = 2,  ///< AR0-AR7, DP, IR0 and IR1: written without flags or side effects
    kR0Dest = 8,     ///< kR0Dest + n: Rn itself
};

/// The Dest of Rn itself.
constexpr Dest exact(int n) {
    return static_cast<Dest>(kR0Dest + n);
}

/// The class of destination register `d` (0-31).
constexpr Dest dest_class(std::uint32_t d) {
    return d < 8 ? kFlagDest : d < BK ? kQuietDest : kAnyDest;
}

/// The destination register (bits 20-16) of `w`, whose class the handler is made for.
template <Dest K>
TMS_INLINE int dest_reg(std::uint32_t w) {
    // For R0-R7 the mask is the assurance: the compiler keeps it across calls as it may not
    // keep an assumption.
    if constexpr (K >= kR0Dest) return K - kR0Dest;
    if constexpr (K == kFlagDest) return static_cast<int>((w >> 16) & 7);
    const int d = static_cast<int>((w >> 16) & 0x1F);
    if constexpr (K == kQuietDest) {
        if (d < 8 || d >= BK) __builtin_unreachable();
    }
    return d;
}

/// The destination cell of a float instruction whose field is `mask` (bits 16 up) wide: Rn
/// itself for the handlers made for it, else the field.
template <Dest K, std::uint32_t Mask = 7>
TMS_INLINE int float_dest(std::uint32_t w) {
    if constexpr (K >= kR0Dest) return K - kR0Dest;
    return static_cast<int>((w >> 16) & Mask);
}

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

/// Float source of a two-operand form by cell number; memory and immediates are staged in T32.
template <int G, std::uint32_t RegMask = 7>
TMS_INLINE int src_float_n(TmsCore* c, std::uint32_t w) {
    if constexpr (G == kReg) {
        return static_cast<int>(w & RegMask);
    } else if constexpr (G == kImm) {
        short_to_float(&c->m_r[T32], w);
        return T32;
    } else {
        const std::uint32_t a = G == kDir ? direct_address(c, w) : disp_address(c, w);
        mem_to_float(&c->m_r[T32], load_word(c, a));
        return T32;
    }
}
/// Float source of a two-operand form.
template <int G, std::uint32_t RegMask = 7>
TMS_INLINE const TmsRegister* src_float(TmsCore* c, std::uint32_t w) {
    return &c->m_r[src_float_n<G, RegMask>(c, w)];
}

namespace detail {
using tms_float::detail::nz_portable;
}  // namespace detail

/// N and Z of a result, in ST's bit order.
TMS_INLINE std::uint32_t nz(std::uint32_t r) {
    return tms_float::detail::nz_of(r);
}
TMS_INLINE std::uint32_t vflags(bool v) {
    return v ? (ST_V | ST_LV) : 0;
}

/// The ST bits a result changes when of its condition flags (C V Z N UF) only those in `Seen`
/// can be read before another word writes them: module code leaves the others as they were.
/// Every other bit (LV among them) is written as always.
template <std::uint32_t Seen>
inline constexpr std::uint32_t kSeenBits = Seen | ~0x1Fu;

/// Writes an integer result: flags for R0-R7, special-register side effects from BK up.
template <std::uint32_t Seen = 0x1F>
TMS_INLINE void int_result(TmsCore* c, int d, std::uint32_t value, std::uint32_t clear,
                           std::uint32_t flags) {
    ru(c, d) = value;
    if (d < 8) {
        st(c) = (st(c) & ~(clear & kSeenBits<Seen>)) | (flags & kSeenBits<Seen>);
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

/// A sum or difference with its C, Z and N in ST's bit order, and whether it overflowed.
struct FlaggedResult {
    std::uint32_t value;
    std::uint32_t flags;
    bool v;
};

namespace detail {

/// The portable form of add_flagged (`Sub` false) and sub_flagged (true), which the tests hold
/// the others to.
template <bool Sub>
TMS_INLINE FlaggedResult flagged_portable(std::uint32_t a, std::uint32_t b, std::uint32_t in) {
    std::uint32_t r;
    bool out = Sub ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
    if (in) out |= Sub ? __builtin_sub_overflow(r, in, &r) : __builtin_add_overflow(r, in, &r);
    const std::uint32_t v = Sub ? (a ^ r) & (a ^ b) : (a ^ r) & (b ^ r);
    return {r, static_cast<std::uint32_t>(out) | nz_portable(r), (v >> 31) != 0};
}

}  // namespace detail

#if defined(__x86_64__) && !defined(TMS_PORTABLE_FLAGS)
namespace detail {
using tms_float::detail::kLahfFlags;
}  // namespace detail

// The processor's own flags, which have the same meaning: after the add or subtract (with the
// carry or borrow in CF), LAHF copies CF, ZF and SF into AH, which kLahfFlags turns into ST's
// C, Z and N; OF is V. `op` is the instruction without a carry in, `op_in`
// the one with it.
#define TMS_FLAGGED(name, op, op_in, portable)                                               \
    TMS_INLINE FlaggedResult name(std::uint32_t a, std::uint32_t b, std::uint32_t in) {      \
        std::uint32_t r = a;                                                                 \
        std::uint64_t ax; /* 64 bits wide, so indexing by AH needs no zero extension */      \
        bool v;                                                                              \
        if (__builtin_constant_p(in) && in == 0) {                                           \
            asm(op " %[b], %[r]\n\tlahf" : [r] "+r"(r), "=a"(ax), "=@cco"(v) : [b] "rm"(b)); \
        } else {                                                                             \
            asm("btl $0, %[in]\n\t" op_in " %[b], %[r]\n\tlahf"                              \
                : [r] "+r"(r), "=a"(ax), "=@cco"(v)                                          \
                : [b] "rm"(b), [in] "r"(in));                                                \
        }                                                                                    \
        return {r, detail::kLahfFlags[(ax >> 8) & 0xFF], v};                                 \
    }
#else
#define TMS_FLAGGED(name, op, op_in, portable)                                          \
    TMS_INLINE FlaggedResult name(std::uint32_t a, std::uint32_t b, std::uint32_t in) { \
        return portable(a, b, in);                                                      \
    }
#endif

/// a + b + carry_in (0 or 1); C is the carry.
TMS_FLAGGED(add_flagged, "addl", "adcl", detail::flagged_portable<false>)
/// a - b - borrow_in (0 or 1); C is the borrow.
TMS_FLAGGED(sub_flagged, "subl", "sbbl", detail::flagged_portable<true>)
#undef TMS_FLAGGED

/// a - b - borrow_in; C is the borrow.
TMS_INLINE IntOut op_sub(TmsCore* c, std::uint32_t a, std::uint32_t b, std::uint32_t borrow_in) {
    const FlaggedResult o = sub_flagged(a, b, borrow_in);
    const std::uint32_t flags = o.flags | vflags(o.v);
    if (o.v) [[unlikely]]
        return {saturate(c, o.value, true, a), flags};
    return {o.value, flags};
}
/// d = a + b + carry_in with the flags of ADDI and ADDC. An overflow saturates under OVM and
/// sets V and LV; inline, so that the word's result and flags stay in registers for the next
/// word in module code.
template <std::uint32_t Seen = 0x1F>
TMS_INLINE void add_result(TmsCore* c, int d, std::uint32_t a, std::uint32_t b,
                           std::uint32_t carry_in) {
    const FlaggedResult o = add_flagged(a, b, carry_in);
    int_result<Seen>(c, d, saturate(c, o.value, o.v, a), 0x1F, o.flags | vflags(o.v));
}
/// d = a - b - borrow_in with the flags of SUBI and SUBB (C is the borrow), as add_result.
template <std::uint32_t Seen = 0x1F>
TMS_INLINE void sub_result(TmsCore* c, int d, std::uint32_t a, std::uint32_t b,
                           std::uint32_t borrow_in) {
    const FlaggedResult o = sub_flagged(a, b, borrow_in);
    int_result<Seen>(c, d, saturate(c, o.value, o.v, a), 0x1F, o.flags | vflags(o.v));
}

/// d = the product of the low 24 bits of a and b, as signed numbers, with MPYI's flags: an
/// overflow (a product beyond 32 bits) sets V and LV, and saturates under OVM; N and Z come
/// from the product's low 32 bits. A loop may overflow on every pass, so no path is out of line.
template <std::uint32_t Seen = 0x1F>
TMS_INLINE void mpyi_result(TmsCore* c, int d, std::uint32_t a, std::uint32_t b) {
    // The product of two 24-bit numbers fits 48 bits: formed from both shifted to the top of 32
    // bits, which extends their signs, and shifted back.
    const std::int64_t p = (std::int64_t{static_cast<std::int32_t>(a << 8)} *
                            std::int64_t{static_cast<std::int32_t>(b << 8)}) >>
                           16;
    const auto r = static_cast<std::uint32_t>(p);
    const bool v = p != static_cast<std::int32_t>(r);
    std::uint32_t out = r;
    if (v && (st(c) & ST_OVM)) [[unlikely]]
        out = p < 0 ? 0x80000000u : 0x7FFFFFFFu;
    int_result<Seen>(c, d, out, 0x1E, vflags(v) | nz(r));
}

/// CMPI and CMPI3: the flags of a - b, no register written.
template <std::uint32_t Seen = 0x1F>
TMS_INLINE void cmpi_result(TmsCore* c, std::uint32_t a, std::uint32_t b) {
    const IntOut o = op_sub(c, a, b, 0);
    st(c) = (st(c) & ~(0x1Fu & kSeenBits<Seen>)) | (o.flags & kSeenBits<Seen>);
}

}  // namespace tms
