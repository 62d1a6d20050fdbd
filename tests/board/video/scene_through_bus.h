#pragma once
// The composite scene written into a board over its bus: palette and texture words, then each
// command as sixteen writes of the polygon queue and one read of the trigger, with the drawn
// page chosen by the page control.

#include "board/zarn_unit.h"
#include "tests/kit/scene/scene_script.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace video_test {

inline void write_scene_memories(ZarnUnit& unit, const SceneScript& scene) {
    for (const auto& p : scene.palette) unit.write_unpaged(0x9E0000 + p.index, p.value);
    for (const auto& t : scene.textures) {
        for (std::size_t i = 0; i < t.bytes.size(); i += 2) {
            const std::uint32_t word =
                t.bytes[i] | (i + 1 < t.bytes.size() ? t.bytes[i + 1] << 8 : 0);
            unit.write_unpaged(0xA00000 + (t.offset + i) / 2, word);
        }
    }
}

inline void write_scene_commands(ZarnUnit& unit, const SceneScript& scene) {
    for (const PolygonCommand& cmd : scene.commands) {
        unit.write_unpaged(0x980040, static_cast<std::uint32_t>(cmd.page) << 2);
        for (std::uint16_t w : cmd.words) unit.write_unpaged(0x600000, w);
        EXPECT_EQ(unit.read_unpaged(0x980083), 0u);
    }
}

}  // namespace video_test
