// Quad groups drawn by depth, the occluders in front of them, the cover grid, and the
// projection and rotation helpers.

#include "tests/interp/interp_fixture.h"

#include <cmath>
#include <limits>

namespace {

using Groups = InterpFixture;

// Squares of side 10 start 4 pixels apart, so neighbours overlap by 6. Two of them at the default
// place fill the box 100..114 by 100..110, and the occluder tests below lay their quads over or
// beside that box.
std::vector<GpuQuad> group_of(int n, float depth, float x = 100, float y = 100) {
    std::vector<GpuQuad> g;
    for (int i = 0; i < n; ++i) g.push_back(kit::square_quad(x + 4 * i, y, 10, depth));
    return g;
}

TEST_F(Groups, FarGroupsNeedEightQuadsAndTheGamesDepth) {
    // Both lower limits are inclusive and must hold together: 8 quads at 3000 are far, while 7
    // quads at 1e6 or 8 at 2999 are not. With is_krayle set, 300 is enough. The 1e30 row shows
    // that a huge depth is refused too.
    struct Case {
        std::uint8_t krayle;
        int count;
        float depth;
        bool far;
    } cases[] = {{0, 7, 1e6f, false}, {0, 8, 3000, true}, {0, 8, 2999, false},
                 {1, 8, 300, true},   {1, 8, 299, false}, {0, 8, 1e30f, false}};
    for (const Case& c : cases) {
        is_krayle = c.krayle;
        // The depth is looked up by object, so the entry of 0x20 at depth 1 must not decide for
        // 0x10. With the list emptied after the loop there is no depth to find, and even 100 quads
        // are not far.
        object_depths = {{0x10, c.depth}, {0x20, 1}};
        EXPECT_EQ(in.group_is_far(0x10, c.count), c.far) << c.count << " " << c.depth;
    }
    object_depths.clear();
    EXPECT_FALSE(in.group_is_far(0x10, 100));
}

TEST_F(Groups, CarGroupsAlwaysByDepthSceneGroupsFromTheirList) {
    std::vector<GpuQuad> car = group_of(3, 500);
    // No occluder and no far mark is given, yet the car flag alone brings draw_depth. In the
    // recorded arguments 3 is the number of quads and the 0 after it the number of occluders.
    in.draw_quad_group(0, nullptr, nullptr, 0, car.data(), nullptr, 3, true, false, 0);
    ASSERT_EQ(rec.ops(), std::vector<std::string>{"draw_depth"});
    const VideoCall& d = rec.calls[0];
    EXPECT_EQ(d.args, (std::vector<std::int64_t>{0, 3, 0, 1, 0}));
    // The ramp keeps the painting order: later quads nearer, every value in (0.05, 0.95].
    const std::vector<GpuQuad>& drawn = d.quads[0];
    float last = -1;
    for (const GpuQuad& q : drawn) {
        EXPECT_EQ(q.zp[3], 1.0f);
        EXPECT_GT(q.zp[2], last);
        EXPECT_GT(q.zp[2], 0.05f);
        EXPECT_LE(q.zp[2], 0.95f + 1e-5f);
        last = q.zp[2];
    }
    rec.clear();
    std::vector<GpuQuad> scene = group_of(4, 500), list = scene;
    // This group is marked far, but no ordinary quads come before it. Without an occluder a scene
    // group needs no depth test and goes out as a plain draw.
    in.draw_quad_group(1, nullptr, nullptr, 0, scene.data(), list.data(), 4, false, true, 4);
    EXPECT_EQ(rec.ops(), std::vector<std::string>{"draw"});
}

// 100 x 1.06 in single precision is 105.99999: an occluder of a group at 106, not at 105.
TEST_F(Groups, OccludersLieNearerByTheFactor) {
    std::vector<GpuQuad> quads = {kit::square_quad(95, 95, 30)};
    std::vector<std::array<float, 4>> depths = {{100, 100, 100, 100}};
    ordinary_runs = {{0, 1}};
    // The quad spans 95..125 and so covers the whole box of the group, which leaves the depth as
    // the only thing that decides between the two rounds.
    for (float nearest : {106.0f, 105.0f}) {
        rec.clear();
        std::vector<GpuQuad> g = group_of(2, nearest), list = g;
        in.draw_quad_group(0, quads.data(), depths.data(), 1, g.data(), list.data(), 2, false, true,
                           2);
        if (nearest == 106.0f) {
            ASSERT_EQ(rec.ops(), std::vector<std::string>{"draw_depth"});
            EXPECT_EQ(rec.calls[0].args[2], 1) << "one occluder";
        } else {
            EXPECT_EQ(rec.ops(), std::vector<std::string>{"draw"});
        }
    }
    // Shadows, quads with a zero depth and quads beside the box are no occluders.
    quads = {kit::square_quad(95, 95, 30), kit::square_quad(95, 95, 30),
             kit::square_quad(300, 300, 10)};
    // Each quad fails for one reason only. At 50 all are near enough for a group at 500, but the
    // first carries the flag 0x2000, the second has one corner at depth 0, and the third spans
    // 300..310, away from the box.
    quads[0].flags |= 0x2000;
    depths = {{50, 50, 50, 50}, {50, 0, 50, 50}, {50, 50, 50, 50}};
    ordinary_runs = {{0, 3}};
    in.collect_occluders(quads.data(), depths.data(), 3, quad_run_box(group_of(2, 500).data(), 2));
    EXPECT_TRUE(in.occluders.empty());
}

TEST_F(Groups, OccluderSearchStopsAt768) {
    // All 800 quads lie over the box and far in front of the group, so only the cap ends the
    // search, with 32 candidates left out.
    std::vector<GpuQuad> quads(800, kit::square_quad(95, 95, 30));
    std::vector<std::array<float, 4>> depths(800, {10, 10, 10, 10});
    ordinary_runs = {{0, 800}};
    in.collect_occluders(quads.data(), depths.data(), 800,
                         quad_run_box(group_of(2, 500).data(), 2));
    EXPECT_EQ(in.occluders.size(), 768u);
}

TEST_F(Groups, FarShadowsUnderNearerQuadsAreCovered) {
    std::vector<GpuQuad> quads = {kit::square_quad(-1100, 100, 300), kit::square_quad(200, 200, 40),
                                  kit::square_quad(400, 200, 40)};
    std::vector<std::array<float, 4>> depths = {
        {100, 100, 100, 100}, {100, 100, 100, 100}, {100, 0, 100, 100}};
    ordinary_runs = {{0, 3}};
    struct Case {
        const char* what;
        GpuQuad shadow;
        std::uint32_t object;
        float depth;
        bool covered;
    } cases[] = {
        {"far, under quad 1", kit::square_quad(210, 210, 10), 5, 4000, true},
        {"no object", kit::square_quad(210, 210, 10), 0, 4000, false},
        {"too near", kit::square_quad(210, 210, 10), 5, 2999, false},
        {"beside every quad", kit::square_quad(300, 300, 10), 5, 4000, false},
        {"x = -1000 tests column 0", kit::square_quad(-1005, 200, 10), 5, 4000, true},
        {"a quad with a zero depth covers nothing", kit::square_quad(410, 210, 10), 5, 4000, false},
        {"depth from the object list", kit::square_quad(210, 210, 10), 9, 0, true},
    };
    object_depths = {{9, 5000}};
    for (const Case& c : cases) {
        // Each case starts from an empty grid, so no cell filled for one shadow can answer for the
        // next.
        in.cover_grid_reset();
        ordinary_runs = {{0, 3}};
        EXPECT_EQ(in.far_quad_covered(c.shadow, c.object, c.depth, quads.data(), depths.data(), 3),
                  c.covered)
            << c.what;
    }
    // A NaN corner leads to no usable grid cell, and converting NaN to an integer is undefined in
    // C++. Object 5 at 4000 passes the other tests, so the corner alone must give the answer
    // false.
    GpuQuad nan = kit::square_quad(0, 0, 1);
    nan.p[0].x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(in.far_quad_covered(nan, 5, 4000, quads.data(), depths.data(), 3));
}

TEST(Rotations, ColumnsAndTransforms) {
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Column 0 turned 180 degrees: taken from b unchanged; the others blend.
    const double b[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
    double out[9];
    // A plain blend at 0.25 would put 1 - 0.25 x 2 = 0.5 in element 0 and shorten the axis; -1
    // shows that the opposed column was taken whole.
    lerp_matrix_columns(id, b, 0.25, out);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[4], 1);
    // 90 degrees about z at 0.5 is 45.
    const double z90[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    // Blending the elements would give 0.5 in element 0. The expected 0.7071 is the cosine of 45
    // degrees, which only a true rotation yields.
    interpolate_transform(id, z90, 0.5, out);
    EXPECT_NEAR(out[0], std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(out[3], std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(out[1], -std::sqrt(0.5), 1e-9);
    // A singular a, and a reflection, blend element by element.
    const double singular[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    interpolate_transform(singular, z90, 0.5, out);
    EXPECT_DOUBLE_EQ(out[1], -0.5);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    const double mirror[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
    interpolate_transform(id, mirror, 0.5, out);
    EXPECT_DOUBLE_EQ(out[0], 0.0);
    // w >= 0 always; a quaternion of nothing is the identity.
    const double turn[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
    EXPECT_GE(quaternion_of_rotation(turn)[0], 0.0);
    // 200 degrees about x: the branch for a large first element computes a negative w.
    const double c = std::cos(200 * M_PI / 180), s = std::sin(200 * M_PI / 180);
    const double x200[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    const std::array<double, 4> qx = quaternion_of_rotation(x200);
    EXPECT_GT(qx[0], 0.0);
    EXPECT_NEAR(qx[0] * qx[0] + qx[1] * qx[1], 1.0, 1e-12);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double bad[9] = {nan, nan, nan, nan, nan, nan, nan, nan, nan};
    EXPECT_EQ(quaternion_of_rotation(bad), (std::array<double, 4>{1, 0, 0, 0}));
    // The quaternion round trip.
    const std::array<double, 4> q = quaternion_of_rotation(z90);
    rotation_of_quaternion(q[0], q[1], q[2], q[3], out);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], z90[i], 1e-12) << i;
}

TEST_F(Groups, MoveByProjectionFailsWhole) {
    // A projection that places a point at (x, y) / z and fails for z below 1.
    in.project_hook = [](const PictureObject* o, const float p[3], float* sx, float* sy, float* z) {
        const double px = p[0] + (o ? o->position[0] : 0), pz = p[2] + (o ? o->position[2] : 0);
        if (pz < 1) return false;
        *sx = static_cast<float>(px * 100 / pz);
        *sy = static_cast<float>(p[1] * 100 / pz);
        *z = static_cast<float>(pz);
        return true;
    };
    PictureObject now, fit;
    now.point_count = 4;
    now.rotation[0] = now.rotation[4] = now.rotation[8] = 1;
    fit = now;
    now.position[0] = 10;
    std::vector<float> points = {0, 0, 50, 1, 0, 50, 1, 1, 50, 0, 1, 50};
    std::vector<float> screen(8, 0);
    const std::int16_t corners[4] = {0, 1, 2, 3};
    float delta[8] = {7, 7, 7, 7, 7, 7, 7, 7}, at_x[4], depth_now[4];
    // Point 0 now stands at x 10 and projects to 10 x 100 / 50 = 20; in the fit it projects to 0.
    // Half of the way back is -10 pixels.
    ASSERT_TRUE(
        in.move_by_projection(now, fit, points, screen, corners, 0.5f, delta, at_x, depth_now));
    EXPECT_FLOAT_EQ(delta[0], -10.0f);  // halfway back: 5 units at depth 50
    points[11] = 0.5f;                  // one corner's point behind the camera
    now.position[2] = 0;
    // The other three corners still project, so a version that wrote corner by corner would leave
    // some of the sevens changed. The caller may rely on delta being untouched after a failure.
    float untouched[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(
        in.move_by_projection(now, fit, points, screen, corners, 0.5f, untouched, at_x, depth_now));
    for (float v : untouched) EXPECT_EQ(v, 7.0f);
    // Index 4 is one past the last of the four points. The point at depth 0.5 is not named here,
    // so the index alone must cause the refusal.
    const std::int16_t outside[4] = {0, 1, 2, 4};
    EXPECT_FALSE(
        in.move_by_projection(now, fit, points, screen, outside, 0.5f, untouched, at_x, depth_now));
}

}  // namespace
