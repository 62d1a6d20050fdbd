/*
 * Checks the arithmetic the back ends share, with no GPU involved: the order numbers ("places")
 * handed to quads, the shader parameters made from them, and the rectangle the picture fills in a
 * window. Places are handed out upwards from 1, can be reserved by occlude for a later draw, and
 * become depth values through the parameter functions. The parameter tests cover both depth
 * conventions, OpenGL's clip range of -1..1 and Vulkan's 0..1, and demand the same final depth
 * from both. Most expected values are exact, since an error of one step would change which quad
 * wins.
 */
#include "video/video_backend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A reservation moves the counter at once: occlude(5) takes places 1..5 and leaves the counter at
// 6. Draws then use up those places from the front without moving the counter.
TEST(PagePlaces, ReservationConsumedInOrderAndDroppedWhenTooSmall) {
    PagePlaces p;
    bool clear = false;
    EXPECT_EQ(p.occlude(5, &clear), 1);
    EXPECT_EQ(p.draw(2, &clear), 1);  // places 1, 2
    EXPECT_EQ(p.draw(3, &clear), 3);  // places 3..5
    EXPECT_EQ(p.reserved, 0);
    EXPECT_EQ(p.counter, 6);

    EXPECT_EQ(p.occlude(4, &clear), 6);
    // Five quads do not fit the four reserved places 6..9, so they get 10..14 from the counter.
    // The reservation must go as well, or the next draw would receive places below quads already
    // drawn.
    EXPECT_EQ(p.draw(5, &clear), 10);  // more than reserved: new places, reservation dropped
    EXPECT_EQ(p.reserved, 0);
    EXPECT_EQ(p.draw(2, &clear), 15);  // would have fitted the old reservation: new places too
    EXPECT_FALSE(clear);
}

TEST(PagePlaces, SkipOnlyWhenTheReservationHoldsThePlaces) {
    PagePlaces p;
    bool clear = false;
    p.occlude(6, &clear);
    // Neither call may move the cursor: zero places is nothing to skip, and seven is more than the
    // six reserved. The skip of 4 then leaves places 5 and 6 for the draw.
    p.skip(0);
    p.skip(7);
    EXPECT_EQ(p.cursor, 1);
    p.skip(4);
    EXPECT_EQ(p.cursor, 5);
    EXPECT_EQ(p.reserved, 2);
    EXPECT_EQ(p.draw(2, &clear), 5);
}

TEST(PagePlaces, OverflowRestartsAtOneAndAsksForADepthClear) {
    PagePlaces p;
    bool clear = false;
    p.counter = kMaxPlace - 10;
    // Ten places from kMaxPlace - 10 end at kMaxPlace - 1, so the counter may come to rest on
    // kMaxPlace without a clear. One further place no longer fits and restarts at 1.
    EXPECT_EQ(p.take(10, &clear), kMaxPlace - 10);  // the counter reaches 0x3FFFFF, no more
    EXPECT_FALSE(clear);
    EXPECT_EQ(p.counter, kMaxPlace);
    EXPECT_EQ(p.take(1, &clear), 1);
    EXPECT_TRUE(clear);
    // Lowered by hand so that the next check proves occlude raises the flag itself, and not that
    // take left it set.
    clear = false;
    p.counter = kMaxPlace;
    EXPECT_EQ(p.occlude(2, &clear), 1);
    EXPECT_TRUE(clear);
    EXPECT_EQ(p.counter, 3);
}

TEST(Params, PlacesBecomeExactDepths) {
    VideoOptions o;
    o.scale = 1;
    o.margin = 86;
    o.texture_filter = true;
    const Params d = draw_params(o, 7);
    // The page is 684 wide because the margin counts on both sides: 512 + 2 * 86. A place is
    // passed on with a half added, 7 becoming 7.5.
    EXPECT_EQ(d.pa[0], 1.0f);
    EXPECT_EQ(d.pa[1], 684.0f);
    EXPECT_EQ(d.pa[2], 0.0f);
    EXPECT_EQ(d.pb[0], 7.5f);
    // Window depth (ndc + 1) / 2 of the largest place is exact in 24 bits.
    const Params big = draw_params(o, kMaxPlace);
    EXPECT_EQ(big.pb[0], 4194303.5f);
    const Params m = under_mask_params(o, 10, 3);
    EXPECT_FLOAT_EQ(m.pb[2], 15 * kPlaceStep - 1.0f);
    EXPECT_EQ(m.pb[1], 0.0f);
    EXPECT_EQ(under_quad_params(o, 10, 2).pb[0], 13.5f);
    EXPECT_EQ(occluder_params(o).pb[3], 1.0f);
    EXPECT_EQ(depth_plane_params(o).pb[1], 2.0f);
    o.scale = 2;
    EXPECT_EQ(quad_pass_params(o).pa[2], 1.0f);
}

TEST(WindowFit, Cases) {
    struct Case {
        const char* what;
        int cw, ch, w, rows, margin;
        bool keep_aspect, integer_scale, narrow_request;
        float aspect;
        float left, top, width, height, u0, u1;
    };
    // In "4:3 in a wide window" the height limits: 900 * 4 / 3 = 1200 wide, leaving 200 on either
    // side. Integer scale takes whole multiples of the rows, 2 * 400 = 800 in 1024. It never goes
    // below one, so a window 300 high gets top (300 - 400) / 2 = -50. When the width does not fit,
    // it falls back to the plain fit, 300 x 225.
    const Case cases[] = {
        {"4:3 in a wide window", 1600, 900, 512, 400, 0, true, false, false, 1.3333334f, 200, 0,
         1200, 900, 0, 1},
        {"4:3 in a tall window", 800, 900, 512, 400, 0, true, false, false, 1.3333334f, 0, 150, 800,
         600, 0, 1},
        {"stretch fills even when narrow", 1000, 500, 512, 400, 86, false, false, true, 1.7777778f,
         0, 0, 1000, 500, 0, 1},
        {"narrow shows the centre", 1600, 900, 512, 400, 86, true, false, true, 1.7777778f, 200, 0,
         1200, 900, 86.0f / 684, 598.0f / 684},
        {"wide", 1600, 900, 512, 400, 86, true, false, false, 1.7777778f, 0, 0, 1600, 900, 0, 1},
        {"integer scale", 1280, 1024, 512, 400, 0, true, true, false, 1.3333334f, 106.66666f, 112,
         1066.6666f, 800, 0, 1},
        {"integer scale, window lower than the rows", 1000, 300, 512, 400, 0, true, true, false,
         1.3333334f, 233.33333f, -50, 533.3333f, 400, 0, 1},
        {"integer scale, too wide", 300, 1000, 512, 400, 0, true, true, false, 1.3333334f, 0, 387.5,
         300, 225, 0, 1},
    };
    for (const Case& c : cases) {
        VideoOptions o;
        o.margin = c.margin;
        o.keep_aspect = c.keep_aspect;
        o.integer_scale = c.integer_scale;
        o.aspect = c.aspect;
        const WindowFit f = fit_window(c.cw, c.ch, c.w, c.rows, o, c.narrow_request, false);
        EXPECT_NEAR(f.left, c.left, 0.01) << c.what;
        EXPECT_NEAR(f.top, c.top, 0.01) << c.what;
        EXPECT_NEAR(f.width, c.width, 0.01) << c.what;
        EXPECT_NEAR(f.height, c.height, 0.01) << c.what;
        EXPECT_NEAR(f.u0, c.u0, 1e-6) << c.what;
        EXPECT_NEAR(f.u1, c.u1, 1e-6) << c.what;
        // The picture's texture is 512 rows high whatever is shown, so 400 rows end at 0.78125.
        EXPECT_NEAR(f.v1, c.rows / 512.0f, 1e-6) << c.what;
    }
    VideoOptions o;
    o.margin = 86;
    EXPECT_TRUE(fit_window(100, 100, 512, 400, o, false, true).narrow);  // the display's flag
    // Without a margin there is nothing to cut off, so both narrow flags together have no effect.
    o.margin = 0;
    EXPECT_FALSE(fit_window(100, 100, 512, 400, o, true, true).narrow);
}

}  // namespace

// Vulkan takes clip z 0..1 as depth: places step by 2^-22 from 0, planes are unscaled, and a
// quad at place p lands at depth p / 2^22 as on OpenGL.
TEST(Params, VulkanDepthValues) {
    VideoOptions o;
    const Params d = draw_params(o, 7, kVkDepth);
    std::uint32_t bits = 0;
    // The bits are copied out to compare the step exactly: the exponent field of 0x34800000 is
    // 105, 105 - 127 = -22, and the mantissa is zero, which makes 2^-22.
    std::memcpy(&bits, &d.pb[1], 4);
    EXPECT_EQ(bits, 0x34800000u);
    EXPECT_EQ(d.pb[2], 0.0f);
    EXPECT_EQ((d.pb[0] + 0.0f) * d.pb[1] + d.pb[2], 7.5f / 4194304.0f);
    const Params gl = draw_params(o, 7);
    // OpenGL maps clip z to window depth by (z + 1) / 2. After that mapping the place must give
    // the very number Vulkan gets directly.
    EXPECT_EQ(((gl.pb[0] * gl.pb[1] + gl.pb[2]) + 1.0f) / 2.0f, 7.5f / 4194304.0f);
    const Params plane = depth_plane_params(o, kVkDepth);
    EXPECT_EQ(plane.pb[0], 0.0f);
    EXPECT_EQ(plane.pb[1], 1.0f);
    EXPECT_EQ(plane.pb[2], 0.0f);
    EXPECT_EQ(plane.pb[3], 2.0f);
    const Params occ = occluder_params(o, kVkDepth);
    EXPECT_EQ(occ.pb[1], kVkDepth.place_step);
    EXPECT_EQ(occ.pb[2], 0.0f);
    EXPECT_EQ(under_mask_params(o, 10, 3, kVkDepth).pb[2], 15.0f / 4194304.0f);
    EXPECT_EQ(under_quad_params(o, 10, 2, kVkDepth).pb[0], 13.5f);
}

// Vulkan's y grows down: the picture's top edge lies at 2 top / Ch - 1.
TEST(Params, PresentRectangleOnVulkanIsUpright) {
    VideoOptions o;
    WindowFit fit;
    fit.left = 80;
    fit.top = 60;
    fit.width = 640;
    fit.height = 480;
    // Left 80 of 800 gives 2 * 80 / 800 - 1 = -0.8, and the right edge 720 gives 0.8. Top 60 of
    // 600 gives -0.8 here but 0.8 on OpenGL, whose y grows upwards.
    const Params vk = present_params(fit, 800, 600, o, true);
    EXPECT_FLOAT_EQ(vk.pa[0], -0.8f);
    EXPECT_FLOAT_EQ(vk.pa[1], -0.8f);
    EXPECT_FLOAT_EQ(vk.pa[2], 0.8f);
    EXPECT_FLOAT_EQ(vk.pa[3], 0.8f);
    const Params gl = present_params(fit, 800, 600, o);
    EXPECT_FLOAT_EQ(gl.pa[1], 0.8f);
    EXPECT_FLOAT_EQ(gl.pa[3], -0.8f);
}
