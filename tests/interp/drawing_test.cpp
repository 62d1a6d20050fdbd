// Drawing pictures in between into page 2 and scheduling them at the flips, on the recording
// back end.

#include "tests/interp/interp_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

class Drawing : public InterpFixture {
protected:
    // A record of `n` squares in bank 1, all occluders then one run, prepared for bank 1.
    PictureRecord& squares(int n, float z = 0) {
        PictureRecord& r = in.records[1];
        r.clear();
        r.recording = 1;
        for (int i = 0; i < n; ++i) {
            r.quads.push_back(kit::square_quad(10.0f * i, 0, 10, z));
            // Each quad gets a source value of its own: 4, 8, 12 and so on.
            r.sources.push_back(PolygonSource{std::uint64_t(i + 1) << 2});
        }
        // Both commands cover the same n quads, so a plain draw gives one occlude call and one
        // draw call. Tests that need other steps replace or extend this list through the returned
        // reference.
        r.commands = {{DrawCommand::kOccluders, 0, n, {}}, {DrawCommand::kRun, 0, n, {}}};
        in.prepared_bank = 1;
        in.scheduled_bank = 1;
        QuadPairing& p = in.pairing;
        // The pairing arrays run parallel to the quads and need one entry for each. A match kind
        // of 0 is the start state; a test that wants a quad to move sets 1 and supplies its
        // earlier geometry.
        p.match_kind.assign(static_cast<std::size_t>(n), 0);
        p.prev_geometry.assign(static_cast<std::size_t>(n), GpuQuad{});
        p.prev_depth.assign(static_cast<std::size_t>(n), {0, 0, 0, 0});
        p.new_depth.assign(static_cast<std::size_t>(n), {0, 0, 0, 0});
        p.command_kind.assign(static_cast<std::size_t>(n), 0);
        return r;
    }
    // Picks the calls whose first argument is page 2. The result reflects the calls recorded so
    // far, so tests ask again after rec.clear() and a new draw.
    std::vector<const VideoCall*> on_page_2(const char* op) const {
        std::vector<const VideoCall*> out;
        for (const VideoCall* c : rec.calls_of(op))
            if (!c->args.empty() && c->args[0] == 2) out.push_back(c);
        return out;
    }
};

// 0.5 between depths 100 before and 300 now lies at 0.75 of the way: the nearer picture weighs
// less. A corner without a depth moves linearly.
TEST_F(Drawing, MatchedCornersMoveInPerspective) {
    PictureRecord& r = squares(1);
    r.quads[0].p[0] = {100, 0};
    r.quads[0].p[1] = {100, 0};
    QuadPairing& p = in.pairing;
    p.match_kind[0] = 1;
    p.prev_geometry[0] = r.quads[0];
    p.prev_geometry[0].p[0] = {0, 0};
    p.prev_geometry[0].p[1] = {0, 0};
    // Corner 0 goes from depth 100 to 300: its weight is 0.5 * 300 / (0.5 * 100 + 0.5 * 300) =
    // 0.75, which puts it at x 75 on the way from 0 to 100. Corner 1 has depth 0 in the picture
    // before, so it takes the plain half, 50.
    p.prev_depth[0] = {100, 0, 100, 100};
    p.new_depth[0] = {300, 300, 300, 300};
    in.draw(0.5f, 1, true);
    const auto draws = on_page_2("draw");
    ASSERT_EQ(draws.size(), 1u);
    const GpuQuad& q = draws[0]->quads[0][0];
    EXPECT_FLOAT_EQ(q.p[0].x, 75.0f);
    EXPECT_FLOAT_EQ(q.p[1].x, 50.0f);
    EXPECT_EQ(in.stats.drawn, 1u);
}

TEST_F(Drawing, DepthsOfCarPartsAndOrdinaryQuads) {
    PictureRecord& r = squares(2, 10);
    QuadPairing& p = in.pairing;
    for (int i = 0; i < 2; ++i) {
        p.match_kind[std::size_t(i)] = 1;
        p.prev_geometry[std::size_t(i)] = r.quads[std::size_t(i)];
        for (float& z : p.prev_geometry[std::size_t(i)].zp) z = 20;
        // The zero at corner 1 is enough to take the whole quad out of the all-in-perspective
        // case, although its other corners have depths.
        p.prev_depth[std::size_t(i)] = {100, 0, 100, 100};  // not all in perspective
        p.new_depth[std::size_t(i)] = {300, 300, 300, 300};
    }
    // Quad 1 becomes the car part and quad 0 stays ordinary; otherwise their data are alike, so
    // the difference in zp comes from the kind. The car part gets (20 + 10) / 2 = 15.
    p.command_kind[1] = 2;
    in.draw(0.5f, 1, false);
    const GpuQuad* q = on_page_2("draw")[0]->quads[0].data();
    EXPECT_EQ(q[0].zp[0], 10.0f) << "an ordinary quad keeps its zp";
    EXPECT_EQ(q[1].zp[0], 15.0f) << "a car part's zp moves from the picture before's";
    // All in perspective: a car part's zp are the weights.
    p.prev_depth[1] = {100, 100, 100, 100};
    rec.clear();
    in.draw(0.5f, 1, false);
    // The weight at the half is 0.5 * 100 + 0.5 * 300 = 200, and it replaces the interpolated 15.
    EXPECT_EQ(on_page_2("draw")[0]->quads[0][1].zp[0], 200.0f);
}

TEST_F(Drawing, CarriedQuadsBelongToTheRangeThatStartsAtTheirPlace) {
    PictureRecord& r = squares(8);
    r.commands = {{DrawCommand::kOccluders, 0, 8, {}},
                  {DrawCommand::kRun, 0, 5, {}},
                  {DrawCommand::kRun, 5, 3, {}}};
    // The eight numbers are the four corners 100 further right, where the carried quad ends up.
    // Its place 5 is both the end of the first run and the start of the second.
    CarriedQuad c{kit::square_quad(500, 0, 10), {600, 0, 610, 0, 610, 10, 600, 10}, 5};
    in.pairing.carried = {c};
    in.draw(0.5f, 1, false);
    const auto draws = on_page_2("draw");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0]->quads[0].size(), 5u);
    // The second run's three quads plus the carried one, which comes first: the next check finds
    // it at index 0, halfway between 500 and 600.
    ASSERT_EQ(draws[1]->quads[0].size(), 4u);
    EXPECT_FLOAT_EQ(draws[1]->quads[0][0].p[0].x, 550.0f);
    // The occluders get it too, 8 + 1, so the carried quad hides things as the others do.
    EXPECT_EQ(on_page_2("occlude")[0]->quads[0].size(), 9u);
    // At x above 0.999 nothing is carried.
    rec.clear();
    in.draw(0.9995f, 1, false);
    EXPECT_EQ(on_page_2("draw")[1]->quads[0].size(), 3u);
}

TEST_F(Drawing, TheFillOnlyWhenOnAndBeforeTheEnd) {
    squares(4);
    // The fill goes in before quad 2, so the run of four is drawn as quads 0 and 1, then the fill,
    // then quads 2 and 3.
    in.pairing.fill_index = 2;
    in.pairing.fill_masks_before = {kit::square_quad(0, 0, 100)};
    in.pairing.fill_masks_new = {kit::square_quad(0, 0, 100)};
    struct Case {
        std::uint8_t fill;
        float x;
        std::size_t unders;
    } cases[] = {{1, 0.5f, 1}, {0, 0.5f, 0}, {1, 0.999f, 0}};
    // The third case shows that 0.999 itself already counts as the end, even with the option on.
    for (const Case& c : cases) {
        rec.clear();
        in.options.interp_fill = c.fill;
        in.draw(c.x, 1, false);
        EXPECT_EQ(rec.count("draw_under"), c.unders) << int(c.fill) << " " << c.x;
    }
    // The fill splits the run at its place and writes the rest of the occluders again.
    in.options.interp_fill = 1;
    rec.clear();
    in.draw(0.5f, 1, false);
    EXPECT_EQ(rec.ops_without({"upload_overlay"}),
              (std::vector<std::string>{"occlude", "draw", "draw_under", "occlude", "draw"}));
}

TEST_F(Drawing, SecondRunPictureOnlyForItsFraction) {
    squares(4);
    kit::hold_second_run(in, 2, 7, {0, 2, 0, 4});
    struct Case {
        float x;
        int tween_test;
        bool skipped;
    } cases[] = {{0.5f, 0, true}, {0.50011f, 0, false}, {0.5f, 2, false}};
    // An x that is off by 0.00011 already counts as another fraction, so the picture held for 0.5
    // is not used and the run is drawn. With tween_test at 2 it isn't used even at its own
    // fraction.
    for (const Case& c : cases) {
        rec.clear();
        in.options.tween_test = c.tween_test;
        in.draw(c.x, 1, false);
        EXPECT_EQ(rec.count("draw") == 0, c.skipped) << c.x << " " << c.tween_test;
    }
    // Counts beyond the record's give no range.
    in.snapshots[2].quads_at_end = 5;
    rec.clear();
    in.options.tween_test = 0;
    in.draw(0.5f, 1, false);
    EXPECT_EQ(rec.count("draw"), 1u);
}

TEST_F(Drawing, OverlayStepsDrawTheWholeReplayOverlayAndPutTheBoardsBack) {
    PictureRecord& r = squares(2);
    std::vector<std::uint16_t> rows(2 * 512, 0x8005);
    r.overlay_words = rows;
    // The overlay step sits between the occluders and the run, and the expected calls must keep
    // that place. It fills two rows from row 300, with four offsets.
    r.commands.insert(r.commands.begin() + 1, {DrawCommand::kOverlay, 300, 2, {0, 1, 2, 3}});
    r.commands.push_back({DrawCommand::kMargins, 0, 0, {}});
    // A value that the recorded rows don't contain tells the board's own overlay apart from the
    // replayed one in the last check.
    in.overlay_mirror.assign(512 * 512, 0x1111);
    in.draw(0.5f, 1, false);
    EXPECT_EQ(rec.ops(), (std::vector<std::string>{"occlude", "set_overlay_offsets", "draw_overlay",
                                                   "draw", "clear_margins", "upload_overlay"}));
    const VideoCall& o = *rec.calls_of("draw_overlay")[0];
    // Page 2 and rows 0 to 511: the whole overlay is drawn although the step changed two rows.
    EXPECT_EQ(o.args, (std::vector<std::int64_t>{2, 0, 511}));
    ASSERT_EQ(o.words.size(), 512u * 512u);
    // Row 300 starts at word 300 * 512. Rows 299 and 302 on either side of the two recorded rows
    // must stay empty, which catches an offset by one row.
    EXPECT_EQ(o.words[300 * 512], 0x8005);
    EXPECT_EQ(o.words[299 * 512], 0);
    EXPECT_EQ(o.words[302 * 512], 0);
    // The board's words go back last. Without this upload the next picture would be shown with the
    // replay's overlay.
    EXPECT_EQ(rec.calls_of("upload_overlay")[0]->words[0], 0x1111);
}

TEST_F(Drawing, UploadsReplayedOnlyWhenAsked) {
    squares(2);
    in.scheduled = 2;
    in.log_upload(false, 0, 10);
    in.log_upload(true, 0, 0);
    // The third argument of draw decides about the replay; the log is the same for both draws.
    in.draw(0.5f, 1, false);
    EXPECT_EQ(rec.count("upload_palette") + rec.count("upload_texture_rows"), 0u);
    rec.clear();
    in.draw(0.5f, 1, true);
    // Two logged uploads give four calls, and the second pass runs in the opposite order to the
    // first.
    EXPECT_EQ(rec.ops_without({"occlude", "draw"}),
              (std::vector<std::string>{"upload_texture_rows", "upload_palette", "upload_palette",
                                        "upload_texture_rows"}));
}

// A first flush without 3D quads records {5, 0, 0}: its range is empty, not one read before the
// place table.
TEST_F(Drawing, AnEmptyOccluderStepIsAnEmptyRange) {
    PictureRecord& r = squares(0);
    r.quads = {kit::square_quad(0, 0, 10), kit::square_quad(20, 0, 10)};
    r.quads[0].flags |= 0x2000;
    r.quads[1].flags |= 0x2000;
    // The quads were put in by hand after squares(0), so the sources are brought to the same
    // length.
    r.sources.resize(2);
    r.commands = {{DrawCommand::kOccluders, 0, 0, {}}, {DrawCommand::kShadows, 0, 2, {}}};
    in.draw(0.5f, 1, false);
    ASSERT_EQ(rec.ops(), (std::vector<std::string>{"occlude", "draw_shadows"}));
    // The step still makes its call, with a count of 0, and the shadows after it keep their own
    // count of 2.
    EXPECT_EQ(rec.calls[0].args[1], 0);
    EXPECT_EQ(rec.calls[1].args[1], 2);
}

// The game shows each picture c vblanks: c - 1 in-betweens at k / c, then the picture itself.
class Scheduling : public InterpFixture {
protected:
    // Builds the scene and installs a prepare hook that pairs quads by the scene's known truth, so
    // these tests don't depend on the matching itself. The hook is stored in `in`: a test that
    // replaces that object has to call SetUp again.
    void SetUp() override {
        InterpFixture::SetUp();
        kit::ScenePlan contents;
        contents.objects = 4;
        contents.quads_per_object = 20;
        contents.motion_3d = true;
        scene = kit::make_scene(contents);
        in.prepare_hook = [this](PictureInterp& p, int a) { kit::truth_prepare(p, a, scene); };
    }
    // The picture before in bank 0, flipped at vblank 0; the new one in bank 1, flipped at c.
    void two_pictures(int c, int flip_scanline) {
        // The record is put in between begin_picture and end_picture, because end_picture is where
        // the pairing is prepared and the schedule made from it.
        in.begin_picture(0);
        in.records[0] = scene.before.record;
        in.end_picture(0, 0, 100, 400);
        in.begin_picture(1);
        in.records[1] = scene.now.record;
        // Drops the calls of the first picture; what a test reads afterwards comes from the second
        // flip and the latches.
        rec.clear();
        in.end_picture(1, static_cast<std::uint64_t>(c), flip_scanline, 400);
        in.begin_picture(0);  // the game starts its next picture
    }
    kit::InterpScene scene;
};

class SchedulingByRate : public Scheduling, public ::testing::WithParamInterface<int> {};

TEST_P(SchedulingByRate, InBetweensForTwoToFourVblanks) {
    const int c = GetParam();
    std::vector<float> asked;  // the second-run pictures asked for bank 1
    in.tween_hook = [&asked](int bank, float x) {
        if (bank == 1) asked.push_back(x);
        // Returning false says that there is no second-run picture; the in-between is drawn all
        // the same, as the later checks show.
        return false;
    };
    two_pictures(c, 100);
    const bool scheduled = c >= 2 && c <= 4;
    // The first picture has none before it and counts in any case; the second adds to it when the
    // rate is outside 2 to 4.
    EXPECT_EQ(in.stats.shown_without, scheduled ? 1u : 2u);
    std::vector<int> latched;
    // Latches at vblanks c to 2c, one more than the picture's duration. For c = 3 these are 3, 4,
    // 5 and 6, and the pages must be 2, 2, 1, 1: two in-betweens, then the picture itself, which
    // stays.
    for (int f = c; f < 2 * c + 1; ++f) {
        in.latch_at_visible_height(1, 0, static_cast<std::uint64_t>(f), 400);
        latched.push_back(static_cast<int>(rec.calls_of("latch").back()->args[0]));
    }
    const int betweens = scheduled ? c - 1 : 0;
    for (int i = 0; i < static_cast<int>(latched.size()); ++i)
        EXPECT_EQ(latched[std::size_t(i)], i < betweens ? 2 : 1) << i;
    EXPECT_EQ(in.stats.drawn, static_cast<std::uint64_t>(betweens));
    // Each in-between, the one drawn at the flip too, asked for its second-run picture first.
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(betweens));
    // For c = 3 the fractions are 1/3 and 2/3, in that order.
    for (int b = 0; b < betweens; ++b)
        EXPECT_FLOAT_EQ(asked[std::size_t(b)], float(b + 1) / float(c)) << b;
    // Every in-between's corners lie where the truth puts them at k / c.
    const auto draws = rec.calls_of("draw");
    ASSERT_EQ(draws.size(), static_cast<std::size_t>(betweens));
    for (int b = 0; b < betweens; ++b) {
        const float x = static_cast<float>(b + 1) / static_cast<float>(c);
        const std::vector<GpuQuad>& quads = draws[std::size_t(b)]->quads[0];
        // An in-between comes out as one draw call with as many quads as the new picture, so index
        // i below means the same quad in both.
        ASSERT_EQ(quads.size(), scene.now.record.quads.size());
        for (std::size_t i = 0; i < quads.size(); ++i)
            for (int corner = 0; corner < 4; ++corner) {
                const GpuQuad::Point t = scene.corner_at(static_cast<int>(i), corner, x);
                ASSERT_NEAR(quads[i].p[corner].x, t.x, 1e-3) << i << " " << corner;
                ASSERT_NEAR(quads[i].p[corner].y, t.y, 1e-3) << i << " " << corner;
            }
    }
}

std::string rate_name(const ::testing::TestParamInfo<int>& i) {
    // Indexed by the rate itself. The range below ends before 6, so c5 is the last name used; a
    // wider range needs more names here.
    static const char* const names[] = {"c0", "c1", "c2", "c3", "c4", "c5"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(VblanksPerPicture, SchedulingByRate, ::testing::Range(1, 6), rate_name);

TEST_F(Scheduling, AFlipAfterTheVisibleHeightLeavesTheFirstToTheLatch) {
    // Scanline 420 lies past the visible height of 400, so the latch of the same vblank 2 is still
    // to come and draws the in-between.
    two_pictures(2, 420);
    EXPECT_EQ(in.stats.drawn, 0u);
    EXPECT_EQ(in.stats.drawn_at_flip, 0u);
    in.latch_at_visible_height(1, 0, 2, 400);
    EXPECT_EQ(in.stats.drawn, 1u);
    EXPECT_EQ(rec.calls_of("latch").back()->args[0], 2);
}

TEST_F(Scheduling, AFlipBeforeTheVisibleHeightDrawsTheFirstAtOnce) {
    two_pictures(2, 100);
    EXPECT_EQ(in.stats.drawn, 1u);
    // This latch shows what the flip drew and must not draw it a second time: the count stays at
    // 1.
    in.latch_at_visible_height(1, 0, 2, 400);
    EXPECT_EQ(in.stats.drawn, 1u);
    EXPECT_EQ(rec.calls_of("latch").back()->args[0], 2);
}

TEST_F(Scheduling, TheFirstPictureGetsNone) {
    in.begin_picture(0);
    in.records[0] = scene.before.record;
    in.end_picture(0, 0, 100, 400);
    // With no picture before it there is nothing to move from, so `scheduled` stays 0, which means
    // no schedule.
    EXPECT_EQ(in.scheduled, 0);
    EXPECT_EQ(in.stats.shown_without, 1u);
}

TEST_F(Scheduling, APageAwayFromTheScheduleLatchesThatPage) {
    two_pictures(3, 420);
    // The schedule is running, with c = 3, so the result below is due to the page and not to an
    // absent schedule.
    ASSERT_EQ(in.scheduled, 3);
    in.latch_at_visible_height(0, 1, 3, 400);  // the displayed page is not the scheduled bank
    EXPECT_EQ(rec.calls_of("latch").back()->args[0], 0);
    EXPECT_EQ(in.stats.drawn, 0u);
}

// When the board cannot run the second run inside the CPU's write, in-between 1 of the flip
// waits: the board draws it once it has the CPU back, else the latch draws it first; a new flip
// drops it, and so does the end of its schedule (its record dropped, its upload log full): then
// none waits.
TEST_F(Scheduling, AnInBetweenThatMustWaitIsDrawnOnceByTheBoardOrTheLatch) {
    enum class Then { kBoardCalls, kLatchOnly, kNextFlip, kRecordDropped, kUploadLogFull };
    for (const Then then : {Then::kBoardCalls, Then::kLatchOnly, Then::kNextFlip,
                            Then::kRecordDropped, Then::kUploadLogFull}) {
        SCOPED_TRACE(static_cast<int>(then));
        in = PictureInterp();
        rec.clear();
        // The new object has no hooks, so the fixture is set up again; the hooks of this test must
        // be installed after it.
        SetUp();
        std::vector<float> asked;
        in.tween_hook = [&asked](int bank, float x) {
            if (bank == 1) asked.push_back(x);
            return false;
        };
        in.flip_must_wait = [] { return true; };
        two_pictures(2, 100);
        EXPECT_EQ(in.stats.drawn, 0u) << "drawn inside the CPU's write";
        EXPECT_TRUE(asked.empty());
        ASSERT_TRUE(in.between_waiting);
        if (then == Then::kRecordDropped || then == Then::kUploadLogFull) {
            if (then == Then::kRecordDropped) {
                // 60001 quads are more than a record takes, so record_quads drops the record and
                // its schedule with it.
                in.records[1].quads.resize(60001);
                in.record_quads(in.records[1]);
            } else {
                // Sets the log to its limit directly, so the next upload, however small, ends the
                // schedule.
                in.logged_bytes = 0x1800000;
                in.log_upload(false, 0, 0);
            }
            ASSERT_EQ(in.scheduled, 0);
            EXPECT_FALSE(in.between_waiting) << "waits for a schedule that is gone";
            // Both ways of drawing a waiting in-between are tried, the board's call and the latch,
            // and neither may draw or ask for a second-run picture.
            in.draw_waiting_between();
            in.latch_at_visible_height(1, 0, 2, 400);
            EXPECT_EQ(in.stats.drawn, 0u);
            EXPECT_TRUE(asked.empty());
            continue;
        }
        if (then == Then::kNextFlip) {
            // This flip comes one vblank after the last, at 3 after 2, a rate that gets no
            // in-betweens. Nothing new can wait, so a draw here could only be the old one.
            in.end_picture(0, 3, 100, 400);
            EXPECT_FALSE(in.between_waiting);
            in.draw_waiting_between();
            EXPECT_EQ(in.stats.drawn, 0u);
            continue;
        }
        if (then == Then::kBoardCalls) {
            in.draw_waiting_between();
            // The second call must find nothing waiting; the count of 1 below shows that it didn't
            // draw again.
            in.draw_waiting_between();
            EXPECT_EQ(in.stats.drawn, 1u);
            EXPECT_EQ(in.stats.drawn_at_flip, 1u);
        }
        in.latch_at_visible_height(1, 0, 2, 400);
        EXPECT_EQ(in.stats.drawn, 1u);
        // It counts as drawn at the flip whether the board or the latch did the drawing.
        EXPECT_EQ(in.stats.drawn_at_flip, 1u);
        EXPECT_EQ(asked, std::vector<float>{0.5f});
        EXPECT_EQ(rec.calls_of("latch").back()->args[0], 2);
    }
}

TEST_F(Scheduling, AChangedQuadCountPreparesAgain) {
    in.begin_picture(0);
    in.records[0] = scene.before.record;
    in.end_picture(0, 0, 100, 400);
    in.begin_picture(1);
    in.records[1] = scene.now.record;
    // Prepares before the flip, as work done ahead of time. The quad count is still the same when
    // end_picture looks at it, so the preparation is used and no further one is counted.
    kit::truth_prepare(in, 1, scene);
    const std::uint64_t preparations = in.stats.preparations;
    in.end_picture(1, 2, 100, 400);
    EXPECT_EQ(in.stats.prepared_ahead_used, 1u);
    EXPECT_EQ(in.stats.preparations, preparations);
    // The next picture differs in quad count from its preparation.
    in.begin_picture(0);
    in.records[0] = scene.before.record;
    kit::truth_prepare(in, 0, scene);
    // One quad fewer than when it was prepared: the pairing arrays would no longer fit the record,
    // so end_picture has to prepare anew.
    in.records[0].quads.pop_back();
    in.end_picture(0, 4, 100, 400);
    EXPECT_EQ(in.stats.preparations, preparations + 1);
}

}  // namespace

namespace {

// The kit's pictures with every kind of difference: each quad lands where the truth puts it at
// any x, partners or not, whatever corner the new picture names first.
TEST_F(Drawing, TheKitsTruthHoldsForDropsAdditionsAndRotatedCorners) {
    kit::ScenePlan contents;
    contents.objects = 5;
    contents.quads_per_object = 16;
    contents.seed = 7;
    contents.dropped = 5;
    contents.added = 3;
    contents.renumbered = 2;
    contents.duplicated = 2;
    contents.rotate_corners = true;
    contents.motion_3d = true;
    const kit::InterpScene scene = kit::make_scene(contents);
    const kit::InterpScene again = kit::make_scene(contents);
    ASSERT_EQ(scene.now.record.quads.size(), again.now.record.quads.size());
    // Compares the raw bytes of the quads, so the generator has to repeat them exactly and not
    // just closely.
    EXPECT_EQ(std::memcmp(scene.now.record.quads.data(), again.now.record.quads.data(),
                          scene.now.record.quads.size() * sizeof(GpuQuad)),
              0)
        << "the same seed gives the same scene";
    // 5 objects of 16 quads make 80; 5 dropped, 3 added and 2 duplicated bring it back to 80.
    EXPECT_EQ(scene.now.record.quads.size(), 80u - 5 + 3 + 2);
    // A quad of the new picture without a partner has -1: the 3 added, 2 renumbered and 2
    // duplicated, 7 in all. The dropped ones aren't in the new picture and have no entry here.
    EXPECT_EQ(std::count(scene.partner.begin(), scene.partner.end(), -1), 3 + 2 + 2);
    in.records[1] = scene.now.record;
    kit::truth_prepare(in, 1, scene);
    for (float x : {0.25f, 0.5f}) {
        rec.clear();
        in.draw(x, 1, false);
        const std::vector<GpuQuad>& quads = on_page_2("draw")[0]->quads[0];
        ASSERT_EQ(quads.size(), scene.now.record.quads.size());
        // Quads without a partner are checked too, against the place the scene gives them at x.
        for (std::size_t i = 0; i < quads.size(); ++i)
            for (int k = 0; k < 4; ++k) {
                const GpuQuad::Point t = scene.corner_at(static_cast<int>(i), k, x);
                ASSERT_NEAR(quads[i].p[k].x, t.x, 1e-3) << i << " " << k << " at " << x;
                ASSERT_NEAR(quads[i].p[k].y, t.y, 1e-3) << i << " " << k << " at " << x;
            }
    }
}

}  // namespace
