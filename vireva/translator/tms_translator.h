#pragma once
// The main CPU's run-time translator: x86-64 code for blocks that no module provides, written
// into the core's code buffer and run by the slice loop through the record's `code` entry.
// Nothing installs it by itself: a program that wants it (tests, benchmarks) calls
// set_tms_runtime_translator(&tms_translator::runtime_translator()) before its cores run; a
// game switches its cores to module-only execution and never reaches it.
//
// Each word becomes a handler call of its op_table entry, an inline recipe (emit_inline_op) or
// an inline flow sequence (emit_flow_op). Emitted code keeps the core pointer in rbx, runs in
// the frame the host entry made (push rbx; sub rsp, 0x50) and leaves by the exit sequence
// (add rsp, 0x50; pop rbx; ret). Frame bytes: 0x20 the closing delayed branch's taken flag,
// 0x24 the target a register-form delayed branch captured, 0x30-0x3F the parallel stores'
// scratch.

#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_core.h"
#include "cpu/x86_emitter.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tms_translator {

/// The seam record to install with set_tms_runtime_translator.
const TmsRuntimeTranslator& runtime_translator();

/// The working state of one block's translation.
struct BlockEmitter {
    x86::Emitter out;
    std::int32_t pending = 0;    ///< cycles of words emitted since m_icount was last charged
    std::uint32_t next_pc = 0;   ///< address of the word after the current one
    bool memory_op = false;      ///< the current word is of class 1
    bool in_delay_slot = false;  ///< the current word is a delay slot of the closing branch
    std::vector<std::uint8_t*> exit_fixups;  ///< rel32 displacements to patch to the exit
    TmsCore* core = nullptr;
    /// ST bits something may read after the current word before a later word of the block
    /// writes them all; a recipe may leave the others as they come (all set: compute every
    /// flag).
    std::uint32_t live_flags = ~0u;
    /// A word's slow path, emitted after the block's exit (emit_cold_paths) so that the fast
    /// path runs straight on: the jumps to it, the word's state when it was deferred and where
    /// it resumes.
    struct ColdPath {
        std::uint8_t* jumps[8] = {};
        int jump_count = 0;
        std::uint32_t word = 0;
        std::int32_t pending = 0;
        std::uint32_t next_pc = 0;
        bool memory_op = false;
        bool in_delay_slot = false;
        const std::uint8_t* resume = nullptr;
        /// An arithmetic overflow's path: under OVM the handler (which saturates), else LV
        /// (when `set_lv`) and back to `back`, the result's store.
        bool overflow = false;
        bool set_lv = false;
        const std::uint8_t* back = nullptr;
        /// A float operation's rare cases: the float unit's function on register cells.
        void* float_fn = nullptr;
        int cells[3] = {};
        /// The most this path emits.
        std::size_t bound = 0;
    };
    std::vector<ColdPath> cold;
    /// Jumps to a deferred path beyond the eight it holds: the index in `cold` and the jump.
    std::vector<std::pair<std::size_t, std::uint8_t*>> more_jumps;
    std::size_t cold_bytes = 0;  ///< the sum of the deferred paths' bounds

    explicit BlockEmitter(std::uint8_t* at) : out(at) {}
};

/// Offsets of the core fields emitted code addresses from rbx.
namespace field {
inline constexpr std::int32_t kPc = static_cast<std::int32_t>(offsetof(TmsCore, m_pc));
inline constexpr std::int32_t kIcount = static_cast<std::int32_t>(offsetof(TmsCore, m_icount));
inline constexpr std::int32_t kDelayed = static_cast<std::int32_t>(offsetof(TmsCore, m_delayed));
inline constexpr std::int32_t kIrqPending =
    static_cast<std::int32_t>(offsetof(TmsCore, m_irq_pending));
inline constexpr std::int32_t kPageGen =
    static_cast<std::int32_t>(offsetof(TmsCore, m_jit_pagegen));
/// `mantissa` of register n.
constexpr std::int32_t reg(int n) {
    return static_cast<std::int32_t>(offsetof(TmsCore, m_r)) + 8 * n;
}
/// `exponent` of register n.
constexpr std::int32_t exp(int n) {
    return reg(n) + 4;
}
static_assert(kPc == 71012 && reg(0) == 71016 && kIcount == 71320 && kDelayed == 71314);
}  // namespace field

/// Frame offsets (from rsp) of the block frame.
namespace frame {
inline constexpr std::int32_t kTaken = 0x20;
inline constexpr std::int32_t kTarget = 0x24;
inline constexpr std::int32_t kStoreValue = 0x30;
inline constexpr std::int32_t kStoreAddress = 0x34;
inline constexpr std::int32_t kStorePointer = 0x38;
}  // namespace frame

// ---- the emitting steps, for the recipes and the tests ----

/// mov rdi, rbx; mov esi, word; mov rax, handler; call rax (20 bytes).
void emit_handler_call(x86::Emitter& out, std::uint32_t word, TmsHandler handler);
inline constexpr std::size_t kHandlerCallBytes = 20;
/// A call of `fn(core)`.
void emit_core_call(x86::Emitter& out, const void* fn);
/// The test of condition `cond` (0-31) against ST; returns the rel32 jump taken when it is false.
std::uint8_t* emit_condition_false_jump(x86::Emitter& out, std::uint32_t cond);
/// m_icount -= n (nothing for 0).
void emit_charge(x86::Emitter& out, std::int32_t n);
/// A jump to the block's exit when `cc` holds.
void emit_exit_if(BlockEmitter& e, x86::Cond cc);

/// Program flow with a known target; false leaves nothing emitted (the word becomes a handler
/// call). `m_pc` = `next_pc` and the pending cycles are stored before it.
bool emit_flow_op(BlockEmitter& e, std::uint32_t word, TmsHandler handler, std::uint32_t next_pc);
/// A data instruction inline; false leaves nothing emitted.
bool emit_inline_op(BlockEmitter& e, std::uint32_t word, TmsHandler handler);

/// What a word does to ST's bits, for the block's flag liveness: `kill`, bits it writes on
/// every path without reading them; `use`, bits it may read (or keep as they are). A word the
/// recipes do not know reads them all.
struct FlagEffect {
    std::uint32_t kill = 0;
    std::uint32_t use = ~0u;
};
/// The flag effect of a class-0 word as emit_inline_op emits it (or its handler runs it).
FlagEffect flag_effect(std::uint32_t word, TmsHandler handler);

/// A path of word `w` deferred to the block's end, reached by the `count` `jumps` (any number),
/// that resumes at the current position and emits at most `bound` bytes.
BlockEmitter::ColdPath& defer_path(BlockEmitter& e, std::uint32_t w, std::uint8_t* const* jumps,
                                   std::size_t count, std::size_t bound);
/// Emits the deferred slow paths (at the block's end, before the exit jumps are patched).
void emit_cold_paths(BlockEmitter& e);
/// The most a deferred slow path, an overflow's path and a float operation's rare cases emit;
/// a word's recipe bound counts its deferred paths.
inline constexpr std::size_t kColdPathBytes = 64;
inline constexpr std::size_t kOverflowPathBytes = 56;
inline constexpr std::size_t kRareCallBytes = 48;

/// The largest number of bytes emit_flow_op emits for one word.
inline constexpr std::size_t kMaxFlowBytes = 160;
/// The largest number of bytes emit_inline_op emits for one word.
inline constexpr std::size_t kMaxRecipeBytes = 768;

/// The run-time code analysis (TmsCore::run_code_analysis while `analysis_on` is set): finds
/// the code in memory, translates the blocks that never ran and reports on standard error.
void analyse_code(TmsCore& core);

/// Exits that emitted code calls with the core as first argument.
void end_delay_slots(TmsCore* core);
void end_repeat_single(TmsCore* core);
void store_and_bump(TmsCore* core, std::uint32_t address, std::uint32_t value);

}  // namespace tms_translator
