/*
 * Loads the composite scene and its CPU picture once per process and compares them with what a
 * back end drew. A comparison draws the scene through the board, latches and reads back both
 * pages, averages them down to arcade size and counts the pixels that differ. A failed load or
 * readback leads to an empty picture, which the counting functions turn into a large difference
 * instead of a match.
 */
#include "tests/video/scene_run.h"

#include <gtest/gtest.h>

namespace scene_run {

using namespace video_test;

namespace {

// The picture is filled only when the scene loaded; otherwise it stays empty and error holds the
// reason.
struct Loaded {
    SceneScript scene;
    std::vector<std::uint8_t> cpu;
    std::string error;
    bool ok = false;
};

// The local static runs the load on the first call, and later calls get the same result, a failed
// load included.
const Loaded& loaded() {
    static const Loaded data = [] {
        Loaded l;
        l.ok = load_composite_scene(&l.scene, &l.error);
        if (l.ok) l.cpu = cpu_scene_picture(l.scene);
        return l;
    }();
    return data;
}

}  // namespace

const SceneScript* scene() {
    EXPECT_TRUE(loaded().ok) << loaded().error;
    return loaded().ok ? &loaded().scene : nullptr;
}

const std::vector<std::uint8_t>& cpu_picture() {
    return loaded().cpu;
}

// There is no range check: i must lie below the CPU picture's pixel count, which is 0 after a
// failed load.
Rgb cpu_at(std::size_t i) {
    const std::uint8_t* p = loaded().cpu.data() + i * 4;
    return {p[0], p[1], p[2]};
}

VideoOptions scene_options(int scale) {
    VideoOptions o;
    o.scale = scale;
    o.smooth_output = false;
    return o;
}

std::vector<Rgb> arcade_pixels(IVideoBackend& backend, int scale, int cols, int rows) {
    std::vector<Rgb> out(std::size_t(cols) * rows * 2);
    for (int page = 0; page < 2; ++page) {
        backend.latch(page, rows);
        std::vector<std::uint32_t> pixels;
        int w = 0, h = 0;
        EXPECT_TRUE(backend.readback(pixels, &w, &h));
        EXPECT_EQ(w, 512 * scale);
        // Checked before indexing, since a failed readback only records a test failure and carries
        // on to here.
        if (pixels.size() < std::size_t(w) * rows * scale) return {};
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                Rgb sum{0, 0, 0};
                for (int j = 0; j < scale; ++j) {
                    for (int i = 0; i < scale; ++i) {
                        const std::uint32_t c =
                            pixels[std::size_t(y * scale + j) * w + x * scale + i];
                        sum.r += c & 0xFF;
                        sum.g += (c >> 8) & 0xFF;
                        sum.b += (c >> 16) & 0xFF;
                    }
                }
                const int n = scale * scale;
                // Adding n / 2 rounds to nearest: at scale 2 a sum of 1018 gives (1018 + 2) / 4 =
                // 255.
                out[std::size_t(page * rows + y) * cols + x] = {
                    (sum.r + n / 2) / n, (sum.g + n / 2) / n, (sum.b + n / 2) / n};
            }
        }
    }
    return out;
}

std::vector<Rgb> gpu_picture(IVideoBackend& backend, int scale) {
    const SceneScript* s = scene();
    if (!s) return {};
    auto unit = draw_scene_through_board(*s, &backend);
    return arcade_pixels(backend, scale, s->clip.width, s->clip.height);
}

int count_differences(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
    int differ = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) differ += !(a[i] == b[i]);
    return differ +
           static_cast<int>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

// An empty picture counts every CPU pixel, 512 * 800 = 409600. A picture longer than the CPU one
// must not be passed in.
int count_cpu_differences(const std::vector<Rgb>& gpu) {
    int differ = 0;
    for (std::size_t i = 0; i < gpu.size(); ++i) differ += !(cpu_at(i) == gpu[i]);
    return differ + static_cast<int>(cpu_picture().size() / 4 - gpu.size());
}

}  // namespace scene_run
