// The matching of quads between pictures: on the kit's seeded pairs against their truth, and on
// hand-made tables that each reach one rule of the matching.

#include "interp/prepare.h"
#include "tests/interp/interp_fixture.h"

#include <cmath>

namespace {

class Matching : public InterpFixture {
protected:
    // The inherited prepare_pair works on the fixture's own interpolator, so after this call p(),
    // in.quads_before and in.records[1] all describe the pair just prepared.
    void prepare(const PictureRecord& before, const PictureRecord& now) {
        prepare_pair(before, now);
    }
    void prepare(const kit::InterpScene& s) { prepare(s.before.record, s.now.record); }
    const QuadPairing& p() const { return in.pairing; }
};

// No partner: none found (0), or moved by estimated motions (2).
bool unpaired(std::uint8_t kind) {
    return kind == 0 || kind == 2;
}

// Quads whose key is as often in the new picture as in the picture before.
bool same_count(const kit::InterpScene& s, std::size_t i) {
    // The count is taken by id in both pictures. When a duplicated key appears a different number
    // of times, nothing tells which copy is missing, so the truth's partner cannot be demanded of
    // the matching.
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
    // The parameter is shared and constant, so the plan is copied and only its seed replaced. Six
    // seeds give six different scenes for each kind of change.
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
            // Quads without a partner in the truth, or with an uncertain one, are not counted as
            // met. A newcomer must also end up unpaired, so that it is not drawn as if it had
            // moved from somewhere.
            if (j < 0 || !same_count(s, i)) {
                EXPECT_NE(p().match_prev[i], j < 0 ? 0 : -2) << i;
                if (j < 0) {
                    EXPECT_TRUE(unpaired(p().match_kind[i])) << i;
                }
                continue;
            }
            const std::uint8_t kind = p().match_kind[i];
            // Three kinds count as a partner: 3 is a quad found by its look, 5 a piece matched
            // through texture coordinates, and 1 the other pairs, such as those that met by key.
            ASSERT_TRUE(kind == 1 || kind == 3 || kind == 5) << i << " kind " << int(kind);
            ASSERT_EQ(p().match_prev[i], j) << i;
            for (int k = 0; k < 4; ++k) {
                // prev_geometry follows the corner order of the new quad, not that of the old one.
                // corner_of says which old corner the new corner k came from, and the truth has to
                // be read through it.
                const GpuQuad::Point t =
                    s.before.record.quads[std::size_t(j)].p[s.corner_of[i][std::size_t(k)]];
                EXPECT_NEAR(p().prev_geometry[i].p[k].x, t.x, c.tolerance) << i << " " << k;
                EXPECT_NEAR(p().prev_geometry[i].p[k].y, t.y, c.tolerance) << i << " " << k;
            }
            ++met;
        }
        // Without this a scene whose quads were nearly all skipped above would pass while testing
        // nothing.
        EXPECT_GT(met, n / 2);
        EXPECT_EQ(in.worth_drawing, 1);
        // Since met leaves out the skipped quads, this equality also demands that none of them was
        // counted as found.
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

// A tolerance of 0 asks for exact corners where objects only shift; turned ones may differ by half
// a pixel. The labels become test names, where GoogleTest accepts no spaces, hence the
// underscores.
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

namespace {

// Hand-made pictures: each quad a square with its own id, object and depth.
struct Hand {
    // Builds a picture quad by quad, keeping quads and sources the same length so that index i
    // means the same quad in both. Each adding call returns the builder, which lets calls be
    // chained.
    PictureRecord r;
    Hand() { r.recording = 1; }
    Hand& quad(std::uint64_t id, const GpuQuad& q, std::uint32_t object = 0x100, float z = 500) {
        r.quads.push_back(q);
        PolygonSource s;
        s.id = id;
        s.object = object;
        for (float& d : s.depth) d = z;
        r.sources.push_back(s);
        return *this;
    }
    Hand& square(std::uint64_t id, float x, float y, float side, std::uint32_t object = 0x100) {
        return quad(id, kit::square_quad(x, y, side), object);
    }
    // The one run takes its length from the quads added so far, so this must be called after the
    // last of them. Tests that need other commands replace them in the returned copy.
    PictureRecord done() {
        r.commands = {{DrawCommand::kRun, 0, static_cast<std::int32_t>(r.quads.size()), {}}};
        return r;
    }
};

GpuQuad moved(GpuQuad q, float dx, float dy) {
    for (GpuQuad::Point& c : q.p) c = {c.x + dx, c.y + dy};
    return q;
}

struct MoveCase {
    const char* what;
    std::uint64_t id;  ///< bit 0: no source
    float side;
    float dx;
    bool accepted;
};

TEST_F(Matching, TheMoveLimitGrowsWithTheQuadsSize) {
    // Size here is width plus height, so a square of side 10 has size 20. A move exactly at the
    // limit still passes, as 48 does for size 20. A quad without a source has only its look to go
    // by and is held much tighter: 10 passes and 10.5 does not.
    const MoveCase cases[] = {
        {"size 20 moved 60 (limit 48)", 0x1000, 10, 60, false},
        {"size 20 moved 48", 0x1000, 10, 48, true},
        {"size 200 moved 196", 0x1000, 100, 196, true},
        {"size 200 moved 201", 0x1000, 100, 201, false},
        {"no source, size 30, moved 10", 0x1001, 15, 10, true},
        {"no source, size 30, moved 10.5", 0x1001, 15, 10.5f, false},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // One quad per picture leaves no neighbours to supply motion samples and no group of
        // three, so a refusal by the move limit stays final and can be seen in the result.
        Hand before, now;
        before.square(c.id, 100, 100, c.side);
        now.quad(c.id, moved(kit::square_quad(100, 100, c.side), c.dx, 0));
        prepare(before.done(), now.done());
        EXPECT_EQ(p().match_prev[0], c.accepted ? 0 : -1);
        if (c.accepted) {
            EXPECT_EQ(p().match_kind[0], 1);
        } else {
            EXPECT_TRUE(unpaired(p().match_kind[0]));
        }
    }
}

TEST_F(Matching, ACornerAwayFromTheMeanMotionIsRefusedAndKeptForASecondChance) {
    Hand before, now;
    before.square(0x2000, 100, 100, 50);
    GpuQuad q = kit::square_quad(100, 100, 50);
    // Only corner 2 moves, by 120, which makes the mean motion 120 / 4 = 30. That corner is then
    // 90 away from the mean and the other three are 30 away, so the quad does not move as one
    // piece.
    q.p[2].x += 120;
    now.quad(0x2000, q);
    prepare(before.done(), now.done());
    EXPECT_EQ(p().match_prev[0], -1);
    ASSERT_EQ(p().scratch.rejected.size(), 1u);
    EXPECT_EQ(p().scratch.rejected[0].quad_before, 0);
}

TEST_F(Matching, AQuadGrownAboutItsCentreIsAcceptedByScaling) {
    Hand before, now;
    before.square(0x3000, 175, 175, 50);  // size 100
    // The square grows from 175..225 to 100..300 about the centre 200. Opposite corners move 75
    // pixels in x and y in opposite directions, so the mean motion is 0 although every corner has
    // moved.
    now.square(0x3000, 100, 100, 200);    // size 400, the same centre
    prepare(before.done(), now.done());
    EXPECT_EQ(p().match_kind[0], 1);
    // The move tests alone refuse it: its corners lie 150 from their mean motion.
    EXPECT_FALSE(quad_move_plausible(in.quads_before[0].p, in.records[1].quads[0].p, 1e9f, 100));
}

TEST_F(Matching, CornersNamedFromAnotherCornerMeetTheirOwn) {
    Hand before, now;
    GpuQuad q = kit::square_quad(100, 100, 20);
    before.quad(0x4000, q);
    GpuQuad r = moved(q, 5, 3);
    GpuQuad turned = r;
    for (int k = 0; k < 4; ++k) {
        // Position and texture coordinate shift together, so the quad looks the same and only the
        // naming starts one corner later. New corner 0 lies at (125, 103) and belongs to old
        // corner 1 at (120, 100); pairing equal indices would make the square appear to turn by a
        // quarter.
        turned.p[k] = r.p[(k + 1) & 3];
        turned.t[k] = r.t[(k + 1) & 3];
    }
    now.quad(0x4000, turned);
    prepare(before.done(), now.done());
    ASSERT_EQ(p().match_kind[0], 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(p().prev_geometry[0].p[k].x, q.p[(k + 1) & 3].x) << k;
        EXPECT_EQ(p().prev_geometry[0].p[k].y, q.p[(k + 1) & 3].y) << k;
    }
}

TEST_F(Matching, DuplicatedKeysMeetInOrderOnlyWhenTheirCountStays) {
    // With three copies in both pictures the first meets the first and so on, from 100 to 104, 130
    // to 134 and 160 to 164. With two left, any of the three may be the one that went, and a wrong
    // guess would move quads 30 pixels astray, so none is paired.
    for (int now_count : {3, 2}) {
        SCOPED_TRACE(now_count);
        Hand before, now;
        for (int d = 0; d < 3; ++d) before.square(0x5000, 100 + 30 * float(d), 100, 10);
        for (int d = 0; d < now_count; ++d) now.square(0x5000, 104 + 30 * float(d), 100, 10);
        prepare(before.done(), now.done());
        for (int d = 0; d < now_count; ++d)
            EXPECT_EQ(p().match_prev[std::size_t(d)], now_count == 3 ? d : -1) << d;
    }
}

TEST_F(Matching, AppearanceFindsOnlyALargeUniqueLook) {
    struct Case {
        const char* what;
        float side;
        int copies;
        bool found;
    } cases[] = {
        {"size 96", 48, 1, true}, {"size 95", 47.5f, 1, false}, {"two alike", 48, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hand before, now;
        // The new ids do not occur in the picture before, so the key cannot help and only the look
        // is left. It needs a size of at least 96, and it must be unique: the second copy, 200
        // pixels further on, makes the choice ambiguous and neither is taken.
        before.square(0x6000, 100, 100, c.side);
        for (int d = 0; d < c.copies; ++d)
            now.square(0x7000 + 4 * std::uint64_t(d), 110 + 200 * float(d), 100, c.side);
        prepare(before.done(), now.done());
        if (c.found) {
            EXPECT_EQ(p().match_kind[0], 3);
        } else {
            EXPECT_TRUE(unpaired(p().match_kind[0]));
        }
    }
}

TEST_F(Matching, TheFirstPictureAndAnEmptyOneAreNotWorthDrawing) {
    Hand now;
    // Eighty quads are more than the 64 that worth_drawing asks for, so the missing picture before
    // is the only reason for the refusal.
    for (int i = 0; i < 80; ++i) now.square(0x8000 + 4 * std::uint64_t(i), 5 * float(i), 10, 4);
    // This does by hand what prepare does for a pair, but hands over one picture: the bank is
    // begun, its record filled, and only then prepared. Nothing may be looked for or written to
    // the pairing tables.
    in.begin_picture(1);
    in.records[1] = now.done();
    in.interp_prepare(1);  // no picture before
    EXPECT_TRUE(p().match_kind.empty());
    EXPECT_EQ(in.worth_drawing, 0);
    EXPECT_EQ(in.looked_for, 0u);
}

TEST_F(Matching, WorthDrawingWantsSixtyFourLookedForAndHalfOfThemFound) {
    struct Case {
        int looked, found;
        bool worth;
    } cases[] = {{100, 49, false}, {100, 50, true}, {63, 63, false}, {64, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.looked << " " << c.found);
        Hand before, now;
        for (int i = 0; i < c.looked; ++i) {
            const float x = 12 * float(i % 40), y = 12 * float(i / 40);
            // The ones not to be found have new ids.
            const std::uint64_t id = 0x10000 + 4 * std::uint64_t(i);
            // Squares of side 8 have size 16, far below the 96 that finding by look requires.
            // Those with changed ids therefore stay lost, and found comes out as exactly the
            // number planned.
            before.square(id, x, y, 8);
            now.square(i < c.found ? id : id + 0x100000, x + 3, y + 2, 8);
        }
        prepare(before.done(), now.done());
        EXPECT_EQ(in.looked_for, std::uint64_t(c.looked));
        EXPECT_EQ(in.found, std::uint64_t(c.found));
        EXPECT_EQ(in.worth_drawing, c.worth ? 1 : 0);
    }
}

TEST_F(Matching, CornersOnOnePixelMoveTogetherUnlessTheirDepthsDiffer) {
    for (float z : {500.0f, 502.0f}) {
        SCOPED_TRACE(z);
        Hand before, now;
        // Two quads whose new corners meet on the pixel (124, 100): one moved 4, the other 6
        // to the right.
        const GpuQuad b = kit::square_quad(118, 100, 20);
        before.square(0x20000, 100, 100, 20).quad(0x20004, b, 0x100, z);
        now.quad(0x20000, moved(kit::square_quad(100, 100, 20), 4, 0))
            .quad(0x20004, moved(b, 6, 0), 0x100, z);
        prepare(before.done(), now.done());
        ASSERT_EQ(p().match_kind[0], 1);
        ASSERT_EQ(p().match_kind[1], 1);
        const float d0 = in.records[1].quads[0].p[1].x - p().prev_geometry[0].p[1].x;
        const float d1 = in.records[1].quads[1].p[0].x - p().prev_geometry[1].p[0].x;
        EXPECT_EQ(d0, 4);
        // At equal depth the second quad's corner takes over the motion of the first, so its place
        // before becomes 120 instead of 118. Halfway, both corners then lie at 122 and the seam
        // stays closed. Depths 500 and 502 mean two separate surfaces, and each keeps its own
        // motion.
        EXPECT_EQ(d1, z == 500 ? 4 : 6);
    }
}

TEST_F(Matching, HostileCommandsAndSourcesStayInTheirTables) {
    Hand before, now;
    for (int i = 0; i < 8; ++i) {
        before.square(0x30000 + 4 * std::uint64_t(i), 20 * float(i), 10, 8);
        now.square(0x30000 + 4 * std::uint64_t(i), 20 * float(i) + 2, 10, 8);
    }
    PictureRecord r = now.done();
    // Each range is cut to the eight quads. -5 with 8 leaves quads 0 to 2, the car group keeps 6
    // and 7, and the last two commands cover nothing. First plus count exceeds 32 bits in two of
    // them, so a sum in that width would overflow before it could be compared.
    r.commands = {{DrawCommand::kShadows, -5, 8, {}},
                  {DrawCommand::kCarGroup, 6, 0x7FFFFFFF, {}},
                  {DrawCommand::kRun, 0x7FFFFFF0, 0x7FFFFFF0, {}},
                  {DrawCommand::kRun, -2147483647 - 1, -1, {}}};
    // Quads 5 to 7 now have no entry in sources, and reading one would run past the end of the
    // vector. Bit 0 of their key marks them as having none.
    r.sources.resize(5);  // three quads without a source
    prepare(before.done(), r);
    const std::vector<std::uint8_t> kinds = {1, 1, 1, 0, 0, 0, 2, 2};
    EXPECT_EQ(p().command_kind, kinds);
    EXPECT_EQ(p().match_kind.size(), 8u);
    for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(p().key[i] & 1, 1u) << i;
}

}  // namespace

namespace {

// Plain quads of one object all moving 10 to the right, and a quad of another object of size 24.5
// whose corner 2 moves 50 (beyond its first limit of 49) while the others move so that their
// mean motion is `mean`.
struct RetryCase {
    float mean;
    bool accepted;
};
class Retries : public Matching, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, ARefusedQuadIsRetriedAgainstTheNearbySamples) {
    Hand before, now;
    for (int i = 0; i < 48; ++i) {
        const float x = 100 + 14 * float(i % 8), y = 100 + 14 * float(i / 8);
        before.square(0x40000 + 4 * std::uint64_t(i), x, y, 10);
        now.square(0x40000 + 4 * std::uint64_t(i), x + 10, y, 10);
    }
    GpuQuad q = kit::square_quad(150, 130, 12.25f);
    before.quad(0x50000, q, 0x200);
    // Solves (50 + 3 x others) / 4 = mean: 23.3 for a mean of 30 and 36.7 for 40. Corner 2 moves
    // 50 in both cases, so the first pass refuses the quad either way and only the retry tells
    // them apart.
    const float others = (4 * GetParam().mean - 50) / 3;
    for (int k = 0; k < 4; ++k) q.p[k].x += k == 2 ? 50 : others;
    now.quad(0x50000, q, 0x200);
    prepare(before.done(), now.done());
    // The quad has to be refused first, or the test would not reach the retry at all. The 48 plain
    // pairs leave twelve samples, and all of them say 10 to the right.
    ASSERT_EQ(p().scratch.rejected.size(), 1u);
    EXPECT_EQ(p().scratch.samples.size(), 12u);
    EXPECT_EQ(p().match_kind[48] == 1, GetParam().accepted);
    EXPECT_EQ(p().match_prev[48], GetParam().accepted ? 48 : -1);
}

// |30 - 10| <= 0.45 x 10 + 16 = 20.5; |40 - 10| is not.
INSTANTIATE_TEST_SUITE_P(MeanMotion, Retries,
                         ::testing::Values(RetryCase{30, true}, RetryCase{40, false}));

TEST_F(Matching, AGroupOfThreeRefusedQuadsOfOneObjectIsRetriedTogether) {
    for (int group : {2, 3}) {
        SCOPED_TRACE(group);
        Hand before, now;
        // Size 20 quads that all moved 60 (limit 48): refused, then found as a group.
        for (int i = 0; i < group; ++i) {
            // The squares stand 60 apart and move by 60, so each new one lies exactly where its
            // right-hand neighbour was. Pairing by place would give i + 1; the expected i shows
            // that the ids still lead once the group is accepted.
            before.square(0x60000 + 4 * std::uint64_t(i), 100 + 60 * float(i), 100, 10);
            now.square(0x60000 + 4 * std::uint64_t(i), 160 + 60 * float(i), 100, 10);
        }
        prepare(before.done(), now.done());
        for (int i = 0; i < group; ++i)
            EXPECT_EQ(p().match_prev[std::size_t(i)], group >= 3 ? i : -1) << i;
    }
}

}  // namespace

namespace {

// Turns the square about its own centre, which keeps its area. The default of 0.2 radians is
// enough to make no edge parallel to an axis, and squares left upright give no fill index.
GpuQuad turned_square(float x, float y, float side, float turn = 0.2f) {
    GpuQuad q = kit::square_quad(x, y, side);
    const float cx = x + side / 2, cy = y + side / 2, c = std::cos(turn), s = std::sin(turn);
    for (GpuQuad::Point& p : q.p) {
        const float ox = p.x - cx, oy = p.y - cy;
        p = {cx + c * ox - s * oy, cy + s * ox + c * oy};
    }
    return q;
}

// A column of turned squares near the left edge moving 30 to the left, and one quad before of
// their object that the new picture lacks.
struct CarryCase {
    const char* what;
    float x, side;
    bool carried;
};
class Carrying : public Matching, public ::testing::WithParamInterface<CarryCase> {
protected:
    // The leaving quad is quad 0 of the picture before and is missing from the new one, so new
    // quad i was old quad i + 1. The column shares its object and supplies the motion of -30. A
    // turned square of side 8 is about 9.43 high, so the step of 9.5 keeps the squares from
    // overlapping.
    void two_pictures(float x, float side, bool rectangles = false) {
        Hand before, now;
        before.quad(0x70000, turned_square(x, 200, side));
        for (int i = 0; i < 40; ++i) {
            const float y = 10 + 9.5f * float(i);
            const GpuQuad q = rectangles ? kit::square_quad(70, y, 8) : turned_square(70, y, 8);
            before.quad(0x70004 + 4 * std::uint64_t(i), q);
            now.quad(0x70004 + 4 * std::uint64_t(i), moved(q, -30, 0));
        }
        prepare(before.done(), now.done());
    }
};

TEST_P(Carrying, AQuadBeforeLeavingPastTheLeftEdgeIsCarried) {
    const CarryCase& c = GetParam();
    two_pictures(c.x, c.side);
    ASSERT_GE(p().fill_index, 0);
    ASSERT_EQ(p().carried.size(), c.carried ? 1u : 0u);
    if (!c.carried) return;
    const CarriedQuad& q = p().carried[0];
    // The target is where the quad would stand in the new picture, after the full motion of 30,
    // not its place halfway.
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(q.target[2 * k], in.quads_before[0].p[k].x - 30) << k;
        EXPECT_FLOAT_EQ(q.target[2 * k + 1], in.quads_before[0].p[k].y) << k;
    }
    EXPECT_EQ(q.order_place, 0);
}

// From x 5 the quad reaches -25 and crosses the edge; from x 40 it ends at about 10 and is still
// on the screen. The side 15.81 gives an area of 249.96, just short of 250, so that quad is left
// behind although it too passes the edge.
const CarryCase kCarries[] = {{"leaving", 5, 30, true},
                              {"staying_on_the_screen", 40, 30, false},
                              {"area_250", 5, 15.81f, false}};

INSTANTIATE_TEST_SUITE_P(Quads, Carrying, ::testing::ValuesIn(kCarries),
                         [](const ::testing::TestParamInfo<CarryCase>& i) {
                             return std::string(i.param.what);
                         });

TEST_F(Carrying, RectanglesGiveNoFillIndexAndCarryNothing) {
    // The same quad leaves in the same way as in the carried case; only the column is upright now.
    // That alone must prevent the fill index and with it the carrying.
    two_pictures(5, 30, true);
    EXPECT_EQ(p().fill_index, -1);
    EXPECT_TRUE(p().carried.empty());
}

// The carried-quads log counts from the paired marks and the insertion table, which it must
// find built for this picture also when there is no fill index.
TEST_F(Carrying, TheLogAtFillIndexMinusOneCountsThisPicturesMarks) {
    // Zero does not switch this log off: the line for picture 0 is expected below. The option has
    // to be set before the pictures are prepared, since the line is written during that call.
    in.options.interp_log = 0;
    testing::internal::CaptureStderr();
    two_pictures(5, 30, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IPG 0: 41 quads before, 1 of the 3D world not found again, 1 plain with a "
                       "place in the order, 1 at the edge, 0 large; taken along 0"),
              std::string::npos)
        << err;
}

}  // namespace

namespace {

// A large quad drawn before a moving group in the picture before and after it now is drawn
// again over the group; one drawn before it in both pictures is not.
TEST_F(Matching, AQuadNowDrawnAfterAGroupItCoveredBeforeIsUncovered) {
    for (bool reordered : {true, false}) {
        SCOPED_TRACE(reordered);
        Hand before, now;
        const GpuQuad big = kit::square_quad(100, 100, 30);
        // Four by three squares of side 6 span 95..125 by 95..117 and so overlap the large quad at
        // 100..130. Group and quad belong to different objects and move by 2 and 1 pixels, which
        // leaves the order of drawing as the only difference between the two rounds.
        auto group = [](Hand& h, float dx) {
            for (int i = 0; i < 12; ++i)
                h.quad(
                    0x80000 + 4 * std::uint64_t(i),
                    moved(kit::square_quad(95 + 8 * float(i % 4), 95 + 8 * float(i / 4), 6), dx, 0),
                    0xA00);
        };
        before.quad(0x90000, big, 0xB00);
        group(before, 0);
        if (reordered) {
            group(now, 2);
            now.quad(0x90000, moved(big, 1, 0), 0xB00);
        } else {
            now.quad(0x90000, moved(big, 1, 0), 0xB00);
            group(now, 2);
        }
        prepare(before.done(), now.done());
        if (reordered) {
            ASSERT_EQ(p().uncover.size(), 1u);
            // Indices refer to the new picture: the group is quads 0 to 11 and the large quad, now
            // drawn after it, is quad 12.
            EXPECT_EQ(p().uncover[0].run_first, 0);
            EXPECT_EQ(p().uncover[0].run_count, 12);
            EXPECT_EQ(p().uncover[0].quad, 12);
        } else {
            EXPECT_TRUE(p().uncover.empty());
        }
    }
}

}  // namespace

namespace {

// An object whose polygon ids all changed, its look not, found again where the motion samples
// of the plain quads around it say it came from.
TEST_F(Matching, ARenumberedRunIsFoundAgainByItsLook) {
    Hand before, now;
    for (int i = 0; i < 48; ++i) {
        const float x = 100 + 14 * float(i % 8), y = 100 + 14 * float(i / 8);
        before.square(0xA0000 + 4 * std::uint64_t(i), x, y, 10);
        now.square(0xA0000 + 4 * std::uint64_t(i), x + 10, y, 10);
    }
    // Size 20 is too small for a quad to be found by look alone, and all twelve look the same.
    // Only as a run, shifted by the 10 pixels that the samples report, can each be told from its
    // neighbours 14 pixels away.
    for (int i = 0; i < 12; ++i) {
        const float x = 300 + 14 * float(i % 4), y = 150 + 14 * float(i / 4);
        before.square(0xB0000 + 4 * std::uint64_t(i), x, y, 10, 0x300);
        now.square(0xC0000 + 4 * std::uint64_t(i), x + 10, y, 10, 0x300);
    }
    prepare(before.done(), now.done());
    for (int i = 48; i < 60; ++i) {
        EXPECT_EQ(p().match_kind[std::size_t(i)], 1) << i;
        EXPECT_EQ(p().match_prev[std::size_t(i)], i) << i;
    }
}

}  // namespace

namespace {

GpuQuad textured(float x, float y, float side, float u, float v, float texels) {
    GpuQuad q = kit::square_quad(x, y, side);
    q.flags = 0x900;
    const float off[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // The texture corners run in the same order as the square's corners. Both callers pass equal
    // side and texels, so one texel covers one pixel in both pictures and the scale does not
    // change.
    for (int k = 0; k < 4; ++k) q.t[k] = {u + off[k][0] * texels, v + off[k][1] * texels};
    return q;
}

// Four cut-out pieces of one object whose ids changed, matched corner by corner through the
// texture coordinates of the object's quad before.
TEST_F(Matching, ARunOfCutoutPiecesIsMatchedThroughTheTextureCoordinates) {
    Hand before, now;
    before.quad(0xD0000, textured(200, 150, 128, 0, 0, 128), 0xD00);
    for (int i = 0; i < 4; ++i) {
        const float u = 64 * float(i % 2), v = 64 * float(i / 2);
        // The four quarters tile the old quad, moved 5 to the right. A corner with u = 64 lay at
        // 200 + 64 = 264 before and lies at 269 now. All four name quad 0 as their partner, so one
        // old quad may serve several new ones.
        now.quad(0xE0000 + 4 * std::uint64_t(i), textured(205 + u, 150 + v, 64, u, v, 64), 0xD00);
    }
    prepare(before.done(), now.done());
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(p().match_kind[i], 5) << i;
        EXPECT_EQ(p().match_prev[i], 0) << i;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(p().prev_geometry[i].p[k].x, in.records[1].quads[i].p[k].x - 5, 1e-3);
    }
}

}  // namespace

namespace {

// A quad nearer than a car drawn before it: the rows of the car it covers are reported.
TEST_F(Matching, TheOrderLogNamesCarRowsDrawnOverNearerGround) {
    Hand before, now;
    for (Hand* h : {&before, &now}) {
        h->quad(0xF0000, kit::square_quad(100, 100, 20), 0xF00, 300);  // drawn first, nearer
        for (int i = 0; i < 20; ++i)
            h->quad(0xF1000 + 4 * std::uint64_t(i),
                    kit::square_quad(90 + 8 * float(i % 5), 95 + 8 * float(i / 5), 8), 0xC00, 500);
    }
    PictureRecord b = before.done(), r = now.done();
    // Replaces the single run from done(): quad 0 becomes ordinary ground and quads 1 to 20 a car
    // group of object 0xC00. Being drawn later, the car paints over ground that is nearer at 300
    // than its own 500.
    for (PictureRecord* x : {&b, &r})
        x->commands = {{DrawCommand::kRun, 0, 1, {}}, {DrawCommand::kCarGroup, 1, 20, {0xC00}}};
    in.options.interp_order = 1;
    testing::internal::CaptureStderr();
    prepare(b, r);
    const std::string err = testing::internal::GetCapturedStderr();
    // The car's box: 95..127 (33 rows); the quad covers rows 5..24 at the car's centre column.
    EXPECT_NE(err.find("ORDER 0 obj C00 rows 20 of 33 z 500 ground 300 box 90,95 130,127\n"),
              std::string::npos)
        << err;
}

}  // namespace

namespace {

// An object the picture before lacked is logged with its quads, box and sixteen game words.
TEST_F(Matching, TheNewObjectLogNamesObjectsThePictureBeforeLacked) {
    Hand before, now;
    before.square(0x11000, 10, 10, 8, 0x100);
    now.square(0x11000, 12, 10, 8, 0x100);
    now.square(0x12000, 50, 60, 10, 0x809004).square(0x12004, 70, 60, 10, 0x809004);
    in.options.interp_new = 1;
    // The stub returns the low byte of the address, so the words 0 to F in the line prove that
    // sixteen consecutive addresses were read in order. The box 50 60 80 70 encloses both new
    // squares.
    in.view.read_word = [](std::uint32_t address) { return address & 0xFF; };
    testing::internal::CaptureStderr();
    prepare(before.done(), now.done());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IPN 0 obj 809004 quads 2 box 50 60 80 70 alpha 0.00 z 500 far 0 on 0 off 0 "
                       "words 0 1 2 3 4 5 6 7 8 9 A B C D E F\n"),
              std::string::npos)
        << err;
    // Object 0x100 was there before and has only moved by 2, so it must not be named. The space
    // after the number keeps a longer object number that starts with 100 from matching.
    EXPECT_EQ(err.find("obj 100 "), std::string::npos) << err;
}

}  // namespace
