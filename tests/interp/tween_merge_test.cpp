// Drawing the second-run picture in place of the routine's range of the record: its own quads,
// quads without a source at their matched places, and objects drawn under again where their
// order against the picture before swapped.

#include "tests/interp/interp_fixture.h"

namespace {

class TweenMerge : public InterpFixture {
protected:
    /// Bank 1's record of n squares, all of them the routine's range, with the second-run
    /// picture for x = 0.5 valid.
    PictureRecord& picture(int n) {
        PictureRecord& r = in.records[1];
        r.clear();
        r.recording = 1;
        for (int i = 0; i < n; ++i) {
            r.quads.push_back(kit::square_quad(10.0f * i, 0, 10, 0));
            r.sources.push_back(PolygonSource{std::uint64_t(i + 1) << 2});
        }
        r.commands = {{DrawCommand::kRun, 0, n, {}}};
        in.prepared_bank = in.scheduled_bank = 1;
        in.pairing = QuadPairing{};
        kit::hold_second_run(in, 2, 7, {0, 1, 0, n});
        return r;
    }
    /// Appends a run of `n` squares of `object` (side `size`) at (x, y) to the second-run record.
    void second_run(std::uint32_t object, int n, float x, float y, float size = 10) {
        PictureRecord& r = in.second_run_record;
        r.recording = 1;
        const int first = static_cast<int>(r.quads.size());
        for (int i = 0; i < n; ++i) {
            r.quads.push_back(
                kit::square_quad(x + size * float(i % 4), y + size * float(i / 4), size, 0));
            PolygonSource s{std::uint64_t(object) << 8};
            s.object = object;
            r.sources.push_back(s);
        }
        r.commands.push_back({DrawCommand::kRun, first, n, {}});
    }
    std::vector<const VideoCall*> draws_on_page_2() const {
        std::vector<const VideoCall*> out;
        for (const VideoCall& c : rec.calls)
            if (c.op == "draw" && c.args.at(0) == 2) out.push_back(&c);
        return out;
    }
    std::vector<std::string> page_2_ops() const {
        std::vector<std::string> out;
        for (const VideoCall& c : rec.calls)
            if (!c.args.empty() && c.args[0] == 2 && c.op != "upload_overlay") out.push_back(c.op);
        return out;
    }
};

TEST_F(TweenMerge, TheSecondRunPictureReplacesTheRange) {
    picture(4);
    second_run(0xA, 3, 200, 100);
    in.draw(0.5f, 1, false);
    const auto draws = draws_on_page_2();
    ASSERT_EQ(draws.size(), 1u);
    ASSERT_EQ(draws[0]->quads[0].size(), 3u);
    EXPECT_EQ(draws[0]->quads[0][0].p[0].x, 200);
    EXPECT_EQ(in.stats.second_runs, 1u);
}

TEST_F(TweenMerge, QuadsWithoutSourceTakeTheirMatchedCorners) {
    for (int second_count : {1, 2}) {
        rec.clear();
        PictureRecord& r = picture(2);
        r.sources[1].id = 1;  // no source
        in.second_run_record = PictureRecord{};
        second_run(0xA, 1, 300, 0);
        for (int k = 0; k < second_count; ++k) {
            second_run(0, 1, 400, 200);
            in.second_run_record.sources.back().id = 1;
        }
        in.draw(0.5f, 1, false);
        const auto draws = draws_on_page_2();
        ASSERT_EQ(draws.size(), std::size_t(1 + second_count));
        // One each: the second run's no-source quad lies where the picture's lies.
        EXPECT_EQ(draws[1]->quads[0][0].p[0].x, second_count == 1 ? 10.0f : 400.0f) << second_count;
    }
}

TEST_F(TweenMerge, ATwinsTexturedQuadsAreLookedUpAgain) {
    for (const bool twin : {false, true}) {
        rec.clear();
        picture(4);
        in.second_run_record = PictureRecord{};
        second_run(0xA, 4, 200, 100);
        std::vector<GpuQuad>& q = in.second_run_record.quads;
        q[0].flags = 0x100;  // textured
        q[1].flags = 0x900;  // textured, cut-out
        q[2].flags = 0x500;  // flat
        q[3].flags = 0x000;  // untextured
        std::vector<std::uint32_t> looked;
        in.view.textures_again = [twin] { return twin; };
        in.view.look_up_texture = [&looked](GpuQuad& g) {
            looked.push_back(g.flags);
            g.edge = 77;
        };
        in.draw(0.5f, 1, false);
        const auto draws = draws_on_page_2();
        ASSERT_EQ(draws.size(), 1u);
        ASSERT_EQ(draws[0]->quads[0].size(), 4u);
        const std::vector<std::uint32_t> expected =
            twin ? std::vector<std::uint32_t>{0x100, 0x900} : std::vector<std::uint32_t>{};
        EXPECT_EQ(looked, expected);
        EXPECT_EQ(draws[0]->quads[0][0].edge, twin ? 77u : 0u) << "drawn as looked up";
        EXPECT_EQ(draws[0]->quads[0][2].edge, 0u);
    }
}

TEST_F(TweenMerge, AnObjectDrawnEarlierBeforeIsDrawnUnderTheRunItOverlaps) {
    struct Case {
        const char* what;
        int run;               // quads in the large run
        float size;            // their side
        std::int32_t place_a;  // where the overlapping object came in the picture before
        bool under;
    } cases[] = {
        {"swapped", 12, 10, 0, true},
        {"a run of 11", 11, 10, 0, false},
        {"same place before", 12, 10, 5, false},
        {"box of 701 pixels", 12, 117, 0, false},
    };
    for (const Case& c : cases) {
        rec.clear();
        picture(4);
        in.second_run_record = PictureRecord{};
        second_run(0xB, c.run, 100, 100, c.size);
        second_run(0xA, 1, 95, 95, 30);  // area 900, over the run's corner
        TweenSnapshot& before = in.snapshots[1];
        before = TweenSnapshot{};
        before.sequence = 6;
        before.valid = 1;
        before.bank = 0;
        before.objects_drawn.insert(0xA, c.place_a);
        before.objects_drawn.insert(0xB, 5);
        in.draw(0.5f, 1, false);
        const std::vector<std::string> ops = page_2_ops();
        const bool under = !ops.empty() && ops[0] == "draw_unordered";
        EXPECT_EQ(under, c.under) << c.what;
        if (c.under) {
            // Drawn under, it is not drawn again in its own run.
            const auto draws = draws_on_page_2();
            ASSERT_EQ(draws.size(), 2u);
            EXPECT_EQ(quad_signed_area(draws[1]->quads[0][0]), 0) << c.what;
        }
    }
}

}  // namespace
