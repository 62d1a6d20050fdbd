#pragma once
// The synthetic first game with its sound option, for the tests that listen to a board: the set
// written into a folder, and boards on it whose sinks record what they hear.

#include "board/zarn_unit.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kit {

/// One call of a board's audio sinks: samples (kind -1, with their rate) or an output-active
/// notice (kind 1 on, 0 off).
struct HeardSound {
    int kind;
    double rate;
    std::vector<std::int16_t> samples;
    bool operator==(const HeardSound&) const = default;
};

/// Writes the set as "veltobrava.zip" (version 4.5) into `folder`, after clearing the ROM rows
/// installed before, and fills `layout`.
inline void write_sound_game(const std::string& folder, SyntheticGameLayout* layout) {
    clear_installed_rom_rows();
    SyntheticGameOptions options;
    options.sound = true;
    write_rom_set(folder + "/veltobrava.zip", synthetic_game_set("4.5", layout, options));
}

/// A board loaded from the set in `folder`, with the sound worker mode `thread_mode` and sinks
/// that append to `heard`; reset.
inline std::unique_ptr<ZarnUnit> sound_game_board(const std::string& folder, int thread_mode,
                                                  std::vector<HeardSound>* heard) {
    auto board = std::make_unique<ZarnUnit>();
    std::string error;
    EXPECT_TRUE(board->load_roms(folder + "/veltobrava.zip", "4.5", &error)) << error;
    board->audio_sink = [heard](const std::int16_t* s, std::int32_t n, double rate) {
        heard->push_back({-1, rate, std::vector<std::int16_t>(s, s + n)});
    };
    board->audio_active_sink = [heard](bool on) { heard->push_back({on ? 1 : 0, 0, {}}); };
    board->sound_thread_mode = thread_mode;
    board->reset();
    return board;
}

}  // namespace kit
