#pragma once
// Polygon commands for the GPU path's tests: a textured quad by its four corners, and a square.

#include "board/video/board_video.h"

#include <cstdint>

namespace board_test {

inline PolygonCommand quad(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3,
                           std::uint16_t flags = 0x100) {
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = flags;
    c.words[PolygonCommand::kPalette] = 0x40;
    c.words[PolygonCommand::kTexture] = 0x12;
    c.set_corner(0, x0, y0);
    c.set_corner(1, x1, y1);
    c.set_corner(2, x2, y2);
    c.set_corner(3, x3, y3);
    c.set_uv(0, 0, 0);
    c.set_uv(1, 31, 0);
    c.set_uv(2, 31, 31);
    c.set_uv(3, 0, 31);
    return c;
}

inline PolygonCommand square(int x, int y, int size, std::uint16_t flags = 0x100) {
    return quad(x, y, x + size, y, x + size, y + size, x, y + size, flags);
}

}  // namespace board_test
