#pragma once
// The composite scene's command script (tests/data/video/composite_scene.txt): palette words,
// texture bytes and polygon commands as plain data, so the CPU rasterizer's golden test and the
// GPU back ends draw the very same scene.

#include "board/video/board_video.h"

#include <cstdint>
#include <string>
#include <vector>

namespace video_test {

struct SceneScript {
    RasterClip clip;
    struct PaletteWord {
        std::uint32_t index;
        std::uint16_t value;  ///< 5-5-5, red in bits 10-14
    };
    struct TextureBytes {
        std::uint32_t offset;  ///< byte offset into texture RAM
        std::vector<std::uint8_t> bytes;
    };
    std::vector<PaletteWord> palette;
    std::vector<TextureBytes> textures;
    std::vector<PolygonCommand> commands;  ///< in drawing order, each with its page
};

/// Reads a script; false with a line-numbered reason when a line cannot be read or reaches
/// outside the palette or texture RAM.
bool parse_scene_script(const std::string& text, SceneScript* scene, std::string* error);
/// Reads and parses tests/data/video/composite_scene.txt (found through ZARN_TEST_DATA).
bool load_composite_scene(SceneScript* scene, std::string* error);

/// The board's palette colour: 5-5-5 expanded to 8 bits a channel as (c << 3) | (c >> 2).
std::uint32_t rgb_from_555(std::uint16_t value);

/// Board-sized memories with the script's palette and textures in place.
struct SceneMemory {
    std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(kVramEntries, 0);
    std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(kTextureBytes, 0);
    std::vector<std::uint32_t> palette_rgb = std::vector<std::uint32_t>(kPaletteEntries, 0);

    explicit SceneMemory(const SceneScript& scene);
    VideoMemory view();
    /// The visible rows of both pages, page 0 above page 1, as RGBA through the palette.
    std::vector<std::uint8_t> picture(RasterClip clip) const;
};

}  // namespace video_test
