#pragma once
// The module coverage check: how many words of program RAM (0..0x1FFFF) look like code, and
// which of them no module block can be entered at, told apart from the words that differ from
// the program as it was loaded. TmsCore::check_module_coverage fills TmsCore::coverage; the
// code finder below is shared with the run-time code analysis.

#include "cpu/tms/tms_core.h"

#include <cstdint>
#include <vector>

namespace tms_coverage {

/// Regions of 256 words over program RAM.
inline constexpr std::uint32_t kRegionWords = 256;
inline constexpr std::uint32_t kRegions = 512;
/// Values of a region: no code found, code, between code.
enum : std::uint8_t { kNoCode = 0, kCode = 1, kBetween = 2 };
/// Unmarked regions between two marked ones that are filled as between code, at most.
inline constexpr int kMaxGap = 15;

/// RETSU, RETIU and BUD R1: the words a region of called routines holds.
inline constexpr std::uint32_t kReturnWords[3] = {0x78800000u, 0x78000000u, 0x68200001u};

/// A module block whose words match memory, with the words read.
struct MatchedBlock {
    std::uint32_t start;
    std::uint32_t words;
    std::uint32_t copy[24];
};

/// The addresses that can follow a block (0 to 2 of them) in `out`; returns their number.
int block_successors(std::uint32_t start, std::uint32_t words, const std::uint32_t* copy,
                     std::uint32_t out[2]);

/// Marks program RAM's regions (kRegions bytes) from the vectors, the hook addresses and the
/// core's extra entries through the matched blocks, then by absolute branches, calls into
/// routine regions and gap filling. Branch targets at 0x20000 and above go to `outside` when
/// it is given.
std::vector<std::uint8_t>& find_code_regions(TmsCore& core, std::vector<std::uint8_t>& regions,
                                             const std::vector<MatchedBlock>& matched,
                                             std::vector<std::uint32_t>* outside);

}  // namespace tms_coverage
