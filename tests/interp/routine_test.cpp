// The analysis of the game's drawing routine on hand-made RAM images: its loops, its routine,
// the projection scale and the identities of the points a loop leaves behind.

#include "interp/routine.h"

#include "cpu/tms/tms_float.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Builds RAM images word by word, runs the scanning, identification, fitting and projection
// functions on them and compares the results with numbers worked out by hand. The scan tests plant
// instruction words in NOP-filled memory, while the later fixtures plant points, scale tables and
// register values as a loop run would leave them. Results chain: the loops from
// find_projection_loops feed find_drawing_routine, and a run recorded by note_loop_run is what
// identify_loop_points searches afterwards. GameMemory is a view of the image, so a test may
// change words after taking it and the next call sees them.
constexpr std::uint32_t kAshIr1 = 0x03F2FFFC;
// Filler that matches none of the scanned patterns, so a result can come only from the words a
// test plants.
constexpr std::uint32_t kNop = 0x0C800000;

// The operand is the address of the last word repeated, not the one after it. It must fit in 24
// bits, or the OR would change the opcode byte.
std::uint32_t rptb(std::uint32_t a) {
    return 0x64000000 | a;
}
// The target is absolute, in the low 24 bits. The return address the scan reports is the site plus
// one: a call at 0x100 returns to 0x101.
std::uint32_t call(std::uint32_t a) {
    return 0x62000000 | a;
}

// The view from memory() points into this object's vector, so the Image must outlive it and ram
// must not be resized meanwhile. On-chip memory and peek stay at their defaults; tests that need
// them set them on the view.
struct Image {
    std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(0x20000, kNop);
    GameMemory memory() const {
        GameMemory m;
        m.ram = ram.data();
        m.ram_words = ram.size();
        return m;
    }
};

TEST(RoutineScan, LoopsNeedAnRptbNearTheirAsh) {
    struct Case {
        const char* what;
        std::uint32_t rptb_at, target, ash_at;
        bool found;
    };
    // Pairs on both sides of each limit: the block may end at most 0x80 = 128 words after its
    // RPTB, and the ASH may lie at most 0x5F = 95 words after it. The ASH must also lie inside the
    // block, whose target word still counts.
    const Case cases[] = {
        {"block ends 128 ahead", 0x1000, 0x1080, 0x1010, true},
        {"block ends 129 ahead", 0x1000, 0x1081, 0x1010, false},
        {"95 words before the ASH", 0x1000, 0x1070, 0x105F, true},
        {"96 words before the ASH", 0x1000, 0x1070, 0x1060, false},
        {"block ends before the ASH", 0x1000, 0x100F, 0x1010, false},
        {"ASH is the last word repeated", 0x1000, 0x1010, 0x1010, true},
    };
    for (const Case& c : cases) {
        Image im;
        im.ram[c.rptb_at] = rptb(c.target);
        im.ram[c.ash_at] = kAshIr1;
        const ProjectionLoops loops = find_projection_loops(im.ram.data(), im.ram.size());
        EXPECT_EQ(loops[0].start >= 0, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(loops[0].start, std::int32_t(c.rptb_at)) << c.what;
            EXPECT_EQ(loops[0].ash, std::int32_t(c.ash_at)) << c.what;
            // The stored end is exclusive, one past the repeated word: a target of 0x1080 gives
            // 0x1081.
            EXPECT_EQ(loops[0].end, std::int32_t(c.target + 1)) << c.what;
        }
    }
}

TEST(RoutineScan, OneLoopPerBlockFirstPatternFirstSixteenAtMost) {
    Image im;
    // Two ASH -4, IR1 in one block: one loop.
    im.ram[0x2000] = rptb(0x2040);
    // The block's slot is taken by the first match, so the shift at 0x2020 must not produce a
    // second entry; loops[1] below would otherwise start at 0x2000 again.
    im.ram[0x2010] = kAshIr1;
    im.ram[0x2020] = kAshIr1;
    // A lower block shifting into R3 is found by the second pass, after the first.
    im.ram[0x1000] = rptb(0x1020);
    im.ram[0x1008] = 0x03E3FFFC;
    // Slots are in order of discovery, not of address: 0x2000 comes first although 0x1000 is
    // lower. That is why lowest_loop_start has to compare the slots instead of taking the first,
    // and why it must skip the unused ones, whose start is -1.
    ProjectionLoops loops = find_projection_loops(im.ram.data(), im.ram.size());
    EXPECT_EQ(loops[0].start, 0x2000);
    EXPECT_EQ(loops[0].other_register, 0);
    EXPECT_EQ(loops[1].start, 0x1000);
    EXPECT_EQ(loops[1].ash, 0x1008);
    EXPECT_EQ(loops[1].other_register, 1);
    EXPECT_EQ(loops[2].start, -1);
    EXPECT_EQ(lowest_loop_start(loops), 0x1000);

    Image many;
    // Twenty separate blocks, 0x100 apart, for sixteen slots. Slot 15 must hold the sixteenth
    // block, at 0x3F00, and the four after it are dropped without disturbing the earlier entries.
    for (std::uint32_t i = 0; i < 20; ++i) {
        many.ram[0x3000 + 0x100 * i] = rptb(0x3000 + 0x100 * i + 8);
        many.ram[0x3000 + 0x100 * i + 4] = kAshIr1;
    }
    loops = find_projection_loops(many.ram.data(), many.ram.size());
    EXPECT_EQ(loops[15].start, std::int32_t(0x3000 + 0x100 * 15));
    EXPECT_EQ(lowest_loop_start(find_projection_loops(Image{}.ram.data(), 0x20000)), -1);
}

TEST(RoutineScan, DrawingRoutineIsTheNearestAddressOneCallTargets) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // site, target
        std::int32_t routine;
        std::int32_t calls_counted;
        std::array<std::int32_t, 4> returns;
    };
    const std::uint32_t d = 0x5000;  // the loop's start
    // The search goes down from the loop's start to the nearest called address and takes it only
    // if a single call targets it. With two calls to d - 10 it gives up, even though d - 20
    // further down has just one. The window reaches from d to d - 1023, and call sites below
    // address 64 are ignored, so 0x20 = 32 finds nothing.
    const Case cases[] = {
        {"one caller", {{0x100, d - 10}}, std::int32_t(d - 10), 1, {0x101, -1, -1, -1}},
        {"two callers end the search",
         {{0x100, d - 10}, {0x200, d - 10}, {0x300, d - 20}},
         -1,
         0,
         {-1, -1, -1, -1}},
        {"the loop start itself", {{0x100, d}}, std::int32_t(d), 1, {0x101, -1, -1, -1}},
        {"1023 below", {{0x100, d - 1023}}, std::int32_t(d - 1023), 1, {0x101, -1, -1, -1}},
        {"1024 below is too far", {{0x100, d - 1024}}, -1, 0, {-1, -1, -1, -1}},
        {"above the loop is not looked at", {{0x100, d + 1}}, -1, 0, {-1, -1, -1, -1}},
        {"a call below 64 does not count", {{0x20, d - 5}}, -1, 0, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        Image im;
        // A minimal valid loop at d, because the search takes its starting point from the lowest
        // loop found.
        im.ram[d] = rptb(d + 8);
        im.ram[d + 4] = kAshIr1;
        for (const auto& [site, target] : c.calls) im.ram[site] = call(target);
        // The -1 means no preset routine, and the final true asks for the search; both are needed
        // for these cases to reach it.
        const ProjectionLoops loops = find_projection_loops(im.ram.data(), im.ram.size());
        const DrawingRoutine r =
            find_drawing_routine(im.ram.data(), im.ram.size(), loops, -1, true);
        EXPECT_EQ(r.routine, c.routine) << c.what;
        EXPECT_EQ(r.calls, c.calls_counted) << c.what;
        EXPECT_EQ(r.returns, c.returns) << c.what;
    }
}

TEST(RoutineScan, FourCallSitesKeepTheRoutineFiveDropIt) {
    Image im;
    const std::uint32_t routine = 0x4F00;
    // Sites 0x100, 0x110, 0x120, 0x130 and 0x140, one more than the four return slots can hold.
    for (std::uint32_t k = 0; k < 5; ++k) im.ram[0x100 + 0x10 * k] = call(routine);
    ProjectionLoops none{};
    // With a preset routine (the first game's symbol) no loop is needed.
    DrawingRoutine r = find_drawing_routine(im.ram.data(), im.ram.size(), none, routine, false);
    // The routine and its returns are dropped together, but the count stays at 5, so the printed
    // line can still tell why there is no routine.
    EXPECT_EQ(r.routine, -1);
    EXPECT_EQ(r.calls, 5);
    EXPECT_EQ(r.returns, (std::array<std::int32_t, 4>{-1, -1, -1, -1}));
    ProjectionLoops loops{};
    EXPECT_EQ(drawing_routine_line(r, loops, true),
              "Drawing routine: FFFFFFFF, returns to FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF (5 "
              "calls); the loops end before\n");

    // Removing the fifth call brings the sites down to four, which fit. The loop set next gives
    // the printed line an end address, 0x5009.
    im.ram[0x140] = kNop;
    loops[0] = {0x5000, 0x5004, 0x5009, 0};
    r = find_drawing_routine(im.ram.data(), im.ram.size(), loops, routine, false);
    EXPECT_EQ(r.routine, std::int32_t(routine));
    EXPECT_EQ(r.returns, (std::array<std::int32_t, 4>{0x101, 0x111, 0x121, 0x131}));
    EXPECT_EQ(drawing_routine_line(r, loops, true),
              "Drawing routine: 004F00, returns to 000101 000111 000121 000131 (4 calls); the "
              "loops end before 005009\n");
    // Known addresses print with six digits and an unused slot's -1 as eight F's. The 33
    // characters compared cover the heading and the first two slots only.
    EXPECT_EQ(projection_loops_line(loops).substr(0, 33), "Projection loops: 005000 FFFFFFFF");
    // No search without loops, nor when it is not asked for.
    EXPECT_EQ(find_drawing_routine(im.ram.data(), im.ram.size(), none, -1, true).routine, -1);
    EXPECT_EQ(find_drawing_routine(im.ram.data(), im.ram.size(), loops, -1, false).routine, -1);
}

TEST(RoutineScan, DepthScaleReadsTheClampedEntry) {
    Image im;
    const std::uint32_t base = 0x8000;
    // Entry i holds 1000 + i, so a returned scale shows directly which entry was read: 1062 means
    // entry 62.
    for (int i = -100; i < 100; ++i) im.ram[base + i] = double_to_tms_short(1000 + i);
    const GameMemory m = im.memory();
    struct Case {
        double z;
        std::int32_t limit;
        double scale;
    };
    // The entry is floor(z / 16), held between -80 and the limit. Depth 1000 gives 62.5 and so
    // entry 62, or 40 under a limit of 40; -0.5 gives entry -1, where truncation would give 0.
    // Depth -5000 stops at entry -80, scale 920. Depths as large as 1e9 of either sign are refused
    // with scale 0 instead of being clamped.
    const Case cases[] = {
        {-5000, 4999, 1000 - 80}, {1000, 4999, 1000 + 62}, {1e9, 4999, 0},     {-1e9, 4999, 0},
        {1000, 40, 1000 + 40},    {-0.5, 4999, 1000 - 1},  {15.9, 4999, 1000},
    };
    for (const Case& c : cases) EXPECT_EQ(depth_scale(m, base, c.limit, c.z), c.scale) << c.z;
    // Beyond main RAM the table is read through peek.
    GameMemory p = m;
    // Depth 256 is entry 16, so the only address that answers is 0xC00000 + 0x10; a read anywhere
    // else would return the word 0 and fail the comparison.
    p.peek = [](std::uint32_t a) { return a == 0xC00010u ? double_to_tms_short(2.5) : 0u; };
    EXPECT_EQ(depth_scale(p, 0xC00000, 4999, 256), 2.5);
}

TEST(RoutineScan, TableRegisterAndLimitFollowTheAsh) {
    Image im;
    const std::int32_t ash = 0x1000;
    const GameMemory m = im.memory();
    // With nothing but NOPs after the ASH the answers are the defaults, register 2 and limit 4999.
    // The checks below change the same few words step by step, so their order matters.
    EXPECT_EQ(loop_table_register(m, ash), 2);  // nothing qualifies
    EXPECT_EQ(loop_table_limit(m, ash + 1, false), 4999);
    im.ram[ash + 1] = 0x04E51388;  // CMPI 5000, R5
    // The last argument picks the register whose compare counts: false accepts the CMPI on R5,
    // true the one on IR1. The same word therefore gives 5000 for one and the default for the
    // other.
    EXPECT_EQ(loop_table_limit(m, ash + 1, false), 5000);
    EXPECT_EQ(loop_table_limit(m, ash + 1, true), 4999);
    im.ram[ash + 1] = 0x04F2FFF6;  // CMPI -10, IR1
    // The immediate is the low 16 bits taken as signed: 0xFFF6 is -10, not 65526.
    EXPECT_EQ(loop_table_limit(m, ash + 1, true), -10);
    // MPYF3: the low operand byte before the high one.
    im.ram[ash + 2] = 0x24800000 | (0x85 << 8) | 0x81;
    // Both bytes name a register here, 0x81 number 1 and 0x85 number 5, and the low one wins. With
    // 0x10 in the low byte, which does not qualify, the high byte decides.
    EXPECT_EQ(loop_table_register(m, ash), 1);
    im.ram[ash + 2] = 0x24800000 | (0x85 << 8) | 0x10;
    EXPECT_EQ(loop_table_register(m, ash), 5);
    // MPYF with an indirect source: only the high byte of its operand.
    im.ram[ash + 2] = (0x52u << 21) | (0x80 << 8) | 0x84;
    EXPECT_EQ(loop_table_register(m, ash), 0);
    // The only candidate now sits in the low byte, which this form does not use, so the scan must
    // move on to the word at ash + 3.
    im.ram[ash + 2] = (0x52u << 21) | 0x84;
    im.ram[ash + 3] = 0x80000000 | 0x86;  // MPYF3 || ADDF3
    EXPECT_EQ(loop_table_register(m, ash), 6);
    im.ram[ash + 4] = 0x24800000 | 0x87;  // a fourth word is not looked at
    im.ram[ash + 3] = kNop;
    EXPECT_EQ(loop_table_register(m, ash), 2);
}

// A loop run that wrote its points (x, y, z) at 0x6000 from a table at 0x8000.
struct PointsFixture : ::testing::Test {
    Image im;
    RecentLoopRuns runs{};
    PictureRecord record;
    static constexpr std::uint32_t kOut = 0x6000, kTable = 0x8000;

    // Eight points are stored at x = 100 + 10p, y = 50 + p, depth 320, with a scale of 2
    // throughout the table. The registers then describe a run of RC + 1 = 4 passes that wrote to
    // kOut, and note_loop_run puts it in runs[0]. The points must lie in RAM before an
    // identification, which reads them from there.
    void SetUp() override {
        for (int i = -80; i < 400; ++i) im.ram[kTable + i] = double_to_tms_short(2.0);
        for (int p = 0; p < 8; ++p) set_point(p, 100 + 10 * p, 50 + p, 320);
        record.recording = 1;
        LoopStartRegisters r;
        r.ar0 = 0x7000;
        r.ar1 = 0x7100;
        r.ar2 = kTable;
        r.ar3 = kOut;
        r.rc = 3;
        note_loop_run(runs, r, 0, 4999);
    }
    void set_point(int p, double x, double y, double z) {
        im.ram[kOut + 3 * p] = double_to_tms_short(x);
        im.ram[kOut + 3 * p + 1] = double_to_tms_short(y);
        im.ram[kOut + 3 * p + 2] = double_to_tms_short(z);
    }
    /// A polygon over points a..d, named by IR0 = kOut and offsets 3 x point.
    bool identify(std::array<int, 4> pts, std::int32_t* object, std::int16_t point[4]) {
        // The corners are taken from the points' current words, x in poly[2 + 2c] and y in poly[3
        // + 2c], floored to signed 16 bits. A polygon built here thus agrees with RAM even after
        // set_point, and a failure has to come from something other than a mismatched corner.
        std::uint16_t poly[16] = {};
        PointRegisters regs;
        regs.base = kOut;
        for (int c = 0; c < 4; ++c) {
            const std::uint32_t a = kOut + 3 * pts[std::size_t(c)];
            poly[2 + 2 * c] =
                std::uint16_t(std::int16_t(std::floor(tms_to_double_word(im.ram[a]))));
            poly[3 + 2 * c] =
                std::uint16_t(std::int16_t(std::floor(tms_to_double_word(im.ram[a + 1]))));
            regs.offsets[std::size_t(c)] = 3 * std::uint32_t(pts[std::size_t(c)]);
        }
        return identify_loop_points(poly, regs, im.memory(), runs, record, 0, object, point);
    }
    static double tms_to_double_word(std::uint32_t w) { return game_float_value(w); }
};

TEST_F(PointsFixture, PointsOfALoopRunGiveObjectAndCorners) {
    // Room for two points per pass plus eight spare: RC 3 means 4 passes, so 16 points or 48
    // words.
    EXPECT_EQ(runs[0].capacity, 4 * 2 + 8);
    std::int32_t object = -1;
    std::int16_t point[4];
    ASSERT_TRUE(identify({0, 1, 2, 3}, &object, point));
    // Object numbers start at 1, so object 1 is record.objects[0]. Point numbers count from the
    // run's output start, in steps of three words.
    EXPECT_EQ(object, 1);
    EXPECT_EQ(point[3], 3);
    ASSERT_EQ(record.objects.size(), 1u);
    const PictureObject& o = record.objects[0];
    EXPECT_EQ(o.object_address, 0x7100u);
    EXPECT_EQ(o.source_address, 0x7000u);
    EXPECT_EQ(o.second_address, kTable);
    EXPECT_EQ(o.flags, 0x10);
    EXPECT_EQ(o.point_count, 16u);
    EXPECT_EQ(o.game_word, 4999);
    // The arrays cover the run's whole capacity of 16 points, not just the four corners asked for.
    EXPECT_EQ(record.point_valid.size(), 16u);
    EXPECT_EQ(record.point_valid[1], 1);
    // Camera space: ((x - 256) / s, (y - 200) / s, z) with s = 2.
    EXPECT_FLOAT_EQ(record.point_space[3 * 1], (110 - 256) / 2.0f);
    EXPECT_FLOAT_EQ(record.point_space[3 * 1 + 1], (51 - 200) / 2.0f);
    EXPECT_FLOAT_EQ(record.point_space[3 * 1 + 2], 320);
    EXPECT_FLOAT_EQ(record.point_screen[2 * 1], 110);

    // A second polygon of the same run uses the same object.
    ASSERT_TRUE(identify({2, 3, 4, 5}, &object, point));
    EXPECT_EQ(object, 1);
    EXPECT_EQ(record.objects.size(), 1u);
    EXPECT_EQ(point[2], 4);
}

TEST_F(PointsFixture, StaleBadAndFarPointsFail) {
    std::int32_t object = 0;
    std::int16_t point[4];
    ASSERT_TRUE(identify({0, 1, 2, 3}, &object, point));
    // The game wrote point 1 again with another depth: the object is stale, the next
    // identification makes a new one.
    set_point(1, 110, 51, 640);
    EXPECT_FALSE(identify({0, 1, 2, 3}, &object, point));
    EXPECT_EQ(runs[0].object_index, -1);
    ASSERT_TRUE(identify({0, 1, 2, 3}, &object, point));
    EXPECT_EQ(object, 2);

    // A corner whose depth has no positive scale is bad.
    for (int i = -80; i < 400; ++i) im.ram[kTable + i] = double_to_tms_short(0.0);
    // Position (160, 56) is unchanged and depth 330 reads entry 20, which the loop above has just
    // set to zero.
    set_point(6, 160, 56, 330);
    EXPECT_FALSE(identify({4, 5, 6, 7}, &object, point));

    // Offsets above 0xC00 and corners the polygon does not name fail.
    std::uint16_t poly[16] = {};
    PointRegisters regs;
    regs.base = kOut;
    regs.offsets = {0xC01, 0, 0, 0};
    EXPECT_FALSE(identify_loop_points(poly, regs, im.memory(), runs, record, 0, &object, point));
    // These offsets are in range and name points 0 to 3, but the polygon's corners are all (0, 0),
    // and none of those points lies there.
    regs.offsets = {0, 3, 6, 9};
    EXPECT_FALSE(identify_loop_points(poly, regs, im.memory(), runs, record, 0, &object, point));
    // Points outside every run's block fail too.
    EXPECT_FALSE(identify({0, 1, 2, 20}, &object, point));
}

TEST_F(PointsFixture, ThirteenthTryOfARunFails) {
    std::int32_t object = 0;
    std::int16_t point[4];
    // Each round enters one object and then makes it stale: t = 0 stores depth 320 and changes it
    // to 321, t = 1 stores 321 and changes it to 322. The failing second call only drops the
    // object, so tries grows by one a round.
    for (int t = 0; t < 12; ++t) {
        ASSERT_TRUE(identify({0, 1, 2, 3}, &object, point)) << t;
        set_point(0, 100, 50, 321 + t);  // stale again
        EXPECT_FALSE(identify({0, 1, 2, 3}, &object, point));
    }
    EXPECT_FALSE(identify({0, 1, 2, 3}, &object, point));
    // The thirteenth attempt is counted but enters nothing, so the record stays at twelve objects.
    EXPECT_EQ(runs[0].tries, 13);
    EXPECT_EQ(record.objects.size(), 12u);
}

// The third game: four points of the game's list at 0x12000 (x, y as integers), entered in the
// picture's point tables as points 7..10 of object 4, with exact screen positions.
struct KrayleFixture {
    Image im;
    std::vector<std::uint32_t> on_chip = std::vector<std::uint32_t>(4096, 0);
    std::vector<std::int32_t> object = std::vector<std::int32_t>(4096, -1);
    std::vector<std::int32_t> point = std::vector<std::int32_t>(4096, -1);
    std::vector<float> sx = std::vector<float>(4096, 0), sy = std::vector<float>(4096, 0);
    std::array<std::uint32_t, 4> at{0x12000, 0x12003, 0x12006, 0x12009};
    std::uint16_t poly[16] = {};
    // The negative x checks that corners are compared as signed 16-bit values.
    static constexpr int kX[4] = {100, 140, 140, -20}, kY[4] = {50, 50, 90, 90};

    KrayleFixture() {
        // The word at 0x11202 holds the list's start. It has to be set before put, because
        // krayle_point_id reads it to find the slot.
        im.ram[0x11202] = 0x12000;
        for (int c = 0; c < 4; ++c) put(c, at[std::size_t(c)], 4, 7 + c);
    }
    /// Corner c's point at address a: the game's words, the tables' entries and the polygon's.
    void put(int c, std::uint32_t a, std::int32_t obj, std::int32_t pt) {
        // Addresses from 0x809000 up live in the on-chip array, lower ones in main RAM.
        std::uint32_t* w = a >= 0x809000 ? &on_chip[a - 0x809000] : &im.ram[a];
        w[0] = std::uint32_t(kX[c]);
        w[1] = std::uint32_t(kY[c]);
        // The address must have a valid id. A -1 would become a huge index and write outside the
        // tables.
        const std::size_t id = std::size_t(krayle_point_id(memory(), a));
        object[id] = obj;
        point[id] = pt;
        // The fractions make flooring the only conversion that matches: x = -20 is entered as
        // -19.75, which truncation would turn into -19, and y = 50 as 50.75, which rounding would
        // turn into 51.
        sx[id] = float(kX[c]) + 0.25f;
        sy[id] = float(kY[c]) + 0.75f;
        poly[2 + 2 * c] = std::uint16_t(std::int16_t(kX[c]));
        poly[3 + 2 * c] = std::uint16_t(std::int16_t(kY[c]));
        at[std::size_t(c)] = a;
    }
    std::size_t id(int c) { return std::size_t(krayle_point_id(memory(), at[std::size_t(c)])); }
    GameMemory memory() const {
        GameMemory m = im.memory();
        m.on_chip = on_chip.data();
        return m;
    }
    bool identify(std::int32_t* out, std::int16_t pts[4]) {
        // The tables go in by pointer, so a case that clears a vector hands the function an empty
        // table.
        const KraylePointTables t{&object, &point, &sx, &sy};
        return identify_krayle_points(poly, at, memory(), t, out, pts);
    }
};

// The ids name the slots of the exact-position tables: one rule at every edge, the game's list
// within main RAM.
TEST(KraylePoints, IdsAreTheSlotsOfThePositionTables) {
    // On-chip addresses 0x809800 to 0x809FFF take slots 0 to 2047; a list point takes 2048 plus
    // its distance from the list's start, up to 2047. With the list at 0x1EFFF, address 0x1F7FE is
    // 2047 away and gets 4095, and the next address gets -1. The list itself must start from
    // 0x10000 to 0x1EFFF.
    struct Case {
        std::uint32_t list, address;
        std::int32_t id;
    } cases[] = {
        {0x12000, 0x809800, 0},   {0x12000, 0x809FFF, 2047}, {0x12000, 0x8097FF, -1},
        {0x10000, 0x10000, 2048}, {0xFFFF, 0xFFFF, -1},      {0x1EFFF, 0x1EFFF, 2048},
        {0x1EFFF, 0x1F7FE, 4095}, {0x1EFFF, 0x1F7FF, -1},    {0x1F000, 0x1F000, -1},
        {0x1FFFF, 0x1FFFF, -1},   {0x12000, 0x11FFF, -1},
    };
    for (const Case& c : cases) {
        Image im;
        im.ram[0x11202] = c.list;
        // One function reads the list's start from RAM and the other is given it. Both must agree,
        // or an id would name a different slot from the one the exact position was stored in.
        EXPECT_EQ(krayle_point_id(im.memory(), c.address), c.id)
            << std::hex << c.list << " " << c.address;
        EXPECT_EQ(krayle_point_slot(c.address, c.list), c.id) << std::hex << c.list;
    }
}

TEST(KraylePoints, CornersNameTheirObjectByThePointTables) {
    struct Case {
        const char* what;
        void (*change)(KrayleFixture&);
        bool ok;
        std::array<std::int16_t, 4> points;
    } cases[] = {
        {"points of the game's list", [](KrayleFixture&) {}, true, {7, 8, 9, 10}},
        {"a point in the on-chip half",
         [](KrayleFixture& f) { f.put(1, 0x809800 + 30, 4, 8); },
         true,
         {7, 8, 9, 10}},
        {"the point's index keeps its low 16 bits",
         [](KrayleFixture& f) { f.point[f.id(3)] = 0x10005; },
         true,
         {7, 8, 9, 5}},
        {"corners handed in another order than the points",
         [](KrayleFixture& f) {
             // Exchanges corners 0 and 2, x and y alike. The points follow the corners' positions
             // and not the register order, so 7 and 9 change places in the result.
             std::swap(f.poly[2], f.poly[6]);
             std::swap(f.poly[3], f.poly[7]);
         },
         true,
         {9, 8, 7, 10}},
        {"a point the object hook never saw",
         [](KrayleFixture& f) { f.object[f.id(2)] = -1; },
         false,
         {}},
        {"an exact position another pixel than the corner",
         [](KrayleFixture& f) { f.sy[f.id(0)] = 51.0f; },
         false,
         {}},
        {"corners of two objects", [](KrayleFixture& f) { f.object[f.id(3)] = 5; }, false, {}},
        {"a corner that is none of the four points",
         [](KrayleFixture& f) { f.poly[9] = 91; },
         false,
         {}},
        {"a point past the game's list",
         [](KrayleFixture& f) { f.at[2] = 0x12000 + 2048; },
         false,
         {}},
        {"a point list outside RAM's upper half",
         [](KrayleFixture& f) { f.im.ram[0x11202] = 0xF000; },
         false,
         {}},
        {"no point tables (the picture never started)",
         [](KrayleFixture& f) { f.object.clear(); },
         false,
         {}},
        {"no exact positions (the hook set-up never ran)",
         [](KrayleFixture& f) { f.sx.clear(); },
         false,
         {}},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case, as the changes alter its memory and tables.
        KrayleFixture f;
        c.change(f);
        std::int32_t object = -1;
        std::int16_t pts[4] = {};
        ASSERT_EQ(f.identify(&object, pts), c.ok) << c.what;
        // Object 4 in the table comes out as 5, because 0 is reserved for no object. A failure
        // overwrites the -1 set above with that 0.
        EXPECT_EQ(object, c.ok ? 5 : 0) << c.what;
        if (!c.ok) continue;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(pts[k], c.points[std::size_t(k)]) << c.what << k;
    }
}

TEST(RoutineScan, RecentRunsShiftAndOnChipOutputsHoldLess) {
    RecentLoopRuns runs{};
    LoopStartRegisters r;
    r.ar0 = 0x900000;  // not a game address: no second
    r.ar3 = 0x809FF0;
    r.rc = 100;
    note_loop_run(runs, r, 3, 12);
    // On-chip memory ends at 0x80A000, leaving 16 words or 5 whole points; that bound wins over
    // the 210 points that RC 100 would give.
    EXPECT_EQ(runs[0].capacity, (0x80A000 - 0x809FF0) / 3);
    EXPECT_EQ(runs[0].second, 0u);
    EXPECT_EQ(runs[0].occurrence, 3);
    r.ar3 = 0x1000;
    note_loop_run(runs, r, 0, 4999);
    // The new run takes slot 0 and moves the earlier one to slot 1, recognised there by its limit
    // of 12. Slots not yet filled have capacity 0 and no object.
    EXPECT_EQ(runs[0].capacity, 101 * 2 + 8);
    EXPECT_EQ(runs[1].table_limit, 12);
    EXPECT_EQ(runs[2].capacity, 0);
    EXPECT_EQ(runs[2].object_index, -1);
}

}  // namespace

namespace {

// Runs of the same object in two pictures: this picture's points are the picture before's
// turned by `degrees` about the vertical and moved; every table entry is the scale 2.
struct FitFixture {
    Image im;
    std::vector<std::uint32_t> before, now;
    LoopRun a, b;
    static constexpr std::uint32_t kTable = 0x8000;

    // The parameter n may be at most 5, the number of rows in q. Each row p goes into before, and
    // p turned about y and moved by (3, -4, 7) goes into now, both projected with scale 2 and
    // centre (256, 200), so the fit has to undo the projection first.
    FitFixture(int n, double degrees) {
        for (int i = -80; i < 5000; ++i) im.ram[std::size_t(kTable + i)] = double_to_tms_short(2.0);
        const double t = degrees * 3.14159265358979 / 180;
        const double q[5][3] = {
            {10, 0, 400}, {-20, 15, 420}, {5, -30, 380}, {25, 25, 450}, {-5, 8, 410}};
        for (int i = 0; i < n; ++i) {
            const double* p = q[i];
            const double turned[3] = {std::cos(t) * p[0] + std::sin(t) * p[2] + 3, p[1] - 4,
                                      -std::sin(t) * p[0] + std::cos(t) * p[2] + 7};
            for (const auto& [pt, out] : {std::pair{p, &before}, std::pair{&turned[0], &now}}) {
                out->push_back(double_to_tms_short(pt[0] * 2 + 256));
                out->push_back(double_to_tms_short(pt[1] * 2 + 200));
                out->push_back(double_to_tms_short(pt[2]));
            }
        }
        // Both runs share one table and count; a stands for the run of this picture and b for the
        // one before.
        for (LoopRun* r : {&a, &b}) {
            r->count = n;
            r->table_base = kTable;
            r->table_limit = 4999;
        }
    }
};

TEST(Fits, RigidFitFindsAKnownTurn) {
    struct Case {
        int points;
        double degrees;
        bool turned;
    };
    // Three points are enough to find the turn. With two the fit still counts both pairs but keeps
    // the identity rotation, so its angle is 0 and a residual remains.
    for (const Case c : {Case{5, 30, true}, Case{3, 30, true}, Case{2, 30, false}}) {
        FitFixture f(c.points, c.degrees);
        RigidFit fit;
        ASSERT_EQ(rigid_fit(f.im.memory(), f.a, f.now, f.b, f.before, fit), c.points);
        // The first quaternion component is the cosine of half the angle, hence the factor 2.
        const double angle = 2 * std::acos(fit.quaternion[0]) * 180 / 3.14159265358979;
        EXPECT_NEAR(angle, c.turned ? c.degrees : 0, 0.05) << c.points;
        if (c.turned) {
            // Rotation about the vertical: R[0][2] = sin, R[1][1] = 1.
            EXPECT_NEAR(fit.rotation[2], 0.5, 1e-3);
            EXPECT_NEAR(fit.rotation[4], 1, 1e-6);
            EXPECT_LT(fit.residual, 1e-6);
            double half[9];
            slerp_from_identity(fit.quaternion, 0.5, half);
            // Half of the 30 degree turn is 15 degrees, whose sine stands in the same matrix
            // element.
            EXPECT_NEAR(half[2], std::sin(15 * 3.14159265358979 / 180), 1e-3);
        } else {
            EXPECT_GT(fit.residual, 1e-3) << "what the centroids do not explain stays";
        }
    }
    // No usable pair: a point without positive scale on one side.
    FitFixture f(3, 30);
    // This overwrites the depths too, and a depth of 2e6 gets no positive scale. Every pair is
    // then dropped and the count returned is 0.
    for (std::uint32_t& w : f.before) w = double_to_tms_short(2e6);
    RigidFit fit;
    EXPECT_EQ(rigid_fit(f.im.memory(), f.a, f.now, f.b, f.before, fit), 0);
}

TEST(Fits, QuaternionOfNoCovarianceIsTheIdentityAndKeysSeparateRuns) {
    const double zero[9] = {};
    EXPECT_EQ(fit_rotation_quaternion(zero), (std::array<double, 4>{1, 0, 0, 0}));
    LoopRun r;
    r.key = 0x1234;
    r.second_key = 0x77;
    r.occurrence = 1;
    r.key_occurrence = 2;
    LoopRun other = r;
    // Only the exact key contains occurrence; the loose key uses key_occurrence, which both runs
    // share.
    other.occurrence = 2;
    EXPECT_NE(exact_run_key(r), exact_run_key(other));
    EXPECT_EQ(loose_run_key(r), loose_run_key(other));
    other.second_key = 0x78;
    EXPECT_EQ(loose_run_key(r), loose_run_key(other)) << "the loose key ignores AR1";
    // Worked through, the exact key is 0x123400007701: the key shifted up, 0x77 above the low
    // byte, and occurrence 1 in that byte. The loose key is 0x123400000002.
    EXPECT_EQ(exact_run_key(r), ((((0x1234ull << 4) << 20) ^ 0x77) << 8) ^ 1);
    EXPECT_EQ(loose_run_key(r), (0x1234ull << 32) ^ 2);
}

}  // namespace

namespace {

TEST(Projection, StoredPointsProjectByTheirObjectsKind) {
    Image im;
    for (int i = -80; i < 100; ++i) im.ram[std::size_t(0x8000 + i)] = double_to_tms_short(2.0);
    const GameMemory m = im.memory();
    float x = 0, y = 0, z = 0;
    PictureObject loop;
    loop.flags = 0x10;
    loop.second_address = 0x8000;
    loop.game_word = 4999;
    const float p[3] = {10, -20, 320};
    ASSERT_TRUE(project_object_point(m, loop, p, &x, &y, &z));
    // The inverse of the camera-space step in the point identification: x and y are multiplied by
    // the table's scale and moved to the centre (256, 200), and the depth passes through.
    EXPECT_FLOAT_EQ(x, 10 * 2 + 256);
    EXPECT_FLOAT_EQ(y, -20 * 2 + 200);
    EXPECT_FLOAT_EQ(z, 320);
    loop.second_address = 0x9000;  // no scale there
    EXPECT_FALSE(project_object_point(m, loop, p, &x, &y, &z));

    PictureObject flat;
    flat.flags = 0x04;
    flat.scale = 3;
    flat.x_offset = 100;
    flat.y_offset = 50;
    ASSERT_TRUE(project_object_point(m, flat, p, &x, &y, &z));
    EXPECT_FLOAT_EQ(x, 130);
    // Here y grows upwards in the object, so it is subtracted: 50 - 3 * (-20) = 110. No depth is
    // kept for this kind.
    EXPECT_FLOAT_EQ(y, 110);
    EXPECT_FLOAT_EQ(z, 0);

    // A third-game object: a quarter turn about the vertical, moved, its table clamped.
    PictureObject turned;
    turned.flags = 0x08;
    // Stored row by row, this takes (10, -20, 320) to (320, -20, -10). The position then makes the
    // depth 290, and y_shift raises y to -15 before projection, giving 230 on screen.
    const double r[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    std::copy(std::begin(r), std::end(r), turned.rotation);
    turned.position[2] = 300;
    turned.y_shift = 5;
    turned.second_address = 0x8000;
    turned.game_word = 20;
    turned.x_centre = 256;
    ASSERT_TRUE(project_object_point(m, turned, p, &x, &y, &z));
    EXPECT_FLOAT_EQ(z, 300 - 10);
    EXPECT_FLOAT_EQ(x, 2 * 320 + 256);  // entry 20 (clamped from 290) is 2
    EXPECT_FLOAT_EQ(y, 200 - 2 * (-15));
    // A depth near 2e9 has no usable scale, so the call reports failure instead of a position.
    turned.position[2] = 2e9;
    EXPECT_FALSE(project_object_point(m, turned, p, &x, &y, &z));
}

}  // namespace
