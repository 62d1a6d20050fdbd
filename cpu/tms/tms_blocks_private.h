#pragma once
// The block runner's per-core state behind TmsCore::analysis: the code buffer's memory and what
// the run-time code analysis keeps across flushes. For the block path's own sources only.

#include "cpu/tms/tms_blocks.h"
#include "platform/platform.h"

#include <cstdint>
#include <vector>

/// A block record as the run-time code analysis remembers it.
struct BlockDescriptor {
    std::uint32_t start;
    std::uint16_t words;
    std::uint32_t copy[tms_blocks::kMaxBlockWords];
};

/// Created with the code buffer and freed with the core (TmsCore::release_block_runner), which
/// unmaps the buffer.
struct TmsAnalysisState {
    platform::ExecutableMemory code_memory;
    /// Set once the buffer is mapped executable (for a run-time translator's code).
    bool code_executable = false;
    /// Bit p: the `word_entry` entries of program-RAM page p are written. A flush clears the
    /// mask instead of writing the 0x20000 entries; a page is filled with the exit sequence when
    /// its first record is published, and entries of a page without its bit read as the exit.
    std::uint32_t word_entry_pages = 0;
    /// The slots of `m_jit_ipage` that hold the arrays of `index_pages`, in the same order while
    /// every array was made with this state present (else a flush clears the whole table).
    std::vector<std::uint32_t**> index_slots;
    /// Every record that existed before a flush (kept while `analysis_on` is set).
    std::vector<BlockDescriptor> seen_blocks;
    /// One mark per program-RAM word that a block run by the slice loop covered.
    std::vector<std::uint8_t> executed_words;
    /// Code regions accumulated over the analyses (one per 256 words of program RAM).
    std::vector<std::uint8_t> found_regions;
};
