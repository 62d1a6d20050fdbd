// The sound board on a synthetic 8 Mi-word ROM: memory map, banks and boot pages, the command
// latch, control registers, the timer and the serial-port sample output, driven by programs the
// kit assembles into boot pages.

#include "sound/arvo1.h"

#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/adsp/adsp_boot_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kRomWords = 0x800000;

struct Chunk {
    std::int32_t count;
    double rate;
    std::uint64_t at;  ///< the board's counter when the chunk came
    std::vector<std::int16_t> samples;
};

/// A sound ROM, the board over it, and what the board put out.
class SoundBoard : public ::testing::Test {
protected:
    explicit SoundBoard(std::size_t words = kRomWords) : rom(words, 0xFFFF) {}

    /// Assembles `source` as the boot page of `bank`.
    void put(std::size_t bank, const std::string& source) {
        kit::AdspProgram program;
        std::string error;
        ASSERT_TRUE(kit::adsp_assemble(source, &program, &error)) << error;
        kit::put_rom_bytes(rom, bank * Arvo1::kBankWords, kit::adsp_boot_page(program.image));
        images[bank] = program.image;
    }
    /// Builds the board and runs it out of reset, as the board's reset does.
    void start() {
        board = std::make_unique<Arvo1>(rom.data(), rom.size());
        board->on_samples = [this](const std::int16_t* s, std::int32_t n, double rate) {
            chunks.push_back({n, rate, board->counter, std::vector<std::int16_t>(s, s + n)});
        };
        board->on_output_active = [this](bool on) { notices.push_back(on); };
        board->set_reset_line(0);
        board->set_reset_line(1);
    }
    bool program_is(std::size_t bank) const {
        const auto& image = images.at(bank);
        return std::equal(image.begin(), image.end(), board->program_ram.begin());
    }
    std::uint16_t dm(std::uint32_t a) { return board->read_data(a); }

    std::vector<std::uint16_t> rom;
    std::map<std::size_t, std::vector<std::uint32_t>> images;
    std::unique_ptr<Arvo1> board;
    std::vector<Chunk> chunks;
    std::vector<bool> notices;
};

const char* const kIdle = "wait: jump wait";

// --- Memory map, banks, boot ---

TEST_F(SoundBoard, ExternalRamShowsInBothMemories) {
    put(0, kIdle);
    start();
    AdspBus& bus = *board->bus;
    bus.pm_pages[0x0800 / 256][0] = 0x123456;
    EXPECT_EQ(bus.pm_pages[0x1000 / 256][0], 0x123456u);
    EXPECT_EQ(bus.pm_pages[0x1800 / 256][0], 0x123456u);
    // The data side folds to 11 bits and sees the upper 16 bits.
    EXPECT_EQ(dm(0x0000), 0x1234);
    EXPECT_EQ(dm(0x0800), 0x1234);
    board->write_data(0x0801, 0xABCD);
    EXPECT_EQ(board->external_ram[1], 0xABCD00u);
    // Unmapped program memory reads 0 and ignores writes.
    EXPECT_EQ(bus.pm_pages[0x0400 / 256], nullptr);
    EXPECT_EQ(bus.pm_read(bus.context, 0x0400), 0u);
    bus.pm_write(bus.context, 0x0400, 7);
    EXPECT_EQ(bus.pm_read(bus.context, 0x0400), 0u);
    // Internal data memory is paged at 0x3800-0x39FF.
    bus.dm_write_pages[0x3801 / 256][1] = 0x4242;
    EXPECT_EQ(board->data_ram[1], 0x4242);
}

TEST_F(SoundBoard, ResetLoadsBankZerosBootPage) {
    put(0, kIdle);
    put(5, "a: nop\n nop\n jump a");
    start();
    EXPECT_TRUE(program_is(0));
    board->write_data(0x3000, 5);
    EXPECT_EQ(board->bus->dm_read_pages[32], rom.data() + 5 * 4096);
    board->boot();
    EXPECT_TRUE(program_is(5));
    board->set_reset_line(0);
    EXPECT_TRUE(program_is(0));
    EXPECT_EQ(board->bank, 0u);
    EXPECT_EQ(board->bus->dm_read_pages[32], rom.data());
    // Releasing a running board changes nothing.
    board->set_reset_line(1);
    board->run(1000);
    const std::uint64_t counter = board->counter;
    board->set_reset_line(1);
    EXPECT_EQ(board->counter, counter);
    EXPECT_EQ(board->in_reset, 0);
}

TEST_F(SoundBoard, BootForceLoadsTheCurrentBankThenResetBankZero) {
    // Bank 0 selects bank 5 and forces a boot; bank 5's program marks internal data memory.
    put(0, R"(
        ax0 = 5
        dm(0x3000) = ax0
        ax0 = 0x0200
        dm(0x3FFF) = ax0
        wait: jump wait)");
    put(5, R"(
        ax0 = 0x5555
        dm(0x3800) = ax0
        wait: jump wait)");
    start();
    board->run(200);
    EXPECT_TRUE(program_is(5));
    EXPECT_EQ(board->data_ram[0], 0x5555);
    EXPECT_EQ(board->control[0x1F], 0);  // the boot-force bit does not stay
    EXPECT_EQ(board->in_reset, 0);       // and does not touch the reset state
    board->set_reset_line(0);
    EXPECT_TRUE(program_is(0));
}

struct BankCase {
    std::size_t words;
    std::uint32_t select;
    std::size_t shown;
};

void PrintTo(const BankCase& c, std::ostream* os) {
    *os << c.words << " words, select " << c.select << ", shows bank " << c.shown;
}

class SoundBanks : public SoundBoard, public ::testing::WithParamInterface<BankCase> {
protected:
    SoundBanks() : SoundBoard(GetParam().words) {}
};

TEST_P(SoundBanks, SelectIsTakenModuloTheWholeBanks) {
    const BankCase c = GetParam();
    for (std::size_t b = 0; b < std::min<std::size_t>(c.words / 4096, 8); ++b)
        put(b, "a: jump a\n .word " + std::to_string(b));
    start();
    board->write_data(0x3000, std::uint16_t(c.select));
    EXPECT_EQ(board->bus->dm_read_pages[32], rom.data() + c.shown * 4096);
    // The boot page comes from the bank the window shows and never from beyond the ROM.
    board->boot();
    EXPECT_TRUE(program_is(c.shown));
}

INSTANTIATE_TEST_SUITE_P(Cases, SoundBanks,
                         ::testing::Values(BankCase{kRomWords, 2049, 1},  // 2049 & 0x7FF
                                           BankCase{3 * 4096, 4, 1}, BankCase{2 * 4096 + 100, 2, 0},
                                           BankCase{4096, 7, 0}),
                         [](const ::testing::TestParamInfo<BankCase>& info) {
                             const BankCase& c = info.param;
                             return std::to_string(c.words) + "Words_Select" +
                                    std::to_string(c.select) + "_Shows" + std::to_string(c.shown);
                         });

// --- Latches and control registers ---

TEST_F(SoundBoard, CommandsAreCountedAndOverrunsSeen) {
    put(0, kIdle);
    start();
    board->set_reset_line(0);
    board->write_command(0x11);  // in reset: dropped, not counted
    EXPECT_EQ(board->commands_written, 0u);
    EXPECT_TRUE(board->command_taken());
    board->set_reset_line(1);
    board->write_command(0x22);
    board->write_command(0x33);  // the first was not read
    EXPECT_EQ(board->commands_written, 2u);
    EXPECT_EQ(board->command_overruns, 1u);
    EXPECT_FALSE(board->command_taken());
    EXPECT_EQ(board->core->m_irq_state[Arvo1::kLineCommand], 1);
    EXPECT_EQ(dm(0x3400), 0x33);
    EXPECT_TRUE(board->command_taken());
    EXPECT_EQ(board->core->m_irq_state[Arvo1::kLineCommand], 0);
    EXPECT_EQ(board->commands_read, 1u);
    // The output latch takes the upper byte of a write.
    board->write_data(0x3400, 0x5A00);
    EXPECT_EQ(board->output_latch, 0x5A);
    EXPECT_EQ(board->latch_flags & Arvo1::kOutputLatchEmpty, 0);
}

TEST_F(SoundBoard, AnIrq2HandlerTakesEveryCommand) {
    put(0, R"(
        jump start
        .org 0x0004
        ax1 = dm(0x3400)
        dm(0x3800) = ax1
        rti
        .org 0x0020
start:  imask = 0x20
wait:   jump wait)");
    start();
    for (int v = 1; v <= 50; ++v) {
        board->write_command(std::uint8_t(v));
        board->run(100);
        ASSERT_TRUE(board->command_taken()) << v;
        EXPECT_EQ(board->data_ram[0], v);
    }
    EXPECT_EQ(board->commands_read, 50u);
    EXPECT_EQ(board->command_overruns, 0u);
}

TEST_F(SoundBoard, InputFlagsAlternateAndFixedRegistersRead) {
    put(0, kIdle);
    start();
    EXPECT_EQ(dm(0x3FE5), 0);
    EXPECT_EQ(dm(0x3FE5), 6);
    EXPECT_EQ(dm(0x3FE5), 0);
    board->write_data(0x3FE6, 0x0002);  // flag 1 an output: it reads the register
    board->write_data(0x3FE5, 0x0000);
    EXPECT_EQ(dm(0x3FE5), 4);
    EXPECT_EQ(dm(0x3FE0), 0xFFFF);
    EXPECT_EQ(dm(0x3900), 0);  // internal data memory goes through its page, not here
    EXPECT_EQ(dm(0x2FFF), 0);
    const std::uint16_t word = rom[0];
    board->write_data(0x2000, 0x1234);  // the ROM window is read only
    EXPECT_EQ(rom[0], word);
    // Everything but the boot force and the two output bits is stored as written.
    board->write_data(0x3FF1, 0x1234);
    EXPECT_EQ(dm(0x3FF1), 0x1234);
}

TEST_F(SoundBoard, FractionsOfACycleAreCarried) {
    put(0, "do a until forever\na: nop");  // one cycle an instruction, so no slice runs over
    start();
    const std::uint64_t before = board->counter;
    for (int i = 0; i < 3; ++i) board->run(0.4);
    EXPECT_EQ(board->counter - before, 1u);
    board->run(-5);  // nothing, and the carry stays
    EXPECT_EQ(board->counter - before, 1u);
    EXPECT_NEAR(board->carry, 0.2, 1e-9);
}

// --- Sample output ---

// Serial port 1 plays the 512-word buffer at 0x0200 through I0 and M1; the transmit handler
// counts the wraps in internal data memory.
std::string output_program(int divider, bool internal_clock, int modify) {
    return R"(
        jump start
        .org 0x0010
        ay0 = dm(0x3800)
        ar = ay0 + 1
        dm(0x3800) = ar
        rti
        .org 0x0020
start:  i0 = 0x200
        l0 = 512
        m1 = )" +
           std::to_string(modify) +
           R"(
        ax0 = 0x0082
        dm(0x3FEF) = ax0
        ax0 = )" +
           std::to_string(divider) +
           R"(
        dm(0x3FF1) = ax0
        ax0 = )" +
           std::to_string(internal_clock ? 0x4000 : 0) +
           R"(
        dm(0x3FF2) = ax0
        ax0 = 0x0800
        dm(0x3FFF) = ax0
        icntl = 0x02
        imask = 0x04
        tx1 = ax0
wait:   jump wait)";
}

struct RateCase {
    int divider;
    bool internal_clock;
    double rate;
    std::uint64_t period;  ///< cycles of a 256-sample chunk
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << (c.internal_clock ? "internal" : "external") << " clock, divider " << c.divider << ", "
        << c.rate << " Hz, " << c.period << " cycles a chunk";
}

class SoundOutput : public SoundBoard, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SoundOutput, HalfBufferChunksAtTheProgrammedRate) {
    const RateCase c = GetParam();
    put(0, output_program(c.divider, c.internal_clock, 1));
    start();
    for (std::uint32_t j = 0; j < 512; ++j) board->external_ram[0x200 + j] = j << 8;
    // In the 400-cycle calls the frame driver makes.
    while (chunks.size() < 6) board->run(400);
    EXPECT_EQ(notices, std::vector<bool>{true});
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].count, 256);
        EXPECT_DOUBLE_EQ(chunks[k].rate, c.rate);
        EXPECT_EQ(chunks[k].samples.front(), k % 2 ? 256 : 0) << k;
        EXPECT_EQ(chunks[k].samples.back(), k % 2 ? 511 : 255) << k;
        if (k > 0) {
            EXPECT_EQ(chunks[k].at - chunks[k - 1].at, c.period) << k;
        }
    }
    // Line 1 after every second chunk, and the index back at the buffer's base.
    EXPECT_EQ(board->data_ram[0], 3);
    EXPECT_EQ(board->core->m_i.i[0], 0x200u);
}

INSTANTIATE_TEST_SUITE_P(Rates, SoundOutput,
                         ::testing::Values(RateCase{19, true, 15625.0, 163840},
                                           RateCase{19, false, 31250.0, 81920},
                                           RateCase{9, true, 31250.0, 81920}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             const RateCase& c = info.param;
                             return std::string(c.internal_clock ? "Internal" : "External") +
                                    "Clock_Divider" + std::to_string(c.divider);
                         });

TEST_F(SoundBoard, ZeroModifyNotifiesButMakesNoChunks) {
    put(0, output_program(0, false, 0));
    start();
    board->run(400000);
    EXPECT_EQ(notices, std::vector<bool>{true});
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(board->output_running, 0);
    // Clearing the transmit autobuffer bit stops the output and says so.
    board->write_data(0x3FEF, 0);
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));
    board->write_data(0x3FEF, 0);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(SoundBoard, ResetStopsTheOutput) {
    put(0, output_program(0, false, 1));
    start();
    board->run(200000);
    ASSERT_FALSE(chunks.empty());
    board->set_reset_line(0);
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));
    EXPECT_EQ(board->output_running, 0);
    EXPECT_EQ(board->out_length, 0);
}

// Serial port 1 playing `length` words from `base`, one a sample, without interrupts.
std::string plain_output_program(int base, int length) {
    return "i0 = " + std::to_string(base) + "\nl0 = " + std::to_string(length) + R"(
        m1 = 1
        ax0 = 0x0082
        dm(0x3FEF) = ax0
        ax0 = 0x0800
        dm(0x3FFF) = ax0
        tx1 = ax0
wait:   jump wait)";
}

TEST_F(SoundBoard, ChunksOutsideExternalRamReadZerosWithoutTakingTheCommand) {
    // The buffer sits over the command latch: a chunk must not read it as the program would.
    put(0, plain_output_program(0x3400, 512));
    start();
    board->run(100);
    board->write_command(0x77);
    while (chunks.size() < 2) board->run(400);
    EXPECT_EQ(chunks[0].samples, std::vector<std::int16_t>(256, 0));
    EXPECT_FALSE(board->command_taken());
    EXPECT_EQ(board->commands_read, 0u);
}

TEST_F(SoundBoard, AtMostEightChunksASlice) {
    // A chunk of one sample every 320 cycles; a slice that passes many chunk times makes eight.
    put(0, plain_output_program(0x200, 2));
    start();
    board->run(20000);
    ASSERT_GT(board->counter, 320u * 20);  // so the overdue time below stays a cycle count
    const std::size_t before = chunks.size();
    board->output_running = 1;
    board->next_chunk_time = double(board->counter) - 320.0 * 20;  // twenty chunks overdue
    board->run(1);
    EXPECT_EQ(chunks.size() - before, 8u);
}

// --- Timer ---

// The main loop adds 1 to AR every cycle; the timer handler keeps AR at each expiry in a list
// from 0x3800, so the gaps show when the expiries were taken.
std::string timer_program(const std::string& setup) {
    return R"(
        jump start
        .org 0x0018
        dm(i1, m1) = ar
        rti
        .org 0x0020
start:  i1 = 0x3800
        m1 = 1
        l1 = 0
        ay0 = 1
        ar = 0
)" + setup +
           R"(
        imask = 0x01
        ena timer
        do count until forever
count:  ar = ar + ay0)";
}

// The timer program with the count and the period both `value`, scale 1.
std::string timer_program_counting(int value) {
    return timer_program("ax0 = " + std::to_string(value) + "\ndm(0x3FFD) = ax0\ndm(0x3FFC) = ax0");
}

TEST_F(SoundBoard, TimerExpiresOnExactCycles) {
    // Count 99 and scale 3 (4 cycles a tick): the first expiry 400 cycles on, then every
    // (period 249 + 1) * 4 = 1000 cycles.
    put(0, timer_program(R"(
        ax0 = 3
        dm(0x3FFB) = ax0
        ax0 = 249
        dm(0x3FFD) = ax0
        ax0 = 99
        dm(0x3FFC) = ax0)"));
    start();
    for (int i = 0; i < 50; ++i) board->run(397);  // calls that end anywhere
    // The timer started at the cycle of its enable inside the first slice: 13 instructions of
    // one cycle each came before it.
    EXPECT_EQ(board->timer_start_cycle, 13u);
    ASSERT_GE(board->timer_expiries, 15u);
    const std::uint64_t next = board->timer_start_cycle + 4 * (250 * board->timer_expiries + 100);
    EXPECT_EQ(board->next_expiry, std::int64_t(next));
    // Every expiry was taken as soon as it came: the handler saw the same gap each time.
    std::vector<int> gaps;
    for (std::size_t k = 1; k < board->timer_expiries; ++k)
        gaps.push_back(board->data_ram[k] - board->data_ram[k - 1]);
    EXPECT_EQ(gaps, std::vector<int>(gaps.size(), gaps.front()));
    EXPECT_NEAR(gaps.front(), 1000, 8);  // less the cycles the handler itself takes
}

TEST_F(SoundBoard, TimerCountReadsFallWithoutMovingTheSchedule) {
    put(0, timer_program_counting(10000));
    start();
    board->run(100);
    const std::int64_t expiry = board->next_expiry;
    const std::uint16_t first = dm(0x3FFC);
    board->run(50);
    const std::uint16_t second = dm(0x3FFC);
    EXPECT_EQ(first - second, 50);
    EXPECT_EQ(board->next_expiry, expiry);
    EXPECT_EQ(board->timer_count_value, 10000u);
}

TEST_F(SoundBoard, ShortTimerExpiresOnceThenDisarms) {
    put(0, timer_program_counting(5));
    start();
    board->run(10000);
    EXPECT_EQ(board->timer_expiries, 1u);
    EXPECT_EQ(board->timer_armed, 0);
}

TEST_F(SoundBoard, TheStandardTimerHandlerDisarmsTheTimerUntilReset) {
    put(0, R"(
        jump start
        .org 0x0018
        .word 0x0C0030
        .word 0x804828
        .word 0x904828
        .word 0x0C0020
        .word 0x0A001F
        .org 0x0020
start:  ax0 = 100
        dm(0x3FFD) = ax0
        dm(0x3FFC) = ax0
        imask = 0x01
        ena timer
wait:   jump wait)");
    start();
    board->run(10000);
    EXPECT_EQ(board->timer_enabled, 1);
    EXPECT_EQ(board->timer_ignored, 1);
    EXPECT_EQ(board->timer_armed, 0);
    EXPECT_EQ(board->timer_expiries, 0u);
    // Changing the handler afterwards does not bring the timer back: the mark stays.
    board->program_ram[0x18] = 0;
    board->write_data(0x3FFC, 50);
    EXPECT_EQ(board->timer_armed, 0);
    board->set_reset_line(0);
    EXPECT_EQ(board->timer_ignored, 0);
}

}  // namespace
