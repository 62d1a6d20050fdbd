// The second run of the game's drawing routine on the frame thread: snapshots at the routine's
// entry and return, the run from the newest snapshot, and a board left as if it ran none.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "platform/thread.h"
#include "tests/board/module_blocks.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/routine_set.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

class SecondRun : public ::testing::Test {
protected:
    void SetUp() override {
        clear_installed_rom_rows();
        std::string error;
        ASSERT_TRUE(kit::write_routine_set(dir.path(), &set, &error)) << error;
        after = set.after;
        start = set.main;
        board = std::make_unique<ZarnUnit>();
        ASSERT_TRUE(board->load_roms(set.zip, set.version, &error)) << error;
        board->reset();
        board->attach_backend(&backend);
        board->pictures.options.interpolate = 1;
        board->pictures.options.tween = 1;
        board->pictures.options.tween_thread = 0;
        ASSERT_EQ(board->draw_routine_entry, std::int32_t(set.routine));
        TmsCore& c = *board->cpu;
        c.m_r[tms_reg::SP].mantissa = 0x7000;
        c.m_pc = start;
    }
    void TearDown() override { clear_installed_rom_rows(); }

    /// One picture: the game calls the routine once, up to the instruction after the call.
    void picture() {
        board->pictures.begin_picture((board->page_control >> 2) & 1);
        TmsCore& c = *board->cpu;
        for (int i = 0; i < 400 && !(i > 0 && c.m_pc == after); ++i) c.execute(1);
        ASSERT_EQ(c.m_pc, after);
        c.execute(1);  // back to main
    }

    kit::TempDir dir;
    kit::RoutineSet set;
    RecordingBackend backend;
    std::unique_ptr<ZarnUnit> board;
    std::uint32_t after = 0, start = 0;
};

TEST_F(SecondRun, SnapshotsAtEntryAndReturnThenARunLeavesTheBoardAsItWas) {
    picture();
    // Left by something earlier and carried into the snapshot: the run must still run.
    board->cpu->unimplemented_reported = 1;
    picture();
    const auto& s = board->pictures.snapshots;
    EXPECT_EQ(s[0].sequence, 1u);
    EXPECT_EQ(s[1].sequence, 2u);
    ASSERT_TRUE(s[0].valid && s[1].valid);
    EXPECT_EQ(s[1].return_address, after);
    EXPECT_EQ(s[1].quads_at_end - s[1].quads_at_entry, 1);
    EXPECT_EQ(s[1].ram.size(), 0x20000u);
    EXPECT_EQ(s[1].ram[0x3FF0], 1u) << "taken at the entry, before the second call counted";
    EXPECT_EQ(board->ram[0x3FF0], 2u);

    // What a run must not change: memories, the CPU, its verdicts, the queue and the devices.
    ZarnUnit& b = *board;
    b.adc_pending = 1;
    b.video.queue_write(0x1234);
    const auto ram = b.ram;
    const auto fast = b.fast_ram;
    const auto onchip = b.onchip_ram;
    CpuContext before, now;
    save_cpu_context(*b.cpu, before);
    const int queued = b.video.queue_count();
    const auto queue = b.video.queue();

    const int bank = (b.page_control >> 2) & 1;
    ASSERT_TRUE(b.tween_picture(bank, 0.5f));
    EXPECT_EQ(b.pictures.second_run_record.quads.size(), 1u);
    EXPECT_EQ(b.pictures.tween_result.sequence, 2u);
    EXPECT_EQ(b.ram, ram);
    EXPECT_EQ(b.fast_ram, fast);
    EXPECT_EQ(b.onchip_ram, onchip);
    save_cpu_context(*b.cpu, now);
    EXPECT_EQ(std::memcmp(&before, &now, sizeof before), 0);
    EXPECT_EQ(b.cpu->unimplemented_reported, 1);
    EXPECT_EQ(b.adc_pending, 1) << "a second run read the converter";
    EXPECT_EQ(b.video.queue_count(), queued);
    EXPECT_EQ(b.video.queue(), queue);
    EXPECT_EQ(b.tween.stats.second_runs, 1u);

    // The same bank, snapshot and x: the record already holds it.
    EXPECT_TRUE(b.tween_picture(bank, 0.5f));
    EXPECT_EQ(b.tween.stats.second_runs, 1u);
    EXPECT_TRUE(b.tween_picture(bank, 0.25f));
    EXPECT_EQ(b.tween.stats.second_runs, 2u);
}

TEST_F(SecondRun, NoPairOfSnapshotsNoRun) {
    picture();
    const int bank = (board->page_control >> 2) & 1;
    EXPECT_FALSE(board->tween_picture(bank, 0.5f)) << "no snapshot before";
    picture();
    board->frame_count += 7;  // far apart
    board->pictures.snapshots[1].vblank += 7;
    EXPECT_FALSE(board->tween_picture(bank, 0.5f));
    EXPECT_EQ(board->tween.stats.second_runs, 0u);
}

TEST_F(SecondRun, TwoSnapshotsOfOnePictureAreBothInvalid) {
    picture();
    TmsCore& c = *board->cpu;
    for (int i = 0; i < 400 && !(i > 0 && c.m_pc == after); ++i) c.execute(1);
    c.execute(1);
    EXPECT_FALSE(board->pictures.snapshots[0].valid);
    EXPECT_FALSE(board->pictures.snapshots[1].valid);
}

// The flip comes inside the CPU's write of the page-control word: no run there on this thread.
TEST_F(SecondRun, TheFlipRunsTheRoutineNotInsideTheCpusWrite) {
    picture();
    picture();
    ZarnUnit& b = *board;
    const int bank = (b.page_control >> 2) & 1;
    b.pictures.at_flip = 1;
    EXPECT_FALSE(b.pictures.tween_hook(bank, 0.5f));
    EXPECT_EQ(b.tween.stats.second_runs, 0u);
    b.pictures.at_flip = 0;
    EXPECT_TRUE(b.pictures.tween_hook(bank, 0.5f));
}

/// The same board with the twin doing the second runs, on the interpreter or, as the host runs
/// them, on the blocks of a module (missing code interpreted).
class Twin : public SecondRun, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SecondRun::SetUp();
        board->pictures.options.tween_thread = 1;
        if (GetParam()) module_blocks::run_on(*board, ZARN_ROUTINE_MODULE);
    }
    TwinLink& link() { return board->tween.twin; }
    void hold(std::uint8_t TwinLink::*which, std::uint8_t value) {
        {
            std::lock_guard<std::mutex> lock(link().mutex);
            link().*which = value;
        }
        link().requests.notify_all();
    }
    std::vector<float> queued() {
        std::lock_guard<std::mutex> lock(link().mutex);
        std::vector<float> x;
        for (const TweenRequest& r : link().queue) x.push_back(r.x);
        return x;
    }
};

TEST_P(Twin, TwinAndFrameThreadGiveEqualPictures) {
    picture();
    picture();
    ASSERT_TRUE(link().board) << "a valid snapshot with one before starts the twin";
    ZarnUnit& b = *board;
    const int bank = (b.page_control >> 2) & 1;
    ASSERT_TRUE(b.tween_picture(bank, 0.5f));
    const std::vector<GpuQuad> from_twin = b.pictures.second_run_record.quads;
    ASSERT_EQ(from_twin.size(), 1u);
    ASSERT_TRUE(b.second_run(b.pictures.snapshots[1], b.pictures.snapshots[0], 0.5f));
    const std::vector<GpuQuad>& here = b.pictures.second_run_record.quads;
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(std::memcmp(&from_twin[0], &here[0], sizeof(GpuQuad)), 0);
    EXPECT_EQ(b.tween.stats.failed, 0u);
    if (GetParam()) {
        EXPECT_GT(module_blocks::bound(b), 0u) << "the board ran no module block";
        EXPECT_GT(module_blocks::bound(*link().board), 0u) << "the twin ran no module block";
    }
}

TEST_P(Twin, TheFlipTakesTheTwinsPicture) {
    picture();
    picture();
    ASSERT_TRUE(link().board);
    ZarnUnit& b = *board;
    b.pictures.at_flip = 1;
    EXPECT_TRUE(b.pictures.tween_hook((b.page_control >> 2) & 1, 0.5f));
    b.pictures.at_flip = 0;
    EXPECT_EQ(b.pictures.second_run_record.quads.size(), 1u);
}

TEST_P(Twin, EachSnapshotQueuesTheFractionsOfItsPicture) {
    struct Case {
        std::int32_t frames;
        float fixed;
        std::vector<float> x;
    } cases[] = {{3, 0, {1.0f / 3, 2.0f / 3}}, {5, 0, {0.5f}}, {1, 0, {0.5f}}, {3, 0.5f, {0.5f}}};
    picture();
    picture();  // the twin exists
    ASSERT_TRUE(link().board);
    hold(&TwinLink::hold_queue, 1);
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(link().mutex);
            link().queue.clear();
        }
        board->pictures.frames_per_picture = c.frames;
        board->pictures.options.interp_t = c.fixed;
        picture();
        const std::vector<float> x = queued();
        ASSERT_EQ(x.size(), c.x.size()) << c.frames;
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(x[i], c.x[i]) << c.frames;
    }
    // New textures: what was queued would be drawn with the old ones.
    board->pictures.frames_per_picture = 3;
    board->pictures.options.interp_t = 0;
    picture();
    const std::uint64_t old_sequence = board->tween.sequence;
    ++board->texture_generation;
    picture();
    {
        std::lock_guard<std::mutex> lock(link().mutex);
        ASSERT_EQ(link().queue.size(), 2u);
        for (const TweenRequest& r : link().queue) EXPECT_EQ(r.sequence, old_sequence + 1);
    }
    hold(&TwinLink::hold_queue, 0);
}

TEST_P(Twin, AnUnansweredPictureEndsItsWaitWithoutAFailedRun) {
    picture();
    hold(&TwinLink::hold_queue, 1);
    picture();
    ASSERT_TRUE(link().board);
    const int bank = (board->page_control >> 2) & 1;
    EXPECT_FALSE(board->tween_picture(bank, 0.5f));
    EXPECT_EQ(board->tween.stats.failed, 0u);
    EXPECT_EQ(board->pictures.stats.second_runs_failed, 0u);
    EXPECT_EQ(board->tween.stats.waited, 1u) << "the snapshot's own request was queued";
    // Destroyed while the thread waits: the stop wakes it and the join returns.
    board.reset();
}

TEST_P(Twin, ARefusedThreadLeavesTheRunsToTheFrameThread) {
    platform::refuse_thread_starts(1);
    picture();
    picture();
    EXPECT_FALSE(link().board);
    EXPECT_EQ(link().failed, 1);
    const int bank = (board->page_control >> 2) & 1;
    EXPECT_TRUE(board->tween_picture(bank, 0.5f));
    picture();
    EXPECT_FALSE(link().board) << "never tried again";
}

TEST_P(Twin, AHeldRunMakesTheRoutineEntryWaitForItsSlot) {
    picture();
    hold(&TwinLink::hold_run, 1);
    picture();  // the twin takes x = 1/2 of slot 1 and holds it
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(link().mutex);
            if (link().working) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        released = true;
        hold(&TwinLink::hold_run, 0);
    });
    // Slots are used in turn: the third entry from here reuses slot 0, the held run's picture
    // before.
    picture();
    picture();
    picture();
    EXPECT_TRUE(released) << "a slot was rewritten while the twin read it";
    releaser.join();
}

TEST_F(SecondRun, ObjectMatricesMoveOnlyInGameMemoryAndOnlyWhenNotMovedFar) {
    // A second run in progress from A, with B the picture before: one object matrix each, the
    // matrix words named by the game word at 0x1120C, its position in the fourth column.
    struct Case {
        std::uint32_t matrix;
        double now, before;  // the position's x
        bool moved;          // else a new placement: nothing changed
    } cases[] = {{0x600000, 100, 0, true},
                 {0x1FFFC, 100, 0, true},  // its last rows lie beyond main RAM
                 {0x7000, 100, 0, true},
                 {0x7000, 3000, 0, false},  // 9,000,000 is above 2,250,000 + 4,000,000
                 {0x7000, 3000, 2000, true}};
    ZarnUnit& b = *board;
    for (const Case& k : cases) {
        TweenSnapshot A, B;
        LoopRun run;
        run.key = 0x5000;
        run.second_key = 0x10;
        run.count = 4;
        run.kind = 0x08;
        run.matrix_address = k.matrix;
        for (int i = 0; i < 9; ++i) run.matrix[i] = (i % 4 == 0) ? 1 : 0;
        run.position[0] = k.now;
        run.values[0] = 8;
        A.runs.push_back(run);
        run.position[0] = k.before;
        run.values[0] = 4;
        B.runs.push_back(run);
        b.is_krayle = 1;  // its runs are found by key
        b.begin_run_matching(A, B, 0.5f);
        b.is_krayle = 0;
        b.ram[0x1120C] = k.matrix;
        const std::uint32_t position = k.matrix == 0x600000 ? 0x7003 : k.matrix + 3;
        b.ram[position] = double_to_tms_short(k.now);
        TmsCore& c = *b.cpu;
        double_to_tms_reg(&c.m_r[tms_reg::R7], 8);
        c.m_r[tms_reg::RC].mantissa = 3;
        c.m_r[tms_reg::IR1].mantissa = 2;
        c.m_r[tms_reg::AR6].mantissa = 0x5000;
        c.m_r[tms_reg::AR1].mantissa = 0x10;
        b.tween.stats = {};
        b.second_run_active = 1;
        b.video.reset_queue();
        b.on_object_matrix(0x08);
        b.second_run_active = 0;
        SCOPED_TRACE(testing::Message()
                     << std::hex << k.matrix << std::dec << " " << k.now << " " << k.before);
        EXPECT_EQ(tms_to_double(&c.m_r[tms_reg::R7]), k.moved ? 6 : 8);
        EXPECT_EQ(b.video.queue_count(), 0) << "the polygon queue took matrix words";
        EXPECT_EQ(tms_word_to_double(b.ram[position]),
                  k.moved && k.matrix == 0x7000 ? (k.now + k.before) / 2 : k.now)
            << "a matrix not wholly in game memory is not written";
        EXPECT_EQ(b.tween.stats.with_before, k.moved ? 1u : 0u);
    }
}

TEST_P(Twin, ATwinFindingAnotherRoutineIsNeverMade) {
    // A routine kept from an earlier reset (as the second game keeps it) that the twin's own
    // reset does not find: the twin would replay other code than the snapshots hold.
    board->draw_routine_entry = std::int32_t(set.routine) - 1;
    board->tween_start_twin();
    EXPECT_FALSE(link().board);
    EXPECT_EQ(link().failed, 1);
    board->draw_routine_entry = std::int32_t(set.routine);
    board->tween_start_twin();
    EXPECT_FALSE(link().board) << "tried again";
}

INSTANTIATE_TEST_SUITE_P(Executors, Twin, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "ModuleBlocks" : "Interpreter");
                         });

}  // namespace
