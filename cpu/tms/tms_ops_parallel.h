#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// The parallel instructions: multiply with add or subtract, the paired loads and stores, and
// the operation-with-store forms.

#include "cpu/tms/tms_ops_two.h"

#include <cstdint>

namespace tms {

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

/// The operation of OP || ST on `b_word`, the word at B, into D (bits 24-22).
template <ParOp Op, bool FloatSource>
TMS_INLINE void op_store_apply(TmsCore* c, std::uint32_t w, std::uint32_t b_word) {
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
        mem_to_float(D, b_word);  // as B, converted from the same word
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
}

/// The value OP || ST stores: Y (bits 18-16) as a float or an integer.
template <bool FloatStore>
TMS_INLINE std::uint32_t op_store_value(TmsCore* c, std::uint32_t w) {
    return FloatStore ? float_to_mem(&c->m_r[par_y(w)]) : ru(c, par_y(w));
}

/// OP || ST in every case: B (bits 7-0, deferred) is read and the operation written into D
/// before Y is stored at A (bits 15-8), so a store of D stores its old value.
template <ParOp Op, bool FloatStore, bool FloatSource>
[[gnu::noinline]] void op_store_general(TmsCore* c, std::uint32_t w) {
    const std::uint32_t stored = op_store_value<FloatStore>(c, w);
    DeferredArWrite dw;
    const std::uint32_t b_word = load_word(c, deferred_address_lo(c, w, &dw));
    op_store_apply<Op, FloatSource>(c, w, b_word);
    store_word(c, one_address_hi(c, w), stored);
    dw.apply();
}

/// OP || ST for usual modes `a_mode` and `b_mode`: on mapped pages inline, in the general form's
/// order; else the general form.
template <ParOp Op, bool FloatStore, bool FloatSource>
TMS_INLINE void op_store_usual(TmsCore* c, std::uint32_t w, std::uint32_t a_mode,
                               std::uint32_t b_mode) {
    const auto b_ar = static_cast<std::uint32_t>(*ar_cell(c, w));
    const std::uint32_t* b_page = c->m_bus->read_page[(b_ar >> 12) & 0xFFF];
    if (!b_page) [[unlikely]]
        return op_store_general<Op, FloatStore, FloatSource>(c, w);
    const std::uint32_t a_address = static_cast<std::uint32_t>(*ar_cell(c, w >> 8)) & 0xFFFFFF;
    std::uint32_t* a_page = c->m_bus->write_page[a_address >> 12];
    if (!a_page) [[unlikely]]
        return op_store_general<Op, FloatStore, FloatSource>(c, w);
    const std::uint32_t stored = op_store_value<FloatStore>(c, w);
    op_store_apply<Op, FloatSource>(c, w, b_page[b_ar & 0xFFF]);
    a_page[a_address & 0xFFF] = stored;
    note_store(c, a_address >> 12);
    // A's AR has not changed since A was formed; B's may have (when it is A's), and B's write
    // comes last, as the deferred one.
    usual_step(c, a_mode, w >> 8, static_cast<std::uint32_t>(*ar_cell(c, w >> 8)));
    usual_step(c, b_mode, w, b_ar);
}

/// OP || ST.
template <ParOp Op, bool FloatStore, bool FloatSource>
void op_store(TmsCore* c, std::uint32_t w) {
    const std::uint32_t a_mode = (w >> 11) & 0x1F, b_mode = (w >> 3) & 0x1F;
    if (!usual_mode(a_mode) || !usual_mode(b_mode)) [[unlikely]]
        return op_store_general<Op, FloatStore, FloatSource>(c, w);
    op_store_usual<Op, FloatStore, FloatSource>(c, w, a_mode, b_mode);
}

/// Whether OP || ST stores a float (Y) and reads one (B).
constexpr bool op_store_float_store(ParOp op) {
    return op == ParOp::absf || op == ParOp::addf3 || op == ParOp::float_ || op == ParOp::ldf ||
           op == ParOp::mpyf3 || op == ParOp::negf || op == ParOp::subf3;
}
constexpr bool op_store_float_source(ParOp op) {
    return op == ParOp::absf || op == ParOp::addf3 || op == ParOp::fix || op == ParOp::ldf ||
           op == ParOp::mpyf3 || op == ParOp::negf || op == ParOp::subf3;
}

/// OP || ST made for words whose A and B have the usual modes `AMode` and `BMode` (chosen per
/// word for the interpreter's decoded pages).
template <ParOp Op, std::uint32_t AMode, std::uint32_t BMode>
void op_store_in_modes(TmsCore* c, std::uint32_t w) {
    op_store_usual<Op, op_store_float_store(Op), op_store_float_source(Op)>(c, w, AMode, BMode);
}

}  // namespace tms
