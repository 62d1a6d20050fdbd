// The test kit's scene generator: the shadow, car-part and cut-out quads land in their own
// steps and flags, and the objects' points project onto the corners of their quads.

#include "tests/kit/interp/interp_scene.h"

#include <gtest/gtest.h>

namespace {

// Generates a pair of pictures from one plan that mixes the special quad kinds, then checks the
// records against each other. The first test walks the draw commands and compares each command's
// type with the quads it covers; the second follows a quad's source to its object and points and
// projects them back onto the corners. Both rely on this plan, so the counts they expect change
// with it.
kit::ScenePlan every_kind() {
    kit::ScenePlan contents;
    contents.objects = 4;
    contents.quads_per_object = 12;
    contents.seed = 3;
    contents.shadow_quads = 6;
    contents.car_quads = 8;
    contents.cutout_objects = 1;
    contents.points = true;
    contents.dropped = 3;
    contents.rotate_corners = true;
    return contents;
}

TEST(SceneGenerator, ShadowsAndTheCarHaveTheirOwnStepsAndCutoutsTheirFlags) {
    const kit::InterpScene scene = kit::make_scene(every_kind());
    for (const kit::ScenePicture* pic : {&scene.before, &scene.now}) {
        const PictureRecord& r = pic->record;
        int shadows = 0, cars = 0, ordinary = 0;
        for (const DrawCommand& c : r.commands) {
            // A command covers the quads from first up to, but not including, first + count.
            for (std::int32_t i = c.first; i < c.first + c.count; ++i) {
                const GpuQuad& q = r.quads[std::size_t(i)];
                if (c.type == DrawCommand::kShadows) {
                    EXPECT_TRUE(is_shadow_quad(q)) << i;
                }
                if (c.type == DrawCommand::kCarGroup) {
                    EXPECT_EQ(r.sources[std::size_t(i)].object, c.a[0]) << i;
                    EXPECT_FALSE(is_cutout_quad(q)) << i;
                }
                if (c.type == DrawCommand::kRun) {
                    // The check works both ways: in ordinary runs a quad of object 0x8000 must be
                    // a cut-out, and a quad of another object must not be.
                    EXPECT_EQ(is_cutout_quad(q), r.sources[std::size_t(i)].object == 0x8000u) << i;
                }
            }
            if (c.type == DrawCommand::kShadows) shadows += c.count;
            if (c.type == DrawCommand::kCarGroup) cars += c.count;
            if (c.type == DrawCommand::kRun) ordinary += c.count;
        }
        EXPECT_EQ(shadows, 6);
        EXPECT_EQ(cars, 8);
        // The three kinds must add up to the whole list, so a quad that no command draws shows up
        // as a shortfall.
        EXPECT_EQ(ordinary + shadows + cars, static_cast<int>(r.quads.size()));
    }
}

TEST(SceneGenerator, ThePointsOfAQuadProjectOntoItsCornersInBothPictures) {
    const kit::InterpScene scene = kit::make_scene(every_kind());
    int checked = 0;
    for (const kit::ScenePicture* pic : {&scene.before, &scene.now}) {
        const PictureRecord& r = pic->record;
        ASSERT_EQ(r.objects.size(), 4u);
        for (std::size_t i = 0; i < r.quads.size(); ++i) {
            const PolygonSource& s = r.sources[i];
            // An index of 0 means the quad has no object; others count from 1, hence the
            // subtraction below.
            if (s.object_index == 0) continue;
            const PictureObject& o = r.objects[std::size_t(s.object_index - 1)];
            EXPECT_EQ(o.object_address, s.object);
            for (int k = 0; k < 4; ++k) {
                ASSERT_GE(s.point[k], 0);
                ASSERT_LT(std::uint32_t(s.point[k]), o.point_count);
                // Point numbers are relative to the object's first_point, and each point takes
                // three floats in r.points.
                const std::size_t p = std::size_t(o.first_point + s.point[k]);
                ASSERT_EQ(r.point_valid[p], 1);
                float sx, sy, z;
                ASSERT_TRUE(kit::orthographic_point(&o, &r.points[3 * p], &sx, &sy, &z));
                EXPECT_EQ(sx, r.quads[i].p[k].x) << i << " " << k;
                EXPECT_EQ(sy, r.quads[i].p[k].y) << i << " " << k;
                EXPECT_EQ(z, s.depth[k]) << i << " " << k;
                ++checked;
            }
        }
    }
    // Guards against a test that passes by skipping: more than 320 corners, the equivalent of 40
    // quads in each of two pictures, must have been compared.
    EXPECT_GT(checked, 4 * 2 * 40);
    // A partner's corner and the new quad's corner are the same point of the object.
    for (std::size_t i = 0; i < scene.now.record.quads.size(); ++i) {
        // A negative partner means the quad has no counterpart in the picture before.
        const std::int32_t j = scene.partner[i];
        if (j < 0 || scene.now.record.sources[i].object_index == 0) continue;
        // The plan rotates corners, so corner k here may be another corner there; corner_of gives
        // the matching one.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(scene.now.record.sources[i].point[k],
                      scene.before.record.sources[std::size_t(j)].point[scene.corner_of[i][k]]);
    }
}

}  // namespace
