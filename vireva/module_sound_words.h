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
// Module sources define ADSP_EXTERNAL_CALLBACKS before they include this header.

#include "sound/adsp_ops.h"

#include <cstdint>

namespace vireva_sound_words {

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

/// The words [first, end) of a block described by values.
inline void run_range(AdspCore* c, std::uint32_t start, const std::uint32_t* words,
                      std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t k = first; k < end; ++k) {
        if (step(c, start + k, words[k])) return;
    }
}

}  // namespace vireva_sound_words
