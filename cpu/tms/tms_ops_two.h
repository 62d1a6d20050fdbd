/*
 * Carries out the two-operand instructions and their neighbours: stores, stack moves, rotates,
 * IDLE and RPTS. TMS_INT2 and TMS_FLT2 split an instruction into a body, which works on a fetched
 * source, and a handler, which chooses the fetch; indirect sources reach the body through
 * with_indirect_source. Instructions that don't fit this pattern are written out under the same
 * stem##_op naming, so TMS_FORMS4 can still name their four forms. T32 stages a float from memory
 * and T33 takes the unwanted difference of cmpf. The absf, absi and negi helpers also serve the
 * operation-with-store forms.
 */
#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// The two-operand instructions, each in its four operand forms (register, direct, indirect,
// immediate), and the stores, stack and rotate instructions of that encoding group.

#include "cpu/tms/tms_ops_operands.h"

#include <cstdint>

namespace tms {

// ---- handler naming ----

#define TMS_FORMS4(stem)                                       \
    inline constexpr TmsHandler stem##_reg = &stem##_op<kReg>; \
    inline constexpr TmsHandler stem##_dir = &stem##_op<kDir>; \
    inline constexpr TmsHandler stem##_ind = &stem##_op<kInd>; \
    inline constexpr TmsHandler stem##_imm = &stem##_op<kImm>;

// Two-operand integer instruction: s = source, d = destination number, a = its value.
#define TMS_INT2(stem, zext, ...)                                                                \
    template <int G, Dest K>                                                                     \
    TMS_INLINE void stem##_body(TmsCore* c, [[maybe_unused]] std::uint32_t w, std::uint32_t s) { \
        const int d = dest_reg<K>(w);                                                            \
        [[maybe_unused]] const std::uint32_t a = ru(c, d);                                       \
        __VA_ARGS__                                                                              \
    }                                                                                            \
    template <int G, Dest K = kAnyDest, unsigned M = kAnyMode>                                   \
    void stem##_op(TmsCore* c, std::uint32_t w) {                                                \
        if constexpr (G == kInd) {                                                               \
            with_indirect_source<M>(c, w, [](TmsCore* c, std::uint32_t w, std::uint32_t s) {     \
                stem##_body<G, K>(c, w, s);                                                      \
            });                                                                                  \
        } else {                                                                                 \
            stem##_body<G, K>(c, w, src_int<G, zext>(c, w));                                     \
        }                                                                                        \
    }                                                                                            \
    TMS_FORMS4(stem)

// Two-operand float instruction: s = source cell, d = destination cell (R0-R7); sn and dn are
// their numbers.
#define TMS_FLT2(stem, ...)                                                                  \
    template <int G, Dest K>                                                                 \
    TMS_INLINE void stem##_body(TmsCore* c, [[maybe_unused]] std::uint32_t w, int sn) {      \
        const int dn = float_dest<K>(w);                                                     \
        [[maybe_unused]] TmsRegister* d = &c->m_r[dn];                                       \
        [[maybe_unused]] const TmsRegister* s = &c->m_r[sn];                                 \
        __VA_ARGS__                                                                          \
    }                                                                                        \
    template <int G, Dest K = kAnyDest>                                                      \
    void stem##_op(TmsCore* c, std::uint32_t w) {                                            \
        if constexpr (G == kInd) {                                                           \
            with_indirect_source(c, w, [](TmsCore* c, std::uint32_t w, std::uint32_t word) { \
                mem_to_float(&c->m_r[T32], word);                                            \
                stem##_body<G, K>(c, w, T32);                                                \
            });                                                                              \
        } else {                                                                             \
            stem##_body<G, K>(c, w, src_float_n<G>(c, w));                                   \
        }                                                                                    \
    }                                                                                        \
    TMS_FORMS4(stem)

// ---- two-operand instructions ----

/// ABSF of `s` into `d` (the cells may be the same).
TMS_INLINE void absf_apply(TmsCore* c, TmsRegister* d, const TmsRegister* s) {
    float_abs(c, d, s);
}
TMS_FLT2(absf, { absf_apply(c, d, s); })

TMS_INLINE void absi_apply(TmsCore* c, int d, std::uint32_t s) {
    // 0x80000000 is the one input with no positive counterpart, since negating it gives 0x80000000
    // again. With OVM set the register gets 0x7FFFFFFF instead, yet the flags still come from the
    // unsaturated r, so N is set along with V. The mask 0x1E leaves carry as it was.
    const bool v = s == 0x80000000u;
    const std::uint32_t r = static_cast<std::int32_t>(s) < 0 ? 0u - s : s;
    const std::uint32_t out = (v && (st(c) & ST_OVM)) ? 0x7FFFFFFFu : r;
    int_result(c, d, out, 0x1E, nz(r) | vflags(v));
}
TMS_INT2(absi, false, { absi_apply(c, d, s); })

TMS_INT2(addc, false, { add_result(c, d, a, s, st(c) & ST_C); })

TMS_FLT2(addf, { float_add_n(c, dn, dn, sn); })

TMS_INT2(addi, false, { add_result(c, d, a, s, 0); })

TMS_INT2(and, true, { int_result(c, d, a & s, 0x1E, nz(a & s)); })
TMS_INT2(andn, true, { int_result(c, d, a & ~s, 0x1E, nz(a & ~s)); })

template <int G, Dest K = kAnyDest>
void ash_op(TmsCore* c, std::uint32_t w) {
    // The source is fetched before the destination is read. If the fetch steps an address register
    // that is also the destination, the shift works on the stepped value.
    const std::uint32_t s = src_int<G>(c, w);
    const int d = dest_reg<K>(w);
    write_ash_result(c, d, ru(c, d), s);
}
TMS_FORMS4(ash)

TMS_FLT2(cmpf, { float_sub_n(c, T33, dn, sn); })

TMS_INT2(cmpi, false, { cmpi_result(c, a, s); })

template <int G, Dest K = kAnyDest>
void fix_op(TmsCore* c, std::uint32_t w) {
    const TmsRegister* s = src_float<G>(c, w);
    const int d = dest_reg<K>(w);
    TmsRegister* t = &c->m_r[T32];
    // float_to_int converts its cell in place, so a register source is copied to T32 first or it
    // would be overwritten. A memory operand is already staged in T32 and needs no copy.
    if (s != t) *t = *s;
    float_to_int(c, t, d < 8);
    // Integers live in the mantissa field. Writing that field alone keeps the destination's
    // exponent, which a later float use of the register would see.
    c->m_r[d].mantissa = t->mantissa;
}
TMS_FORMS4(fix)

template <int G, Dest K = kAnyDest>
void float_op(TmsCore* c, std::uint32_t w) {
    // The integer is read out before d is touched, so source and destination may be the same
    // register. It is then placed in d's mantissa and converted there, which also fills in the
    // exponent.
    const std::uint32_t s = src_int<G>(c, w);
    TmsRegister* d = &c->m_r[float_dest<K>(w)];
    d->mantissa = static_cast<std::int32_t>(s);
    int_to_float(c, d);
}
TMS_FORMS4(float)

/// IDLE: wait for an interrupt with interrupts enabled.
inline void idle(TmsCore* c, std::uint32_t) {
    // Order matters here. idling and GIE must both be set before check_interrupts, so that an
    // interrupt already pending can be taken at once and end the wait. If the core is still idling
    // afterwards, the remaining cycles are given up.
    c->idling = 1;
    st(c) |= ST_GIE;
    check_interrupts(c);
    if (c->idling) c->m_icount = 0;
}

// Only the exponent is copied, and d keeps its mantissa. An exponent of -128 stands for zero in
// this float format, so the mantissa is cleared too, giving zero one representation. Status is not
// touched.
TMS_FLT2(lde, {
    d->exponent = static_cast<std::int8_t>(s->exponent);
    if (d->exponent == -128) d->mantissa = 0;
})

TMS_FLT2(ldf, { float_load(c, d, s); })

TMS_INT2(ldi, false, { int_result(c, d, s, 0x1E, nz(s)); })

template <int G>
void ldm_op(TmsCore* c, std::uint32_t w) {
    std::int32_t m;
    if constexpr (G == kReg) {
        m = c->m_r[w & 7].mantissa;
    } else if constexpr (G == kImm) {
        // Of the 16 immediate bits only the low 12 survive the shift, landing in mantissa bits
        // 31-20. For example, 0x1234 gives 0x23400000.
        m = static_cast<std::int32_t>((w & 0xFFFF) << 20);
    } else {
        const std::uint32_t a = G == kDir ? direct_address(c, w) : disp_address(c, w);
        // A memory float has its exponent in the top byte. The shift drops it and aligns the
        // 24-bit mantissa with the register's upper bits, so 0x05123456 gives 0x12345600.
        m = static_cast<std::int32_t>(load_word(c, a) << 8);
    }
    // The destination's exponent and the status bits stay as they were, so LDE and LDM can build a
    // float in two halves.
    c->m_r[(w >> 16) & 7].mantissa = m;
}
TMS_FORMS4(ldm)

template <int G, Dest K = kAnyDest>
void lsh_op(TmsCore* c, std::uint32_t w) {
    const std::uint32_t s = src_int<G>(c, w);
    const int d = dest_reg<K>(w);
    write_lsh_result(c, d, ru(c, d), s);
}
TMS_FORMS4(lsh)

template <int G, Dest K = kAnyDest>
void mpyf_op(TmsCore* c, std::uint32_t w) {
    // The mask 0x1F keeps all five bits of the register fields, where the TMS_FLT2 instructions
    // address R0-R7 only. The destination is also the first factor.
    const int s = src_float_n<G, 0x1F>(c, w);
    const int d = float_dest<K, 0x1F>(w);
    float_mul_n(c, d, d, s);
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
    // Carry acts as the borrow of 0 - s, so it is set for every nonzero s; that is why the mask is
    // 0x1F here and 0x1E in absi_apply. With s = 1, r is 0xFFFFFFFF and both C and N are set. For
    // 0x80000000 under OVM the stored value saturates while N still follows r.
    const std::uint32_t r = 0u - s;
    const bool v = s == 0x80000000u;
    const std::uint32_t out = (v && (st(c) & ST_OVM)) ? 0x7FFFFFFFu : r;
    int_result(c, d, out, 0x1F, (s != 0 ? ST_C : 0) | nz(r) | vflags(v));
}
TMS_INT2(negi, false, { negi_apply(c, d, s); })

/// NOP and IACK: form the operand address and, where no page is mapped, read the device.
inline void touch_device(TmsCore* c, std::uint32_t address) {
    // The value read is thrown away, so a mapped page needs no access at all; only a device can
    // react to being read. read_page is indexed without a mask, so the address must already be
    // within 24 bits. before_callback has to run before control passes to the device.
    TmsBus* bus = c->m_bus;
    if (!bus->read_page[address >> 12]) {
        before_callback(c);
        (void)bus->read(bus->context, address);
    }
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
    // The pop moves SP before the destination is written, so POP SP ends with the popped value in
    // SP.
    const std::uint32_t v = pop_word(c);
    const int d = static_cast<int>((w >> 16) & 0x1F);
    int_result(c, d, v, 0x1E, nz(v));
}
inline void popf(TmsCore* c, std::uint32_t w) {
    TmsRegister* d = &c->m_r[(w >> 16) & 7];
    mem_to_float(d, pop_word(c));
    // Loading the cell onto itself leaves the value alone and sets the flags as LDF does.
    float_load(c, d, d);
}
inline void push(TmsCore* c, std::uint32_t w) {
    // The value is read before SP moves, so PUSH SP stores SP's old value.
    push_word(c, ru(c, static_cast<int>((w >> 16) & 0x1F)));
}
inline void pushf(TmsCore* c, std::uint32_t w) {
    // Packing into one word loses the mantissa's low eight bits. Keeping a whole register also
    // takes a PUSH of its 32-bit mantissa, and on the way back POPF must come before POP, because
    // POPF rewrites the whole cell.
    push_word(c, float_to_mem(&c->m_r[(w >> 16) & 7]));
}

TMS_INT2(or, true, { int_result(c, d, a | s, 0x1E, nz(a | s)); })

/// LOPOWER (bit 0 set) and MAXSPEED.
inline void maxspeed(TmsCore* c, std::uint32_t w) {
    c->m_is_lopower = w & 1;
}

TMS_FLT2(rnd, { float_round(c, d, s); })

inline void rol(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    // Bit 31 goes both to bit 0 and to carry. Since ST_C is bit 0 of the status, a >> 31 serves
    // directly as the flag: 0x80000001 gives 0x00000003 with C set.
    const std::uint32_t r = (a << 1) | (a >> 31);
    int_result(c, d, r, 0x1F, (a >> 31) | nz(r));
}
inline void rolc(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    // This is a 33-bit rotate through carry. The old carry is taken in before int_result replaces
    // it, so 0x80000000 with C clear gives 0 with C and Z set.
    const std::uint32_t r = (a << 1) | (st(c) & ST_C);
    int_result(c, d, r, 0x1F, (a >> 31) | nz(r));
}
inline void ror(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    // Bit 0 goes both to bit 31 and to carry, so 1 gives 0x80000000 with C and N set.
    const std::uint32_t r = (a >> 1) | (a << 31);
    int_result(c, d, r, 0x1F, (a & 1) | nz(r));
}
inline void rorc(TmsCore* c, std::uint32_t w) {
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t a = ru(c, d);
    // The old carry enters at bit 31 and bit 0 becomes the new one. With C set, 2 gives 0x80000001
    // and C ends clear.
    const std::uint32_t r = ((st(c) & ST_C) << 31) | (a >> 1);
    int_result(c, d, r, 0x1F, (a & 1) | nz(r));
}

/// RPTS: repeat the next instruction RC + 1 times, interrupts held.
template <int G>
void rpts_op(TmsCore* c, std::uint32_t w) {
    // The count is read before ST, RS and RE change, so a source naming one of them supplies its
    // old value. A count of 4 runs the next instruction five times.
    ru(c, RC) = src_int<G, true>(c, w);
    st(c) |= ST_RM;
    // m_pc already points at the next instruction. Making it both start and end of the repeat
    // block gives a block of one instruction, run by the same RM mechanism as longer blocks.
    ru(c, RS) = c->m_pc;
    ru(c, RE) = c->m_pc;
    c->m_delayed = 1;
    charge(c, 3);
}
TMS_FORMS4(rpts)

template <int G, unsigned M = kAnyMode, Dest K = kAnyDest>
void stf_op(TmsCore* c, std::uint32_t w) {
    // K, where it names a register, is the source's.
    const std::uint32_t v = float_to_mem(&c->m_r[float_dest<K>(w)]);
    if constexpr (G == kDir) {
        store_word(c, direct_address(c, w), v);
    } else {
        store_indirect<M>(c, w, v);
    }
}
// A store's G operand is its target, so only the two memory forms exist.
inline constexpr TmsHandler stf_dir = &stf_op<kDir>;
inline constexpr TmsHandler stf_ind = &stf_op<kInd>;

// The template parameters run G, M, K, while the TMS_INT2 handlers take G, K, M, so explicit
// arguments must be ordered accordingly. A K from kR0Dest up gives the register as K - kR0Dest;
// otherwise bits 20-16 do. The value is read before the address is formed, so storing an address
// register through itself with a step writes its old value.
template <int G, unsigned M = kAnyMode, Dest K = kAnyDest>
void sti_op(TmsCore* c, std::uint32_t w) {
    // K, where it names a register, is the source's.
    const std::uint32_t v = ru(c, K >= kR0Dest ? K - kR0Dest : static_cast<int>((w >> 16) & 0x1F));
    if constexpr (G == kDir) {
        store_word(c, direct_address(c, w), v);
    } else {
        store_indirect<M>(c, w, v);
    }
}
inline constexpr TmsHandler sti_dir = &sti_op<kDir>;
inline constexpr TmsHandler sti_ind = &sti_op<kInd>;

// In the subtract forms the first value passed is the one subtracted from: subb, subf and subi
// compute d - s, the reversed forms s - d. subc is one step of unsigned long division and sets no
// flags. With s = 4, a = 7 gives (3 << 1) | 1 = 7, while a = 3 is only shifted to 6.
TMS_INT2(subb, false, { sub_result(c, d, a, s, st(c) & ST_C); })

TMS_INT2(subc, false, {
    const std::uint32_t r = a >= s ? ((a - s) << 1) | 1u : a << 1;
    int_result_noflags(c, d, r);
})

TMS_FLT2(subf, { float_sub_n(c, dn, dn, sn); })

TMS_INT2(subi, false, { sub_result(c, d, a, s, 0); })

TMS_INT2(subrb, false, { sub_result(c, d, s, a, st(c) & ST_C); })

TMS_FLT2(subrf, {
    // d = s - d; s may be T32, d is R0-R7, so no cell is both source and result early.
    float_sub_n(c, dn, sn, dn);
})

TMS_INT2(subri, false, { sub_result(c, d, s, a, 0); })

TMS_INT2(tstb, true, { st(c) = (st(c) & ~0x1Eu) | nz(a & s); })

TMS_INT2(xor, true, {
  int_result(c, d, a ^ s, 0x1E, nz(a ^ s));
})

}  // namespace tms
