#pragma once
// How a sound-CPU module block runs its words: the one definition shared by the code the
// recompiler writes (words and addresses as template constants) and the recompiler's own
// recording run (the same steps with the words as values).
//
// A word runs as the interpreter runs it: the loop-end step, the instruction, one cycle. The
// block loop starts a whole block only when the budget covers all its words, so a block never
// looks at the budget; it leaves after a word that did not pass on to the next address (a
// jump, a call, a return, a loop going round, an interrupt taken) or that reset the core.
//
// Generated blocks (block<>) leave out what no one can see:
// - A quiet word (adsp_quiet_word) touches only registers, flags and the counter: it cannot
//   reach a board callback, take an interrupt, reset the core or change the flow but by its
//   loop-end step. Its cycle, its m_ppc and its m_pc are written only when something could look
//   at them: before the next word that is not quiet (which sets m_pc itself), when the block
//   leaves after it, and at the block's end. Only the loop-end step can make it leave, so that is
//   the only test after it; the loop's end it compares with is kept in a local, read again only
//   where it can change (after a loop-end step and after a word that is not quiet). A word with
//   memory accesses that reach only data registers (adsp_has_paged_form) is quiet whenever the
//   bus's pages serve all of them, which it checks first.
// - When the block leaves for its own start (a DO loop going round to its first word, a jump
//   back to it), it runs itself again where the block loop would choose it again: the budget
//   covers it, the core was not reset and its words in memory are still the ones it was made
//   from. The block loop reached it through its start's record (a block of two words or more
//   is never a one-word record), which is the record it would find there again. The block
//   loop compared the words before it ran the block; they are compared again only after a
//   word that could have changed them: one that is not quiet (a board callback may rewrite
//   program memory) or one that writes program memory through its page.
//   Translated code makes the same test and also leaves while blocks are kept; module code
//   does not look at that (it reads only the fields the layout fingerprint covers), and module
//   blocks never run while blocks are kept (the recorder runs records of its own).
//
// Module sources define ADSP_EXTERNAL_CALLBACKS before they include this header.

#include "sound/adsp_ops.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace vireva_sound_words {

/// True for a word that reads and writes only registers, flags and the counter (no memory, no
/// status or control register, no flow of its own).
constexpr bool adsp_quiet_word(std::uint32_t w) {
    const std::uint32_t opcode = (w >> 16) & 0xFF;
    switch (opcode) {
        case 0x00:
        case 0x01:
        case 0x05:
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x09:
        case 0x0E:
        case 0x0F:
        case 0x10:
            return true;
        case 0x0D:  // a move, unless it reads or writes a register of group 3
            return ((w >> 8) & 3) != 3 && ((w >> 10) & 3) != 3;
        default:
            if (opcode >= 0x20 && opcode <= 0x2F) return true;  // computations, with a move
            if (opcode >= 0x30 && opcode <= 0x3F) return ((w >> 18) & 3) != 3;  // loads
            return opcode >= 0x40 && opcode <= 0x4F;                            // 16-bit loads
    }
}

/// Runs the word `w` at `a`; true when the block must leave after it.
[[gnu::always_inline]] inline bool step(AdspCore* c, std::uint32_t a, std::uint32_t w) {
    adsp_step_word(c, a, w);
    return c->m_jit_break != 0 || c->m_pc != a + 1;
}

/// The instruction of a word known at compile time: only its family is compiled (the
/// interpreter's dispatch by opcode, chosen here before anything is inlined).
template <std::uint32_t Word>
[[gnu::always_inline]] inline void known_op(AdspCore* c) {
    constexpr std::uint32_t opcode = (Word >> 16) & 0xFF;
#define VIREVA_SOUND_FAMILY(first, last, family)           \
    if constexpr (opcode >= (first) && opcode <= (last)) { \
        family(c, Word, adsp_fields(Word));                \
        return;                                            \
    }
    ADSP_OPCODE_MAP(VIREVA_SOUND_FAMILY)
#undef VIREVA_SOUND_FAMILY
}

/// Word k of a block, as generated code writes it: adsp_step_word with the word a constant.
template <std::uint32_t A, std::uint32_t Word>
[[gnu::always_inline]] inline bool S(AdspCore* c) {
    c->m_ppc = A;
    adsp_next_pc(c, A);
    known_op<Word>(c);
    c->m_icount -= 1;
    return c->m_jit_break != 0 || c->m_pc != A + 1;
}

/// True when every memory access of the word `W` goes to a page now: a word of a family with
/// a paged form (adsp_has_paged_form) whose accesses reach only data and group 0 registers is
/// then as quiet as a register-only one.
template <std::uint32_t W>
[[gnu::always_inline]] inline bool served_by_pages(AdspCore* c) {
    return adsp_accesses_paged<(W >> 16) & 0xFF>(c, W, adsp_fields(W));
}

/// True for a word that writes program memory through DAG2 when its page serves it.
constexpr bool adsp_writes_program_memory(std::uint32_t w) {
    const std::uint32_t opcode = (w >> 16) & 0xFF;
    return (opcode == 0x11 && (w & 0x8000)) || (opcode >= 0x58 && opcode <= 0x5F);
}

/// What a block's words owe to the core so far: the cycles of quiet words not yet charged,
/// and whether a word ran that could have changed the block's words in memory or reset the
/// core.
struct Owed {
    std::int32_t cycles = 0;
    bool touched = false;
    std::uint32_t loop;  ///< m_loop, which only loop-end steps and words that are not quiet change
};

/// A quiet word: its cycle joins those owed, which are charged (with its m_ppc and m_pc) only
/// when the block leaves after it or ends with it.
template <std::uint32_t A, std::uint32_t Word, bool Last>
[[gnu::always_inline]] inline bool quiet(AdspCore* c, Owed& owed) {
    bool leave = false;
    if (A == owed.loop) [[unlikely]] {
        adsp_loop_end_step(c, A);
        owed.loop = c->m_loop;
        leave = c->m_pc != A + 1;
    }
    known_op<Word>(c);
    owed.cycles += 1;
    if constexpr (adsp_writes_program_memory(Word)) owed.touched = true;
    if (leave || Last) {
        if (!leave) c->m_pc = A + 1;
        c->m_ppc = A;
        c->m_icount -= owed.cycles;
        owed.cycles = 0;
    }
    return leave;
}

/// A word that may be seen: the cycles owed are charged first.
template <std::uint32_t A, std::uint32_t Word>
[[gnu::always_inline]] inline bool seen(AdspCore* c, Owed& owed) {
    c->m_icount -= owed.cycles;
    owed.cycles = 0;
    owed.touched = true;
    const bool leave = S<A, Word>(c);
    owed.loop = c->m_loop;
    return leave;
}

/// Word K of the block of `Words` at `Start`; true when the block leaves after it.
template <std::uint32_t Start, const auto& Words, std::size_t K>
[[gnu::always_inline]] inline bool word(AdspCore* c, Owed& owed) {
    constexpr bool last = K + 1 == std::size(Words);
    constexpr std::uint32_t a = Start + std::uint32_t(K);
    constexpr std::uint32_t w = Words[K];
    if constexpr (adsp_quiet_word(w)) {
        return quiet<a, w, last>(c, owed);
    } else if constexpr (adsp_has_paged_form((w >> 16) & 0xFF)) {
        if (served_by_pages<w>(c)) [[likely]]
            return quiet<a, w, last>(c, owed);
        return seen<a, w>(c, owed);
    } else {
        return seen<a, w>(c, owed);
    }
}

/// The words in memory at `live` against the block's own, each compare with a constant.
template <const auto& Words, std::size_t... K>
[[gnu::always_inline]] inline bool same_words(const std::uint32_t* live,
                                              std::index_sequence<K...>) {
    return ((live[K] == Words[K]) && ...);
}

/// True when the block that just left runs again at once: see the header's note.
template <std::uint32_t Start, const auto& Words>
[[gnu::always_inline]] inline bool again(AdspCore* c, Owed& owed) {
    constexpr std::size_t N = std::size(Words);
    if (N < 2 || c->m_pc != Start || c->m_icount < static_cast<std::int32_t>(N)) return false;
    // The block loop cleared m_jit_break before it ran the block; only a word that is not
    // quiet can reset the core.
    if (!owed.touched) return true;
    if (c->m_jit_break != 0) return false;
    const std::uint32_t* live = c->m_bus->pm_pages[(Start & 0x3FFF) >> 8];
    if (!live) return false;
    owed.touched = false;
    return same_words<Words>(live + (Start & 0xFF), std::make_index_sequence<N>());
}

template <std::uint32_t Start, const auto& Words, std::size_t... K>
[[gnu::always_inline]] inline void words_until_leaving(AdspCore* c, Owed& owed,
                                                       std::index_sequence<K...>) {
    (void)(word<Start, Words, K>(c, owed) || ...);
}

/// A whole block of `Words` at `Start`, as generated code names it.
template <std::uint32_t Start, const auto& Words>
void block(AdspCore* c) {
    Owed owed;
    owed.loop = c->m_loop;
    do {
        words_until_leaving<Start, Words>(c, owed, std::make_index_sequence<std::size(Words)>());
    } while (again<Start, Words>(c, owed));
}

/// The words [first, end) of a block described by values.
inline void run_range(AdspCore* c, std::uint32_t start, const std::uint32_t* words,
                      std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t k = first; k < end; ++k) {
        if (step(c, start + k, words[k])) return;
    }
}

}  // namespace vireva_sound_words
