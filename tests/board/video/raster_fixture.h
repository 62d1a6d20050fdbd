#pragma once
// Memories for rasterizer tests: both video pages filled with a value no command writes, the
// texture RAM, and helpers that build commands and show which pixels a command wrote.

#include "board/video/board_video.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace video_test {

constexpr std::uint16_t kUntouched = 0xBEEF;

inline PolygonCommand make_command(std::initializer_list<std::pair<int, int>> corners,
                                   std::uint16_t flags = 0, std::uint16_t palette = 0) {
    PolygonCommand cmd;
    cmd.words[PolygonCommand::kFlags] = flags;
    cmd.words[PolygonCommand::kPalette] = palette;
    int k = 0;
    for (auto [x, y] : corners) cmd.set_corner(k++, x, y);
    return cmd;
}

inline void set_uvs(PolygonCommand* cmd, std::initializer_list<std::pair<int, int>> uvs) {
    int k = 0;
    for (auto [u, v] : uvs) cmd->set_uv(k++, u, v);
}

class RasterTest : public ::testing::Test {
protected:
    std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(kVramEntries, kUntouched);
    std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(kTextureBytes, 0);

    VideoMemory memory() {
        VideoMemory m;
        m.vram = vram.data();
        m.vram_entries = vram.size();
        m.texture_ram = texture.data();
        m.texture_bytes = texture.size();
        return m;
    }
    void draw(const PolygonCommand& cmd, RasterClip clip = {512, 400}) {
        raster_polygon(cmd, memory(), clip);
    }
    std::uint16_t& pixel(int x, int y, int page = 0) {
        return vram[page * kVramPageEntries + y * kVramPitch + x];
    }
    std::uint8_t& texel(int row, int u, int v) { return texture[(row + v) * 256 + u]; }

    /// The written pixels of a w x h window at (x0, y0), one text line per row.
    std::string mask(int x0, int y0, int w, int h, int page = 0) {
        std::string out;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) out += pixel(x, y, page) == kUntouched ? '.' : '#';
            out += '\n';
        }
        return out;
    }
    int written(int page) {
        int n = 0;
        for (std::size_t i = 0; i < kVramPageEntries; ++i)
            n += vram[page * kVramPageEntries + i] != kUntouched;
        return n;
    }
};

inline std::string rows(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) (out += l) += '\n';
    return out;
}

}  // namespace video_test
