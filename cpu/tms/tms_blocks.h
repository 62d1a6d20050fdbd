#pragma once
// The main CPU's block path: the records that bind program addresses to blocks of a recompiled
// module, their per-page indexes, validation by page write generations and stored words, the
// flush, pre-translation, the block scanner and the instruction classes it cuts by.
//
// How the core finds module blocks. The core library knows the layout of a module's main-CPU
// block (TmsModuleBlock) and of a block-table node (ModuleBlockTable), because it binds, runs
// and flushes them; it does not own the registry of loaded tables. The module runtime (vireva/)
// keeps that registry with its lookup maps and installs a TmsModuleSource here when it
// registers its first table. Until then (and in any program that does not link the module
// runtime) no module block exists and every request misses, so the core depends on nothing
// above it.

#include "cpu/module_block_table.h"
#include "cpu/tms/tms_core.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Records shared with module code (fixed layouts)

/// One block of main-CPU code in a module, in an array of `ModuleBlockTable::count` records.
/// Everything but the slot pair is read-only module data that lives as long as the process.
struct TmsModuleBlock {
    using Entry = JitBlock::ModuleEntryFn;
    using RangeEntry = JitBlock::RangeEntryFn;

    std::uint32_t start;            ///< word address of the first instruction
    std::int32_t words;             ///< instruction words the block covers
    const std::uint32_t* expected;  ///< the `words` words the block was made from; never null
    /// Runs the whole block; returns the entry of the block to run next (as an untyped pointer
    /// to an Entry), or null to return to the host.
    Entry entry;
    /// Pair in module data: [0] index of the host record bound to the block (0 = none),
    /// [1] page write generation stored at the last validation. Written only by the host.
    std::int32_t* slot;
    const std::uint32_t* masks;  ///< per word, the bits that must match memory; null = all
    /// Runs the words [first, end); null = the block can only be entered at its start.
    RangeEntry range_entry;
    /// Index of a delayed branch whose three delay slots end the block; -1 = none.
    std::int32_t delay_index;
    std::uint8_t padding[4];
};

static_assert(sizeof(TmsModuleBlock) == 56);
static_assert(offsetof(TmsModuleBlock, start) == 0);
static_assert(offsetof(TmsModuleBlock, words) == 4);
static_assert(offsetof(TmsModuleBlock, expected) == 8);
static_assert(offsetof(TmsModuleBlock, entry) == 16);
static_assert(offsetof(TmsModuleBlock, slot) == 24);
static_assert(offsetof(TmsModuleBlock, masks) == 32);
static_assert(offsetof(TmsModuleBlock, range_entry) == 40);
static_assert(offsetof(TmsModuleBlock, delay_index) == 48);

/// What is wrong with a module block the host cannot bind or read safely, or null: its words
/// must fit a record's copy, a delayed branch must stand inside it with its three delay
/// slots, and the expected words, the entry and the slot pair must be there. Every reader of
/// a module's tables passes over the blocks this names.
const char* module_block_fault(const TmsModuleBlock& b);

/// The main-CPU blocks of a table node.
inline const TmsModuleBlock* tms_blocks_of(const ModuleBlockTable* table) {
    return static_cast<const TmsModuleBlock*>(table->blocks);
}

// ---------------------------------------------------------------------------------------------
// The seam to the module registry

/// The lookups the block runner needs of the main-CPU module registry. The registry installs
/// one of these (process-wide, before any core runs); every function must be set.
struct TmsModuleSource {
    /// The first registered main-CPU table (newest first), or null when none is registered.
    ModuleBlockTable* (*first_table)();
    /// Exact binding: a block with the record's start and `count` words whose expected words
    /// match `rec.copy` under its masks; null when none.
    const TmsModuleBlock* (*find_exact)(const JitBlock& rec, std::int32_t count);
    /// Binding to part of a block: sets [first, end) of the block's words; null when none.
    const TmsModuleBlock* (*find_containing)(const JitBlock& rec, std::int32_t count, bool single,
                                             std::int32_t& first, std::int32_t& end);
};

/// Installs the registry's lookups (null removes them). Call it before any core executes.
void set_tms_module_source(const TmsModuleSource* source);
const TmsModuleSource* tms_module_source();

/// The run-time translator, for a core used without a module (`interpret_missing` clear). The
/// translator library installs it before any core executes; without one, such code gets no-code
/// records and is interpreted.
struct TmsRuntimeTranslator {
    /// Makes the record of a scanned block that no module provides (`rec` as scan_block filled
    /// it, its generation slot at `code_buffer` + `code_used`) and returns its index, or kNoBlock.
    std::uint32_t (*translate)(TmsCore& core, JitBlock& rec, std::int32_t count,
                               std::int32_t delay_index, bool slot_ends_block);
    /// The run-time code analysis behind TmsCore::run_code_analysis; may be null.
    void (*analyse)(TmsCore& core);
};
void set_tms_runtime_translator(const TmsRuntimeTranslator* translator);

/// What `word_entry` holds for `pc` (below tms_blocks::kProgramWords). A page's entries are
/// written only once a record in it is published (before that they all name the exit
/// sequence), so readers outside translated code read them through this.
const void* word_entry_at(const TmsCore& core, std::uint32_t pc);
/// The mask of program-RAM pages (bit p: words p * 4096 on) whose `word_entry` entries are
/// written; translated code jumps through an entry only when its page's bit is set, and exits
/// otherwise. Stays at one address while the core has a code buffer; null before it has one.
const std::uint32_t* word_entry_pages(const TmsCore& core);

/// The address to write the code buffer's byte at `at` through (the buffer may be one memory
/// mapped twice: `code_buffer` is the view that runs, this the one that takes writes).
std::uint8_t* code_write_view(const TmsCore& core, const std::uint8_t* at);

// ---------------------------------------------------------------------------------------------
// Policy constants of the block runner

namespace tms_blocks {

/// Index value of "no record can be made" in the per-page index arrays.
inline constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;
/// Words a block may cover; also the size of JitBlock::copy.
inline constexpr int kMaxBlockWords = 24;
/// Bytes of the code buffer (translated code, generation slots, the exit sequence).
inline constexpr std::size_t kCodeBufferBytes = 0x3000000;
/// Free room that must remain in the code buffer before a record is made: a block of 24 of the
/// translator's largest words (parallel multiply-adds with both float operations inline) with
/// its fixed parts.
inline constexpr std::uint64_t kBlockReserve = 20480;
/// Records a buffer generation may hold before it is flushed.
inline constexpr std::size_t kMaxRecords = 0x7FFFFFF0;
/// Program RAM: the words that `word_entry` and pre-translation cover.
inline constexpr std::uint32_t kProgramWords = 0x20000;
/// Bytes of the code buffer in use right after a flush (the exit sequence, rounded up).
inline constexpr std::uint64_t kCodeStart = 16;
/// Returns from translated code to the slice loop: add rsp, 0x50; pop rbx; ret.
inline constexpr std::uint8_t kExitSequence[6] = {0x48, 0x83, 0xC4, 0x50, 0x5B, 0xC3};

/// Instruction classes of the block scanner.
enum OpClass : int {
    kRegisterOnly = 0,  ///< touches registers only
    kMemory = 1,        ///< touches memory or has a side effect
    kEndsBlock = 2,     ///< ends a block after it without being flow control
    kFlow = 3,          ///< flow control: ends a block after it
};

}  // namespace tms_blocks

// ---------------------------------------------------------------------------------------------
// The block path's functions (the slice loop calls TmsCore::run_block_pass, which runs them)

/// The class (0..3) of an instruction word.
int classify_op(std::uint32_t word);
/// True for BRD, BcondD and DBcondD in either operand form.
bool is_delayed_branch(std::uint32_t word);

/// Scans the block at `pc` into `rec` (memory, start, copy, words, last, check_words,
/// check_paged); `count` gets the words taken, `delay_index` the index of a closing delayed
/// branch (-1 none), `slot_ends_block` whether one of its delay slots is of class 2. False when
/// `pc` lies on a page without a read page. `pretranslate` and `single` as for translate_block.
bool scan_block(TmsCore& core, std::uint32_t pc, bool pretranslate, bool single, JitBlock& rec,
                std::int32_t& count, std::int32_t& delay_index, bool& slot_ends_block);

/// Makes one record for `pc` and returns its index in `m_jit_blocks`, or -1 (kNoBlock).
/// `pretranslate` never flushes and never makes a no-code record; `single` asks for a
/// one-instruction record. The caller stores the index into the index slot.
std::uint32_t translate_block(TmsCore& core, std::uint32_t pc, bool pretranslate, bool single);

/// The index slot of `pc` in set 0 (normal) or 1 (one instruction), allocating the page's
/// array on first use.
std::uint32_t* block_index_slot(TmsCore& core, std::uint32_t pc, int set);

/// True when a main-CPU module table is registered.
bool tms_module_registered();
