#pragma once
// The synthetic game's textured scene for the host's texture tests: a picture of 32 x 32 texels
// at texture row 0x40 in two palette colours, drawn every frame as one quad. The module
// generator and the tests build the same program from it.

#include "tests/kit/romset/synthetic_game.h"

#include <vector>

namespace host_test {

inline constexpr int kSceneBase = 0x40;
inline constexpr int kSceneSide = 32;

/// The picture's texels as texture RAM holds them (the whole strip, 256 texels a row).
inline std::vector<std::uint8_t> scene_texels() {
    std::vector<std::uint8_t> strip(0x400000, 0);
    for (int y = 0; y < kSceneSide; ++y)
        for (int x = 0; x < kSceneSide; ++x)
            strip[std::size_t(kSceneBase + y) * 256 + x] = ((x / 4 + y / 4) & 1) ? 2 : 1;
    return strip;
}

inline kit::SyntheticScene texture_scene() {
    kit::SyntheticScene scene;
    scene.setup.push_back({0x9E0041, {0x7C00, 0x03E0}});
    const std::vector<std::uint8_t> strip = scene_texels();
    for (int y = 0; y < kSceneSide; ++y) {
        kit::SyntheticScene::Block block{0xA00000 + std::uint32_t(kSceneBase + y) * 128, {}};
        for (int x = 0; x < kSceneSide; x += 2) {
            const std::size_t i = std::size_t(kSceneBase + y) * 256 + std::size_t(x);
            block.words.push_back(std::uint32_t(strip[i] | strip[i + 1] << 8));
        }
        scene.setup.push_back(std::move(block));
    }
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = 0x100;
    c.words[PolygonCommand::kPalette] = 0x40;
    c.words[PolygonCommand::kTexture] = kSceneBase;
    c.set_corner(0, 100, 100);
    c.set_corner(1, 163, 100);
    c.set_corner(2, 163, 163);
    c.set_corner(3, 100, 163);
    c.set_uv(0, 0, 0);
    c.set_uv(1, kSceneSide - 1, 0);
    c.set_uv(2, kSceneSide - 1, kSceneSide - 1);
    c.set_uv(3, 0, kSceneSide - 1);
    scene.commands = {c};
    return scene;
}

}  // namespace host_test
