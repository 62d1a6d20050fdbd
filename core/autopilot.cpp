/*
 * Turns the car's position and heading in game RAM into wheel, pedal and brake bytes, once per
 * frame. Each frame extends a remembered path with waypoints from RAM, moves an index forward to
 * the point nearest the car, picks a target further along and steers by the angle to it. Speed,
 * stuck and reverse counters carry over between calls, so calls must follow the game's frames one
 * by one. The path is dropped when the car is missing for long or jumps far away.
 */
#include "core/autopilot.h"

#include "board/game_support.h"
#include "board/zarn_unit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

float ram_float(const ZarnUnit& board, std::uint32_t address) {
    return float(tms_word_to_double(board.read_word(address)));
}

float distance(float ax, float az, float bx, float bz) {
    return std::hypot(ax - bx, az - bz);
}

}  // namespace

bool Autopilot::steer(ZarnUnit& board, std::uint8_t* wheel, std::uint8_t* accelerator,
                      std::uint8_t* brake, int gain) {
    CarState car;
    if (!board.read_car_state(car)) {
        *brake = 0;
        // Short gaps keep the path; the 121st miss in a row drops it. The wheel and accelerator
        // bytes keep the caller's values.
        if (++missed_reads > 120) {
            path.clear();
            path_index = 0;
        }
        return false;
    }
    steer_car(board, wheel, accelerator, brake, gain);
    return true;
}

void Autopilot::steer_car(ZarnUnit& board, std::uint8_t* wheel, std::uint8_t* accelerator,
                          std::uint8_t* brake, int gain) {
    constexpr double pi = std::numbers::pi;
    missed_reads = 0;
    const float x = ram_float(board, 114941), z = ram_float(board, 114943);
    // The heading is an integer angle, a full turn being 2^32: 0x40000000 gives pi/2, and
    // 0xC0000000 wraps to -pi/2.
    const float h =
        float(std::remainder(double(board.read_word(114951)) * pi / 2147483648.0, 2 * pi));
    const float s = std::sin(h), c = std::cos(h);
    // A new race or a teleport starts a new path.
    if (!path.empty() && distance(x, z, path[path_index].x, path[path_index].z) > 20000) {
        path.clear();
        path_index = 0;
    }
    if (path.empty()) {
        // The car's own position is the first point, so path.back() and path[path_index] exist for
        // all the code below.
        path.push_back({x, z});
        last_x = x;
        last_z = z;
        path_index = 0;
        speed = 0;
        stuck_frames = 0;
        reverse_frames = 0;
        has_moved = false;
    }
    // Smoothed so one odd frame counts little: from rest at a steady 40 per frame it reads 6, then
    // 11.1, and nears 40.
    speed = 0.15f * distance(x, z, last_x, last_z) + 0.85f * speed;
    last_x = x;
    last_z = z;
    // Extend the path by the game's waypoints ahead.
    const std::uint32_t n = std::min<std::uint32_t>(board.ram_word(116865), 8);
    for (;;) {
        const Point last = path.back();
        float dx = s, dz = c;
        if (path.size() >= 2) {
            // The road's direction is taken over up to six steps back, which evens out single
            // bends. With one point, or two that coincide, the car's heading serves instead.
            const Point back = path[path.size() >= 7 ? path.size() - 7 : 0];
            const float d = distance(last.x, last.z, back.x, back.z);
            if (d > 1) {
                dx = (last.x - back.x) / d;
                dz = (last.z - back.z) / d;
            }
        }
        const float limit = path.size() >= 3 ? 3000.0f : 20000.0f;
        int best = -1;
        float best_along = 0;
        Point best_point{};
        for (std::uint32_t k = 0; k + 1 < n; ++k) {
            const float wx = ram_float(board, 115129 + 188 * k);
            const float wz = ram_float(board, 115131 + 188 * k);
            const float along = (wx - last.x) * dx + (wz - last.z) * dz;
            const float across = std::fabs((wx - last.x) * dz - (wz - last.z) * dx);
            // The minimum of 300 rules out the last point itself and those behind it. The corridor
            // widens with distance: 1000 ahead allows 2750 to the side.
            if (along >= 300 && along <= limit && across <= 0.25f * along + 2500 &&
                (best < 0 || along < best_along)) {
                best = int(k);
                best_along = along;
                best_point = {wx, wz};
            }
        }
        if (best < 0) break;
        path.push_back(best_point);
    }
    // The nearest point ahead (the index never moves back).
    std::uint64_t nearest = path_index;
    float nearest_d = distance(x, z, path[nearest].x, path[nearest].z);
    // Searching only 59 points ahead keeps a far later stretch of road that passes close by from
    // being taken.
    for (std::uint64_t i = path_index + 1; i < path.size() && i <= path_index + 59; ++i) {
        const float d = distance(x, z, path[i].x, path[i].z);
        if (d < nearest_d) {
            nearest = i;
            nearest_d = d;
        }
    }
    path_index = nearest;
    // The target: a look-ahead that grows with the speed.
    const float reach = 25 * speed + 1500;
    float sum = 0;
    std::uint64_t i = path_index;
    // Ends at the first point at or past the reach, or at the path's end; so a lookahead below
    // reach means the known road runs out.
    while (sum < reach && i + 1 < path.size()) {
        sum += distance(path[i].x, path[i].z, path[i + 1].x, path[i + 1].z);
        ++i;
    }
    lookahead = sum;
    const float tx = path[i].x, tz = path[i].z;
    // The remainder picks the shorter turn: a target at -3.0 with heading 3.0 gives 0.28, not -6.
    heading_error = float(std::remainder(std::atan2(double(tx - x), double(tz - z)) - h, 2 * pi));
    if (distance(tx, tz, x, z) < 200) heading_error = 0;
    // Stuck against something after having moved: back off for a second.
    if (speed > 10) has_moved = true;
    // has_moved keeps a car waiting at the start from counting as stuck.
    if (has_moved && speed < 2) {
        if (++stuck_frames > 120) {
            reverse_frames = 60;
            stuck_frames = 0;
        }
    } else {
        stuck_frames = 0;
    }
    const float e = 300 * heading_error;
    // 128 is the wheel's centre: with gain 1 an error of 0.25 gives 75, so 203. The accelerator
    // eases off as the known road runs short, then for a large heading error.
    if (reverse_frames <= 0) {
        *wheel = std::uint8_t(
            int(std::clamp(gain * std::clamp(e, -115.0f, 115.0f) + 128.0f, 8.0f, 248.0f)));
        *accelerator = lookahead < 400                   ? 0
                       : lookahead < reach / 2           ? 120
                       : std::fabs(heading_error) > 0.5f ? 170
                                                         : 255;
        *brake = (lookahead < 400 && speed > 20) ? 255 : 0;
    } else {
        // The wheel is mirrored here, since a car going backwards swings the other way.
        --reverse_frames;
        *wheel = std::uint8_t(
            int(std::clamp(128.0f - gain * std::clamp(e, -110.0f, 110.0f), 8.0f, 248.0f)));
        *accelerator = 0;
        *brake = 255;
    }
}
