// The main core's block path: instruction classes, the block scanner, exact and range binding,
// validation of bound blocks against stores, the flush, missing code, repeat mode, chaining and
// pre-translation. Module tables here are compiled into the test and registered directly.

#include "tests/kit/common/memory_map.h"
#include "tests/vireva/module_machine.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vtest;
using tms_reg::R0;
using tms_reg::R1;
using tms_reg::R2;
using tms_reg::R3;

// The check on assembly is non-fatal, so a statement that does not assemble is reported with its
// text and the caller goes on with word 0. Only the first word is returned, whatever else the
// source holds.
std::uint32_t word_of(const std::string& statement, std::uint32_t origin = kCode) {
    kit::TmsProgram p;
    std::string error;
    EXPECT_TRUE(kit::assemble_tms(statement, origin, &p, &error)) << error << ": " << statement;
    return p.words.empty() ? 0 : p.words[0];
}

// Each copy ends with a newline, so another statement can be appended directly: repeat(add, 20) +
// "BRD 0x100\n" puts the branch at word 20.
std::string repeat(const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line + "\n";
    return s;
}

// The module registry is shared by the whole process, so it is cleared on both sides of a test; a
// table left over from one test could otherwise bind in the next. The machine is built before
// SetUp runs and destroyed after TearDown.
class BlockTest : public ::testing::Test {
protected:
    void SetUp() override { reset_module_registry(); }
    void TearDown() override { reset_module_registry(); }
    Machine m;
};

// ---- classes -----------------------------------------------------------------------------

TEST(ClassifyOp, Table) {
    // Expected class per statement. The rows show the scheme: 0 works on registers or immediates
    // only, 1 touches memory, 2 writes a control register or has no implementation, 3 changes the
    // flow of control or stops the processor.
    struct Case {
        const char* statement;
        int cls;
    };
    // The same mnemonic falls into different classes by its operands. LDI is 0 with an immediate
    // and a low destination, 1 with a direct or indirect source, and 2 once the destination is ST
    // or BK, while AR7 still counts as an ordinary register.
    const Case cases[] = {
        {"ADDI R0, R1", 0},
        {"LDI 5, R1", 0},
        {"LDI @0x10, R1", 1},   // direct
        {"LDI *AR0++, R1", 1},  // indirect
        {"LDI 5, ST", 2},       // destination 0x13 or above
        {"LDI R0, BK", 2},
        {"LDI R0, AR7", 0},  // 0x0F: below
        {"NOP", 2},          // the empty handler
        {"NOP *AR3", 1},
        {"LDFI @0x10, R0", 2},  // unimplemented
        {"IACK @0x10", 2},      // opcode 0x36
        {"PUSH R0", 1},         // memory whatever the form
        {"ROL R1", 1},
        {"STI R0, @0x10", 1},
        {"IDLE", 3},
        {"LOPOWER", 3},
        {"MAXSPEED", 3},
        {"RPTS 3", 3},
        {"BR 0x100", 3},
        {"BRD 0x100", 3},
        {"RETSU", 3},
        {"CALL 0x100", 3},
        {"ADDI3 R0, R1, R2", 0},
        {"ADDI3 *AR0, R1, R2", 1},  // three-operand with a memory type
        {"LDFEQ R0, R1", 0},
        {"LDIEQ *AR1, R1", 1},
        {"LDF *AR0++, R7 || STF R6, *AR1++", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_op(word_of(c.statement)), c.cls) << c.statement;
    }
    // These encodings are given as raw words rather than through the assembler, so the classifier
    // is also tested on words that the statement table does not produce.
    EXPECT_EQ(classify_op(0x1E000000u), 2) << "slot without an instruction";
    EXPECT_EQ(classify_op(0x28800000u), 2) << "past the three-operand forms";
    EXPECT_EQ(classify_op(0x80000000u), 1);
}

// ---- scanner -----------------------------------------------------------------------------

TEST(ScanBlock, Table) {
    // A plain register add does not end a block by itself, so in the rows below a block of adds
    // ends only because of a limit, a hook, RE or the flow instruction after them.
    const std::string add = "ADDI 1, R0";
    // One scan: the program and where it lies, the scanner's mode, the optional hook and repeat
    // end, and then what the scanner must report. The expected counts are in words and delay_index
    // is relative to the scan address, with -1 for no delayed branch.
    struct Case {
        const char* name;
        std::string source;
        std::uint32_t origin;
        std::uint32_t scan_at;  ///< 0: the origin
        bool pretranslate, single;
        std::int32_t hook;        ///< a hook address, or -1
        std::int32_t repeat_end;  ///< RE with ST.RM set, or -1
        bool ok;
        // The count includes the delay slots. check_words marks a record whose words are compared
        // on every run, and check_paged one whose words cross into the next page.
        int count, delay_index, check_words, check_paged;
        // True only in the row where a delay slot holds a control write.
        bool slot_ends;
    };
    // The limits follow from the numbers. A delayed branch at index 20 needs words 20 to 23,
    // exactly 24 in all; at index 21 it would need 25, so the block stops in front of it with 21
    // words. From 0xFFE only 0xFFE and 0xFFF lie in the 4096-word page, giving 2 words, but a
    // delayed group starting there is kept whole across the boundary and marked instead.
    const Case cases[] = {
        {"ends after flow", add + "\n" + add + "\nBR 0x100\n" + add, kCode, 0, false, false, -1, -1,
         true, 3, -1, 0, 0, false},
        {"control write does not end it", "LDI 1, IE\n" + add + "\nBR 0x100", kCode, 0, false,
         false, -1, -1, true, 3, -1, 0, 0, false},
        {"24 words at most", repeat(add, 30), kCode, 0, false, false, -1, -1, true, 24, -1, 0, 0,
         false},
        {"delayed group fits at 20", repeat(add, 20) + "BRD 0x100\n" + repeat(add, 4), kCode, 0,
         false, false, -1, -1, true, 24, 20, 0, 0, false},
        {"delayed group at 21 left to the next block",
         repeat(add, 21) + "BRD 0x100\n" + repeat(add, 4), kCode, 0, false, false, -1, -1, true, 21,
         -1, 0, 0, false},
        {"flow in a delay slot: the branch alone",
         add + "\nBRD 0x100\n" + add + "\nBR 0x200\n" + add, kCode, 0, false, false, -1, -1, true,
         2, -1, 0, 0, false},
        {"control write in a delay slot", "BRD 0x100\nLDI 0, IE\n" + add + "\n" + add, kCode, 0,
         false, false, -1, -1, true, 4, 0, 0, 0, true},
        {"page end", repeat(add, 4), 0xFFE, 0, false, false, -1, -1, true, 2, -1, 0, 0, false},
        {"delayed group across the page end", "BRD 0x100\n" + repeat(add, 3), 0xFFE, 0, false,
         false, -1, -1, true, 4, 0, 1, 1, false},
        {"outside program RAM", add + "\nBR 0x100", 0x20000, 0, false, false, -1, -1, true, 2, -1,
         1, 0, false},
        {"stops before a hooked address", repeat(add, 5) + "BR 0x100", kCode, 0, false, false,
         kCode + 2, -1, true, 2, -1, 0, 0, false},
        {"a hook at the start does not stop it", repeat(add, 5) + "BR 0x100", kCode, 0, false,
         false, kCode, -1, true, 6, -1, 0, 0, false},
        {"stops at RE in repeat mode", repeat(add, 5) + "BR 0x100", kCode, 0, false, false, -1,
         kCode + 2, true, 3, -1, 0, 0, false},
        {"pre-translation ignores RE", repeat(add, 5) + "BR 0x100", kCode, 0, true, false, -1,
         kCode + 2, true, 6, -1, 0, 0, false},
        {"single instruction", repeat(add, 5), kCode, 0, false, true, -1, -1, true, 1, -1, 0, 0,
         false},
        {"single delayed branch keeps its slots", add + "\nBRD 0x100\n" + repeat(add, 3), kCode,
         kCode + 1, false, true, -1, -1, true, 4, 0, 0, 0, false},
        {"no read page", add, kCode, 0x30000, false, false, -1, -1, false, 0, -1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.load(c.source, c.origin);
        // The filter is rebuilt after the address is written straight into the hook array, so that
        // the scan sees the new hook. Slot 3 is an arbitrary choice; the expected stop depends on
        // the address only.
        if (c.hook >= 0) {
            m.c().hook_addr[3] = c.hook;
            m.c().rebuild_hook_filter();
        }
        // ST is or-ed so that its other bits survive. RE names the last word of the loop, not the
        // one after it: with RE at kCode + 2 the block holds 3 words.
        if (c.repeat_end >= 0) {
            m.r(tms_reg::ST) |= tms::ST_RM;
            m.r(tms_reg::RE) = static_cast<std::uint32_t>(c.repeat_end);
        }
        JitBlock rec{};
        // The outputs start with values the rows do not expect: no row has a count or delay of -5,
        // and all but one want slot_ends false. A scanner that left one of them unwritten would
        // therefore fail.
        std::int32_t count = -5, delay = -5;
        bool slot_ends = true;
        // Zero stands for the origin, so a row cannot ask for a scan at address 0 of a program
        // placed elsewhere.
        const std::uint32_t at = c.scan_at ? c.scan_at : c.origin;
        ASSERT_EQ(scan_block(m.c(), at, c.pretranslate, c.single, rec, count, delay, slot_ends),
                  c.ok);
        // After a refused scan the outputs are not examined; only the return value counts.
        if (!c.ok) continue;
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(rec.words, c.count);
        EXPECT_EQ(delay, c.delay_index);
        // For a delayed group, last is the branch and not the final slot. With BRD at index 20 of
        // 24 words it is 20, while a plain block of 3 words has 2.
        EXPECT_EQ(rec.last, c.delay_index >= 0 ? c.delay_index : c.count - 1);
        EXPECT_EQ(rec.check_words, c.check_words);
        EXPECT_EQ(rec.check_paged, c.check_paged);
        EXPECT_EQ(slot_ends, c.slot_ends);
        EXPECT_EQ(rec.start, at);
        // The record keeps its own copy of the scanned words. Binding and later validation compare
        // against this copy, so it must match memory word for word, including words taken from the
        // next page.
        for (int i = 0; i < count; ++i) EXPECT_EQ(rec.copy[i], m.word(at + i)) << i;
    }
}

// ---- binding -----------------------------------------------------------------------------

constexpr char kStraight[] = "ADDI 1, R0\nADDI 2, R0\nADDI 3, R0\nBR 0x100";

// Translates one address per row against a single module block and checks which of three outcomes
// results: the whole block bound, a part of it bound through the range entry, or a record without
// code.
TEST_F(BlockTest, BindingTable) {
    m.load(kStraight);
    m.blocks();
    const std::vector<std::uint32_t> w = words_at(m, kCode, 4);
    std::vector<std::uint32_t> flipped = w;
    // The immediate 2 becomes 2 ^ 4 = 6. A mask of ~0x4 ignores that very bit and the words match;
    // a mask of ~0x8 ignores the neighbouring bit, so the difference still counts.
    flipped[1] ^= 0x4;  // another immediate in word 1
    // first and end are a half-open range of word offsets in the module block and are checked only
    // for kRange rows. Entering at kCode + 2 in a block of 4 gives 2 and 4, hence a record of 2
    // words.
    struct Case {
        const char* name;
        BlockDef def;
        std::uint32_t pc;
        bool single;
        enum { kWhole, kRange, kNone } result;
        int first, end;
    };
    // A whole binding needs the same start and the same length as the scanned block. A module
    // block of 2 words against a scan of 4 can serve only as a range, and with its range entry
    // switched off it serves not at all. A single-instruction request goes through the range entry
    // even where a one-word block would fit exactly.
    const Case cases[] = {
        {"exact", {kCode, w}, kCode, false, Case::kWhole, 0, 0},
        {"masked bits may differ",
         {kCode, flipped, true, -1, {~0u, ~0x4u, ~0u, ~0u}},
         kCode,
         false,
         Case::kWhole,
         0,
         0},
        {"unmasked difference",
         {kCode, flipped, true, -1, {~0u, ~0x8u, ~0u, ~0u}},
         kCode,
         false,
         Case::kNone,
         0,
         0},
        {"module cut its block shorter: a range",
         {kCode, {w[0], w[1]}},
         kCode,
         false,
         Case::kRange,
         0,
         2},
        {"shorter and no range entry",
         {kCode, {w[0], w[1]}, false},
         kCode,
         false,
         Case::kNone,
         0,
         0},
        {"entered inside", {kCode, w}, kCode + 2, false, Case::kRange, 2, 4},
        {"entered inside, no range entry", {kCode, w, false}, kCode + 2, false, Case::kNone, 0, 0},
        {"one instruction", {kCode, w}, kCode + 1, true, Case::kRange, 1, 2},
        {"one instruction never binds whole",
         {kCode + 1, {w[1]}, false},
         kCode + 1,
         true,
         Case::kNone,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty registry and no records, so that only its own definition
        // can bind.
        reset_module_registry();
        TestTable table({c.def});
        m.c().flush_translations();
        // Read after the flush, which sets module_bound back to zero; a baseline taken earlier
        // would be wrong. Each row then expects exactly one of the three counters to have grown by
        // one.
        const std::uint64_t bound = m.c().module_bound, contained = m.c().module_contained,
                            missing = m.c().runtime_missing;
        const std::uint32_t index = translate_block(m.c(), c.pc, false, c.single);
        ASSERT_NE(index, tms_blocks::kNoBlock);
        const JitBlock& rec = m.c().m_jit_blocks[index];
        switch (c.result) {
            // The record and the module block are tied together both ways: slot[0] holds the
            // record's index, and the record's generation pointer leads to slot[1], so both sides
            // look at the same generation value.
            case Case::kWhole:
                EXPECT_EQ(rec.module_entry, table.record(0).entry);
                EXPECT_EQ(rec.generation, &table.block(0).slot[1]);
                EXPECT_EQ(table.block(0).slot[0], static_cast<std::int32_t>(index));
                EXPECT_EQ(m.c().module_bound, bound + 1);
                break;
            // The record's length is that of the part, not of the module block, since only those
            // words run and only those need to match.
            case Case::kRange:
                EXPECT_EQ(rec.range_entry, table.record(0).range_entry);
                EXPECT_EQ(rec.first, c.first);
                EXPECT_EQ(rec.end, c.end);
                EXPECT_EQ(rec.words, c.end - c.first);
                EXPECT_EQ(m.c().module_contained, contained + 1);
                break;
            // A record without code covers a single word even though the scan found 4, so the
            // following address is looked up separately and may still bind.
            case Case::kNone:
                EXPECT_EQ(rec.no_code, 1);
                EXPECT_EQ(rec.words, 1);
                EXPECT_EQ(m.c().runtime_missing, missing + 1);
                break;
        }
    }
    // Without use_module nothing binds, and the miss is not counted.
    reset_module_registry();
    TestTable table({{kCode, w}});
    m.c().use_module = 0;
    const std::uint64_t missing = m.c().runtime_missing;
    const std::uint32_t index = translate_block(m.c(), kCode, false, false);
    EXPECT_EQ(m.c().m_jit_blocks[index].no_code, 1);
    EXPECT_EQ(m.c().runtime_missing, missing);
}

// A delayed branch and its three slots form one unit. The block here is an add, the branch at
// index 1 and slots 2 to 4; the test asks the lookup for parts that would split that unit and then
// runs the permitted part.
TEST_F(BlockTest, DelayedGroupsAreNotCutOrEnteredInside) {
    m.load("ADDI 1, R0\nBRD 0x100\nADDI 2, R0\nADDI 3, R0\nADDI 4, R0");
    m.blocks();
    // The last value is the index of the delayed branch within the block. The lookup needs it to
    // know where the group begins.
    TestTable table({{kCode, words_at(m, kCode, 5), true, 1}});
    // The by-address map covers the block up to its delayed branch, not its delay slots.
    const ModuleBlocksByAddress& map = module_blocks_by_address();
    EXPECT_EQ(map.count(kCode), 1u);
    EXPECT_EQ(map.count(kCode + 1), 1u);
    EXPECT_EQ(map.count(kCode + 2), 0u);
    EXPECT_EQ(map.at(kCode + 1)[0].offset, 1);

    std::int32_t first = -1, end = -1;
    JitBlock rec{};
    rec.start = kCode;
    for (int i = 0; i < 5; ++i) rec.copy[i] = m.word(kCode + i);
    // A range that ends inside the group would cut it off from the block's end.
    EXPECT_EQ(find_module_block_containing(m.c(), rec, 3, false, first, end), nullptr);
    // One word ends before the branch, so the group stays untouched and the part is allowed.
    EXPECT_NE(find_module_block_containing(m.c(), rec, 1, false, first, end), nullptr);
    EXPECT_EQ(end, 1);
    // Entered at the branch: only with its three delay slots.
    rec.start = kCode + 1;
    // The copy is relative to the record's start, so it has to be filled again after the start
    // moves to the branch; the old words would be compared one place off.
    for (int i = 0; i < 4; ++i) rec.copy[i] = m.word(kCode + 1 + i);
    // Even a request for one instruction is refused when it covers the branch alone, because the
    // slots must run before the jump takes effect. With all four words the part is 1 to 5.
    EXPECT_EQ(find_module_block_containing(m.c(), rec, 1, true, first, end), nullptr);
    ASSERT_NE(find_module_block_containing(m.c(), rec, 4, true, first, end), nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(end, 5);
    // The page-crossing record is never bound to a part.
    rec.check_paged = 1;
    EXPECT_EQ(find_module_block_containing(m.c(), rec, 4, true, first, end), nullptr);

    // Through the slice loop: a range record for the group whose last is the branch.
    m.c().m_pc = kCode + 1;
    m.c().execute(4);
    EXPECT_EQ(table.block(0).range_runs, 1);
    EXPECT_EQ(m.c().m_pc, kCode);
    EXPECT_EQ(m.r(R0), 9u);
    const JitBlock& r = m.c().m_jit_blocks[*block_index_slot(m.c(), kCode + 1, 0)];
    // Indexes in a range record count from its own first word: the branch is at 1 in the module
    // block and at 1 - 1 = 0 here.
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(r.words, 4);
}

// Two tables offer the same block. The lists put the table registered last in front, and binding
// takes the first match, so a newer module overrides an older one without removing it.
TEST_F(BlockTest, RegistryOrderNewestFirst) {
    m.load(kStraight);
    const std::vector<std::uint32_t> w = words_at(m, kCode, 4);
    TestTable older({{kCode, w}, {kCode + 1, {w[1], w[2], w[3]}, false}}, 0, "older");
    TestTable newer({{kCode, w}}, 4, "newer");
    const ModuleBlocksByStart& by_start = module_blocks_by_start();
    ASSERT_EQ(by_start.at(kCode).size(), 2u);
    EXPECT_EQ(by_start.at(kCode)[0]->entry, newer.record(0).entry);
    EXPECT_EQ(by_start.at(kCode)[1]->entry, older.record(0).entry);
    // The block without a range entry is not in the by-address map.
    const ModuleBlocksByAddress& by_address = module_blocks_by_address();
    EXPECT_EQ(by_address.at(kCode + 1).size(), 2u) << "covered by the two whole blocks only";
    m.blocks();
    m.c().execute(6);
    EXPECT_EQ(newer.block(0).entry_runs, 1);
    EXPECT_EQ(older.block(0).entry_runs, 0);
}

// ---- validation --------------------------------------------------------------------------

TEST_F(BlockTest, StoresIntoABoundPage) {
    // The loop lies at kCode and stores to 0x180, which is in the same 4096-word page, so every
    // pass touches the page of its own code without changing an instruction.
    m.load("loop: ADDI 1, R0\nSTI R0, @0x180\nBR loop");
    m.blocks();
    const std::vector<std::uint32_t> w = words_at(m, kCode, 3);
    std::vector<std::uint32_t> patched = w;
    patched[0] = word_of("ADDI 5, R0");
    // Both variants are registered for the same address from the beginning. Which one binds
    // depends on the words in memory at that moment, so the patch needs no new registration.
    TestTable table({{kCode, w}, {kCode, patched}});

    // Each pass stores into the block's own page: the generation moves, the words are the
    // same, so the binding is re-armed by comparison and kept.
    m.c().execute(60);
    EXPECT_EQ(table.block(0).entry_runs, 10);
    EXPECT_EQ(m.c().module_bound, 1u);
    EXPECT_EQ(m.ram[0x180], 10u);
    // The page is marked as holding bound code and its fast write pointer is taken away. Without
    // that, a store could change instructions and leave the generation where it was.
    EXPECT_EQ(m.c().m_jit_codepage[0], 1);
    EXPECT_EQ(m.c().m_jit_wpage[0], nullptr) << "fast stores of module code take the slow path";
    // Re-armed with the generation before the block's own store moved it on.
    EXPECT_EQ(table.block(0).slot[1] + 1, m.c().m_jit_pagegen[0]);

    // A changed word drops the record; the next turn binds the block that matches now.
    tms::store_word(&m.c(), kCode, patched[0]);
    m.c().execute(6);
    EXPECT_EQ(table.block(0).entry_runs, 10);
    EXPECT_EQ(table.block(1).entry_runs, 1);
    EXPECT_EQ(m.c().module_bound, 2u);
    EXPECT_EQ(m.r(R0), 15u);
    // The address now has the start of the code buffer as its entry, which is where the exit
    // sequence lies.
    EXPECT_EQ(word_entry_at(m.c(), kCode), m.c().code_buffer);
}

TEST_F(BlockTest, ChangedWordsOfAlwaysComparedRecords) {
    // Outside program RAM every run compares the words; a change falls back to the
    // interpreter when nothing matches.
    m.load("ADDI 1, R0\nBR 0x20000", 0x20000);
    m.blocks();
    TestTable table({{0x20000, words_at(m, 0x20000, 2)}});
    m.c().execute(8);
    EXPECT_EQ(table.block(0).entry_runs, 2);
    // Written straight into the backing array, so no store passes through the core and no
    // generation moves. Only the comparison made at each run can notice the change.
    m.rom[0] = word_of("ADDI 2, R0");
    m.c().execute(8);
    EXPECT_EQ(table.block(0).entry_runs, 2);
    // Each call makes two passes: two adds of 1 from the module, then two adds of 2 from the
    // interpreter, 6 in total.
    EXPECT_EQ(m.r(R0), 2u + 2 * 2);
    EXPECT_GE(m.c().runtime_missing, 1u);
}

// ---- flush, missing code -----------------------------------------------------------------

TEST_F(BlockTest, FlushEmptiesEverySlotPair) {
    m.load("loop: ADDI 1, R0\nCALL sub\nBR loop\nsub: ADDI 1, R1\nRETSU");
    m.blocks();
    // The code splits into three blocks because CALL, BR and RETSU each end one: two words at the
    // loop, the lone BR after the call, and the two words of the subroutine.
    TestTable table({{kCode, words_at(m, kCode, 2)},
                     {kCode + 2, words_at(m, kCode + 2, 1)},
                     {m.label("SUB"), words_at(m, m.label("SUB"), 2)}});
    m.c().execute(100);
    // Indexes of real records are above zero, since entry 0 of the record list is reserved; a zero
    // in slot[0] can thus mean that nothing is bound.
    EXPECT_GT(table.block(0).slot[0], 0);
    EXPECT_NE(table.block(2).slot[1], 0);
    const std::uint64_t bound = m.c().module_bound;
    EXPECT_EQ(bound, 3u);
    const std::uint64_t earlier = m.c().module_bound_total;

    m.c().flush_translations();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table.block(i).slot[0], 0) << i;
        EXPECT_EQ(table.block(i).slot[1], 0) << i;
    }
    EXPECT_EQ(m.c().module_bound, 0u);
    // The flush moves the current count into the running total before clearing it, so statistics
    // survive any number of flushes.
    EXPECT_EQ(m.c().module_bound_total, earlier + bound);
    // The reserved record 0 stays. The index pages are dropped, and the code buffer is rewound to
    // just the part that holds the exit sequence.
    EXPECT_EQ(m.c().m_jit_blocks.size(), 1u);
    EXPECT_EQ(m.c().m_jit_ipage[0][0], nullptr);
    EXPECT_EQ(m.c().code_used, tms_blocks::kCodeStart);
    EXPECT_EQ(std::memcmp(m.c().code_buffer, tms_blocks::kExitSequence, 6), 0);
    EXPECT_EQ(m.c().m_jit_codepage[0], 0);
    // With no code bound in the page any more, stores may take the fast path again.
    EXPECT_EQ(m.c().m_jit_wpage[0], m.bus.write_page[0]);
    EXPECT_EQ(m.c().word_entry.size(), tms_blocks::kProgramWords);
}

// A miss leaves a record behind, so later passes go to the interpreter without asking the modules
// again. That is why many passes over three words count only three misses.
TEST_F(BlockTest, MissingCodeIsRecordedOnce) {
    m.load("loop: ADDI 1, R0\nADDI 1, R1\nBR loop");
    m.blocks();
    TestTable unrelated(std::vector<BlockDef>{{0x5000, {word_of("ADDI 1, R3")}}});
    m.c().execute(100);
    EXPECT_EQ(m.r(R1), m.r(R0)) << "interpreted";
    EXPECT_GT(m.r(R0), 10u);
    // One no-code record per address: the loop's three words.
    EXPECT_EQ(m.c().runtime_missing, 3u);
    EXPECT_EQ(m.c().missing_count, 3u);

    // At most 16 distinct addresses are kept, however many are asked for.
    for (std::uint32_t a = 0x1000; a < 0x1000 + 40; ++a) {
        translate_block(m.c(), a, false, false);
        translate_block(m.c(), a, false, false);
    }
    EXPECT_EQ(m.c().missing_count, 16u);
    EXPECT_EQ(m.c().missing_pcs[3], 0x1000u);
    EXPECT_EQ(m.c().missing_pcs[15], 0x1000u + 12);
    // Pre-translation neither makes no-code records nor counts misses.
    EXPECT_EQ(translate_block(m.c(), 0x2000, true, false), tms_blocks::kNoBlock);
    EXPECT_EQ(m.c().runtime_missing, 3u + 80);
}

// ---- repeat mode, few cycles, chaining, pre-translation -----------------------------------

constexpr char kRepeat[] = R"(
        LDI 3, RC
        RPTB last
first:  ADDI 1, R0
        ADDI 1, R1
last:   ADDI 1, R2
        ADDI 1, R3
done:   BR done
)";

// The module block runs straight through the end of the repeated body, as its compiler could not
// know RE. Run whole, it would add to R3 on every pass; the test checks that only the part up to
// RE runs while repeating.
TEST_F(BlockTest, RepeatBlockEndsAtRe) {
    // A second machine without blocks runs the same program for the same number of cycles and
    // serves as the reference for the full state.
    Machine interpreted;
    interpreted.load(kRepeat);
    interpreted.c().execute(40);

    m.load(kRepeat);
    m.blocks(/*stop_on_missing=*/true);
    const std::uint32_t first = m.label("FIRST");
    TestTable table({{kCode, words_at(m, kCode, 2)},
                     {first, words_at(m, first, 5)},
                     {m.label("DONE"), words_at(m, m.label("DONE"), 1)}});
    m.c().rebuild_hook_filter();  // pre-translates the blocks, ignoring RE
    m.c().execute(40);
    EXPECT_EQ(m.c().stopped, 0);
    expect_same_state(m, interpreted);
    // RC = 3 means four passes of the body, so R0 reaches 4, while the add after RE runs once.
    EXPECT_EQ(m.r(R0), 4u);
    EXPECT_EQ(m.r(R3), 1u);
    EXPECT_GE(m.c().pretranslated_blocks, 3u);
    EXPECT_GT(table.block(1).range_runs, 0) << "the repeat body ran as a range ending at RE";
}

// Two cycles are too few for the block of four words, so the slice goes one instruction at a time:
// adds of 1 and 2 give R0 = 3, and the program counter stops exactly two words on.
TEST_F(BlockTest, FewCyclesLeftRunOneInstruction) {
    m.load(kStraight);
    m.blocks(/*stop_on_missing=*/true);
    TestTable table({{kCode, words_at(m, kCode, 4)}});
    EXPECT_EQ(m.c().execute(2), 2);
    EXPECT_EQ(m.r(R0), 3u);
    EXPECT_EQ(table.block(0).range_runs, 2);
    EXPECT_EQ(table.block(0).entry_runs, 0);
    EXPECT_EQ(m.c().m_pc, kCode + 2);
    // The first index selects the set of records, 0 for normal blocks and 1 for single
    // instructions. Keeping them apart stops a one-word record from being found later as the
    // normal block of that address. kCode lies in page 0, so it also serves as the offset.
    ASSERT_NE(m.c().m_jit_ipage[1][0], nullptr);
    EXPECT_NE(m.c().m_jit_ipage[1][0][kCode], 0u) << "the one-instruction set was used";
}

// Every kind of seed of pre-translation leads to a block, and nothing else does: the targets
// hold two-word module blocks (an add and IDLE), so each found one is bound whole and its
// fall-through lands where only the `fall` block is.
constexpr char kSeeds[] = R"(
        BR t_br
        BRD t_brd
        ADDI 1, R2
        ADDI 1, R2
        ADDI 1, R2
        CALL t_call
        BEQ t_beq
        BEQD t_beqd
        ADDI 1, R2
        ADDI 1, R2
        ADDI 1, R2
        CALLNE t_callne
        DBNE AR0, t_db
        DBNED AR0, t_dbd
        ADDI 1, R2
        ADDI 1, R2
        ADDI 1, R2
        BU R0
        .word 0, 0, 0, 0, 0, 0, 0, 0
t_br:   ADDI 1, R1
        IDLE
fall:   ADDI 2, R1
        IDLE
        .word 0, 0, 0, 0
t_brd:  ADDI 3, R1
        IDLE
        .word 0, 0, 0, 0
t_call: ADDI 4, R1
        IDLE
        .word 0, 0, 0, 0
t_beq:  ADDI 5, R1
        IDLE
        .word 0, 0, 0, 0
t_beqd: ADDI 6, R1
        IDLE
        .word 0, 0, 0, 0
t_callne: ADDI 7, R1
        IDLE
        .word 0, 0, 0, 0
t_db:   ADDI 8, R1
        IDLE
        .word 0, 0, 0, 0
t_dbd:  ADDI 9, R1
        IDLE
        .word 0, 0, 0, 0
vector: ADDI 10, R1
        IDLE
        .word 0, 0, 0, 0
hook:   ADDI 11, R1
        IDLE
        .word 0, 0, 0, 0
extra:  ADDI 12, R1
        IDLE
        .word 0, 0, 0, 0
none:   ADDI 13, R1
        IDLE
)";

TEST_F(BlockTest, PretranslationSeeds) {
    m.load(kSeeds);
    m.blocks();
    // The names are in upper case because labels are looked up that way. The order matters:
    // definition i below belongs to name i, and the check relies on it.
    const char* const reached[] = {"T_BR",     "FALL", "T_BRD", "T_CALL", "T_BEQ", "T_BEQD",
                                   "T_CALLNE", "T_DB", "T_DBD", "VECTOR", "HOOK",  "EXTRA"};
    std::vector<BlockDef> defs;
    for (const char* name : reached) defs.push_back({m.label(name), words_at(m, m.label(name), 2)});
    // The block at NONE would match its words perfectly; it stays unbound only if no seed points
    // there.
    defs.push_back({m.label("NONE"), words_at(m, m.label("NONE"), 2)});
    TestTable table(defs);
    // Three seeds come from the machine's state rather than from instructions: an interrupt vector
    // in memory, a hook address and an entry added by hand.
    m.ram[5] = m.label("VECTOR");  // an interrupt vector
    m.c().hook_addr[7] = static_cast<std::int32_t>(m.label("HOOK"));
    m.c().extra_entries.push_back(m.label("EXTRA"));

    m.c().pretranslate_all();
    // Looks up the normal set without translating anything, so the check cannot create the record
    // it looks for. A missing page, index 0 and the no-block mark all count as unbound.
    auto bound_at = [&](std::uint32_t a) -> TmsModuleBlock::Entry {
        const std::uint32_t* page = m.c().m_jit_ipage[0][a >> 12];
        const std::uint32_t index = page ? page[a & 0xFFF] : 0;
        return index == 0 || index == tms_blocks::kNoBlock ? nullptr
                                                           : m.c().m_jit_blocks[index].module_entry;
    };
    for (std::size_t i = 0; i < std::size(reached); ++i) {
        EXPECT_EQ(bound_at(m.label(reached[i])), table.record(static_cast<int>(i)).entry)
            << reached[i];
    }
    EXPECT_EQ(bound_at(m.label("NONE")), nullptr) << "no seed leads there";
    // The seeding code itself has no module block, so it adds nothing to the count: exactly the 12
    // reached targets remain.
    EXPECT_EQ(m.c().pretranslated_blocks, std::size(reached));
}

// A record is published into word_entry once, when the slice loop runs it from the normal set
// at a program-RAM address that is not hooked, with publishing on and words not compared on
// every run; chaining never publishes.
TEST_F(BlockTest, WordEntryPublishing) {
    // Each row after the first changes one condition of the normal case. With 1 cycle the two-word
    // block does not fit, so the one-instruction set is used.
    struct Case {
        const char* name;
        std::uint32_t origin;
        int cycles;
        bool publish_on, hooked;
        bool published;
    };
    const Case cases[] = {
        {"normal", kCode, 5, true, false, true},
        {"publishing off", kCode, 5, false, false, false},
        {"compared on every run (outside program RAM)", 0x20000, 5, true, false, false},
        {"one-instruction set", kCode, 1, true, false, false},
        {"hooked address", kCode, 5, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_module_registry();
        Machine k;
        k.load("loop: ADDI 1, R0\nBR loop", c.origin);
        k.blocks();
        k.c().publish_word_entries = c.publish_on;
        if (c.hooked) {
            k.c().hook_addr[0] = static_cast<std::int32_t>(c.origin);
            // Returning false lets the block at the hooked address run as usual, so the row tests
            // publishing and not a skipped block.
            k.c().on_hook = [] { return false; };
            k.c().rebuild_hook_filter();
            k.c().pretranslate_on_hooks = 0;
        }
        TestTable table({{c.origin, words_at(k, c.origin, 2)}});
        k.c().execute(c.cycles);
        // Proves that the module code did run, so an unpublished record is not merely one that was
        // never reached. Both counters are added because the one-cycle row runs through the range
        // entry.
        EXPECT_GT(table.block(0).entry_runs + table.block(0).range_runs, 0);
        bool published = false;
        for (const JitBlock& rec : k.c().m_jit_blocks) published |= rec.published != 0;
        EXPECT_EQ(published, c.published);
        if (c.published && c.origin < tms_blocks::kProgramWords) {
            // Index 1 is the first record made, as 0 is reserved.
            EXPECT_EQ(word_entry_at(k.c(), c.origin), k.c().m_jit_blocks[1].chain_entry);
        }
    }
    // Chained blocks are not published: the slice loop ran `a` once, chaining the rest.
    reset_module_registry();
    Machine k;
    k.load("a: ADDI 1, R0\nBR b\nb: ADDI 1, R1\nBR a");
    k.blocks();
    const std::uint32_t b = k.label("B");
    TestTable table({{kCode, words_at(k, kCode, 2)}, {b, words_at(k, b, 2)}});
    // If b had no record yet, the slice loop would have to translate and start it itself, and it
    // would then be published like the first block.
    k.c().pretranslate_all();  // both records exist before the first run
    k.c().execute(40);
    // Without this, the second record could be unpublished simply because it never ran.
    ASSERT_GT(table.block(1).entry_runs, 1);
    const JitBlock& first = k.c().m_jit_blocks[*block_index_slot(k.c(), kCode, 0)];
    const JitBlock& second = k.c().m_jit_blocks[*block_index_slot(k.c(), b, 0)];
    EXPECT_EQ(first.published, 1);
    EXPECT_EQ(second.published, 0);
}

// Leaves a trace in R2, which the program itself does not touch, and ends the chain by returning
// null.
const void* second_part(TmsCore* c) {
    tms::ru(c, R2) += 1;
    return nullptr;
}
// Runs both words of the block at kCode from the pool, so the pool must hold them before this
// entry is called. It then returns the next function instead of null to have the host continue
// there.
const void* first_part(TmsCore* c) {
    run_words(c, kCode, pool()[0].words.data(), 0, 2, -1);
    return reinterpret_cast<const void*>(&second_part);
}

// First two blocks that jump to each other run through records, then a hook on b must break that
// chain on every round, and finally a hand-made module entry chains by returning a function.
TEST_F(BlockTest, ChainsThroughModuleAndRecordsButStopsAtHooks) {
    m.load("a: ADDI 1, R0\nBR b\nb: ADDI 1, R1\nBR a");
    m.blocks(/*stop_on_missing=*/true);
    const std::uint32_t b = m.label("B");
    TestTable table({{kCode, words_at(m, kCode, 2)}, {b, words_at(m, b, 2)}});
    m.c().execute(100);  // ten rounds of two 5-cycle blocks
    EXPECT_EQ(m.r(R0), 10u);
    EXPECT_EQ(m.r(R1), 10u);

    int hook_calls = 0;
    m.c().on_hook = [&hook_calls] {
        ++hook_calls;
        return false;
    };
    // Block a already has a chained way into b that would pass the hook by. After the filter is
    // rebuilt, each arrival at b has to go back to the slice loop, where the hook is asked.
    m.c().hook_addr[0] = static_cast<std::int32_t>(b);
    m.c().rebuild_hook_filter();
    m.c().execute(100);
    EXPECT_EQ(hook_calls, 10) << "every visit of the hooked address asked the hook";
    EXPECT_EQ(m.r(R1), 20u);
    EXPECT_EQ(m.c().pretranslated_blocks, 2u);

    // A module entry may hand the next function back; the host calls it at once.
    reset_module_registry();
    // The module block is built by hand here because its entry has to be first_part. The zero pair
    // means not bound yet.
    std::int32_t slot[2] = {};
    const std::vector<std::uint32_t> w = words_at(m, kCode, 2);
    pool()[0].words = w;
    TmsModuleBlock chained{kCode, 2, pool()[0].words.data(), &first_part, slot, nullptr, nullptr,
                           -1,    {}};
    ModuleBlockTable node{"chain", &chained, 1, nullptr, kMainLayoutFingerprint};
    register_module_table(&node);
    // The records made so far belong to the table just taken out of the registry, so they are
    // dropped before running again.
    m.c().flush_translations();
    m.c().m_pc = kCode;
    m.c().execute(6);
    // second_part ran exactly once after the block. Execution then arrives at b, where the machine
    // was told to stop on missing code.
    EXPECT_EQ(m.r(R2), 1u);
    EXPECT_EQ(m.c().stopped_pc, b) << "then stops: the table has no block at b";
}

}  // namespace

namespace {

int g_translated = 0;
// Stands in for a translator without writing any code: it counts the call, appends the record and
// returns its index, as the core expects. Because the record is marked as having no code, the
// interpreter does the work.
std::uint32_t fake_translate(TmsCore& core, JitBlock& rec, std::int32_t count, std::int32_t, bool) {
    ++g_translated;
    EXPECT_EQ(rec.words, count);
    rec.no_code = 1;  // let the interpreter run it
    rec.check_words = 1;
    core.m_jit_blocks.push_back(rec);
    return static_cast<std::uint32_t>(core.m_jit_blocks.size() - 1);
}
const TmsRuntimeTranslator kFakeTranslator = {&fake_translate, nullptr};

// The core setting is made by hand because blocks() would also turn on interpret_missing, which
// keeps the translator from being asked.
TEST_F(BlockTest, RuntimeTranslatorOnlyWithoutInterpretMissing) {
    m.load("loop: ADDI 1, R0\nBR loop");
    m.c().blocks_on = 1;
    set_tms_runtime_translator(&kFakeTranslator);
    g_translated = 0;
    m.c().execute(10);
    EXPECT_EQ(g_translated, 2) << "one record per address";
    // Two passes of 5 cycles, an add and a branch, fill the 10 cycles. The translator is not
    // called again on the second pass because the records are found.
    EXPECT_EQ(m.r(R0), 2u);

    Machine other;
    other.load("loop: ADDI 1, R0\nBR loop");
    other.blocks();  // interpret_missing: no-code records, no translation
    other.c().execute(10);
    EXPECT_EQ(g_translated, 2);
    EXPECT_EQ(other.r(R0), 2u);
    // The translator is set for the whole process and not per core, so it is taken back before
    // other tests run.
    set_tms_runtime_translator(nullptr);
    // Only the core that handed blocks to the translator has its buffer executable.
    EXPECT_EQ(kit::mapping_access(m.c().code_buffer), "rwxp");
    EXPECT_EQ(kit::mapping_access(other.c().code_buffer), "rw-p");
}

// Checks the access rights of the code buffer's mapping over the life of a core: never executable
// without a translator, and gone once the core is destroyed.
TEST_F(BlockTest, CodeBufferIsReadWriteUntilATranslatorWritesCodeAndDiesWithTheCore) {
    // Without a run-time translator nothing writes code, whatever interpret_missing says.
    for (std::uint8_t interpret : {0, 1}) {
        // Held by pointer so that the core can be destroyed in the middle of the loop body and the
        // mapping examined afterwards.
        auto core = std::make_unique<Machine>();
        core->load("loop: ADDI 1, R0\nBR loop");
        core->c().blocks_on = 1;
        core->c().interpret_missing = interpret;
        core->c().execute(10);
        EXPECT_EQ(core->r(R0), 2u);
        // Taken before the core goes away. After the reset it is used only as an address to look
        // up and is not read through.
        const void* buffer = core->c().code_buffer;
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(kit::mapping_access(buffer), "rw-p") << int(interpret);
        core.reset();
        EXPECT_EQ(kit::mapping_access(buffer), "") << "the buffer is unmapped with its core";
    }
}

}  // namespace
