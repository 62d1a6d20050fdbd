// The run-time code analysis of a core that translates: where the program has code in program
// RAM and above it, the blocks found there that never ran translated, and a report on standard
// error of what the run reached and where it ran without code being found.

#include "cpu/tms/tms_blocks_private.h"
#include "cpu/tms/tms_coverage.h"
#include "cpu/tms/tms_ops.h"
#include "vireva/translator/tms_translator.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <vector>

namespace tms_translator {
namespace {

using tms_blocks::kNoBlock;
using tms_blocks::kProgramWords;
using tms_coverage::kRegionWords;

// Translates code the run did not reach and prints how well the search matched what ran. Blocks
// already translated are first copied out of the block table, because later translations can
// change that table; the copies give the code regions in program RAM, whose uncovered words are
// then translated in ascending order. Above program RAM, return words and known targets mark
// stretches, control flow is followed from seeds inside them, and only then are the leftover words
// tried one by one. The final step merges the regions into the lasting record and writes the
// report.
constexpr std::uint32_t kAddressEnd = 0x1000000;
// Upper limit on blocks translated above program RAM in one analysis, shared by all calls of
// walk().
constexpr std::size_t kMaxWalk = 60000;

// The page number wraps at 24 bits, so 0x1000010 tests page 0; callers that need a real upper
// bound compare with kAddressEnd themselves.
bool readable(const TmsCore& c, std::uint32_t a) {
    return c.m_bus->read_page[(a >> 12) & 0xFFF] != nullptr;
}

// The page must be present: nothing here checks for null, so callers test readable() first or take
// the address from a page they have just scanned.
std::uint32_t word_at(const TmsCore& c, std::uint32_t a) {
    return c.m_bus->read_page[(a >> 12) & 0xFFF][a & 0xFFF];
}

/// A page with a read page and no write page of the bus's own (m_jit_wpage is also null on
/// RAM pages that hold validated code).
bool is_rom_page(const TmsCore& c, std::uint32_t a) {
    const std::uint32_t p = (a >> 12) & 0xFFF;
    return c.m_bus->read_page[p] && !c.m_bus->write_page[p];
}

bool is_return_word(std::uint32_t w) {
    return std::find(std::begin(tms_coverage::kReturnWords), std::end(tms_coverage::kReturnWords),
                     w) != std::end(tms_coverage::kReturnWords);
}

// Rounds down to the first word of the region, which needs kRegionWords to be a power of two; with
// 256 words, 0x900123 gives 0x900100.
std::uint32_t region_of(std::uint32_t a) {
    return a & ~(kRegionWords - 1);
}

// Working state of the search above program RAM. The sets hold region starts (returns, stretches)
// or word addresses (known, reached). Stretches must be complete before anything is seeded,
// because admitted() consults them for ROM pages.
struct Analysis {
    TmsCore& c;
    std::set<std::uint32_t> returns;
    std::set<std::uint32_t> stretches;
    // Addresses ever queued, plus the starts of blocks that ran. An address stays here even when
    // its translation fails, so it is not tried twice.
    std::set<std::uint32_t> known;
    // Words covered by a block that ran or was walked; the final sweep skips them.
    std::unordered_set<std::uint32_t> reached;
    std::vector<std::uint32_t> work;
    // Running total over all walks, compared with kMaxWalk.
    std::size_t walked = 0;

    explicit Analysis(TmsCore& core) : c(core) {}

    // Writable pages are admitted anywhere above program RAM, but a ROM page only inside a
    // stretch, so a stray target in ROM data does not start a block.
    bool admitted(std::uint32_t a) const {
        a &= 0xFFFFFF;
        if (a < kProgramWords || !readable(c, a)) return false;
        return !is_rom_page(c, a) || stretches.count(region_of(a)) != 0;
    }
    void seed(std::uint32_t a) {
        if (!admitted(a)) return;
        a &= 0xFFFFFF;
        if (known.insert(a).second) work.push_back(a);
    }
    // Queues the successors of a block and marks its covered words as reached. It translates
    // nothing itself, so a copy pointer into the block table stays valid throughout.
    void follow_block(std::uint32_t start, std::uint32_t words, const std::uint32_t* copy) {
        std::uint32_t next[2];
        const int n = tms_coverage::block_successors(start, words, copy, next);
        for (int k = 0; k < n; ++k) seed(next[k]);
        const std::uint32_t covered = block_covered_length(start, words, copy);
        for (std::uint32_t k = 0; k < covered; ++k) reached.insert(start + k);
    }
    /// Walks the work list; returns the blocks it walked.
    std::size_t walk() {
        std::size_t n = 0;
        while (!work.empty() && walked < kMaxWalk) {
            // Taken from the back, so the search goes depth first.
            const std::uint32_t a = work.back();
            work.pop_back();
            const std::uint32_t index = translate_block(c, a, false, false);
            if (index == kNoBlock) continue;
            ++walked;
            ++n;
            const JitBlock& rec = c.m_jit_blocks[index];
            follow_block(rec.start, rec.words, rec.copy);
        }
        return n;
    }

    // Number of leading words that need no block of their own. A block ending in a delayed branch
    // and its three slots normally counts only up to the branch: with 10 words and the branch at
    // index 6 the result is 7, so the slots can still begin blocks. If the last slot is itself a
    // flow word, all 10 count.
    static std::uint32_t block_covered_length(std::uint32_t start, std::uint32_t words,
                                              const std::uint32_t* copy) {
        if (words == 0) return 0;
        // A block that crosses a 4096-word page covers only its first word, so the following words
        // still get blocks of their own.
        if ((start >> 12) != ((start + words - 1) >> 12)) return 1;
        if (words > 3 && is_delayed_branch(copy[words - 4]) &&
            classify_op(copy[words - 3]) != tms_blocks::kFlow &&
            classify_op(copy[words - 2]) != tms_blocks::kFlow) {
            return classify_op(copy[words - 1]) == tms_blocks::kFlow ? words : words - 3;
        }
        return words;
    }

    /// The stretch grown from candidate m, inserted into stretches.
    void grow_stretch(std::uint32_t m) {
        const std::uint32_t r = region_of(m);
        if (stretches.count(r)) return;
        std::uint32_t low = r, high = r;
        // Each pass moves either end to the nearest return region at most 1024 words away and
        // repeats until neither moves. From 0x900100, a return region at 0x900400 moves high
        // there, and the search goes on from that point; the regions in between join the stretch
        // too.
        for (bool moved = true; moved;) {
            moved = false;
            for (std::uint32_t d = kRegionWords; d <= 1024; d += kRegionWords) {
                // The comparison keeps the unsigned subtraction from wrapping below zero.
                if (low >= d && returns.count(low - d)) {
                    low -= d;
                    moved = true;
                    break;
                }
            }
            for (std::uint32_t d = kRegionWords; d <= 1024; d += kRegionWords) {
                if (returns.count(high + d)) {
                    high += d;
                    moved = true;
                    break;
                }
            }
        }
        // In ROM the stretch runs 1024 words past the last return region found; the loop below
        // drops whatever is unreadable or out of range.
        if (is_rom_page(c, m)) high += 1024;
        for (std::uint32_t a = low; a <= high; a += kRegionWords) {
            if (a >= kProgramWords && a < kAddressEnd && readable(c, a)) stretches.insert(a);
        }
    }
};

std::vector<BlockDescriptor>& remember_blocks(TmsCore& c) {
    std::vector<BlockDescriptor>& seen = c.analysis->seen_blocks;
    for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i) {
        const JitBlock& rec = c.m_jit_blocks[i];
        if (rec.words == 0) continue;
        BlockDescriptor d{rec.start, rec.words, {}};
        // The whole array is copied, whatever the block's length; words tells how much of it
        // counts.
        std::copy(rec.copy, rec.copy + tms_blocks::kMaxBlockWords, d.copy);
        seen.push_back(d);
    }
    return seen;
}

}  // namespace

void analyse_code(TmsCore& c) {
    if (!c.analysis) return;
    Analysis an(c);

    // The blocks seen so far (a copy: the translations below may flush and append to the list).
    const std::vector<BlockDescriptor> blocks = remember_blocks(c);

    std::vector<tms_coverage::MatchedBlock> matched;
    matched.reserve(blocks.size());
    for (const BlockDescriptor& d : blocks) {
        tms_coverage::MatchedBlock m{d.start, d.words, {}};
        std::copy(std::begin(d.copy), std::end(d.copy), m.copy);
        matched.push_back(m);
    }
    std::vector<std::uint8_t> regions;
    std::vector<std::uint32_t> outside;
    tms_coverage::find_code_regions(c, regions, matched, &outside);

    // Program RAM: every word in a code region that no block covers begins a block.
    std::vector<std::uint8_t> covered(kProgramWords, 0);
    auto cover = [&](std::uint32_t start, std::uint32_t words, const std::uint32_t* copy) {
        const std::uint32_t n = Analysis::block_covered_length(start, words, copy);
        // A block can start in program RAM and run past its end, hence the second bound.
        for (std::uint32_t k = 0; k < n && start + k < kProgramWords; ++k) covered[start + k] = 1;
    };
    for (const BlockDescriptor& d : blocks) {
        if (d.start < kProgramWords) cover(d.start, d.words, d.copy);
    }
    std::size_t made_in_ram = 0, no_instruction = 0;
    // Ascending order matters: each new block covers its words before the loop gets to them, so a
    // plain five-word block at 0x100 makes 0x105 the next candidate. A word that fails to
    // translate stays uncovered and the loop moves on by one.
    for (std::uint32_t i = 0; i < kProgramWords; ++i) {
        if (!regions[i / kRegionWords] || covered[i] || !readable(c, i)) continue;
        const std::uint32_t index = translate_block(c, i, false, false);
        if (index == kNoBlock) {
            ++no_instruction;
            continue;
        }
        ++made_in_ram;
        const JitBlock& rec = c.m_jit_blocks[index];
        cover(rec.start, rec.words, rec.copy);
    }

    // Regions above program RAM that hold a return word.
    for (std::uint32_t p = kProgramWords >> 12; p < 4096; ++p) {
        const std::uint32_t* page = c.m_bus->read_page[p];
        if (!page) continue;
        for (std::uint32_t k = 0; k < TmsBus::kPageWords; ++k) {
            if (is_return_word(page[k])) an.returns.insert(region_of((p << 12) | k));
        }
    }

    // Stretches taken as code: around the blocks that ran outside program RAM and the absolute
    // targets between return regions.
    std::vector<std::uint32_t> candidates;
    for (const BlockDescriptor& d : blocks) {
        if (d.start >= kProgramWords) candidates.push_back(d.start);
    }
    for (std::uint32_t r : an.returns) {
        for (std::uint32_t k = 0; k < kRegionWords; ++k) {
            const std::uint32_t w = word_at(c, r + k);
            // The top 11 bits of a word select its handler; for these three the low 24 bits are
            // the absolute target.
            const TmsHandler h = op_table[w >> 21];
            if (h != &tms::br_imm && h != &tms::brd_imm && h != &tms::call_imm) continue;
            const std::uint32_t t = w & 0xFFFFFF;
            if (t >= kProgramWords && readable(c, t) && an.returns.count(region_of(t))) {
                candidates.push_back(t);
            }
        }
    }
    for (std::uint32_t m : candidates) {
        if (m >= kProgramWords && m < kAddressEnd && readable(c, m)) an.grow_stretch(m);
    }

    // Known starts and seeds.
    std::size_t ran_outside_no_code = 0;
    for (const BlockDescriptor& d : blocks) {
        if (d.start < kProgramWords) continue;
        an.known.insert(d.start);
        // A readable start always lies in the stretch grown from it, so this counts blocks whose
        // page is no longer readable.
        if (!an.stretches.count(region_of(d.start))) ++ran_outside_no_code;
    }
    // A separate pass, since every start that ran must be in known first; otherwise a successor
    // that already ran would be queued for translation.
    for (const BlockDescriptor& d : blocks) {
        if (d.start >= kProgramWords) an.follow_block(d.start, d.words, d.copy);
    }
    for (std::uint32_t t : outside) an.seed(t);
    for (std::uint32_t r : an.stretches) {
        for (std::uint32_t k = 0; k < kRegionWords; ++k) {
            const std::uint32_t a = r + k;
            if (!readable(c, a)) continue;
            if (k == 0) an.seed(a);
            const std::uint32_t w = word_at(c, a);
            if (classify_op(w) != tms_blocks::kFlow) continue;
            // Both continuations are seeded without asking which kind of branch it is: a + 1
            // follows an ordinary one, a + 4 follows the three slots of a delayed one.
            an.seed(a + 1);
            an.seed(a + 4);
            const TmsHandler h = op_table[w >> 21];
            const std::uint32_t disp = tms::rel16(w);
            if (h == &tms::brc_imm || h == &tms::dbc_imm || h == &tms::callc_imm) {
                // Relative to the next word: at 0x900010 a displacement of 5 gives 0x900016. The
                // delayed forms below count from a + 3 and give 0x900018; seed() reduces the sum
                // to 24 bits.
                an.seed(a + 1 + disp);
            } else if (h == &tms::brcd_imm || h == &tms::dbcd_imm) {
                an.seed(a + 3 + disp);
            } else if (h == &tms::br_imm || h == &tms::brd_imm || h == &tms::call_imm) {
                an.seed(w & 0xFFFFFF);
            }
        }
    }

    // Walks.
    an.walk();
    std::size_t made_outside = 0;
    for (std::uint32_t r : an.stretches) {
        for (std::uint32_t k = 0; k < kRegionWords; ++k) {
            const std::uint32_t j = r + k;
            if (an.reached.count(j) || j >= kAddressEnd || !readable(c, j)) continue;
            an.seed(j);
            // Walking after each seed marks the new block and its successors as reached before the
            // next word is tested; the count therefore includes those successors.
            made_outside += an.walk();
        }
    }
    if (an.walked >= kMaxWalk) {
        std::fprintf(stderr,
                     "recompiler: more than %zu blocks outside the program RAM - the search was "
                     "stopped\n",
                     kMaxWalk);
    }

    // Merge and report.
    std::vector<std::uint8_t>& found = c.analysis->found_regions;
    if (found.size() == regions.size()) {
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Only empty entries are filled, so a mark from an earlier analysis keeps its value.
            // The report below uses this analysis's regions, not the merged ones.
            if (found[i] == 0) found[i] = regions[i];
        }
    } else {
        found = regions;
    }
    std::fprintf(stderr, "recompiler: code found in memory at");
    for (std::size_t j = 0; j < regions.size();) {
        if (!regions[j]) {
            ++j;
            continue;
        }
        std::size_t k = j, between = 0;
        // Joins neighbouring marked regions into one range: indices 3 to 5 print as 300-5FF.
        // Entries of value 2 are the ones reported as lying between code.
        for (; k < regions.size() && regions[k]; ++k) between += regions[k] == 2;
        std::fprintf(stderr, " %zX-%zX (%zu of %zu stretches taken as lying between code)", j << 8,
                     k * 256 - 1, between, k - j);
        j = k;
    }
    std::fprintf(stderr, "; %zu blocks made where none began, %zu words there are no instruction\n",
                 made_in_ram, no_instruction);

    std::fprintf(stderr, "recompiler: outside the program RAM %zu blocks in %zu stretches",
                 an.walked, an.stretches.size());
    for (auto it = an.stretches.begin(); it != an.stretches.end();) {
        const std::uint32_t first = *it;
        std::uint32_t last = first;
        // Moves the outer iterator as well, joining adjacent stretches: 0x900100 and 0x900200
        // print as 900100-9002FF.
        for (++it; it != an.stretches.end() && *it == last + kRegionWords; ++it) last = *it;
        std::fprintf(stderr, " %X-%X", first, last + 255);
    }
    std::fprintf(stderr, "; %zu of the blocks made where none began\n", made_outside);

    const std::vector<std::uint8_t>& marks = c.analysis->executed_words;
    std::size_t executed = 0, nowhere = 0;
    for (std::uint32_t i = 0; i < marks.size() && i < kProgramWords; ++i) {
        if (!marks[i]) continue;
        ++executed;
        if (regions[i / kRegionWords]) continue;
        // Only the first eight addresses are printed; the rest are just counted.
        if (nowhere < 8)
            std::fprintf(stderr, "recompiler: ran at %X, where no code was found\n", i);
        ++nowhere;
    }
    std::fprintf(stderr,
                 "recompiler: of the %zu words of the program RAM the run executed, %zu lie where "
                 "no code was found; of the blocks it ran outside the program RAM, %zu\n",
                 executed, nowhere, ran_outside_no_code);
}

}  // namespace tms_translator
