#pragma once
// The sound CPU's run-time translator: x86-64 code for blocks that no module provides, written
// into the core's code buffer. Nothing installs it by itself: a program that wants it calls
// set_adsp_runtime_translator(&adsp_runtime_translator()) before its cores run.
//
// A block's code keeps the core in rbx, and in r12 whether it called out to a handler or the
// bus since it last compared its words. Cycles are charged in batches: words that only move or
// compute registers, and reads served from the bus's pages, add to the pending count, and the
// count is charged before every word that can observe it (the bus's callbacks, other memory
// accesses, group 3 registers, stacks, flow, loop ends) and when the block ends or leaves.
// Those words find m_pc at the next address and m_ppc at their own, and the block leaves right
// after one of them moved the program counter or reset the core.

#include "sound/adsp_core.h"

#include <cstddef>
#include <cstdint>

/// The seam record to install with set_adsp_runtime_translator.
const AdspRuntimeTranslator& adsp_runtime_translator();

namespace adsp_translator {

/// The largest code of one instruction word in its plain form, its unit run by the handler (a
/// test emits each family's longest form).
inline constexpr std::size_t kMaxWordBytes = 200;
/// The largest code of a word whose unit and reads are emitted; a word gets that form only
/// where the rest of the block still fits behind it in the plain form.
inline constexpr std::size_t kMaxUnitWordBytes = 640;
/// The fixed code of a block around its words: the entry (three pushes, the core's
/// register, the call-out mark cleared), the last word's charge and program counter (sub, two
/// stores), the return to the loop's top at a DO loop's end (a jump over it, its four checks,
/// the test of the call-out mark, the words' address, a comparison of each word, the mark
/// cleared, the cycles given back and the jump to the top) and the common exit (three pops
/// and ret).
inline constexpr std::size_t kBlockEntryBytes = 10;
inline constexpr std::size_t kBlockEndBytes = 7 + 10 + 10;
inline constexpr std::size_t kLoopBackBytes = 5 + (16 + 13 + 13 + 15) + 9 + 10 + 3 + 7 + 5;
inline constexpr std::size_t kLoopBackWordBytes = 10 + 6;
inline constexpr std::size_t kBlockExitBytes = 5;
inline constexpr std::size_t kBlockFrameBytes =
    kBlockEntryBytes + kBlockEndBytes + kLoopBackBytes + 32 * kLoopBackWordBytes + kBlockExitBytes;
/// The code of an early exit, emitted after the block's exit: its charge and the jump to the
/// exit or the loop's return. A word leaves by at most two.
inline constexpr std::size_t kEarlyExitBytes = 7 + 5;
inline constexpr std::size_t kMaxWordExits = 2;
/// The room kept free for one block's code: 32 words in their plain form, with their early
/// exits, fit it, and the emitter keeps each block within it.
inline constexpr std::size_t kBlockBytes = 10304;
static_assert(kBlockFrameBytes + 32 * (kMaxWordBytes + kMaxWordExits * kEarlyExitBytes) <=
              kBlockBytes);

/// What one block's code is made of, measured while it is emitted: the fixed code, the
/// largest code of one word (without its early exits) and the early exits.
struct BlockSizes {
    std::size_t frame = 0;
    std::size_t largest_word = 0;
    std::size_t exits = 0;
};

/// True for a word whose effect only reads and writes registers with no side effect (no memory,
/// no group 3 register, no stack, no flow), so that it runs without the cycle count or the
/// program counter brought up to date.
bool register_only(std::uint32_t word, std::uint32_t chip_type);

/// Emits the code of `words` words at `pc` into `out`; returns the bytes written. The block
/// must begin at `pc` (the loop-end marks of `loopend_mask`).
std::size_t emit_block(AdspCore* core, std::uint8_t* out, std::uint32_t pc,
                       const std::uint32_t* words, std::uint32_t count, std::uint32_t loopend_mask,
                       BlockSizes* sizes = nullptr);

}  // namespace adsp_translator
