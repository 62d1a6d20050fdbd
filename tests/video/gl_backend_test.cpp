// The OpenGL back end on Mesa's software rasterizer, without a window: set-up and its failure
// texts, the place model seen in pixels, the passes, present and timing.

#include "video/gl_backend.h"

#include "platform/platform.h"
#include "tests/video/quad_fixtures.h"
#include "video/call_timer.h"

#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <cstring>
#include <memory>
#include <random>

namespace {

using namespace quad_fixtures;

// Draws quads and uploads into the pages of a GlBackend that has no window, then compares the
// pixels read back with palette colours. The fixture starts a fresh back end for each test, and
// at() latches a page before reading it, because drawing shows up in a readback only through a
// latch. Further down, tests swap GL or EGL functions for failing ones to check the error texts
// and the fallback, and random tilings are checked at several scales. The tests that switch on the
// shared g_call_timer reset it again before they end.
class GlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(start(options())) << error; }
    void TearDown() override {
        if (gl) gl->shutdown();
    }
    static VideoOptions options() {
        VideoOptions o;
        o.scale = 1;
        o.smooth_output = false;
        return o;
    }
    // May be called again in a test to restart with other options: the running back end is shut
    // down before its successor exists. Palette entries not set here stay 0, so index 0 draws
    // black.
    bool start(const VideoOptions& o) {
        if (gl) gl->shutdown();
        gl = std::make_unique<GlBackend>();
        if (!gl->init(nullptr, o, &error)) return false;
        std::vector<std::uint32_t> palette(0x8000, 0);
        palette[1] = kRed;
        palette[2] = kGreen;
        palette[3] = kBlue;
        palette[4] = kWhite;
        gl->upload_palette(palette.data(), 0, 0x7FFF);
        return true;
    }
    // The page's colour at (x, y) after a latch of all rows.
    std::uint32_t at(int page, int x, int y) {
        // Each call latches again and reads the whole picture, and x and y count rendered pixels
        // from the left edge of the margin. They equal arcade pixels only at scale 1 without a
        // margin.
        gl->latch(page, 512);
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        gl->readback(px, &w, &h);
        return rgb_of(px[std::size_t(y) * w + x]);
    }

    std::unique_ptr<GlBackend> gl;
    std::string error;
};

TEST_F(GlTest, LaterQuadOverLargeOccluderStaysVisiblePastShadowsAndUnordered) {
    const GpuQuad big = rect(0, 0, 200, 200, 1), small = rect(10, 10, 20, 20, 2);
    const GpuQuad shadow = rect(100, 100, 120, 120, 4);
    const GpuQuad stray = rect(300, 300, 310, 310, 3);
    // occlude() is told of both quads before either is drawn, and the two draw() calls then take
    // one each, with a shadow and an unordered quad in between. The small quad must still land on
    // the place kept for it above the big one, and reserved is back at 0 once both are drawn.
    const GpuQuad picture[2] = {big, small};
    gl->occlude(0, picture, 2);
    gl->draw(0, picture, 1);
    gl->draw_shadows(0, &shadow, 1);
    gl->draw_unordered(0, &stray, 1);
    gl->draw(0, picture + 1, 1);
    EXPECT_EQ(at(0, 15, 15), kGreen);
    EXPECT_EQ(at(0, 150, 150), kRed);
    EXPECT_EQ(at(0, 305, 305), kBlue);
    EXPECT_EQ(gl->places(0).reserved, 0);

    // In the other order the large opaque quad, later in the picture, hides the small one
    // before it is shaded (and is not drawn itself here).
    const GpuQuad reversed[2] = {rect(10, 10, 20, 20, 2), rect(0, 0, 200, 200, 3)};
    gl->occlude(1, reversed, 2);
    gl->draw(1, reversed, 1);
    EXPECT_EQ(at(1, 15, 15), 0u);
}

TEST_F(GlTest, PlaceOverflowClearsDepthAndRestarts) {
    // Setting the counter by hand gives the cover a very high place without drawing millions of
    // quads first.
    gl->places(0).counter = 4000000;
    const GpuQuad cover = rect(0, 0, 200, 200, 1);
    gl->occlude(0, &cover, 1);
    gl->draw(0, &cover, 1);
    // With the counter at its limit the next quad starts the places again at 1. It takes that one,
    // which leaves the counter at the 2 checked below.
    gl->places(0).counter = kMaxPlace;
    const GpuQuad small = rect(10, 10, 20, 20, 2);
    gl->draw(0, &small, 1);  // without the clear it would lie under the cover
    EXPECT_EQ(at(0, 15, 15), kGreen);
    EXPECT_EQ(gl->places(0).counter, 2);
}

TEST_F(GlTest, SetOptionsRebuildsOnlyForPageGeometry) {
    const GpuQuad q = rect(0, 0, 50, 50, 1);
    gl->occlude(0, &q, 1);
    gl->draw(0, &q, 1);
    VideoOptions o = options();
    o.vsync = false;
    o.look = 2;
    o.shadow_strength = 0.1f;
    // These three options do not touch the page's size, so the red quad and the counter, 2 after
    // one quad, must survive the call.
    gl->set_options(o, nullptr);
    EXPECT_EQ(at(0, 10, 10), kRed);
    EXPECT_EQ(gl->places(0).counter, 2);
    // A margin changes the width to 512 + 2 x 86 = 684, so the pages are made anew: black, with
    // the counter back at 1.
    o.margin = 86;
    gl->set_options(o, nullptr);
    EXPECT_EQ(at(0, 10, 10), 0u);
    EXPECT_EQ(gl->places(0).counter, 1);
    EXPECT_EQ(gl->page_width(), 684);

    // The shadow mask scale: softness 0.5 -> 1.5 at scale 4 halves it, at scale 2 not.
    o.scale = 4;
    o.shadow_softness = 0.5f;
    gl->set_options(o, nullptr);
    EXPECT_EQ(gl->shadow_mask_scale(), 4);
    o.shadow_softness = 1.5f;
    gl->set_options(o, nullptr);
    EXPECT_EQ(gl->shadow_mask_scale(), 2);
}

TEST_F(GlTest, DrawUnderOnlyInsideMasksOutsideCutouts) {
    const GpuQuad base = rect(0, 0, 100, 100, 1);
    gl->draw(0, &base, 1);
    // The cutout, 30 to 50, lies inside the mask, 10 to 60. Of the three probes, 20 is in the mask
    // only and takes the blue fill, 40 is cut out and 80 is outside, so both keep the red base.
    // The white of the mask and cutout quads shows at none of them.
    const GpuQuad mask = rect(10, 10, 60, 60, 4), cut = rect(30, 30, 50, 50, 4);
    const GpuQuad fill = rect(0, 0, 100, 100, 3);
    gl->draw_under(0, &mask, 1, &cut, 1, &fill, 1);
    EXPECT_EQ(at(0, 20, 20), kBlue);
    EXPECT_EQ(at(0, 40, 40), kRed);                     // cut out
    EXPECT_EQ(at(0, 80, 80), kRed);                     // outside the mask
    gl->draw_under(0, &mask, 0, nullptr, 0, &fill, 1);  // no masks: nothing
    EXPECT_EQ(at(0, 80, 80), kRed);
}

TEST_F(GlTest, FadedQuadFinerDithersByTheOrderedMatrix) {
    // Faded to one half, a quad keeps the pixels whose 4 x 4 ordered-dither value is below 8.
    VideoOptions o = options();
    o.scale = 2;
    ASSERT_TRUE(start(o)) << error;
    GpuQuad q = rect(0, 0, 100, 100, 2);
    // Here the four corner values carry the fade. The depth test below fills entries of the same
    // array with a depth plane for draw_depth().
    for (float& z : q.zp) z = 0.5f;
    gl->draw(0, &q, 1);
    gl->latch(0, 512);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(gl->readback(px, &w, &h));
    constexpr int kMatrix[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    int wrong = 0;
    for (int y = 20; y < 60; ++y) {
        for (int x = 20; x < 60; ++x) {
            // The matrix is indexed by rendered pixels, not arcade pixels. At (20, 20) the value
            // is 0, so the pixel stays green; at (21, 20) it is 8, so the black page shows
            // through.
            const bool kept = kMatrix[(y & 3) * 4 + (x & 3)] < 8;
            wrong += rgb_of(px[std::size_t(y) * w + x]) != (kept ? kGreen : 0u);
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(GlTest, DrawDepthOrdersByPlanesAndClearsItsRectangle) {
    // Two overlapping quads with depth planes: the nearer (larger) wins whatever the order.
    GpuQuad nearq = rect(10, 10, 40, 40, 2), farq = rect(20, 20, 50, 50, 3);
    // The quads overlap from 20 to 40. Blue comes second in the group, yet at (30, 30) green wins
    // because its depth 0.6 is larger than 0.3.
    nearq.zp[2] = 0.6f;
    nearq.zp[3] = 1.0f;
    farq.zp[2] = 0.3f;
    farq.zp[3] = 1.0f;
    const GpuQuad group[2] = {nearq, farq};
    gl->draw_depth(0, group, 2, group, 2, false, 0);
    EXPECT_EQ(at(0, 30, 30), kGreen);
    // A group below the drawn rows changes nothing.
    gl->latch(0, 100);  // drawing stops at row 108
    // Row 300 is far below the limit of 108, so the group falls wholly outside the rows being
    // drawn. The latch of 512 rows after it makes row 310 readable again.
    const GpuQuad low = rect(10, 300, 40, 330, 1);
    gl->draw_depth(0, &low, 1, &low, 1, true, 0);
    gl->latch(0, 512);
    EXPECT_EQ(at(0, 20, 310), 0u);
}

TEST_F(GlTest, MarginsOverlayAndNarrowLatch) {
    VideoOptions o = options();
    o.margin = 86;
    ASSERT_TRUE(start(o)) << error;
    const GpuQuad all = rect(0, 0, 683, 511, 1);
    // With a margin of 86 the page has 684 columns, 0 to 683. The 4:3 centre is columns 86 to 597,
    // so after clear_margins() the probes at 85 and 598 are black and 86 is still red.
    gl->draw(0, &all, 1);
    gl->clear_margins(0);
    EXPECT_EQ(at(0, 85, 5), 0u);
    EXPECT_EQ(at(0, 86, 5), kRed);
    EXPECT_EQ(at(0, 598, 5), 0u);

    // The overlay's middle band shifted by the centre offset, its outer columns of the top band
    // by the left and right ones.
    std::vector<std::uint16_t> overlay(512 * 512, 0);
    // The top bit marks an overlay pixel as drawn and the low bits pick the palette entry, here 2
    // for green. The centre offset 86 moves column 0 to 86, and the right offset 172 moves column
    // 511 to 683.
    overlay[200 * 512 + 0] = 0x8002;  // middle band, first column
    overlay[5 * 512 + 511] = 0x8003;  // top band, last column
    overlay[5 * 512 + 10] = 0x0003;   // not drawn
    gl->set_overlay_offsets(0, 86, 172);
    gl->draw_overlay(0, overlay.data(), 0, 511);
    EXPECT_EQ(at(0, 86, 200), kGreen);
    EXPECT_EQ(at(0, 683, 5), kBlue);
    EXPECT_EQ(at(0, 10, 5), 0u);

    // A narrow page latches only its 4:3 centre (with 8 columns each side).
    gl->latch(0, 512);
    gl->narrow = true;
    const GpuQuad white = rect(0, 0, 683, 511, 4);
    // The page takes over the narrow setting when it is drawn to, so narrow has to be set before
    // this call. The latch then starts at column 86 - 8 = 78, and column 77 keeps the black of the
    // full latch above.
    gl->draw(0, &white, 1);
    EXPECT_TRUE(gl->page_narrow(0));
    gl->latch(0, 512);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    gl->readback(px, &w, &h);
    EXPECT_EQ(rgb_of(px[5 * w + 77]), 0u);  // left of the scissor, kept from the last latch
    EXPECT_EQ(rgb_of(px[5 * w + 78]), kWhite);
    EXPECT_EQ(rgb_of(px[5 * w + 300]), kWhite);
}

TEST_F(GlTest, PageTwoOnlyWithInterpolationAndCopyPage) {
    const GpuQuad q = rect(0, 0, 20, 20, 2);
    gl->draw(2, &q, 1);  // no third page: page 0
    EXPECT_EQ(at(0, 5, 5), kGreen);
    gl->copy_page(2, 1);  // nothing without interpolation
    EXPECT_EQ(at(1, 5, 5), 0u);
    gl->copy_page(0, 1);
    EXPECT_EQ(at(1, 5, 5), kGreen);

    VideoOptions o = options();
    o.interpolate = true;
    gl->set_options(o, nullptr);  // a third page: all pages rebuilt black
    EXPECT_EQ(at(0, 5, 5), 0u);
    const GpuQuad b = rect(0, 0, 20, 20, 3);
    // Page 2 now has storage of its own: the blue quad must leave page 0 black, where the same
    // call without interpolation landed on page 0.
    gl->draw(2, &b, 1);
    EXPECT_EQ(at(2, 5, 5), kBlue);
    EXPECT_EQ(at(0, 5, 5), 0u);
    gl->copy_page(2, 0);
    EXPECT_EQ(at(0, 5, 5), kBlue);

    // upload_overlay fills the overlay without drawing; a draw_overlay shows only the rows it
    // uploads itself, the others were valid in an earlier upload.
    std::vector<std::uint16_t> overlay(512 * 512, 0);
    overlay[100 * 512 + 100] = 0x8004;
    gl->upload_overlay(overlay.data());
    EXPECT_EQ(at(1, 100, 100), 0u);
    gl->draw_overlay(1, overlay.data(), 0, 0);
    EXPECT_EQ(at(1, 100, 100), 0u);
    gl->draw_overlay(1, overlay.data(), 100, 100);
    EXPECT_EQ(at(1, 100, 100), kWhite);
}

// Copying a page onto itself would overlap glCopyImageSubData's regions (undefined): nothing
// is copied, as on Vulkan.
TEST_F(GlTest, CopyPageOntoItselfCopiesNothing) {
    const GpuQuad q = rect(0, 0, 20, 20, 2);
    gl->draw(0, &q, 1);
    g_call_timer.reset();
    g_call_timer.enabled = true;
    g_call_timer.threshold_ms = 0.0;
    g_call_timer.log_file = std::tmpfile();
    gl->copy_page(0, 0);
    gl->copy_page(1, 1);
    // The timer's text only grows, so the lines of the two self-copies are set aside here. Cutting
    // that many characters off the front later leaves just the lines of the real copy.
    const std::string onto_itself = g_call_timer.text;
    gl->copy_page(0, 1);
    const std::string other = g_call_timer.text.substr(onto_itself.size());
    std::fclose(g_call_timer.log_file);
    g_call_timer.reset();
    EXPECT_EQ(onto_itself.find("glCopyImageSubData"), std::string::npos) << onto_itself;
    EXPECT_NE(other.find("glCopyImageSubData"), std::string::npos) << other;
    EXPECT_EQ(at(0, 5, 5), kGreen);
    EXPECT_EQ(at(1, 5, 5), kGreen);
}

TEST_F(GlTest, ShadowsDarkenTheirShapeSoftly) {
    const GpuQuad white = rect(0, 0, 511, 511, 4);
    gl->draw(0, &white, 1);
    const GpuQuad shadow = rect(100, 100, 199, 199, 0);
    gl->draw_shadows(0, &shadow, 1);
    const std::uint32_t centre = at(0, 150, 150);
    EXPECT_NEAR(static_cast<int>(centre & 0xFF), 115, 3);  // 255 x (1 - 0.55)
    // Column 100 is the first one of the shadow. The blur mixes in the unshadowed white to its
    // left, so the value must lie strictly between the centre's and 255.
    const std::uint32_t edge = at(0, 100, 150);
    EXPECT_GT(edge & 0xFF, centre & 0xFF);  // blurred
    EXPECT_LT(edge & 0xFF, 255u);
    EXPECT_EQ(at(0, 20, 20), kWhite);
    const GpuQuad outside = rect(700, 700, 720, 720, 0);
    gl->draw_shadows(0, &outside, 1);  // its box lies outside the page
    EXPECT_EQ(at(0, 510, 510), kWhite);
}

TEST_F(GlTest, ReplacementPicturesReplaceTexels) {
    // One RGBA layer of 256 x 1024 texels, magenta where the quad's page lies, with reference
    // colours equal to the palette's so no difference is added.
    ASSERT_TRUE(gl->create_replacement_arrays(256, 1024, 1, false, 256, 1024, 1));
    // Four bytes a texel in the order red, green, blue, alpha. Setting bytes 0, 2 and 3 gives
    // opaque magenta, which is not in the test palette, so a hit cannot come from the board's own
    // texels.
    std::vector<std::uint8_t> picture(256 * 1024 * 4, 0);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = 0xFF;
        picture[i + 2] = 0xFF;
        picture[i + 3] = 0xFF;
    }
    gl->upload_replacement_layer(0, picture.data());
    std::vector<std::uint8_t> reference(256 * 1024 * 4, 0);  // alpha 0: no reference
    gl->upload_reference_layer(0, reference.data());
    GpuQuad q = rect(0, 0, 15, 15, 0);
    // Texture coordinates equal to the corner positions give one texel for each pixel.
    for (int k = 0; k < 4; ++k) q.t[k] = {q.p[k].x, q.p[k].y};
    q.flags = 0x100;
    q.texture = 0x20;
    // The low byte holds the layer plus one, so that 0 can mean no replacement. The bits above it
    // hold the row offset with 16384 added, so 16384 itself stands for an offset of 0.
    q.edge = 1 | (16384u << 8);  // layer 0, no row offset
    gl->draw(0, &q, 1);
    EXPECT_EQ(at(0, 5, 5), 0xFF00FFu);
    q.edge = 0;  // the board's own texels: texel 0, palette entry 0
    gl->draw(0, &q, 1);
    EXPECT_EQ(at(0, 5, 5), 0u);
}

// The texel filter runs in the full quad program only: a plain batch drawn with the filter on
// still blends neighbouring texels.
TEST_F(GlTest, TexelFilterBlendsNeighbouringTexels) {
    std::vector<std::uint8_t> texels(256 * 16384, 0);
    for (int row = 0; row < 256; ++row) {
        // Columns alternate between entries 1 and 2, red and green, so a pixel that holds both
        // colours can only come from blending two neighbours.
        for (int col = 0; col < 256; ++col) texels[std::size_t(row) * 256 + col] = 1 + (col & 1);
    }
    gl->upload_texture_rows(texels.data(), 0, 255);
    GpuQuad q = rect(0, 0, 64, 64, 0);
    // Half a texel for each pixel: the quad is magnified twice, which puts pixel centres between
    // texel centres, where a filter has something to mix.
    for (int k = 0; k < 4; ++k) q.t[k] = {q.p[k].x / 2, q.p[k].y / 2};
    q.flags = 0x100;  // textured, mode 0
    auto mixed_in_row = [&] {
        gl->draw(0, &q, 1);
        gl->latch(0, 512);
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        gl->readback(px, &w, &h);
        int mixed = 0;
        // Looks at 56 pixels of row 10 and stays clear of the quad's left and right edges. With
        // the filter on, more than 20 of them must hold parts of both colours; with it off, none.
        for (int x = 4; x < 60; ++x) {
            const std::uint32_t c = rgb_of(px[std::size_t(10) * w + x]);
            mixed += (c & 0xFF0000) != 0 && (c & 0x00FF00) != 0;
        }
        return mixed;
    };
    EXPECT_EQ(mixed_in_row(), 0);
    VideoOptions o = options();
    o.texture_filter = true;
    gl->set_options(o, nullptr);
    EXPECT_GT(mixed_in_row(), 20);
}

TEST_F(GlTest, TextureBaseReadsFourteenBits) {
    std::vector<std::uint8_t> texture(0x400000, 0);
    // Texture rows are 256 bytes long. Row 0x12 is 18, so this is row 18 + 3 = 21 and byte 21 x
    // 256 + 5 = 5381.
    texture[0x12 * 256 + 3 * 256 + 5] = 2;  // row 3, column 5 of the page at row 0x12
    gl->upload_texture_rows(texture.data(), 0, 16383);
    GpuQuad q = rect(0, 0, 4, 4, 0);
    // The same point at each corner makes the whole quad read the one texel at column 5, row 3.
    // The halves keep the sample at the texel's centre, away from its borders.
    for (GpuQuad::Point& t : q.t) t = {5.5f, 3.5f};
    q.flags = 0x100;
    // Bit 14 is set on top of base row 0x12. A base read with more than fourteen bits would give
    // row 16402, past the last row, 16383, and miss the green texel.
    q.texture = 0x4012;
    gl->draw(0, &q, 1);
    EXPECT_EQ(at(0, 0, 0), kGreen);
}

TEST_F(GlTest, PresentFitsTheDisplayIntoTheWindow) {
    const GpuQuad all = rect(0, 0, 511, 511, 1);
    gl->draw(0, &all, 1);
    gl->latch(0, 400);
    // The picture is shown at 4:3 whatever its pixel count: 480 rows give 640 columns and (800 -
    // 640) / 2 = 80 black ones on each side. The plain ratio 512:400 would give about 614 columns.
    gl->resize(800, 480);
    gl->keep_window_picture = true;
    // The timer is shared and not reset in this test, so the count is compared with its value
    // before the present, not with 1.
    const std::uint32_t presents = g_call_timer.presents.load();
    gl->present(512, 400);
    EXPECT_EQ(g_call_timer.presents.load(), presents + 1);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(gl->read_window(px, &w, &h));
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 480);
    EXPECT_EQ(rgb_of(px[240 * w + 79]), 0u);  // 640 x 480 centred: 80 black columns each side
    EXPECT_EQ(rgb_of(px[240 * w + 80]), kRed);
    EXPECT_EQ(rgb_of(px[0 * w + 400]), kRed);
    EXPECT_EQ(rgb_of(px[479 * w + 719]), kRed);
    EXPECT_EQ(rgb_of(px[240 * w + 720]), 0u);

    int runs = 0;
    // The callback runs inside present(), once for each call, under the phase "overlay". By the
    // time present() returns the phase is empty again.
    EXPECT_TRUE(gl->set_overlay_callback([&] {
        ++runs;
        EXPECT_STREQ(g_call_timer.phase.load(), "overlay");
    }));
    gl->present(512, 400);
    EXPECT_EQ(runs, 1);
    EXPECT_STREQ(g_call_timer.phase.load(), "");
}

TEST_F(GlTest, FrameAheadFenceAndTimingValues) {
    gl->present(512, 400);
    EXPECT_TRUE(gl->has_fence());
    struct Case {
        bool limit;
        int flags;
        bool fence;
    };
    // Bit 0x04 brings the fence although the option is off. The last case has the option and bit
    // 0x04 both on, yet the added bit 0x80 wins and no fence is left. Each case starts a new back
    // end, so no fence carries over.
    for (Case c : {Case{false, 0, false}, Case{false, 0x04, true}, Case{true, 0x84, false}}) {
        VideoOptions o = options();
        o.frame_ahead_limit = c.limit;
        ASSERT_TRUE(start(o)) << error;
        gl->set_debug_flags(c.flags);
        gl->present(512, 400);
        gl->present(512, 400);
        EXPECT_EQ(gl->has_fence(), c.fence) << c.limit << " " << c.flags;
    }
    // Valid indices are 0 to 5, as in the array of six below. Values that do not exist read as -1,
    // which a measured time cannot be.
    EXPECT_EQ(gl->gpu_ms(6), -1.0);
    EXPECT_EQ(gl->gpu_ms(-1), -1.0);
    EXPECT_EQ(gl->last_swap_ms(), -1.0);
    // 77 and the fives are markers: a pop with nothing to report returns false and must leave both
    // outputs untouched.
    int frame = 77;
    double ms[6] = {5, 5, 5, 5, 5, 5};
    EXPECT_FALSE(gl->pop_gpu_frame(&frame, ms));
    EXPECT_EQ(frame, 77);
    EXPECT_EQ(ms[0], 5.0);

    // Timing on: frames are measured, reported once a later frame completed.
    gl->enable_gpu_timing(true);
    const GpuQuad q = rect(0, 0, 100, 100, 1);
    for (int i = 0; i < 4; ++i) {
        gl->draw(0, &q, 1);
        gl->latch(0, 400);
        gl->present(512, 400);
        gl->flush();
    }
    // The two presents made before timing was switched on are not counted, so the four frames of
    // the loop are numbered from 0.
    EXPECT_EQ(gl->presented_frames(), 4);
    EXPECT_GE(gl->last_swap_ms(), 0.0);
    // More presents give the results of the earlier frames time to arrive. The pop then hands out
    // the oldest measured frame first, number 0.
    for (int i = 0; i < 3; ++i) gl->present(512, 400);
    ASSERT_TRUE(gl->pop_gpu_frame(&frame, ms));
    EXPECT_EQ(frame, 0);
    EXPECT_GE(gl->gpu_frame_ms(), 0.0);
    double t = 0;
    EXPECT_TRUE(gl->pop_present_time(&frame, &t));
}

TEST_F(GlTest, ReadbackSizeAndTimedCallTrace) {
    VideoOptions o = options();
    o.scale = 2;
    o.margin = 86;
    ASSERT_TRUE(start(o)) << error;
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    EXPECT_TRUE(gl->readback(px, &w, &h));
    // Twice the page with its margins: (512 + 2 x 86) x 2 = 1368 columns and 512 x 2 = 1024 rows.
    EXPECT_EQ(w, 1368);
    EXPECT_EQ(h, 1024);
    EXPECT_EQ(px.size(), 1368u * 1024u);

    // At threshold 0 every timed call leaves its line: the pass's GL calls under its phase.
    g_call_timer.reset();
    g_call_timer.enabled = true;
    g_call_timer.threshold_ms = 0.0;
    g_call_timer.log_file = std::tmpfile();
    const GpuQuad q = rect(0, 0, 10, 10, 1);
    gl->draw(1, &q, 1);
    std::fclose(g_call_timer.log_file);
    // The trace is copied out before the reset, and the checks below work on the copy.
    const std::string text = g_call_timer.text;
    g_call_timer.reset();
    EXPECT_NE(text.find("glDrawArraysInstanced"), std::string::npos) << text;
    EXPECT_NE(text.find("phase polygons   object 1  data 96 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("glScissor"), std::string::npos);
    EXPECT_EQ(text.find("glDepthFunc"), std::string::npos);  // a state call, not timed
}

// --- init's failure texts, through test lookups ---

GLenum fake_status(GLenum) {
    return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
}
// Set by complete_status() and used up by out_of_memory(): together they stage a page target that
// checks as complete while the next error query reports that memory ran out.
bool g_after_status = false;
PFNGLCHECKFRAMEBUFFERSTATUSPROC g_real_status = nullptr;
PFNGLGETERRORPROC g_real_error = nullptr;
// Asks the driver, so the status itself is genuine, and arms the error for the next glGetError.
GLenum complete_status(GLenum target) {
    g_after_status = true;
    return g_real_status(target);
}
GLenum out_of_memory() {
    if (g_after_status) {
        // The error is reported once only. A caller that reads errors until none is left would
        // otherwise never finish.
        g_after_status = false;
        return GL_OUT_OF_MEMORY;
    }
    return g_real_error();
}
void small_max(GLenum pname, GLint* v) {
    *v = 0;
    // Half of the 16384 that init() asks for. Other queries answer 0 through this function.
    if (pname == GL_MAX_TEXTURE_SIZE) *v = 8192;
}
EGLBoolean no_initialize(EGLDisplay, EGLint*, EGLint*) {
    return EGL_FALSE;
}
EGLContext no_context(EGLDisplay, EGLConfig, EGLContext, const EGLint*) {
    return EGL_NO_CONTEXT;
}

// The driver's own entry point of a GL function.
void* real_gl(const char* name) {
    // eglGetProcAddress needs no current context, so tests can fetch the driver's functions before
    // init() has made one.
    auto get = reinterpret_cast<void* (*)(const char*)>(
        platform::GlContext::egl_symbol("eglGetProcAddress"));
    return get(name);
}

// A lookup that hands out `fake` for one name (null: missing) and the driver's for the others.
std::function<void*(const char*)> replacing(const char* replaced, void* fake) {
    // The name is captured as a pointer, not copied, so it must outlive the lookup. The callers
    // pass string literals.
    return [replaced, fake](const char* name) {
        return std::strcmp(name, replaced) == 0 ? fake : real_gl(name);
    };
}

// --- A page rebuild the driver refuses ---

int g_incomplete_checks = 0;  // framebuffer checks still to report incomplete
GLenum counted_status(GLenum target) {
    if (g_incomplete_checks > 0) {
        // Each refused check uses up one count, and at 0 the driver answers again. A test
        // therefore chooses how many checks in a row fail, counting from the next one.
        --g_incomplete_checks;
        return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    }
    return g_real_status(target);
}

TEST(GlBackendOptions, FailedRebuildFallsBackToThePreviousScaleOrIsLost) {
    // Must be set before init(), which already checks its page targets through counted_status()
    // and so through this pointer.
    g_real_status =
        reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(real_gl("glCheckFramebufferStatus"));
    GlBackend gl;
    gl.gl_lookup = replacing("glCheckFramebufferStatus", reinterpret_cast<void*>(&counted_status));
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    std::string error;
    ASSERT_TRUE(gl.init(nullptr, o, &error)) << error;
    std::vector<std::uint32_t> palette(0x8000, 0);
    palette[1] = kRed;
    gl.upload_palette(palette.data(), 0, 0x7FFF);
    o.scale = 4;
    o.look = 2;
    // One refusal spoils the new pages at scale 4, and the checks for the previous pages pass
    // again. The call reports failure, but the back end goes on at scale 1 and still draws with
    // the palette uploaded earlier.
    g_incomplete_checks = 1;
    EXPECT_FALSE(gl.set_options(o, &error));
    EXPECT_EQ(error, "OpenGL: the page targets could not be created");
    EXPECT_FALSE(gl.lost(nullptr));
    EXPECT_EQ(gl.page_width(), 512);
    const GpuQuad q = rect(0, 0, 50, 50, 1);
    gl.draw(0, &q, 1);
    gl.latch(0, 512);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(gl.readback(px, &w, &h));
    EXPECT_EQ(w, 512);
    EXPECT_EQ(rgb_of(px[40 * 512 + 40]), kRed);
    // The refused options go through on a second try now that no check fails: 512 x 4 = 2048
    // columns.
    EXPECT_TRUE(gl.set_options(o, &error));
    EXPECT_EQ(gl.page_width(), 2048);

    o.scale = 3;
    // A rebuild checks both of its pages even when the first has failed, so two refusals would
    // still leave the way back open. The third hits the old pages, and with neither set usable the
    // back end is lost.
    g_incomplete_checks = 3;  // both new pages and the first previous one
    EXPECT_FALSE(gl.set_options(o, &error));
    EXPECT_TRUE(gl.lost(&error));
    EXPECT_EQ(error, "OpenGL: the page targets could not be created");
    gl.shutdown();
}

// One way for init() to fail: arrange prepares a back end that is built but not yet initialized,
// and error_start is what the error text must begin with.
struct InitCase {
    const char* what;
    std::function<void(GlBackend&)> arrange;
    const char* error_start;
};

TEST(GlBackendInit, FailureTexts) {
    const InitCase cases[] = {
        {"a missing function",
         [](GlBackend& gl) { gl.gl_lookup = replacing("glCopyImageSubData", nullptr); },
         "OpenGL: missing functions"},
        {"small textures",
         [](GlBackend& gl) {
             gl.gl_lookup = replacing("glGetIntegerv", reinterpret_cast<void*>(&small_max));
         },
         "OpenGL: GL_MAX_TEXTURE_SIZE < 16384"},
        {"a broken body",
         [](GlBackend& gl) { gl.sources.overlay_frag = "void main() { this is not GLSL }"; },
         "GLSL compile error: "},
        {"an incomplete page target",
         [](GlBackend& gl) {
             gl.gl_lookup =
                 replacing("glCheckFramebufferStatus", reinterpret_cast<void*>(&fake_status));
         },
         "OpenGL: the page targets could not be created"},
        {"out of memory",
         [](GlBackend& gl) {
             gl.gl_lookup = [](const char* name) -> void* {
                 auto real = real_gl;
                 if (std::strcmp(name, "glCheckFramebufferStatus") == 0) {
                     g_real_status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(real(name));
                     return reinterpret_cast<void*>(&complete_status);
                 }
                 if (std::strcmp(name, "glGetError") == 0) {
                     g_real_error = reinterpret_cast<PFNGLGETERRORPROC>(real(name));
                     return reinterpret_cast<void*>(&out_of_memory);
                 }
                 return real(name);
             };
         },
         "OpenGL: the page targets could not be created"},
        {"no display",
         [](GlBackend& gl) {
             gl.egl_lookup = [](const char* name) -> void* {
                 if (std::strcmp(name, "eglInitialize") == 0)
                     return reinterpret_cast<void*>(&no_initialize);
                 return platform::GlContext::egl_symbol(name);
             };
         },
         "OpenGL: pixel format failed"},
        {"no context",
         [](GlBackend& gl) {
             gl.egl_lookup = [](const char* name) -> void* {
                 if (std::strcmp(name, "eglCreateContext") == 0)
                     return reinterpret_cast<void*>(&no_context);
                 return platform::GlContext::egl_symbol(name);
             };
         },
         "OpenGL 4.5 core context creation failed"},
    };
    for (const InitCase& c : cases) {
        // The changed lookups and sources belong to the object, so a new one for each case keeps
        // one fault from leaking into the next.
        auto gl = std::make_unique<GlBackend>();
        c.arrange(*gl);
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gl->init(nullptr, VideoOptions{}, &error)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind() with position 0 matches at the start only, so this is a prefix test. Text of the
        // driver's own may follow.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.what << ": " << error;
        if (std::strcmp(c.what, "a missing function") == 0) {
            EXPECT_EQ(err, "GL: missing glCopyImageSubData\n");
        }
        if (std::strcmp(c.what, "a broken body") == 0) {
            EXPECT_GT(error.size(), std::strlen(c.error_start));  // the log follows
        }
    }
}

TEST(GlBackendInit, AllProgramsBuildHeadless) {
    GlBackend gl;
    std::string error;
    ASSERT_TRUE(gl.init(nullptr, VideoOptions{}, &error)) << error;
    EXPECT_STREQ(gl.name(), "OpenGL 4.5");
    // A window size of zero must be accepted, and shutdown() must still work after it.
    gl.resize(0, 0);
    gl.shutdown();
}

}  // namespace

namespace {

// Seeded tilings of flat quads (corners in any rotation, as the rasterizer test draws them)
// light exactly the tiled pixels at every scale: finer rendering closes seams without growing
// the region.
class GlTiling : public ::testing::TestWithParam<int> {};

TEST_P(GlTiling, LightsExactlyTheTiledRegion) {
    const int scale = GetParam();
    GlBackend gl;
    VideoOptions o;
    o.scale = scale;
    o.smooth_output = false;
    std::string error;
    ASSERT_TRUE(gl.init(nullptr, o, &error)) << error;
    std::vector<std::uint32_t> palette(0x8000, 0);
    palette[1] = kWhite;
    gl.upload_palette(palette.data(), 0, 0x7FFF);
    // The seed includes the scale, so each scale gets its own tilings and a failing one can be
    // repeated.
    std::mt19937 rng(2024 + scale);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 6; ++round) {
        const int page = round & 1;
        // Starts from -60 up to 400 and 300 let tilings hang over the page's edges, so clipped
        // tiles are covered too.
        const int gx = pick(-60, 400), gy = pick(-60, 300);
        std::vector<int> cols = {gx}, rws = {gy};
        while (cols.back() < gx + 200) cols.push_back(cols.back() + pick(2, 40));
        while (rws.back() < gy + 150) rws.push_back(rws.back() + pick(2, 40));
        std::vector<GpuQuad> tiles;
        for (std::size_t i = 0; i + 1 < cols.size(); ++i) {
            for (std::size_t j = 0; j + 1 < rws.size(); ++j) {
                // Corners name the last pixel inside, so a tile ends one short of the next
                // boundary. Boundaries 10 and 15 give corners 10 and 14, and the neighbour starts
                // at 15.
                const int x0 = cols[i], x1 = cols[i + 1] - 1, y0 = rws[j], y1 = rws[j + 1] - 1;
                const int cw[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
                const int s = pick(0, 3);
                PolygonCommand c;
                // The corners keep their order round the tile and only the first one changes: s =
                // 1 starts at the top right and ends at the top left.
                for (int k = 0; k < 4; ++k) c.set_corner(k, cw[(s + k) & 3][0], cw[(s + k) & 3][1]);
                float dx[4], dy[4];
                fill_rule_nudge(c, dx, dy);
                GpuQuad q{};
                for (int k = 0; k < 4; ++k) {
                    // The half puts a corner at its pixel's centre, and the nudge, worked out from
                    // all four corners together, closes the gap to the next tile.
                    q.p[k] = {static_cast<float>(c.x(k)) + 0.5f + dx[k],
                              static_cast<float>(c.y(k)) + 0.5f + dy[k]};
                }
                q.flags = 0x400;
                q.palette = 1;
                tiles.push_back(q);
            }
        }
        gl.clear_margins(page);  // no margin: nothing
        // The pages alternate, so from the third round on they still hold an older tiling. A black
        // quad over the whole page hides it.
        const GpuQuad black = rect(0, 0, 511, 511, 0);
        gl.draw(page, &black, 1);
        gl.draw(page, tiles.data(), static_cast<int>(tiles.size()));
        gl.latch(page, 512);
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        gl.readback(px, &w, &h);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Whole division leads back to the arcade pixel: at scale 4 the columns 40 to 43
                // all belong to arcade column 10.
                const int ax = x / scale, ay = y / scale;
                // The last boundary is excluded because the final tile ends at back() - 1. Tiled
                // pixels left dark and lit pixels outside both count as wrong.
                const bool inside =
                    ax >= cols.front() && ax < cols.back() && ay >= rws.front() && ay < rws.back();
                if ((rgb_of(px[std::size_t(y) * w + x]) == kWhite) != inside) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "round " << round << " at scale " << scale;
    }
    gl.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Scales, GlTiling, ::testing::Values(1, 2, 4));

}  // namespace
