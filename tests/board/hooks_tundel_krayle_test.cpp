// The second and third games' hooks: set-ups over kit-made sets holding every pattern after a
// decoy, the look-ahead zones, and the dispatchers' actions run by the CPU at the sites.

#include "cpu/tms/tms_float.h"
#include "tests/board/hooks_kit.h"

using namespace hooks_kit;
using namespace tms_reg;

namespace {

// Start addresses are spread out because decoyed also writes a near copy 0x40 words below each
// pattern it plants: the one for kCarHit begins at 0x21C0, clear of the last sky word at 0x2042. A
// moved or longer pattern must keep clear of both its neighbours and their decoys. kWait2 ends in
// 3 because the loop it names is the fourth word of a sequence that begins at 0x2800.
constexpr std::uint32_t kSky = 0x2000, kCarHit = 0x2200, kObjectHit = 0x2300, kWall = 0x2400,
                        kWreck = 0x2500, kLoader = 0x2600, kWait1 = 0x2700, kWait2 = 0x2803,
                        kScheduler = 0x2B00, kWide = 0x2C00, kClip = 0x2D00, kPool = 0x2E00,
                        kWait3 = 0x3000, kIdle = 0x6000;

Program tundel_program() {
    // Words left at zero are filler. Variables are plain low addresses such as 0x130, named by the
    // low 16 bits of the instructions that use them, and the tests expect those same numbers back
    // from the set-up. Changing one here means changing it in the expectations too.
    Program p;
    // Word 0 is the reset vector. It leads to an IDLE instruction, so a booted board has a
    // harmless place to rest, and the planted CALLs use the same address as their target.
    p.put(0, {kIdle});
    p.put(kIdle, {0x06000000});
    p.decoyed(kSky, {0x0A627747, 0x05020002, 0x08060002, 0x02E600FF}, 2);
    p.put(kSky + 10, {0x082C0120, 0x020C0002});
    // Variable 0x120 points at a small table whose second word is 16, the same figure the set-up
    // test expects as the step between sky pictures.
    p.put(0x120, {0x3900});
    p.put(0x3900, {0, 16, 1, 1, 0});
    p.put(kSky + 20, {0x08270121, 0x02472401});
    p.put(kSky + 0x30, {0x07608000, 0x14200141, 0x07600000, 0x14200142});
    p.put(kSky + 0x40, {0x0F290000, 0x08290143, 0x086E0003});
    // With word 3 chosen, the decoy holds 0x05635480 where the real pattern has 0x04635480. The
    // hook belongs on the third word, the CALL, so a search that skipped the comparison of word 3
    // would report 0x21C2 instead of 0x2202.
    p.decoyed(kCarHit, {0x04A90130, 0x6A060004, 0x62000000 | kIdle, 0x04635480, 0x6A090003}, 3);
    p.decoyed(kObjectHit, {0x0840010F, 0x02E000F0, 0x04E00020, 0, 0x04E00030}, 1);
    p.decoyed(kWall,
              {0x08600003, 0x04AC0131, 0x6A050003, 0x62000000 | kIdle, 0x0760F4CD, 0x6A000006,
               0x62000000 | kIdle},
              4);
    p.decoyed(kWreck, {0x08600002, 0x15200132, 0x07605900, 0x14400474}, 3);
    p.decoyed(kLoader,
              {0x0F2F0000, 0x15200001, 0x08600001, 0x15200002, 0x08200003, 0x02600001, 0x15200004,
               0x08600000, 0x15200005, 0x082F0133, 0x0840C700},
              10);
    p.decoyed(kWait1, {0x08200134, 0x04E00001, 0x6A07FFFD}, 1);
    // A branch displacement counts from the word after the branch, so the -2 at 0x2804 leads back
    // to 0x2803, the load of variable 0x135. The hook belongs on that load, not on the start of
    // the sequence, which sets the variable to 1 first.
    p.put(kWait2 - 3, {0x08600001, 0x15200135, 0x62000000 | kIdle, 0x08200135, 0x6A06FFFE});
    // Two more loops wait on the same variable 0x135 but have no store in front of them. They must
    // land in slots 19 and 20, while the loop that follows the store takes slot 7.
    p.put(0x2900, {0x08200135, 0x6A06FFFE});
    p.put(0x2A00, {0x08200135, 0x6A06FFFE});
    // Variable 0x137 gives the list's head, 0x138 is the word tested before sorting, and the loads
    // with displacement 0x12 read each node's key at word 18. The relinking test lays out its
    // nodes to match.
    p.put(kScheduler, {0x08200136, 0x78860000, 0x18060006, 0x08280137, 0x0849C000, 0, 0, 0, 0, 0,
                       0x08200138, 0x6A250000, 0x08400112, 0x08410212, 0x04800001, 0x6A0A0000});
    p.decoyed(kWide, {0x05840004, 0x0741C300, 0x0A040001, 0x24C301C6, 0x20820304}, 4);
    // Two identical copies check that the search goes on after its first match: the fourth word of
    // each gets a slot of its own, 9 and 10.
    p.put(kClip, {0x21E040C0, 0x02C00004, 0x02C00006, 0x6A270005});
    p.put(kClip + 0x10, {0x21E040C0, 0x02C00004, 0x02C00006, 0x6A270005});
    p.put(kPool, {0x087B044B, 0x64000000 | (kPool + 7), 0x1549C000, 0x08080009, 0x0269001C,
                  0x08600000, 0x1540C000});
    // Load, subtract 1 and store back: the set-up takes variable 0x139 from here as the pool's
    // free count. The sequence stands 99 words after the start of the pool pattern, so moving one
    // means moving the other.
    p.put(kPool + 99, {0x08200139, 0x18600001, 0x15200139});
    p.put(kWait3, {0x08210140, 0x04E10003, 0x6A06FFFD});
    // Zones: the car and look-ahead variables, the events, and the event routines' table.
    p.put(0x3100, {0x08290150, 0x08490150, 0x0844011B, 0x02E4FFFF, 0x02240151, 0x04A40000});
    // An event word carries its position in the low 16 bits, kept by the mask 0xFFFF, and its type
    // in the high 16, brought down by the shift of -16. The type then indexes the table of
    // routines whose address is in variable 0x154.
    p.put(0x3200, {0x08290152, 0x02290153, 0x0842C100, 0x08080002, 0x02E2FFFF, 0, 0, 0x09E8FFF0,
                   0x62003300});
    p.put(0x3303, {0x02280154});
    p.put(0x154, {0x3400});
    // The table itself starts at 0x3400, so these are entries 1 to 5 and their order fixes the
    // type numbers the set-up must find: 1 and 2 for entering and leaving, 4 and 5 for the window.
    // Entry 3 is left null, so a search has to step over a missing routine.
    p.put(0x3401, {0x3500, 0x3510, 0, 0x3520, 0x3530});
    // The first two routines are told apart by what they do to 0x200, bit 9 of the flags: type 1
    // sets it with OR, type 2 clears it with ANDN.
    p.put(0x3500, {0x08200155, 0x10600200, 0x78800000});
    p.put(0x3510, {0x03600200, 0x78800000});
    // The window pair writes one variable, 0x156: type 4 stores 1 there and type 5 stores 0, made
    // by subtracting R0 from itself.
    p.put(0x3520, {0x0F220000, 0x0F2A0000, 0x08600001, 0x15200156, 0x78800000});
    p.put(0x3530, {0x18000000, 0x15200156, 0x78800000});
    return p;
}

// Runs each test on a fresh fixture. The installed ROM rows are held outside the board, so they
// are cleared both before and after a test; otherwise rows from one game could reach the next
// test.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override { clear_installed_rom_rows(); }
    void TearDown() override { clear_installed_rom_rows(); }

    void boot(const std::string& version, const Program& program, std::int32_t d = 200,
              std::int32_t w = 86) {
        // The options have to be in place between load and reset, because reset is what searches
        // the program and fills the hook slots. A second boot in the same test destroys the
        // earlier board, so references taken from it must be taken again.
        board = load(dir, version, program);
        board->options.draw_distance = d;
        board->options.widescreen_px = w;
        board->subpixel = 1;
        board->reset();
    }
    // The member hides the kit's function of the same name inside the tests, hence the qualified
    // call; without it the call would look up this member again.
    int run_at(std::uint32_t pc, int cycles = 1) { return hooks_kit::run_at(*board, pc, cycles); }

    // Members are destroyed in reverse order, so the board goes before the directory that holds
    // its zip.
    kit::TempDir dir;
    std::unique_ptr<ZarnUnit> board;
};

TEST_F(Hooks, SecondGameSetUpAndZones) {
    boot("tundel-2.5", tundel_program());
    const ZarnUnit& b = *board;
    struct Slot {
        int slot;
        // Wide enough to hold both the unsigned program addresses and the -1 of an empty slot, so
        // one comparison serves for either.
        std::int64_t address;
    } slots[] = {
        {0, kCarHit + 2},    {1, kObjectHit}, {2, kWall + 6},     {3, kPool + 5},
        {4, kLoader},        {5, kWide + 3},  {6, kWait1},        {7, kWait2},
        {8, kScheduler + 2}, {9, kClip + 3},  {10, kClip + 0x13}, {19, 0x2900},
        {20, 0x2A00},        {21, kWait3},    {22, kSky + 1},     {11, -1},
    };
    for (const Slot& s : slots) EXPECT_EQ(slot(b, s.slot), s.address) << "slot " << s.slot;
    EXPECT_EQ(b.video.sky_routine.first, kSky - 18);
    EXPECT_EQ(b.video.sky_routine.end, kSky + 464);
    EXPECT_EQ(b.sky_series.step, 16u);
    EXPECT_EQ(b.sky_series.count, 4u);
    EXPECT_EQ(b.sky_series.base_var, 0x121u);
    EXPECT_EQ(b.sky_rotation_vars[0], 0x141u);
    EXPECT_EQ(b.sky_points_var, 0x143u);
    // Found variables can be traced to the low 16 bits of a planted word: 0x132 here comes from
    // 0x15200132 in kWreck, and the player's 0x130 from 0x04A90130 in kCarHit.
    EXPECT_EQ(b.special_flag_var, 0x132u);
    EXPECT_EQ(b.tundel_sites.player_var, 0x130u);
    EXPECT_EQ(b.tundel_sites.free_count_var, 0x139u);
    EXPECT_EQ(b.vblank_count_word, 0x134u);
    EXPECT_EQ(b.picture_rate_value, 1);
    EXPECT_TRUE(b.steady_ready);
    EXPECT_EQ(b.zone_car_var, 0x150u);
    EXPECT_EQ(b.zone_lookahead_var, 0x151u);
    EXPECT_EQ(b.zone_events_var, 0x152u);
    EXPECT_EQ(b.zone_next_var, 0x153u);
    EXPECT_EQ(b.zone_flags_var, 0x155u);
    EXPECT_EQ(b.zone_enter, 1);
    EXPECT_EQ(b.zone_leave, 2);
    EXPECT_EQ(b.zone_window[0], 4);
    EXPECT_EQ(b.zone_window[1], 5);
    EXPECT_EQ(b.zone_full, 22);
}

TEST_F(Hooks, SecondGameZonesByDrawDistance) {
    struct Case {
        std::int32_t d, full;
    } cases[] = {{50, 0}, {200, 22}, {1000, 71}};
    for (const Case& c : cases) {
        boot("tundel-2.5", tundel_program(), c.d, 0);
        EXPECT_EQ(board->zone_full, c.full) << c.d;
    }
    // The look-ahead: an event 5 positions ahead limits it to 11; it grows back one a frame.
    ZarnUnit& b = *board;
    // The car's position is reached by the same steps as in the planted code at 0x3100: variable
    // 0x150 gives 0x3600, its word 80 (0x50) gives 0x3700, and word 27 (0x1B) of that holds
    // position 100.
    b.ram[0x150] = 0x3600;
    b.ram[0x3600 + 80] = 0x3700;
    b.ram[0x3700 + 27] = 100;
    b.ram[0x152] = 0x3800;
    b.ram[0x153] = 0;
    b.ram[0x151] = std::uint32_t(b.zone_current);
    // All ones gives an entry the position 0xFFFF, far beyond the car at 100, so the unused
    // entries do not limit the look-ahead.
    for (std::uint32_t k = 0; k < 16; ++k) b.ram[0x3800 + k] = 0xFFFFFFFF;
    // Type 2 at position 105, which is 5 ahead of the car.
    b.ram[0x3800] = (2u << 16) | 105;
    b.update_tundel_zones();
    EXPECT_EQ(b.ram[0x151], 11u);
    b.ram[0x3800] = 0xFFFFFFFF;
    b.car_depth_log = 3;
    b.run_frame();  // the frame driver refreshes the zones and counts the logged frames down
    EXPECT_EQ(b.ram[0x151], 12u);
    EXPECT_EQ(b.car_depth_log, 2);
    // A window event counts only while the flags word has bit 9.
    b.ram[0x3800] = (4u << 16) | 105;
    // The window event is passed over while the flags word is 0, so the look-ahead takes one more
    // step, from 12 to 13. Once bit 9 is set, the same event pulls it back to 11.
    b.update_tundel_zones();
    EXPECT_EQ(b.ram[0x151], 13u);
    b.ram[0x155] = 0x200;
    b.update_tundel_zones();
    EXPECT_EQ(b.ram[0x151], 11u);
}

TEST_F(Hooks, SecondGameZoneTableNearTheEndOfProgramRam) {
    // The event routines' table is a game word: a table that starts 16 words before the end of
    // program RAM is searched only up to that end.
    Program p = tundel_program();
    // From 0x1FFF0 up to the end at 0x20000 the program holds zeros, so no routine is recognised.
    // The types stay -1 and the zone extension stays 0, although a draw distance of 200 otherwise
    // gives 22.
    p.put(0x154, {0x1FFF0});
    boot("tundel-2.5", p);
    EXPECT_EQ(board->zone_enter, -1);
    EXPECT_EQ(board->zone_window[0], -1);
    EXPECT_EQ(board->zone_full, 0);
}

TEST_F(Hooks, SecondGameSchedulerRelinksStably) {
    boot("tundel-2.5", tundel_program());
    ZarnUnit& b = *board;
    const std::uint32_t head = 0x3A00, nodes[4] = {0x3B00, 0x3B20, 0x3B40, 0x3B60};
    const std::int32_t keys[4] = {5, 9, 9, 7};
    b.ram[0x137] = head;
    b.ram[0x138] = 1;
    b.ram[head] = nodes[0];
    // Word 0 of a node is its link, with 0 ending the list, and word 18 is its key. Keys 5, 9, 9,
    // 7 must come out as 9, 9, 7, 5, that is nodes 1, 2, 3, 0; the two nines show whether equal
    // keys were swapped.
    for (int k = 0; k < 4; ++k) {
        b.ram[nodes[k]] = k < 3 ? nodes[k + 1] : 0;
        b.ram[nodes[k] + 18] = std::uint32_t(keys[k]);
    }
    EXPECT_EQ(run_at(kScheduler + 2, 50), 50);  // the slice ends quietly
    EXPECT_EQ(b.cpu->m_pc, kScheduler + 2);
    EXPECT_EQ(b.ram[head], nodes[1]);
    EXPECT_EQ(b.ram[nodes[1]], nodes[2]);  // equal keys keep their order
    EXPECT_EQ(b.ram[nodes[2]], nodes[3]);
    EXPECT_EQ(b.ram[nodes[3]], nodes[0]);
    EXPECT_EQ(b.ram[nodes[0]], 0u);
    EXPECT_EQ(b.schedule_done, 1);
    // With variable 0x138 at zero, passing the site clears the done mark, so the next run starts
    // from the unsorted state of the flag but with the list already in order.
    b.ram[0x138] = 0;
    run_at(kScheduler + 2, 1);
    EXPECT_EQ(b.schedule_done, 0);
    // Already in descending order: nothing moves and the slice still ends.
    b.ram[0x138] = 1;
    EXPECT_EQ(run_at(kScheduler + 2, 50), 50);
    EXPECT_EQ(b.ram[head], nodes[1]);
}

TEST_F(Hooks, SecondGameWideSiteLoaderAndWallHit) {
    boot("tundel-2.5", tundel_program());
    ZarnUnit& b = *board;
    // The value taken from WMREJ must be forgotten after the variable changes and before the site
    // runs, or an earlier value could still be in use. By default the site adds 86 and 608 to the
    // 10 in R4, giving 704.
    forget_wmrej();
    double_to_tms_reg(&b.cpu->m_r[R4], 10.0);
    run_at(kWide + 3, 1);
    EXPECT_EQ(tms_to_double(&b.cpu->m_r[R4]), 10.0 + 86 + 608);
    {
        ScopedEnv env("WMREJ", "100.5x");
        forget_wmrej();
        double_to_tms_reg(&b.cpu->m_r[R4], 10.0);
        run_at(kWide + 3, 1);
        // Parsing stops at the x, so 100.5 is used in place of the default sum: 10 + 100.5 =
        // 110.5.
        EXPECT_EQ(tms_to_double(&b.cpu->m_r[R4]), 110.5);
    }
    // The variable is gone with its scope, but the value read from it has to be dropped too, so
    // that it does not carry over into later tests.
    forget_wmrej();
    // The loader returns at once when the next section is missing from ROM.
    b.ram[0x133] = 0xC10000;
    // CPU address 0xC10000 is word 0x10000 of the ROM, and all ones there marks a section as
    // missing.
    b.rom[0x10000] = 0xFFFFFFFF;
    // run_at sets the stack pointer to 0x7000, so this word is the return address. An early return
    // pops kIdle and then executes the IDLE there, which leaves the PC at kIdle + 1. With a
    // section present, the loader's own first instruction runs instead.
    b.ram[0x7000] = kIdle;
    run_at(kLoader, 1);
    EXPECT_EQ(b.cpu->m_pc, kIdle + 1);
    b.rom[0x10000] = 5;
    run_at(kLoader, 1);
    EXPECT_EQ(b.cpu->m_pc, kLoader + 1);
    const std::uint32_t before = b.event_counters[2];
    run_at(kWall + 6, 1);
    EXPECT_EQ(b.event_counters[2], before + 1);
}

// ---- the third game ----

Program krayle_program(bool all_scenery = true) {
    Program p;
    p.put(0, {kIdle});
    p.put(kIdle, {0x06000000});
    p.put(0x1020 - 14, {0xDA00C112});
    p.put(0x1020 - 1, {0xDA00C112, 0x1540C100, 0x68200001, 0x08200083});
    // Twin sites stand 0x10 words apart, and so do their decoys, here at 0x10C0 and 0x10D0. Five
    // words each leave room between them, so neither pattern overwrites the other's decoy.
    for (std::uint32_t j : {0x1104u, 0x1114u})
        p.decoyed(j - 4, {0x0A404001, 0x01A00002, 0x20830001, 0x6A280003, 0x26830001}, 4);
    for (std::uint32_t i : {0x1200u, 0x1210u})
        p.decoyed(i, {0x02C0C500, 0x02C0C600, 0x6A270003}, 1);
    for (std::uint32_t i : {0x1300u, 0x1310u}) p.decoyed(i, {0x08200160, 0x6A06FFFE}, 1);
    const std::uint32_t scenery[4][2] = {{0x53640001, 0x1824B4B9},
                                         {0x53640001, 0x19A4B4B9},
                                         {0x52E40001, 0x1824B4BC},
                                         {0x52E40001, 0x19A4B4BC}};
    // Leaving out the fourth pair gives a program with an incomplete group, for which the set-up
    // must hook none of the four and drop the pool site as well.
    for (int k = 0; k < (all_scenery ? 4 : 3); ++k)
        p.put(0x1400 + 0x10 * std::uint32_t(k), {scenery[k][0], scenery[k][1]});
    for (std::uint32_t j : {0x1502u, 0x1512u})
        p.decoyed(j - 2, {0x0840010A, 0x04C0000A, 0x6A080001, 0x6A200002, 0x15490204}, 4);
    p.decoyed(0x1600, {0x0842020A, 0x0482001B, 0x6A0A0001, 0x081B0002}, 3);
    // The two repeat loops for slots 32 and 33. In the first, the second word copies AR1 to AR5 as
    // the matrix address; the capture test replaces it with a copy from AR2.
    p.put(0x1700, {0x64000000 | 0x1708, 0x080D0009, 0x24E22125, 0, 0x04F1F000});
    p.put(0x1740, {0x64000000 | 0x1750, 0x24C00721, 0x01800004});
    // A CALL to 0x16F0, just below the first capture loop, from which the set-up learns the entry
    // of the drawing routine.
    p.put(0x1800, {0x620016F0});
    p.put(0x18FE, {0x05A00000, 0x0A200000, 0x05050000, 0x082A0000});
    p.put(0x1910, {0x05020000, 0x18650180, 0x086000FF});
    p.decoyed(0x1920, {0x07060000, 0x08410304, 0x186100C8}, 2);
    p.put(0x1A00, {0x087B04AE});
    p.put(0x1A06, {0x02690016, 0x1549C000, 0x15400105, 0x1540C100});
    return p;
}

TEST_F(Hooks, SecondGameSkyRowThroughTheQueueInAWidePicture) {
    boot("tundel-2.5", tundel_program());
    ZarnUnit& b = *board;
    b.is_twin = 1;  // the GPU path without a back end
    b.hud_margin = b.video.hud_margin = 86;
    b.ram[60380] = 4;  // in a race
    b.ram[60381] = 4;
    b.ram[0x121] = 0x1000;                   // the series' base: four pictures 16 rows apart
    b.ram[0x141] = double_to_tms_word(0.6);  // the sky's rotation: sin, cos
    b.ram[0x142] = double_to_tms_word(0.8);
    b.ram[0x143] = 0x9108;  // the projected points: the first picture's, a fraction off
    const double points[4] = {-9.7, 0.4, 190.3, 150.4};
    // The four values are two opposite corners of the first picture, which is drawn from (-10, 0)
    // to (190, 150), each moved by 0.3 in x and 0.4 in y. They go to 0x9100, 0x9101, 0x9104 and
    // 0x9105, counted back 8 words from the address in variable 0x143.
    for (std::uint32_t i = 0; i < 4; ++i) {
        TmsRegister r{};
        double_to_tms_reg(&r, points[i]);  // the memory word of a negative float too
        b.ram[0x9100 + (i & 1) + 4 * (i >> 1)] = tms_float::to_memory(&r);
    }
    // The hook at the fraction site keeps the part of R2 the routine drops.
    double_to_tms_reg(&b.cpu->m_r[R2], 3.25);
    run_at(kSky + 1, 1);
    ASSERT_FLOAT_EQ(b.fraction_x, 0.25f);
    // The polygons below are sent with the PC still inside the sky routine, which is how they come
    // to be treated as sky.
    ASSERT_TRUE(b.video.sky_routine.contains(b.cpu->m_pc));

    // The band, then pictures 2, 3 and 0 of the series 200 pixels apart.
    send_polygon(b, picture_rect(0, 0, 511, 150, 0x000, 0));
    const int shown[3] = {2, 3, 0};
    for (int i = 0; i < 3; ++i)
        send_polygon(b, picture_rect(-10 + 200 * i, 0, 190 + 200 * i, 150, 0x100,
                                     std::uint16_t(0x1000 + 16 * shown[i])));
    std::vector<int> series;
    int flat = 0;
    for (const GpuQuad& q : b.quads_3d) {
        if ((q.flags & 0x300) == 0x100)
            series.push_back(int((q.texture & 0xFFFF) - 0x1000) / 16);
        else
            ++flat;
    }
    // One more picture on each side fits the wide picture: 1 left of 2, 1 right of 0.
    EXPECT_EQ(series, (std::vector<int>{2, 3, 0, 1, 1}));
    EXPECT_EQ(flat, 6) << "the band and the flat fill under each picture";
    ASSERT_GE(b.quads_3d.size(), 4u);
    // The band's edges 0 and 511 move out by the margin of 86 and 8 pixels more, to -94 and 605.
    // Adding 86 then shifts them into the wide picture's own coordinates, and 0.5 puts them on
    // pixel centres.
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[0].x, -94 + 0.5f + 86) << "the band stretched";
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[1].x, 605 + 0.5f + 86 + 0.001f);
    // The first picture's own fraction, then the rotated fraction the hook kept.
    EXPECT_NEAR(b.quads_3d[1].p[0].x, -10 + 0.5 + 86 - 0.2 - 0.25 * 0.8, 1e-4);
    // The first picture's fractions 0.3 and 0.4, less half a pixel, give -0.2 and -0.1. The kept
    // 0.25 is turned by the cosine 0.8 and the sine 0.6 into -0.2 in x and +0.15 in y, so the
    // corner lands at (76.1, 0.55). The next picture has no fraction of its own and takes the full
    // -0.5 in x.
    EXPECT_NEAR(b.quads_3d[1].p[0].y, 0.5 - 0.1 + 0.25 * 0.6, 1e-4);
    EXPECT_NEAR(b.quads_3d[2].p[0].x, 190 + 0.5 + 86 - 0.5 - 0.25 * 0.8, 1e-4);
}

TEST_F(Hooks, ThirdGameSetUp) {
    boot("krayle-1.63", krayle_program());
    const ZarnUnit& b = *board;
    struct Slot {
        int slot;
        std::int64_t address;
    } slots[] = {
        {0, 0x1102},  {1, 0x1112},  {2, 0x1202},  {3, 0x1212},  {4, -1},
        {11, 0x1300}, {12, 0x1310}, {13, -1},     {21, 0x1922}, {22, 0x1900},
        {23, 0x1910}, {24, 0x1601}, {25, 0x1502}, {26, 0x1512}, {27, 0x1401},
        {30, 0x1431}, {31, 0x1A09}, {32, 0x1700}, {33, 0x1740}, {34, -1},
    };
    for (const Slot& s : slots) EXPECT_EQ(slot(b, s.slot), s.address) << "slot " << s.slot;
    EXPECT_EQ(b.video.krayle_2d_routine.first, 0x1020u - 23);
    EXPECT_EQ(b.capture_modes[0], 0x91);
    EXPECT_EQ(b.capture_modes[1], 4);
    EXPECT_EQ(b.draw_routine_entry, 0x16F0);
    EXPECT_EQ(b.krayle_rotated_range[0], 0x1900u - 16);
    EXPECT_TRUE(b.steady_ready);

    // W = 0 and d <= 100: only the 2D routine, waits, capture and rotation sites.
    boot("krayle-1.63", krayle_program(), 100, 0);
    // The reference b belongs to the board that the second boot replaced, so from here on the
    // slots are read through the fixture's pointer.
    for (int s : {0, 1, 2, 24, 25, 26, 27, 31}) EXPECT_EQ(slot(*board, s), -1) << s;
    EXPECT_EQ(slot(*board, 11), 0x1300);
    EXPECT_EQ(slot(*board, 32), 0x1700);
    // Three of the four scenery sites: none is hooked, and without them no pool site.
    boot("krayle-1.63", krayle_program(false));
    for (int s : {27, 28, 29, 30, 31}) EXPECT_EQ(slot(*board, s), -1) << s;
}

TEST_F(Hooks, ThirdGameWaitsPoolAndVisibility) {
    boot("krayle-1.63", krayle_program());
    ZarnUnit& b = *board;
    // The wait's instruction names variable 0x160, and the hook looks for it at 0x10160 even
    // though run_at sets DP to 0. Nonzero means still waiting; the zero stored further down is the
    // end of the wait.
    b.ram[0x10160] = 1;
    EXPECT_EQ(run_at(0x1300, 100), 101);  // the wait's instruction ends the slice
    EXPECT_EQ(b.cpu->m_pc, 0x1301u);
    b.pace_mode = 3;
    b.steady_slice = 100;
    run_at(0x1300, 100);
    EXPECT_EQ(b.slice_stop, 1);
    b.ram[0x10160] = 0;
    b.slice_stop = 0;
    run_at(0x1300, 1);
    EXPECT_EQ(b.burst_frames, 120);
    EXPECT_EQ(b.slice_stop, 0);
    b.steady_slice = 0;

    b.cpu->m_r[AR1].mantissa = 0x1B00;
    run_at(0x1A09, 1);
    // Blocks of 22 words fill the upper half of fast RAM: 0x20000 / 22 gives 5957 whole blocks.
    // The old list's last block at 0x1B00 is linked to 0x420000, each new one to the next 22 words
    // on, and AR1 ends on the last block, 0x43FFD8.
    const std::uint32_t n = (0x40000 - 0x20000) / 22;
    EXPECT_EQ(b.ram[0x1B00], 0x420000u);
    EXPECT_EQ(b.fast_ram[0x20000], 0x420016u);
    EXPECT_EQ(std::uint32_t(b.cpu->m_r[AR1].mantissa), 0x420000 + 22 * (n - 1));

    // Visibility: x = -20000 with size 4000 is visible, with 3000 it is not.
    b.ram[0x5000 + 10] = std::uint32_t(-20000);
    b.ram[0x5000 + 20] = 0x5100;
    b.ram[0x5100] = double_to_tms_word(4000);
    EXPECT_TRUE(b.krayle_visible(0x5000));
    b.ram[0x5100] = double_to_tms_word(3000);
    EXPECT_FALSE(b.krayle_visible(0x5000));
    // Ordering: the visible one first.
    b.ram[0x5200 + 10] = 5;
    b.cpu->m_r[AR1].mantissa = 0x5200;
    b.cpu->m_r[AR0].mantissa = 0x5000;
    // The site's own word is a conditional branch, which leaves the flags alone. With ST cleared
    // first, a Z found afterwards was set by the hook.
    b.cpu->m_r[ST].mantissa = 0;
    run_at(0x1502, 1);
    EXPECT_TRUE(b.cpu->m_r[ST].mantissa & tms_st::Z);
}

TEST_F(Hooks, ThirdGameCaptureGivesQueuedPolygonsTheirExactCorners) {
    // The capture loop with its matrix address in AR2, run by the CPU from its hook site.
    Program program = krayle_program();
    program.put(0x1700, {0x64000000 | 0x1708, 0x080D000A, 0x24E22125, 0, 0x04F1F000});
    boot("krayle-1.63", program);
    ZarnUnit& b = *board;
    ASSERT_EQ(b.capture_sites[0], 0x1700);
    TmsRegister* r = b.cpu->m_r;
    auto put_float = [&](std::uint32_t a, double v) { b.ram[a] = double_to_tms_word(v); };
    // A repeat block runs RC + 1 times, so 3 gives the four passes for the four points.
    r[RC].mantissa = 3;
    r[IR1].mantissa = 2;
    r[AR0].mantissa = 0x13000;  // the reciprocal table: 0.5 at view depth 100
    put_float(0x13000 + 100, 0.5);
    r[AR2].mantissa = 0x12000;  // the matrix: identity rows
    // Zeros have to be written out as 0x80000000, since a zero word in this float format reads as
    // 1.0 and would spoil the matrix.
    for (std::uint32_t i = 0; i < 11; ++i) b.ram[0x12000 + i] = 0x80000000;  // 0.0
    put_float(0x12000, 1);
    put_float(0x12005, 1);
    put_float(0x1200A, 1);
    double_to_tms_reg(&r[R4], 0);
    double_to_tms_reg(&r[R5], 0);
    double_to_tms_reg(&r[R6], 100);
    double_to_tms_reg(&r[R7], 256);
    r[AR1].mantissa = 0x12100;  // the object's points
    const double points[4][2] = {{10.3, 20.6}, {30.3, 20.6}, {30.3, 40.6}, {10.3, 40.6}};
    for (std::uint32_t j = 0; j < 4; ++j) {
        put_float(0x12100 + 3 * j, points[j][0]);
        put_float(0x12100 + 3 * j + 1, points[j][1]);
        b.ram[0x12100 + 3 * j + 2] = 0x80000000;
    }
    r[AR3].mantissa = 0x809810;  // the output list: slots 16, 19, 22, 25
    run_at(0x1700, 1);
    // Point 0 is 10.3 * 0.5 + 256 = 261.15. Point 3 has y = 40.6, and 200 - 40.6 * 0.5 = 179.7.
    // Each point takes three words, so point 3 is at slot 16 + 9 = 25.
    ASSERT_FLOAT_EQ(b.point_sub_x[16], 261.15f);
    ASSERT_FLOAT_EQ(b.point_sub_y[25], 179.7f);

    // The game's own integer points in on-chip memory, then its polygon through the queue.
    const int xy[4][2] = {{261, 189}, {271, 189}, {271, 179}, {261, 179}};
    for (std::uint32_t j = 0; j < 4; ++j) {
        std::uint32_t* at = &b.onchip_ram[0x810 + 3 * j];
        at[0] = std::uint32_t(xy[j][0]);
        at[1] = std::uint32_t(xy[j][1]);
        at[2] = 600 + 100 * j;
    }
    b.is_twin = 1;  // the GPU path without a back end
    PolygonCommand cmd;
    cmd.words[PolygonCommand::kFlags] = 0x100;
    for (int k = 0; k < 4; ++k) {
        cmd.set_corner(k, xy[k][0], xy[k][1]);
        cmd.set_uv(k, k & 1 ? 31 : 0, k >= 2 ? 31 : 0);
    }
    auto send = [&] { send_polygon(b, cmd); };
    // AR3 to AR6 hold the addresses of the four corners' points, which ties the queued integer
    // corners to the exact ones captured above.
    for (int k = 0; k < 4; ++k) r[AR3 + k].mantissa = 0x809810 + 3 * k;
    send();
    ASSERT_EQ(b.quads_3d.size(), 1u);
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[0].x, 261.15f);
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[2].y, 179.7f);

    // A ground strip quad whose registers give no points: its depths and exact corners come
    // from the points the game left on chip.
    b.perspective = 1;
    // These addresses lie outside on-chip memory, so the corners have to be matched by their
    // coordinates instead. The quad waits in pending_quads until fill_pending_depths does that.
    for (int k = 0; k < 4; ++k) r[AR3 + k].mantissa = 0x10200 + 2 * k;
    send();
    ASSERT_EQ(b.pending_quads.size(), 1u);
    b.fill_pending_depths();
    const GpuQuad& q = b.quads_3d[1];
    EXPECT_FLOAT_EQ(q.zp[0], 1.0f);
    // Depths are stored as the nearest one divided by the corner's own: 600 / 600 = 1 for the
    // first corner and 600 / 900 for the last.
    EXPECT_FLOAT_EQ(q.zp[3], 600.0f / 900.0f);
    EXPECT_FLOAT_EQ(q.p[1].x, 271.15f);
}

}  // namespace

namespace {

// The boards are neither loaded from a set nor reset, because fuzz_dispatcher fills program RAM
// itself. The version, the game flag and the options that reset would otherwise work with are
// therefore set by hand before the set-up functions run.
TEST(HooksFuzz, SecondAndThirdGameDispatchersOverRandomImages) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        ZarnUnit tundel;
        tundel.version = "tundel-2.5";
        tundel.is_tundel = 1;
        tundel.options.draw_distance = 300;
        tundel.options.widescreen_px = 86;
        tundel.subpixel = 1;
        tundel.car_depth_log = 0;
        fuzz_dispatcher(tundel, tundel_program(), seed, [](ZarnUnit& b) {
            b.setup_tundel_feedback_hooks();
            b.setup_tundel_zones();
        });
        ZarnUnit krayle;
        krayle.version = "krayle-1.63";
        krayle.is_krayle = 1;
        krayle.options.draw_distance = 300;
        krayle.options.widescreen_px = 86;
        krayle.subpixel = 1;
        fuzz_dispatcher(krayle, krayle_program(), seed,
                        [](ZarnUnit& b) { b.setup_krayle_hooks(); });
    }
}

}  // namespace

namespace {

/// The second game's program with one projection loop at 0x4000 and one call below it.
Program tundel_with_loop() {
    Program p = tundel_program();
    // The repeat block ends at 0x4010, so the hook for the loop's end goes on the word after it,
    // 0x4011. The CALL at 0x7F00 targets 0x3F80, below the loop, and returns to 0x7F01.
    p.put(0x4000, {0x64000000 | 0x4010});
    p.put(0x4004, {0x03F2FFFC, 0x04F20040});  // ASH -4, IR1; CMPI 64, IR1
    p.put(0x7F00, {0x62000000 | 0x3F80});
    return p;
}

TEST_F(Hooks, SecondGameFindsItsLoopAndRoutineAtReset) {
    testing::internal::CaptureStderr();
    {
        ScopedEnv log("ROMPATCH_LOG", "1");
        boot("tundel-2.5", tundel_with_loop());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Drawing routine: 003F80, returns to 007F01 FFFFFFFF FFFFFFFF FFFFFFFF (1 "
                       "calls); the loops end before 004011\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Projection loops: 004000 FFFFFFFF"), std::string::npos) << err;
    EXPECT_EQ(slot(*board, 32), 0x4000);
    EXPECT_EQ(slot(*board, 33), -1);
    EXPECT_EQ(slot(*board, 48), 0x4011);
    EXPECT_EQ(slot(*board, 64), 0x3F80);
    EXPECT_EQ(slot(*board, 65), 0x7F01);
    EXPECT_EQ(slot(*board, 66), -1);

    // A routine kept from an earlier reset has its call sites checked again: none, none kept.
    board->draw_routine_entry = 0x3F00;
    board->reset();
    EXPECT_EQ(board->draw_routine_entry, -1);
    EXPECT_EQ(slot(*board, 64), -1);
    EXPECT_EQ(slot(*board, 32), 0x4000);
    board->reset();  // searched again
    EXPECT_EQ(board->draw_routine_entry, 0x3F80);
}

TEST_F(Hooks, LoopStartsNoteTheirRunsForPointIdentity) {
    boot("tundel-2.5", tundel_with_loop());
    ZarnUnit& b = *board;
    TmsCore& c = *b.cpu;
    auto set = [&](std::uint32_t ar3, std::uint32_t rc) {
        c.m_r[AR0].mantissa = 0x7000;
        c.m_r[AR1].mantissa = 0x7100;
        c.m_r[AR2].mantissa = 0x8000;
        c.m_r[AR3].mantissa = std::int32_t(ar3);
        c.m_r[RC].mantissa = std::int32_t(rc);
    };
    set(0x6100, 9);
    // One word past the loop's start is not a known site, so the call is refused. At a known site
    // it returns true even when the run is not worth noting.
    EXPECT_FALSE(b.on_projection_loop(0x4001));
    EXPECT_TRUE(b.on_projection_loop(0x4000));
    EXPECT_EQ(b.recent_loop_runs[0].capacity, 0) << "interpolation off: nothing noted";
    b.pictures.options.interpolate = 1;
    set(0, 9);
    EXPECT_TRUE(b.on_projection_loop(0x4000));
    set(0x6100, 512);
    EXPECT_TRUE(b.on_projection_loop(0x4000));
    EXPECT_EQ(b.recent_loop_runs[0].capacity, 0) << "no output, or more than 512 passes";
    set(0x6100, 9);
    EXPECT_TRUE(b.on_projection_loop(0x4000));
    // The same run twice in one picture: the newest is kept first, so entry 0 has occurrence 1 and
    // entry 1 has occurrence 0.
    EXPECT_TRUE(b.on_projection_loop(0x4000));
    const RecentLoopRun& r = b.recent_loop_runs[0];
    EXPECT_EQ(r.object, 0x7100u);
    EXPECT_EQ(r.output, 0x6100u);
    EXPECT_EQ(r.table_base, 0x8000u);
    EXPECT_EQ(r.second, 0x7000u);
    // RC = 9 means 10 passes; with 2 for each and 8 spare the capacity is 28. The limit of 64
    // comes from the CMPI planted after the loop's start.
    EXPECT_EQ(r.capacity, 10 * 2 + 8);
    EXPECT_EQ(r.table_limit, 64);
    EXPECT_EQ(r.occurrence, 1);
    EXPECT_EQ(b.recent_loop_runs[1].occurrence, 0);
}

TEST_F(Hooks, ThirdGameHooksNoLoopEnds) {
    boot("krayle-1.63", krayle_program());
    // The third game does get hooks at the starts of its capture loops, in slots 32 and 33, but
    // the slots that hold loop ends for the second game must stay empty.
    for (int s = 48; s < 64; ++s) EXPECT_EQ(slot(*board, s), -1) << s;
    EXPECT_EQ(slot(*board, 64), 0x16F0);
}

}  // namespace

namespace {

TEST_F(Hooks, ThirdGamePolygonsNameTheirPointsOnlyOutsideSecondRunsAndSnapshots) {
    boot("krayle-1.63", krayle_program());
    ZarnUnit& b = *board;
    ASSERT_EQ(b.point_sub_x.size(), 4096u);
    b.pictures.options.interpolate = 1;
    b.pictures.begin_picture(0);
    // Four points the object hook recorded from the on-chip half as points 0..3 of an object.
    const int x[4] = {100, 140, 140, 100}, y[4] = {50, 50, 90, 90};
    PictureObject object;
    object.point_count = 4;
    const float points[12] = {};
    std::int32_t ids[4];
    // The id is the point's word offset from 0x809800. It indexes the exact coordinates directly
    // and the on-chip memory from 0x800 up, so corner 3 has id 9 if the slots follow the
    // addresses.
    for (int c = 0; c < 4; ++c) ids[c] = b.point_slot(0x809800 + 3 * std::uint32_t(c));
    b.pictures.record_object(object, points, ids);
    PolygonCommand cmd;
    for (int c = 0; c < 4; ++c) {
        const std::size_t id = std::size_t(ids[c]);
        b.onchip_ram[0x800 + id] = std::uint32_t(x[c]);
        b.onchip_ram[0x800 + id + 1] = std::uint32_t(y[c]);
        b.point_sub_x[id] = float(x[c]) + 0.5f;
        b.point_sub_y[id] = float(y[c]) + 0.5f;
        b.cpu->m_r[AR3 + c].mantissa = std::int32_t(0x809800 + id);
        cmd.set_corner(c, x[c], y[c]);
    }
    cmd.words[PolygonCommand::kFlags] = 0x100;
    struct Case {
        const char* what;
        std::uint8_t interp3d, tween, second_run, open;
        bool named;
    } cases[] = {
        {"a polygon of the first run", 1, 1, 0, 0, true},
        {"3D identification off", 0, 1, 0, 0, false},
        {"in a second run", 1, 1, 1, 0, false},
        {"while a snapshot is open", 1, 1, 0, 1, false},
        {"an open snapshot without the second run", 1, 0, 0, 1, true},
    };
    // A polygon is named when 3D identification is on, no second run is active, and no snapshot is
    // open while tweening is on. One open snapshot is enough to block it, but with tweening off it
    // does not matter. Object index 1 is the first recorded object and 0 means none.
    for (const Case& c : cases) {
        b.pictures.options.interp3d = c.interp3d;
        b.pictures.options.tween = c.tween;
        b.second_run_active = c.second_run;
        b.pictures.snapshots[2].open = c.open;
        PolygonSource s;
        b.polygon_source(s, cmd, false);
        EXPECT_EQ(s.object_index, c.named ? 1 : 0) << c.what;
        EXPECT_EQ(s.point[3], c.named ? 3 : 0) << c.what;
    }
    b.second_run_active = 0;
}

}  // namespace
