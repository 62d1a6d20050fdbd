/*
 * Pins down the test double that stands in for a GPU back end, along with the small slot and scale
 * helpers. The recorder is driven through the ordinary back end interface and then inspected
 * through its own fields: a text trace for the order of calls, and per call copies of the palette
 * words and quads. It can also be told to refuse init or an overlay callback, so that callers'
 * failure paths can be tested without a driver.
 */
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Puts all four corners at (x, x), so the x of any corner tells which quad was recorded.
GpuQuad quad_at(float x) {
    GpuQuad q{};
    for (auto& p : q.p) p = {x, x};
    q.flags = 0x100;
    return q;
}

TEST(PageSlot, IndexTwoNeedsTheThirdPage) {
    struct Case {
        int page;
        bool interpolate;
        int slot;
    };
    // Slot 2 is used just for page 2 with interpolation on; otherwise the lowest bit decides. Page
    // 2 without interpolation falls to slot 0, and page -1 gives 1, where a signed remainder would
    // give -1.
    for (Case c : std::vector<Case>{{0, false, 0},
                                    {1, false, 1},
                                    {2, false, 0},
                                    {2, true, 2},
                                    {3, true, 1},
                                    {5, false, 1},
                                    {-1, false, 1},
                                    {-2, true, 0}}) {
        EXPECT_EQ(page_slot(c.page, c.interpolate), c.slot) << c.page << " " << c.interpolate;
    }
    EXPECT_EQ(clamp_scale(0), 1);
    EXPECT_EQ(clamp_scale(17), 16);
    EXPECT_EQ(clamp_scale(4), 4);
}

TEST(RecordingBackend, KeepsCallsInOrderWithArgumentsAndCopies) {
    std::unique_ptr<IVideoBackend> owner = std::make_unique<RecordingBackend>();
    auto& rec = static_cast<RecordingBackend&>(*owner);
    VideoOptions opts;
    // Out of range on purpose: init must clamp it to 16, and the readback size below depends on
    // the clamped value.
    opts.scale = 40;
    opts.margin = 86;
    std::string error;
    ASSERT_TRUE(owner->init(nullptr, opts, &error));
    EXPECT_EQ(rec.options.scale, 16);

    std::vector<std::uint32_t> palette(0x8000);
    for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = std::uint32_t(i);
    // Palette rows hold 256 entries, so the range 300..700 widens to whole rows, entries 256..767,
    // which makes 512 words.
    owner->upload_palette(palette.data(), 300, 700);  // rows 1..2 whole
    GpuQuad quads[3] = {quad_at(1), quad_at(2), quad_at(3)};
    owner->occlude(0, quads, 3);
    owner->draw(0, quads, 2);
    // The middle list is null with count 0 and must still take its position, so that the third
    // list stays at index 2.
    owner->draw_under(1, quads, 1, nullptr, 0, quads + 1, 2);
    owner->latch(0, 400);
    owner->present(512, 400);

    EXPECT_EQ(rec.trace(),
              "init\nupload_palette 300 700\nocclude 0 3\ndraw 0 2\ndraw_under 1 1 0 2\n"
              "latch 0 400\npresent 512 400\n");
    const VideoCall& pal = rec.calls[1];
    ASSERT_EQ(pal.words.size(), 512u);
    EXPECT_EQ(pal.words.front(), 256u);
    EXPECT_EQ(pal.words.back(), 767u);
    const VideoCall& under = rec.calls[4];
    ASSERT_EQ(under.quads.size(), 3u);
    EXPECT_EQ(under.quads[0].size(), 1u);
    EXPECT_TRUE(under.quads[1].empty());
    ASSERT_EQ(under.quads[2].size(), 2u);
    EXPECT_EQ(under.quads[2][1].p[0].x, 3.0f);
    EXPECT_EQ(rec.count("draw"), 1u);
    EXPECT_EQ(rec.presents, 1);

    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(owner->readback(pixels, &w, &h));
    EXPECT_EQ(w, 16 * (2 * 86 + 512));
    EXPECT_EQ(h, 16 * 512);
    EXPECT_EQ(pixels.size(), std::size_t(w) * h);
}

TEST(RecordingBackend, ScriptedRefusalsAndOverlayCallback) {
    RecordingBackend rec;
    rec.init_result = false;
    rec.init_error = "OpenGL 4.5 core context creation failed";
    std::string error;
    EXPECT_FALSE(rec.init(nullptr, VideoOptions{}, &error));
    EXPECT_EQ(error, "OpenGL 4.5 core context creation failed");

    int runs = 0;
    EXPECT_TRUE(rec.set_overlay_callback([&] { ++runs; }));
    rec.present(512, 400);
    rec.present(512, 400);
    EXPECT_EQ(runs, 2);
    // A refused callback leaves the earlier one in force: the next present adds 1, giving 3, and
    // not 100.
    rec.accept_overlay_callback = false;
    EXPECT_FALSE(rec.set_overlay_callback([&] { runs += 100; }));
    rec.present(512, 400);
    EXPECT_EQ(runs, 3);

    // Without kept calls the counters go on working, so count still finds the present while the
    // call list stays empty.
    rec.keep_calls = false;
    rec.clear();
    rec.present(512, 400);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.count("present"), 1u);
}

}  // namespace
