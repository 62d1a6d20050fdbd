// The matching of quads between pictures: on the kit's seeded pairs against their truth, and on
// hand-made tables that each reach one rule of the matching.

#include "interp/prepare.h"
#include "tests/interp/interp_fixture.h"

#include <cmath>

namespace {

class Matching : public InterpFixture {
protected:
    /// The picture before flipped at vblank 0, the new one recorded into bank 1 and prepared.
    void prepare(const PictureRecord& before, const PictureRecord& now) {
        in.begin_picture(0);
        in.records[0] = before;
        in.end_picture(0, 0, 420, 400);
        in.begin_picture(1);
        in.records[1] = now;
        in.interp_prepare(1);
    }
    void prepare(const kit::InterpScene& s) { prepare(s.before.record, s.now.record); }
    const QuadPairing& p() const { return in.pairing; }
};

// Quads whose key is as often in the new picture as in the picture before.
bool same_count(const kit::InterpScene& s, std::size_t i) {
    const std::uint64_t id = s.now.record.sources[i].id;
    auto count = [id](const PictureRecord& r) {
        return std::count_if(r.sources.begin(), r.sources.end(),
                             [id](const PolygonSource& x) { return x.id == id; });
    };
    return count(s.now.record) == count(s.before.record);
}

struct PairCase {
    const char* what;
    kit::ScenePlan plan;
    float tolerance;  ///< of prev_geometry against the truth's corners before
};

class MatchingPairs : public Matching, public ::testing::WithParamInterface<PairCase> {};

TEST_P(MatchingPairs, QuadsMeetTheTruthsPartnersAndCorners) {
    const PairCase& c = GetParam();
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        kit::ScenePlan plan = c.plan;
        plan.seed = seed;
        const kit::InterpScene s = kit::make_scene(plan);
        prepare(s);
        const std::size_t n = s.now.record.quads.size();
        ASSERT_EQ(p().match_kind.size(), n);
        std::size_t met = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t j = s.partner[i];
            if (j < 0 || !same_count(s, i)) {
                EXPECT_NE(p().match_prev[i], j < 0 ? 0 : -2) << i;
                if (j < 0) {
                    EXPECT_EQ(p().match_kind[i], 0) << i;
                }
                continue;
            }
            const std::uint8_t kind = p().match_kind[i];
            ASSERT_TRUE(kind == 1 || kind == 3 || kind == 5) << i << " kind " << int(kind);
            ASSERT_EQ(p().match_prev[i], j) << i;
            for (int k = 0; k < 4; ++k) {
                const GpuQuad::Point t =
                    s.before.record.quads[std::size_t(j)].p[s.corner_of[i][std::size_t(k)]];
                EXPECT_NEAR(p().prev_geometry[i].p[k].x, t.x, c.tolerance) << i << " " << k;
                EXPECT_NEAR(p().prev_geometry[i].p[k].y, t.y, c.tolerance) << i << " " << k;
            }
            ++met;
        }
        EXPECT_GT(met, n / 2);
        EXPECT_EQ(in.worth_drawing, 1);
        EXPECT_EQ(in.found, met);
    }
}

kit::ScenePlan plan(int objects, int quads, bool turns, bool rotated, int dropped, int renumbered,
                    int duplicated) {
    kit::ScenePlan k;
    k.objects = objects;
    k.quads_per_object = quads;
    k.turns = turns;
    k.rotate_corners = rotated;
    k.dropped = dropped;
    k.renumbered = renumbered;
    k.duplicated = duplicated;
    return k;
}

const PairCase kPairs[] = {
    {"translations", plan(6, 16, false, false, 0, 0, 0), 0},
    {"turns", plan(6, 16, true, false, 0, 0, 0), 0.5f},
    {"rotated_corners", plan(5, 16, true, true, 0, 0, 0), 0.5f},
    {"drops_renumbered_duplicates", plan(6, 16, true, false, 7, 3, 3), 0.5f},
};

INSTANTIATE_TEST_SUITE_P(Pairs, MatchingPairs, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& i) {
                             return std::string(i.param.what);
                         });

}  // namespace
