/*
 * Builds the handlers for the three-operand instructions by pairing an operand fetch with a short
 * body. int3_sources hands the body two copied values, while float3_sources hands it two cell
 * numbers, so a float held in a register is used in place. The body passes these to the shared
 * arithmetic helpers, which write the destination and the status bits. T fixes the operand types
 * at compile time, and K can fix the destination in the same way.
 */
#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// The three-operand instructions, each in its four operand types.

#include "cpu/tms/tms_ops_operands.h"

#include <cstdint>

namespace tms {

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
        // If both operands step the same address register, src2's address must come from the value
        // before src1's step. That step therefore waits in dw until both words are loaded, and is
        // written last.
        DeferredArWrite dw;
        s1 = load_word(c, deferred_address_hi(c, w, &dw));
        s2 = load_word(c, one_address_lo(c, w));
        dw.apply();
    }
}

/// The cells of the float sources by number: registers, or memory staged in T32 (src1) and T33.
template <int T>
TMS_INLINE void float3_sources(TmsCore* c, std::uint32_t w, int& s1, int& s2) {
    if constexpr (T == 0) {
        s2 = static_cast<int>(w & 7);
        s1 = static_cast<int>((w >> 8) & 7);
    } else if constexpr (T == 1) {
        // The memory word is converted into a scratch cell, so no program register changes. src1
        // and src2 have separate cells because type 3 needs both at once.
        mem_to_float(&c->m_r[T32], load_word(c, one_address_hi(c, w)));
        s1 = T32;
        s2 = static_cast<int>(w & 7);
    } else if constexpr (T == 2) {
        mem_to_float(&c->m_r[T33], load_word(c, one_address_lo(c, w)));
        s2 = T33;
        s1 = static_cast<int>((w >> 8) & 7);
    } else {
        DeferredArWrite dw;
        mem_to_float(&c->m_r[T32], load_word(c, deferred_address_hi(c, w, &dw)));
        mem_to_float(&c->m_r[T33], load_word(c, one_address_lo(c, w)));
        dw.apply();
        s1 = T32;
        s2 = T33;
    }
}

// The suffix names src1 first, then src2. K is left at its default, so these handlers decode the
// destination from each word.
#define TMS_TYPES4(stem)                                       \
    inline constexpr TmsHandler stem##_regreg = &stem##_op<0>; \
    inline constexpr TmsHandler stem##_indreg = &stem##_op<1>; \
    inline constexpr TmsHandler stem##_regind = &stem##_op<2>; \
    inline constexpr TmsHandler stem##_indind = &stem##_op<3>;

#define TMS_INT3(stem, ...)                            \
    template <int T, Dest K = kAnyDest>                \
    void stem##_op(TmsCore* c, std::uint32_t w) {      \
        std::uint32_t s1, s2;                          \
        int3_sources<T>(c, w, s1, s2);                 \
        [[maybe_unused]] const int d = dest_reg<K>(w); \
        __VA_ARGS__                                    \
    }                                                  \
    TMS_TYPES4(stem)

// s1, s2 and d are the cells' numbers.
#define TMS_FLT3(stem, ...)                              \
    template <int T, Dest K = kAnyDest>                  \
    void stem##_op(TmsCore* c, std::uint32_t w) {        \
        int s1, s2;                                      \
        float3_sources<T>(c, w, s1, s2);                 \
        [[maybe_unused]] const int d = float_dest<K>(w); \
        __VA_ARGS__                                      \
    }                                                    \
    TMS_TYPES4(stem)

// Operand order matters for subtraction and andn3: src2 is taken from src1, or inverted before the
// AND. The mask 0x1E replaces V, Z, N and UF but leaves carry, which is bit 0. cmpf3 drops its
// difference in T32, which may also be its src1 cell.
TMS_INT3(addc3, { add_result(c, d, s1, s2, st(c) & ST_C); })
TMS_FLT3(addf3, { float_add_n(c, d, s1, s2); })
TMS_INT3(addi3, { add_result(c, d, s1, s2, 0); })
TMS_INT3(and3, { int_result(c, d, s1 & s2, 0x1E, nz(s1 & s2)); })
TMS_INT3(andn3, { int_result(c, d, s1 & ~s2, 0x1E, nz(s1 & ~s2)); })
TMS_INT3(ash3, { write_ash_result(c, d, s1, s2); })
TMS_FLT3(cmpf3, { float_sub_n(c, T32, s1, s2); })
TMS_INT3(cmpi3, { cmpi_result(c, s1, s2); })
TMS_INT3(lsh3, { write_lsh_result(c, d, s1, s2); })
TMS_FLT3(mpyf3, { float_mul_cells_n(c, d, s1, s2); })
TMS_INT3(mpyi3, { mpyi_result(c, d, s1, s2); })
TMS_INT3(or3, { int_result(c, d, s1 | s2, 0x1E, nz(s1 | s2)); })
TMS_INT3(subb3, { sub_result(c, d, s1, s2, st(c) & ST_C); })
TMS_FLT3(subf3, { float_sub_n(c, d, s1, s2); })
TMS_INT3(subi3, { sub_result(c, d, s1, s2, 0); })
TMS_INT3(tstb3, { st(c) = (st(c) & ~0x1Eu) | nz(s1 & s2); })
TMS_INT3(xor3, { int_result(c, d, s1 ^ s2, 0x1E, nz(s1 ^ s2)); })

}  // namespace tms
