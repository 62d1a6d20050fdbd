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
    std::uint32_t frames;        ///< video interrupts taken
    std::uint32_t switches;      ///< last read of 0x991060
    std::uint32_t buttons;       ///< last read of 0x991030
    std::uint32_t dip;           ///< last read of 0x992000
    std::uint32_t loops;         ///< main-loop passes
    std::uint32_t coins = 0;     ///< coin presses seen (with draw_inputs)
    std::uint32_t draw_bar = 0;  ///< start of the routine that draws a new bar (draw_inputs)
};

/// Options of the synthetic game; each is off by default and leaves the program as it was.
struct SyntheticGameOptions {
    /// The main loop also draws what it read: a background colour in palette entry 0 and, for
    /// each coin press (the switch's falling edge), a bar of palette entry n (n = 1, 2, ...)
    /// into both video pages: rows 100 to 299, columns 64n to 64n + 31.
    bool draw_inputs = false;
};

/// Value written to timing register 0: the interrupt comes at scanline irq_value + 1.
inline constexpr std::uint32_t kSyntheticIrqValue = 99;

/// Assembles the program; false with the assembler's message.
bool synthetic_game(std::vector<std::uint32_t>* words, SyntheticGameLayout* layout,
                    std::string* error, const SyntheticGameOptions& options = {});

/// A ROM set layout holding the synthetic game for `version`.
RomSetLayout synthetic_game_set(const std::string& version, SyntheticGameLayout* layout,
                                const SyntheticGameOptions& options = {});

}  // namespace kit
