#pragma once
// The composite scene drawn by the board into a back end, the last quads flushed.

#include "board/zarn_unit.h"
#include "tests/board/video/scene_through_bus.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace video_test {

/// Draws the scene through a board attached to `backend`; the board is returned so the caller
/// can latch and present through it.
inline std::unique_ptr<ZarnUnit> draw_scene_through_board(const SceneScript& scene,
                                                          IVideoBackend* backend) {
    auto unit = std::make_unique<ZarnUnit>();
    unit->attach_backend(backend);
    write_scene_memories(*unit, scene);
    write_scene_commands(*unit, scene);
    unit->flush_quads();
    return unit;
}

/// The scene as the synthetic game's option draws it: palette and texture words as setup
/// blocks, the commands every frame.
inline kit::SyntheticScene synthetic_scene(const SceneScript& script) {
    kit::SyntheticScene scene;
    for (const auto& p : script.palette) {
        if (scene.setup.empty() ||
            scene.setup.back().address + scene.setup.back().words.size() != 0x9E0000 + p.index)
            scene.setup.push_back({0x9E0000 + p.index, {}});
        scene.setup.back().words.push_back(p.value);
    }
    for (const auto& t : script.textures) {
        kit::SyntheticScene::Block block{0xA00000 + t.offset / 2, {}};
        for (std::size_t i = 0; i < t.bytes.size(); i += 2)
            block.words.push_back(t.bytes[i] | (i + 1 < t.bytes.size() ? t.bytes[i + 1] << 8 : 0));
        scene.setup.push_back(std::move(block));
    }
    scene.commands = script.commands;
    return scene;
}

/// A board running the synthetic game with the scene option from a set written into `dir`;
/// null with the loader's reason.
inline std::unique_ptr<ZarnUnit> load_scene_game(const kit::TempDir& dir,
                                                 const kit::SyntheticScene& scene,
                                                 std::string* error) {
    kit::SyntheticGameOptions options;
    options.scene = &scene;
    kit::SyntheticGameLayout layout{};
    kit::write_rom_set(dir / "veltobrava.zip", kit::synthetic_game_set("4.5", &layout, options));
    auto board = std::make_unique<ZarnUnit>();
    if (!board->load_roms(dir / "veltobrava.zip", "4.5", error)) return nullptr;
    return board;
}

/// The CPU rasterizer's picture of the scene: both pages' visible rows, RGBA.
inline std::vector<std::uint8_t> cpu_scene_picture(const SceneScript& scene) {
    SceneMemory direct(scene);
    for (const PolygonCommand& cmd : scene.commands) raster_polygon(cmd, direct.view(), scene.clip);
    return direct.picture(scene.clip);
}

}  // namespace video_test
