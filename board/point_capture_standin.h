#pragma once
// The third game's point capture and scenery window, as far as its hooks call them. This
// stand-in captures nothing and gives no scenery window, so the scenery hooks leave the game's
// own limit; the board video replaces it with the real capture.

#include <cstdint>
#include <limits>

struct PointCapture {
    /// Records the projected points of the object whose matrix was just noted.
    void capture_object_points(std::uint8_t /*mode*/) {}
    /// The scenery limit to use for scenery site k (INT32_MIN: none).
    std::int32_t scenery_window(int /*k*/) const {
        return std::numeric_limits<std::int32_t>::min();
    }
};
