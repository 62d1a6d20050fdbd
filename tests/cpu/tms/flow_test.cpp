// Program flow: branches, delay slots, repeat modes, calls, traps, and their interplay with
// interrupts; and small programs whose results are worked out by hand.

#include "tests/cpu/tms/tms_machine.h"

using namespace tmstest;
using namespace tms_reg;

namespace {

/// Places an interrupt service routine at `address` and points vector `vector` at it.
void place(Machine& m, std::uint32_t address, const std::string& source) {
    // The source is assembled for the address it will run at, so its labels resolve there. A
    // failed ASSERT_TRUE leaves this helper alone, so the calling test still goes on with nothing
    // copied.
    kit::TmsProgram p;
    std::string error;
    ASSERT_TRUE(kit::assemble_tms(source, address, &p, &error)) << error;
    for (std::size_t i = 0; i < p.words.size(); ++i) m.ram[address + i] = p.words[i];
}

}  // namespace

// R1 tells the taken case, 3 from the slots with the 100 skipped. R2 tells the untaken one, 3 from
// the slots plus the 10 that follows them.
TEST(TmsFlow, DelayedBranchRunsThreeSlotsTakenOrNot) {
    Machine m;
    m.run(R"(
        LDI 1, R0
        BNED far           ; Z clear after LDI 1: taken
        ADDI 1, R1
        ADDI 1, R1
        ADDI 1, R1
        ADDI 100, R1       ; skipped
    far: CMPI 0, R7        ; Z set
        BNED never         ; not taken: the three slots still run
        ADDI 1, R2
        ADDI 1, R2
        ADDI 1, R2
        ADDI 10, R2        ; the fourth continues
        IDLE
    never: IDLE
    )");
    EXPECT_EQ(m.r(R1), 3u);
    EXPECT_EQ(m.r(R2), 13u);
}

TEST(TmsFlow, DelayedBranchToARegisterHoldingAllOnes) {
    // The target 0xFFFFFFFF is a target like any other: whether the branch is taken is its own
    // flag, not a value of the target.
    Machine m;
    // The first step runs LDI and the second runs BUD together with its three slots, so two steps
    // are enough to reach the target. The fourth ADDI would show up as 103.
    m.load("LDI -1, R1\nBUD R1\nADDI 1, R0\nADDI 1, R0\nADDI 1, R0\nADDI 100, R0");
    m.c().step_one();
    m.c().step_one();
    EXPECT_EQ(m.r(R0), 3u);
    EXPECT_EQ(m.c().m_pc, 0xFFFFFFFFu);
    // Not taken, the slots run and the next word follows.
    m.load("LDI -1, R1\nCMPI 0, R7\nBNED R1\nADDI 1, R0\nADDI 1, R0\nADDI 1, R0");
    // R0 is cleared so the second count starts from zero. CMPI sets Z after the LDI, which makes
    // BNED fail; the program is six words long, hence kCode + 6.
    m.r(R0) = 0;
    for (int i = 0; i < 3; ++i) m.c().step_one();
    EXPECT_EQ(m.r(R0), 3u);
    EXPECT_EQ(m.c().m_pc, kCode + 6);
}

TEST(TmsFlow, BranchesInDelaySlotsLeadingBackDoNotNestWithoutEnd) {
    // A plain branch in a delay slot returns to the delayed branch, whose slots do the same:
    // every round nests another delay-slot runner unless their depth is bounded.
    Machine m;
    m.load(R"(
    loop: BRD loop
        NOP
        BR loop
        NOP
    )");
    // The budget has to be used up and the call has to return. The depth must be back at zero, or
    // a later delayed branch would start with part of its nesting allowance gone, and the program
    // counter must still lie within the four words of the loop.
    EXPECT_GE(m.c().execute(1000), 1000);
    EXPECT_EQ(m.c().delay_depth, 0);
    EXPECT_GE(m.c().m_pc, kCode);
    EXPECT_LE(m.c().m_pc, kCode + 3);
}

TEST(TmsFlow, DecrementAndBranch) {
    // The count is the low 24 bits of the register. From 0 it wraps to 0xFFFFFF, which is negative
    // in 24 bits, so the loop ends; 1 becomes 0, which still branches. In 0x12000005 the top byte
    // survives the decrement.
    struct Case {
        std::uint32_t ar0, ar0_after;
        bool taken;
    } cases[] = {{0, 0x00FFFFFF, false}, {0x12000005, 0x12000004, true}, {1, 0, true}};
    for (const Case& k : cases) {
        Machine m;
        m.r(AR0) = k.ar0;
        m.exec1("x: DBU AR0, 0x150");
        EXPECT_EQ(m.r(AR0), k.ar0_after);
        EXPECT_EQ(m.c().m_pc, k.taken ? 0x150u : kCode + 1) << std::hex << k.ar0;
    }
    Machine m;
    m.r(AR3) = 5;
    // Z makes NE false, so the branch falls through although the count, 4, is not negative.
    m.st() = tms::ST_Z;
    m.exec1("DBNE AR3, 0x150");
    EXPECT_EQ(m.r(AR3), 4u) << "a false condition still decrements";
    EXPECT_EQ(m.c().m_pc, kCode + 1);
}

// The slots also run on the pass that does not branch, so a start value of 4 gives five passes:
// AR1 goes 3, 2, 1, 0 and then wraps. The first slot steps R1 through 1 to 5 and the second adds
// it to R0, giving 15.
TEST(TmsFlow, LoopOnDelayedBranchAndDbcond) {
    Machine m;
    // Sum 1..5 with DBcondD, one slot doing the work.
    m.run(R"(
        LDI 4, AR1
        LDI 0, R0
        LDI 0, R1
    loop: DBUD AR1, loop
        ADDI 1, R1
        ADDI R1, R0
        NOP
        IDLE
    )");
    EXPECT_EQ(m.r(R0), 15u);
    EXPECT_EQ(m.r(R1), 5u);
    EXPECT_EQ(m.r(AR1), 0x00FFFFFFu);
}

// Each part of the path adds its own decimal digit to R0: 1 in f, 100 in g, 10 back in f and 1000
// back in the main program. A lost or repeated return would change a digit of 1111.
TEST(TmsFlow, CallChainAndReturns) {
    Machine m;
    m.run(R"(
        LDI 0x4000, SP
        CALL f
        ADDI 1000, R0
        IDLE
    f:  ADDI 1, R0
        CALLU g
        ADDI 10, R0
        RETSU
    g:  LDI SP, R5         ; two return addresses stacked
        ADDI 100, R0
        RETSU
    )");
    EXPECT_EQ(m.r(R0), 1111u);
    // The stack grows upwards and SP points at the last word pushed, so two calls from 0x4000
    // leave 0x4002.
    EXPECT_EQ(m.r(R5), 0x4002u);
    EXPECT_EQ(m.r(SP), 0x4000u);
    EXPECT_EQ(m.ram[0x4001], kCode + 2) << "CALL pushes the address after itself";
}

TEST(TmsFlow, TrapAndItsReturn) {
    Machine m;
    m.ram[0x23] = 0x180;  // TRAP 3 goes through the word at 0x23
    // The routine copies ST to R6 first, so the state on entry can be checked after the return has
    // changed it. R1 ends at 8 when the routine adds its 7 and execution resumes after the trap to
    // add 1.
    place(m, 0x180, "LDI ST, R6\n ADDI 7, R1\n RETIU\n");
    const int used = m.run(R"(
        LDI 0x4000, SP
        OR 0x2000, ST
        TRAPU 3
        ADDI 1, R1
        IDLE
    )");
    EXPECT_EQ(m.r(R1), 8u);
    EXPECT_EQ(m.r(R6) & tms::ST_GIE, 0u) << "the trap clears GIE";
    EXPECT_EQ(m.st() & tms::ST_GIE, tms::ST_GIE) << "RETI sets it again";
    EXPECT_EQ(used, 10000);
}

TEST(TmsFlow, RptbRunsTheBlockCountPlusOneTimes) {
    // A count of 0 still runs the block once, giving 11, and a count of 2 gives 33. RC is set from
    // outside because the program itself never loads it.
    for (std::uint32_t count : {0u, 2u}) {
        Machine m;
        m.load(R"(
            LDI 0, R0
            RPTB end
            ADDI 1, R0
        end: ADDI 10, R0
            IDLE
        )");
        m.r(RC) = count;
        m.c().execute(1000);
        EXPECT_EQ(m.r(R0), 11 * (count + 1)) << count;
        // The repeat mode flag must be off after the last pass, or reaching the end address again
        // could loop once more.
        EXPECT_EQ(m.st() & tms::ST_RM, 0u);
    }
}

// RC holds 15 for 16 words. The word after the destination, at 0x3010, must stay zero, which
// catches a seventeenth pass.
TEST(TmsFlow, BlockCopyUnderRptb) {
    Machine m;
    for (int i = 0; i < 16; ++i) m.ram[0x2000 + i] = 0x100 + i;
    m.run(R"(
        LDI 0x2000, AR0
        LDI 0x3000, AR1
        LDI 15, RC
        RPTB last
        LDI *AR0++, R0
    last: STI R0, *AR1++
        IDLE
    )");
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.ram[0x3000 + i], 0x100u + i) << i;
    EXPECT_EQ(m.ram[0x3010], 0u);
}

TEST(TmsFlow, RptsRunsThreeTimesAndHoldsAnInterruptToTheEnd) {
    Machine m;
    m.ram[1] = 0x180;
    place(m, 0x180, "LDI R0, R7\n RETIU\n");
    m.load(R"(
        LDI 0x4000, SP
        LDI 1, IE
        OR 0x2000, ST
        RPTS 2
        ADDI 1, R0
        ADDI 100, R0
        IDLE
    )");
    // Three setup instructions cost one cycle each, RPTS costs four and one repetition costs one,
    // so the slice ends with the repeat under way.
    m.c().execute(3 + 4 + 1);  // the setup, RPTS and the first repetition
    EXPECT_EQ(m.r(R0), 1u);
    // The line is raised and dropped before the processor runs again, so the request must be
    // remembered rather than sampled later. The routine copies R0 to R7: 3 means it ran after the
    // third repetition and before the ADDI 100.
    m.c().set_irq_line(0, 1);
    m.c().set_irq_line(0, 0);
    m.c().execute(1000);
    EXPECT_EQ(m.r(R7), 3u) << "taken right after the last repetition";
    EXPECT_EQ(m.r(R0), 103u);
}

// The request is already pending when the first slot sets IE. Entering there would save an address
// inside the slots, and the return would then run on past them and lose the branch. R1 of 2 shows
// that the remaining slots ran and the 100 was skipped.
TEST(TmsFlow, InterruptDueInDelaySlotsReturnsToTheTarget) {
    Machine m;
    m.ram[1] = 0x180;
    place(m, 0x180, "ADDI 1, R5\n RETIU\n");
    m.run(R"(
        LDI 0x4000, SP
        OR 0x2000, ST
        LDI 1, IF
        BRD target
        LDI 1, IE          ; enables the pending interrupt inside the slots
        ADDI 1, R1
        ADDI 1, R1
        ADDI 100, R1
    target: LDI SP, R2
        IDLE
    )");
    EXPECT_EQ(m.r(R1), 2u);
    EXPECT_EQ(m.r(R5), 1u);
    EXPECT_EQ(m.ram[0x4001], m.label("TARGET")) << "return address is the branch target";
}

TEST(TmsFlow, RetiTakesAPendingInterruptAtOnce) {
    Machine m;
    m.ram[2] = 0x190;
    place(m, 0x190, "ADDI 1, R6\n RETIU\n");
    // The stack is built by hand with 0x300 as the return address, and bit 1 is both pending and
    // enabled, which selects the vector at word 2. RETIU pops 0x300 and turns interrupts on, so
    // the entry pushes 0x300 back into the same cell.
    m.r(SP) = 0x4001;
    m.ram[0x4001] = 0x300;
    m.r(IE) = 2;
    m.r(IF) = 2;
    m.exec1("RETIU");
    EXPECT_EQ(m.c().m_pc, 0x190u);
    EXPECT_EQ(m.ram[0x4001], 0x300u) << "the new entry pushed the popped return address";
}

TEST(TmsPrograms, FloatDotProduct) {
    Machine m;
    // The products are 3, -1, 1 and -3, which add up to zero. These values are exact in the short
    // format, so the result can be compared without a tolerance.
    const double a[4] = {1.5, -2.0, 0.25, 3.0}, b[4] = {2.0, 0.5, 4.0, -1.0};
    for (int i = 0; i < 4; ++i) {
        m.ram[0x2000 + i] = double_to_tms_short(a[i]);
        m.ram[0x2100 + i] = double_to_tms_short(b[i]);
    }
    m.run(R"(
        LDI 0x2000, AR0
        LDI 0x2100, AR1
        LDF 0.0, R0
        LDI 3, RC
        RPTB acc
        MPYF3 *AR0++, *AR1++, R1
    acc: ADDF R1, R0
        STF R0, @0x2200
        IDLE
    )");
    EXPECT_EQ(reg_value(m.c(), R0), 3.0 - 1.0 + 1.0 - 3.0);
    EXPECT_EQ(m.ram[0x2200], double_to_tms_short(0.0));
}

TEST(TmsPrograms, ParallelLoadStorePipeline) {
    // Scale a vector by 2 with MPYF3 || STF: each step stores the previous product.
    Machine m;
    for (int i = 0; i < 4; ++i) m.ram[0x2000 + i] = double_to_tms_short(i + 1.0);
    // The first product is made before the loop, three passes each store one and make the next,
    // and the final STF stores the fourth. The parallel store must see R0 from before the
    // multiply; otherwise the output would start at 4 instead of 2.
    m.run(R"(
        LDI 0x2000, AR0
        LDI 0x3000, AR1
        LDF 2.0, R4
        MPYF3 R4, *AR0++, R0
        LDI 2, RC
        RPTB step
    step: MPYF3 *AR0++, R4, R0 || STF R0, *AR1++
        STF R0, *AR1++
        IDLE
    )");
    for (int i = 0; i < 4; ++i) {
        TmsRegister r;
        tms::mem_to_float(&r, m.ram[0x3000 + i]);
        EXPECT_EQ(tms_to_double(&r), 2.0 * (i + 1)) << i;
    }
}

// A branch, call or trap is charged in full when taken and one cycle when its condition fails. Low
// power multiplies the charge by 16, so 4 becomes 64 and 5 becomes 80.
TEST(TmsFlow, CycleCharges) {
    struct Case {
        const char* text;
        bool lopower;
        int cycles;
    } cases[] = {
        {"BR 0x200", false, 4},
        {"BU 0x200", false, 4},
        {"BEQ 0x200", false, 1},
        {"CALL 0x200", false, 4},
        {"CALLEQ 0x200", false, 1},
        {"RPTB 0x200", false, 4},
        {"RPTS 5", false, 4},
        {"TRAPU 1", false, 5},
        {"RETSU", false, 4},
        {"DBU AR0, 0x200", false, 4},
        {"BRD 0x200\n NOP\n NOP\n NOP", false, 4},
        {"BNED 0x200\n NOP\n NOP\n NOP", false, 4},  // Z clear: taken, still 4
        {"ADDI3 R0, R1, R2", false, 1},
        {"BR 0x200", true, 64},
        {"TRAPU 1", true, 80},
        {"ADDI 1, R0", true, 16},
    };
    for (const Case& k : cases) {
        Machine m;
        // SP points into RAM for the calls, the trap and the return, and AR0 of 5 lets DBU take
        // its branch.
        m.r(SP) = 0x4000;
        m.r(AR0) = 5;
        m.c().m_is_lopower = k.lopower;
        m.exec1(k.text);
        // The cycle counter runs down, so the cost is its negated value.
        EXPECT_EQ(-m.c().m_icount, k.cycles) << k.text << (k.lopower ? " (low power)" : "");
    }
}
