#pragma once
// The synthetic game's moving scene for the host's interpolation tests: 64 squares that move
// 8 pixels to the right with every picture, a picture every second video interrupt. The module
// generator and the tests build the same program from it.

#include "tests/kit/romset/synthetic_game.h"

#include <vector>

namespace host_test {

inline constexpr int kMovingSquares = 64;
inline constexpr int kMovingStep = 8;

inline kit::MovingScene moving_scene() {
    kit::MovingScene scene;
    scene.every = 2;
    scene.irq_value = 99;
    for (int p = 0; p < 24; ++p) {
        std::vector<PolygonCommand> picture;
        for (int j = 0; j < kMovingSquares; ++j) {
            PolygonCommand c;
            c.words[PolygonCommand::kFlags] = 0x100;
            c.words[PolygonCommand::kPalette] = 0x40;
            c.words[PolygonCommand::kTexture] = static_cast<std::uint16_t>(j);
            const int x = 20 + (j % 8) * 40 + kMovingStep * p, y = 20 + (j / 8) * 40;
            c.set_corner(0, x, y);
            c.set_corner(1, x + 20, y);
            c.set_corner(2, x + 20, y + 20);
            c.set_corner(3, x, y + 20);
            picture.push_back(c);
        }
        scene.pictures.push_back(picture);
    }
    return scene;
}

}  // namespace host_test
