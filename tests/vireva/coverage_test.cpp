// The coverage check of a module against the program in memory, and its code finder: block
// successors of every flow form, entries with and without range entries, changed words, routine
// regions found by their callers, gap filling and the bounded address lists.

#include "cpu/tms/tms_coverage.h"
#include "tests/vireva/module_machine.h"

#include <string>
#include <vector>

namespace {

using tms_coverage::block_successors;
using vtest::BlockDef;
using vtest::Machine;
using vtest::TestTable;

class Coverage : public ::testing::Test {
protected:
    void SetUp() override { reset_module_registry(); }
    void TearDown() override { reset_module_registry(); }
};

TEST(BlockSuccessors, EveryFlowForm) {
    struct Case {
        const char* code;  // the block from label S, T the target
        int words;
        std::vector<std::string> expected;  // label names; "F" = S + words
    };
    const Case cases[] = {
        {"S: LDI 1, R0", 1, {"F"}},
        {"S: BR T", 1, {"T"}},
        {"S: BRD T\n NOP\n NOP\n NOP", 4, {"T"}},
        {"S: CALL T", 1, {"T", "F"}},
        {"S: BNE T", 1, {"T", "F"}},
        {"S: BU T", 1, {"T"}},
        {"S: LDI 1, R0\n BNE T", 2, {"T", "F"}},
        {"S: CALLNE T", 1, {"T", "F"}},
        {"S: DBNE AR1, T", 1, {"T", "F"}},
        // Delayed: three words later than the branch, whether the slots are in the block or not.
        {"S: LDI 1, R0\n BNED T\n NOP\n NOP\n NOP", 5, {"T", "F"}},
        {"S: BNED T\n NOP\n NOP\n NOP", 4, {"T", "F"}},
        {"S: BNED T", 1, {"T", "F"}},
        {"S: BUD T", 1, {"T"}},
        {"S: DBNED AR1, T", 1, {"T", "F"}},
        {"S: BRD T\n NOP\n BR T\n NOP", 4, {"F"}},  // a flow word in the slots: the last decides
        {"S: RETSU", 1, {}},
        {"S: RETSNE", 1, {"F"}},
        {"S: RETIU", 1, {}},
        {"S: BU R1", 1, {}},
        {"S: BNE R1", 1, {"F"}},
        {"S: BNED R1", 1, {"F"}},
        {"S: DBNE AR1, R2", 1, {"F"}},
        {"S: CALLNE R1", 1, {"F"}},
        {"S: RPTS 3", 1, {"F"}},
        {"S: TRAPU 1", 1, {"F"}},
        {"S: IDLE", 1, {"F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        for (const bool backward : {false, true}) {
            kit::TmsProgram p;
            std::string error;
            const std::string source = backward ? std::string("T: NOP\n") + c.code + "\n"
                                                : std::string(c.code) + "\n NOP\n NOP\nT: NOP\n";
            ASSERT_TRUE(kit::assemble_tms(source, 0x1000, &p, &error)) << error;
            const std::uint32_t s = p.labels.at("S");
            const std::uint32_t* copy = p.words.data() + (s - 0x1000);
            std::uint32_t out[2] = {};
            const int n = block_successors(s, static_cast<std::uint32_t>(c.words), copy, out);
            ASSERT_EQ(n, static_cast<int>(c.expected.size()));
            for (int k = 0; k < n; ++k) {
                const std::uint32_t want = c.expected[k] == "F" ? s + c.words : p.labels.at("T");
                EXPECT_EQ(out[k], want) << k;
            }
        }
    }
}

/// Region 1 (0x100) holds a 4-word block entered from the reset vector.
constexpr const char* kLoop = "LDI 1, R0\n LDI 2, R1\n LDI 3, R2\n BR 0x100\n";

TEST_F(Coverage, EntriesOfBlocksWithAndWithoutRangeEntry) {
    for (const bool range : {true, false}) {
        SCOPED_TRACE(range);
        reset_module_registry();
        Machine m;
        m.load(kLoop, 0x100);
        TestTable table({BlockDef{0x100, vtest::words_at(m, 0x100, 4), range}});
        m.c().check_module_coverage();
        const TmsCoverage& cov = m.c().coverage;
        EXPECT_EQ(cov.code_words, 256u);
        EXPECT_EQ(cov.changed_words, 0u);
        EXPECT_EQ(cov.missing_words, range ? 252u : 255u);
        const std::uint32_t first = range ? 0x104 : 0x101;
        for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(cov.first_missing[k], first + k);
    }
}

TEST_F(Coverage, EmptyRegistryReportsEveryCodeWordWithoutBlock) {
    Machine m;
    m.load("RETSU\n", 0x300);  // a return word makes its region code by itself
    m.c().check_module_coverage();
    EXPECT_EQ(m.c().coverage.code_words, 256u);
    EXPECT_EQ(m.c().coverage.missing_words, 256u);
    EXPECT_EQ(m.c().coverage.first_missing[0], 0x300u);
}

TEST_F(Coverage, PatchedBlockGivesNoEntryAndItsWordsCountAsChanged) {
    Machine m;
    m.load("CALL 0x100\n BR 0x200\n", 0x200);
    m.load(kLoop, 0x100);
    m.ram[0] = 0x200;
    const std::vector<std::uint32_t> original = m.ram;
    m.c().reference_image = original.data();
    TestTable table({BlockDef{0x100, vtest::words_at(m, 0x100, 4)},
                     BlockDef{0x200, vtest::words_at(m, 0x200, 2)}});
    m.ram[0x102] = 0x08610005;  // patched after the module was made (LDI 5, R1)
    m.c().check_module_coverage();
    const TmsCoverage& cov = m.c().coverage;
    EXPECT_EQ(cov.code_words, 512u) << "region 1 is found through the CALL in region 2";
    EXPECT_EQ(cov.changed_words, 1u);
    EXPECT_EQ(cov.first_changed[0], 0x102u);
    EXPECT_EQ(cov.missing_words, 512u - 2u - 1u);
    EXPECT_EQ(cov.first_missing[0], 0x100u) << "the block at 0x100 no longer matches";
    EXPECT_EQ(cov.first_missing[1], 0x101u);
    EXPECT_EQ(cov.first_missing[2], 0x103u);
}

TEST_F(Coverage, CallsIntoRoutineRegionsAndGapFilling) {
    struct Case {
        std::uint32_t calls;  // CALLs into the routine region placed in region 0x20
        std::uint32_t other;  // region of a second return word
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected;  // region -> value
    };
    const Case cases[] = {
        {2, 0, {{0x20, 1}, {0x10, 1}, {0x11, 2}, {0x1F, 2}}},     // promoted, gap of 15 filled
        {1, 0, {{0x20, 0}, {0x10, 1}, {0x11, 0}}},                // a single call does not promote
        {0, 0x21, {{0x10, 1}, {0x21, 1}, {0x11, 0}, {0x20, 0}}},  // a gap of 16 stays
        {0, 0x20, {{0x10, 1}, {0x20, 1}, {0x11, 2}, {0x1F, 2}}},  // a gap of 15 is filled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        SCOPED_TRACE(c.other);
        Machine m;
        m.ram[0] = 0;
        m.word(0x1000) = tms_coverage::kReturnWords[0];  // region 0x10 returns
        for (std::uint32_t k = 0; k < c.calls; ++k) m.word(0x2000 + 8 * k) = 0x62001000u;  // CALL
        if (c.other) m.word(c.other << 8) = tms_coverage::kReturnWords[1];
        std::vector<std::uint8_t> regions;
        tms_coverage::find_code_regions(m.c(), regions, {}, nullptr);
        ASSERT_EQ(regions.size(), tms_coverage::kRegions);
        for (const auto& [r, v] : c.expected) EXPECT_EQ(regions[r], v) << "region " << r;
    }
}

TEST_F(Coverage, BranchTargetsOutsideProgramRamGoToTheOutsideList) {
    Machine m;
    m.load("BR 0x200\n", 0x100);
    m.load("CALL 0x20010\n BR 0x100\n", 0x200);
    TestTable table({BlockDef{0x100, vtest::words_at(m, 0x100, 1)},
                     BlockDef{0x200, vtest::words_at(m, 0x200, 1)}});
    std::vector<std::uint32_t> outside;
    std::vector<tms_coverage::MatchedBlock> matched = {
        {0x100, 1, {m.word(0x100)}},
        {0x200, 1, {m.word(0x200)}},
    };
    std::vector<std::uint8_t> regions;
    tms_coverage::find_code_regions(m.c(), regions, matched, &outside);
    EXPECT_EQ(regions[1], 1);
    EXPECT_EQ(regions[2], 1);
    ASSERT_FALSE(outside.empty());
    EXPECT_EQ(outside.front(), 0x20010u);
}

}  // namespace
