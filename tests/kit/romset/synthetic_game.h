#pragma once
// A synthetic game program for the board: it boots through the reset vector, sets its stack,
// holds the sound board in reset, programs video timing register 0, enables the video
// interrupt, and then copies the cabinet inputs into RAM in its main loop. Its interrupt
// handler counts frames in RAM and flips the displayed video page. The sound option also runs
// the sound board; the scene option draws polygons every frame.

#include "board/video/board_video.h"
#include "tests/kit/romset/romset_writer.h"

#include <cstdint>
#include <string>
#include <vector>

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
    std::uint32_t motor = 0;     ///< the word sent to the wheel motor (motor)
    std::uint32_t lod = 0;       ///< the detail level the main loop chose (patch_sites)
    std::uint32_t governed = 0;  ///< the frame governor's rate the main loop set (patch_sites)
};

/// A scene the program draws: words written once at the start, and polygon commands sent
/// through the polygon queue (sixteen writes and a trigger read each, the page chosen by the
/// page control) once every frame.
struct SyntheticScene {
    struct Block {
        std::uint32_t address;  ///< CPU word address of the first word
        std::vector<std::uint32_t> words;
    };
    std::vector<Block> setup;
    std::vector<PolygonCommand> commands;
};

/// Value written to timing register 0: the interrupt comes at scanline irq_value + 1.
inline constexpr std::uint32_t kSyntheticIrqValue = 99;

/// A moving scene: pictures drawn in turn into the hidden video page, each shown by the video
/// interrupt at its `every`-th occurrence once it is complete (the interrupt then also turns
/// the drawing to the other page). The pages no longer flip at every interrupt.
struct MovingScene {
    std::vector<std::vector<PolygonCommand>> pictures;
    int every = 2;
    /// The interrupt's timing value (the interrupt, and so the flip, at scanline value + 1).
    std::uint32_t irq_value = 99;
};

/// The interpolation tests' moving scene: 24 pictures of 64 squares (20 pixels, 8 in a row, 40
/// apart), each picture moved `step` pixels to the right of the one before.
MovingScene moving_squares(int every, std::uint32_t irq_value, int step = 8);

/// What the program does beyond its main loop; everything is off by default.
struct SyntheticGameOptions {
    /// Releases the sound board and writes the frame count as a sound command in each video
    /// interrupt; the set's sound program (synthetic_sound_program) takes the commands and plays
    /// a square wave of 32 samples at 31250 Hz (976.5625 Hz).
    bool sound = false;
    /// The first game's wait patterns: the main loop waits for the frame counter to reach its
    /// rate (the main-loop wait the hooks skip in steady pacing), and the scheduler's wait that
    /// names the frame-ready word is present (never run).
    bool wait_patterns = false;
    /// The main loop also draws what it read: a background colour in palette entry 0 and, for
    /// each coin press (the switch's falling edge), a bar of palette entry n (n = 1, 2, ...)
    /// into both video pages: rows 100 to 299, columns 64n to 64n + 31.
    bool draw_inputs = false;
    /// The main loop also sends the low byte of the RAM word `motor` (0 until a test writes it)
    /// to the wheel board's motor register on every pass.
    bool motor = false;
    /// The main loop also runs code the first game's setting patches rewrite: the detail-level
    /// choice by distance (CMPI 8000,R2 and CMPI 15000,R2, each followed by a conditional load
    /// of AR1, stored in `lod`) and a frame-governor rate of 1 stored in `governed` (the
    /// governor's wait loop follows the main loop, never run).
    bool patch_sites = false;
    /// Draws this scene every frame (null: no drawing).
    const SyntheticScene* scene = nullptr;
    /// Draws this moving scene (null: none); not together with `scene`.
    const MovingScene* moving = nullptr;
    /// The moving scene's drawing routine lies at the first game's drawing-routine symbol
    /// (0x64), so the host knows it and runs it a second time for its pictures in between.
    bool moving_routine = false;
};

/// Assembles the program; false with the assembler's message.
bool synthetic_game(std::vector<std::uint32_t>* words, SyntheticGameLayout* layout,
                    std::string* error, const SyntheticGameOptions& options = {});

/// The sound program of the synthetic game's sound option.
bool synthetic_sound_program(std::vector<std::uint32_t>* words, std::string* error);

/// A ROM set layout holding the synthetic game for `version`.
RomSetLayout synthetic_game_set(const std::string& version, SyntheticGameLayout* layout,
                                const SyntheticGameOptions& options = {});

}  // namespace kit
