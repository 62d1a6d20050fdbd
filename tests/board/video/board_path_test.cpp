// The composite scene through the board itself: palette and texture words written over the
// bus, each command as sixteen writes of the polygon queue and one read of the trigger, with
// the drawn page chosen by the page control. The video RAM must match the direct drawing.

#include "board/video/board_video.h"
#include "board/zarn_unit.h"
#include "platform/platform.h"
#include "tests/board/video/scene_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace video_test;

TEST(BoardPath, CompositeSceneThroughTheBus) {
    const char* data = std::getenv("ZARN_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(
        platform::read_file(std::string(data) + "/video/composite_scene.txt", &bytes, &error))
        << error;
    SceneScript scene;
    ASSERT_TRUE(parse_scene_script(std::string(bytes.begin(), bytes.end()), &scene, &error))
        << error;

    SceneMemory direct(scene);
    for (const PolygonCommand& cmd : scene.commands) raster_polygon(cmd, direct.view(), scene.clip);

    auto unit = std::make_unique<ZarnUnit>();
    for (const auto& p : scene.palette) unit->write_unpaged(0x9E0000 + p.index, p.value);
    for (const auto& t : scene.textures) {
        for (std::size_t i = 0; i < t.bytes.size(); i += 2) {
            const std::uint32_t word =
                t.bytes[i] | (i + 1 < t.bytes.size() ? t.bytes[i + 1] << 8 : 0);
            unit->write_unpaged(0xA00000 + (t.offset + i) / 2, word);
        }
    }
    ASSERT_TRUE(unit->palette_rgb == direct.palette_rgb);
    ASSERT_TRUE(unit->texture_ram == direct.texture);
    for (const PolygonCommand& cmd : scene.commands) {
        unit->write_unpaged(0x980040, static_cast<std::uint32_t>(cmd.page) << 2);
        for (std::uint16_t w : cmd.words) unit->write_unpaged(0x600000, w);
        EXPECT_EQ(unit->read_unpaged(0x980083), 0u);
    }
    EXPECT_TRUE(unit->vram == direct.vram)
        << "the board's video RAM differs from the direct drawing";
}

}  // namespace
