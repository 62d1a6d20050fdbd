// The composite scene through the board itself: palette and texture words written over the
// bus, each command as sixteen writes of the polygon queue and one read of the trigger, with
// the drawn page chosen by the page control. The video RAM must match the direct drawing.

#include "tests/board/video/scene_through_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace video_test;

TEST(BoardPath, CompositeSceneThroughTheBus) {
    SceneScript scene;
    std::string error;
    ASSERT_TRUE(load_composite_scene(&scene, &error)) << error;

    SceneMemory direct(scene);
    for (const PolygonCommand& cmd : scene.commands) raster_polygon(cmd, direct.view(), scene.clip);

    auto unit = std::make_unique<ZarnUnit>();
    write_scene_memories(*unit, scene);
    ASSERT_TRUE(unit->palette_rgb == direct.palette_rgb);
    ASSERT_TRUE(unit->texture_ram == direct.texture);
    write_scene_commands(*unit, scene);
    EXPECT_TRUE(unit->vram == direct.vram)
        << "the board's video RAM differs from the direct drawing";
}

}  // namespace
