// Object pairing and fitted motions: objects paired by their addresses and point counts, the
// linear 3D fit of objects known by their points, and the parts that spin.

#include "interp/prepare.h"
#include "tests/interp/interp_fixture.h"

#include <cmath>

namespace {

// Runs two picture records through the whole preparation and reads the results from the pairing
// tables it leaves behind. The records come either from a generated scene or from small tables
// built by the two helpers below, and options and hooks have to be set before prepare, which does
// all the work in one call. p() refers to the live tables, so a second prepare in a test replaces
// what it shows.
class Objects : public InterpFixture {
protected:
    void prepare(const PictureRecord& before, const PictureRecord& now) {
        prepare_pair(before, now);
    }
    const QuadPairing& p() const { return in.pairing; }
};

TEST_F(Objects, ObjectsWithPointsArePairedAndFittedToTheirTurn) {
    kit::ScenePlan plan;
    plan.objects = 6;
    plan.quads_per_object = 16;
    plan.points = true;
    plan.seed = 5;
    const kit::InterpScene s = kit::make_scene(plan);
    // Set before prepare, because the moves by projection happen inside that call.
    in.project_hook = kit::orthographic_point;
    prepare(s.before.record, s.now.record);
    ASSERT_EQ(p().object_pair.size(), 6u);
    for (std::size_t o = 0; o < 6; ++o) {
        EXPECT_EQ(p().object_pair[o], std::int32_t(o)) << o;
        const PictureObject& fit = p().object_fit[o];
        ASSERT_EQ(fit.fitted, 1) << o;
        EXPECT_EQ(fit.spinning, 0) << o;
        // A turn about the screen's normal: the fit is a rotation in x and y.
        EXPECT_NEAR(fit.rotation[0], fit.rotation[4], 1e-3) << o;
        // The matrix is stored as nine numbers, three to a row: equal diagonal terms and opposite
        // off-diagonal ones make the upper left part a plane rotation, and a 1 at index 8 leaves
        // the depth axis alone.
        EXPECT_NEAR(fit.rotation[1], -fit.rotation[3], 1e-3) << o;
        EXPECT_NEAR(fit.rotation[8], 1, 1e-3) << o;
    }
    // The plain quads of the paired objects are moved by projection: it lands on their corners.
    std::size_t projected = 0;
    // Each flag counts 1, so the sum reaches the quad count (6 x 16 = 96) only if no quad was
    // moved another way.
    for (std::size_t i = 0; i < s.now.record.quads.size(); ++i) projected += p().by_projection[i];
    EXPECT_EQ(projected, s.now.record.quads.size());
    // With the option off, the same two pictures must leave each object at -1, which means
    // unpaired.
    in.options.interp3d = 0;
    prepare(s.before.record, s.now.record);
    for (std::int32_t pair : p().object_pair) EXPECT_EQ(pair, -1);
}

// Objects of hand-made tables: key {source, address, occurrence, flags}, point counts.
PictureRecord objects_record(const std::vector<PictureObject>& objects) {
    // One quad of size 8 per object, 20 apart so that they do not overlap, all in a single run.
    PictureRecord r;
    r.recording = 1;
    r.objects = objects;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        r.quads.push_back(kit::square_quad(20 * float(o), 10, 8));
        PolygonSource s;
        // Steps of 4 keep the two lowest bits of the id clear; polygon ids use them as flags.
        s.id = 0x1000 + 4 * o;
        // The same for all objects, so it cannot tell them apart.
        s.object = 0x500;
        // Counts from 1: the quad of objects[0] carries index 1.
        s.object_index = std::int32_t(o + 1);
        r.sources.push_back(s);
    }
    r.commands = {{DrawCommand::kRun, 0, std::int32_t(r.quads.size()), {}}};
    return r;
}

PictureObject object(std::uint32_t address, std::uint32_t points, std::uint8_t flags = 0) {
    PictureObject o;
    o.object_address = address;
    o.point_count = points;
    o.flags = flags;
    // Indices 0, 4 and 8 are the diagonal, which gives the identity as the starting rotation.
    for (int c = 0; c < 3; ++c) o.rotation[4 * c] = 1;
    return o;
}

TEST_F(Objects, EqualKeysPairInObjectOrderAndASecondPassTakesOtherPointCounts) {
    const PictureRecord before =
        objects_record({object(0x10, 8), object(0x10, 8), object(0x20, 5)});
    const PictureRecord now = objects_record({object(0x10, 8), object(0x10, 8), object(0x20, 6)});
    prepare(before, now);
    // The two objects at 0x10 have equal addresses and counts, so their order decides: first to
    // first, second to second. The one at 0x20 went from 5 points to 6 and is paired only by the
    // second pass.
    EXPECT_EQ(p().object_pair, (std::vector<std::int32_t>{0, 1, 2}));
    // With flags 0x10 the point counts must agree in the second pass too.
    const PictureRecord before_points = objects_record({object(0x20, 5, 0x10)});
    const PictureRecord now_points = objects_record({object(0x20, 6, 0x10)});
    prepare(before_points, now_points);
    EXPECT_EQ(p().object_pair, (std::vector<std::int32_t>{-1}));
}

TEST_F(Objects, ATurnOfTwentyFiveDegreesSpinsAndThirtyOfTenDoesNot) {
    for (double degrees : {10.0, 25.0}) {
        SCOPED_TRACE(degrees);
        // The object before keeps the identity, so the turn between the pictures is exactly the
        // one written into n.
        PictureObject b = object(0x30, 4), n = object(0x30, 4);
        const double a = degrees * 3.14159265358979 / 180;
        n.rotation[0] = std::cos(a);
        n.rotation[1] = -std::sin(a);
        n.rotation[3] = std::sin(a);
        n.rotation[4] = std::cos(a);
        prepare(objects_record({b}), objects_record({n}));
        ASSERT_EQ(p().object_pair[0], 0);
        // The 20 here merely separates the two cases of the loop; the test shows that the limit
        // lies somewhere from 10 to 25 degrees.
        EXPECT_EQ(p().object_fit[0].spinning, degrees > 20 ? 1 : 0);
    }
    // The last row is zero, so this matrix flattens space and is no rotation. The answer 2 lies
    // outside the range of a cosine and so cannot be mistaken for a real angle.
    const double flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(rotation_cosine(flat), 2);
}

}  // namespace

namespace {

TEST_F(Objects, TheStatisticsLineOfA2dPicturePrintsZeros) {
    kit::ScenePlan plan;
    plan.objects = 2;
    plan.quads_per_object = 40;
    const kit::InterpScene s = kit::make_scene(plan);
    std::uint64_t vblank = 300;
    // The counter is read through a pointer; its 300 appears both as f300 in the line and in
    // printed_at.
    in.view.frame_count = &vblank;
    in.options.interp3d_log = 1;
    // Capture has to begin before prepare, which writes the line, and end before the checks.
    testing::internal::CaptureStderr();
    prepare(s.before.record, s.now.record);
    const std::string err = testing::internal::GetCapturedStderr();
    // The 80 polygons are 2 objects of 40 quads. The plan asks for no points, so the other figures
    // stay zero, and the averages must print as zeros although nothing was counted.
    EXPECT_NE(
        err.find("INTERP3D f300 polygons of the 3D world 80: with a source 0.0 %, of a paired "
                 "object 0.0 %; in both pictures on the same points 0 (on other points 0), "
                 "projected with the old matrix they lie 0.0000 pixels from where they "
                 "were on average, 0.000 at most, 0 farther than a quarter; spinning parts "
                 "0, 0 of them carried by their object\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(p().statistics.printed_at, 300u);
}

}  // namespace
