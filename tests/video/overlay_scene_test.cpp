// The board's overlay on every GPU back end: after the composite scene, single video-RAM writes
// to either page change exactly the pixel the CPU picture changes, and nothing the overlay drew
// in an earlier upload is drawn again.

#include "tests/video/scene_run.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace scene_run;
using namespace video_test;

std::unique_ptr<IVideoBackend> make(const std::string& which) {
    if (which == "gl") return std::make_unique<GlBackend>();
    return std::make_unique<VkBackend>();
}

class OverlayScene : public ::testing::TestWithParam<std::string> {};

TEST_P(OverlayScene, SingleWritesChangeOnlyTheirPixelAsOnTheCpu) {
    const SceneScript* s = scene();
    ASSERT_TRUE(s);
    auto backend = make(GetParam());
    std::string error;
    ASSERT_TRUE(backend->init(nullptr, scene_options(1), &error)) << error;
    auto unit = draw_scene_through_board(*s, backend.get());
    const int cols = s->clip.width, rows = s->clip.height;

    // The CPU picture of the scene, then with the same writes.
    SceneMemory cpu(*s);
    for (const PolygonCommand& cmd : s->commands) raster_polygon(cmd, cpu.view(), s->clip);

    struct Write {
        int page, x, y;
    };
    const Write writes[] = {{0, 200, 300}, {1, 37, 12}, {0, 400, 150}};
    std::vector<Rgb> before = arcade_pixels(*backend, 1, cols, rows);
    EXPECT_LE(count_cpu_differences(before), 409);
    for (const Write& w : writes) {
        SCOPED_TRACE(testing::Message() << "page " << w.page << " row " << w.y);
        const std::size_t entry = std::size_t(w.page) * kVramPageEntries +
                                  std::size_t(w.y) * kVramPitch + std::size_t(w.x);
        // A palette entry whose colour differs from the pixel there.
        std::uint16_t value = 0;
        for (const auto& p : s->palette) {
            if (p.index != 0 &&
                cpu.palette_rgb[p.index] != cpu.palette_rgb[cpu.vram[entry] & 0x7FFF]) {
                value = static_cast<std::uint16_t>(p.index);
                break;
            }
        }
        ASSERT_NE(value, 0);
        cpu.vram[entry] = value;
        unit->write_unpaged(0x900000 + static_cast<std::uint32_t>(entry), value);
        unit->upload_changes();

        const std::vector<Rgb> after = arcade_pixels(*backend, 1, cols, rows);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(count_differences(before, after), 1);
        const std::size_t pixel = std::size_t(w.page * rows + w.y) * cols + std::size_t(w.x);
        const std::uint32_t c = cpu.palette_rgb[value];
        EXPECT_EQ(after[pixel], (Rgb{int(c >> 16 & 0xFF), int(c >> 8 & 0xFF), int(c & 0xFF)}));
        // Against the CPU picture with the writes, at the scene tests' tolerance.
        const std::vector<std::uint8_t> picture = cpu.picture(s->clip);
        int differ = 0;
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::uint8_t* p = picture.data() + i * 4;
            differ += !(after[i] == Rgb{p[0], p[1], p[2]});
        }
        EXPECT_LE(differ, 409);
        before = after;
    }
    unit->attach_backend(nullptr);
    backend->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Backends, OverlayScene, ::testing::Values("gl", "vk"),
                         [](const auto& info) { return info.param; });

}  // namespace
