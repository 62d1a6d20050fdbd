// A texture pack drawn by the back ends: the synthetic game draws quads from texels that a kit
// pack of BC7 pictures holds, through the board's path (texture store, upload, edge words), and
// the picture read back shows the pack's colours; once a texel under the picture changes, the
// palette's. A quad a quarter of the picture's size is drawn from the pack's level 2.

#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/texpack/pack_writer.h"
#include "tests/video/scene_through_board.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kBase = 0x20;  // texture row of the picture
constexpr int kSide = 64;    // texels a side
// Mip levels of the pack's one layer: level 0, level 1, levels 2 and 3. Each colour's channels
// share their lowest bit, so the BC7 blocks hold them exactly.
constexpr std::array<std::uint8_t, 4> kLevelColour[4] = {{0xE1, 0x21, 0x41, 0xFF},
                                                         {0x11, 0xF1, 0x11, 0xFF},
                                                         {0x20, 0x40, 0xE0, 0xFF},
                                                         {0x20, 0x40, 0xE0, 0xFF}};

PolygonCommand picture_quad(int x, int y, int size) {
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = 0x100;
    c.words[PolygonCommand::kPalette] = 0x40;
    c.words[PolygonCommand::kTexture] = kBase;
    c.set_corner(0, x, y);
    c.set_corner(1, x + size - 1, y);
    c.set_corner(2, x + size - 1, y + size - 1);
    c.set_corner(3, x, y + size - 1);
    c.set_uv(0, 0, 0);
    c.set_uv(1, kSide - 1, 0);
    c.set_uv(2, kSide - 1, kSide - 1);
    c.set_uv(3, 0, kSide - 1);
    return c;
}

std::unique_ptr<IVideoBackend> make_backend(const std::string& name) {
    if (name == "vk") return std::make_unique<VkBackend>();
    return std::make_unique<GlBackend>();
}

class TexturePackGpu : public ::testing::TestWithParam<std::string> {};

TEST_P(TexturePackGpu, TheBoardDrawsThePacksPictureUntilItsTexelsChange) {
    // Texels: 1 everywhere, a few 2s; palette entry 0x41 grey, 0x42 white.
    std::vector<std::uint8_t> strip(kTextureBytes, 0);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            strip[std::size_t(kBase + y) * 256 + x] = (x * y) % 61 == 7 ? 2 : 1;
    kit::SyntheticScene scene;
    scene.setup.push_back({0x9E0041, {0x4210, 0x7FFF}});
    for (int y = 0; y < kSide; ++y) {
        kit::SyntheticScene::Block block{0xA00000 + std::uint32_t(kBase + y) * 128, {}};
        for (int x = 0; x < kSide; x += 2) {
            const std::size_t i = std::size_t(kBase + y) * 256 + x;
            block.words.push_back(std::uint32_t(strip[i] | strip[i + 1] << 8));
        }
        scene.setup.push_back(std::move(block));
    }
    scene.commands = {picture_quad(10, 10, kSide), picture_quad(100, 10, kSide / 4)};

    kit::TempDir dir;
    kit::PackContents contents;
    contents.levels = 4;
    contents.pictures = {{0, kBase, kSide, kSide}};
    contents.pictures[0].texel_hash =
        texel_hash(strip.data(), 0, kSide - 1, kBase, kBase + kSide - 1);
    std::vector<std::uint8_t> layer;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::vector<std::uint8_t> level =
            kit::bc7_solid_layer(256 >> i, 1024 >> i, 1, kLevelColour[i]);
        layer.insert(layer.end(), level.begin(), level.end());
    }
    contents.layer_data = {layer};
    platform::make_directories(dir / "replace", nullptr);
    ASSERT_TRUE(kit::write_bytes(dir / "replace/pack.zpx", kit::build_pack(contents)));

    std::unique_ptr<IVideoBackend> backend = make_backend(GetParam());
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    std::string error;
    ASSERT_TRUE(backend->init(nullptr, o, &error)) << error;
    std::unique_ptr<ZarnUnit> board = video_test::load_scene_game(dir, scene, &error);
    ASSERT_TRUE(board) << error;
    TextureOptions t;
    t.replace_dir = dir / "replace";
    t.replace_textures = true;
    board->textures.set_options(t);
    std::string messages;
    ASSERT_EQ(board->textures.load_pack(&messages), 1u) << messages;
    board->texture_mipmaps = 1;
    board->attach_backend(backend.get());
    board->reset();

    const auto pixel_at = [&](int x, int y) {
        backend->latch(0, 400);
        std::vector<std::uint32_t> pixels;
        int w = 0, h = 0;
        EXPECT_TRUE(backend->readback(pixels, &w, &h));
        const std::uint32_t p = pixels.at(std::size_t(y) * std::size_t(w) + std::size_t(x));
        return (p & 0xFF) << 16 | (p & 0xFF00) | (p >> 16 & 0xFF);
    };
    const auto rgb = [](std::array<std::uint8_t, 4> c) {
        return std::uint32_t(c[0]) << 16 | std::uint32_t(c[1]) << 8 | c[2];
    };
    for (int i = 0; i < 3; ++i) board->run_frame();
    ASSERT_GT(board->textures.hits, 0u);
    EXPECT_EQ(pixel_at(10 + 30, 10 + 30), rgb(kLevelColour[0]));
    EXPECT_EQ(pixel_at(100 + 8, 10 + 8), rgb(kLevelColour[2]));

    // A texel under the picture changes: the game's own texels and palette are drawn.
    board->write_unpaged(0xA00000 + std::uint32_t(kBase) * 128, 0x0202);
    for (int i = 0; i < 2; ++i) board->run_frame();
    EXPECT_EQ(pixel_at(10 + 30, 10 + 30), board->palette_rgb[0x41] & 0xFFFFFF);

    board->attach_backend(nullptr);
    backend->shutdown();
    clear_installed_rom_rows();
}

INSTANTIATE_TEST_SUITE_P(Backends, TexturePackGpu, ::testing::Values("gl", "vk"),
                         [](const auto& info) { return info.param; });

}  // namespace
