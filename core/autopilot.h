#pragma once
// The third game's autopilot for scripted runs: it follows the road the game's waypoints lay
// out ahead of the car, and backs off a wall it is stuck against.

#include <cstdint>
#include <vector>

class ZarnUnit;

struct Autopilot {
    struct Point {
        float x, z;
    };
    std::vector<Point> path;  ///< the road ahead as far as it is known
    std::uint64_t path_index = 0;
    int missed_reads = 0;
    int stuck_frames = 0;
    int reverse_frames = 0;
    bool has_moved = false;
    float last_x = 0, last_z = 0;
    float speed = 0;  ///< smoothed distance per game frame
    float heading_error = 0;
    float lookahead = 0;

    /// One frame: the car state decides whether a car exists; false when there is none.
    bool steer(ZarnUnit& board, std::uint8_t* wheel, std::uint8_t* accelerator, std::uint8_t* brake,
               int gain);
    /// The steps after the car-state test, for a car that exists.
    void steer_car(ZarnUnit& board, std::uint8_t* wheel, std::uint8_t* accelerator,
                   std::uint8_t* brake, int gain);
};
