// The board with its sound board: the synthetic game's sound option writes a command a frame and
// the sound program plays a square wave; with the worker on or off the stream is the same, and
// it reaches AudioOut and a WAV file.

#include "board/zarn_unit.h"
#include "platform/platform.h"
#include "sound/audio_out.h"
#include "tests/kit/adsp/adsp_test_machine.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/sound_game.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Heard = kit::HeardSound;

class SoundGame : public ::testing::Test {
protected:
    void SetUp() override { kit::write_sound_game(dir.path(), &layout); }
    void TearDown() override {
        platform::override_hardware_threads(0);
        clear_installed_rom_rows();
    }

    /// A board on the set, with its sinks recording into `heard`.
    std::unique_ptr<ZarnUnit> make_board(int thread_mode, std::vector<Heard>* heard) {
        return kit::sound_game_board(dir.path(), thread_mode, heard);
    }
    static std::size_t samples_in(const std::vector<Heard>& heard) {
        std::size_t n = 0;
        for (const Heard& h : heard) n += h.samples.size();
        return n;
    }

    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
};

/// The first difference of two sound boards' state, or an empty text: the board's own
/// registers, latches, schedules and memories, then the whole core as the kit compares it.
std::string sound_difference(const Arvo1& a, const Arvo1& b) {
    struct Check {
        const char* name;
        bool equal;
    };
    const Check checks[] = {
        {"cycle counter", a.counter == b.counter && a.carry == b.carry},
        {"command counts", a.commands_written == b.commands_written &&
                               a.commands_read == b.commands_read &&
                               a.command_overruns == b.command_overruns},
        {"latches", a.latch_flags == b.latch_flags && a.command_latch == b.command_latch &&
                        a.output_latch == b.output_latch && a.flag_toggle == b.flag_toggle},
        {"reset and bank", a.in_reset == b.in_reset && a.bank == b.bank},
        {"memories", a.external_ram == b.external_ram && a.data_ram == b.data_ram &&
                         a.program_ram == b.program_ram && a.control == b.control},
        {"timer", a.timer_enabled == b.timer_enabled && a.timer_ignored == b.timer_ignored &&
                      a.timer_start_cycle == b.timer_start_cycle &&
                      a.timer_count_value == b.timer_count_value &&
                      a.timer_scale == b.timer_scale && a.timer_period == b.timer_period &&
                      a.timer_expiries == b.timer_expiries && a.timer_armed == b.timer_armed &&
                      a.next_expiry == b.next_expiry},
        {"output", a.output_running == b.output_running && a.next_chunk_time == b.next_chunk_time &&
                       a.chunk_period == b.chunk_period && a.out_index == b.out_index &&
                       a.out_modify == b.out_modify && a.out_length == b.out_length &&
                       a.out_base == b.out_base && a.sample_rate == b.sample_rate &&
                       a.output_notified == b.output_notified},
    };
    for (const Check& c : checks)
        if (!c.equal) return c.name;
    const std::string core = kit::adsp_core_difference(*a.core, *b.core);
    return core.empty() ? core : "core " + core;
}

TEST_F(SoundGame, EveryCommandIsReadAndTheChunksReachTheSink) {
    std::vector<Heard> heard;
    auto board = make_board(0, &heard);
    for (int i = 0; i < 600; ++i) board->run_frame();
    const Arvo1& sound = *board->sound_board;
    EXPECT_GE(sound.commands_written, 599u);
    EXPECT_EQ(sound.commands_read, sound.commands_written);
    EXPECT_EQ(sound.command_overruns, 0u);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().kind, 1);  // the output is active first
    std::size_t chunks = 0;
    for (const Heard& h : heard) {
        if (h.kind != -1) continue;
        ++chunks;
        EXPECT_EQ(h.samples.size(), 256u);
        EXPECT_EQ(h.rate, 31250.0);
    }
    // 600 frames of 1/57.93 s at 31250 Hz, in chunks of 256; the sound CPU runs a little ahead
    // (the last jump of a slice runs over by a cycle, and each command write runs it on).
    EXPECT_NEAR(double(chunks), 600 / 57.928298089756424 * 31250 / 256, 8);
}

TEST_F(SoundGame, TheSoundClockRestartsWithTheBoards) {
    std::vector<Heard> heard;
    auto board = make_board(0, &heard);
    board->run_frame();
    board->reset();
    const std::uint64_t before = board->sound_board->counter;
    board->run_frame();
    // The idle loop's last jump of a slice runs one cycle over, so allow one a slice.
    EXPECT_NEAR(double(board->sound_board->counter - before), 0.4 * double(board->cycle_count),
                1000);
}

TEST_F(SoundGame, WorkerOnAndOffGiveTheSameSound) {
    std::vector<Heard> off, on;
    auto a = make_board(0, &off);
    auto b = make_board(1, &on);
    ASSERT_FALSE(a->sound_thread);
    ASSERT_TRUE(b->sound_thread);
    for (int i = 0; i < 120; ++i) {
        a->run_frame();
        b->run_frame();
    }
    EXPECT_GT(off.size(), 100u);
    EXPECT_TRUE(off == on);
    EXPECT_EQ(sound_difference(*a->sound_board, *b->sound_board), "");
    // The comparison reaches into the core's counter and the board's timer.
    b->sound_board->core->m_cntr += 1;
    EXPECT_EQ(sound_difference(*a->sound_board, *b->sound_board), "core CNTR");
    b->sound_board->core->m_cntr -= 1;
    b->sound_board->timer_period += 1;
    EXPECT_EQ(sound_difference(*a->sound_board, *b->sound_board), "timer");
}

TEST_F(SoundGame, AutomaticModeFollowsTheHardwareThreads) {
    std::vector<Heard> heard;
    platform::override_hardware_threads(4);
    auto board = make_board(-1, &heard);
    EXPECT_TRUE(board->sound_thread);
    platform::override_hardware_threads(2);
    board->reset();
    EXPECT_FALSE(board->sound_thread);
}

TEST_F(SoundGame, SwitchingTheWorkerOffDeliversItsQueue) {
    std::vector<Heard> heard;
    auto board = make_board(1, &heard);
    for (int i = 0; i < 5; ++i) board->run_frame();
    const std::size_t delivered = samples_in(heard);
    board->sound_thread->post(200000);  // more than two chunks, queued on the worker
    board->sound_thread->sync();
    EXPECT_EQ(samples_in(heard), delivered);
    board->sound_thread_mode = 0;
    board->reset();
    EXPECT_FALSE(board->sound_thread);
    EXPECT_GE(samples_in(heard), delivered + 512);
    EXPECT_TRUE(board->pending_audio.empty());
}

TEST_F(SoundGame, AWorkerThatCannotStartLeavesTheSoundOnTheFrameThread) {
    std::vector<Heard> heard;
    platform::refuse_thread_starts(1);
    auto board = make_board(1, &heard);
    platform::refuse_thread_starts(0);
    EXPECT_FALSE(board->sound_thread);
    for (int i = 0; i < 30; ++i) board->run_frame();
    EXPECT_GT(samples_in(heard), 10000u);
    EXPECT_EQ(board->sound_board->command_overruns, 0u);
}

TEST_F(SoundGame, LoadingAgainDropsTheOldBoardsQueueAndItsWorker) {
    std::vector<Heard> heard;
    auto board = make_board(1, &heard);
    board->run_frame();
    board->sound_thread->post(200000);
    board->sound_thread->sync();
    ASSERT_FALSE(board->pending_audio.empty());
    std::string error;
    ASSERT_TRUE(board->load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
    EXPECT_FALSE(board->sound_thread);
    EXPECT_TRUE(board->pending_audio.empty());
    EXPECT_TRUE(board->pending_sound_events.empty());
    // The next reset makes a worker for the new sound board, which then takes the commands.
    const std::size_t before = heard.size();
    board->reset();
    ASSERT_TRUE(board->sound_thread);
    for (int i = 0; i < 10; ++i) board->run_frame();
    EXPECT_GE(board->sound_board->commands_read, 9u);
    EXPECT_GT(heard.size(), before);
}

TEST_F(SoundGame, TheSquareWaveReachesAWavFileThroughAudioOut) {
    platform::use_manual_clock(true);
    std::vector<Heard> unused;
    auto board = make_board(0, &unused);
    AudioOut out;
    std::string error;
    auto device = platform::open_clock_audio_device(dir / "square.wav", &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(out.start(std::move(device), false));
    board->audio_sink = [&out](const std::int16_t* s, std::int32_t n, double rate) {
        out.push(s, n, rate);
    };
    const auto frame_ns = std::uint64_t(1e9 / board->frame_rate);
    for (int i = 0; i < 3 * 58; ++i) {
        board->run_frame();
        platform::advance_manual_clock(frame_ns / 2);
        out.render_pass();
        platform::advance_manual_clock(frame_ns - frame_ns / 2);
        out.render_pass();
    }
    out.stop();
    platform::use_manual_clock(false);

    const std::string bytes = kit::read_text(dir / "square.wav");
    ASSERT_GT(bytes.size(), 44u + 2 * 48000 * 4);
    std::uint32_t riff, data, rate;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&rate, bytes.data() + 24, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(data, bytes.size() - 44);
    EXPECT_EQ(rate, 48000u);
    // From the second second on: a square wave of 976.5625 Hz at a quarter of full scale.
    std::vector<std::int16_t> left;
    for (std::size_t at = 44 + 48000 * 4; at + 4 <= bytes.size(); at += 4) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at, 2);
        left.push_back(s);
    }
    int crossings = 0, at_level = 0;
    for (std::size_t i = 1; i < left.size(); ++i) {
        if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
        at_level += std::abs(std::abs(int(left[i])) - 8192) <= 1;
    }
    EXPECT_NEAR(crossings * 48000.0 / double(left.size()), 976.5625, 976.5625 * 0.03);
    EXPECT_GT(at_level, int(left.size() * 8 / 10));
}

}  // namespace
