// The preparation's pure geometry: shapes and turns of quads, bilinear places, box mapping and
// motion estimates from samples.

#include "interp/prepare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using P = GpuQuad::Point;

struct Square {
    P p[4];
};
Square square(float x, float y, float side, float turn = 0) {
    Square s;
    const float cx = x + side / 2, cy = y + side / 2;
    const float off[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    const float c = std::cos(turn), sn = std::sin(turn);
    for (int k = 0; k < 4; ++k) {
        const float ox = off[k][0] * side / 2, oy = off[k][1] * side / 2;
        s.p[k] = {cx + c * ox - sn * oy, cy + sn * ox + c * oy};
    }
    return s;
}

TEST(QuadGeometry, AreaWindingConvexityAndRectangles) {
    const Square s = square(0, 0, 10);
    const P reversed[4] = {s.p[3], s.p[2], s.p[1], s.p[0]};
    const P bow_tie[4] = {s.p[0], s.p[2], s.p[1], s.p[3]};
    EXPECT_EQ(quad_signed_area(s.p), 100);
    EXPECT_EQ(quad_signed_area(reversed), -100);
    EXPECT_EQ(quad_box_size(s.p), 20);
    EXPECT_TRUE(quad_convex(s.p));
    EXPECT_TRUE(quad_convex(reversed));
    EXPECT_FALSE(quad_convex(bow_tie));
    EXPECT_TRUE(quad_is_rectangle(s.p));
    const P slightly[4] = {{0, 0}, {10, 1.4f}, {10, 10}, {0, 10}};
    const P sloped[4] = {{0, 0}, {10, 1.6f}, {10, 10}, {0, 10}};
    EXPECT_TRUE(quad_is_rectangle(slightly));
    EXPECT_FALSE(quad_is_rectangle(sloped));
    EXPECT_FALSE(quad_is_rectangle(square(0, 0, 10, 0.3f).p));
}

TEST(QuadGeometry, OpaqueLargeLeavesOutShadowsAndSeeThroughTexels) {
    GpuQuad q{};
    const Square s = square(0, 0, 20);
    std::copy(s.p, s.p + 4, q.p);
    struct Case {
        std::uint32_t flags;
        float min_area;
        bool want;
    } cases[] = {{0x100, 400, true}, {0x100, 401, false}, {0x2100, 10, false},
                 {0x900, 10, false}, {0x800, 10, true},   {0x000, 400, true}};
    for (const Case& c : cases) {
        q.flags = c.flags;
        EXPECT_EQ(quad_opaque_large(q, c.min_area), c.want) << std::hex << c.flags;
    }
}

TEST(QuadGeometry, MeetsABoxByACornerInsideOrABoxPointInsideTheQuad) {
    const Square s = square(0, 0, 10);
    const float inside[4] = {5, 5, 20, 20};     // corner 2 lies inside
    const float covers[4] = {2, 2, 8, 8};       // the box lies inside the quad
    const float apart[4] = {11, 0, 20, 10};     // beside it
    const float touching[4] = {10, 0, 20, 10};  // the box's left edge on the quad's right edge
    EXPECT_TRUE(quad_meets_box(s.p, inside));
    EXPECT_TRUE(quad_meets_box(s.p, covers));
    EXPECT_FALSE(quad_meets_box(s.p, apart));
    EXPECT_TRUE(quad_meets_box(s.p, touching));
}

TEST(QuadGeometry, TurnedByFlipsAndEdgesBeyondAbout32Degrees) {
    const float pi = 3.14159265f;
    const Square s = square(0, 0, 10);
    EXPECT_FALSE(quad_turned(s.p, s.p));
    EXPECT_TRUE(quad_turned(s.p, square(0, 0, 10, pi / 4).p));
    EXPECT_FALSE(quad_turned(s.p, square(0, 0, 10, pi / 6).p));
    EXPECT_FALSE(quad_turned(square(0, 0, 3).p, square(0, 0, 3, pi / 2).p));
    const P flipped[4] = {s.p[1], s.p[0], s.p[3], s.p[2]};
    EXPECT_TRUE(quad_turned(s.p, flipped));
}

TEST(QuadGeometry, MovePlausibleWantsAMoveWithinTheLimitAndCornersTogether) {
    const Square s = square(0, 0, 100);
    Square moved = s;
    for (P& c : moved.p) c.x += 146;
    EXPECT_TRUE(quad_move_plausible(s.p, moved.p, 146, 100));
    EXPECT_FALSE(quad_move_plausible(s.p, moved.p, 145, 100));
    // Three corners stay, one moves 120: within the limit, but 90 from the mean (over 58).
    Square one = s;
    one.p[2].x += 120;
    EXPECT_FALSE(quad_move_plausible(s.p, one.p, 146, 100));
    Square nan = s;
    nan.p[0].x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(quad_move_plausible(s.p, nan.p, 146, 100));
}

TEST(QuadGeometry, BilinearInverseFindsEveryCornerAndFailsOnADegenerateQuad) {
    const P q[4] = {{10, 10}, {50, 14}, {46, 60}, {8, 40}};
    const float want[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) {
        float a = -1, b = -1;
        ASSERT_TRUE(quad_bilinear_inverse(q, q[k].x, q[k].y, &a, &b)) << k;
        EXPECT_NEAR(a, want[k][0], 1e-4) << k;
        EXPECT_NEAR(b, want[k][1], 1e-4) << k;
    }
    float a, b;
    ASSERT_TRUE(quad_bilinear_inverse(q, 30, 30, &a, &b));
    const P back = quad_bilinear_point(q, a, b);
    EXPECT_NEAR(back.x, 30, 1e-3);
    EXPECT_NEAR(back.y, 30, 1e-3);
    const P flat[4] = {{5, 5}, {5, 5}, {5, 5}, {5, 5}};
    EXPECT_FALSE(quad_bilinear_inverse(flat, 5, 5, &a, &b));
}

TEST(QuadGeometry, BoxMappingScalesOrShiftsANarrowBox) {
    const float now[4] = {100, 0, 200, 10}, before[4] = {50, 0, 250, 10};
    EXPECT_FLOAT_EQ(box_map_coordinate(now, before, 0, 150), 150);
    EXPECT_FLOAT_EQ(box_map_coordinate(now, before, 0, 125), 100);
    const float narrow[4] = {100, 0, 102, 10}, narrow_before[4] = {140, 0, 150, 10};
    EXPECT_FLOAT_EQ(box_map_coordinate(narrow, narrow_before, 0, 101), 101 + 44);
}

std::vector<MotionSample> grid_samples(int n, float spacing, float gx) {
    std::vector<MotionSample> s;
    for (int i = 0; i < n; ++i) {
        const float x = float(i % 4) * spacing, y = float(i / 4) * spacing;
        s.push_back({x, y, 10 + gx * x, -5});
    }
    return s;
}

TEST(MotionEstimates, NearestMotionUsesAGradientOnlyWhereSamplesSpread) {
    std::vector<std::pair<float, std::int32_t>> sel;
    float dx, dy;
    std::vector<MotionSample> none;
    EXPECT_FALSE(nearest_motion(none, 0, 0, 12, &dx, &dy, sel));
    // Three samples: their mean motion.
    std::vector<MotionSample> three = {{0, 0, 1, 0}, {50, 0, 3, 0}, {0, 50, 5, 3}};
    ASSERT_TRUE(nearest_motion(three, 100, 100, 12, &dx, &dy, sel));
    EXPECT_FLOAT_EQ(dx, 3);
    EXPECT_FLOAT_EQ(dy, 1);
    // Twelve samples over less than 12 pixels: the mean, no gradient.
    const std::vector<MotionSample> close = grid_samples(12, 3, 0.5f);
    ASSERT_TRUE(nearest_motion(close, 4.5f, 3, 12, &dx, &dy, sel));
    double mean = 0;
    for (const MotionSample& s : close) mean += s.dx / 12.0;
    EXPECT_NEAR(dx, mean, 1e-4);
    // Spread wide: the gradient reaches a place between them.
    const std::vector<MotionSample> wide = grid_samples(12, 40, 0.05f);
    ASSERT_TRUE(nearest_motion(wide, 30, 40, 12, &dx, &dy, sel));
    EXPECT_NEAR(dx, 10 + 0.05 * 30, 1e-3);
    EXPECT_NEAR(dy, -5, 1e-4);
    // Far outside, clamped to twice the largest motion plus 4.
    ASSERT_TRUE(nearest_motion(wide, 4000, 40, 12, &dx, &dy, sel));
    EXPECT_LE(dx, 2 * (10 + 0.05f * 120 + 5) + 4 + 1e-3f);
    // The nearest k only: a far sample of another motion is left out.
    std::vector<MotionSample> mixed = {{0, 0, 2, 0}, {1, 0, 2, 0}, {900, 900, 80, 0}};
    ASSERT_TRUE(nearest_motion(mixed, 0, 0, 2, &dx, &dy, sel));
    EXPECT_FLOAT_EQ(dx, 2);
    // NaN places are ordered last and never chosen before a real one.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<MotionSample> with_nan(40, MotionSample{nan, nan, 99, 99});
    with_nan.push_back({5, 5, 1, 1});
    ASSERT_TRUE(nearest_motion(with_nan, 5, 5, 1, &dx, &dy, sel));
    EXPECT_FLOAT_EQ(dx, 1);
}

// The index finds the same nearest samples as the scan of every sample, ties and NaN included,
// and so the same motion to the bit: seeded lists spread out, on a lattice (many equal
// distances), on one line, in a few heaps of copies, and with places not finite or far off;
// queries inside, outside and not finite.
TEST(MotionEstimates, TheIndexedQueryMatchesTheScanOfEverySample) {
    std::mt19937 rng(37);
    auto uniform = [&rng](float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    auto bits = [](float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    enum Layout { kSpread, kLattice, kLine, kHeaps, kHostile };
    NearestIndex index;
    std::vector<std::pair<float, std::int32_t>> linear, indexed;
    int gridded = 0;
    for (int round = 0; round < 60; ++round) {
        const auto layout = static_cast<Layout>(round % 5);
        const std::size_t n = std::size_t(round % 3 == 0 ? 4000 : 40 + 37 * round);
        std::vector<MotionSample> s(n);
        for (std::size_t i = 0; i < n; ++i) {
            MotionSample& m = s[i];
            m.dx = uniform(-40, 40);
            m.dy = uniform(-40, 40);
            switch (layout) {
                case kSpread:
                    m.x = uniform(0, 512), m.y = uniform(0, 400);
                    break;
                case kLattice:
                    m.x = float(i % 23) * 8, m.y = float(i / 23 % 17) * 8;
                    break;
                case kLine:
                    m.x = uniform(-100, 600), m.y = 390;
                    break;
                case kHeaps:
                    m.x = float(i % 5) * 100, m.y = 50;
                    break;
                case kHostile: {
                    const float odd[] = {nan, inf, -inf, 1e30f, 1.2e6f, uniform(0, 512)};
                    m.x = i % 7 == 0 ? odd[i % 6] : uniform(0, 512);
                    m.y = i % 11 == 0 ? odd[(i / 11) % 6] : uniform(0, 400);
                    break;
                }
            }
        }
        MotionSamples list(s);
        build_nearest_index(index, list);
        gridded += index.grid;
        for (int q = 0; q < 200; ++q) {
            float x = uniform(-300, 800), y = uniform(-300, 700);
            if (q % 50 == 1) x = nan;
            if (q % 50 == 2) y = 2e6f;
            if (q % 50 == 3) x = float(q % 23) * 8, y = 16;  // on a lattice point
            if (q % 50 == 4) x = 999000;  // nearer to the far places than to the others
            const int k = (q % 4 == 0) ? 1 : (q % 4 == 1 ? 3 : (q % 4 == 2 ? 12 : 30));
            float ldx = 0, ldy = 0, idx = 0, idy = 0;
            const bool lr = nearest_motion(s, x, y, k, &ldx, &ldy, linear);
            const bool ir = nearest_motion(list, index, x, y, k, &idx, &idy, indexed);
            SCOPED_TRACE(::testing::Message() << "round " << round << " query " << q);
            ASSERT_EQ(lr, ir);
            ASSERT_EQ(linear.size(), indexed.size());
            for (std::size_t i = 0; i < linear.size(); ++i)
                ASSERT_EQ(linear[i].second, indexed[i].second) << i;
            ASSERT_EQ(bits(ldx), bits(idx));
            ASSERT_EQ(bits(ldy), bits(idy));
        }
    }
    EXPECT_GE(gridded, 50) << "the lists long enough are indexed";
    // An index built over another list is not read.
    const MotionSamples other(std::vector<MotionSample>(100, MotionSample{1, 1, 7, 7}));
    float dx = 0, dy = 0;
    ASSERT_TRUE(nearest_motion(other, index, 1, 1, 12, &dx, &dy, indexed));
    EXPECT_FLOAT_EQ(dx, 7);
}

// A list rewritten in place keeps its storage and size, but not its index: every place mirrored
// and every motion changed, the queries answer for the new contents. A second index built over
// the same list takes it over (the first one's stamp no longer matches).
TEST(MotionEstimates, AnIndexIsNotReadOnceItsListChanged) {
    std::vector<MotionSample> s;
    for (int i = 0; i < 400; ++i) s.push_back({float(i % 20) * 10, float(i / 20) * 10, 1, 0});
    MotionSamples list(s);
    NearestIndex index, second;
    build_nearest_index(index, list);
    ASSERT_TRUE(index.grid);
    const MotionSample* storage = list.values().data();
    for (std::size_t i = 0; i < s.size(); ++i)
        list.set(i, {500 - s[i].x, 400 - s[i].y * 2, -float(i % 7), float(i % 5)});
    ASSERT_EQ(list.values().data(), storage);
    std::vector<std::pair<float, std::int32_t>> linear, indexed;
    auto same_as_scan = [&](const NearestIndex& g) {
        for (float x = 0; x <= 500; x += 25)
            for (float y = 0; y <= 400; y += 40) {
                float ldx, ldy, idx, idy;
                nearest_motion(list.values(), x, y, 12, &ldx, &ldy, linear);
                nearest_motion(list, g, x, y, 12, &idx, &idy, indexed);
                if (linear != indexed || ldx != idx || ldy != idy) return false;
            }
        return true;
    };
    EXPECT_TRUE(same_as_scan(index));
    build_nearest_index(second, list);
    EXPECT_NE(second.stamp, index.stamp);
    EXPECT_TRUE(same_as_scan(second));
    EXPECT_TRUE(same_as_scan(index));
}

TEST(MotionEstimates, TheModelFitsAnAffineMotion) {
    std::vector<MotionSample> s;
    for (int i = 0; i < 30; ++i) {
        const float x = float(i % 6) * 30, y = float(i / 6) * 30;
        s.push_back({x, y, 3 + 0.02f * x - 0.01f * y, 1 + 0.03f * y});
    }
    const MotionModel m = fit_motion_model(s.data(), s.size());
    float dx, dy;
    motion_model_at(m, 100, 50, &dx, &dy);
    EXPECT_NEAR(dx, 3 + 2 - 0.5, 1e-4);
    EXPECT_NEAR(dy, 1 + 1.5, 1e-4);
}

TEST(Conversions, OutOfRangeAndNanGiveTheLowestInteger) {
    const std::int32_t low = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(to_int32_x86(std::numeric_limits<double>::quiet_NaN()), low);
    EXPECT_EQ(to_int32_x86(1e30), low);
    EXPECT_EQ(to_int32_x86(-1e30), low);
    EXPECT_EQ(to_int32_x86(2147483648.0), low);
    EXPECT_EQ(to_int32_x86(-2147483648.0), low);
    EXPECT_EQ(to_int32_x86(-3.7), -3);
    EXPECT_EQ(to_int32_x86(2147483647.0), 2147483647);
    // The keys keep their real cells: a NaN or far corner falls in the cell of INT32_MIN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(cell_key(nan, 5.5f), 0x8000000000000005ull);
    EXPECT_EQ(cell_key(-1.5f, 1e30f), 0xFFFFFFFE80000000ull);
    // A cell is floor's: below zero, at the integers and at the ends of the range.
    const float edges[] = {-0.0f,         -0.5f,
                           -1.0f,         std::nextafter(-1.0f, -2.0f),
                           0.99999994f,   16777215.5f,
                           -16777215.5f,  8388609.5f,
                           2147483520.f,  2147483648.f,
                           -2147483648.f, -2147483904.f,
                           -1e-45f,       std::numeric_limits<float>::infinity()};
    for (const float v : edges) {
        const auto cell = static_cast<std::uint32_t>(to_int32_x86(std::floor(double(v))));
        EXPECT_EQ(cell_key(v, -v),
                  (std::uint64_t(cell) << 32) |
                      static_cast<std::uint32_t>(to_int32_x86(std::floor(-double(v)))))
            << v;
    }
    GpuQuad a{}, b{};
    a.t[0] = {nan, 0};
    b.t[0] = {-1e30f, 0};
    EXPECT_EQ(appearance_hash(a), appearance_hash(b));
}

}  // namespace
