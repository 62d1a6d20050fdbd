/*
 * Judges which 256-word regions of program RAM hold code and counts the words there at which no
 * module block can be entered. check_module_coverage compares the module's blocks with memory,
 * then hands the matching ones to find_code_regions. That function follows them from the entry
 * addresses, asking block_successors where control goes next, and widens the result by scanning
 * the raw words. The counts come last, because they need both the finished regions and the entry
 * flags gathered during matching.
 */
#include "cpu/tms/tms_coverage.h"

#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_ops.h"

#include <algorithm>
#include <unordered_map>

using namespace tms_coverage;

namespace {

constexpr std::uint32_t kProgram = tms_blocks::kProgramWords;

// Memory is mapped in pages of 4096 words, so 0x1234 is word 0x234 of page 1. The result is null
// for an unmapped page, and callers must test it before reading.
const std::uint32_t* word_at(const TmsCore& c, std::uint32_t a) {
    const std::uint32_t* page = c.m_bus->read_page[(a >> 12) & 0xFFF];
    return page ? page + (a & 0xFFF) : nullptr;
}

bool condition_u(std::uint32_t w) {
    return ((w >> 16) & 0x1F) == 0;
}

/// A CALL with an absolute address in program RAM, or a BR/BRD/CALL with any absolute address.
bool absolute_flow(std::uint32_t w) {
    const TmsHandler h = op_table[w >> 21];
    return h == &tms::br_imm || h == &tms::brd_imm || h == &tms::call_imm;
}

}  // namespace

namespace tms_coverage {

int block_successors(std::uint32_t start, std::uint32_t words, const std::uint32_t* copy,
                     std::uint32_t out[2]) {
    // Without this exit, words - 1 below would wrap around and index far outside the copy.
    if (words == 0) return 0;
    // The deciding word: a delayed branch with three plain delay slots, else the last word.
    std::uint32_t at = words - 1;
    // The three words after a delayed branch still run before it takes effect, so in a six-word
    // block the branch at index 2 decides and 3 to 5 are its slots. If a slot is itself a flow
    // instruction, the last word decides instead.
    if (words >= 4 && is_delayed_branch(copy[words - 4])) {
        bool slots_plain = true;
        for (std::uint32_t k = words - 3; k < words; ++k) {
            if (classify_op(copy[k]) == tms_blocks::kFlow) slots_plain = false;
        }
        if (slots_plain) at = words - 4;
    }
    const std::uint32_t w = copy[at];
    const std::uint32_t address = start + at;
    // Counted from the end of the whole block, so delay slots are never reported as a successor.
    const std::uint32_t fall = (start + words) & 0xFFFFFF;
    const std::uint32_t disp = tms::rel16(w);
    if (classify_op(w) != tms_blocks::kFlow) {
        out[0] = fall;
        return 1;
    }
    const TmsHandler h = op_table[w >> 21];
    if (h == &tms::br_imm || h == &tms::brd_imm) {
        out[0] = w & 0xFFFFFF;
        return 1;
    }
    // The word after the call is a successor too, since the called routine normally returns there.
    if (h == &tms::call_imm) {
        out[0] = w & 0xFFFFFF;
        out[1] = fall;
        return 2;
    }
    // Relative targets count from the branch's own address: + 1 without delay, + 3 with it
    // (also when the block is the delayed branch alone).
    if (h == &tms::brc_imm || h == &tms::dbc_imm || h == &tms::callc_imm) {
        out[0] = (address + 1 + disp) & 0xFFFFFF;
        // Only a plain branch loses its fall-through when unconditional: DBcond also depends on
        // its counter, and a call comes back.
        if (h == &tms::brc_imm && condition_u(w)) return 1;
        out[1] = fall;
        return 2;
    }
    if (h == &tms::brcd_imm || h == &tms::dbcd_imm) {
        // For a six-word block at 0x100 with the branch at 0x102 and a displacement of 0x10, the
        // target is 0x115 and the fall-through 0x106.
        out[0] = (address + 3 + disp) & 0xFFFFFF;
        if (h == &tms::brcd_imm && condition_u(w)) return 1;
        out[1] = fall;
        return 2;
    }
    // The target lies in a register or on the stack and can't be read from the word, so only the
    // fall-through of a conditional form is known.
    if (h == &tms::retsc_reg || h == &tms::retic_reg || h == &tms::brc_reg || h == &tms::brcd_reg) {
        if (condition_u(w)) return 0;
        out[0] = fall;
        return 1;
    }
    out[0] = fall;  // register DBcond and CALLcond, traps, repeats, IDLE, LOPOWER, MAXSPEED
    return 1;
}

// Returns the caller's own `regions`, overwritten. Addresses are appended to `outside` without
// clearing it or removing duplicates.
std::vector<std::uint8_t>& find_code_regions(TmsCore& c, std::vector<std::uint8_t>& regions,
                                             const std::vector<MatchedBlock>& matched,
                                             std::vector<std::uint32_t>* outside) {
    regions.assign(kRegions, kNoCode);
    // Several matched blocks may start at the same address, and all of them are followed.
    std::unordered_multimap<std::uint32_t, std::size_t> by_start;
    for (std::size_t i = 0; i < matched.size(); ++i) {
        if (matched[i].start < kProgram) by_start.emplace(matched[i].start, i);
    }
    std::vector<std::uint8_t> reached(matched.size(), 0);
    std::vector<std::size_t> work;
    auto mark_reachable = [&](std::uint32_t a) {
        a &= 0xFFFFFF;
        if (a >= kProgram) {
            if (outside) outside->push_back(a);
            return;
        }
        const auto [first, last] = by_start.equal_range(a);
        for (auto it = first; it != last; ++it) {
            if (reached[it->second]) continue;
            // Set when the block is queued, not when it is processed, so loops in the program end
            // and no block is queued twice.
            reached[it->second] = 1;
            work.push_back(it->second);
        }
    };

    // The first 64 words of memory are taken as vectors, each holding the address of an entry
    // point.
    if (c.m_bus->read_page[0]) {
        for (std::uint32_t v = 0; v < 64; ++v) mark_reachable(c.m_bus->read_page[0][v]);
    }
    for (std::int32_t h : c.hook_addr) {
        if (h != -1) mark_reachable(static_cast<std::uint32_t>(h));
    }
    for (std::uint32_t a : c.extra_entries) mark_reachable(a);
    while (!work.empty()) {
        const MatchedBlock& b = matched[work.back()];
        work.pop_back();
        std::uint32_t next[2];
        const int n = block_successors(b.start, b.words, b.copy, next);
        for (int k = 0; k < n; ++k) mark_reachable(next[k]);
    }
    for (std::size_t i = 0; i < matched.size(); ++i) {
        if (!reached[i]) continue;
        for (std::uint32_t k = 0; k < matched[i].words; ++k) {
            const std::uint32_t a = matched[i].start + k;
            if (a < kProgram) regions[a / kRegionWords] = kCode;
        }
    }

    std::vector<std::uint8_t> returns(kRegions, 0);
    for (std::uint32_t a = 0; a < kProgram; ++a) {
        const std::uint32_t* w = word_at(c, a);
        if (!w) {
            // The loop's increment then lands on the next page: 0x3000 becomes 0x3FFF, then
            // 0x4000.
            a |= 0xFFF;  // the whole page is unmapped
            continue;
        }
        if (std::find(std::begin(kReturnWords), std::end(kReturnWords), *w) !=
            std::end(kReturnWords)) {
            // Kept apart from `regions` because the call count below accepts only targets in
            // regions that hold a return word, not in any code region.
            returns[a / kRegionWords] = 1;
            regions[a / kRegionWords] = kCode;
        }
    }

    std::vector<std::uint8_t> scanned(kRegions, 0);
    // Each step can give the others new work, so the passes repeat until nothing changes. Marks
    // are never removed, which guarantees an end.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::uint32_t r = 0; r < kRegions; ++r) {
            // Regions filled as between code are scanned too. Once is enough for each, as the
            // words don't change meanwhile.
            if (regions[r] == kNoCode || scanned[r]) continue;
            scanned[r] = 1;
            for (std::uint32_t a = r * kRegionWords; a < (r + 1) * kRegionWords; ++a) {
                const std::uint32_t* w = word_at(c, a);
                if (!w || !absolute_flow(*w)) continue;
                const std::uint32_t t = *w & 0xFFFFFF;
                if (t >= kProgram) {
                    if (outside) outside->push_back(t);
                } else if (regions[t / kRegionWords] == kNoCode) {
                    regions[t / kRegionWords] = kCode;
                    changed = true;
                }
            }
        }
        for (std::uint32_t r = 0; r < kRegions; ++r) {
            // A region marked kBetween can still be raised to kCode here.
            if (regions[r] == kCode) continue;
            int calls = 0;
            for (std::uint32_t a = r * kRegionWords; a < (r + 1) * kRegionWords; ++a) {
                const std::uint32_t* w = word_at(c, a);
                if (!w || op_table[*w >> 21] != &tms::call_imm) continue;
                const std::uint32_t t = *w & 0xFFFFFF;
                if (t < kProgram && returns[t / kRegionWords]) ++calls;
            }
            // One matching word could be data that happens to look like a call, so two are
            // required.
            if (calls >= 2) {
                regions[r] = kCode;
                changed = true;
            }
        }
        int previous = -1;
        for (int r = 0; r < static_cast<int>(kRegions); ++r) {
            if (regions[static_cast<std::size_t>(r)] == kNoCode) continue;
            const int gap = r - previous - 1;
            // With regions 10 and 26 marked the gap is 15 and 11 to 25 are filled; with 10 and 27
            // it is 16 and stays open. Regions before the first marked one are never filled.
            if (previous >= 0 && gap >= 1 && gap <= kMaxGap) {
                for (int g = previous + 1; g < r; ++g)
                    regions[static_cast<std::size_t>(g)] = kBetween;
                changed = true;
            }
            previous = r;
        }
    }
    return regions;
}

}  // namespace tms_coverage

// Resets the counts but not the address lists, so only the first entries of each list, up to its
// count and at most eight, belong to this run.
void TmsCore::check_module_coverage() {
    coverage.code_words = 0;
    coverage.missing_words = 0;
    coverage.changed_words = 0;
    std::vector<MatchedBlock> matched;
    std::vector<std::uint8_t> entries(kProgram, 0);
    const TmsModuleSource* source = tms_module_source();
    for (ModuleBlockTable* t = source ? source->first_table() : nullptr; t; t = t->next) {
        const TmsModuleBlock* blocks = tms_blocks_of(t);
        for (std::uint64_t i = 0; i < t->count; ++i) {
            const TmsModuleBlock& b = blocks[i];
            // The blocks the registry leaves out are passed over here too.
            if (module_block_fault(b) || b.start >= kProgram ||
                b.start + static_cast<std::uint32_t>(b.words) > kProgram) {
                continue;
            }
            MatchedBlock m{b.start, static_cast<std::uint32_t>(b.words), {}};
            bool same = true;
            for (std::int32_t k = 0; k < b.words && same; ++k) {
                const std::uint32_t* w = word_at(*this, b.start + static_cast<std::uint32_t>(k));
                // Only bits set in the mask must agree; without masks the whole word must.
                const std::uint32_t mask = b.masks ? b.masks[k] : 0xFFFFFFFFu;
                same = w && ((*w ^ b.expected[k]) & mask) == 0;
                // Keeps the word from memory rather than the expected one, so that successors are
                // decoded from the bits the mask ignores as well.
                if (w) m.copy[k] = *w;
            }
            if (!same) continue;
            matched.push_back(m);
            // Without range_entry only the first word is an entry. With it, entries run through
            // the delayed branch, or to the block's end if there is none: delay_index 2 allows
            // offsets 0 to 2, not the slots after it.
            const std::int32_t last =
                b.range_entry ? (b.delay_index >= 0 ? b.delay_index : b.words - 1) : 0;
            for (std::int32_t k = 0; k <= last; ++k)
                entries[b.start + static_cast<std::uint32_t>(k)] = 1;
        }
    }
    std::vector<std::uint8_t> regions;
    find_code_regions(*this, regions, matched, nullptr);
    for (std::uint32_t a = 0; a < kProgram; ++a) {
        if (regions[a / kRegionWords] == kNoCode) continue;
        const std::uint32_t* w = word_at(*this, a);
        if (!w) continue;
        coverage.code_words += 1;
        // Tested before the reference image, so a changed word that a matching block can be
        // entered at counts as covered.
        if (entries[a]) continue;
        // Without a reference image, every uncovered word counts as missing.
        if (reference_image && *w != reference_image[a]) {
            if (coverage.changed_words < 8) coverage.first_changed[coverage.changed_words] = a;
            coverage.changed_words += 1;
        } else {
            if (coverage.missing_words < 8) coverage.first_missing[coverage.missing_words] = a;
            coverage.missing_words += 1;
        }
    }
}
