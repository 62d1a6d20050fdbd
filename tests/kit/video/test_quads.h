#pragma once
// Polygon commands for benchmarks and tests of the GPU path: small textured quads spread over
// the picture.

#include "board/video/board_video.h"

namespace kit {

/// The i-th of a picture's small textured quads: 8 x 8 pixels, a 16 x 16 texel page.
inline PolygonCommand small_textured_quad(int i) {
    PolygonCommand c;
    const int x = (i * 13) % 500, y = (i * 7) % 390;
    c.words[PolygonCommand::kFlags] = 0x100;
    c.words[PolygonCommand::kPalette] = 0x100;
    c.words[PolygonCommand::kTexture] = 0x20;
    c.set_corner(0, x, y);
    c.set_corner(1, x + 8, y);
    c.set_corner(2, x + 8, y + 8);
    c.set_corner(3, x, y + 8);
    c.set_uv(0, 0, 0);
    c.set_uv(1, 15, 0);
    c.set_uv(2, 15, 15);
    c.set_uv(3, 0, 15);
    return c;
}

}  // namespace kit
