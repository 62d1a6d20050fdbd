#pragma once
// Boot pages for the sound board: program-memory words packed as the chip's boot loader reads
// them from the sound ROM (three bytes a word, high byte first, every fourth byte unused; the
// fourth byte of the page is the count of 8-word groups minus one).

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kit {

inline constexpr std::size_t kAdspBootPageBytes = 4096;
inline constexpr std::size_t kAdspBootPageMaxWords = 1024;

/// The boot page of `words` (at most 1024, rounded up to whole groups of 8 with zero words).
inline std::vector<std::uint8_t> adsp_boot_page(const std::vector<std::uint32_t>& words) {
    const std::size_t n = std::min(words.size(), kAdspBootPageMaxWords);
    const std::size_t groups = std::max<std::size_t>((n + 7) / 8, 1);
    std::vector<std::uint8_t> page(groups * 8 * 4, 0);
    for (std::size_t i = 0; i < n; ++i) {
        page[4 * i] = std::uint8_t(words[i] >> 16);
        page[4 * i + 1] = std::uint8_t(words[i] >> 8);
        page[4 * i + 2] = std::uint8_t(words[i]);
    }
    page[3] = std::uint8_t(groups - 1);
    return page;
}

/// A sound ROM of 16-bit words as the board stores it: each byte in the low half, 0xFF above.
inline void put_rom_bytes(std::vector<std::uint16_t>& rom, std::size_t at,
                          const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size() && at + i < rom.size(); ++i)
        rom[at + i] = std::uint16_t(0xFF00 | bytes[i]);
}

}  // namespace kit
