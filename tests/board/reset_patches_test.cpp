// The ROM patches through reset: the patch log, patching the unpatched program at every reset,
// and the longer 1/z tables beyond the program (second game) and at 0x500000 (third game).

#include "cpu/tms/tms_ops.h"
#include "tests/board/hooks_kit.h"

using namespace hooks_kit;

namespace {

// Builds small program images holding the words the patches act on, resets a board with a chosen
// draw distance, and checks the resulting ROM, RAM and page map. Options are set before reset(),
// because that is where they take effect. Each test then resets again, with the same or another
// draw distance, to show that patches start from the unpatched program and do not pile up.
class ResetPatches : public ::testing::Test {
protected:
    void SetUp() override { clear_installed_rom_rows(); }
    void TearDown() override { clear_installed_rom_rows(); }
    kit::TempDir dir;
};

Program brava_patch_program() {
    Program p;
    p.put(0, {0x6000});
    p.put(0x6000, {0x06000000});
    for (int m = 0; m < 10; ++m) p.words[0x201 + 6 * m] = 0;
    p.put(0x200, {double_to_tms_word(0.9)});
    p.put(0x206, {double_to_tms_word(0.87)});
    p.put(0x20C, {double_to_tms_word(0.84)});
    p.put(0x300, {double_to_tms_word(9999999999.0)});
    // The low halves here and in the next line are 8000 (0x1F40) and 15000 (0x3A98). Draw distance
    // 200 doubles them to the 16000 / 30000 in the log.
    p.put(0x310, {0x04E21F40, 0x54C90001});
    p.put(0x320, {0x04E23A98, 0x54C90002});
    p.put(0x400, {0x8000, double_to_tms_word(256), double_to_tms_word(200), 80000});
    p.put(0x500, {75000, 80000});
    // The low half 0x1387 is 4999, the last index of a 5000-entry table; at draw distance 200 the
    // table has 10000 entries.
    p.put(0x510, {0x02601387});
    return p;
}

TEST_F(ResetPatches, TheLogOnStandardErrorAndTwoResetsLikeOne) {
    auto board = load(dir, "4.5", brava_patch_program());
    board->options.draw_distance = 200;
    board->options.rubber_band = 50;
    std::string log;
    {
        // The variable must be set before the reset that writes the log; the inner block limits it
        // to that one reset.
        ScopedEnv env("ROMPATCH_LOG", "1");
        testing::internal::CaptureStderr();
        board->reset();
        log = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(log,
              "ROM patches: 8\n"
              "  debris sort: search distance limit raised\n"
              "  level-of-detail distances 16000 / 30000\n"
              "  level-of-detail switching disabled\n"
              "  longer 1/z table (10000 entries), far clip 160000, 1 table limits\n"
              "  opponent rubber banding 50%\n");
    EXPECT_EQ(board->brava_long_table_entries, 10000u);
    EXPECT_EQ(board->ram[0x400], 0xF00050u);
    const auto rom = board->rom;
    const auto ram = board->ram;
    // Patching already patched words would scale them twice, for example 16000 to 32000, and the
    // comparisons below would fail.
    board->reset();
    EXPECT_TRUE(board->rom == rom);
    EXPECT_TRUE(board->ram == ram);
}

TEST_F(ResetPatches, SecondGameTableReturnsToItsPlace) {
    Program p;
    p.put(0, {0x6000});
    p.put(0x6000, {0x06000000});
    p.put(77, {0x2000});
    // The low half 0x004D of the last word is 77, the address of the table pointer stored above.
    p.put(60, {0x09E3FFFC, 0x04E31387, 0x54E31387, 0x080B0003, 0x022B004D});  // ADDI @77, AR3
    auto board = load(dir, "tundel-2.5", p);
    board->options.draw_distance = 1000;  // acts as 650
    // A word 100 past the table's area: a reset that cleared the unlimited draw distance's
    // area would overwrite it.
    const std::size_t past = 0x20000 + tundel_long_table_words(650) + 100;
    board->rom[past] = 0x12345678;
    board->reset();
    const std::uint32_t pointer = board->rom[77];
    // ROM word 0 is seen by the CPU at 0xC00000, so the pointer lands 0x50 (80) words into the
    // area that starts at ROM word 0x20000.
    EXPECT_EQ(pointer, 0xC00050u + 0x20000);
    EXPECT_EQ(board->patched_range_first, 0x20000u);
    EXPECT_EQ(board->patched_range_words, tundel_long_table_words(650));
    board->reset();
    EXPECT_EQ(board->rom[77], pointer);
    EXPECT_EQ(board->rom[past], 0x12345678u);
    board->options.draw_distance = 100;
    board->reset();
    EXPECT_EQ(board->rom[77], 0x2000u);
    EXPECT_EQ(board->rom[0x20000 + 80], 0xFFFFFFFFu);  // the area is free again
}

TEST_F(ResetPatches, TheCpuReadsTheThirdGamesTableAt0x501000) {
    Program p;
    p.put(0, {0x6000});
    p.put(0x6000, {0x06000000});
    p.put(0x100, {0xC01000, 63679});
    for (std::uint32_t i = 0; i < 63680; ++i)
        p.words[0x1000 + i] = double_to_tms_word(504.0 / (i + 1));
    auto board = load(dir, "krayle-1.63", p);
    board->options.draw_distance = 150;
    board->options.point_depth = 0;
    board->reset();
    TmsCore* c = board->cpu.get();
    EXPECT_EQ(board->ram[0x100], 0x501000u);
    // The limit is the last index, not the count: 63680 * 1.5 = 95520 entries, so 95519.
    EXPECT_EQ(board->ram[0x101], 95519u);
    EXPECT_EQ(tms::load_word(c, 0x501000 + 5), double_to_tms_word(504.0 / 6));
    EXPECT_EQ(tms::load_word(c, 0x501000 + 95519), double_to_tms_word(504.0 / 95520));
    // Pages are 4096 words. The table ends at offset 4096 + 95520 = 99616, below 102400, so page
    // 0x519 stays unmapped.
    EXPECT_EQ(board->bus->read_page[0x500 + 102400 / 4096], nullptr);

    board->options.draw_distance = 200;
    board->reset();
    EXPECT_EQ(board->ram[0x101], 127359u);
    EXPECT_EQ(tms::load_word(c, 0x501000 + 127359), double_to_tms_word(504.0 / 127360));
    // Now the end is 4096 + 127360 = 131456, past 102400, so the same page must be mapped.
    EXPECT_NE(board->bus->read_page[0x500 + 102400 / 4096], nullptr);

    board->options.draw_distance = 100;
    board->reset();
    // At draw distance 100 the longer table is dropped, and its pages must go with it.
    EXPECT_TRUE(board->inverse_depth_table.empty());
    EXPECT_EQ(board->bus->read_page[0x500], nullptr);
}

}  // namespace
