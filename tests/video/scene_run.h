#pragma once
// The composite scene through the board's real path (memory and queue writes, trigger reads)
// into a GPU back end, and the CPU rasterizer's picture of the same scene, for the back ends'
// scene tests.

#include "tests/board/video/scene_script.h"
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
/// Both pages drawn by the board into `backend` (already initialised with scene_options),
/// latched at the scene's rows, read back and box-downscaled to arcade pixels.
std::vector<Rgb> gpu_picture(IVideoBackend& backend, int scale);
/// Pixels that differ exactly.
int count_differences(const std::vector<Rgb>& a, const std::vector<Rgb>& b);
/// Pixels of `gpu` that differ from the CPU picture.
int count_cpu_differences(const std::vector<Rgb>& gpu);

}  // namespace scene_run
