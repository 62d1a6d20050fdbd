#pragma once

// The main CPU's float unit: its two float formats, the IEEE conversions, the float arithmetic
// with the ST flags it leaves, the shift-result rules and the condition table.
//
// Register float (40 bits in a TmsRegister): mantissa bit 31 is the sign s, bits 30-0 the
// fraction f, the value ((s ? -2 : 1) + f / 2^31) * 2^e with e the low byte of `exponent` as a
// signed number; e = -128 marks zero for the arithmetic, whatever the mantissa holds.
// Memory float (one 32-bit word): e in bits 31-24, s and the upper 23 fraction bits in 23-0.
//
// Everything here is inline and depends only on the register cell, so the interpreter, the
// recompiled modules and the run-time translator compile the very same bit rules.
//
// Routines beyond the basic set, for the instruction handlers:
//   tms_float::from_memory / to_memory  32-bit memory float <-> register cell
//   tms_float::from_short               16-bit short float immediate -> register cell
//   tms_float::rnd                      RND (round to the memory precision)
//   tms_float::abs                      ABSF
//   tms_float::load                     LDF and POPF (the flags of a float load)
//   tms_float::condition_holds          one condition code against ST
//   tms_st::*                           the ST bits by name
// CMPF needs no routine of its own: it is `sub` into a scratch cell (T33 or T32).
//
// ST is passed as the ST cell's mantissa seen as an unsigned word. Every routine reads its
// operands completely before it writes, so the result cell may be an operand cell.

#include "cpu/tms/tms_register.h"

#include <array>
#include <bit>
#include <cstdint>

/// ST bits that the float unit, the handlers and translated code read and write.
namespace tms_st {
inline constexpr std::uint32_t C = 0x0001;
inline constexpr std::uint32_t V = 0x0002;
inline constexpr std::uint32_t Z = 0x0004;
inline constexpr std::uint32_t N = 0x0008;
inline constexpr std::uint32_t UF = 0x0010;
inline constexpr std::uint32_t LV = 0x0020;
inline constexpr std::uint32_t LUF = 0x0040;
inline constexpr std::uint32_t OVM = 0x0080;
inline constexpr std::uint32_t RM = 0x0100;
inline constexpr std::uint32_t GIE = 0x2000;
/// The bits every float operation clears first (V, Z, N, UF); C, LV and LUF survive.
inline constexpr std::uint32_t FLOAT_CLEAR = V | Z | N | UF;
}  // namespace tms_st

namespace tms_float {
namespace detail {

inline constexpr std::int64_t TWO_31 = std::int64_t{1} << 31;
inline constexpr std::int64_t TWO_32 = std::int64_t{1} << 32;

/// The exponent as the hardware sees it: the low 8 bits, signed.
inline int exponent_of(const TmsRegister* r) {
    return static_cast<std::int8_t>(r->exponent);
}

/// The significand M: the value times 2^31 / 2^exponent, in [2^31, 2^32) or [-2^32, -2^31).
inline std::int64_t significand(std::int32_t mantissa) {
    return static_cast<std::int64_t>(mantissa) ^ 0x80000000LL;
}

/// A significand shifted left by k places (as unsigned, so a negative one shifts too).
inline std::int64_t shift_significand_left(std::int64_t s, int k) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(s) << k);
}

inline void set(TmsRegister* out, std::uint32_t mantissa, int exponent) {
    out->mantissa = static_cast<std::int32_t>(mantissa);
    out->exponent = exponent;
}

inline std::uint32_t n_flag(std::uint32_t mantissa) {
    return (mantissa >> 31) ? tms_st::N : 0;
}

/// ST with the bits every float operation clears cleared and N set from `mantissa`. (Added
/// rather than ORed: N is among the cleared bits, so the compiler may add the two in one step.)
[[gnu::always_inline]] inline std::uint32_t cleared_with_n(std::uint32_t st,
                                                           std::uint32_t mantissa) {
    return (st & ~tms_st::FLOAT_CLEAR) + (mantissa >> 31) * tms_st::N;
}

/// The portable form of nz_of, which the tests hold the other to.
inline std::uint32_t nz_portable(std::uint32_t r) {
    return ((r >> 28) & tms_st::N) | (r == 0 ? tms_st::Z : 0);
}

/// C, Z and N in ST's bit order for each value LAHF leaves in AH (CF bit 0, ZF 6, SF 7): one
/// load in place of the shifts and masks that would move the three bits.
inline constexpr auto kLahfFlags = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned h = 0; h < 256; ++h) {
        t[h] = static_cast<std::uint8_t>((h & 1) | ((h >> 4) & 0xC));
    }
    return t;
}();
static_assert(kLahfFlags[0xC1] == (tms_st::C | tms_st::Z | tms_st::N) &&
              kLahfFlags[0x40] == tms_st::Z);

/// N and Z of a 32-bit result, in ST's bit order.
[[gnu::always_inline]] inline std::uint32_t nz_of(std::uint32_t r) {
#if defined(__x86_64__) && !defined(TMS_PORTABLE_FLAGS)
    // TEST sets SF and ZF as N and Z; LAHF copies them into bits 15 and 14 of EAX.
    std::uint32_t ax;
    asm("testl %[r], %[r]\n\tlahf" : "=a"(ax) : [r] "r"(r) : "cc");
    return (ax >> 12) & (tms_st::N | tms_st::Z);
#else
    return nz_portable(r);
#endif
}

/// Writes the zero {0, -128} with Z, plus `extra` (UF | LUF for an underflow).
inline void store_zero(std::uint32_t& st, TmsRegister* out, std::uint32_t extra) {
    set(out, 0, -128);
    st |= tms_st::Z | extra;
}

/// out = src unchanged (exponent sign-extended), N and Z taken from it.
inline void copy_with_flags(std::uint32_t& st, TmsRegister* out, const TmsRegister* src) {
    const std::uint32_t m = static_cast<std::uint32_t>(src->mantissa);
    const int e = exponent_of(src);
    set(out, m, e);
    st |= n_flag(m) | (e == -128 ? tms_st::Z : 0);
}

/// A result exponent beyond the range: below -127 the result is zero with UF and LUF, above 127
/// it saturates with V and LV. Clears the bits every float operation clears; out of line, so
/// that the usual results need no frame.
[[gnu::cold, gnu::noinline]] inline void finish_out_of_range(std::uint32_t& st, TmsRegister* out,
                                                             std::int64_t s, int e) {
    st &= ~tms_st::FLOAT_CLEAR;
    if (e < -127) {
        store_zero(st, out, tms_st::UF | tms_st::LUF);
    } else {
        const std::uint32_t m = s >= 0 ? 0x7FFFFFFFu : 0x80000000u;
        set(out, m, 127);
        st |= tms_st::V | tms_st::LV | n_flag(m);
    }
}

/// The common result rules for a normal significand s at exponent e: underflow to zero, overflow
/// saturation, then N and Z. With `InOrder` the caller has cleared the bits every float
/// operation clears, and ST is read after the result is written, as MPYF needs, whose result
/// may be ST's own cell; else `out` is not ST's cell, and ST is read first (the compiler cannot
/// know that on its own) and cleared here.
template <bool InOrder = false>
[[gnu::always_inline]] inline void finish(std::uint32_t& st, TmsRegister* out, std::int64_t s,
                                          int e) {
    if (static_cast<unsigned>(e + 127) > 254) [[unlikely]]
        return finish_out_of_range(st, out, s, e);
    const std::uint32_t m = static_cast<std::uint32_t>(s) ^ 0x80000000u;
    if constexpr (InOrder) {
        set(out, m, e);
        st |= n_flag(m);
    } else {
        const std::uint32_t flags = cleared_with_n(st, m);
        set(out, m, e);
        st = flags;
    }
}

/// An exact zero sum or difference: zero with Z, UF and LUF.
[[gnu::noinline]] inline void zero_sum(std::uint32_t& st, TmsRegister* out) {
    st &= ~tms_st::FLOAT_CLEAR;
    store_zero(st, out, tms_st::UF | tms_st::LUF);
}

/// Brings a sum or difference of two aligned significands (|s| < 2^33, s nonzero) back into the
/// normal range. Bits shifted out are dropped.
[[gnu::always_inline]] inline void normalize(std::int64_t& s, int& e) {
    // The highest bit of s ^ 2s is one above the highest bit in which s differs from its sign
    // (bit 0 for s = -1): 32 for a normal s, so the shift that makes s normal is 32 less that.
    const auto u = static_cast<std::uint64_t>(s ^ (s + s));  // not 0, as s is not
    const int top = 63 - __builtin_clzll(u);
    // One place further left, then one arithmetic step right: a left shift of 0 to 32 places or
    // the right shift by one of a sum that carried.
    s = static_cast<std::int64_t>(static_cast<std::uint64_t>(s) << (33 - top)) >> 1;
    e += top - 32;
}

/// Stores a sum or difference of two aligned significands at exponent e (ADDF, SUBF): an exact
/// zero sets UF and LUF as well as Z.
[[gnu::always_inline]] inline void aligned_result(std::uint32_t& st, TmsRegister* out,
                                                  std::int64_t s, int e) {
    if (s == 0) [[unlikely]]
        return zero_sum(st, out);
    normalize(s, e);
    finish(st, out, s, e);
}

/// Whether a and b are nonzero and lie fewer than 32 binary places apart, the case in which a
/// sum or difference is formed; their exponents are given.
[[gnu::always_inline]] inline bool near_operands(int ea, int eb) {
    return ea != -128 && eb != -128 && static_cast<unsigned>(ea - eb + 31) <= 62;
}

/// The significands of two near operands shifted to the larger exponent e.
[[gnu::always_inline]] inline void align(const TmsRegister* a, const TmsRegister* b, int ea, int eb,
                                         std::int64_t& ma, std::int64_t& mb, int& e) {
    ma = significand(a->mantissa);
    mb = significand(b->mantissa);
    if (ea > eb) {
        mb >>= ea - eb;
        e = ea;
    } else {
        ma >>= eb - ea;
        e = eb;
    }
}

inline constexpr bool condition_of(unsigned code, unsigned flags) {
    const bool c = flags & tms_st::C, v = flags & tms_st::V, z = flags & tms_st::Z;
    const bool n = flags & tms_st::N, uf = flags & tms_st::UF, lv = flags & tms_st::LV;
    const bool luf = flags & tms_st::LUF;
    switch (code) {
        case 0:
            return true;  // U
        case 1:
            return c;  // LO
        case 2:
            return c || z;  // LS
        case 3:
            return !c && !z;  // HI
        case 4:
            return !c;  // HS
        case 5:
            return z;  // EQ
        case 6:
            return !z;  // NE
        case 7:
            return n;  // LT
        case 8:
            return n || z;  // LE
        case 9:
            return !n && !z;  // GT
        case 10:
            return !n;  // GE
        case 12:
            return !v;  // NV
        case 13:
            return v;  // V
        case 14:
            return !uf;  // NUF
        case 15:
            return uf;  // UF
        case 16:
            return !lv;  // NLV
        case 17:
            return lv;  // LV
        case 18:
            return !luf;  // NLUF
        case 19:
            return luf;  // LUF
        case 20:
            return z || uf;  // ZUF
        default:
            return false;  // 11 and 21-31 never hold
    }
}

inline constexpr std::array<std::uint32_t, 128> make_condition_table() {
    std::array<std::uint32_t, 128> table{};
    for (unsigned i = 0; i < 128; ++i) {
        std::uint32_t bits = 0;
        for (unsigned code = 0; code < 32; ++code) {
            if (condition_of(code, i)) bits |= std::uint32_t{1} << code;
        }
        table[i] = bits;
    }
    return table;
}

inline constexpr std::array<std::uint32_t, 128> kConditionTable = make_condition_table();
static_assert(kConditionTable[0] == 0x55659);

}  // namespace detail

/// True when the 5-bit condition field `code` holds for `st`.
inline bool condition_holds(std::uint32_t st, std::uint32_t code) {
    return (detail::kConditionTable[st & 0x7F] >> (code & 31)) & 1;
}

/// Widens a 32-bit memory float (exponent in bits 31-24, sign and 23 fraction bits below).
/// The mantissa keeps its bits even when the exponent is -128.
inline void from_memory(TmsRegister* out, std::uint32_t word) {
    out->mantissa = static_cast<std::int32_t>(word << 8);
    out->exponent = static_cast<std::int8_t>(word >> 24);
}

/// The 32-bit memory form of a register float; the low 8 fraction bits are dropped.
inline std::uint32_t to_memory(const TmsRegister* r) {
    return (static_cast<std::uint32_t>(r->exponent & 0xFF) << 24) |
           (static_cast<std::uint32_t>(r->mantissa) >> 8);
}

/// Widens a 16-bit short float immediate (4-bit exponent, sign, 11 fraction bits). Only 0x8000
/// is zero; other words with exponent field -8 load exponent -8.
inline void from_short(TmsRegister* out, std::uint32_t imm) {
    imm &= 0xFFFF;
    if (imm == 0x8000) {
        detail::set(out, 0, -128);
        return;
    }
    out->mantissa = static_cast<std::int32_t>(imm << 20);
    out->exponent = static_cast<std::int32_t>(imm << 16) >> 28;
}

/// out = -a. The two powers of two at the ends of the exponent range leave it: -2^-127 underflows
/// to zero (UF, LUF) and +2^128 saturates (V, LV), as any other result would.
inline void neg(std::uint32_t& st, TmsRegister* out, const TmsRegister* a) {
    st &= ~tms_st::FLOAT_CLEAR;
    const std::uint32_t m = static_cast<std::uint32_t>(a->mantissa);
    const int e = detail::exponent_of(a);
    if (e == -128) {
        detail::store_zero(st, out, 0);
    } else if (m & 0x7FFFFFFFu) {
        const std::uint32_t r = 0u - m;
        detail::set(out, r, e);
        st |= detail::n_flag(r);
    } else if (m == 0) {  // +2^e becomes -2 * 2^(e-1)
        detail::finish(st, out, -detail::TWO_32, e - 1);
    } else {  // -2 * 2^e becomes +2^(e+1)
        detail::finish(st, out, detail::TWO_31, e + 1);
    }
}

namespace detail {

/// ADDF with a zero operand or operands 32 or more places apart: the other, or the larger one.
[[gnu::noinline]] inline void add_apart(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                        const TmsRegister* b) {
    st &= ~tms_st::FLOAT_CLEAR;
    const int ea = exponent_of(a), eb = exponent_of(b);
    if (ea == -128) return copy_with_flags(st, out, b);
    if (eb == -128) return copy_with_flags(st, out, a);
    copy_with_flags(st, out, ea > eb ? a : b);
}

/// SUBF with a zero operand or operands 32 or more places apart: a, or -b.
[[gnu::noinline]] inline void sub_apart(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                        const TmsRegister* b) {
    const int ea = exponent_of(a), eb = exponent_of(b);
    if (eb == -128 || (ea != -128 && ea > eb)) {
        st &= ~tms_st::FLOAT_CLEAR;
        return copy_with_flags(st, out, a);
    }
    neg(st, out, b);
}

}  // namespace detail

namespace detail {

/// ADDF in every case.
[[gnu::noinline]] inline void add_any(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                      const TmsRegister* b) {
    const int ea = exponent_of(a), eb = exponent_of(b);
    if (!near_operands(ea, eb)) return add_apart(st, out, a, b);
    std::int64_t ma, mb;
    int e;
    align(a, b, ea, eb, ma, mb, e);
    aligned_result(st, out, ma + mb, e);
}

/// SUBF in every case.
[[gnu::noinline]] inline void sub_any(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                      const TmsRegister* b) {
    const int ea = exponent_of(a), eb = exponent_of(b);
    if (!near_operands(ea, eb)) return sub_apart(st, out, a, b);
    std::int64_t ma, mb;
    int e;
    align(a, b, ea, eb, ma, mb, e);
    aligned_result(st, out, ma - mb, e);
}

/// The usual case of a sum or difference: nonzero operands fewer than 32 places apart whose
/// result is neither zero nor beyond the exponent range; false, with nothing written, for the
/// others.
template <bool Sub>
[[gnu::always_inline]] inline bool near_usual(std::uint32_t& st, TmsRegister* out,
                                              const TmsRegister* a, const TmsRegister* b) {
    // Both cells read at once, so that no address of them is kept past the tests.
    std::int64_t ma = significand(a->mantissa), mb = significand(b->mantissa);
    const int ea = exponent_of(a), eb = exponent_of(b);
    if (!near_operands(ea, eb)) return false;
    // The smaller operand shifted to the larger one's exponent (as align, by their difference).
    const int d = ea - eb;
    int e = ea;
    if (d >= 0) {
        mb >>= d;
    } else {
        ma >>= -d;
        e = eb;
    }
    std::int64_t s = Sub ? ma - mb : ma + mb;
    if (s == 0) return false;
    normalize(s, e);
    if (static_cast<unsigned>(e + 127) > 254) return false;
    finish(st, out, s, e);
    return true;
}

/// The product significand of a and b (neither zero) with its exponent.
[[gnu::always_inline]] inline std::int64_t product(std::int32_t ma, std::int32_t mb, int ea, int eb,
                                                   int* e) {
    *e = ea + eb;
    std::int64_t p = ((significand(ma) >> 8) * (significand(mb) >> 8)) >> 15;
    if (p >= TWO_32) {
        if ((p >> 1) >= TWO_32) [[unlikely]] {  // only -2 * -2
            p >>= 2;
            *e += 2;
        } else {
            p >>= 1;
            *e += 1;
        }
    } else if (p < -TWO_32) {
        p >>= 1;
        *e += 1;
    }
    return p;
}

/// MPYF in every case.
[[gnu::noinline]] inline void mul_any(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                      const TmsRegister* b) {
    st &= ~tms_st::FLOAT_CLEAR;
    const int ea = exponent_of(a), eb = exponent_of(b);
    if (ea == -128 || eb == -128) return store_zero(st, out, 0);
    int e;
    const std::int64_t p = product(a->mantissa, b->mantissa, ea, eb, &e);
    finish<true>(st, out, p, e);
}

}  // namespace detail

/// ADDF's usual case (see add): false, with nothing written, for a zero operand, operands 32 or
/// more places apart, an exact zero sum or a sum beyond the exponent range.
[[gnu::always_inline]] inline bool add_usual(std::uint32_t& st, TmsRegister* out,
                                             const TmsRegister* a, const TmsRegister* b) {
    return detail::near_usual<false>(st, out, a, b);
}

/// out = a + b (ADDF). An exact zero sum sets UF and LUF as well as Z. No cell is ST's own.
[[gnu::always_inline]] inline void add(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                       const TmsRegister* b) {
    if (!add_usual(st, out, a, b)) [[unlikely]]
        detail::add_any(st, out, a, b);
}

/// SUBF's usual case, as add_usual.
[[gnu::always_inline]] inline bool sub_usual(std::uint32_t& st, TmsRegister* out,
                                             const TmsRegister* a, const TmsRegister* b) {
    return detail::near_usual<true>(st, out, a, b);
}

/// out = a - b (SUBF, SUBRF and CMPF). An exact zero difference sets UF and LUF as well as Z.
/// No cell is ST's own.
[[gnu::always_inline]] inline void sub(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                       const TmsRegister* b) {
    if (!sub_usual(st, out, a, b)) [[unlikely]]
        detail::sub_any(st, out, a, b);
}

/// MPYF's usual case (see mul): false for a zero operand or a product beyond the exponent range,
/// with ST's cleared bits the only change. With `StCell` false no cell is ST's own (MPYF3), so
/// ST is read and written once, after the operands, and not at all where it declines.
template <bool StCell = true>
[[gnu::always_inline]] inline bool mul_usual(std::uint32_t& st, TmsRegister* out,
                                             const TmsRegister* a, const TmsRegister* b) {
    if constexpr (StCell) st &= ~tms_st::FLOAT_CLEAR;
    // Both cells read at once, so that no address of them is kept past the tests.
    const std::int32_t ma = a->mantissa, mb = b->mantissa;
    const int ea = detail::exponent_of(a), eb = detail::exponent_of(b);
    int e;
    if (ea == -128 || eb == -128) [[unlikely]]
        goto declined;
    {
        const std::int64_t p = detail::product(ma, mb, ea, eb, &e);
        if (static_cast<unsigned>(e + 127) > 254) [[unlikely]]
            goto declined;
        detail::finish<StCell>(st, out, p, e);
        return true;
    }
declined:
    return false;
}

/// out = a * b (MPYF): 24 significant bits of each operand, the product truncated. A zero
/// operand gives zero with Z only. The cells may be ST's own (MPYF reaches every register): ST
/// is cleared before they are read and its flags set after the result is written.
[[gnu::always_inline]] inline void mul(std::uint32_t& st, TmsRegister* out, const TmsRegister* a,
                                       const TmsRegister* b) {
    if (!mul_usual(st, out, a, b)) [[unlikely]]
        detail::mul_any(st, out, a, b);
}

/// NORM: a's mantissa is read as a two's-complement fraction whose implied bit equals its sign;
/// the result is that value as a normal float, the implied bit removed again. A nonzero mantissa
/// under exponent -128, or a result below exponent -127, gives zero with UF and LUF.
inline void norm(std::uint32_t& st, TmsRegister* out, const TmsRegister* a) {
    st &= ~tms_st::FLOAT_CLEAR;
    const std::uint32_t m = static_cast<std::uint32_t>(a->mantissa);
    const int e = detail::exponent_of(a);
    if (e == -128 || m == 0) {
        return detail::store_zero(st, out, m != 0 ? tms_st::UF | tms_st::LUF : 0);
    }
    // A mantissa of all ones counts 32 leading ones: -2^-31 becomes -2 * 2^-32.
    const int k = static_cast<std::int32_t>(m) >= 0 ? std::countl_zero(m) : std::countl_one(m);
    const int ne = e - k;
    if (ne < -127) return detail::store_zero(st, out, tms_st::UF | tms_st::LUF);
    const std::uint32_t r = static_cast<std::uint32_t>(std::uint64_t{m} << k) ^ 0x80000000u;
    detail::set(out, r, ne);
    st |= detail::n_flag(r);
}

/// FIX in place: the mantissa becomes the floor of the value, saturated beyond 32 bits (V, LV).
/// Only the mantissa changes; ST changes only with `set_flags`.
inline void fix(std::uint32_t& st, TmsRegister* r, bool set_flags) {
    if (set_flags) st &= ~tms_st::FLOAT_CLEAR;
    const std::int32_t m = r->mantissa;
    const int e = detail::exponent_of(r);
    std::int32_t v;
    if (e >= 31) {
        v = m >= 0 ? 0x7FFFFFFF : static_cast<std::int32_t>(0x80000000u);
        if (set_flags) st |= tms_st::V | tms_st::LV;
    } else if (e < 0) {
        v = m >> 31;
    } else {
        v = (m >> (31 - e)) ^ (std::int32_t{1} << e);
    }
    r->mantissa = v;
    if (set_flags) {
        st |= detail::n_flag(static_cast<std::uint32_t>(v)) | (v == 0 ? tms_st::Z : 0);
    }
}

/// FLOAT in place: the integer in the mantissa becomes a float (exact; 0 gives {0, -128}).
inline void from_int(std::uint32_t& st, TmsRegister* r) {
    const std::uint32_t v = static_cast<std::uint32_t>(r->mantissa);
    if (v == 0) [[unlikely]] {
        st &= ~tms_st::FLOAT_CLEAR;
        return detail::store_zero(st, r, 0);
    }
    // t is one more than the place of the highest bit in which v differs from its sign (0 for
    // -1), so v shifted left by 32 - t places is normal and its exponent is t - 1.
    const std::uint32_t x = v ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31);
    // (31 - clz written as clz ^ 31, which the compiler turns into one bit scan.)
    const int t = __builtin_clz(2 * x + 1) ^ 31;
    const std::uint32_t m = static_cast<std::uint32_t>((std::uint64_t{v} << 32) >> t) ^ 0x80000000u;
    const std::uint32_t flags = detail::cleared_with_n(st, m);
    detail::set(r, m, t - 1);
    st = flags;
}

/// RND: rounds to the 24-bit mantissa of the memory form (half up). V, N and UF are cleared
/// first, C and Z are kept; UF and LUF are set when the result's exponent is -128.
/// A negative mantissa from 0xFFFFFF80 up rounds to -1 * 2^exponent, that is {0x80000000,
/// exponent - 1} (zero below exponent -127); a zero operand stays zero.
inline void rnd(std::uint32_t& st, TmsRegister* out, const TmsRegister* a) {
    st &= ~(tms_st::V | tms_st::N | tms_st::UF);
    const std::int32_t m = a->mantissa;
    int e = detail::exponent_of(a);
    std::uint32_t r;
    if (m >= 0x7FFFFF80) {
        if (e == 127) {
            detail::set(out, 0x7FFFFF00u, 127);
            st |= tms_st::V | tms_st::LV;
            return;
        }
        r = 0;
        if (e != -128) e += 1;
    } else if (m < 0 && m >= -0x80 && e != -128) {
        if (e > -127) {
            r = 0x80000000u;
            e -= 1;
        } else {
            r = 0;
            e = -128;
        }
    } else {
        r = (static_cast<std::uint32_t>(m) + 0x80u) & 0xFFFFFF00u;
    }
    detail::set(out, r, e);
    st |= detail::n_flag(r) | (e == -128 ? tms_st::UF | tms_st::LUF : 0);
}

/// LDF and POPF: out = a, its exponent sign-extended; N and Z from it, V and UF cleared.
inline void load(std::uint32_t& st, TmsRegister* out, const TmsRegister* a) {
    st &= ~tms_st::FLOAT_CLEAR;
    detail::copy_with_flags(st, out, a);
}

/// ABSF: |a|. -2 * 2^127 saturates to {0x7FFFFFFF, 127} with V and LV.
inline void abs(std::uint32_t& st, TmsRegister* out, const TmsRegister* a) {
    st &= ~tms_st::FLOAT_CLEAR;
    std::uint32_t m = static_cast<std::uint32_t>(a->mantissa);
    int e = detail::exponent_of(a);
    if (e == -128) {
        m = 0;
    } else if (m >> 31) {
        if (m != 0x80000000u) {
            m = 0u - m;
        } else if (e == 127) {
            m = 0x7FFFFFFFu;
            st |= tms_st::V | tms_st::LV;
        } else {
            m = 0;
            e += 1;
        }
    }
    detail::set(out, m, e);
    st |= detail::n_flag(m) | (e == -128 ? tms_st::Z : 0);
}

namespace detail {

inline int shift_count(std::uint32_t count) {
    return static_cast<std::int32_t>(count << 25) >> 25;  // low 7 bits, signed: -64..63
}

inline void shift_flags(std::uint32_t& st, std::uint32_t r, std::uint32_t carry) {
    st = (st & ~(tms_st::C | tms_st::FLOAT_CLEAR)) | nz_of(r) | carry;
}

/// The left shift both ASH and LSH make for counts 0..63: zero from 32 on, the carry the last
/// bit shifted out (none for a count of 0 or beyond 32).
inline std::uint32_t shift_left_with_carry(std::uint32_t value, int c, std::uint32_t* carry) {
    if (c > 0 && c <= 32) *carry = (value >> (32 - c)) & 1;
    return c <= 31 ? value << c : 0;
}

}  // namespace detail

/// ASH: `value` shifted by the low 7 bits of `count` (signed, -64..63), right shifts arithmetic.
/// With `set_flags` (a destination among R0-R7) ST gets N, Z and C, the last bit shifted out,
/// with V and UF cleared. The caller stores the result. (The host form is held to this one.)
inline std::uint32_t ash(std::uint32_t& st, bool set_flags, std::uint32_t value,
                         std::uint32_t count) {
    const int c = detail::shift_count(count);
    std::uint32_t r, carry = 0;
    if (c >= 0) {
        r = detail::shift_left_with_carry(value, c, &carry);
    } else {
        r = static_cast<std::uint32_t>(static_cast<std::int32_t>(value) >> (c >= -31 ? -c : 31));
        carry = c >= -32 ? (value >> (-c - 1)) & 1 : value >> 31;
    }
    if (set_flags) detail::shift_flags(st, r, carry);
    return r;
}

/// LSH: as ASH with logical right shifts; counts beyond 32 either way leave C clear.
inline std::uint32_t lsh(std::uint32_t& st, bool set_flags, std::uint32_t value,
                         std::uint32_t count) {
    const int c = detail::shift_count(count);
    std::uint32_t r, carry = 0;
    if (c >= 0) {
        r = detail::shift_left_with_carry(value, c, &carry);
    } else {
        r = c >= -31 ? value >> -c : 0;
        if (c >= -32) carry = (value >> (-c - 1)) & 1;
    }
    if (set_flags) detail::shift_flags(st, r, carry);
    return r;
}

namespace detail {

// The host's shifts: for counts of 1 to 31 either way they leave the flags a shift by the same
// count sets (CF the last bit shifted out, ZF and SF of the result). LAHF copies them into AH,
// which kLahfFlags turns into ST's C, Z and N. Each gives true with the result and ST written
// for those counts, false with nothing written for the others (and for every count in the
// portable build); the callers then take ash or lsh. `right` is the form's right shift.
#if defined(__x86_64__) && !defined(TMS_PORTABLE_FLAGS)
#define TMS_HOST_SHIFT(name, right)                                                       \
    [[gnu::always_inline]] inline bool name(std::uint32_t& st, std::uint32_t value,       \
                                            std::uint32_t count, std::uint32_t* result) { \
        const int c = shift_count(count);                                                 \
        std::uint32_t r = value;                                                          \
        std::uint64_t ax; /* 64 bits wide, so indexing by AH needs no zero extension */   \
        if (c > 0) {                                                                      \
            if (c > 31) [[unlikely]]                                                      \
                return false;                                                             \
            asm("shll %%cl, %[r]\n\tlahf" : [r] "+r"(r), "=a"(ax) : "c"(c) : "cc");       \
        } else {                                                                          \
            if (c == 0 || c < -31) [[unlikely]]                                           \
                return false;                                                             \
            asm(right " %%cl, %[r]\n\tlahf" : [r] "+r"(r), "=a"(ax) : "c"(-c) : "cc");    \
        }                                                                                 \
        st = (st & ~(tms_st::C | tms_st::FLOAT_CLEAR)) | kLahfFlags[(ax >> 8) & 0xFF];    \
        *result = r;                                                                      \
        return true;                                                                      \
    }
#else
#define TMS_HOST_SHIFT(name, right)                                                  \
    inline bool name(std::uint32_t&, std::uint32_t, std::uint32_t, std::uint32_t*) { \
        return false;                                                                \
    }
#endif

TMS_HOST_SHIFT(ash_host, "sarl")
TMS_HOST_SHIFT(lsh_host, "shrl")
#undef TMS_HOST_SHIFT

}  // namespace detail

}  // namespace tms_float

/// Bit c of entry ST & 0x7F is set when condition code c holds. One table for the whole
/// program, so translated code may embed its address.
inline const std::uint32_t* condition_table() {
    return tms_float::detail::kConditionTable.data();
}

namespace tms_float {
using ::condition_table;  // also reachable as tms_float::condition_table()
}  // namespace tms_float

/// The register float as an IEEE double (exact: 32 significant bits fit).
inline double tms_to_double(const TmsRegister* r) {
    const std::uint32_t m = static_cast<std::uint32_t>(r->mantissa);
    const int e = tms_float::detail::exponent_of(r);
    if (m == 0 && e == -128) return 0.0;
    std::uint64_t bits;
    if (!(m >> 31)) {
        bits = (std::uint64_t(1023 + e) << 52) | (std::uint64_t{m} << 21);
    } else if (m != 0x80000000u) {
        bits = (std::uint64_t{1} << 63) | (std::uint64_t(1023 + e) << 52) |
               (std::uint64_t{(0u - m) & 0x7FFFFFFFu} << 21);
    } else {
        bits = (std::uint64_t{1} << 63) | (std::uint64_t(1024 + e) << 52);
    }
    return std::bit_cast<double>(bits);
}

/// The register float nearest below x in magnitude: fraction bits below the top 31 are dropped,
/// values beyond the range saturate, values below 2^-128 (and -2^-128 itself) become zero.
inline void double_to_tms_reg(TmsRegister* out, double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const bool negative = bits >> 63;
    int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    const std::uint32_t f31 = static_cast<std::uint32_t>((bits >> 21) & 0x7FFFFFFF);
    std::uint32_t m;
    if (e > 127) {
        m = negative ? 0x80000001u : 0x7FFFFFFFu;
        e = 127;
    } else if (!negative) {
        m = f31;
    } else if (f31 != 0) {
        m = (0u - f31) | 0x80000000u;
    } else {  // -2^e is -2 * 2^(e-1)
        m = 0x80000000u;
        e -= 1;
    }
    if (e < -128) {
        m = 0;
        e = -128;
    }
    tms_float::detail::set(out, m, e);
}

/// The 32-bit memory float word of x (the single-precision form, despite the name).
inline std::uint32_t double_to_tms_short(double x) {
    TmsRegister r;
    double_to_tms_reg(&r, x);
    return tms_float::to_memory(&r);
}
