// One wide picture through the board's polygon queue into the OpenGL back end (EGL without a
// surface), read back: the placement of backdrops, scene quads and HUD items, and a car part's
// cut-out window.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

PolygonCommand rect(int x0, int y0, int x1, int y1, std::uint16_t flags) {
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = flags;
    c.set_corner(0, x0, y0);
    c.set_corner(1, x1, y0);
    c.set_corner(2, x1, y1);
    c.set_corner(3, x0, y1);
    return c;
}

class GpuWide : public ::testing::Test {
protected:
    void SetUp() override {
        VideoOptions o;
        o.scale = 1;
        o.margin = 86;
        o.smooth_output = false;
        std::string error;
        ASSERT_TRUE(gl.init(nullptr, o, &error)) << error;
        unit = std::make_unique<ZarnUnit>();
        unit->hud_margin = 86;
        unit->video.hud_margin = 86;
        // Palette entries 1..4: red, green, blue, white (5 bits a channel).
        const std::uint32_t colours[4] = {0x7C00, 0x03E0, 0x001F, 0x7FFF};
        for (std::uint32_t i = 0; i < 4; ++i) unit->write_unpaged(0x9E0000 + 1 + i, colours[i]);
        unit->attach_backend(&gl);
    }
    void TearDown() override {
        unit.reset();
        gl.shutdown();
    }
    void send(const PolygonCommand& cmd, std::uint32_t pc) {
        unit->cpu->m_pc = pc;
        unit->write_unpaged(0x980040, 0);
        for (std::uint16_t w : cmd.words) unit->write_unpaged(0x600000, w);
        unit->read_unpaged(0x980083);
    }
    std::uint32_t at(int x, int y) const {
        const std::uint32_t c = pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
        return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    }
    void picture() {
        unit->flush_quads();
        gl.latch(0, 400);
        int height = 0;
        ASSERT_TRUE(gl.readback(pixels, &width, &height));
        ASSERT_EQ(width, 512 + 2 * 86);
    }

    GlBackend gl;
    std::unique_ptr<ZarnUnit> unit;
    std::vector<std::uint32_t> pixels;
    int width = 0;
};

TEST_F(GpuWide, OnePictureWithMargin86) {
    constexpr std::uint32_t kScene = 0x5000, kHud = 0x110;
    // The first game's 2D routine begins with its repeat-block set-up before kHud.
    unit->ram[0x100] = 0x15390000;
    unit->ram[0x101] = 0x153A0000;
    unit->ram[51445] = 4;  // a race
    unit->hud_spread = 1;
    unit->clean_cutouts = 1;

    send(rect(-10, -5, 520, 410, 0x400 | 1), kScene);  // the flat full-screen backdrop
    send(rect(10, 100, 30, 120, 0x400 | 2), kScene);   // a scene quad
    send(rect(90, 30, 110, 50, 0x400 | 3), kHud);      // HUD item centred at x 100
    send(rect(390, 30, 410, 50, 0x400 | 3), kHud);     // and at x 400

    // A car's wing mirror: its part of value 4 and two specks of the texture sheet's
    // neighbouring parts at the box's left border.
    unit->cpu->m_r[tms_reg::AR0].mantissa = 0x1000;
    unit->ram[0x1000 + 15] = 0x100;
    auto texel = [&](int u, int v) {
        const std::uint32_t byte = (0x100u + std::uint32_t(v)) * 256 + std::uint32_t(u);
        const std::uint32_t word = 0xA00000 + byte / 2;
        const std::uint32_t old = unit->read_unpaged(word);
        unit->write_unpaged(word, byte & 1 ? (old & 0xFF) | 0x400 : (old & 0xFF00) | 4);
    };
    for (int v = 4; v <= 15; ++v)
        for (int u = 5; u <= 29; ++u) texel(u, v);
    texel(0, 2);
    texel(1, 2);
    texel(0, 10);
    texel(0, 11);
    PolygonCommand mirror = rect(200, 200, 229, 219, 0x900);
    mirror.words[PolygonCommand::kTexture] = 0x100;
    mirror.set_uv(0, 0, 0);
    mirror.set_uv(1, 29, 0);
    mirror.set_uv(2, 29, 19);
    mirror.set_uv(3, 0, 19);
    send(mirror, kScene);
    picture();

    EXPECT_EQ(at(0, 300), kRed) << "the backdrop reaches the left edge";
    EXPECT_EQ(at(683, 300), kRed) << "and the right edge";
    EXPECT_EQ(at(96, 110), kGreen) << "a scene quad moves by the margin";
    EXPECT_EQ(at(95, 110), kRed);
    EXPECT_EQ(at(90, 40), kBlue) << "a HUD item on the left goes to the edge";
    EXPECT_EQ(at(89, 40), kRed);
    EXPECT_EQ(at(562, 40), kBlue) << "one on the right moves by twice the margin";
    EXPECT_EQ(at(476, 40), kRed);
    EXPECT_EQ(at(286 + 10, 200 + 8), kWhite) << "the mirror's own part";
    EXPECT_EQ(at(286, 202), kRed) << "a speck outside the window";
    EXPECT_EQ(at(286, 210), kRed) << "the other speck";
}

}  // namespace
