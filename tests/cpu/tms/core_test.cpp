// The core record's layout, memory access, reset, the slice loop, interrupts and hooks.

#include "tests/cpu/tms/tms_machine.h"

#include <cstdio>

using namespace tmstest;
using namespace tms_reg;

TEST(TmsLayout, FingerprintOfTheFixedLayout) {
    // A module built against another layout must not bind: this pins the record as modules
    // see it. The text is built from the record's own offsets.
    EXPECT_EQ(tms_layout_fingerprint(), 0x408C7560u);
    const std::string text = tms_layout_text();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "\tstatic_assert(offsetof(D, m_pc) == 71012, \"the core's layout: m_pc\");\n");
    // Each field gives one line, so a field added to or dropped from the text changes this count
    // as well as the fingerprint.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
}

TEST(TmsCoreRecord, ConstructorDefaults) {
    Machine m;
    TmsCore& c = m.c();
    EXPECT_EQ(c.hook_addr[0], -1);
    EXPECT_EQ(c.hook_addr[79], -1);
    EXPECT_EQ(c.natives_on, 1);
    EXPECT_EQ(c.inline_on, 1);
    EXPECT_EQ(c.publish_word_entries, 1);
    EXPECT_EQ(c.use_module, 1);
    EXPECT_EQ(c.pretranslate_on_hooks, 1);
    EXPECT_EQ(c.blocks_on, 0);
    EXPECT_EQ(c.stop_on_missing, 0);
    EXPECT_EQ(c.chip_type, 1);
    EXPECT_EQ(c.m_bus, &m.bus);
    EXPECT_EQ(c.code_buffer, nullptr);
    EXPECT_FALSE(c.on_hook);
    // An unset on_hook throws instead of declining, so assign it before a slot that calls it is
    // given an address.
    EXPECT_THROW(c.on_hook(), std::bad_function_call);
}

TEST(TmsMemory, StoreRuleAdvancesCodePageGenerations) {
    Machine m;
    TmsCore& c = m.c();
    // With 4096 words a page, 0x1005 lies in page 1. That page is not marked as code yet, so the
    // store changes the RAM and leaves the generation alone.
    tms::store_word(&c, 0x1005, 7);
    EXPECT_EQ(c.m_jit_pagegen[1], 0) << "not a code page";
    EXPECT_EQ(m.ram[0x1005], 7u);
    c.m_jit_codepage[1] = 1;
    c.m_jit_pagegen[1] = -1;
    tms::store_word(&c, 0x1005, 8);
    EXPECT_EQ(c.m_jit_pagegen[1], 1) << "-1 advances past 0 to 1";
    // Through the callback (page 0x800 is unmapped) the rule applies all the same.
    c.m_jit_codepage[0x800] = 1;
    // 0x1800123 cut to 24 bits is 0x800123, in page 0x800. The device callback gets the cut
    // address, and the generation is indexed by the cut page too.
    tms::store_word(&c, 0x1800123, 9);  // cut to 24 bits
    EXPECT_EQ(c.m_jit_pagegen[0x800], 1);
    ASSERT_EQ(m.device_writes.size(), 1u);
    EXPECT_EQ(m.device_writes[0].first, 0x800123u);
}

// Push increments SP before it stores: 0xFFFFFF becomes 0x1000000, whose low 24 bits address word
// 0. SP keeps the carry, so the pop reads the same word and its decrement restores the old value.
TEST(TmsMemory, PushWrapsTheAddressNotSp) {
    Machine m;
    m.r(SP) = 0xFFFFFF;
    tms::push_word(&m.c(), 0x55);
    EXPECT_EQ(m.ram[0], 0x55u);
    EXPECT_EQ(m.r(SP), 0x1000000u);
    EXPECT_EQ(tms::pop_word(&m.c()), 0x55u);
    EXPECT_EQ(m.r(SP), 0xFFFFFFu);
}

TEST(TmsSlice, StoppedCoreAndStopOnMissing) {
    Machine m;
    m.ram[0] = 0x123;
    m.c().reset();
    m.c().stop_on_missing = 1;
    // The core halts at 0x123, the address reset took from word 0, yet still reports the whole
    // slice as used. Once stopped it gives up later slices whole as well, so a caller counting
    // cycles keeps moving.
    EXPECT_EQ(m.c().execute(500), 500);
    EXPECT_EQ(m.c().stopped, 1);
    EXPECT_EQ(m.c().stopped_pc, 0x123u);
    EXPECT_EQ(m.c().execute(77), 77);
    EXPECT_EQ(m.c().m_icount, 0);
}

TEST(TmsSlice, ResetFetchesTheVectorAndKeepsOtherRegisters) {
    Machine m;
    m.ram[0] = 0x4567;
    m.r(R3) = 99;
    m.st() = 0x2000;
    m.r(IE) = 5;
    // Asserted before the reset and never released: reset rebuilds IF from the lines, here 1 << 2
    // = 4, while ST and IE go to 0.
    m.c().set_irq_line(2, 1);
    m.c().reset();
    EXPECT_EQ(m.c().m_pc, 0x4567u);
    EXPECT_EQ(m.r(R3), 99u);
    EXPECT_EQ(m.st(), 0u);
    EXPECT_EQ(m.r(IE), 0u);
    EXPECT_EQ(m.r(IF), 4u) << "IF follows the asserted external line";
    EXPECT_EQ(m.c().flush_request, 1);
}

TEST(TmsSlice, ExecuteChargesOneCyclePerWordAndOverruns) {
    Machine m;
    m.load("loop: ADDI 1, R0\n BR loop\n");
    // 1 + (1 + 3) per pair: the third pair starts with 2 cycles left and overruns by 3.
    const int used = m.c().execute(12);
    // The slice ends only between instructions. Two pairs use 10 cycles, the third ADDI leaves 1
    // and its BR takes 4, so m_icount ends at -3 and execute returns 12 + 3 = 15.
    EXPECT_EQ(used, 15);
    EXPECT_EQ(m.r(R0), 3u);
}

TEST(TmsSlice, LopowerChargesFromTheNextInstructionOn) {
    Machine m;
    m.load("LOPOWER\n ADDI 1, R0\n ADDI 1, R0\n ADDI 1, R0\n ADDI 1, R0\n");
    // 1 for LOPOWER, then 16 for each ADDI: the second one uses up the slice.
    EXPECT_EQ(m.c().execute(33), 33);
    EXPECT_EQ(m.r(R0), 2u);
    EXPECT_EQ(m.c().m_pc, kCode + 3);
}

TEST(TmsSlice, FetchFollowsThePageTablesAcrossPages) {
    Machine m;
    // Page 1 maps a buffer of its own; the RAM behind page 0 runs on with other words, which
    // a fetch that kept page 0's pointer would read.
    std::vector<std::uint32_t> page1(TmsBus::kPageWords, 0);
    m.bus.read_page[1] = page1.data();
    kit::TmsProgram program;
    std::string error;
    ASSERT_TRUE(kit::assemble_tms(" ADDI 1, R0\n ADDI 1, R0\n LDI 7, R1\n BR 0x3000\n", 0xFFE,
                                  &program, &error))
        << error;
    // The four words assembled for 0xFFE are split by hand: two end page 0 and two start page 1's
    // own buffer.
    m.ram[0xFFE] = program.words[0];
    m.ram[0xFFF] = program.words[1];
    page1[0] = program.words[2];
    page1[1] = program.words[3];
    // This decoy is what a stale page pointer would run into; R1 would then be 9 and not 7.
    m.ram[0x1000] = word_of("LDI 9, R1", 0x1000);
    m.ram[0x3000] = word_of("LDI 5, R2", 0x3000);
    m.ram[0x3001] = word_of("IDLE", 0x3001);
    m.ram[0] = 0xFFE;
    m.c().reset();
    m.c().execute(100);
    EXPECT_EQ(m.r(R0), 2u);
    EXPECT_EQ(m.r(R1), 7u);
    EXPECT_EQ(m.r(R2), 5u);
    // IDLE sits at 0x3001, and PC has already moved past it.
    EXPECT_EQ(m.c().m_pc, 0x3002u);
}

TEST(TmsSlice, IllegalWordCostsOneCycle) {
    Machine m;
    // The top 11 bits of a word select its slot: 0x1E000000 >> 21 is 0x0F0 and 0x0C800000 >> 21 is
    // 0x064. Both hold the illegal handler, which costs a cycle and changes no register here.
    m.load(".word 0x1E000000\n .word 0x0C800000\n IDLE\n");
    EXPECT_EQ(op_table[0x0F0], &tms::illegal);
    // One cycle: a budget of one ends right after it.
    EXPECT_EQ(m.c().execute(1), 1);
    EXPECT_EQ(m.c().m_pc, kCode + 1);
    EXPECT_EQ(m.c().m_icount, 0);
    EXPECT_EQ(m.c().execute(1), 1);
    EXPECT_EQ(m.c().m_pc, kCode + 2);
    EXPECT_EQ(m.r(R0), 0u);
}

TEST(TmsSlice, UnimplementedWordReportsOnceAndEndsTheSlice) {
    Machine m;
    m.load("LDFI @0x10, R0\n ADDI 1, R1\n LDFI @0x10, R0\n ADDI 1, R1\n IDLE\n");
    testing::internal::CaptureStderr();
    m.c().execute(1000);
    EXPECT_EQ(m.c().m_pc, kCode + 1);
    EXPECT_EQ(m.c().unimplemented_reported, 1);
    // This slice resumes at the ADDI, runs it, and ends at the second LDFI, two words further on.
    m.c().execute(1000);
    EXPECT_EQ(m.c().m_pc, kCode + 3) << "the second ends the slice too";
    const std::string out = testing::internal::GetCapturedStderr();
    // One line for two such words, since unimplemented_reported mutes the second. The tbl value is
    // the slot, 0x07A00010 >> 21 = 0x03D.
    EXPECT_EQ(out, "Unimplemented op @ 000100: 07A00010 (tbl=03D)\n");
}

TEST(TmsSlice, UnimplementedWordPrintsTheTraceWhileTracing) {
    Machine m;
    m.load("BR next\n next: SWI\n IDLE\n");
    m.c().trace_on = 1;
    testing::internal::CaptureStderr();
    m.c().execute(100);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("  J 000000 -> 000100\n"), std::string::npos) << out;
    // SWI is the word at 0x101. The trace prints PC, which is already 0x102, while the report
    // names the word's own address.
    EXPECT_NE(out.find("  now at 000102"), std::string::npos) << out;
    EXPECT_NE(out.find("Unimplemented op @ 000101: 66000000 (tbl=330)\n"), std::string::npos);
}

TEST(TmsInterrupts, TakenAndLeftWithReti) {
    Machine m;
    m.ram[2] = 0x180;  // vector of IF bit 1 (INT1)
    m.load(R"(
        LDI 0x4000, SP
        LDI 2, IE
        OR 0x2000, ST
        LDI 5, R0
        LDI 6, R1
        IDLE
        .word 0,0,0,0,0,0,0,0,0,0
    )");
    std::string error;
    kit::TmsProgram isr;
    ASSERT_TRUE(kit::assemble_tms("ADDI 100, R2\n RETIU\n", 0x180, &isr, &error)) << error;
    for (std::size_t i = 0; i < isr.words.size(); ++i) m.ram[0x180 + i] = isr.words[i];
    // Three one-cycle instructions fill this slice exactly, so GIE and IE are set before the line
    // is pulsed.
    m.c().execute(3);  // SP, IE, ST
    m.c().set_irq_line(1, 1);
    // The release leaves the flag latched in IF, so the interrupt is still taken in the next
    // slice. As the line is no longer asserted, the flag stays clear once taken.
    m.c().set_irq_line(1, 0);
    m.c().execute(100);
    EXPECT_EQ(m.r(R2), 100u);
    EXPECT_EQ(m.r(R0), 5u);
    EXPECT_EQ(m.r(R1), 6u);
    EXPECT_EQ(m.r(IF) & 2, 0u) << "the flag was cleared when taken";
    EXPECT_EQ(m.st() & tms::ST_GIE, tms::ST_GIE);
    // RETIU pops the pushed return address and sets GIE again, so the two loads that were held up
    // run with the stack level.
    EXPECT_EQ(m.r(SP), 0x4000u);
}

TEST(TmsInterrupts, HeldWhileGieClearThenTakenWhenStWritten) {
    Machine m;
    m.ram[1] = 0x180;
    m.ram[0x180] = word_of("IDLE", 0x180);
    m.load("LDI 0x4000, SP\n LDI 1, IE\n NOP\n OR 0x2000, ST\n ADDI 1, R0\n IDLE\n");
    m.c().execute(2);
    m.c().set_irq_line(0, 1);
    m.c().execute(1);  // NOP: GIE still clear
    EXPECT_EQ(m.c().m_pc, kCode + 3);
    EXPECT_EQ(m.r(IF) & 1, 1u);
    m.c().execute(1);  // the write of ST takes it at once
    EXPECT_EQ(m.c().m_pc, 0x180u);
    // Push increments SP first, so the return address lands at 0x4001 and not at 0x4000.
    EXPECT_EQ(m.ram[0x4001], kCode + 4) << "return address after the OR";
    EXPECT_EQ(m.r(IF) & 1, 1u) << "INT0 still asserted sets its flag again";
}

TEST(TmsInterrupts, WritesOfIeAndIfTakeADueInterruptAtOnceAndOthersDoNot) {
    struct Case {
        const char* write;
        bool taken;
    };
    // INT0 is asserted by a hook just before the write, so only the write can take it.
    for (const Case& k : {Case{"LDI 1, IE", true}, Case{"OR 1, IF", true}, Case{"LDI 1, RC", false},
                          Case{"LDI 1, RE", false}, Case{"LDI 0x4002, SP", false}}) {
        Machine m;
        m.ram[1] = 0x180;
        m.ram[0x180] = word_of("IDLE", 0x180);
        m.load(std::string("LDI 0x4000, SP\n OR 0x2000, ST\n LDI 1, IE\n ") + k.write +
               "\n ADDI 1, R0\n IDLE\n");
        // The hook sits on the fourth word, the write under test. It returns false so the write
        // still runs, by which time GIE, IE and IF are all set.
        m.c().hook_addr[0] = static_cast<std::int32_t>(kCode + 3);
        m.c().on_hook = [&] {
            m.c().set_irq_line(0, 1);
            return false;
        };
        m.c().rebuild_hook_filter();
        // Four one-cycle words end the slice right after the write. PC is then at the vector's
        // target if the write itself took the interrupt, and at the ADDI if it did not.
        m.c().execute(4);
        EXPECT_EQ(m.c().m_pc, k.taken ? 0x180u : kCode + 4) << k.write;
    }
}

TEST(TmsInterrupts, LinesFlagsAndTheMovableVectorTable) {
    Machine m;
    m.c().set_irq_line(0, 1);
    m.c().set_irq_line(0, 0);
    EXPECT_EQ(m.r(IF), 1u) << "releasing INT0 keeps its flag";
    EXPECT_EQ(m.c().irq_lines, 0);
    m.c().set_irq_line(9, 1);
    EXPECT_EQ(m.r(IF), 0x201u) << "internal lines set their flag once";
    m.r(IF) = 0;
    m.c().set_irq_line(9, 7);  // any state but 1 releases
    EXPECT_EQ(m.r(IF), 0u);

    // Chip type 2 takes its vectors from IF bits 16-31 (vector table address bits 8-23).
    TmsCore c2(&m.bus, 2, 0);
    c2.m_r[SP].mantissa = 0x4000;
    // The high half, 0x0010, moved to address bits 8-23 gives 0x1000, so trap 3 reads its vector
    // from 0x1003.
    c2.m_r[IF].mantissa = 0x00100000;  // table at 0x1000
    m.ram[0x1003] = 0x777;
    c2.take_trap(3);
    EXPECT_EQ(c2.m_pc, 0x777u);
    // Taking the trap charges 4 cycles, here from an m_icount of 0.
    EXPECT_EQ(c2.m_icount, -4);
}

TEST(TmsInterrupts, ExecuteZeroServesRequestsAndMayTakeAnInterrupt) {
    Machine m;
    m.ram[1] = 0x200;
    m.load("IDLE\n");
    m.r(SP) = 0x4000;
    m.r(IE) = 1;
    m.st() = tms::ST_GIE;
    m.c().set_irq_line(0, 1);
    // Even with no budget the due interrupt is taken before IDLE can run. Its 4 cycles are all
    // overrun, so execute(0) returns 4.
    EXPECT_EQ(m.c().execute(0), 4);
    EXPECT_EQ(m.c().m_pc, 0x200u);
}

TEST(TmsInterrupts, IdleWokenByInterrupt) {
    Machine m;
    m.ram[4] = 0x180;  // INT3
    m.ram[0x180] = word_of("ADDI 1, R5", 0x180);
    m.ram[0x181] = word_of("RETIU", 0x181);
    m.load("LDI 0x4000, SP\n LDI 8, IE\n IDLE\n ADDI 1, R6\n IDLE\n");
    // IDLE gives up what is left of the slice, so the call reports exactly its budget.
    EXPECT_EQ(m.c().execute(100), 100);
    EXPECT_EQ(m.c().idling, 1);
    EXPECT_EQ(m.c().execute(100), 100) << "idle slices give up at once";
    m.c().set_irq_line(3, 1);
    m.c().set_irq_line(3, 0);
    // The interrupt returns to the word after IDLE, so ADDI 1, R6 runs once and the second IDLE
    // puts the core back to sleep.
    m.c().execute(100);
    EXPECT_EQ(m.r(R5), 1u);
    EXPECT_EQ(m.r(R6), 1u);
    EXPECT_EQ(m.c().idling, 1);
}

TEST(TmsHooks, DecliningAndTakingOver) {
    Machine m;
    m.load("start: ADDI 1, R0\n ADDI 1, R1\n IDLE\n");
    TmsCore& c = m.c();
    int calls = 0;
    c.on_hook = [&] {
        ++calls;
        return false;  // declines: the code at the address runs
    };
    c.hook_addr[5] = static_cast<std::int32_t>(kCode);
    c.hook_addr[6] = static_cast<std::int32_t>(kCode + 1);
    c.hook_kind[6] = 0;
    // Rebuild the filter after changing hook addresses. It also raises hooks_changed, which the
    // next slice serves and clears.
    c.rebuild_hook_filter();
    EXPECT_EQ(c.hooks_changed, 1);
    c.execute(100);
    EXPECT_EQ(c.hooks_changed, 0) << "served at the start of the slice";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(m.r(R0), 1u);
    EXPECT_EQ(m.r(R1), 1u);

    // A hook that takes over skips the code at its address.
    m.load("start: ADDI 1, R0\n ADDI 1, R1\n IDLE\n");
    m.r(R0) = m.r(R1) = 0;
    // Taking over means standing in for the code: move PC past it, charge its cycle, then return
    // true. Both slots are still set, so the call at the second address declines and that ADDI
    // runs.
    c.on_hook = [&] {
        if (c.m_pc == kCode) {
            c.m_pc += 1;
            c.m_icount -= 1;
            return true;
        }
        return false;
    };
    c.execute(100);
    EXPECT_EQ(m.r(R0), 0u);
    EXPECT_EQ(m.r(R1), 1u);
}

TEST(TmsHooks, LowerSlotWinsAndANativeWithoutItsCyclesDeclines) {
    Machine m;
    m.load("ADDI 1, R0\n IDLE\n");
    TmsCore& c = m.c();
    int calls = 0;
    c.on_hook = [&] { return ++calls, false; };
    c.hook_addr[3] = static_cast<std::int32_t>(kCode);
    c.hook_kind[3] = 2;  // CPYMAT costs 25 cycles: with 10 left it declines, so the code runs
    c.hook_addr[9] = static_cast<std::int32_t>(kCode);
    c.rebuild_hook_filter();
    c.execute(10);
    // When slot 3 declines, the hook is not passed on to slot 9, whose on_hook would have counted
    // a call.
    EXPECT_EQ(calls, 0) << "slot 3 is the one that acts";
    EXPECT_EQ(m.r(R0), 1u);
    // The filter is indexed by the low 12 bits, so 0x100 and 0x1100 share an entry: a set entry
    // means the address may be hooked, not that it is.
    EXPECT_EQ(c.hook_filter[kCode & 0xFFF], 1);
}

TEST(TmsSpecial, BkMaskAndXfPins) {
    struct Case {
        std::uint32_t bk, mask;
    } cases[] = {{0x50, 0x7F}, {1, 1}, {0, 0}, {8, 15}, {6, 7}};
    // The mask sets every bit from BK's highest set bit down: 0x50 gives 0x7F and 6 gives 7. An
    // exact power of two takes its own bit too, so 8 gives 15, not 7.
    for (const Case& k : cases) {
        Machine m;
        m.r(BK) = k.bk;
        m.c().update_special(BK);
        EXPECT_EQ(m.c().bk_mask, k.mask) << k.bk;
    }
    Machine m;
    std::vector<int> xf0, xf1;
    m.c().on_xf0 = [&](int v) { xf0.push_back(v); };
    m.c().on_xf1 = [&](int v) { xf1.push_back(v); };
    // For XF0, bit 1 makes the pin an output and bit 2 is its level: 0x06 reports 1, 0x02 reports
    // 0, and 0x04 without bit 1 reports nothing. 0x60 does the same for XF1 with bits 5 and 6.
    for (std::uint32_t iof : {0x06u, 0x02u, 0x04u, 0x60u}) {
        m.r(IOF) = iof;
        m.c().update_special(IOF);
    }
    EXPECT_EQ(xf0, (std::vector<int>{1, 0}));
    EXPECT_EQ(xf1, (std::vector<int>{1}));
}

TEST(TmsTrace, DumpFoldsRepeatedJumps) {
    Machine m;
    m.load("a: BR b\n NOP\n b: BR a\n");
    m.c().trace_on = 1;
    m.c().execute(50);
    testing::internal::CaptureStderr();
    m.c().dump_jump_trace(20);
    const std::string out = testing::internal::GetCapturedStderr();
    // The first entry is the jump into the program from trace_last 0; then the loop repeats.
    EXPECT_NE(out.find("  J 000100 -> 000102\n  J 000102 -> 000100\n    ... "), std::string::npos)
        << out;
    // Once the count of repeats is printed the pair must not be listed again, however many rounds
    // the 50 cycles held.
    EXPECT_EQ(out.find("  J 000100 -> 000102", out.find("more times")), std::string::npos);
    EXPECT_NE(out.find("  now at "), std::string::npos);
}
