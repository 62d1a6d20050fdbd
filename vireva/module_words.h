#pragma once
// How a module block runs its words: the one definition shared by the code the recompiler
// writes (words and addresses as template constants) and the recompiler's own recording run
// (the same steps with the words as values), so what it records is what the module does.
//
// A word runs as the interpreter runs it: m_pc past it, one cycle, its handler. A delayed
// branch runs with its three delay slots, interrupts held until they are done. After a word
// inside a block (not the block's closing one) a block leaves early where an interpreter would
// look again: a word that touches memory may have ended the slice, and one that writes a
// control register may have jumped, begun repeat mode or taken an interrupt.

#include "cpu/tms/tms_ops.h"

#include <cstdint>

namespace vireva_words {

/// The operand form of a delayed branch.
enum Delayed : int { kBrd, kBrcdReg, kBrcdImm, kDbcdReg, kDbcdImm };

/// What a block checks after a word inside it (the block scanner's instruction classes).
enum After : int { kGoOn = 0, kSliceEnd = 1, kControl = 2 };

[[gnu::always_inline]] inline void word(TmsCore* c, std::uint32_t a, std::uint32_t w) {
    c->m_pc = a + 1;
    c->m_icount -= 1;
    op_table[w >> 21](c, w);
}

[[gnu::always_inline]] inline void delayed(TmsCore* c, Delayed k, std::uint32_t a, std::uint32_t w,
                                           std::uint32_t s1, std::uint32_t s2, std::uint32_t s3) {
    c->m_pc = a + 1;
    c->m_icount -= 1;
    bool taken;
    std::uint32_t target;
    switch (k) {
        case kBrd:
            taken = true;
            target = w & 0xFFFFFF;
            break;
        case kBrcdReg:
            taken = tms::condition_holds(c, w >> 16);
            target = tms::ru(c, w & 0x1F);
            break;
        case kBrcdImm:
            taken = tms::condition_holds(c, w >> 16);
            target = c->m_pc + 2 + tms::rel16(w);
            break;
        case kDbcdReg:
            taken = tms::db_step(c, w);
            target = tms::ru(c, w & 0x1F);
            break;
        default:
            taken = tms::db_step(c, w);
            target = c->m_pc + 2 + tms::rel16(w);
            break;
    }
    c->m_delayed = 1;
    word(c, a + 1, s1);
    word(c, a + 2, s2);
    word(c, a + 3, s3);
    if (taken) c->m_pc = target;
    c->m_delayed = 0;
    if (c->m_irq_pending) {
        c->m_irq_pending = 0;
        tms::check_interrupts(c);
    }
}

/// True when the block must leave after a word of kind `after` whose successor is `next`.
[[gnu::always_inline]] inline bool leave(TmsCore* c, After after, std::uint32_t next) {
    if (after == kSliceEnd) return c->m_icount <= 0;
    if (after == kControl) {
        return c->m_pc != next || (tms::st(c) & tms::ST_RM) || c->m_icount <= 0;
    }
    return false;
}

/// Word k of a block, as generated code writes it: the checks after it when `After` says so.
template <std::uint32_t A, std::uint32_t Word, After Check>
[[gnu::always_inline]] inline bool W(TmsCore* c) {
    word(c, A, Word);
    return leave(c, Check, A + 1);
}

template <Delayed K, std::uint32_t A, std::uint32_t Word, std::uint32_t S1, std::uint32_t S2,
          std::uint32_t S3>
[[gnu::always_inline]] inline void D(TmsCore* c) {
    delayed(c, K, A, Word, S1, S2, S3);
}

/// The words [first, end) of a block described by values: `after[k]` is word k's check (kGoOn
/// for the closing word), `kinds[k]` the delayed form when k is `delay_index`.
inline void run_range(TmsCore* c, std::uint32_t start, const std::uint32_t* words,
                      const After* after, int delay_index, Delayed delay_kind, int first, int end) {
    for (int k = first; k < end; ++k) {
        const std::uint32_t a = start + static_cast<std::uint32_t>(k);
        if (k == delay_index) {
            delayed(c, delay_kind, a, words[k], words[k + 1], words[k + 2], words[k + 3]);
            return;
        }
        word(c, a, words[k]);
        if (leave(c, after[k], a + 1)) return;
    }
}

}  // namespace vireva_words
