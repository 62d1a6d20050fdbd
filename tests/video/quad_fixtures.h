#pragma once
// Small fixtures of the back ends' pixel tests: four palette colours, flat quads as the board
// builds them, and readback pixels as 0xRRGGBB.

#include "board/video/board_video.h"

#include <cstdint>

namespace quad_fixtures {

inline constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF,
                               kWhite = 0xFFFFFF;

/// Readback pixels are bytes R, G, B, A: as a word 0xAABBGGRR.
inline std::uint32_t rgb_of(std::uint32_t pixel) {
    return ((pixel & 0xFF) << 16) | (pixel & 0xFF00) | ((pixel >> 16) & 0xFF);
}

/// A flat quad of palette entry `colour` over pixels x0..x1, y0..y1 as the board builds it.
inline GpuQuad rect(int x0, int y0, int x1, int y1, std::uint32_t colour) {
    PolygonCommand c;
    c.set_corner(0, x0, y0);
    c.set_corner(1, x1, y0);
    c.set_corner(2, x1, y1);
    c.set_corner(3, x0, y1);
    float dx[4], dy[4];
    fill_rule_nudge(c, dx, dy);
    GpuQuad q{};
    for (int k = 0; k < 4; ++k)
        q.p[k] = {static_cast<float>(c.x(k)) + 0.5f + dx[k],
                  static_cast<float>(c.y(k)) + 0.5f + dy[k]};
    q.flags = 0x400;  // one colour
    q.palette = colour;
    return q;
}

}  // namespace quad_fixtures
