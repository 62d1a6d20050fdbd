// The Vulkan back end presenting into an SDL2 window under Xvfb: the picture read back from the
// X server, upright and fitted; swapchain re-creation on resizes, with and without `resize`;
// vsync off; the debug flag that skips the wait for the previous frame; presents and GPU time.

#include "platform/platform.h"
#include "tests/video/quad_fixtures.h"
#include "video/call_timer.h"
#include "video/vk_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace quad_fixtures;

// A shown Vulkan window of that size, or null with the reason in `error`.
std::unique_ptr<platform::Window> vulkan_window(int width, int height, std::string* error) {
    platform::WindowDesc desc;
    desc.title = "vk window test";
    desc.width = width;
    desc.height = height;
    desc.kind = platform::WindowKind::Vulkan;
    auto window = platform::create_window(desc, error);
    if (window) window->show();
    return window;
}

class VkWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        std::string error;
        window = vulkan_window(640, 480, &error);
        ASSERT_TRUE(window) << error;
        VideoOptions o;
        o.scale = 1;
        o.smooth_output = false;
        ASSERT_TRUE(vk.init(window.get(), o, &error)) << error;
        std::vector<std::uint32_t> palette(0x8000, 0);
        palette[1] = kRed;
        palette[2] = kGreen;
        vk.upload_palette(palette.data(), 0, 0x7FFF);
        // Red in the picture's top-left quarter, green in its bottom-right one.
        const GpuQuad quads[2] = {rect(0, 0, 256, 256, 1), rect(256, 256, 512, 512, 2)};
        vk.draw(0, quads, 2);
        vk.latch(0, 512);
    }
    void TearDown() override {
        if (window) vk.shutdown();
    }
    void pump() {
        platform::WindowMessage m;
        while (window->poll_message(&m)) {
        }
    }
    // The window's pixel at a fraction of its client area, after a few presents.
    std::uint32_t shown(float fx, float fy) {
        for (int i = 0; i < 3; ++i) {
            pump();
            vk.present(512, 512);
        }
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        if (!platform::read_screen_pixels(window.get(), &px, &w, &h)) return 0xDEAD;
        return px[std::size_t(fy * h) * w + std::size_t(fx * w)];
    }

    std::unique_ptr<platform::Window> window;
    VkBackend vk;
};

TEST_F(VkWindow, PresentsTheSceneUprightAndFitted) {
    EXPECT_TRUE(vk.has_swapchain());
    EXPECT_EQ(vk.gpu_frame_ms(), -1.0);
    const std::uint32_t before = g_call_timer.presents.load();
    EXPECT_EQ(shown(0.25f, 0.25f), kRed);
    EXPECT_EQ(shown(0.75f, 0.75f), kGreen);
    EXPECT_EQ(shown(0.75f, 0.25f), 0u);
    EXPECT_EQ(g_call_timer.presents.load() - before, 9u);
    if (vk.has_query_pool()) {
        EXPECT_GE(vk.gpu_frame_ms(), 0.0);
    }
    EXPECT_EQ(vk.swapchain_extent().width, 640u);

    // The previous frame is not waited for: the same picture.
    vk.set_debug_flags(0x10);
    EXPECT_EQ(shown(0.25f, 0.25f), kRed);
    EXPECT_EQ(shown(0.75f, 0.75f), kGreen);
}

TEST_F(VkWindow, ResizesAndVsyncRemakeTheSwapchain) {
    EXPECT_EQ(shown(0.25f, 0.25f), kRed);
    // With `resize`: re-made before the next acquisition, at the new extent. A 4:3 picture in a
    // wide window stands in its middle, black beside it.
    window->place(false, 0, 0, 800, 400);
    pump();
    vk.resize(800, 400);
    EXPECT_EQ(shown(0.5f - 0.25f * 0.6667f, 0.25f), kRed);
    EXPECT_EQ(vk.swapchain_extent().width, 800u);
    EXPECT_EQ(shown(0.05f, 0.5f), 0u);
    // Without `resize`: the acquisition or present reports it, the next present re-makes it.
    window->place(false, 0, 0, 640, 480);
    pump();
    shown(0.5f, 0.5f);
    EXPECT_EQ(vk.swapchain_extent().width, 640u);
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    o.vsync = false;
    vk.set_options(o, nullptr);
    EXPECT_EQ(shown(0.25f, 0.25f), kRed);
    EXPECT_EQ(vk.present_mode(), VK_PRESENT_MODE_IMMEDIATE_KHR);
}

// A lost device or surface, a failed submission or wait, and a swapchain that cannot be made
// again end the back end: `lost` names the call and its result for the host's box, present
// returns at once instead of waiting or showing a black window.
TEST(VkWindowLost, EachCheckedCallEndsPresenting) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    struct Case {
        const char* call;
        int at;  // which call of it fails
        VkResult result;
        bool resize;  // re-make the swapchain first
        const char* text;
    };
    const Case cases[] = {
        {"vkAcquireNextImageKHR", 2, VK_ERROR_DEVICE_LOST, false,
         "vkAcquireNextImageKHR (VkResult -4)"},
        {"vkAcquireNextImageKHR", 1, VK_ERROR_SURFACE_LOST_KHR, false,
         "vkAcquireNextImageKHR (VkResult -1000000000)"},
        {"vkQueueSubmit", 2, VK_ERROR_DEVICE_LOST, false, "vkQueueSubmit (VkResult -4)"},
        {"vkQueuePresentKHR", 1, VK_ERROR_DEVICE_LOST, false, "vkQueuePresentKHR (VkResult -4)"},
        {"vkWaitForFences", 1, VK_ERROR_DEVICE_LOST, false, "vkWaitForFences (VkResult -4)"},
        {"vkCreateSwapchainKHR", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY, true,
         "vkCreateSwapchainKHR (VkResult -2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto window = vulkan_window(320, 240, &error);
        ASSERT_TRUE(window) << error;
        VkBackend vk;
        VideoOptions o;
        o.scale = 1;
        ASSERT_TRUE(vk.init(window.get(), o, &error)) << error;
        vk.present(512, 400);
        vk.fail_call = c.call;
        vk.fail_call_at = c.at;
        vk.fail_result = c.result;
        if (c.resize) vk.resize(400, 300);
        const std::uint32_t before = g_call_timer.presents.load();
        for (int i = 0; i < 3 && !vk.lost(nullptr); ++i) vk.present(512, 400);
        std::string text;
        ASSERT_TRUE(vk.lost(&text));
        EXPECT_EQ(text, c.text);
        const std::uint32_t after = g_call_timer.presents.load();
        vk.present(512, 400);
        EXPECT_EQ(g_call_timer.presents.load(), after);
        EXPECT_LE(after - before, 2u);
        vk.shutdown();
    }
}

}  // namespace
