// The board's memory map and I/O devices, driven through the unpaged bus path as the CPU would.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "games/games.h"
#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/adsp/adsp_boot_page.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class Board : public ::testing::Test {
protected:
    void SetUp() override { board = std::make_unique<ZarnUnit>(); }

    // Sets the version together with the flags and the ADC shift that depend on it, since the
    // devices consult them separately. Memory is left alone, so words written for an earlier game
    // remain.
    void as_game(const std::string& version) {
        board->version = version;
        board->is_tundel = game_of_version(version) == kSecondGame;
        board->is_krayle = game_of_version(version) == kThirdGame;
        board->adc_shift = (board->is_tundel || board->is_krayle) ? 16 : 24;
    }
    // Not free of side effects: reading the trigger address draws the polygon queue, and reading
    // the ADC clears its pending flag.
    std::uint32_t rd(std::uint32_t a) { return board->read_unpaged(a); }
    void wr(std::uint32_t a, std::uint32_t v) { board->write_unpaged(a, v); }

    std::unique_ptr<ZarnUnit> board;
};

TEST_F(Board, MemoryMapStoresWhatEachRegionHolds) {
    wr(0x900005, 0x12345678);
    // Video memory is 16 bits wide, so the upper half of the written word is lost.
    EXPECT_EQ(rd(0x900005), 0x5678u);
    EXPECT_EQ(board->overlay_vram[5], 0u);  // no back end: no overlay copy, no dirty rows
    // -1 marks a page without dirty rows.
    EXPECT_EQ(board->dirty_vram_max[0], -1);

    const std::uint64_t generation = board->texture_generation;
    wr(0xA00003, 0xBEEF);
    // Texture memory is kept as bytes, low byte first: word 3 fills bytes 6 and 7.
    EXPECT_EQ(board->texture_ram[6], 0xEF);
    EXPECT_EQ(board->texture_ram[7], 0xBE);
    EXPECT_EQ(rd(0xA00003), 0xBEEFu);
    EXPECT_EQ(board->texture_generation, generation + 1);

    wr(0x9E0010, 0x7C1F);  // red 31, green 0, blue 31
    EXPECT_EQ(board->palette_rgb[0x10], 0x00FF00FFu);
    // Five-bit channels widen as v * 8 + v / 4: 16 becomes 0x84, 1 becomes 0x08, 2 becomes 0x10,
    // and 31 above becomes 0xFF.
    wr(0x9E0011, (16 << 10) | (1 << 5) | 2);
    EXPECT_EQ(board->palette_rgb[0x11], 0x00840810u);

    wr(0x9C0001, 0xCAFEBABE);
    EXPECT_EQ(rd(0x9C0001), 0xCAFEBABEu);
    wr(0x995020, 0);  // protection on
    // Dropped, because the write before it switched the protection on.
    wr(0x9C0001, 1);
    EXPECT_EQ(board->nvram[1], 0xCAFEBABEu);

    wr(0x809900, 7);
    EXPECT_EQ(board->onchip_ram[0x900], 7u);
    EXPECT_EQ(rd(0x809900), 7u);

    board->rom[4] = 0x55;
    wr(0xC00004, 1);
    EXPECT_EQ(board->rom[4], 0x55u);
    // Pages are indexed by address >> 12. ROM has a read page but a null write page, so a write
    // cannot reach it through the paged path.
    EXPECT_EQ(board->bus->read_page[0xC00][4], 0x55u);
    EXPECT_EQ(board->bus->write_page[0xC00], nullptr);
    EXPECT_EQ(rd(0x600000), 0u);
    EXPECT_EQ(rd(0x9B0000), 0u);
}

TEST_F(Board, PolygonQueueAndSecondRun) {
    // One word more than the queue holds. The 17th is dropped, and each entry keeps its low 16
    // bits, so 0x1000F is stored as 15.
    for (std::uint32_t i = 0; i < 17; ++i) wr(0x600000, 0x10000 + i);
    EXPECT_EQ(board->video.queue_count(), 16);
    EXPECT_EQ(board->video.queue()[15], 15);
    rd(0x980083);  // the trigger consumes the queue
    EXPECT_EQ(board->video.queue_count(), 0);

    // During a second run, writes to NVRAM and the palette are ignored, while the polygon queue
    // still takes words.
    board->second_run_active = 1;
    wr(0x9C0000, 5);
    wr(0x9E0000, 5);
    wr(0x600000, 9);
    EXPECT_EQ(board->nvram[0], 0xFFFFFFFFu);
    EXPECT_EQ(board->palette[0], 0u);
    EXPECT_EQ(board->video.queue_count(), 1);
}

TEST_F(Board, TriggerDrawsTheQueuedPolygonIntoThePageBeingDrawn) {
    wr(0x980040, 4);  // draw into page 1, show page 0
    // The last eight values given are the corners (10,10), (20,10), (20,20) and (10,20); the rest
    // of the array is zero, and all 16 words fill the queue.
    const std::uint16_t words[16] = {0x400, 0x20, 10, 10, 20, 10, 20, 20, 10, 20};
    for (std::uint16_t w : words) wr(0x600000, w);
    EXPECT_EQ(rd(0x980083), 0u);
    // Page 1 begins at 0x40000, which is 512 rows of 512 pixels. Pixel (15,15) lies inside the
    // square and (30,30) outside, and page 0 must stay untouched.
    EXPECT_NE(board->vram[0x40000 + 15 * 512 + 15], 0);
    EXPECT_EQ(board->vram[15 * 512 + 15], 0);
    EXPECT_EQ(board->vram[0x40000 + 30 * 512 + 30], 0);
}

TEST_F(Board, TimersShareOneRate) {
    board->cycle_count = 1000;
    wr(0x808020, 0x240);  // timer 0: GO, 25 MHz
    // Cycles are counted at 25 MHz, so at this rate the timer advances by one per cycle.
    board->cycle_count = 1000 + 2500;
    EXPECT_EQ(rd(0x808024), 2500u);
    wr(0x808030, 0x040);  // timer 1: GO, 10 MHz: both now count at 10 MHz
    board->cycle_count += 2500;
    // The new rate applies to the whole time since the start: 5000 cycles at 10 MHz are 2000
    // ticks. Timer 1 started 2500 cycles ago and shows 1000.
    EXPECT_EQ(rd(0x808024), 2000u);
    EXPECT_EQ(rd(0x808034), 1000u);
    EXPECT_EQ(rd(0x808030), 0x40u);
}

TEST_F(Board, VideoTimingRegisters) {
    wr(0x980020, 0x1FF);
    // The register holds the line less one: 0x1FF gives 512.
    EXPECT_EQ(board->irq_line, 512);
    EXPECT_EQ(board->visible_width, 512);
    EXPECT_DOUBLE_EQ(board->frame_rate, 57.928298089756424);

    wr(0x980022, 10);
    wr(0x980025, 20);
    wr(0x980027, 300);
    wr(0x98002A, 20);
    wr(0x980026, 666);
    EXPECT_EQ(board->htotal, 666);  // register 11 still 0
    // The vertical total stays at 432 until its own register is written.
    EXPECT_EQ(board->vtotal, 432);
    wr(0x98002B, 432);
    EXPECT_EQ(board->visible_width, 512);  // ((10 - 20) mod 666) + 1, capped
    // 300 - 20 + 1.
    EXPECT_EQ(board->visible_height, 281);
    // Unchanged, because the totals written equal those in force before.
    EXPECT_DOUBLE_EQ(board->frame_rate, 57.928298089756424);
    wr(0x980027, 10);
    EXPECT_EQ(board->visible_height, 423);  // ((10 - 20) mod 432) + 1
}

TEST_F(Board, InputsAndGear) {
    board->inputs.switches = 0xFFFE;
    struct Case {
        std::int32_t gear;
        std::uint32_t bits;
    };
    // Gears -1 and 0 set no bit, and 7 acts like 4. The bits are flipped in the switch word, and
    // the 16-bit result appears in both halves: gear 1 gives 0xDFFEDFFE.
    for (Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 0x2000}, Case{4, 0x400}, Case{7, 0x400}}) {
        board->inputs.gear = c.gear;
        EXPECT_EQ(rd(0x991060), (c.bits ^ 0xFFFEu) * 0x10001) << c.gear;
    }
    board->inputs.dip = 0x1234;
    EXPECT_EQ(rd(0x992000), 0x12341234u);
    board->inputs.buttons = 0x7D;
    EXPECT_EQ(rd(0x991030), 0x7Du);  // first game: plain
    as_game("tundel-2.5");
    EXPECT_EQ(rd(0x991030), 0x007D007Du);
}

TEST_F(Board, AdcChannels) {
    struct Case {
        int channel, wheel, accel, brake;
        std::uint32_t value;
    };
    // Channels 2, 12 and 13 pass on the brake, the wheel and the accelerator as they are; channel
    // 9 turns the accelerator round, so 100 gives 155.
    const Case cases[] = {
        {0, 128, 0, 0, 255},   {0, 16, 200, 0, 71}, {1, 128, 200, 0, 255},
        {9, 200, 100, 0, 155}, {2, 0, 0, 77, 77},   {7, 0, 0, 0, 255},
        {12, 99, 0, 0, 99},    {13, 0, 33, 0, 33},  {15, 9, 9, 9, 0},
    };
    for (const Case& c : cases) {
        board->inputs.wheel = std::uint8_t(c.wheel);
        board->inputs.accel = std::uint8_t(c.accel);
        board->inputs.brake = std::uint8_t(c.brake);
        // In the first game the channel number sits in the top byte. The start only schedules the
        // end of the conversion, 1000 cycles on; the test then calls the completion itself.
        wr(0x993000, std::uint32_t(c.channel) << 24);
        EXPECT_EQ(board->adc_done_cycle, 1000u);
        board->adc_convert_done();
        // Completion raises bit 3 of the CPU's interrupt flags.
        EXPECT_EQ(board->cpu->m_r[tms_reg::IF].mantissa & 8, 8);
        EXPECT_EQ(rd(0x993000), c.value << 24) << c.channel;
        // Reading the result is what clears the pending flag.
        EXPECT_EQ(board->adc_pending, 0);
    }
    // With control bit 5 a start changes nothing, not even the pending interrupt.
    board->adc_convert_done();
    wr(0x994000, 0x20);
    wr(0x993000, 5u << 24);
    EXPECT_EQ(board->adc_pending, 1);
    // Still the channel of the last case in the table; the refused start asked for 5.
    EXPECT_EQ(board->adc_channel, 15);
    wr(0x994000, 0x40);
    EXPECT_EQ(rd(0x993000), 0xFFFFFFFFu);
}

TEST_F(Board, WheelBoardAnswersCommands) {
    // Selection and data share one address and differ by the flag bit, 0x800 or 0x200. act() works
    // on the register selected last, so latch() has to come first.
    auto latch = [&](int reg) {
        wr(0x995000, 0);
        wr(0x995000, 0x800 | std::uint32_t(reg));
    };
    auto act = [&](std::uint32_t data) { wr(0x995000, 0x200 | data); };
    latch(8 | 1);
    for (char c : std::string("MG \"Y\", _TSY {$2.0}")) act(std::uint8_t(c));
    // The carriage return ends the command; the reply is fetched after it.
    act(13);
    std::string reply;
    // Each round polls register 2, where 0x8000 means a character is waiting, and then fetches it
    // from register 0 in the upper byte. The fifth poll finds nothing, so the reply has exactly
    // four characters.
    for (int i = 0; i < 5; ++i) {
        latch(8 | 2);
        act(0);
        EXPECT_EQ(rd(0x995000), i < 4 ? 0x8000u : 0u) << i;
        latch(8 | 0);
        act(0);
        if (i < 4) reply += char(rd(0x995000) >> 8);
    }
    EXPECT_EQ(reply, "Y$00");

    latch(4);
    act(0x3C);
    EXPECT_EQ(board->motor, 0x3C);
    latch(5);
    // One bit per lamp: 0x05 lights lamps 0 and 2.
    act(0x05);
    EXPECT_EQ(board->lamps[0], 1);
    EXPECT_EQ(board->lamps[1], 0);
    EXPECT_EQ(board->lamps[2], 1);
}

TEST_F(Board, ClockChipReadsTheClockAndItsMemory) {
    as_game("krayle-1.63");
    // Makes the chip report a fixed time, so the bytes below can be compared exactly.
    board->fixed_clock = 1;
    board->reset();
    auto cmd = [&](std::uint8_t v) { wr(0x996000, std::uint32_t(v) << 16); };
    // Command 0x10 steps to the next byte, which is then read from bits 16 to 23.
    auto next = [&] {
        cmd(0x10);
        return std::uint8_t(rd(0x996000) >> 16);
    };
    cmd(0x13);
    EXPECT_EQ(rd(0x996000), 0x83u << 16);  // status: the command nibble echoed
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 7; ++i) bytes.push_back(next());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x12, 0x02, 0x11, 0x11, 0x02}));

    // Small memory: write 0xA5 at 0x3C, read it back; after reset it reads 0xFF again.
    for (std::uint8_t v : {0x15, 0x1C, 0x13, 0x15, 0x1A}) cmd(v);
    // Nibbles travel low first: after the opening 0x15 of the write above, C and 3 make address
    // 0x3C, then 5 and A make 0xA5. 0x16 opens a read with the same two address nibbles.
    for (std::uint8_t v : {0x16, 0x1C, 0x13}) cmd(v);
    EXPECT_EQ(next(), 0xA5);
    board->reset();
    for (std::uint8_t v : {0x16, 0x1C, 0x13}) cmd(v);
    EXPECT_EQ(next(), 0xFF);
    // The ready bit of the buttons word counts status reads down.
    cmd(0x00);
    // Reading the word changes its state, so the same address gives different answers over these
    // six reads.
    int ready = 0;
    for (int i = 0; i < 6; ++i) ready += (rd(0x991030) & 0x8000) ? 1 : 0;
    EXPECT_EQ(ready, 4);
}

TEST_F(Board, ResetClearsTheLongerTableOfThePreviousPatches) {
    as_game("tundel-2.5");
    board->options.draw_distance = 200;
    board->rom[77] = 0xC20100;  // the game's table pointer beyond the program
    // This first reset runs with distance 200, which fixes how long a table the next reset has to
    // clear.
    board->reset();
    // The table begins 0x50 words before the pointer's target and is 200 * 4999 / 100 + 82 = 10080
    // words long.
    const std::size_t first = 0x20100 - 0x50, words = 200 * 4999 / 100 + 82;
    board->rom[first] = 5;  // as the patches would write their table
    board->rom[first + words - 1] = 5;
    board->rom[first + words] = 6;
    board->reset();
    EXPECT_EQ(board->rom[first], 0xFFFFFFFFu);
    EXPECT_EQ(board->rom[first + words - 1], 0xFFFFFFFFu);
    // The word right after the table is not touched.
    EXPECT_EQ(board->rom[first + words], 6u);
    // The program itself is restored from the unpatched image at every reset.
    board->rom[10] = 7;
    board->reset();
    EXPECT_EQ(board->rom[10], 0u);
    // The pointer written before the first reset survives and is also copied to RAM; the 7 written
    // afterwards is not kept.
    EXPECT_EQ(board->ram[77], 0xC20100u);
}

TEST_F(Board, DipWordForLinkedPlay) {
    struct Case {
        const char* version;
        std::uint16_t word;
        int n, m;
        std::uint16_t expected;
    };
    // Words of all ones and all zeros show which bits are replaced and that the others pass
    // through. In the second game 5 of 9 clears bit 2, and 0 of 1 sets bit 3.
    const Case cases[] = {
        {"tundel-2.5", 0xFFFF, 5, 9, 0xFFFB},  {"tundel-2.5", 0x0000, 0, 1, 0x0008},
        {"4.5", 0xFFFF, 1, 2, 0xFFFA},         {"4.5", 0x0000, 3, 2, 0x0001},
        {"krayle-1.63", 0xFFFF, 1, 2, 0xFFDF}, {"krayle-1.63", 0x0000, 9, 2, 0x0000},
    };
    for (const Case& c : cases) {
        as_game(c.version);
        EXPECT_EQ(board->dip_word(c.word, c.n, c.m), c.expected) << c.version << " " << c.n;
    }
}

TEST_F(Board, WordAccessAndGameState) {
    board->rom[0] = 0x1234;
    // 0xDEADBEEF is the answer for an address read_word() does not serve. ROM is among these,
    // though peek() reads it.
    EXPECT_EQ(board->read_word(0x808000), 0xDEADBEEFu);
    EXPECT_EQ(board->peek(0xC00000), 0x1234u);
    EXPECT_EQ(board->read_word(0xC00000), 0xDEADBEEFu);
    board->write_word(0x809000, 3);
    // Outside the areas it serves, write_word() changes nothing.
    EXPECT_EQ(board->onchip_ram[0], 0u);
    board->write_word(0x400001, 3);
    EXPECT_EQ(board->read_word(0x400001), 3u);
    EXPECT_EQ(board->ram_word(0x20000), 0u);

    as_game("krayle-1.63");
    board->ram[114908] = 1;
    EXPECT_TRUE(board->in_attract());
    // Mode 1 counts as both attract and race, so the two are not opposites.
    EXPECT_TRUE(board->in_race());
    board->ram[114908] = 3;
    board->ram[114204] = 16;
    EXPECT_TRUE(board->race_running());
    as_game("krayle-1.5");
    // The RAM still holds mode 3, but this version's addresses are not known, so the mode is -1
    // and all three questions answer no.
    EXPECT_EQ(board->krayle_game_mode(), -1);
    EXPECT_FALSE(board->in_attract() || board->in_race() || board->race_running());

    as_game("tundel-2.4");
    // In version 2.4 the mode is at 60386 and the state flags follow at 60387.
    board->ram[60386] = 4;
    board->ram[60387] = 0x04;
    EXPECT_TRUE(board->in_race());
    EXPECT_TRUE(board->race_running());
    board->ram[60387] = 0x40;
    EXPECT_TRUE(board->in_attract());
    EXPECT_FALSE(board->in_race());

    as_game("4.5");
    board->ram[51445] = 5;
    board->map_full_seen = 1;
    EXPECT_FALSE(board->in_race());
    // State 5 is not a race by itself; with the full map seen it still counts as running.
    EXPECT_TRUE(board->race_running());
    board->ram[51445] = 0x202;
    EXPECT_TRUE(board->in_attract());
    EXPECT_TRUE(board->in_race());
}

TEST_F(Board, DrawDistanceBoostsTheCpuDuringRaces) {
    struct Case {
        const char* version;
        std::int32_t distance, pace;
        std::uint32_t rate;  ///< catch-up rate word value
        std::int32_t mult;
    };
    // At pace 2 the multiplier stays at 4 even for distance 600, the same as distance 100 gives at
    // pace 1.
    const Case cases[] = {
        {"4.5", 250, 1, 2, 8},          {"4.5", 600, 1, 2, 16}, {"4.5", 450, 1, 0, 7},
        {"4.5", 600, 2, 2, 4},          {"4.5", 100, 1, 2, 4},  {"tundel-2.5", 350, 1, 0, 12},
        {"krayle-1.63", 500, 1, 0, 16},
    };
    for (const Case& c : cases) {
        as_game(c.version);
        board->options.draw_distance = c.distance;
        board->pace_mode = c.pace;
        // These two hold RAM addresses, which the test points at words 100 and 101.
        board->race_state_word = 100;
        board->catchup_rate_word = 101;
        board->ram[100] = 5;  // first game: in a race
        board->ram[101] = c.rate;
        // The words of all three games are set in each round; the version chosen by as_game()
        // decides which one counts.
        board->ram[60380] = 4;   // second game: mode 4
        board->ram[114908] = 3;  // third game: mode 3
        board->update_speed_factor();
        EXPECT_EQ(board->cpu_mult, c.mult) << c.version << " " << c.distance;
    }
    // The CPU speed setting counts without a longer draw distance too: the 4 of distance 100
    // doubles to 8.
    board->cpu_speed = 2;
    board->options.draw_distance = 100;
    board->update_speed_factor();
    EXPECT_EQ(board->cpu_mult, 8);
}

TEST_F(Board, SecondGameDefersRepeatedTexelWritesWhileLoading) {
    as_game("tundel-2.4");
    board->ram[60386] = 3;  // loading
    wr(0xA00000, 0x1111);
    wr(0xA00001, 0x2222);
    wr(0xA00000, 0x3333);  // second write of the same texel: held back
    wr(0xA00000, 0x4444);
    EXPECT_EQ(rd(0xA00000), 0x1111u);
    // Both later writes are kept in order, so that the last one wins when they are applied.
    EXPECT_EQ(board->deferred_texture_writes.size(), 2u);
    board->ram[60386] = 4;  // loading over: the next write applies them in order first
    const std::uint64_t generation = board->texture_generation;
    wr(0xA00002, 0x5555);
    EXPECT_EQ(rd(0xA00000), 0x4444u);
    EXPECT_EQ(rd(0xA00002), 0x5555u);
    EXPECT_TRUE(board->deferred_texture_writes.empty());
    // Three texel writes reach memory here, yet the generation rises by 2: one step for the whole
    // replay and one for the new write.
    EXPECT_EQ(board->texture_generation, generation + 2);
}

TEST_F(Board, SoundCommandAndResetLine) {
    // A sound program that takes each command in its IRQ2 handler, in a ROM of one bank.
    kit::AdspProgram program;
    std::string error;
    ASSERT_TRUE(kit::adsp_assemble(R"(
        jump start
        .org 0x0004
        ax1 = dm(0x3400)
        rti
        .org 0x0020
start:  imask = 0x20
wait:   jump wait)",
                                   &program, &error))
        << error;
    // One bank filled with 0xFFFF, with the boot page placed at its start.
    std::vector<std::uint16_t> rom(Arvo1::kBankWords, 0xFFFF);
    kit::put_rom_bytes(rom, 0, kit::adsp_boot_page(program.image));
    board->sound_board = std::make_unique<Arvo1>(rom.data(), rom.size());
    // Holds the sound CPU in reset until the game's control register releases it.
    board->sound_board->set_reset_line(0);
    board->sound_command = [b = board.get()](std::uint8_t v) { b->sound_command_write(v); };
    board->sound_reset = [b = board.get()](std::int32_t s) { b->sound_reset_line(s); };
    wr(0x994000, 0x2);  // first game: reset line is bit 1
    EXPECT_EQ(board->sound_board->in_reset, 0);
    wr(0x9A0000, 0x1234);
    // A command is one byte, the low one of the written word.
    EXPECT_EQ(board->sound_board->command_latch, 0x34);
    // The previous command is untaken until the sound CPU runs: the write runs it first.
    wr(0x9A0000, 0x56);
    EXPECT_EQ(board->sound_board->command_latch, 0x56);
    EXPECT_EQ(board->sound_board->commands_read, 1u);
    EXPECT_EQ(board->sound_board->command_overruns, 0u);
    // Running the sound CPU early is booked here, as time it has already used.
    EXPECT_DOUBLE_EQ(board->sound_credit, 100.0);
    as_game("tundel-2.5");
    // The second game's reset line is a different bit, so the value that released the board above
    // now holds it in reset.
    wr(0x994000, 0x2);
    EXPECT_EQ(board->sound_board->in_reset, 1);
    // The sound board was built on the data of rom, a local that ends with this test body, before
    // the fixture's board does; so it has to go first.
    board->sound_board.reset();
}

}  // namespace
