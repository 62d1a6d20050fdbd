// The second run end to end: a drawing routine of the game's own form projects two objects in
// its projection loops and queues their polygons; the objects move rigidly between two
// pictures, and the second run at an in-between fraction draws them where they were then.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "tests/board/module_blocks.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/routine_set.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/// Where object i stands at a time: its centre (camera units) and its turn in the picture's
/// plane. The set's depth table scales by 0.5 at every depth.
struct Pose {
    double cx, cy, degrees;
};

Pose pose_of(int object, double time) {
    // From time 0 to 1 the first object moves (80, 40) and turns 30 degrees, the second moves
    // (-60, 20) and turns -30 degrees: rigid motions the second run must reproduce at 0.5.
    if (object == 0) return {-150 + 80 * time, -60 + 40 * time, 10 + 30 * time};
    return {140 - 60 * time, 70 + 20 * time, -5 - 30 * time};
}

class SecondRunScene : public ::testing::Test {
protected:
    void SetUp() override {
        clear_installed_rom_rows();
        std::string error;
        ASSERT_TRUE(kit::write_projection_set(dir.path(), &set, &error)) << error;
    }
    void TearDown() override { clear_installed_rom_rows(); }

    std::unique_ptr<ZarnUnit> make_board(RecordingBackend* backend) {
        auto b = std::make_unique<ZarnUnit>();
        std::string error;
        EXPECT_TRUE(b->load_roms(set.zip, set.version, &error)) << error;
        b->reset();
        b->attach_backend(backend);
        b->pictures.options.interpolate = 1;
        b->pictures.options.interp3d = 1;
        b->pictures.options.tween = 1;
        b->pictures.options.tween_thread = 0;
        EXPECT_EQ(b->draw_routine_entry, std::int32_t(set.routine));
        b->cpu->m_r[tms_reg::SP].mantissa = 0x7000;
        b->cpu->m_pc = set.main;
        return b;
    }

    /// The game's objects at `time`: a square of half-size 80 around each centre, at depth 1000.
    void pose(ZarnUnit& b, double time) {
        const double corner[4][2] = {{-80, -80}, {80, -80}, {80, 80}, {-80, 80}};
        for (int i = 0; i < set.objects; ++i) {
            const Pose p = pose_of(i, time);
            const double a = p.degrees * M_PI / 180;
            for (int k = 0; k < 4; ++k) {
                const double x = corner[k][0] * std::cos(a) - corner[k][1] * std::sin(a) + p.cx;
                const double y = corner[k][0] * std::sin(a) + corner[k][1] * std::cos(a) + p.cy;
                const std::uint32_t at = set.model + 12 * std::uint32_t(i) + 3 * std::uint32_t(k);
                b.ram[at] = double_to_tms_short(x);
                b.ram[at + 1] = double_to_tms_short(y);
                b.ram[at + 2] = double_to_tms_short(1000);
            }
        }
    }

    /// One picture at `time`: the game calls the routine once and returns to its main loop.
    void picture(ZarnUnit& b, double time) {
        pose(b, time);
        b.pictures.begin_picture((b.page_control >> 2) & 1);
        TmsCore& c = *b.cpu;
        for (int i = 0; i < 4000 && !(i > 0 && c.m_pc == set.after); ++i) c.execute(1);
        ASSERT_EQ(c.m_pc, set.after);
        c.execute(1);
    }

    /// The quads the routine drew in the newest picture of the board's bank.
    std::vector<GpuQuad> first_run_quads(const ZarnUnit& b) {
        const int bank = (b.page_control >> 2) & 1;
        const TweenSnapshot* newest = nullptr;
        for (const TweenSnapshot& s : b.pictures.snapshots)
            if (s.valid && (!newest || s.sequence > newest->sequence)) newest = &s;
        if (!newest) return {};
        const auto& q = b.pictures.records[std::size_t(bank)].quads;
        return {q.begin() + newest->quads_at_entry, q.begin() + newest->quads_at_end};
    }

    static double farthest(const std::vector<GpuQuad>& u, const std::vector<GpuQuad>& v) {
        double d = 0;
        for (std::size_t i = 0; i < u.size() && i < v.size(); ++i)
            for (int k = 0; k < 4; ++k)
                d = std::max({d, std::fabs(double(u[i].p[k].x) - v[i].p[k].x),
                              std::fabs(double(u[i].p[k].y) - v[i].p[k].y)});
        return d;
    }

    kit::TempDir dir;
    kit::ProjectionSet set;
};

TEST_F(SecondRunScene, TheRunAtOneHalfDrawsTheObjectsWhereTheyWereThen) {
    RecordingBackend backend, truth_backend;
    auto board = make_board(&backend);
    ASSERT_EQ(board->projection_loops[0].start >= 0 && board->projection_loops[1].start >= 0, true);
    picture(*board, 0);
    picture(*board, 1);
    const std::vector<GpuQuad> now = first_run_quads(*board);
    ASSERT_EQ(now.size(), 2u);
    ASSERT_EQ(board->pictures.snapshots[1].runs.size(), 2u);

    // The truth: a board whose game drew the objects at 0.5 itself.
    auto truth_board = make_board(&truth_backend);
    picture(*truth_board, 0.5);
    const std::vector<GpuQuad> truth = first_run_quads(*truth_board);
    ASSERT_EQ(truth.size(), 2u);
    ASSERT_GT(farthest(now, truth), 20) << "the objects hardly moved: the test shows nothing";

    const int bank = (board->page_control >> 2) & 1;
    ASSERT_TRUE(board->tween_picture(bank, 0.5f));
    const std::vector<GpuQuad>& second = board->pictures.second_run_record.quads;
    ASSERT_EQ(second.size(), 2u);
    // Truncated floats and the game's own FIX: a pixel at most.
    EXPECT_LE(farthest(second, truth), 1.0);
    EXPECT_EQ(board->tween.stats.with_before, 2u);
    EXPECT_EQ(board->tween.stats.not_as_first, 0u);
    EXPECT_EQ(board->tween.stats.failed, 0u);
}

TEST_F(SecondRunScene, WithTweenTestOneTheRunRepeatsTheFirstRun) {
    RecordingBackend backend;
    auto board = make_board(&backend);
    board->pictures.options.tween_test = 1;
    picture(*board, 0);
    picture(*board, 1);
    board->frame_count += 300;  // the statistics line is due
    const int bank = (board->page_control >> 2) & 1;
    ::testing::internal::CaptureStderr();
    const bool ok = board->tween_picture(bank, 0.5f);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_NE(log.find("unchanged: 2 polygons the same as the first run's, 0 not (0 "), log.npos)
        << log;
    EXPECT_LE(farthest(board->pictures.second_run_record.quads, first_run_quads(*board)), 0.0);
}

TEST_F(SecondRunScene, AfterAFrameThreadRunTheBoardGoesOnAsOneThatRanNone) {
    RecordingBackend ran_backend, none_backend;
    auto ran = make_board(&ran_backend);
    auto none = make_board(&none_backend);
    for (ZarnUnit* b : {ran.get(), none.get()}) {
        picture(*b, 0);
        picture(*b, 1);
        // Half-way through the next picture's routine: an open snapshot, points half written.
        b->video.queue_write(0x1234);
    }
    const int bank = (ran->page_control >> 2) & 1;
    ASSERT_TRUE(ran->tween_picture(bank, 0.5f));
    ASSERT_TRUE(ran->tween_picture(bank, 0.25f));
    EXPECT_EQ(ran->ram, none->ram);
    EXPECT_EQ(ran->fast_ram, none->fast_ram);
    EXPECT_EQ(ran->onchip_ram, none->onchip_ram);
    CpuContext r, n;
    save_cpu_context(*ran->cpu, r);
    save_cpu_context(*none->cpu, n);
    EXPECT_EQ(std::memcmp(&r, &n, sizeof r), 0);
    EXPECT_EQ(ran->video.queue_count(), none->video.queue_count());
    EXPECT_EQ(ran->video.queue(), none->video.queue());
    EXPECT_EQ(ran->video.polygons_processed, none->video.polygons_processed);
    EXPECT_EQ(ran->tween.open_run.active, none->tween.open_run.active);

    // And the pictures that follow are the same.
    for (ZarnUnit* b : {ran.get(), none.get()}) {
        b->video.reset_queue();
        picture(*b, 1.5);
    }
    const std::vector<GpuQuad> u = first_run_quads(*ran), v = first_run_quads(*none);
    ASSERT_EQ(u.size(), 2u);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(std::memcmp(u.data(), v.data(), u.size() * sizeof(GpuQuad)), 0);
    const auto &su = ran->pictures.snapshots, &sv = none->pictures.snapshots;
    for (std::size_t i = 0; i < su.size(); ++i) {
        EXPECT_EQ(su[i].sequence, sv[i].sequence);
        EXPECT_EQ(su[i].valid, sv[i].valid);
        EXPECT_EQ(su[i].points, sv[i].points);
    }
}

TEST_F(SecondRunScene, TheTwinMovesThePointsAsTheFrameThreadDoes) {
    RecordingBackend backend;
    auto board = make_board(&backend);
    board->pictures.options.tween_thread = 1;
    picture(*board, 0);
    picture(*board, 1);
    ASSERT_TRUE(board->tween.twin.board);
    const int bank = (board->page_control >> 2) & 1;
    ASSERT_TRUE(board->tween_picture(bank, 0.5f));
    const std::vector<GpuQuad> from_twin = board->pictures.second_run_record.quads;
    ASSERT_EQ(from_twin.size(), 2u);
    const TweenSnapshot* a = &board->pictures.snapshots[1];
    ASSERT_TRUE(board->second_run(*a, board->pictures.snapshots[0], 0.5f));
    const std::vector<GpuQuad>& here = board->pictures.second_run_record.quads;
    ASSERT_EQ(here.size(), 2u);
    EXPECT_EQ(std::memcmp(from_twin.data(), here.data(), here.size() * sizeof(GpuQuad)), 0);
    EXPECT_GT(farthest(here, first_run_quads(*board)), 5) << "the twin moved nothing";
}

TEST_F(SecondRunScene, OnModuleBlocksTheRunsAreTheInterpretersRuns) {
    RecordingBackend interpreted_backend, module_backend, twin_backend;
    auto interpreted = make_board(&interpreted_backend);
    auto module = make_board(&module_backend);
    auto with_twin = make_board(&twin_backend);
    module_blocks::run_on(*module, ZARN_PROJECTION_MODULE);
    module_blocks::run_on(*with_twin, ZARN_PROJECTION_MODULE);
    with_twin->pictures.options.tween_thread = 1;
    std::vector<GpuQuad> runs[3];
    ZarnUnit* boards[3] = {interpreted.get(), module.get(), with_twin.get()};
    for (int i = 0; i < 3; ++i) {
        ZarnUnit& b = *boards[i];
        picture(b, 0);
        picture(b, 1);
        ASSERT_TRUE(b.tween_picture((b.page_control >> 2) & 1, 0.5f)) << i;
        runs[i] = b.pictures.second_run_record.quads;
        ASSERT_EQ(runs[i].size(), 2u) << i;
    }
    ASSERT_TRUE(with_twin->tween.twin.board);
    EXPECT_GT(module_blocks::bound(*module), 0u) << "the board ran no module block";
    EXPECT_GT(module_blocks::bound(*with_twin->tween.twin.board), 0u)
        << "the twin ran no module block";
    EXPECT_GT(farthest(runs[0], first_run_quads(*interpreted)), 5) << "the run moved nothing";
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(std::memcmp(runs[0].data(), runs[i].data(), 2 * sizeof(GpuQuad)), 0) << i;
    // The frame-thread run on blocks left the board as the interpreter's left it.
    EXPECT_EQ(module->ram, interpreted->ram);
    EXPECT_EQ(module->onchip_ram, interpreted->onchip_ram);
    CpuContext m, n;
    save_cpu_context(*module->cpu, m);
    save_cpu_context(*interpreted->cpu, n);
    EXPECT_EQ(std::memcmp(&m, &n, sizeof m), 0);
}

// Pictures of two refreshes have one in-between, drawn at the flip, which comes inside the
// game's own write of the page-control word. On the frame thread its second run waits until
// the frame driver has the CPU back, and the board then draws what a twin draws at the flip.
TEST_F(SecondRunScene, TheInBetweenOfAFlipInTheGamesWriteIsTheSecondRunsOnEitherThread) {
    struct Drawn {
        std::string op;
        std::vector<std::vector<GpuQuad>> quads;
    };
    auto run = [&](bool twin, std::vector<Drawn>* page_2) {
        RecordingBackend backend;
        auto board = make_board(&backend);
        ZarnUnit& b = *board;
        b.pictures.options.tween_thread = twin ? 1 : 0;
        b.write_page_control(4);  // shows page 0, draws into 1
        picture(b, 0);
        b.frame_count += 2;
        b.write_page_control(1);  // shows 1, draws into 0
        picture(b, 1);
        b.frame_count += 2;
        ASSERT_EQ(b.tween.twin.board != nullptr, twin);
        // The game flips (shows 0, draws into 1) and waits for the next refresh.
        kit::TmsProgram flip;
        std::string error;
        ASSERT_TRUE(kit::assemble_tms("STI R0, *AR0\nwait: BR wait\n", 0x8000, &flip, &error))
            << error;
        std::copy(flip.words.begin(), flip.words.end(), b.ram.begin() + 0x8000);
        b.cpu->note_pages_written(0x8000 >> 12, 1);
        b.cpu->m_r[tms_reg::R0].mantissa = 4;
        b.cpu->m_r[tms_reg::AR0].mantissa = 0x980040;
        b.cpu->m_pc = 0x8000;
        std::vector<int> lines;  // the scanline of each call
        backend.on_call = [&](const char*) { lines.push_back(b.scanline); };
        backend.calls.clear();
        b.run_frame();
        ASSERT_EQ(lines.size(), backend.calls.size());
        ASSERT_EQ(b.page_control & 5, 4);
        EXPECT_EQ(b.pictures.scheduled, 2);
        EXPECT_EQ(b.pictures.stats.drawn_at_flip, 1u);
        EXPECT_EQ(b.pictures.stats.drawn, 1u) << "the latch drew it again";
        EXPECT_EQ(b.tween.stats.second_runs, 1u);
        EXPECT_EQ(b.tween.stats.failed, 0u);
        EXPECT_EQ(b.pictures.second_run_record.quads.size(), 2u);
        const auto latches = backend.calls_of("latch");
        ASSERT_EQ(latches.size(), 1u);
        EXPECT_EQ(latches[0]->args[0], 2) << "the in-between is not what the refresh showed";
        for (std::size_t i = 0; i < backend.calls.size(); ++i) {
            const VideoCall& c = backend.calls[i];
            if (c.args.empty() || c.args[0] != 2 || c.op == "latch") continue;
            page_2->push_back({c.op, c.quads});
            EXPECT_EQ(lines[i], 0) << c.op << ": not drawn in the slice of the flip";
        }
    };
    std::vector<Drawn> here, by_twin;
    run(false, &here);
    run(true, &by_twin);
    ASSERT_FALSE(here.empty());
    ASSERT_EQ(here.size(), by_twin.size());
    for (std::size_t i = 0; i < here.size(); ++i) {
        EXPECT_EQ(here[i].op, by_twin[i].op) << i;
        ASSERT_EQ(here[i].quads.size(), by_twin[i].quads.size()) << i;
        for (std::size_t k = 0; k < here[i].quads.size(); ++k) {
            const std::vector<GpuQuad>&u = here[i].quads[k], &v = by_twin[i].quads[k];
            ASSERT_EQ(u.size(), v.size()) << i;
            EXPECT_EQ(std::memcmp(u.data(), v.data(), u.size() * sizeof(GpuQuad)), 0) << i;
        }
    }
}

}  // namespace

namespace {

TEST_F(SecondRunScene, AnObjectWhoseRunHasAnotherAr1IsDrawnWhereItIsNow) {
    // The first object's loop reads another AR1 in the new picture: its four points alone do
    // not say it is the same object, it has no sibling and no scene moves, and its centroid
    // moved less than its size: it stays where the new picture has it. The other moves.
    RecordingBackend backend, truth_backend;
    auto board = make_board(&backend);
    picture(*board, 0);
    board->ram[0x3FE0 + 6] += 0x1000;  // the data word the routine takes its AR1 from
    picture(*board, 1);
    const std::vector<GpuQuad> now = first_run_quads(*board);
    auto truth_board = make_board(&truth_backend);
    picture(*truth_board, 0.5);
    const std::vector<GpuQuad> truth = first_run_quads(*truth_board);
    ASSERT_EQ(now.size(), 2u);
    ASSERT_EQ(truth.size(), 2u);

    const int bank = (board->page_control >> 2) & 1;
    ASSERT_TRUE(board->tween_picture(bank, 0.5f));
    const std::vector<GpuQuad>& second = board->pictures.second_run_record.quads;
    ASSERT_EQ(second.size(), 2u);
    ASSERT_GT(farthest({now[0]}, {truth[0]}), 1.0);  // else staying put would show nothing
    EXPECT_LE(farthest({second[0]}, {now[0]}), 0.0);
    EXPECT_LE(farthest({second[1]}, {truth[1]}), 1.0);
    EXPECT_EQ(board->tween.stats.with_before, 2u);
    EXPECT_EQ(board->tween.stats.failed, 0u);
}

}  // namespace
