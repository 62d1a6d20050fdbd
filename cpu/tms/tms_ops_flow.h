#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// Program flow: branches, calls, traps, returns, decrement-and-branch and the block repeat.

#include "cpu/tms/tms_ops_base.h"

#include <cstdint>

namespace tms {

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
/// The first step of the repeat wrap at RE + 1: RC counts one pass down; true when another
/// pass runs from RS (the caller then sets the program counter to RS).
TMS_INLINE bool repeat_again(TmsCore* c) {
    std::int32_t& rc = c->m_r[RC].mantissa;
    rc = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc) - 1);
    return rc >= 0;
}
/// The end of a repeat, once RC has gone below zero: repeat mode off, and the end of RPTS's
/// delayed state, which takes an interrupt that RPTS held back (that may use up the slice).
inline void end_repeat(TmsCore* c) {
    st(c) &= ~ST_RM;
    if (c->m_delayed) {
        c->m_delayed = 0;
        if (c->m_irq_pending) {
            c->m_irq_pending = 0;
            check_interrupts(c);
        }
    }
}
/// The repeat wrap at RE + 1, the end of an RPTB block or of the RPTS instruction: another pass
/// from RS while RC stays non-negative, else the end of the repeat.
inline void end_repeat_pass(TmsCore* c) {
    if (repeat_again(c)) {
        c->m_pc = ru(c, RS);
        return;
    }
    end_repeat(c);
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

}  // namespace tms
