#pragma once
// CarState and the car-state reader as the host calls them. The record has its full layout;
// this stand-in's reader finds no car. Game support replaces both, and the word-to-float
// conversion of the game's RAM.

#include "cpu/tms/tms_float.h"

#include <cstddef>
#include <cstdint>

class ZarnUnit;

struct CarState {
    std::uint8_t valid = 0;
    std::uint8_t second_game = 0;
    std::uint8_t third_game = 0;
    float speed = 0, slide = 0, throttle = 0, brake = 0, steer_angle = 0;
    float aux_1 = 0, aux_2 = 0, aux_3 = 0, aux_4 = 0, aux_5 = 0, aux_6 = 0, aux_7 = 0;
    float heading = 0, travel_angle = 0, spin_rate = 0, aux_8 = 0, side_sign = 0;
    float aux_9 = 0, aux_10 = 0;
    std::uint32_t surface = 0, impact_word = 0, spinning = 0, front_off = 0, rear_off = 0;
    std::uint32_t state_word = 0;
    float wheel_a[5] = {}, wheel_b[5] = {};
    std::uint32_t wheel_ref[5] = {}, event_counters[5] = {};
    std::uint32_t hit_count = 0;
    float hit_closing = 0, hit_turn = 0, hit_along = 0, hit_across = 0;
    std::uint32_t wrecked = 0;
    float third_a = 0, third_b = 0, third_c = 0;
    std::uint32_t third_flag = 0;
    float surface_amplitude = -1.0f;
    float surface_frequency = 0, surface_c = 0, surface_d_mean = 0, surface_d_diff = 0;
};
// The scripted runs read the speed and the lateral position at these bytes.
static_assert(offsetof(CarState, speed) == 4);
static_assert(offsetof(CarState, side_sign) == 68);

/// Fills `car` from the player's car in game RAM; false when there is no car.
inline bool read_car_state(ZarnUnit& /*board*/, CarState& /*car*/) {
    return false;
}

/// A 32-bit memory float of the main CPU (exponent in the top byte, sign and fraction below);
/// the exponent -128 means 0.
inline double tms_word_to_double(std::uint32_t word) {
    if ((word >> 24) == 0x80) return 0.0;
    TmsRegister r;
    tms_float::from_memory(&r, word);
    return tms_to_double(&r);
}
