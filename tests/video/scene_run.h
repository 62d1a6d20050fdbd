#pragma once
// The composite scene drawn by the board into a GPU back end, read back as arcade pixels, and
// compared with the CPU rasterizer's picture: what the back ends' scene tests share.

#include "tests/video/scene_through_board.h"
#include "video/video_backend.h"

#include <cstdint>
#include <vector>

namespace scene_run {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

/// The scene from tests/data/video, or null with a test failure.
const video_test::SceneScript* scene();
/// The CPU picture of both pages: 512 x 800 RGBA bytes, page 0 above page 1.
const std::vector<std::uint8_t>& cpu_picture();
Rgb cpu_at(std::size_t pixel);

/// Options of the scene runs: the scale, sharp output.
VideoOptions scene_options(int scale);
/// Both pages of the back end, latched at `rows`, read back and box-downscaled from `scale` to
/// arcade pixels: page 0 above page 1.
std::vector<Rgb> arcade_pixels(IVideoBackend& backend, int scale, int cols, int rows);
/// The scene drawn by the board into `backend` (initialised at `scale`), as arcade pixels.
std::vector<Rgb> gpu_picture(IVideoBackend& backend, int scale);
/// Pixels that differ exactly (a size difference counts every missing pixel).
int count_differences(const std::vector<Rgb>& a, const std::vector<Rgb>& b);
/// Pixels of `gpu` that differ from the CPU picture.
int count_cpu_differences(const std::vector<Rgb>& gpu);

}  // namespace scene_run
