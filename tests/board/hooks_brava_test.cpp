// The first game's hooks: the set-up over a kit-made set holding every pattern after a decoy,
// and the dispatcher's actions run by the CPU at the sites.

#include "cpu/tms/tms_float.h"
#include "tests/board/hooks_kit.h"
#include "tests/kit/romset/synthetic_game.h"

#include <algorithm>
#include <vector>

using namespace hooks_kit;
using namespace tms_reg;

namespace {

// Addresses of the program below.
constexpr std::uint32_t kVblank = 0x1000, kSched = 0x1100, kMainWait = 0x1200, kFar = 0x1300,
                        kSlot4 = 0x1400, kPool = 0x1500, kDispatch = 0x1600, kTransfer = 0x1700,
                        kHit = 0x1800, kHud = 0x1900, kCarHit = 0x1A00, kMapFull = 0x1B00,
                        kSpecial = 0x1C00, kTail = 0x1D00, kList = 0x1E00, kDistance = 0x1F00,
                        kFraction = 0x3000, kFractionLate = 0x2F00, kClip = 0x3100,
                        kBeside = 0x3310, kRoutines = 0x5000, kIdle = 0x6000;

// The low half of many of these words is an operand that the set-up reads back as a variable's
// address: 0x08200100 makes vblank_var 0x100, and 0x08290104 makes race_state_word 0x104. The
// operands are therefore distinct where the tests have to tell variables apart. Changing one here
// means changing the expected value in SetUpFindsEverySiteAfterItsDecoy.
Program brava_program() {
    Program p;
    // Reset leads straight to an IDLE away from the patterns, and the calls inside the patterns
    // point there too. The tests choose the site to run with run_at.
    p.put(0, {kIdle});           // reset vector
    p.put(kIdle, {0x06000000});  // IDLE
    p.decoyed(kVblank, {0x08200100, 0x04A00100, 0x6A05FFFE, 0x78800000}, 2);
    p.decoyed(kSched, {0x08600001, 0x15200101, 0x18060006, 0x08280110, 0x0849C000}, 4);
    p.decoyed(kMainWait, {0x08200111, 0x04A00102, 0x6A07FFFD}, 2);
    p.put(kFar - 2, {0x08220103});
    // The second word is a conditional branch with displacement 0x10, counted from the word after
    // it, so the far target is 0x1302 + 0x10 = 0x1312.
    p.decoyed(kFar,
              {0x04200112, 0x6A090010, 0x080A0008, 0x62000000 | kIdle, 0x08290104, 0x0AE90005,
               0x02290105},
              2);
    p.decoyed(kSlot4,
              {0x086000FF, 0x0F210000, 0x0F220000, 0x0F230000, 0x0F280000, 0x0F200000, 0x08210113},
              3);
    // The pool's size 0x44C goes into word 0x106. The loop count below is 0x44B, one less, because
    // a repeat block runs RC + 1 times.
    p.put(kPool - 5, {0x0860044C, 0x15200106});
    p.decoyed(kPool,
              {0x087B044B, 0x64000000 | (kPool + 6), 0x1549C000, 0x08080009, 0x02690022, 0x08600000,
               0x1540C000},
              2);
    // The dispatch pattern names only the variable 0x107. The set-up reads the table's address
    // through it, so the word must hold kRoutines before the search runs.
    p.put(0x107, {kRoutines});
    p.decoyed(kDispatch, {0x04E80000, 0x78850000, 0x02280107, 0x0848C000, 0x70000008}, 3);
    p.decoyed(kTransfer,
              {0x0F200000, 0x08600001, 0x15200114, 0x08280108, 0x08400000, 0x15200108, 0x08200109,
               0x15400000, 0x15280109},
              4);
    p.decoyed(kHit, {0x0C800000, 0x084D001B, 0x0840010F, 0x02E000F0, 0x04E00060}, 3);
    // The displacement 0x30 in this word places slot 11: 0x18ED + 5 + 0x30 = 0x1922, which the
    // slot table writes as kHud - 14 + 0x30.
    p.put(kHud - 19, {0x6A200030});
    p.put(kHud - 1, {0x18020000});
    p.put(kHud,
          {0x18190019, 0x04F9FFE0, 0x6A060002, 0x18190019, 0x0CC02201, 0x0848C200, 0x09880019});
    p.decoyed(kCarHit, {0x04A90115, 0x6A060004, 0x62000000 | kIdle, 0x04635480, 0x6A090003}, 3);
    p.decoyed(kMapFull,
              {0x08600005, 0x08610005, 0x62000000 | kIdle, 0x08480701, 0x0840000E, 0, 0x1540000E},
              4);
    p.decoyed(kSpecial, {0x07605900, 0x14400412, 0x08600001, 0x1520010A, 0x08600000, 0x15400541},
              1);
    p.decoyed(kTail, {0x0829010B, 0x6A000001, 0x08290116, 0x08200117, 0x08080000, 0x78850000}, 4);
    p.decoyed(kList, {0x0F200000, 0x0820010C, 0x1540C200, 0x152A010C}, 2);
    p.put(0x7F00, {0x62000064});  // the one call of the drawing routine (symbol DIRQ)
    // These are the unscaled distances. At a draw distance of 200 the first one reads 150000 after
    // the reset, twice 75000.
    p.put(kDistance, {75000, 80000});
    p.put(kFraction - 2, {0x07220118, 0x0A220119, 0x05020002, 0x50700000, 0x04A2011A});
    p.put(kFractionLate - 3, {0x14220118, 0x0A220119, 0x05020002, 0x04A2011A});
    // The same four words stand at two places because two slots take them: 19 gets the last word
    // of the first copy, 20 that of the second.
    for (std::uint32_t at : {kClip, kClip + 0x100})
        p.put(at, {0x21E040C0, 0x02C00004, 0x02C00006, 0x6A270005});
    // The low half, 0x40, is found as table_limit. It belongs to the group around kBeside, whose
    // three branch words at +2, +6 and +10 become slots 21, 23 and 24.
    p.put(kBeside - 12, {0x04E30040});
    p.put(kBeside - 9, {0x022B0052});
    p.put(kBeside - 3, {0x01A20054, 0x6A270005, 0, 0x17830004, 0x04230054, 0x6A290006, 0, 0,
                        0x01A20053, 0x6A270007, 0, 0, 0x04230053, 0x6A290008});
    p.put(0x2981, {0x6200A89F});  // a known call of PRC_SLEEP
    return p;
}

// The defaults are the case in which the set-up finds the most. The rows of later tests change one
// member at a time, so a difference in the result can be put down to that member.
struct BootCase {
    const char* version = "4.5";
    std::int32_t draw_distance = 200;
    std::int32_t widescreen = 86;
    bool noidleskip = false;
};

class BravaHooks : public ::testing::Test {
protected:
    // Rows installed by loading a set outlive the board, so they are cleared on both sides of a
    // test to keep one test's rows out of the next.
    void SetUp() override { clear_installed_rom_rows(); }
    void TearDown() override { clear_installed_rom_rows(); }

    // The order matters: the reset runs the set-up, so the options must be on the board by then,
    // and the environment variable must still be set, which it is until this function returns. A
    // second call replaces the board, so nothing found earlier carries over.
    void boot(const BootCase& s) {
        ScopedEnv env("NOIDLESKIP", s.noidleskip ? "1" : nullptr);
        board = load(dir, s.version, brava_program());
        board->options.draw_distance = s.draw_distance;
        board->options.widescreen_px = s.widescreen;
        board->subpixel = 1;
        board->reset();
    }
    int run_at(std::uint32_t pc, int cycles = 1) { return hooks_kit::run_at(*board, pc, cycles); }
    // Float registers need the CPU's own exponent and mantissa form. Integer and address registers
    // are set through `mantissa` directly.
    void set_float(int r, double v) { double_to_tms_reg(&board->cpu->m_r[r], v); }

    kit::TempDir dir;
    std::unique_ptr<ZarnUnit> board;
};

TEST_F(BravaHooks, SetUpFindsEverySiteAfterItsDecoy) {
    boot({});
    const ZarnUnit& b = *board;
    // An address of -1 means the slot is empty. Most sites lie inside their pattern, at the
    // instruction the hook stands before, as kVblank + 1 is the compare. Slots 15 to 18, 22 and 28
    // to 30 have fixed addresses that depend on the version; the "4.0" row of the next test finds
    // them empty.
    struct Slot {
        int slot;
        std::int64_t address;
    } slots[] = {
        {0, kVblank + 1},    {1, kSched},       {2, kSched + 2},    {3, kFar + 1},
        {4, kSlot4 + 1},     {5, kPool + 5},    {6, kDispatch + 4}, {7, -1},
        {8, kTransfer + 3},  {9, kHit + 1},     {10, kHud},         {11, kHud - 14 + 0x30},
        {12, kCarHit + 2},   {13, kMapFull},    {14, kMainWait},    {15, 0x4BE5},
        {16, 0x4C3B},        {17, 0x7FC1 + 11}, {18, 0x7FA1},       {19, kClip + 3},
        {20, kClip + 0x103}, {21, kBeside + 2}, {22, 0x19F9},       {23, kBeside + 6},
        {24, kBeside + 10},  {25, -1},          {26, kFraction},    {27, kFractionLate - 1},
        {28, 0xA89F},        {29, 0xA8B5},      {30, 0xA8C0},       {31, -1},
    };
    for (const Slot& s : slots) EXPECT_EQ(slot(b, s.slot), s.address) << "slot " << s.slot;
    EXPECT_EQ(b.vblank_var, 0x100u);
    EXPECT_EQ(b.frame_ready_word, 0x101u);
    EXPECT_EQ(b.catchup_rate_word, 0x102u);
    EXPECT_EQ(b.wait_pc, kMainWait);
    EXPECT_EQ(b.vblank_count_word, 0x101u);
    EXPECT_EQ(b.picture_rate_word, 0x102u);
    EXPECT_EQ(b.race_state_word, 0x104u);
    EXPECT_EQ(b.player_car_var, 0x103u);
    EXPECT_EQ(b.group_table_var, 0x105u);
    EXPECT_EQ(b.special_flag_var, 0x10Au);
    EXPECT_EQ(b.object_list_head_var, 0x10Cu);
    EXPECT_EQ(b.draw_distance_words, kDistance);
    EXPECT_EQ(b.ram[kDistance], 150000u);  // the patch's value is what the set-up looks for
    EXPECT_EQ(b.brava_sites.far_target, std::int32_t(kFar + 2 + 0x10));
    EXPECT_EQ(b.brava_sites.routine_table, std::int32_t(kRoutines));
    EXPECT_EQ(b.brava_sites.pool_size_var, 0x106);
    EXPECT_EQ(b.brava_sites.pool_tail_var, 0x10B);
    EXPECT_EQ(b.brava_sites.free_list, 0x108);
    EXPECT_EQ(b.brava_sites.pending_list, 0x109);
    EXPECT_EQ(b.brava_sites.table_limit, 0x40);
    EXPECT_EQ(b.fraction_site, std::int32_t(kFraction));
    // The range starts 426 words before the site, at 0x2E56, so it also takes in the late site at
    // 0x2F00. FractionPicturesThroughTheQueue relies on the range to decide whether a quad gets
    // the fraction.
    EXPECT_EQ(b.brava_fraction_routine[0], kFraction - 426);
    EXPECT_EQ(b.draw_routine_entry, 0x64);
    EXPECT_EQ(slot(b, 64), 0x64);
    // The word after the call at 0x7F00, which is where the drawing routine returns to.
    EXPECT_EQ(slot(b, 65), 0x7F01);
    EXPECT_EQ(slot(b, 66), -1);
    EXPECT_EQ(b.sleep_return_sites, std::vector<std::uint32_t>{0x2982});
    EXPECT_EQ(b.cpu->extra_entries.size(), 10u);
    EXPECT_TRUE(b.steady_ready);
    EXPECT_TRUE(b.cadence_found);
    EXPECT_TRUE(static_cast<bool>(b.cpu->on_hook));
    // The filter is indexed by the low twelve bits, so 0x1001 uses entry 1. Addresses 0x1000 apart
    // share an entry, so a set entry alone does not prove that a hook stands at an address.
    EXPECT_EQ(b.cpu->hook_filter[(kVblank + 1) & 0xFFF], 1);
}

TEST_F(BravaHooks, RowsWithoutTheirSites) {
    // `steady` is lost when the wait hooks are switched off, and `labels` when the version has no
    // fixed addresses. With "4.0" the slots of those addresses, the extra entries and the cadence
    // go together, while the sites found by pattern stay.
    struct Row {
        BootCase setup;
        std::vector<int> empty;
        bool steady, labels;
    } rows[] = {
        {{"4.5", 200, 86, true}, {0, 1, 2}, false, true},
        {{"4.0", 200, 86, false}, {15, 16, 17, 18, 22, 28, 29, 30}, true, false},
        {{"4.5", 100, 86, false}, {3}, true, true},
        {{"4.5", 200, 0, false}, {19, 20, 21, 23, 24}, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.setup.version + std::string(" ") + std::to_string(r.setup.draw_distance));
        boot(r.setup);
        for (int s : r.empty) EXPECT_EQ(slot(*board, s), -1) << "slot " << s;
        EXPECT_EQ(board->steady_ready != 0, r.steady);
        EXPECT_EQ(board->cpu->extra_entries.empty(), !r.labels);
        EXPECT_EQ(board->cadence_found != 0, r.labels);
        if (r.setup.noidleskip) {
            EXPECT_EQ(board->vblank_var, 0u);
            EXPECT_EQ(board->frame_ready_word, 0u);
        }
        // The distance words are looked for by their scaled values, so at 100 or less there is
        // nothing to find and the address stays 0.
        if (r.setup.draw_distance <= 100) {
            EXPECT_EQ(board->draw_distance_words, 0u);
        }
        // The main wait is found in all four rows, even with NOIDLESKIP set, which takes away only
        // slots 0 to 2 of the wait sites.
        EXPECT_EQ(slot(*board, 14), std::int32_t(kMainWait));
    }
}

// What the set-up found: every slot (0..30), then every word it looked for, in this order.
enum Found : std::size_t {
    // Slots 0 to 30 fill the first 31 places, so the words begin at 31. These names must keep the
    // order of the list in found_by_set_up; otherwise EachSettingLeavesOutOnlyItsSites would
    // excuse the wrong entry.
    kVblankVar = 31,
    kFrameReady,
    kCatchupRate,
    kWaitPc,
    kRaceState,
    kPlayerCar,
    kGroupTable,
    kSpecialFlag,
    kListHead,
    kFarTarget,
    kRoutineTable,
    kPoolSize,
    kPoolTail,
    kFreeList,
    kPendingList,
    kTableLimit,
    kFractionSite,
};
// Flattens the result into one list so that two set-ups can be compared whole. Everything is
// widened to 64 bits, which keeps the -1 of an empty slot apart from a large unsigned address.
std::vector<std::int64_t> found_by_set_up(const ZarnUnit& b) {
    std::vector<std::int64_t> v(std::begin(b.cpu->hook_addr), std::begin(b.cpu->hook_addr) + 31);
    const BravaHookSites& h = b.brava_sites;
    for (std::int64_t x :
         {std::int64_t(b.vblank_var), std::int64_t(b.frame_ready_word),
          std::int64_t(b.catchup_rate_word), std::int64_t(b.wait_pc),
          std::int64_t(b.race_state_word), std::int64_t(b.player_car_var),
          std::int64_t(b.group_table_var), std::int64_t(b.special_flag_var),
          std::int64_t(b.object_list_head_var), std::int64_t(h.far_target),
          std::int64_t(h.routine_table), std::int64_t(h.pool_size_var),
          std::int64_t(h.pool_tail_var), std::int64_t(h.free_list), std::int64_t(h.pending_list),
          std::int64_t(h.table_limit), std::int64_t(b.fraction_site)})
        v.push_back(x);
    return v;
}

TEST_F(BravaHooks, EveryWordOfEveryPatternCounts) {
    boot({});
    ZarnUnit& b = *board;
    const std::vector<std::int64_t> intact = found_by_set_up(b);
    // The words each search tests, as the program above places them: a change in its top byte
    // (inside every mask) loses what the search found. The second list's words must also
    // repeat another word's low half.
    struct Words {
        std::uint32_t at, count;
    };
    // The zero words inside the patterns are left out, such as kMapFull + 5 and kBeside + 3 and +
    // 4. That is why some patterns are split over several rows. The row at kHud - 1 joins two
    // puts: one word before kHud and the seven from it.
    const Words tested[] = {
        {kVblank, 4},      {kSched, 5},        {kMainWait, 3},
        {kFar - 2, 1},     {kFar, 7},          {kSlot4, 7},
        {kPool - 5, 2},    {kPool, 7},         {kDispatch, 5},
        {kTransfer, 9},    {kHit, 5},          {kHud - 19, 1},
        {kHud - 1, 8},     {kCarHit, 5},       {kMapFull, 5},
        {kMapFull + 6, 1}, {kSpecial, 6},      {kTail, 6},
        {kList, 4},        {kFraction - 2, 5}, {kFractionLate - 3, 4},
        {kClip, 4},        {kClip + 0x100, 4}, {kBeside - 12, 1},
        {kBeside - 9, 1},  {kBeside - 3, 2},   {kBeside, 3},
        {kBeside + 5, 2},  {kBeside + 9, 2},
    };
    // Flipping the lowest bit keeps the instruction but names another variable. At kVblank + 1,
    // for example, 0x04A00100 becomes 0x04A00101 and no longer compares the variable 0x100 that
    // the word before it loaded.
    const std::uint32_t low_halves[] = {kVblank + 1, kTransfer + 5, kTransfer + 8, kMapFull + 1,
                                        kList + 3};
    // Changes one word, repeats the search and puts the word back, so each call starts from the
    // intact image. It calls the set-up directly instead of resetting, so the image keeps the
    // changes made at boot. The result says that something was lost, not what.
    auto loses = [&](std::uint32_t at, std::uint32_t flip) {
        const std::uint32_t kept = b.ram[at];
        b.ram[at] ^= flip;
        b.setup_idle_hooks();
        b.ram[at] = kept;
        return found_by_set_up(b) != intact;
    };
    for (const Words& w : tested)
        for (std::uint32_t at = w.at; at < w.at + w.count; ++at)
            EXPECT_TRUE(loses(at, 0x01000000)) << std::hex << "word " << at;
    for (std::uint32_t at : low_halves) EXPECT_TRUE(loses(at, 1)) << std::hex << "word " << at;
    // A last search over the restored image must find everything again. This shows that the losses
    // above came from the changed words and not from something an earlier search left behind.
    b.setup_idle_hooks();
    EXPECT_EQ(found_by_set_up(b), intact);
}

// The reverse of the test before: here the entries a setting does not concern must keep their
// values. Entries listed in `left_out` are skipped, not checked for being empty;
// RowsWithoutTheirSites does that for the slots.
TEST_F(BravaHooks, EachSettingLeavesOutOnlyItsSites) {
    boot({});
    const std::vector<std::int64_t> all = found_by_set_up(*board);
    struct Row {
        BootCase setup;
        std::vector<std::size_t> left_out;
    } rows[] = {
        {{"4.5", 200, 86, true}, {0, 1, 2, kVblankVar, kFrameReady}},
        {{"4.5", 100, 86, false}, {3, kRaceState, kPlayerCar, kGroupTable, kFarTarget}},
        {{"4.5", 200, 0, false}, {19, 20, 21, 23, 24, kTableLimit}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.setup.draw_distance) + " " +
                     std::to_string(r.setup.widescreen));
        boot(r.setup);
        const std::vector<std::int64_t> found = found_by_set_up(*board);
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (std::find(r.left_out.begin(), r.left_out.end(), k) != r.left_out.end()) continue;
            EXPECT_EQ(found[k], all[k]) << "entry " << k;
        }
    }
}

TEST_F(BravaHooks, VblankWaitEndsTheSliceUntilTheCounterMoves) {
    boot({});
    board->ram[0x100] = 5;
    board->cpu->m_r[R0].mantissa = 5;
    // Counter and R0 are both 5, so the loop would go on spinning, since its branch leads back to
    // this compare. The hook uses up the whole slice of 100 cycles instead and asks for a stop.
    EXPECT_EQ(run_at(kVblank + 1, 100), 100);
    EXPECT_EQ(board->slice_stop, 1);
    EXPECT_EQ(board->cpu->m_pc, kVblank + 1);  // it comes back to the compare
    // The request stays set until it is cleared, so without this line the check after the next run
    // would see the old one.
    board->slice_stop = 0;
    board->ram[0x100] = 6;
    run_at(kVblank + 1, 1);
    EXPECT_EQ(board->slice_stop, 0);
    EXPECT_EQ(board->cpu->m_pc, kVblank + 2);  // the compare ran
}

TEST_F(BravaHooks, FarObjectHoldBranchesPastTheObject) {
    boot({});
    board->far_object_seen = 1;
    set_float(R0, 90000.0);
    run_at(kFar + 1, 1);
    EXPECT_EQ(board->cpu->m_pc, kFar + 2 + 0x10 + 1);  // the hold moved it; one instruction ran
    // With fewer than 500 objects in the game's list the far object is held too.
    board->far_object_seen = 0;
    set_float(R0, 10.0);
    board->cpu->m_r[ST].mantissa = tms_st::Z;  // GT false: the game's branch falls through
    run_at(kFar + 1, 1);
    EXPECT_EQ(board->cpu->m_pc, kFar + 2 + 0x10 + 1);
    // With 500 the game's own comparison decides.
    board->ram[0x10C] = 0x8000;
    // Builds a chain of exactly 500 nodes, two words apart, with the next address in the first
    // word and 0 in the last node. This is the smallest length at which the hook stops holding the
    // object; in the runs above the list was empty.
    for (std::uint32_t k = 0; k < 500; ++k)
        board->ram[0x8000 + 2 * k] = k + 1 < 500 ? 0x8002 + 2 * k : 0;
    // The flags are set again because the instruction run before may have changed them. With GT
    // false the game's branch is not taken, and the PC goes on to 0x1302 instead of the far
    // target.
    board->cpu->m_r[ST].mantissa = tms_st::Z;
    run_at(kFar + 1, 1);
    EXPECT_EQ(board->cpu->m_pc, kFar + 2);
}

TEST_F(BravaHooks, TransferNodesAreCarriedOutAndFreed) {
    boot({});
    ZarnUnit& b = *board;
    b.ram[0x108] = 0;       // free list empty
    b.ram[0x109] = 0x6000;  // pending: a plain node, then a split node too long to copy
    // A node has four words: next node, source, destination and length. This one copies three
    // words from 0x6100 to 0x6200.
    b.ram[0x6000] = 0x6010;
    b.ram[0x6001] = 0x6100;
    b.ram[0x6002] = 0x6200;
    b.ram[0x6003] = 3;
    b.ram[0x6010] = 0;
    b.ram[0x6011] = 0x6100;
    b.ram[0x6012] = 0x6300;
    // The top bit of the length marks a split node. The rest, 0x202 or 514, is halved to 257,
    // which is over the limit, so the destination must stay 0 although the node is still freed.
    b.ram[0x6013] = 0x80000202;
    for (std::uint32_t k = 0; k < 3; ++k) b.ram[0x6100 + k] = 0xA0 + k;
    // The site is the game's load of the free list's head. The hook has to free the pending nodes
    // before that load runs, or AR0 would get the 0 of the empty list.
    run_at(kTransfer + 3, 1);
    EXPECT_EQ(b.ram[0x6200], 0xA0u);
    EXPECT_EQ(b.ram[0x6202], 0xA2u);
    EXPECT_EQ(b.ram[0x6300], 0u);  // 257 split words: nothing copied
    EXPECT_EQ(b.ram[0x109], 0u);
    EXPECT_EQ(b.ram[0x108], 0x6010u);  // both nodes freed, the last one first
    EXPECT_EQ(b.ram[0x6010], 0x6000u);
    EXPECT_EQ(static_cast<std::uint32_t>(b.cpu->m_r[AR0].mantissa), 0x6010u);  // the game's load
}

TEST_F(BravaHooks, ObjectHitsCountOnceWithin39Frames) {
    boot({});
    ZarnUnit& b = *board;
    const std::uint32_t car = 0x6400, object = 0x6500;
    b.ram[59560] = car;
    b.ram[51445] = 4;
    b.ram[object + 15] = 0x31;  // a kind counted in counter 1
    // One collision as the hook sees it: AR0 points at a record whose word 27 holds the car, the
    // same offset 0x1B that the instruction at the site reads, and AR1 points at the object hit.
    auto hit = [&](std::uint64_t frame) {
        b.frame_count = frame;
        b.cpu->m_r[AR0].mantissa = 0x6600;
        b.ram[0x6600 + 27] = car;
        b.cpu->m_r[AR1].mantissa = object;
        run_at(kHit + 1, 1);
    };
    // The first hit counts. The second comes 139 - 100 = 39 frames later, still inside the window,
    // and adds nothing.
    hit(100);
    hit(139);
    CarState s;
    ASSERT_TRUE(b.read_car_state(s));
    EXPECT_EQ(s.event_counters[1], 1u);
    hit(179);  // 40 frames after the last hit
    ASSERT_TRUE(b.read_car_state(s));
    EXPECT_EQ(s.event_counters[1], 2u);
}

TEST_F(BravaHooks, SoundCounterCountsItsThreeCommands) {
    boot({});
    ZarnUnit& b = *board;
    // The expected counts are running totals on one board. The steps at 498, 501 and 504, with
    // none at 500, 503 or 505, show that single values are counted and not a range.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{497, 0}, {498, 1}, {500, 1}, {501, 2},
                                                             {503, 2}, {504, 3}, {505, 3}};
    for (const auto& [ar2, count] : cases) {
        SCOPED_TRACE(ar2);
        b.cpu->m_r[AR2].mantissa = static_cast<std::int32_t>(ar2);
        run_at(kSlot4 + 1, 1);
        EXPECT_EQ(b.event_counters[2], count);
    }
}

TEST_F(BravaHooks, LongerDrawDistanceChainsTheFastRamIntoTheObjectPool) {
    boot({});  // draw distance 200
    ZarnUnit& b = *board;
    constexpr std::uint32_t kStride = 34;  // words of a pool object
    // Only whole objects fit into the chain; a remainder shorter than 34 words stays unused. Index
    // 0x20000 of the fast RAM is the CPU's address 0x420000, so both forms appear in the checks
    // below.
    const std::uint32_t n = static_cast<std::uint32_t>((b.fast_ram.size() - 0x20000) / kStride);
    b.cpu->m_r[AR0].mantissa = 0x6000;
    b.ram[0x106] = 10;  // the pool's size
    run_at(kPool + 5, 1);
    EXPECT_EQ(b.ram[0x6000], 0x420000u) << "the game's last object leads into the new ones";
    for (std::uint32_t k : {0u, 1u, n / 2, n - 2}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(b.fast_ram[0x20000 + k * kStride], 0x420000u + (k + 1) * kStride);
    }
    // AR0 moves from the game's last object to the last new one, so the game's code after the hook
    // continues at the new end of the chain.
    EXPECT_EQ(static_cast<std::uint32_t>(b.cpu->m_r[AR0].mantissa), 0x420000u + (n - 1) * kStride);
    EXPECT_EQ(b.ram[0x106], 10u + n);
}

TEST_F(BravaHooks, CadenceWritesOnlyAboveTheRateWordsFloor) {
    boot({});
    ZarnUnit& b = *board;
    // With two frames a picture the hook writes 1 into the word two places below the rate word:
    // 0x102 - 2 = 0x100.
    b.frames_per_picture = 2;
    run_at(0xA8C0, 1);
    EXPECT_EQ(b.ram[0x102 - 2], 1u);
    // A rate word below 2 has no compare operand below it: nothing is written.
    b.catchup_rate_word = 1;
    // Two below a rate word of 1 is -1, which would wrap round to the last word of program RAM.
    // The 7 there is a marker that must survive.
    b.ram[0x1FFFF] = 7;
    run_at(0xA8C0, 1);
    EXPECT_EQ(b.ram[0x1FFFF], 7u);
}

TEST_F(BravaHooks, TowerRoutineRedirectReadsOnlyProgramRam) {
    boot({});
    ZarnUnit& b = *board;
    // Distinct addresses let the hook tell by AR0 which entry is being dispatched. Entry 11 is the
    // one it reacts to, and entry 17 is the routine it reads.
    for (std::uint32_t k = 0; k <= 45; ++k) b.ram[kRoutines + k] = 0x7100 + k;
    b.ram[kRoutines + 17] = 0x7200;
    b.ram[0x7200] = 0x08200120;  // LDI @0x120, R0
    b.ram[0x7201] = 0x03600004;  // ANDN 4, R0
    b.ram[0x120] = 0xF;
    b.tower_armed = 1;
    b.cpu->m_r[AR0].mantissa = 0x7100 + 11;
    // The routine at entry 17 has no store, so the change comes from the hook: it takes the
    // address 0x120 and the mask 4 from the two instructions and turns 0xF into 0xB. It disarms
    // itself as well, so the second part has to arm it again.
    run_at(kDispatch + 4, 1);
    EXPECT_EQ(b.ram[0x120], 0xBu);
    EXPECT_EQ(b.tower_armed, 0);
    // An address word beyond program RAM redirects nothing.
    b.ram[kRoutines + 17] = 0x1FFFF;
    b.ram[0x1FFFF] = 0x08200120;  // an LDI in the last word: its partner would lie outside
    b.tower_armed = 1;
    b.ram[0x120] = 0xF;
    b.cpu->m_r[AR0].mantissa = 0x7100 + 11;
    run_at(kDispatch + 4, 1);
    EXPECT_EQ(b.ram[0x120], 0xFu);
}

TEST_F(BravaHooks, FractionPicturesThroughTheQueue) {
    boot({});
    ZarnUnit& b = *board;
    b.is_twin = 1;  // the GPU path without a back end
    // The hook at the fraction site keeps the part of R2 the routine is about to drop.
    set_float(R2, 7.5);
    // R2 is 7.5, so 0.5 is kept. The PC must still lie inside the fraction routine afterwards,
    // because the quads sent below get the fraction only there.
    run_at(kFraction, 1);
    ASSERT_FLOAT_EQ(b.fraction_x, 0.5f);
    ASSERT_GE(b.cpu->m_pc, b.brava_fraction_routine[0]);
    ASSERT_LT(b.cpu->m_pc, b.brava_fraction_routine[1]);
    // The picture's points a quarter pixel off its integer corners, around AR6.
    b.cpu->m_r[AR6].mantissa = 0x9000;
    // Points are three words apart, x then y, and corners 2 and 3 are stored in reverse order:
    // corner 2 at +3 and corner 3 at 0.
    const std::int32_t offsets[4] = {-6, -3, 3, 0};
    const double xy[4][2] = {{10.25, 10.25}, {40.25, 10.25}, {40.25, 40.25}, {10.25, 40.25}};
    for (int i = 0; i < 4; ++i) {
        b.ram[std::uint32_t(0x9000 + offsets[i])] = double_to_tms_word(xy[i][0]);
        b.ram[std::uint32_t(0x9000 + offsets[i] + 1)] = double_to_tms_word(xy[i][1]);
    }
    PolygonCommand cmd = picture_rect(10, 10, 40, 40, 0x100, 0x12);
    cmd.set_uv(1, 31, 0);
    send_polygon(b, cmd);
    ASSERT_EQ(b.quads_3d.size(), 1u);
    // Corner 0 gets 10.25 + 0.5 = 10.75 in x, while y stays 10.25 because only x has a fraction.
    // Corner 2 also gets the fill rule's 0.001: 40.25 + 0.5 + 0.001 = 40.751.
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[0].x, 10.75f);
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[0].y, 10.25f);
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[2].x, 40.751f);
    EXPECT_FLOAT_EQ(b.quads_3d[0].p[2].y, 40.251f);
    // Past the routine's end the same picture keeps its pixel centres.
    b.cpu->m_pc = b.brava_fraction_routine[1];
    // The end of the range is exclusive, so a PC equal to it is already outside. Corner 0 then
    // falls back to the integer 10 plus half a pixel.
    send_polygon(b, cmd);
    ASSERT_EQ(b.quads_3d.size(), 2u);
    EXPECT_FLOAT_EQ(b.quads_3d[1].p[0].x, 10.5f);
}

}  // namespace

namespace {

/// Average CPU cycles a frame of the synthetic first game with its wait patterns, after a boot.
double cycles_per_frame(int pace_mode, bool noidleskip) {
    clear_installed_rom_rows();
    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::SyntheticGameOptions options;
    options.wait_patterns = true;
    kit::write_rom_set(dir / "veltobrava.zip", kit::synthetic_game_set("4.5", &layout, options));
    ZarnUnit board;
    std::string error;
    // EXPECT is used because the ASSERT macros can only stand in functions that return void, and
    // this one returns a number.
    EXPECT_TRUE(board.load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
    {
        // The variable needs to be set only while the reset runs the set-up, so this block ends
        // before the frames are run.
        ScopedEnv env("NOIDLESKIP", noidleskip ? "1" : nullptr);
        board.pace_mode = pace_mode;
        board.reset();
    }
    EXPECT_EQ(board.steady_ready != 0, !noidleskip);
    // The first 20 frames are run without being counted, which keeps the start-up out of the
    // average.
    for (int i = 0; i < 20; ++i) board.run_frame();
    const std::uint64_t before = board.stats.cpu_cycles;
    for (int i = 0; i < 100; ++i) board.run_frame();
    EXPECT_GT(board.ram[layout.frames], 100u);  // the game keeps taking its interrupts
    clear_installed_rom_rows();
    return double(board.stats.cpu_cycles - before) / 100;
}

TEST(BravaSteadyPacing, WaitHooksSaveTheWaitLoopsCycles) {
    // Both runs use the same game and pace mode and differ only in the wait hooks. Comparing them
    // with each other avoids a fixed cycle count.
    const double skipped = cycles_per_frame(3, false);
    const double spinning = cycles_per_frame(3, true);
    EXPECT_LT(skipped, spinning / 4) << skipped << " / " << spinning;
}

}  // namespace

namespace {

TEST(BravaHooksFuzz, DispatcherOverRandomImages) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        ZarnUnit board;
        // No set is loaded here, so the version and options are given by hand. A distance above
        // 100 and a widescreen width other than 0 keep the sites of slots 3, 19 to 21, 23 and 24
        // in the search.
        board.version = "4.5";
        board.options.draw_distance = 300;
        board.options.widescreen_px = 86;
        board.subpixel = 1;
        board.hud_margin = 64;
        board.hud_spread = 0.5f;
        fuzz_dispatcher(board, brava_program(), seed, [](ZarnUnit& b) {
            b.setup_idle_hooks();
            b.frames_per_picture = 2;
            // This must follow the set-up, which would otherwise replace the value with the
            // address it finds.
            b.catchup_rate_word = 1;  // no compare operand below the rate word
        });
    }
}

}  // namespace
