// The composite scene through the board's real path (memory and queue writes, trigger reads)
// into the OpenGL back end, compared with the CPU rasterizer's picture of the same scene.

#include "tests/video/scene_run.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace scene_run;

class GlScene : public ::testing::TestWithParam<int> {
protected:
    std::vector<Rgb> gpu_picture(int scale) {
        GlBackend gl;
        std::string error;
        EXPECT_TRUE(gl.init(nullptr, scene_options(scale), &error)) << error;
        std::vector<Rgb> out = scene_run::gpu_picture(gl, scale);
        gl.shutdown();
        return out;
    }
};

TEST_F(GlScene, ScaleOneMatchesTheCpuPicture) {
    const std::vector<Rgb> gpu = gpu_picture(1);
    ASSERT_EQ(gpu.size() * 4, cpu_picture().size());
    const int differ = count_cpu_differences(gpu);
    std::printf("scale 1: %d of %zu pixels differ\n", differ, gpu.size());
    EXPECT_LE(differ, 409);
}

TEST_P(GlScene, FinerScalesAgreeWhereTheSceneIsFlat) {
    const int scale = GetParam();
    const std::vector<Rgb> gpu = gpu_picture(scale);
    const int cols = scene()->clip.width, rows = scene()->clip.height * 2;
    auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    long flat = 0, off = 0;
    double total = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const std::size_t i = std::size_t(y) * cols + x;
            const Rgb c = cpu_at(i), g = gpu[i];
            total += std::abs(c.r - g.r) + std::abs(c.g - g.g) + std::abs(c.b - g.b);
            bool one_colour = true;
            for (int dy = -1; dy <= 1 && one_colour; ++dy) {
                for (int dx = -1; dx <= 1 && one_colour; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    // Neighbours stay within the pixel's own page.
                    if (xx < 0 || xx >= cols || yy < 0 || yy >= rows ||
                        (yy / (rows / 2)) != (y / (rows / 2)))
                        continue;
                    one_colour = same(cpu_at(std::size_t(yy) * cols + xx), c);
                }
            }
            if (!one_colour) continue;
            ++flat;
            if (std::abs(c.r - g.r) > 2 || std::abs(c.g - g.g) > 2 || std::abs(c.b - g.b) > 2)
                ++off;
        }
    }
    const double mean = total / (3.0 * double(gpu.size()));
    std::printf("scale %d: %ld flat pixels, %ld off by more than 2, mean difference %.2f\n", scale,
                flat, off, mean);
    EXPECT_GT(flat, static_cast<long>(gpu.size() / 2));
    EXPECT_LE(off, flat / 1000);
    EXPECT_LE(mean, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlScene, ::testing::Values(2, 4));

}  // namespace
