#pragma once
// The recompiler's two halves: recording the blocks a core asks for while the game runs on the
// interpreter, and writing them as module sources.
//
// Recording. While a BlockRecorder is alive, the core's block path asks it for every block the
// slice loop would bind to a module (cut by the block scanner in the core's state of the
// moment: repeat mode, hooks), and the recorder answers with records that run those words
// through the module's own word semantics (vireva/module_words.h). So the run asks for exactly
// what a module-only run with the same inputs asks for, and what it computes is what the module
// computes. pretranslate() adds the blocks of the pre-translation walk. Blocks of blank memory
// (all words 0 or all 0xFFFFFFFF) are never recorded: the walk stops there.
//
// One recorder at a time per process: it installs itself as the core library's run-time
// translator.

#include "cpu/tms/tms_core.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace recompiler {

struct RecordedBlock {
    std::uint32_t start = 0;
    std::vector<std::uint32_t> words;
    std::int32_t delay_index = -1;  ///< index of a closing delayed branch, -1 none

    auto key() const { return std::make_pair(start, words); }
};

class BlockRecorder {
public:
    /// Switches `core` to the block path without a module and installs the recorder.
    explicit BlockRecorder(TmsCore& core);
    ~BlockRecorder();
    BlockRecorder(const BlockRecorder&) = delete;
    BlockRecorder& operator=(const BlockRecorder&) = delete;

    /// Records the pre-translation walk over the program in memory now (the core's records
    /// are flushed first, so every start of the walk is scanned again).
    void pretranslate();

    /// Every distinct block recorded, by start and words.
    std::vector<RecordedBlock> blocks() const;

    /// Called by the core's block path (through the translator seam).
    void add(std::uint32_t start, const std::uint32_t* words, std::int32_t count,
             std::int32_t delay_index);
    bool pretranslating() const { return pretranslating_; }

private:
    TmsCore& core_;
    bool pretranslating_ = false;
    std::map<std::pair<std::uint32_t, std::vector<std::uint32_t>>, RecordedBlock> blocks_;
};

/// Writes the blocks as `parts` sources named prefix + "_NN.cpp" and the index prefix +
/// "_index.cpp" that builds the module's table list (`name` is the version the tables carry).
/// False with a reason.
bool write_module_sources(const std::vector<RecordedBlock>& blocks, const std::string& prefix,
                          const std::string& name, int parts, std::string* error);

/// Reads checksum rows ("key<TAB>rom<TAB>crc<TAB>size", '#' starts a comment) from a file and
/// installs them in the board's ROM table; false with a reason.
bool install_rom_rows_from(const std::string& path, std::string* error);

}  // namespace recompiler
