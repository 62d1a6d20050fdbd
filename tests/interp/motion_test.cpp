// The motions of quads without a trusted partner: object models with outliers, the model check,
// quads moved by the model, the box mapping, the edge samples and the corner grid, and the moves
// by projection. Each case runs the phases on tables made by hand.

#include "interp/prepare.h"
#include "tests/kit/interp/interp_scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One object (entry 0) over the box (0, 0)-(100, 100), and the new picture's quads.
struct Tables {
    QuadPairing p;
    PictureRecord now;
    std::vector<GpuQuad> quads_before;
    std::vector<PolygonSource> sources_before;
    PictureBefore before{&quads_before, &sources_before, nullptr, nullptr, true};
    PrepareFrame frame;
    Tables() {
        now.recording = 1;
        p.objects.resize(1);
        ObjectMotion& o = p.objects[0];
        o.plausible = 1;
        o.has_strays = 1;
        const float box[4] = {0, 0, 100, 100};
        std::copy(box, box + 4, o.box_now);
        std::copy(box, box + 4, o.box_before);
    }
    /// A quad of the object: kind, and its place before as the new place moved back by (dx, dy).
    void quad(const GpuQuad& q, std::uint8_t kind, float dx = 0, float dy = 0) {
        now.quads.push_back(q);
        PolygonSource s;
        s.id = 0x100 + 4 * now.sources.size();
        s.object = 0x8000;
        now.sources.push_back(s);
        p.key.push_back(s.id);
        p.command_kind.push_back(0);
        p.object_entry.push_back(0);
        p.match_kind.push_back(kind);
        p.match_prev.push_back(kind ? 0 : -1);
        GpuQuad g = q;
        for (GpuQuad::Point& c : g.p) c = {c.x - dx, c.y - dy};
        p.prev_geometry.push_back(kind ? g : GpuQuad{});
        p.prev_depth.push_back({0, 0, 0, 0});
        p.new_depth.push_back({0, 0, 0, 0});
    }
    PrepareArgs args() { return PrepareArgs{p, now, before, frame}; }
};

// 25 samples of dx = 5 + 0.02 x, dy = -3 on a grid over the object, and five outliers at their
// centroid 15 and 15 away.
void model_samples(ObjectMotion& o) {
    for (int i = 0; i < 25; ++i) {
        const float x = 25 * float(i % 5), y = 25 * float(i / 5);
        o.samples.push_back({x, y, 5 + 0.02f * x, -3});
    }
    for (int i = 0; i < 5; ++i) o.samples.push_back({50, 50, 6 + 15, -3 + 15});
}

TEST(ObjectModels, FiveOutliersAtTheCentroidStillGiveAModel) {
    Tables t;
    model_samples(t.p.objects[0]);
    phase_object_models(t.args());
    ASSERT_EQ(t.p.objects[0].has_model, 1);
    float dx, dy;
    motion_model_at(t.p.objects[0].model, 80, 20, &dx, &dy);
    EXPECT_NEAR(dx, 5 + 0.02 * 80, 1e-3);
    EXPECT_NEAR(dy, -3, 1e-3);
    // With fewer than 24 samples, or deforming, or without strays, no model.
    for (int what = 0; what < 3; ++what) {
        Tables u;
        model_samples(u.p.objects[0]);
        if (what == 0) u.p.objects[0].samples.resize(23);
        if (what == 1) u.p.objects[0].deforming = 1;
        if (what == 2) u.p.objects[0].has_strays = 0;
        phase_object_models(u.args());
        EXPECT_EQ(u.p.objects[0].has_model, 0) << what;
    }
}

TEST(ObjectModels, APlainQuadAgainstTheModelLosesItsPartnerAndAQuadWithoutMovesByIt) {
    Tables t;
    model_samples(t.p.objects[0]);
    phase_object_models(t.args());
    ASSERT_EQ(t.p.objects[0].has_model, 1);
    // Quad 0 moved as the model says near x = 20 (5.4); quad 1 moved 7 more than that (over 6).
    t.quad(kit::square_quad(20, 20, 10), 1, 5 + 0.02f * 25, -3);
    t.quad(kit::square_quad(20, 50, 10), 1, 5 + 0.02f * 25 + 7, -3);
    t.quad(kit::square_quad(60, 60, 10), 0);
    phase_model_check(t.args());
    EXPECT_EQ(t.p.match_kind[0], 1);
    EXPECT_EQ(t.p.match_kind[1], 0);
    EXPECT_EQ(t.p.match_prev[1], 0) << "the partner stays noted";
    phase_without_partner(t.args());
    ASSERT_EQ(t.p.match_kind[2], 2);
    for (int k = 0; k < 4; ++k) {
        const GpuQuad::Point c = t.now.quads[2].p[k];
        EXPECT_NEAR(c.x - t.p.prev_geometry[2].p[k].x, 5 + 0.02 * c.x, 1e-3) << k;
        EXPECT_NEAR(c.y - t.p.prev_geometry[2].p[k].y, -3, 1e-3) << k;
    }
}

// Each object's limit comes from the median centroid error of its own checked quads, the
// objects' quads interleaved: 0 has six small errors and one of 20 (limit 4 + 3 x 1), 1 has
// fewer than six quads, 2 a median above 0.01 x 200 + 0.75 (both without limit); a texture-
// coordinate match is not checked.
TEST(ErrorLimits, EachObjectByTheMedianOfItsOwnQuads) {
    Tables t;
    t.p.objects.resize(3, t.p.objects[0]);
    const float errors[3][7] = {
        {0, 20, 0, 1, 0, 1, 1}, {0, 50, 0, 0, 0, -1, -1}, {3, 3, 30, 3, 3, 3, -1}};
    for (int r = 0; r < 7; ++r)
        for (int e = 0; e < 3; ++e) {
            if (errors[e][r] < 0) continue;
            t.quad(kit::square_quad(20 + 5 * float(r), 30 + 10 * float(e), 8), 1, errors[e][r]);
            t.p.object_entry.back() = e;
        }
    t.quad(kit::square_quad(40, 40, 8), 5, 60);
    phase_error_limits(t.args());
    EXPECT_NEAR(t.p.objects[0].error_limit, 7, 1e-3);
    EXPECT_EQ(t.p.objects[1].error_limit, 1e30f);
    EXPECT_EQ(t.p.objects[2].error_limit, 1e30f);
    std::vector<int> refused;
    for (std::size_t i = 0; i < t.p.match_kind.size(); ++i)
        if (t.p.match_kind[i] == 4) refused.push_back(int(i));
    EXPECT_EQ(refused, std::vector<int>{3}) << "only object 0's quad of error 20";
}

TEST(WithoutPartner, ByTheBoxMappingOrTheEdgeSamples) {
    // The object's box moved 12 to the right: its quad without partner follows the box.
    Tables t;
    t.p.objects[0].box_before[0] -= 12;
    t.p.objects[0].box_before[2] -= 12;
    t.p.objects[0].has_strays = 1;
    t.quad(kit::square_quad(40, 40, 10), 0);
    phase_without_partner(t.args());
    ASSERT_EQ(t.p.match_kind[0], 2);
    EXPECT_FLOAT_EQ(t.now.quads[0].p[0].x - t.p.prev_geometry[0].p[0].x, 12);
    // Near the bottom edge, an object without box before, samples or model: the edge samples.
    Tables e;
    e.p.objects[0].plausible = 0;
    for (int i = 0; i < 12; ++i) e.p.scratch.edge_now.push_back({20 * float(i), 390, 0, -6});
    e.quad(kit::square_quad(100, 380, 10), 0);
    phase_without_partner(e.args());
    ASSERT_EQ(e.p.match_kind[0], 2);
    EXPECT_FLOAT_EQ(e.now.quads[0].p[2].y - e.p.prev_geometry[0].p[2].y, -6);
}

TEST(WithoutPartner, TwoCornersFoundInTheGridMoveTheQuadRigidly) {
    for (float turn : {0.1f, 0.5f}) {
        SCOPED_TRACE(turn);
        Tables t;
        t.p.objects[0].plausible = 0;
        GpuQuad q = kit::square_quad(200, 200, 40);
        t.quad(q, 0);
        // Corners 0 and 1 (40 apart) found in the grid: the quad before was turned by `turn`
        // about corner 0 and moved 5 to the left.
        const float c = std::cos(turn), s = std::sin(turn);
        t.p.corner_grid.insert(cell_key(q.p[0].x, q.p[0].y), {5, 0, 0, 0});
        const GpuQuad::Point b1 = {195 + 40 * c, 200 + 40 * s};
        t.p.corner_grid.insert(cell_key(q.p[1].x, q.p[1].y),
                               {q.p[1].x - b1.x, q.p[1].y - b1.y, 0, 0});
        phase_without_partner(t.args());
        ASSERT_EQ(t.p.match_kind[0], 2);
        // Corner 3 lies 40 below corner 0: turned with the quad when the turn is small
        // (|b| <= 0.3 |a|), else it moves as corner 0 does.
        const GpuQuad::Point b3 = t.p.prev_geometry[0].p[3];
        if (turn < 0.2f) {
            EXPECT_NEAR(b3.x, 195 - 40 * s, 0.05);
            EXPECT_NEAR(b3.y, 200 + 40 * c, 0.05);
        } else {
            EXPECT_NEAR(b3.x, 195, 1e-3);
            EXPECT_NEAR(b3.y, 240, 1e-3);
        }
    }
}

TEST(ByProjection, APlainQuadWithinThreeQuartersOfAPixelOfItsProjection) {
    for (float off : {0.5f, 1.0f}) {
        SCOPED_TRACE(off);
        Tables t;
        t.frame.options.interp3d = 1;
        t.now.objects.resize(1);
        t.p.object_pair = {0};
        t.p.object_fit.resize(1);
        t.quad(kit::square_quad(20, 20, 10), 1, 4, 0);
        t.now.sources[0].object_index = 1;
        const std::function<bool(std::size_t, float*)> project = [off](std::size_t, float* o) {
            for (int k = 0; k < 4; ++k) {
                o[2 * k] = -4 + off;
                o[2 * k + 1] = 0;
            }
            return true;
        };
        PrepareArgs a = t.args();
        a.project = &project;
        phase_by_projection(a);
        EXPECT_EQ(t.p.by_projection[0], off < 0.75f ? 1 : 0);
    }
}

}  // namespace
