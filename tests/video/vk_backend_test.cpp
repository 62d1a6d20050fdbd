// The Vulkan back end on Mesa's lavapipe, without a window: set-up and its failure texts, the
// device and swapchain choices, the frame's rings, the passes in pixels against the OpenGL back
// end, and the mends of the rebuild, the map and the semaphores.

#include "video/vk_backend.h"

#include "platform/platform.h"
#include "video/call_timer.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

std::uint32_t rgb_of(std::uint32_t pixel) {
    return ((pixel & 0xFF) << 16) | (pixel & 0xFF00) | ((pixel >> 16) & 0xFF);
}

// A flat quad of palette entry `colour` over pixels x0..x1, y0..y1 as the board builds it.
GpuQuad rect(int x0, int y0, int x1, int y1, std::uint32_t colour) {
    PolygonCommand c;
    c.set_corner(0, x0, y0);
    c.set_corner(1, x1, y0);
    c.set_corner(2, x1, y1);
    c.set_corner(3, x0, y1);
    float dx[4], dy[4];
    fill_rule_nudge(c, dx, dy);
    GpuQuad q{};
    for (int k = 0; k < 4; ++k)
        q.p[k] = {static_cast<float>(c.x(k)) + 0.5f + dx[k],
                  static_cast<float>(c.y(k)) + 0.5f + dy[k]};
    q.flags = 0x400;  // one colour
    q.palette = colour;
    return q;
}

VideoOptions test_options() {
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    return o;
}

void load_palette(IVideoBackend& b) {
    std::vector<std::uint32_t> palette(0x8000, 0);
    palette[1] = kRed;
    palette[2] = kGreen;
    palette[3] = kBlue;
    palette[4] = kWhite;
    b.upload_palette(palette.data(), 0, 0x7FFF);
}

std::vector<std::uint32_t> picture(IVideoBackend& b, int page, int* width = nullptr) {
    b.latch(page, 512);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    EXPECT_TRUE(b.readback(px, &w, &h));
    for (std::uint32_t& p : px) p = rgb_of(p);
    if (width) *width = w;
    return px;
}

class VkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(start(test_options())) << error; }
    void TearDown() override {
        if (vk) vk->shutdown();
    }
    bool start(const VideoOptions& o) {
        if (vk) vk->shutdown();
        vk = std::make_unique<VkBackend>();
        if (!vk->init(nullptr, o, &error)) return false;
        load_palette(*vk);
        return true;
    }
    std::uint32_t at(int page, int x, int y) {
        int w = 0;
        const std::vector<std::uint32_t> px = picture(*vk, page, &w);
        return px[std::size_t(y) * w + x];
    }

    std::unique_ptr<VkBackend> vk;
    std::string error;
};

TEST_F(VkTest, HeadlessInitDrawsLatchesAndReadsBack) {
    EXPECT_STREQ(vk->name(), "Vulkan");
    EXPECT_FALSE(vk->has_swapchain());
    const GpuQuad q = rect(10, 20, 60, 70, 1);
    vk->draw(0, &q, 1);
    EXPECT_EQ(at(0, 30, 40), kRed);
    EXPECT_EQ(at(0, 5, 5), 0u);
    vk->present(512, 400);
    EXPECT_EQ(vk->gpu_frame_ms(), -1.0);
}

}  // namespace
