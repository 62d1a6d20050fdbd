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

/// Word k of a block, as generated code writes it.
template <std::uint32_t A, std::uint32_t Word>
[[gnu::always_inline]] inline bool S(AdspCore* c) {
    return step(c, A, Word);
}

/// The words [first, end) of a block described by values.
inline void run_range(AdspCore* c, std::uint32_t start, const std::uint32_t* words,
                      std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t k = first; k < end; ++k) {
        if (step(c, start + k, words[k])) return;
    }
}

}  // namespace vireva_sound_words
