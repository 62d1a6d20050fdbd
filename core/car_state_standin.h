#pragma once
// The car-state reader as the host calls it: the board's game support reads the player's car.

#include "board/game_support.h"
#include "board/zarn_unit.h"

/// Fills `car` from the player's car in game RAM; false when there is no car.
inline bool read_car_state(ZarnUnit& board, CarState& car) {
    return board.read_car_state(car);
}
