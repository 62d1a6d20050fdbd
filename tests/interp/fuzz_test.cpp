// Hostile pictures through the preparation and the drawing: NaN, infinite and huge corners and
// texture coordinates, ids collapsed onto a few keys, commands out of range, object and point
// indices beyond their tables, tables of the picture before of another size. Nothing may read
// or write outside a table (the sanitizer build watches), and the caps hold.

#include "interp/prepare.h"
#include "tests/interp/interp_fixture.h"

#include <limits>
#include <random>

namespace {

// Each test builds a synthetic scene from a seed, damages or rearranges its two picture records
// and passes them to run_pair, which loads them as pictures 0 and 1, prepares the second against
// the first and draws once. The free functions do the damage in place, while run_pair keeps the
// order of the fixture calls and checks the size limits. One generator per seed makes the random
// choices, so a failing seed can be run again alone.
class Fuzz : public InterpFixture {
protected:
    // Both records arrive by value and are moved into the slots, so the caller's scene stays as it
    // was.
    void run_pair(PictureRecord before, PictureRecord now, std::mt19937& rng) {
        in.begin_picture(0);
        in.records[0] = std::move(before);
        in.end_picture(0, 0, 420, 400);
        // Done between the two pictures, so that the preparation meets tables of 0 to 49 entries,
        // whatever the number of quads before.
        if (rng() % 3 == 0) in.pairing.command_kind_before.resize(rng() % 50);
        if (rng() % 3 == 0) in.pairing.order_place_before.resize(rng() % 50);
        in.begin_picture(1);
        in.records[1] = std::move(now);
        in.interp_prepare(1);
        const QuadPairing& p = in.pairing;
        EXPECT_LE(p.scratch.rejected.size(), 2000u);
        EXPECT_LE(p.scratch.samples.size(), 4000u);
        EXPECT_LE(p.scratch.edge_before.size(), 2000u);
        EXPECT_LE(p.scratch.edge_now.size(), 2000u);
        EXPECT_LE(p.carried.size(), 640u);
        rec.clear();
        // Nothing is asserted about what is drawn; getting through the draw is the test.
        in.draw(0.5f, 1, false);
    }
};

// Four of sixteen outcomes replace the value, so about a quarter of the inputs go bad and the rest
// pass unchanged.
float hostile(std::mt19937& rng, float v) {
    switch (rng() % 16) {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return std::numeric_limits<float>::infinity();
        case 2:
            return -1e30f;
        case 3:
            return 1e30f;
        default:
            return v;
    }
}

// Expects at least one source per quad on entry, since the loop indexes both tables with i.
void spoil(PictureRecord& r, std::mt19937& rng, bool collapse) {
    for (std::size_t i = 0; i < r.quads.size(); ++i) {
        GpuQuad& q = r.quads[i];
        for (int k = 0; k < 4; ++k) {
            q.p[k] = {hostile(rng, q.p[k].x + 100), hostile(rng, q.p[k].y)};
            q.t[k] = {hostile(rng, q.t[k].x), hostile(rng, q.t[k].y)};
        }
        if (rng() % 8 == 0) q.flags |= 0x900;
        if (rng() % 16 == 0) q.flags |= 0x2000;
        PolygonSource& s = r.sources[i];
        // Only ids 0 to 15 remain, so many quads share one: draws of 3 and 2 give 14.
        if (collapse) s.id = (rng() % 4) * 4 + (rng() % 4);
        // Gives -2 to 5, which covers negative indices and, with few objects, ones past the end.
        s.object_index = static_cast<std::int32_t>(rng() % 8) - 2;
        for (std::int16_t& pt : s.point) pt = static_cast<std::int16_t>(rng() % 600) - 100;
        for (float& z : s.depth) z = hostile(rng, z);
    }
    for (PictureObject& o : r.objects) {
        if (rng() % 4 == 0) o.first_point = static_cast<std::int32_t>(rng() % 5000) - 1000;
        if (rng() % 4 == 0) o.point_count = rng() % 5000;
    }
    // Shortened only after the loop above, which still needs a source for every quad.
    if (rng() % 3 == 0) r.sources.resize(r.sources.size() / 2);
    if (rng() % 3 == 0) r.point_valid.resize(r.point_valid.size() / 3);
    const auto n = static_cast<std::int32_t>(r.quads.size());
    for (int c = 0; c < 4; ++c) {
        const std::uint8_t type = static_cast<std::uint8_t>(rng() % 7);
        // With 100 quads, first runs from -50 to 151. The +2 here and the +1 below keep the modulo
        // from dividing by zero when there are no quads.
        const std::int32_t first = static_cast<std::int32_t>(rng() % (2 * n + 2)) - n / 2;
        // One count in five is the largest integer, so first + count overflows 32 bits whenever
        // first is positive.
        const std::int32_t count = rng() % 5 == 0 ? std::numeric_limits<std::int32_t>::max()
                                                  : std::int32_t(rng() % (n + 1));
        const auto word = [&rng](std::uint32_t m) { return static_cast<std::uint32_t>(rng() % m); };
        r.commands.push_back({type, first, count, {word(0xFFFFFFFFu), word(4), word(4), word(4)}});
    }
}

TEST_F(Fuzz, TwoHundredHostilePairs) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        kit::ScenePlan plan;
        plan.seed = seed;
        plan.objects = 1 + static_cast<int>(rng() % 16);
        plan.quads_per_object = 1 + static_cast<int>(rng() % 60);
        plan.points = rng() % 2 == 0;
        plan.shadow_quads = static_cast<int>(rng() % 6);
        plan.car_quads = static_cast<int>(rng() % 6);
        plan.dropped = static_cast<int>(rng() % 20);
        plan.duplicated = static_cast<int>(rng() % 5);
        plan.rotate_corners = rng() % 2 == 0;
        kit::InterpScene s = kit::make_scene(plan);
        const bool collapse = rng() % 2 == 0;
        // The earlier picture stays intact about half the time, so damage is also met on one side
        // only.
        if (rng() % 2) spoil(s.before.record, rng, collapse);
        spoil(s.now.record, rng, collapse);
        in.options.interp_log = rng() % 2 ? 0 : ~std::uint64_t(0);
        in.project_hook = kit::orthographic_point;
        testing::internal::CaptureStderr();
        run_pair(s.before.record, s.now.record, rng);
        testing::internal::GetCapturedStderr();
    }
}

// Pairs of 20,000 quads: every cap reached, none passed.
TEST_F(Fuzz, TwentyThousandQuadsFillEveryCap) {
    for (std::uint32_t seed : {11u, 12u}) {
        std::mt19937 rng(seed);
        kit::ScenePlan plan;
        plan.seed = seed;
        plan.objects = 250;
        plan.quads_per_object = 80;
        kit::InterpScene s = kit::make_scene(plan);
        // Every quad refused at first (moved beyond its limit, its corners apart), spread over
        // the whole screen and its edges.
        for (std::size_t i = 0; i < s.now.record.quads.size(); ++i) {
            GpuQuad& q = s.now.record.quads[i];
            // A grid of 160 columns by 125 rows, 3.3 apart: quad 161 lands in column 1, row 1, at
            // (-4.7, -4.7).
            const float x = float(i % 160) * 3.3f - 8, y = float(i / 160 % 125) * 3.3f - 8;
            // The clamp covers a before picture with fewer quads; the surplus then shares its last
            // quad.
            GpuQuad& b = s.before.record.quads[std::min(i, s.before.record.quads.size() - 1)];
            for (int k = 0; k < 4; ++k) b.p[k] = {x + (k == 1 || k == 2) * 8, y + (k >= 2) * 8};
            q = b;
            for (int k = 0; k < 4; ++k) q.p[k].x += i % 3 == 0 ? 60 : 2;
        }
        run_pair(s.before.record, s.now.record, rng);
        // Equality matters here, as the upper bounds in run_pair would also pass if a cap were
        // never reached.
        EXPECT_EQ(in.pairing.scratch.rejected.size(), 2000u);
        EXPECT_EQ(in.pairing.scratch.edge_before.size(), 2000u);
        EXPECT_EQ(in.pairing.scratch.edge_now.size(), 2000u);
    }
}

}  // namespace
