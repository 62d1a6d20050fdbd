// The composite scene through the board's real path (memory and queue writes, trigger reads)
// into the OpenGL back end, compared with the CPU rasterizer's picture of the same scene.

#include "tests/kit/common/temp_dir.h"
#include "tests/video/scene_run.h"
#include "tests/video/scene_through_board.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace video_test;

using scene_run::Rgb;

// Draws one composite scene with the OpenGL back end and counts where it differs from the CPU
// rasterizer's picture. The scene and the CPU picture are made once for a suite and shared by its
// tests through static pointers, while each test sets up its own back end. At scale 1 the two must
// agree almost pixel for pixel; finer scales are held to that only where the CPU picture is flat.
// One test has a synthetic game draw the scene frame by frame instead.
class GlScene : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        scene_ = new SceneScript;
        std::string error;
        ASSERT_TRUE(load_composite_scene(scene_, &error)) << error;
        cpu_ = new std::vector<std::uint8_t>(cpu_scene_picture(*scene_));
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete cpu_;
    }

    // Both pages drawn by the board into the back end at `scale`, latched at 400 rows, read
    // back and box-downscaled to arcade pixels: 512 x 800, page 0 above page 1.
    std::vector<Rgb> gpu_picture(int scale) {
        GlBackend gl;
        VideoOptions o;
        o.scale = scale;
        o.smooth_output = false;
        std::string error;
        EXPECT_TRUE(gl.init(nullptr, o, &error)) << error;
        auto unit = draw_scene_through_board(*scene_, &gl);
        std::vector<Rgb> out =
            scene_run::arcade_pixels(gl, scale, scene_->clip.width, scene_->clip.height);
        gl.shutdown();
        return out;
    }

    // The CPU picture has four bytes a pixel, and the fourth is left out of the comparison.
    static Rgb cpu_at(std::size_t i) {
        const std::uint8_t* p = cpu_->data() + i * 4;
        return {p[0], p[1], p[2]};
    }

    static SceneScript* scene_;
    static std::vector<std::uint8_t>* cpu_;
};

SceneScript* GlScene::scene_ = nullptr;
std::vector<std::uint8_t>* GlScene::cpu_ = nullptr;

TEST_F(GlScene, ScaleOneMatchesTheCpuPicture) {
    const std::vector<Rgb> gpu = gpu_picture(1);
    ASSERT_EQ(gpu.size() * 4, cpu_->size());
    int differ = 0;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        const Rgb c = cpu_at(i);
        if (c.r != gpu[i].r || c.g != gpu[i].g || c.b != gpu[i].b) ++differ;
    }
    std::printf("scale 1: %d of %zu pixels differ\n", differ, gpu.size());
    // Two pages of 512 x 400 are 409600 pixels, so about one in a thousand may differ.
    EXPECT_LE(differ, 409);
}

// The synthetic game's option draws the scene every frame from its own program: after a few
// frames both pages hold the same picture as the direct drawing.
TEST_F(GlScene, SyntheticGameDrawsTheSceneEveryFrame) {
    const kit::SyntheticScene scene = synthetic_scene(*scene_);
    kit::TempDir dir;
    std::string error;
    auto board = load_scene_game(dir, scene, &error);
    ASSERT_TRUE(board) << error;
    GlBackend gl;
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    ASSERT_TRUE(gl.init(nullptr, o, &error)) << error;
    board->attach_backend(&gl);
    board->reset();
    for (int i = 0; i < 3; ++i) board->run_frame();
    // Three frames, each drawing the full command list once.
    EXPECT_EQ(board->quad_count, 3u * scene.commands.size());
    const int rows = scene_->clip.height, cols = scene_->clip.width;
    int differ = 0;
    for (int page = 0; page < 2; ++page) {
        gl.latch(page, rows);
        std::vector<std::uint32_t> pixels;
        int w = 0, h = 0;
        ASSERT_TRUE(gl.readback(pixels, &w, &h));
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const std::uint32_t p = pixels[std::size_t(y) * w + x];
                // Page 1 lies below page 0 in the CPU picture, so its first row is row 400 there,
                // while the readback holds one page at a time.
                const Rgb c = cpu_at(std::size_t(page * rows + y) * cols + x);
                // Readback pixels carry red in the lowest byte, then green, then blue.
                if (int(p & 0xFF) != c.r || int((p >> 8) & 0xFF) != c.g ||
                    int((p >> 16) & 0xFF) != c.b)
                    ++differ;
            }
        }
    }
    EXPECT_LE(differ, 409);
    // The board was created first and so outlives the back end. It has to let go of the pointer
    // before the back end is gone.
    board->attach_backend(nullptr);
    gl.shutdown();
    clear_installed_rom_rows();
}

TEST_P(GlScene, FinerScalesAgreeWhereTheSceneIsFlat) {
    const int scale = GetParam();
    const std::vector<Rgb> gpu = gpu_picture(scale);
    const int cols = scene_->clip.width, rows = scene_->clip.height * 2;
    auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    long flat = 0, off = 0;
    double total = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const std::size_t i = std::size_t(y) * cols + x;
            const Rgb c = cpu_at(i), g = gpu[i];
            // Summed before the flat test, so the mean also covers edges, where finer rendering
            // may rightly differ. It is later divided by three channels for each pixel.
            total += std::abs(c.r - g.r) + std::abs(c.g - g.g) + std::abs(c.b - g.b);
            bool one_colour = true;
            for (int dy = -1; dy <= 1 && one_colour; ++dy) {
                for (int dx = -1; dx <= 1 && one_colour; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    // Neighbours stay within the pixel's own page.
                    if (xx < 0 || xx >= cols || yy < 0 || yy >= rows ||
                        (yy / (rows / 2)) != (y / (rows / 2)))
                        continue;
                    // One differing neighbour is enough to drop the pixel. Row 399 skips row 400,
                    // since 400 / 400 = 1 is the other page.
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
    // Guards the next check: with few flat pixels, a small count of bad ones would prove little.
    EXPECT_GT(flat, static_cast<long>(gpu.size() / 2));
    EXPECT_LE(off, flat / 1000);
    EXPECT_LE(mean, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlScene, ::testing::Values(2, 4));

}  // namespace
