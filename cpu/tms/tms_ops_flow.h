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
// A delayed branch decides before its three slots run: whether it is taken, with its target in
// `*to`. The interpreter's fast path runs the slots itself after the same decision.
TMS_INLINE bool brd_imm_decide(TmsCore*, std::uint32_t w, std::uint32_t* to) {
    *to = w & 0xFFFFFF;
    return true;
}
inline void brd_imm(TmsCore* c, std::uint32_t w) {
    std::uint32_t to;
    const bool taken = brd_imm_decide(c, w, &to);
    run_delay_slots(c, taken, to);
}
inline void call_imm(TmsCore* c, std::uint32_t w) {
    push_word(c, c->m_pc);
    c->m_pc = w & 0xFFFFFF;
    charge(c, 3);
}
/// RPTB's start of the block at `next` (the address after the word), without its charge.
TMS_INLINE void start_repeat_block(TmsCore* c, std::uint32_t w, std::uint32_t next) {
    st(c) |= ST_RM;
    ru(c, RS) = next;
    ru(c, RE) = w & 0xFFFFFF;
}
inline void rptb_imm(TmsCore* c, std::uint32_t w) {
    start_repeat_block(c, w, c->m_pc);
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
TMS_INLINE bool brcd_reg_decide(TmsCore* c, std::uint32_t w, std::uint32_t* to) {
    *to = ru(c, w & 0x1F);
    return condition_holds(c, w >> 16);
}
inline void brcd_reg(TmsCore* c, std::uint32_t w) {
    std::uint32_t to;
    const bool taken = brcd_reg_decide(c, w, &to);
    run_delay_slots(c, taken, to);
}
inline void brc_imm(TmsCore* c, std::uint32_t w) {
    if (!condition_holds(c, w >> 16)) return;
    c->m_pc += rel16(w);
    charge(c, 3);
}
TMS_INLINE bool brcd_imm_decide(TmsCore* c, std::uint32_t w, std::uint32_t* to) {
    *to = c->m_pc + 2 + rel16(w);
    return condition_holds(c, w >> 16);
}
inline void brcd_imm(TmsCore* c, std::uint32_t w) {
    std::uint32_t to;
    const bool taken = brcd_imm_decide(c, w, &to);
    run_delay_slots(c, taken, to);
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
/// The target register is read after the decrement (DBcond may branch to its own counter).
TMS_INLINE bool dbcd_reg_decide(TmsCore* c, std::uint32_t w, std::uint32_t* to) {
    const bool taken = db_step(c, w);
    *to = ru(c, w & 0x1F);
    return taken;
}
inline void dbcd_reg(TmsCore* c, std::uint32_t w) {
    std::uint32_t to;
    const bool taken = dbcd_reg_decide(c, w, &to);
    run_delay_slots(c, taken, to);
}
inline void dbc_imm(TmsCore* c, std::uint32_t w) {
    if (!db_step(c, w)) return;
    c->m_pc += rel16(w);
    charge(c, 3);
}
TMS_INLINE bool dbcd_imm_decide(TmsCore* c, std::uint32_t w, std::uint32_t* to) {
    const bool taken = db_step(c, w);
    *to = c->m_pc + 2 + rel16(w);
    return taken;
}
inline void dbcd_imm(TmsCore* c, std::uint32_t w) {
    std::uint32_t to;
    const bool taken = dbcd_imm_decide(c, w, &to);
    run_delay_slots(c, taken, to);
}
/// The decision of the delayed branch `w` (a word of one of the five forms above), by its form.
TMS_INLINE bool delayed_decide(TmsCore* c, std::uint32_t w, std::uint32_t* to) {
    switch (w >> 25) {
        case 0x30:
            return brd_imm_decide(c, w, to);
        case 0x34:
            return brcd_reg_decide(c, w, to);
        case 0x35:
            return brcd_imm_decide(c, w, to);
        case 0x36:
            return dbcd_reg_decide(c, w, to);
        default:
            return dbcd_imm_decide(c, w, to);
    }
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
