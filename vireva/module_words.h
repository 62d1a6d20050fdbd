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

#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_decode_table.h"
#include "cpu/tms/tms_ops.h"

#include <atomic>
#include <bit>
#include <cstdint>

namespace vireva_words {

/// The operand form of a delayed branch.
enum Delayed : int { kBrd, kBrcdReg, kBrcdImm, kDbcdReg, kDbcdImm };

/// What a block checks after a word inside it (the block scanner's instruction classes).
enum After : int { kGoOn = 0, kSliceEnd = 1, kControl = 2 };

/// `quiet` is the number of words before it whose cycles the block has not charged yet (see Q).
[[gnu::always_inline]] inline void word(TmsCore* c, std::uint32_t a, std::uint32_t w,
                                        int quiet = 0) {
    c->m_pc = a + 1;
    c->m_icount -= 1 + quiet;
    op_table[w >> 21](c, w);
}

/// A delayed branch at `a`; `slots` runs its three delay slots.
template <typename Slots>
[[gnu::always_inline]] inline void delayed(TmsCore* c, Delayed k, std::uint32_t a, std::uint32_t w,
                                           Slots slots, int quiet = 0) {
    c->m_pc = a + 1;
    c->m_icount -= 1 + quiet;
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
    slots(c);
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

/// A word known at compile time: its handler is a constant, so the call is direct and the
/// word's fields are constants inside it. `Quiet` as for word().
template <std::uint32_t A, std::uint32_t Word, int Quiet = 0>
[[gnu::always_inline]] inline void known_word(TmsCore* c) {
    constexpr TmsHandler handler = tms_decode::kTables.handlers[Word >> 21];
    c->m_pc = A + 1;
    c->m_icount -= 1 + Quiet;
    handler(c, Word);
}

/// Word k of a block, as generated code writes it: the checks after it when `After` says so;
/// it also charges the `Quiet` words before it.
template <std::uint32_t A, std::uint32_t Word, After Check, int Quiet = 0>
[[gnu::always_inline]] inline bool W(TmsCore* c) {
    known_word<A, Word, Quiet>(c);
    return leave(c, Check, A + 1);
}

/// A register-only word inside a block (not its closing one), as generated code writes it:
/// only its handler. Such a word reads neither the program counter nor the cycle count and
/// reaches no callback, and the block cannot leave right after it, so nothing sees the two
/// before the next word of the block, which stores its own program counter and charges this
/// word's cycle with its own (its `Quiet` count).
template <std::uint32_t Word>
[[gnu::always_inline]] inline void Q(TmsCore* c) {
    constexpr TmsHandler handler = tms_decode::kTables.handlers[Word >> 21];
    handler(c, Word);
}

/// The integer operations a block runs with only some of their condition flags (C V Z N UF):
/// those no later word can see, because a later register-only word of the same block writes
/// them before anything reads them, are left as they were.
enum FlagOp : int { kAddi, kSubi, kCmpi, kAnd, kAndn, kOr, kXor, kLdi, kMpyi };
/// Their operands: the two-operand register or immediate form, or the three-operand form with
/// two registers.
enum FlagOperands : int { kSrcReg, kSrcImm, kRegReg };

/// A register-only word of one of the FlagOp forms (destination R0-R7) whose flags outside
/// `Live` are dead: the result, the saturation under OVM and the LV latch as its handler makes
/// them, and of C, V, Z, N and UF only the bits in `Live`.
template <FlagOp Op, FlagOperands F, std::uint32_t Word, std::uint32_t Live>
[[gnu::always_inline]] inline void QF(TmsCore* c) {
    constexpr bool logical = Op == kAnd || Op == kAndn || Op == kOr || Op == kXor;
    constexpr int d = static_cast<int>((Word >> 16) & 7);
    std::uint32_t a, s;
    if constexpr (F == kRegReg) {
        a = tms::ru(c, (Word >> 8) & 0x1F);
        s = tms::ru(c, Word & 0x1F);
    } else {
        a = tms::ru(c, d);
        if constexpr (F == kSrcReg) {
            s = tms::ru(c, Word & 0x1F);
        } else if constexpr (logical) {
            s = Word & 0xFFFF;
        } else {
            s = static_cast<std::uint32_t>(
                static_cast<std::int32_t>(static_cast<std::int16_t>(Word & 0xFFFF)));
        }
    }
    // The handlers' own semantics, with the flags nobody sees left as they were.
    if constexpr (Op == kAddi) {
        tms::add_result<Live>(c, d, a, s, 0);
    } else if constexpr (Op == kSubi) {
        tms::sub_result<Live>(c, d, a, s, 0);
    } else if constexpr (Op == kCmpi) {
        tms::cmpi_result<Live>(c, a, s);
    } else if constexpr (Op == kAnd) {
        tms::int_result<Live>(c, d, a & s, 0x1E, tms::nz(a & s));
    } else if constexpr (Op == kAndn) {
        tms::int_result<Live>(c, d, a & ~s, 0x1E, tms::nz(a & ~s));
    } else if constexpr (Op == kOr) {
        tms::int_result<Live>(c, d, a | s, 0x1E, tms::nz(a | s));
    } else if constexpr (Op == kXor) {
        tms::int_result<Live>(c, d, a ^ s, 0x1E, tms::nz(a ^ s));
    } else if constexpr (Op == kLdi) {
        tms::int_result<Live>(c, d, s, 0x1E, tms::nz(s));
    } else {
        tms::mpyi_result<Live>(c, d, a, s);
    }
}

/// The word at `a` as memory holds it now. A block runs the words the host's settings patch
/// (those its masks leave open) from memory: the record it runs for was checked against
/// memory under the masks, and the masks keep the word's upper half, which decides the
/// instruction's class, so the block's cuts and checks still hold for every value patched in.
[[gnu::always_inline]] inline std::uint32_t live_word(const TmsCore* c, std::uint32_t a) {
    return c->m_bus->read_page[(a >> 12) & 0xFFF][a & 0xFFF];
}

/// Word k of a block at a patched address: its handler looked up at run time.
template <std::uint32_t A, After Check, int Quiet = 0>
[[gnu::always_inline]] inline bool L(TmsCore* c) {
    word(c, A, live_word(c, A), Quiet);
    return leave(c, Check, A + 1);
}

template <Delayed K, std::uint32_t A, std::uint32_t Word, std::uint32_t S1, std::uint32_t S2,
          std::uint32_t S3, int Quiet = 0>
[[gnu::always_inline]] inline void D(TmsCore* c) {
    delayed(
        c, K, A, Word,
        [](TmsCore* core) {
            known_word<A + 1, S1>(core);
            known_word<A + 2, S2>(core);
            known_word<A + 3, S3>(core);
        },
        Quiet);
}

/// A delayed branch with its three delay slots where one of the four words is patched: all
/// four run as memory holds them.
template <Delayed K, std::uint32_t A, int Quiet = 0>
[[gnu::always_inline]] inline void DL(TmsCore* c) {
    delayed(
        c, K, A, live_word(c, A),
        [](TmsCore* core) {
            for (std::uint32_t j = 1; j <= 3; ++j) word(core, A + j, live_word(core, A + j));
        },
        Quiet);
}

/// This core's whole-block module record for `pc` (set 0) when it is valid by this core's own
/// page generation, as the runner's validation judges it; else null.
[[gnu::always_inline]] inline const JitBlock* valid_own_record(const TmsCore* c, std::uint32_t pc) {
    const std::uint32_t* set0 = c->m_jit_ipage[0][pc >> 12];
    if (!set0) return nullptr;
    const std::uint32_t index = set0[pc & 0xFFF];
    if (index == 0 || index == tms_blocks::kNoBlock) return nullptr;
    const JitBlock& rec = c->m_jit_blocks.first[index];
    if (!rec.module_entry || rec.check_words || rec.own_generation == 0 ||
        rec.own_generation != c->m_jit_pagegen[pc >> 12]) {
        return nullptr;
    }
    return &rec;
}

/// The chaining step of the block runner, taken inside the module: the entry of the block the
/// slice loop would run next at m_pc (cycles left for all its words, no hook or LOPOWER, a
/// whole-block record in set 0 still valid by its page generation), or null to return to the
/// runner, which then decides itself. In repeat mode too (the block that starts a repeat block
/// enters its body directly), but for the two cases where the slice loop acts first: the
/// repeat wrap at RE + 1, and a block that would run past RE, which it makes again.
/// `pc` is m_pc: a constant where the caller knows it, so the lookups take fixed places.
[[gnu::always_inline]] inline const void* chain_at(TmsCore* c, std::uint32_t pc) {
    if (c->m_icount <= 0 || c->m_is_lopower || pc > 0xFFFFFF || c->hook_filter[pc & 0xFFF]) {
        return nullptr;
    }
    const bool repeating = (tms::st(c) & tms::ST_RM) != 0;
    const std::uint32_t re = tms::ru(c, tms_reg::RE);
    if (repeating && pc == re + 1) return nullptr;
    const JitBlock* rec = valid_own_record(c, pc);
    if (!rec || c->m_icount < static_cast<std::int32_t>(rec->words)) return nullptr;
    if (repeating && re - pc < rec->last) return nullptr;
    return std::bit_cast<const void*>(rec->module_entry);
}

[[gnu::always_inline]] inline const void* chain(TmsCore* c) {
    return chain_at(c, c->m_pc);
}

/// chain() at the end of a block that leaves for `Next` unless something it reached (a
/// callback, an interrupt) moved the program counter.
template <std::uint32_t Next>
[[gnu::always_inline]] inline const void* chain_to(TmsCore* c) {
    if (c->m_pc == Next) return chain_at(c, Next);
    return chain(c);
}

/// chain_to() for a block with two usual successors (a conditional branch, taken or not).
template <std::uint32_t Taken, std::uint32_t Next>
[[gnu::always_inline]] inline const void* chain_to(TmsCore* c) {
    if (c->m_pc == Taken) return chain_at(c, Taken);
    return chain_to<Next>(c);
}

/// After the last word of a block that may end a repeat block (words start..end): the slice
/// loop's repeat wrap, taken here; true when the slice loop's next pass would run this same
/// block again (`slot` its slot pair: bound, and this core's own record of it valid by this
/// core's page generation, as the runner's validation and `chain` judge it: the slot is shared
/// by every core that binds the module), so the block runs again without leaving.
/// `known`, when given, holds 0 on the block's entry and keeps the page generation at which the
/// record was found valid: the record itself stays as it was while the block runs (only the
/// block runner makes, drops or re-validates records), so on later passes the page's
/// generation alone says whether it is still valid.
/// On a pass after one that wrapped, RS is still Start and RE still End: no word of the block
/// writes ST, RS, RE or RC (such a word ends a block), nor does a callback or an interrupt's
/// entry (which moves the program counter away from End + 1).
/// `Calls` false: no word of the block touches memory, so none reaches a callback or stores;
/// then repeat mode, the program counter at End + 1, the hooks, LOPOWER and the page generation
/// also stand as that wrap found them, and only the cycles, RC and the slot (which another
/// core's flush clears) are looked at again; nor does the first wrap look up the record.
template <std::uint32_t Start, std::uint32_t End, std::int32_t Words, bool Calls = true>
[[gnu::always_inline]] inline bool repeat_again(TmsCore* c, const std::int32_t* slot,
                                                std::int32_t* known = nullptr) {
    const auto bound = [slot] {
        return std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(slot))
                   .load(std::memory_order_relaxed) != 0;
    };
    if (known && *known != 0) {
        if constexpr (Calls) {
            if (!(tms::st(c) & tms::ST_RM) || c->m_icount <= 0 || c->m_pc != End + 1) return false;
        } else if (c->m_icount <= 0) {
            return false;
        }
        if (!tms::repeat_again(c)) {
            tms::end_repeat(c);
            return false;
        }
        c->m_pc = Start;
        if (c->m_icount < Words) return false;
        if constexpr (Calls) {
            if (c->hook_filter[Start & 0xFFF] || c->m_is_lopower ||
                c->m_jit_pagegen[Start >> 12] != *known) {
                return false;
            }
        }
        return bound();
    }
    if (!(tms::st(c) & tms::ST_RM) || c->m_icount <= 0 || c->m_pc != End + 1 ||
        tms::ru(c, tms_reg::RE) != End) {
        return false;
    }
    tms::end_repeat_pass(c);
    if (c->m_pc != Start || c->m_icount < Words || c->hook_filter[Start & 0xFFF] ||
        c->m_is_lopower) {
        return false;
    }
    if (!bound()) return false;
    if constexpr (!Calls) {
        // The block was entered through a valid record of its own (the runner's validation or
        // chain), and a body that touches no memory has changed neither the record nor its
        // page since.
        if (known) *known = 1;
        return true;
    }
    const JitBlock* rec = valid_own_record(c, Start);
    if (!rec || rec->start != Start || rec->words != static_cast<std::uint32_t>(Words))
        return false;
    if (known) *known = rec->own_generation;
    return true;
}

/// Another pass of a repeat body of register words only (repeat_again's `Calls` false), after a
/// wrap of this block found it valid: true, with RC counted down and m_pc at `Start`, when the
/// cycles allow the whole pass and RC another one. Such a body changes nothing else that wrap
/// looks at; when this says false, nothing is changed and repeat_again decides. These passes
/// look at the slot no more than at the record: no word of the body can change this core's
/// code, and a slot another core's flush cleared is seen by repeat_again when this says false.
template <std::uint32_t Start, std::int32_t Words>
[[gnu::always_inline]] inline bool repeat_fast(TmsCore* c) {
    if (c->m_icount < Words) return false;
    std::int32_t& rc = c->m_r[tms_reg::RC].mantissa;
    const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc) - 1);
    if (next < 0) return false;
    rc = next;
    c->m_pc = Start;
    return true;
}

/// The words [first, end) of a block described by values: `after[k]` is word k's check (kGoOn
/// for the closing word), `kinds[k]` the delayed form when k is `delay_index`.
inline void run_range(TmsCore* c, std::uint32_t start, const std::uint32_t* words,
                      const After* after, int delay_index, Delayed delay_kind, int first, int end) {
    for (int k = first; k < end; ++k) {
        const std::uint32_t a = start + static_cast<std::uint32_t>(k);
        if (k == delay_index) {
            delayed(c, delay_kind, a, words[k], [&](TmsCore* core) {
                for (int j = 1; j <= 3; ++j) word(core, a + j, words[k + j]);
            });
            return;
        }
        word(c, a, words[k]);
        if (leave(c, after[k], a + 1)) return;
    }
}

/// run_range for a block with patched words: the words [first, end) as memory holds them.
inline void run_live_range(TmsCore* c, std::uint32_t start, const After* after, int delay_index,
                           Delayed delay_kind, int first, int end) {
    std::uint32_t words[tms_blocks::kMaxBlockWords];
    for (int k = first; k < end && k < tms_blocks::kMaxBlockWords; ++k)
        words[k] = live_word(c, start + static_cast<std::uint32_t>(k));
    run_range(c, start, words, after, delay_index, delay_kind, first, end);
}

}  // namespace vireva_words
