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

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "sound/adsp_core.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace recompiler {

struct RecordedBlock {
    std::uint32_t start = 0;
    std::vector<std::uint32_t> words;
    std::int32_t delay_index = -1;  ///< index of a closing delayed branch, -1 none
    /// Per word the bits memory must match (the module runs the others from memory); empty:
    /// every bit of every word.
    std::vector<std::uint32_t> masks;

    auto key() const { return std::make_pair(start, words); }
};

/// The host settings' sets the recording runs under besides the default one: each setting the
/// launcher offers that patches the program or moves the hooks, at the values where what it
/// patches changes, and all of them at once. A module made from all of them serves every
/// setting.
std::vector<BoardOptions> option_variants();

/// Program RAM addresses whose words differ between `base` and `now` (the program after a
/// reset under the default options and under another set).
void add_patched_words(const std::vector<std::uint32_t>& base,
                       const std::vector<std::uint32_t>& now, std::set<std::uint32_t>& patched);

/// Masks the words at `patched` addresses to their upper halves (the instruction and its
/// class: the module runs those words as memory holds them), and keeps one block of those
/// equal under their masks.
std::vector<RecordedBlock> mask_patched_words(const std::vector<RecordedBlock>& blocks,
                                              const std::set<std::uint32_t>& patched);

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
    /// Scans every start recorded so far again in the core's present state (the hooks and
    /// patches of other settings cut blocks elsewhere), and the starts their cuts lead to
    /// inside the blocks recorded there.
    void rescan();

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

/// One block of the sound CPU as its block loop cut it: the words and the DO-loop ends marked
/// among them when it was asked for.
struct RecordedSoundBlock {
    std::uint32_t start = 0;
    std::vector<std::uint32_t> words;
    std::uint32_t loopend = 0;

    auto key() const { return std::make_tuple(start, words, loopend); }
};

/// The sound CPU's half of the recording. While it is alive, the sound core's block loop asks
/// it for every block no module provides (it is the core's run-time translator), and its
/// records run those words through the sound module blocks' own semantics
/// (vireva/module_sound_words.h), so the run asks for what a module-only run asks for. The
/// core keeps its blocks across flushes meanwhile; finish() adds the blocks of the program's
/// flow from those and from the code found in memory.
///
/// One at a time per process, like BlockRecorder.
class SoundBlockRecorder {
public:
    explicit SoundBlockRecorder(AdspCore& core);
    ~SoundBlockRecorder();
    SoundBlockRecorder(const SoundBlockRecorder&) = delete;
    SoundBlockRecorder& operator=(const SoundBlockRecorder&) = delete;

    /// Translates the kept blocks again along the program's flow and covers the code found in
    /// memory (a coverage line goes to standard error).
    void finish();

    /// Every distinct block recorded, by start, words and loop ends; of the blocks of blank
    /// memory (all words 0, or all 0xFFFFFF) past the last block of code only those at an
    /// address the program entered.
    std::vector<RecordedSoundBlock> blocks() const;

    /// Called through the translator seam for a full (not one-word) request.
    void add(const AdspJitBlock& block);
    /// Called when a core's block loop runs a record at `pc`.
    void entered(std::uint32_t pc);

private:
    AdspCore& core_;
    std::map<std::tuple<std::uint32_t, std::vector<std::uint32_t>, std::uint32_t>,
             RecordedSoundBlock>
        blocks_;
    std::vector<std::uint8_t> entered_ = std::vector<std::uint8_t>(16384, 0);
};

/// Writes the blocks as `parts` sources named prefix + "_NN.cpp" and the index prefix +
/// "_index.cpp" that builds the module's table list (`name` is the version the tables carry).
/// False with a reason.
bool write_module_sources(const std::vector<RecordedBlock>& blocks, const std::string& prefix,
                          const std::string& name, int parts, std::string* error);
/// The same with the sound CPU's blocks in `sound_parts` more sources, prefix + "_sNN.cpp",
/// whose tables make the module's sound list.
bool write_module_sources(const std::vector<RecordedBlock>& blocks,
                          const std::vector<RecordedSoundBlock>& sound, const std::string& prefix,
                          const std::string& name, int parts, int sound_parts, std::string* error);

}  // namespace recompiler
