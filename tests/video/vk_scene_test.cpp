// The composite scene through the board's real path into the Vulkan back end, against the CPU
// picture and against the OpenGL back end.

#include "tests/video/scene_run.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"

#include <gtest/gtest.h>

namespace {

using namespace scene_run;

std::vector<Rgb> vk_picture(int scale) {
    VkBackend vk;
    std::string error;
    EXPECT_TRUE(vk.init(nullptr, scene_options(scale), &error)) << error;
    std::vector<Rgb> out = gpu_picture(vk, scale);
    vk.shutdown();
    return out;
}

std::vector<Rgb> gl_picture(int scale) {
    GlBackend gl;
    std::string error;
    EXPECT_TRUE(gl.init(nullptr, scene_options(scale), &error)) << error;
    std::vector<Rgb> out = gpu_picture(gl, scale);
    gl.shutdown();
    return out;
}

// At 1x with the filter off every pixel is an exact palette colour; only samples within float
// error of a texel or an edge may land on the other side.
TEST(VkScene, ScaleOneMatchesTheCpuPicture) {
    const std::vector<Rgb> vk = vk_picture(1);
    ASSERT_EQ(vk.size() * 4, cpu_picture().size());
    const int differ = count_cpu_differences(vk);
    std::printf("scale 1: %d of %zu pixels differ from the CPU picture\n", differ, vk.size());
    EXPECT_LE(differ, 409);
}

class VkSceneAgainstGl : public ::testing::TestWithParam<int> {};

TEST_P(VkSceneAgainstGl, MatchesTheOpenGlPicture) {
    const int scale = GetParam();
    const std::vector<Rgb> vk = vk_picture(scale), gl = gl_picture(scale);
    ASSERT_FALSE(vk.empty());
    ASSERT_EQ(vk.size(), gl.size());
    const int differ = count_differences(vk, gl);
    std::printf("scale %d: %d of %zu pixels differ from OpenGL\n", scale, differ, vk.size());
    EXPECT_LE(differ, 409);
}

INSTANTIATE_TEST_SUITE_P(Scales, VkSceneAgainstGl, ::testing::Values(1, 4));

}  // namespace
