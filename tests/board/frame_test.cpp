// The frame driver running the synthetic game on the interpreter: boot through reset, one video
// interrupt per frame, inputs into RAM, and the software picture.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"
#include "tests/kit/tms/tms_assembler.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

std::uint32_t colour_of(std::uint32_t value) {
    auto c = [](std::uint32_t v) { return (v << 3) | (v >> 2); };
    return (c((value >> 10) & 31) << 16) | (c((value >> 5) & 31) << 8) | c(value & 31);
}

class Frames : public ::testing::Test {
protected:
    void SetUp() override {
        clear_installed_rom_rows();
        kit::write_rom_set(dir / "veltobrava.zip", kit::synthetic_game_set("4.5", &layout));
        board = std::make_unique<ZarnUnit>();
        std::string error;
        ASSERT_TRUE(board->load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
        board->reset();
    }
    void TearDown() override { clear_installed_rom_rows(); }

    // The video interrupt is a pulse: after every frame its line is low again.
    void run(int frames) {
        for (int i = 0; i < frames; ++i) {
            board->run_frame();
            ASSERT_EQ(board->cpu->irq_lines & 1u, 0u)
                << "video interrupt line high after frame " << i;
        }
    }

    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    std::unique_ptr<ZarnUnit> board;
};

TEST_F(Frames, BootsAndTakesOneVideoInterruptPerFrame) {
    run(1);
    EXPECT_EQ(board->ram[0], board->rom[0]);  // the program runs from RAM
    EXPECT_EQ(board->irq_line, 100);
    // 432 lines of 999 cycles, each line's last instruction may run a few cycles over.
    EXPECT_GE(board->cycle_count, 431568u);
    EXPECT_LT(board->cycle_count, 431568u + 432 * 8);
    EXPECT_EQ(board->sound_board->in_reset, 1);  // the program holds it in reset
    const std::uint32_t before = board->ram[layout.frames];
    const std::uint32_t loops = board->ram[layout.loops];
    run(600);
    EXPECT_EQ(board->ram[layout.frames] - before, 600u);
    EXPECT_GT(board->ram[layout.loops], loops);
    EXPECT_EQ(board->frame_count, 601u);
    EXPECT_EQ(board->flip_count % 2, board->page_control & 1);

    // Two resets in a row leave the program as one does.
    board->reset();
    const auto ram = board->ram;
    board->reset();
    EXPECT_EQ(board->ram, ram);
    EXPECT_EQ(board->cycle_count, 0u);
}

TEST_F(Frames, InputsReachTheGamesRam) {
    board->inputs.switches = 0xFFFE;  // coin
    board->inputs.buttons = 0x007D;   // radio
    board->inputs.dip = 0xF9BE;
    board->inputs.gear = 2;
    run(2);
    EXPECT_EQ(board->ram[layout.switches], (0x1000u ^ 0xFFFEu) * 0x10001);
    EXPECT_EQ(board->ram[layout.buttons], 0x007Du);
    EXPECT_EQ(board->ram[layout.dip], 0xF9BEF9BEu);
}

TEST_F(Frames, SoftwarePictureShowsBothPagesAroundTheFlip) {
    // Page 0 and page 1 hold different index patterns; every index has its own colour.
    for (std::uint32_t y = 0; y < 512; ++y)
        for (std::uint32_t x = 0; x < 512; ++x) {
            board->write_unpaged(0x900000 + y * 512 + x, (x * 7 + y * 3) & 0x7FFF);
            board->write_unpaged(0x940000 + y * 512 + x, 0x8000 | ((x + y * 11 + 0x2000) & 0x7FFF));
        }
    for (std::uint32_t i = 0; i < 0x8000; ++i)
        board->write_unpaged(0x9E0000 + i, (i * 37) & 0x7FFF);
    run(1);
    const int shown = board->page_control & 1;  // the flip at line 100 switches pages
    ASSERT_TRUE(board->run_frame());
    for (std::uint32_t y = 0; y < 400; ++y) {
        const int page = y < 100 ? shown : 1 - shown;
        for (std::uint32_t x = 0; x < 512; ++x) {
            const std::uint32_t index = board->vram[page * 0x40000 + y * 512 + x] & 0x7FFF;
            ASSERT_EQ(board->frame_buffer[y * 512 + x], colour_of((index * 37) & 0x7FFF))
                << "x " << x << " y " << y;
        }
    }
}

TEST_F(Frames, RowsNotCopiedKeepTheirColours) {
    // Visible height equal to the frame height: the hand-over never comes, only the flips copy
    // rows. The rows below the flip keep the indices of their last copy, converted once.
    board->write_unpaged(0x9E0000, 0x7FFF);  // index 0: white
    board->write_unpaged(0x9E7FFF, 0x0000);  // white's low 15 bits as an index: black
    board->write_unpaged(0x980022, 511);
    board->write_unpaged(0x980027, 431);
    board->write_unpaged(0x980026, 666);
    board->write_unpaged(0x98002B, 432);
    ASSERT_EQ(board->visible_height, 432);
    run(4);
    EXPECT_EQ(board->frame_buffer[50 * 512 + 10], 0xFFFFFFu);
    EXPECT_EQ(board->frame_buffer[300 * 512 + 10], 0xFFFFFFu);
}

TEST_F(Frames, SteadyPacingWithoutAWaitLoopUsesTheWholeBudget) {
    board->pace_mode = 3;
    board->steady_ready = 1;
    run(1);
    const std::uint32_t before = board->ram[layout.frames];
    const std::uint64_t cycles = board->cycle_count;
    const auto stats = board->stats;
    run(10);
    EXPECT_EQ(board->ram[layout.frames] - before, 10u);  // the pulse still comes once a frame
    EXPECT_EQ(board->stats.steady_frames - stats.steady_frames, 10u);
    EXPECT_EQ(board->stats.steady_unfinished - stats.steady_unfinished, 10u);
    // The frame's CPU work ran at the interrupt line; the lines after it only moved time on.
    const std::uint64_t per_frame = (board->cycle_count - cycles) / 10;
    EXPECT_GE(per_frame, 431560u);
    EXPECT_LE(per_frame, 431600u);
}

TEST_F(Frames, CatchUpRunsTheGameUntilItsPictureIsReady) {
    run(1);
    board->catchup_rate_word = 0x1001;
    board->ram[0x1000] = 2;  // frames elapsed
    board->ram[0x1001] = 2;  // frames a picture
    board->wait_pc = 0x10000;
    // The main loop stores the switches word at once: the picture counts as ready.
    board->frame_ready_word = layout.switches;
    board->ram[layout.switches] = 0;
    const std::uint64_t cycle = board->cycle_count;
    board->catch_up();
    EXPECT_EQ(board->stats.catchup_hits, 1u);
    EXPECT_GE(board->stats.catchup_cycles, 3000u);
    EXPECT_LT(board->stats.catchup_cycles, 3100u);
    EXPECT_EQ(board->cycle_count, cycle);  // the board clock does not move

    // A word the game never writes: the whole budget of four frames runs, a miss.
    board->frame_ready_word = 0x1002;
    board->ram[0x1002] = 0;
    const std::uint64_t before = board->stats.catchup_cycles;
    board->catch_up();
    EXPECT_EQ(board->stats.catchup_misses, 1u);
    EXPECT_GE(board->stats.catchup_cycles - before, 4u * 431568u);
    // Not late yet (elapsed below the rate) and not mode 2: nothing runs.
    board->ram[0x1000] = 1;
    const std::uint64_t total = board->stats.catchup_cycles;
    board->catch_up();
    EXPECT_EQ(board->stats.catchup_cycles, total);
}

TEST_F(Frames, UnimplementedInstructionResetsTheBoard) {
    run(3);
    board->cpu->unimplemented_reported = 1;
    board->run_frame();
    EXPECT_EQ(board->stats.watchdog_resets, 1u);
    EXPECT_EQ(board->cpu->unimplemented_reported, 0);
    EXPECT_EQ(board->frame_count, 4u);  // the frame still runs, after the reset
}

TEST_F(Frames, SoundWorkerQueuesOutputUntilFrameEnd) {
    std::vector<std::int16_t> heard;
    std::vector<bool> notices;
    board->audio_sink = [&](const std::int16_t* s, std::int32_t n, double) {
        heard.insert(heard.end(), s, s + n);
    };
    board->audio_active_sink = [&](bool on) { notices.push_back(on); };
    board->sound_thread_mode = 1;
    board->reset();
    ASSERT_TRUE(board->sound_thread);
    const std::int16_t samples[3] = {1, 2, 3};
    board->sound_board->on_samples(samples, 2, 48000.0);
    board->sound_board->on_output_active(true);
    board->sound_board->on_samples(samples + 2, 1, 48000.0);
    EXPECT_TRUE(heard.empty());
    run(1);
    EXPECT_EQ(heard, (std::vector<std::int16_t>{1, 2, 3}));
    EXPECT_EQ(notices, std::vector<bool>{true});

    // Switching the worker off delivers what it queued before it goes.
    board->sound_board->on_samples(samples, 1, 48000.0);
    board->sound_thread_mode = 0;
    board->reset();
    EXPECT_FALSE(board->sound_thread);
    EXPECT_EQ(heard.size(), 4u);
    board->sound_board->on_samples(samples + 1, 1, 48000.0);  // straight through now
    EXPECT_EQ(heard.size(), 5u);
}

TEST_F(Frames, SlicesReportBoardCycles) {
    run(1);
    board->cpu_mult = 8;
    const std::uint64_t ran = board->stats.cpu_cycles;
    const std::int32_t reported = board->run_slice(1000);
    const std::uint64_t cpu_cycles = board->stats.cpu_cycles - ran;
    EXPECT_EQ(std::uint64_t(reported), cpu_cycles / 2);  // two CPU cycles a board cycle
    EXPECT_GE(cpu_cycles, 2000u);
    board->cpu_mult = 4;
    board->cpu_slow = 3;
    EXPECT_EQ(board->run_slice(999), 999);
    EXPECT_GE(board->stats.cpu_cycles - ran, 2333u);  // a third, plus the last instruction's
    EXPECT_LT(board->stats.cpu_cycles - ran, 2345u);
}

TEST_F(Frames, ReplayedAccessesBuildThePicture) {
    board->write_unpaged(0x9E0005, 0x001F);  // index 5: blue
    board->replay_access(0, 0, 0x900000 + 10, 5);
    board->replay_frame_end();
    EXPECT_EQ(board->frame_buffer[10], 0x0000FFu);
    EXPECT_EQ(board->frame_count, 1u);
    board->replay_access(0x8000, 1, 0x900000, 0);  // a read, at half the frame
    EXPECT_EQ(board->scanline, (400 + 216) % 432);
}

/// A board running a small program of its own.
class OwnProgram : public ::testing::Test {
protected:
    void TearDown() override { clear_installed_rom_rows(); }

    void boot(const char* source, const char* sound_source = nullptr) {
        clear_installed_rom_rows();
        std::string error;
        ASSERT_TRUE(kit::assemble_tms(source, 0, &program, &error)) << error;
        kit::RomSetLayout set;
        set.program = program.words;
        if (sound_source) {
            kit::AdspProgram sound;
            ASSERT_TRUE(kit::adsp_assemble(sound_source, &sound, &error)) << error;
            set.sound_program = sound.image;
        }
        kit::write_rom_set(dir / "veltobrava.zip", set);
        board = std::make_unique<ZarnUnit>();
        ASSERT_TRUE(board->load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
        board->reset();
    }

    kit::TempDir dir;
    kit::TmsProgram program;
    std::unique_ptr<ZarnUnit> board;
};

TEST_F(OwnProgram, LinesCarryTheirFractionAcrossFrames) {
    // An idle CPU uses exactly the cycles it is given, so the board clock shows the line
    // arithmetic alone: 999 cycles a line (the interrupt line 2 + 997) and, from the carried
    // fraction of 0.00001 a line, one line of 1000 cycles in frame 232.
    // The sound program spends one cycle an instruction, so no slice of it runs over.
    boot(".word start\nstart: IDLE\n BR start\n", "do a until forever\na: nop");
    board->write_unpaged(0x980020, 99);
    board->run_frame();
    EXPECT_EQ(board->cycle_count, 431568u);
    for (int i = 1; i < 231; ++i) board->run_frame();
    EXPECT_EQ(board->cycle_count, 231u * 431568u);
    board->run_frame();
    EXPECT_EQ(board->cycle_count, 232u * 431568u + 1);
    // The sound CPU gets its 10 MHz share of the 25 MHz board clock.
    const Arvo1& sound = *board->sound_board;
    EXPECT_NEAR(double(sound.counter) + sound.carry, 0.4 * double(board->cycle_count), 1e-3);
}

TEST_F(OwnProgram, AdcConversionCompletesOnItsCycle) {
    // The program starts a conversion and idles; its ADC interrupt reads timer 0 (25 MHz). The
    // line holding the conversion's end is split there, so the interrupt comes 1000 cycles after
    // the start, not at the end of that line.
    boot(R"(
        .word start, spurious, spurious, spurious, adc_irq
k_stack: .word 0x809F00
k_timer_ctl: .word 0x808020
k_timer: .word 0x808024
k_adc:   .word 0x993000
t0:      .word 0
t1:      .word 0
start:  LDI @k_stack, SP
        LDI @k_timer_ctl, AR0
        LDI 0x240, R0
        STI R0, *AR0
        LDI @k_timer, AR1
        LDI @k_adc, AR2
        LDI 8, IE
        OR 0x2000, ST
        LDI 500, RC
        RPTS RC
        NOP
        LDI *AR1, R0
        STI R0, @t0
        STI R0, *AR2
wait:   IDLE
        BR wait
adc_irq:
        LDI *AR1, R0
        STI R0, @t1
        LDI *AR2, R0
        RETI
spurious:
        RETI
)");
    board->run_frame();
    const std::uint32_t t0 = board->ram[program.labels.at("T0")];
    const std::uint32_t t1 = board->ram[program.labels.at("T1")];
    ASSERT_NE(t1, 0u);
    EXPECT_GE(t1 - t0, 1000u);
    EXPECT_LE(t1 - t0, 1020u);
    EXPECT_EQ(board->adc_pending, 0);  // the handler's read took it
}

TEST_F(Frames, IdleCheckStopsTheSliceUntilThePictureIsDue) {
    run(1);
    board->vblank_count_word = 200;
    board->picture_rate_value = 2;
    board->ram[200] = 1;
    board->cpu->m_icount = 700;
    EXPECT_TRUE(board->idle_check());
    EXPECT_EQ(board->frame_target, 2);
    EXPECT_EQ(board->slice_stop, 1);
    EXPECT_EQ(board->slice_left, 700);
    EXPECT_EQ(board->cpu->m_icount, 0);
    board->ram[200] = 2;  // the picture is done: the wait loop runs, a burst follows
    EXPECT_FALSE(board->idle_check());
    EXPECT_EQ(board->frame_target, -1);
    EXPECT_EQ(board->burst_frames, 120);
}

}  // namespace
