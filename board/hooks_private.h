#pragma once
// Register and memory access shared by the three games' hook set-ups and dispatchers.

#include "board/zarn_unit.h"

#include <cstdint>
#include <initializer_list>

namespace board_hooks {

/// The integer view of register r (its value word).
std::uint32_t reg(const ZarnUnit& b, int r);
void set_reg(ZarnUnit& b, int r, std::uint32_t v);
/// Register r as a float.
double freg(const ZarnUnit& b, int r);
void set_freg(ZarnUnit& b, int r, double v);
/// RAM[a]: a word of program RAM, 0 outside it; writes outside it are dropped.
std::uint32_t ram_at(const ZarnUnit& b, std::uint32_t a);
void set_ram(ZarnUnit& b, std::uint32_t a, std::uint32_t v);
bool in_game_memory(const ZarnUnit& b, std::uint64_t a);
/// The cell of a program RAM or fast RAM word, null elsewhere.
std::uint32_t* game_cell(ZarnUnit& b, std::uint32_t a);
/// Program RAM, fast RAM, ROM or on-chip RAM; 0 elsewhere.
std::uint32_t any_word(const ZarnUnit& b, std::uint32_t a);
float word_float(std::uint32_t w);
void clear_st(ZarnUnit& b, std::uint32_t bits);
void set_st(ZarnUnit& b, std::uint32_t bits);
/// True when any of the words at the addresses (signed x values) is at least -W.
bool any_x_inside(const ZarnUnit& b, std::initializer_list<std::uint32_t> addresses,
                  std::int32_t W);

}  // namespace board_hooks
