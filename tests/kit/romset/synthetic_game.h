#pragma once
// A synthetic game program for the board: it boots through the reset vector, sets its stack,
// holds the sound board in reset, programs video timing register 0, enables the video
// interrupt, and then copies the cabinet inputs into RAM in its main loop. Its interrupt
// handler counts frames in RAM and flips the displayed video page.

#include "tests/kit/romset/romset_writer.h"

#include <cstdint>
#include <string>

namespace kit {

/// RAM word addresses the program writes.
struct SyntheticGameLayout {
    std::uint32_t frames;    ///< video interrupts taken
    std::uint32_t switches;  ///< last read of 0x991060
    std::uint32_t buttons;   ///< last read of 0x991030
    std::uint32_t dip;       ///< last read of 0x992000
    std::uint32_t loops;     ///< main-loop passes
};

/// Value written to timing register 0: the interrupt comes at scanline irq_value + 1.
inline constexpr std::uint32_t kSyntheticIrqValue = 99;

/// Variants of the program.
struct SyntheticGameOptions {
    /// The first game's wait patterns: the main loop waits for the frame counter to reach its
    /// rate (the main-loop wait the hooks skip in steady pacing), and the scheduler's wait that
    /// names the frame-ready word is present (never run).
    bool wait_patterns = false;
};

/// Assembles the program; false with the assembler's message.
bool synthetic_game(std::vector<std::uint32_t>* words, SyntheticGameLayout* layout,
                    std::string* error, const SyntheticGameOptions& options = {});

/// A ROM set layout holding the synthetic game for `version`.
RomSetLayout synthetic_game_set(const std::string& version, SyntheticGameLayout* layout,
                                const SyntheticGameOptions& options = {});

}  // namespace kit
