// The ROM patches as pure functions over plain images, and the float words they write.

#include "board/zarn_unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

/// An image of `size` words: the program span zero, everything beyond it unloaded.
Words image(std::size_t size = 0x400000) {
    Words rom(size, 0xFFFFFFFF);
    // The count is capped at the image size, so `image(0x20000)` is all zeros and has no unloaded
    // words behind the program span.
    std::fill_n(rom.begin(), std::min<std::size_t>(size, 0x20000), 0);
    return rom;
}

// Overwrites consecutive words from `at` on. It neither grows the image nor checks bounds, so the
// caller keeps the whole list inside `rom`.
void put(Words& rom, std::size_t at, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) rom[at++] = w;
}

// Turns off these two patches so that the counts and logs a test expects come from the options it
// sets itself. A test of either patch has to switch it back on.
BoardOptions plain() {
    BoardOptions o;
    o.tour_rate = 0;
    o.point_depth = 0;
    return o;
}

// A long word is an 8-bit signed exponent, a sign bit and 23 fraction bits below an implied
// leading bit. 80000 is 1.220703125 x 2^16, so the exponent is 0x10 and the fraction 0.220703125 x
// 2^23 = 0x1C4000. Zero needs its own word, 0x80000000, because the all-zero word means 1.0.
TEST(TmsWords, EncodersRoundHalvesAwayAndReadersTakeExponentMinus128AsZero) {
    struct Case {
        double x;
        std::uint32_t word;
    } cases[] = {
        {0.0, 0x80000000},          {1.0, 0x00000000},  {0.9, 0xFF666666},
        {80000.0, 0x101C4000},      {0.87, 0xFF5EB852}, {9999999999.0, 0x211502F9},
        {0.3, 0xFE19999A},           // truncation would give ...99
        {1.9999999999, 0x01000000},  // rounds up to the next power of two
    };
    for (const Case& c : cases) EXPECT_EQ(double_to_tms_word(c.x), c.word) << c.x;
    EXPECT_EQ(tms_word_to_double(0x80000000), 0.0);
    // Exponent 0x80 alone makes the value zero, even with every fraction bit set.
    EXPECT_EQ(tms_word_to_double(0x807FFFFF), 0.0);
    EXPECT_EQ(tms_word_to_double(0x00000000), 1.0);
    // With the sign bit set and no fraction the mantissa is -2, not -1. That is why -1.0 needs
    // exponent -1, as in the short word 0xF800 below.
    EXPECT_EQ(tms_word_to_double(0x00800000), -2.0);
    EXPECT_EQ(tms_word_to_double(0xFF666666), 0.89999997615814209);

    // The 16-bit form has a 4-bit exponent, a sign and 11 fraction bits. 86 is 1.34375 x 2^6, and
    // 0.34375 x 2048 = 0x2C0, which gives 0x62C0. 1/1024 would need exponent -10, below the
    // smallest usable one of -7, so it becomes zero.
    struct Short {
        double x;
        std::uint16_t word;
    } shorts[] = {
        {0.0, 0x8000},   {-0.0, 0x8000}, {86, 0x62C0},  {0.115, 0xC6B8},      {0.885, 0xF629},
        {-0.34, 0xED1F}, {-1.0, 0xF800}, {1.0, 0x0000}, {1.0 / 1024, 0x8000},
    };
    for (const Short& s : shorts) EXPECT_EQ(double_to_tms_imm16(s.x), s.word) << s.x;
}

// Distances scale with the percentage between two bounds. 5 gives the same as 10 percent would
// (800 from 8000), and at 650 the 16-bit immediates stop at 32767 while the full-word far clip
// still reaches 520000. The longer table exists only above 100 percent, with 50 entries per
// percent up to 32495.
TEST(BravaPatches, DrawDistanceByPercent) {
    const std::uint32_t far_window[3] = {double_to_tms_word(256), double_to_tms_word(200), 80000};
    struct Case {
        std::int32_t percent;
        std::uint32_t K, L, far_clip;
        bool switches_off;
        std::size_t entries;
    } cases[] = {
        {100, 8000, 15000, 80000, false, 0},      {50, 4000, 7500, 40000, false, 0},
        {5, 800, 1500, 8000, false, 0},           {101, 8080, 15150, 80800, false, 5050},
        {200, 16000, 30000, 160000, true, 10000}, {650, 32767, 32767, 520000, true, 32495},
    };
    for (const Case& c : cases) {
        Words rom = image();
        put(rom, 100, {0x04E21F40, 0x54C90001});
        put(rom, 200, {0x04E23A98, 0x54C90002});
        put(rom, 299, {1000});  // the 1/z table's index
        put(rom, 300, {far_window[0], far_window[1], far_window[2]});
        put(rom, 1000, {74999, 80000, 75000, 80000});  // a decoy one word off, then the window
        // Fills the rest of the 5000-entry table with a nonzero value and keeps the four words
        // just written. The limit at 6000 lies directly behind the table's last word, 5999.
        for (std::size_t i = 0; i < 5000; ++i) rom[1000 + i] = rom[1000 + i] ? rom[1000 + i] : 7;
        put(rom, 6000, {0x04E61387});  // an immediate 4999 limit
        BoardOptions o = plain();
        o.draw_distance = c.percent;
        std::string log;
        // Starts at a value no case expects, so a patch that leaves the count unwritten fails even
        // where 0 is right.
        std::size_t entries = 99;
        patch_brava_rom(rom, o, &log, &entries);
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(rom[100] & 0xFFFF, c.K);
        EXPECT_EQ(rom[200] & 0xFFFF, c.L);
        EXPECT_EQ(rom[302], c.far_clip);
        EXPECT_EQ(rom[101] == 0x0C800000, c.switches_off);
        EXPECT_EQ(entries, c.entries);
        if (c.percent == 100) {
            EXPECT_EQ(log, "");
        }
        if (c.entries) {
            // The program addresses the image at an offset of 0xC00000, so index 0xF00050 means
            // image word 0x300050, where the copied table is checked next.
            EXPECT_EQ(rom[299], 0xF00050u);
            EXPECT_EQ(rom[0x300050 + 4999], rom[1000 + 4999]);
            // Entry 5000 is the first one past the copied table and has to be computed, as 512 /
            // (16 x index).
            EXPECT_EQ(rom[0x300050 + 5000], double_to_tms_word(512.0 / (16 * 5000)));
            // The new limit is two below the entry count, while the old one, 4999 for 5000
            // entries, was one below: 5050 entries give 5048.
            EXPECT_EQ(rom[6000] & 0xFFFF, std::uint32_t(c.entries - 2));
            EXPECT_EQ(rom[1002], activity_distance_percent(c.percent, 75000));
            EXPECT_EQ(rom[1003], activity_distance_percent(c.percent, 80000));
        }
    }
}

// 1.13 has no exact double, so the product lands just under 84750 and loses its fraction. The
// expected words depend on that, and rewriting the expression with integers would change them.
TEST(BravaPatches, ActivityDistanceIsOneDoubleExpression) {
    EXPECT_EQ(activity_distance_percent(113, 75000), 84749u);  // integers would give 84750
    Words rom = image(0x20000);
    put(rom, 10, {75000, 80000});
    BoardOptions o = plain();
    o.draw_distance = 113;
    patch_brava_rom(rom, o, nullptr);
    EXPECT_EQ(rom[10], 84749u);
    EXPECT_EQ(rom[11], 90399u);
}

// One image holds a site for each of several patches, far enough apart not to overlap, so a search
// that matches too loosely shows up in another patch's words or in the log.
TEST(BravaPatches, RubberBandDebrisUnlinkAndWidescreen) {
    Words rom = image(0x20000);
    // Rubber band table after a decoy whose third record is off.
    for (std::size_t base : {100u, 300u}) {
        // Ten records of six words, each with its multiplier in the second word. The patch must
        // recognise the table by the first words of the first three records: 0.9, 0.87, 0.84.
        for (int m = 0; m < 10; ++m) rom[base + 1 + 6 * m] = 0;
        put(rom, base, {double_to_tms_word(0.9)});
        rom[base + 6] = double_to_tms_word(0.87);
        rom[base + 12] = double_to_tms_word(base == 100 ? 0.85 : 0.84);
    }
    put(rom, 1000, {double_to_tms_word(9999999999.0)});
    put(rom, 1010, {double_to_tms_word(9999999999.0)});
    put(rom, 2000,
        {0x0F290000, 0x08200011, 0x18600020, 0x08090000, 0x08400120, 0x78850000, 0x048C0000,
         0x6A06FFFB});
    put(rom, 2012, {0x0E290000, 0x78800000});
    for (std::size_t at : {3000u, 3100u})
        put(rom, at, {0x086101FF, 0x274201C0, 0x27430140, 0x02820003, 0x086301FF});
    put(rom, 3200, {0x01A20054, 0x6A270004, 0x0C800000, 0x17830004, 0x04230054});

    BoardOptions o = plain();
    // Above the upper bound: the log below reports 300%, and the multipliers are built from 3.0.
    o.rubber_band = 400;
    o.widescreen_px = 86;
    std::string log;
    patch_brava_rom(rom, o, &log);
    for (int m = 0; m < 10; ++m) {
        // Records 5 and 7 have factors of their own, so they become 1.05 and 0.9. The slots held
        // zero words, which read as 1.0, so these factors come from the patch and not from the
        // image.
        const double f[10] = {1, 1, 1, 1, 1, 0.35, 1, 0.3, 1, 1};
        EXPECT_EQ(rom[301 + 6 * m], double_to_tms_word(3.0 * f[m])) << m;
        EXPECT_EQ(rom[101 + 6 * m], 0u);
    }
    EXPECT_EQ(rom[1000], double_to_tms_word(1e30));
    EXPECT_EQ(rom[1010], double_to_tms_word(1e30));
    // A branch counts from the word after it: 2005 + 1 + 6 = 2012.
    EXPECT_EQ(rom[2005], 0x6A050006u);  // BEQ to the POP AR1 at 2012
    // The right edge moves by the widening, 511 + 86 = 597. The object rejection takes the same 86
    // as a short float, 0x62C0.
    EXPECT_EQ(rom[3000], 0x08610000u | 597);
    EXPECT_EQ(rom[3104], 0x08630000u | 597);
    EXPECT_EQ(rom[3202], 0x01E40000u | 0x62C0);
    EXPECT_EQ(log,
              "  list unlink: RETSEQ with AR1 still pushed fixed\n"
              "  debris sort: MAXDIST matched 2 words\n"
              "  opponent rubber banding 300%\n"
              "  object rejection widened by 86 px\n"
              "  polygon clip right edge moved (2 sites)\n");

    Words zero = image(0x20000);
    for (int m = 0; m < 10; ++m) zero[51 + 6 * m] = 0;
    put(zero, 50, {double_to_tms_word(0.9)});
    zero[56] = double_to_tms_word(0.87);
    zero[62] = double_to_tms_word(0.84);
    o = plain();
    o.rubber_band = 0;
    EXPECT_EQ(patch_brava_rom(zero, o, nullptr), 1);
    // Zero percent must store the float zero 0x80000000, since a plain 0 word would mean a
    // multiplier of 1.0. The ten slots count as one patch in the return value.
    for (int m = 0; m < 10; ++m) EXPECT_EQ(zero[51 + 6 * m], 0x80000000u);
}

TEST(BravaPatches, GovernorAndTourRate) {
    Words rom = image(0x20000);
    put(rom, 10, {0x08200040, 0x04A00041, 0x6A07FFFD});
    // The first two loads are followed by a store to 0x41, the word the loop at 10 also names, and
    // are patched. The third stores to 0x42 and must stay as it is.
    put(rom, 20, {0x08600001, 0x15200041, 0x08600002, 0x15200041, 0x08600001, 0x15200042});
    // Tour: SUBI R0,R0; STI R0,@y; CALL t; BR ...; t: SUBI R0,R0; STI R0,@y; LDI 2,R0; STI R0,@x
    put(rom, 100, {0x18000000, 0x15200050, 0x62000200, 0x60000300});
    put(rom, 0x200, {0x18000000, 0x15200050, 0x08600002, 0x15200051});
    BoardOptions o = plain();
    o.governor_off = 1;
    o.tour_rate = 1;
    std::string log;
    // Two governor sites and one tour patch.
    EXPECT_EQ(patch_brava_rom(rom, o, &log), 3);
    EXPECT_EQ(rom[20], 0x08600000u);
    EXPECT_EQ(rom[22], 0x08600000u);
    EXPECT_EQ(rom[24], 0x08600001u);
    // The call can move up over the two words before it because its target begins with the same
    // two steps. The freed words then store 1 at 0x51 after the call returns, replacing the 2 the
    // routine put there.
    EXPECT_EQ(rom[100], 0x62000200u);
    EXPECT_EQ(rom[101], 0x08600001u);
    EXPECT_EQ(rom[102], 0x15200051u);
    EXPECT_EQ(log,
              "  frame governor -> 0 (2 sites)\n"
              "  veltor the Brava: the race's frame rate in every leg\n");
}

// Here the lower bound is 25 percent, so 20 gives 2500 from 10000 and a far clip of 20000. 1000 is
// held to 650: the lookahead is 11 x 6.5 = 71.5, cut to 71. Lookahead and activity distance grow
// but don't shrink below their original values.
TEST(TundelPatches, DrawDistanceAndItsLongerTable) {
    struct Case {
        std::int32_t percent;
        std::uint32_t lookahead, far_clip, activity, Q, R;
        std::size_t entries;
    } cases[] = {
        {20, 11, 20000, 80000, 2500, 3750, 0},
        {200, 22, 160000, 160000, 10000, 15000, 10000},
        {1000, 71, 520000, 520000, 10000, 15000, 32495},
    };
    for (const Case& c : cases) {
        Words rom = image();
        put(rom, 10, {0x0860000B, 0x15200001, 0x08600005, 0x15200002, 0x08600002, 0x15200003});
        put(rom, 20, {0x04E22710, 0x54C90B03, 0, 0, 0, 0, 0x04E23A98, 0x54C90B04});
        put(rom, 40, {0x27030204, 0x04A30100, 0x6A290001});
        put(rom, 0x100, {80000});
        put(rom, 50, {0x08280000, 0x08290101, 0x087B044B, 0x64000060});
        // The same number as at 0x100 but treated differently: at 20 percent that one drops to
        // 20000 while this one stays 80000.
        put(rom, 0x102, {80000});
        put(rom, 77, {0x2000});  // the table index word the reset relies on
        put(rom, 60, {0x09E3FFFC, 0x04E31387, 0x54E31387, 0x080B0003, 0x022B004D});
        put(rom, 70, {0x04F21387, 0x55721387});
        BoardOptions o = plain();
        o.draw_distance = c.percent;
        std::string log;
        patch_tundel_rom(rom, o, &log);
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(rom[10] & 0xFFFF, c.lookahead);
        EXPECT_EQ(rom[0x100], c.far_clip);
        EXPECT_EQ(rom[0x102], c.activity);
        // These two limits are only ever lowered; above 100 percent they keep 10000 and 15000.
        EXPECT_EQ(rom[20] & 0xFFFF, c.percent < 100 ? c.Q : 10000);
        EXPECT_EQ(rom[26] & 0xFFFF, c.percent < 100 ? c.R : 15000);
        if (c.entries) {
            EXPECT_EQ(rom[77], 0xC00050u + 0x20000);
            EXPECT_EQ(rom[61] & 0xFFFF, c.entries - 2);
            EXPECT_EQ(rom[71] & 0xFFFF, c.entries - 2);
            // The 80 extra words are the 0x50 words between the start of the table's range,
            // 0x20000, and the entry the index points to.
            EXPECT_EQ(tundel_long_table_words(c.percent), c.entries + 80);
            EXPECT_NE(log.find("  Tundel 1/z table " + std::to_string(c.entries) +
                               " entries, 4 limits\n"),
                      std::string::npos);
        }
    }
}

// The image has sites for all but one of the patches asked for. The missing one is reported as NOT
// FOUND in the log, and the others are still applied.
TEST(TundelPatches, AttractGarageLodAndRubberBand) {
    Words rom = image(0x20000);
    put(rom, 100,
        {0x05E20058, 0x05E3017C, 0x087B0001, 0x62000001, 0x62000002, 0x62000200, 0x78800000});
    put(rom, 0x200, {0x0860000B, 0, 0x1540000C, 0x1540010C, 0x78800000});
    put(rom, 300, {0x026E0001, 0x04EE0034, 0x72050000});
    put(rom, 400, {0x04E22710, 0x54C90001, 0, 0, 0, 0, 0x04E23A98, 0x54C90002});
    put(rom, 500, {0x0840000A, 0x04E02710, 0x6A080007});
    for (int m = 0; m < 10; ++m) rom[701 + 4 * m] = 0;
    put(rom, 700, {double_to_tms_word(0.9)});
    rom[704] = double_to_tms_word(0.87);
    rom[708] = double_to_tms_word(0.84);
    rom[721] = double_to_tms_word(0.35);
    rom[729] = double_to_tms_word(0.3);
    BoardOptions o = plain();
    o.no_lod = 1;
    o.rubber_band = 0;
    std::string log;
    EXPECT_EQ(patch_tundel_rom(rom, o, &log), 6);
    EXPECT_EQ(rom[105], 0x08090008u);
    // The last word becomes a branch to the routine at 0x200, its distance counted from word 107.
    EXPECT_EQ(rom[106], 0x6A000000u | ((0x200 - 107) & 0xFFFF));
    EXPECT_EQ(rom[301], 0x04EE004Eu);
    EXPECT_EQ(rom[401], 0x0C800000u);
    EXPECT_EQ(rom[502], 0x6A000007u);
    for (int m = 0; m < 10; ++m) EXPECT_EQ(rom[701 + 4 * m], 0x80000000u);
    EXPECT_EQ(log,
              "  Tundel attract text: palette of the one text object only\n"
              "  Tundel garage: the car reaches the road before the garage is removed\n"
              "  level of detail off: the full model at any distance\n"
              "  level of detail off: cars read with their moving parts yes, road and scenery "
              "with their own polygons NOT FOUND\n"
              "  Tundel opponent rubber banding 0% (table at 2BC)\n");
}

// Behind the program span come 4096 words, then the 63680-entry table at 0x21000, then 16 spare
// words. Word 40 holds the table's address and word 41 its last index, so the sizes here must
// change together.
Words krayle_image() {
    Words rom = image(0x20000 + 0x1000 + 63680 + 16);
    put(rom, 10, {7168, 9216, 11264, 13312, 4096, 9216});
    put(rom, 20, {2579236, 0xFFFFC000, 2377764, 0xFFFFF000});
    put(rom, 30, {0x0F38C000, 0x0B800000, 0x0F78C000});
    put(rom, 40, {0xC21000, 63679});
    for (std::size_t i = 0; i < 63680; ++i)
        rom[0x21000 + i] = double_to_tms_word(504.0 / double(i + 1));
    rom[0x20FFF] = 0x1234;  // one of the 4096 words before the table
    return rom;
}

TEST(KraylePatches, DrawDistanceTableAndWidescreen) {
    Words rom = krayle_image();
    BoardOptions o = plain();
    o.draw_distance = 150;
    std::vector<std::uint32_t> table;
    build_krayle_recip_table(rom, 150, &table);
    // 4096 leading words and 63680 x 1.5 = 95520 entries make 99616. The size is 25 x 4096, the
    // next multiple of 4096 that holds them.
    ASSERT_EQ(table.size(), 102400u);
    EXPECT_EQ(table[4095], 0x1234u);
    EXPECT_EQ(table[4096 + 63679], rom[0x21000 + 63679]);
    EXPECT_EQ(table[4096 + 95519], double_to_tms_word(504.0 / 95520));
    std::string log;
    patch_krayle_rom(rom, o, &log);
    const std::uint32_t levels[6] = {10752, 13824, 16896, 19968, 6144, 13824};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(rom[10 + k], levels[k]);
    EXPECT_EQ(rom[20], 8006243u);
    EXPECT_EQ(rom[21], 0xFFCA5B17u);
    EXPECT_EQ(rom[22], 7380851u);
    // The index skips the 4096 leading words, so the table itself starts at 0x500000. The limit is
    // the last entry, one below the count.
    EXPECT_EQ(rom[40], 0x501000u);
    EXPECT_EQ(rom[41], 95519u);
    EXPECT_EQ(log,
              "  detail levels 150 % as far away\n"
              "  objects behind the camera stay switched on up to 50,000 units\n"
              "  objects are switched on 150 % as far away\n"
              "  far limits scaled\n"
              "  1/z table of 95520 entries\n");

    Words near = krayle_image();
    o.draw_distance = 80;
    patch_krayle_rom(near, o, nullptr);
    // This word scales with the square of the percentage: 0.64 x 2579236 = 1650711.04, cut to a
    // whole number.
    EXPECT_EQ(near[20], 1650711u);
    EXPECT_EQ(near[22], 1521768u);
    // The far limits are floats: 47296 and 63680 before the patch, each times 0.8 here. The detail
    // levels and the table below stay untouched under 100 percent.
    EXPECT_EQ(near[30], double_to_tms_word(0.8 * 47296));
    EXPECT_EQ(near[32], double_to_tms_word(50944.0));
    EXPECT_EQ(near[10], 7168u);
    EXPECT_EQ(near[40], 0xC21000u);
    build_krayle_recip_table(near, 80, &table);
    // The vector still held the 150 percent table, so the builder has to clear it when no longer
    // table is needed.
    EXPECT_TRUE(table.empty());

    Words wide = krayle_image();
    put(wide, 100, {0x04E2FFF0, 0x53E10001, 0x04E20210, 0x54E10001});
    put(wide, 200, {0x08000000, 0x09000000, 0x08480000, 512, 400, 511, 399});
    o = plain();
    o.widescreen_px = 86;
    patch_krayle_rom(wide, o, nullptr);
    // The left edge moves out from -16 to -102 and the right one from 528 to 614, each by 86.
    EXPECT_EQ(wide[100], 0x04E20000u | std::uint32_t(-102 & 0xFFFF));
    EXPECT_EQ(wide[102], 0x04E20000u | 614);
    EXPECT_EQ(wide[205], 597u);
    EXPECT_EQ(wide[21], 0xFFCA5B17u);  // objects behind the camera stay on with a wide picture
}

TEST(KraylePatches, RubberBandImmediatesAndPointDepth) {
    Words rom = image(0x20000);
    put(rom, 500,
        {0x0722C0B8, 0x0A020002, 0x0720D100, 0x24810200, 0x01E1F400, 0x1421D0B1, 0x0A22D101,
         0x01A2D102, 0x1422D0B2});
    // A projection loop behind its NOP, and a branch from before it that targets its RPTB. A
    // second NOP before that one: the patched loop stands behind a NOP too.
    put(rom, 298, {0x0C800000, 0x0C800000, 0x64000140, 0x080D000F});
    rom[309] = 0xC0000000;
    rom[313] = 0x05110002;
    // The branch at 290 reaches word 300: 290 + 1 + 9.
    rom[290] = 0x6A000000 | ((300 - 291) & 0xFFFF);
    BoardOptions o = plain();
    o.rubber_band = 0;
    o.point_depth = 1;
    std::string log;
    EXPECT_EQ(patch_krayle_rom(rom, o, &log), 2);
    // The two immediates add up to 1: at zero percent the variable shares become the short zero
    // 0x8000 and the constant ones take over.
    EXPECT_EQ(rom[502], 0x07600000u | double_to_tms_imm16(0.115));
    EXPECT_EQ(rom[504], 0x01E10000u | double_to_tms_imm16(0.885));
    EXPECT_EQ(rom[506], 0x0A628000u);
    EXPECT_EQ(rom[507], 0x01E28000u);
    // The loop's start moves up over the NOP while its end address stays, which makes room for the
    // added store. The branch must follow it to 299, or it would enter one word late.
    EXPECT_EQ(rom[299], 0x64000140u);
    EXPECT_EQ(rom[313], 0x15510301u);
    EXPECT_EQ(rom[290] & 0xFFFF, std::uint32_t(299 - 291));
    EXPECT_EQ(log,
              "  the depth of projected points stored in 1 more loops\n"
              "  Krayle opponent rubber banding 0%\n");
    // A second pass finds the store in place and skips the loop.
    const Words patched = rom;
    EXPECT_EQ(patch_krayle_point_depth(rom, nullptr), 0);
    EXPECT_TRUE(rom == patched);
    o.rubber_band = 100;
    Words same = image(0x20000);
    EXPECT_EQ(patch_krayle_rubber_band(same, 100, &log), 0);
}

}  // namespace
