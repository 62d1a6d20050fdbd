// Assembled programs on the interpreter, with results worked out by hand. Each program also runs
// through the block loop (no module: every address a no-code record for the interpreter), and
// both runs must end in the same state.

#include "sound/adsp_core.h"
#include "sound/adsp_interpreter_private.h"
#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Setup = std::function<void(kit::AdspTestMachine&)>;

struct Runs {
    std::unique_ptr<kit::AdspTestMachine> interpreted = std::make_unique<kit::AdspTestMachine>();
    std::unique_ptr<kit::AdspTestMachine> blocks = std::make_unique<kit::AdspTestMachine>();
    int used = 0;
};

// Runs `source` for `cycles` on the interpreter loop and on the block loop; checks they agree.
Runs run_both(const std::string& source, int cycles, const Setup& setup = nullptr) {
    reset_sound_registry();
    Runs r;
    std::string error;
    EXPECT_TRUE(r.interpreted->load(source, &error)) << error;
    EXPECT_TRUE(r.blocks->load(source, &error)) << error;
    r.interpreted->core->blocks_on = 0;
    if (setup) {
        setup(*r.interpreted);
        setup(*r.blocks);
    }
    r.used = r.interpreted->core->execute(cycles);
    EXPECT_EQ(r.blocks->core->execute(cycles), r.used);
    EXPECT_EQ(kit::adsp_state_difference(*r.interpreted, *r.blocks), "");
    EXPECT_EQ(r.interpreted->core->m_code_buffer, nullptr);  // the interpreter loop reserves none
    return r;
}

TEST(AdspPrograms, FirFilterOverCircularBuffers) {
    // Four taps; the delay line starts at its third word, so the reads wrap.
    const char* source = R"(
        i0 = 0x102
        l0 = 4
        m1 = 1
        i4 = 0x800
        l4 = 4
        m5 = 1
        cntr = 2
        mx0 = dm(i0, m1), my0 = pm(i4, m5)
        mr = mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)
        do taps until ce
    taps: mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)
        mr = mr + mx0 * my0 (rnd)
        dm(0x200) = mr1
        dm(0x201) = mr0
    end: jump end
        .org 0x800
        .word 0x400000      # 0.5
        .word 0x200000      # 0.25
        .word 0x100000      # 0.125
        .word 0x080000      # 0.0625
    )";
    Runs r = run_both(source, 200, [](kit::AdspTestMachine& m) {
        const std::uint16_t line[4] = {0x1000, 0x2000, 0x3000, 0x4000};
        for (int k = 0; k < 4; ++k) m.dm[0x100 + k] = line[k];
    });
    const kit::AdspTestMachine& m = *r.interpreted;
    // 0x3000/2 + 0x4000/4 + 0x1000/8 + 0x2000/16, rounded
    EXPECT_EQ(m.dm[0x200], 0x2C00u);
    EXPECT_EQ(m.dm[0x201], 0x8000u);
    EXPECT_EQ(m.core->m_i.i[0], 0x102u);  // four reads around a four-word buffer
    EXPECT_EQ(m.core->m_i.i[4], 0x800u);
    EXPECT_EQ(m.core->m_pc, m.label("end"));
    EXPECT_EQ(m.core->m_sstat, 0x55u);
}

TEST(AdspPrograms, LoopNestWithCall) {
    const char* source = R"(
        ay0 = 1
        ar = 0
        cntr = 3
        do outer until ce
        cntr = 4
        do inner until ce
    inner: ar = ar + ay0
    outer: call count
    end: jump end
    count: af = af + 1
        rts
    )";
    Runs r = run_both(source, 500);
    const AdspCore& c = *r.interpreted->core;
    EXPECT_EQ(c.m_core.ar, 12u);
    EXPECT_EQ(c.m_core.af, 3u);
    EXPECT_EQ(c.m_pc, r.interpreted->label("end"));
    EXPECT_EQ(c.m_loop, 0xFFFFu);
    EXPECT_EQ(c.m_sstat, 0x55u);  // every stack popped
    EXPECT_EQ(c.m_cntr, 0);
}

TEST(AdspPrograms, MultiplyAccumulateSaturateAndRound) {
    const char* source = R"(
        mx0 = 0x7FFF
        my0 = 0x7FFF
        cntr = 3
        do acc until ce
    acc: mr = mr + mx0 * my0 (ss)
        dm(0x310) = astat
        sat mr
        dm(0x300) = mr1
        dm(0x301) = mr0
        dm(0x302) = mr2
        mx0 = 0x4000
        my0 = 1
        mr = mx0 * my0 (rnd)     # product 0x8000: rounds to even, to 0
        dm(0x303) = mr1
        my0 = 3
        mr = mx0 * my0 (rnd)     # product 0x18000: 0x20000
        dm(0x304) = mr1
    end: jump end
    )";
    Runs r = run_both(source, 200);
    const kit::AdspTestMachine& m = *r.interpreted;
    EXPECT_EQ(m.dm[0x310] & 0x40, 0x40u);  // three products of 0x7FFE0002 overflow 32 bits
    EXPECT_EQ(m.dm[0x300], 0x7FFFu);
    EXPECT_EQ(m.dm[0x301], 0xFFFFu);
    EXPECT_EQ(m.dm[0x302], 0x0000u);
    EXPECT_EQ(m.dm[0x303], 0x0000u);
    EXPECT_EQ(m.dm[0x304], 0x0002u);
}

TEST(AdspPrograms, InterruptTakenAndReturned) {
    // The timer handler works in the second register bank.
    const char* source = R"(
        jump start
        .org 0x18
        ena sec_reg
        ar = ar + ay0
        dis sec_reg
        rti
    start: imask = 1
    wait: jump wait
    )";
    Runs r = run_both(source, 20, [](kit::AdspTestMachine& m) { m.core->m_alt_core.ay0 = 5; });
    for (kit::AdspTestMachine* m : {r.interpreted.get(), r.blocks.get()}) {
        AdspCore& c = *m->core;
        EXPECT_EQ(c.m_pc, m->label("wait"));
        c.set_irq_line(5, 1);
        c.execute(20);
        c.set_irq_line(5, 0);
        c.set_irq_line(5, 1);
        c.execute(20);
        EXPECT_EQ(c.m_alt_core.ar, 10u);
        EXPECT_EQ(c.m_core.ar, 0u);
        EXPECT_EQ(c.m_pc, m->label("wait"));
        EXPECT_EQ(c.m_imask, 1u);
        EXPECT_EQ(c.m_sstat, 0x55u);
    }
    EXPECT_EQ(kit::adsp_state_difference(*r.interpreted, *r.blocks), "");
}

TEST(AdspPrograms, BitReversedAddresses) {
    const char* source = R"(
        i0 = 0
        m0 = 0x800           # one step of an 8-point sequence in 14 reversed bits
        i4 = 0x100
        m4 = 1
        ena bit_rev
        cntr = 8
        do store until ce
        ax0 = dm(i0, m0)
    store: dm(i4, m4) = ax0  # DAG2 is never reversed
        dis bit_rev
    end: jump end
    )";
    Runs r = run_both(source, 100, [](kit::AdspTestMachine& m) {
        for (int k = 0; k < 8; ++k) m.dm[k] = std::uint16_t(10 * k);
    });
    const kit::AdspTestMachine& m = *r.interpreted;
    const std::uint16_t expected[8] = {0, 40, 20, 60, 10, 50, 30, 70};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(m.dm[0x100 + k], expected[k]) << k;
    EXPECT_EQ(m.core->m_i.i[0], 0u);

    kit::AdspTestMachine one;
    AdspCore& c = *one.core;
    one.dm[0x2000] = 0xBEEF;
    adsp_write_special(&c, 1, 0x02);
    adsp_write_reg1(&c, 0, 1);
    adsp_write_reg1(&c, 4, 1);
    EXPECT_EQ(adsp_dm_read_dag1(&c, 0), 0xBEEFu);
    EXPECT_EQ(c.m_i.i[0], 2u);  // post-modified from the plain I
}

TEST(AdspPrograms, IdleLoopSkipGivesTheSameState) {
    const char* source = R"(
        ay1 = 7
    wait: ax0 = ay0
        ar = pass ay1
        jump wait
    )";
    std::unique_ptr<kit::AdspTestMachine> runs[2];
    for (int skip = 0; skip < 2; ++skip) {
        runs[skip] = std::make_unique<kit::AdspTestMachine>();
        std::string error;
        ASSERT_TRUE(runs[skip]->load(source, &error)) << error;
        runs[skip]->core->blocks_on = 0;
        runs[skip]->core->idle_skip_on = std::uint8_t(skip);
        EXPECT_EQ(runs[skip]->core->execute(1000), 1000);
        EXPECT_EQ(runs[skip]->core->execute(999), 999);
    }
    EXPECT_EQ(kit::adsp_state_difference(*runs[0], *runs[1]), "");
    EXPECT_EQ(runs[0]->core->m_skipped_cycles, 0u);
    // From the second pass on the rest of each budget is skipped, to within one pass.
    EXPECT_GE(runs[1]->core->m_skipped_cycles, 1900u);
    EXPECT_EQ(runs[1]->core->m_core.ar, 7u);
}

TEST(AdspPrograms, IdleSkipRefusesLoopsThatCanChangeState) {
    struct Case {
        const char* name;
        const char* source;
    };
    const Case cases[] = {
        {"memory write", "wait: dm(0x10) = ax0\n jump wait"},
        {"counter condition", "cntr = 100\nwait: ar = pass ay1\n if not ce jump wait"},
        {"counter compute", "wait: if not ce ar = pass ay1\n jump wait"},
        {"group 3 move", "wait: ax0 = cntr\n jump wait"},
        // Recordable words, but every pass changes AR: only the comparison of the registers
        // with the recorded pass tells.
        {"a register that moves on", "ay0 = 1\nwait: ar = ar + ay0\n jump wait"},
    };
    for (const Case& k : cases) {
        kit::AdspTestMachine m;
        std::string error;
        ASSERT_TRUE(m.load(k.source, &error)) << error;
        m.core->blocks_on = 0;
        m.core->execute(300);
        EXPECT_EQ(m.core->m_skipped_cycles, 0u) << k.name;
    }
}

TEST(AdspPrograms, LoopEndAndJumpRules) {
    struct Case {
        const char* name;
        const char* source;
        int cycles;
        std::uint16_t ar;
        std::int32_t cntr;
        std::int32_t loop_depth;
        const char* pc_label;
    };
    const Case cases[] = {
        // the loop-end decision comes first; a JUMP at the loop end still jumps
        {"jump at loop end",
         "ay0 = 1\n cntr = 5\n do l until ce\n ar = ar + ay0\n l: jump out\n"
         " nop\n out: jump out",
         100, 1, 4, 1, "out"},
        {"forever", "ay0 = 1\n do l until forever\n l: ar = ar + ay0", 12, 10, 0, 1, "l"},
        // a conditional JUMP on the counter decrements it at every evaluation
        {"counter jump",
         "ay0 = 1\n cntr = 3\n back: ar = ar + ay0\n if not ce jump back\n"
         " out: jump out",
         100, 3, 0, 0, "out"},
        // a loop that tests ASTAT: runs while AR is not yet zero
        // (the last pass runs after the decision, so AR passes zero once)
        {"while ne", "ay0 = 1\n ar = -3\n do l while ne\n l: ar = ar + ay0\n out: jump out", 100, 1,
         0, 0, "out"},
    };
    for (const Case& k : cases) {
        Runs r = run_both(k.source, k.cycles);
        const AdspCore& c = *r.interpreted->core;
        EXPECT_EQ(c.m_core.ar, k.ar) << k.name;
        EXPECT_EQ(c.m_cntr, k.cntr) << k.name;
        EXPECT_EQ(c.m_loop_sp, k.loop_depth) << k.name;
        if (std::string(k.name) != "forever") {
            EXPECT_EQ(c.m_pc, r.interpreted->label(k.pc_label)) << k.name;
        }
    }
}

TEST(AdspPrograms, BudgetEndings) {
    // A jump to itself spends the rest at once; IDLE leaves the count at -1.
    Runs self = run_both("nop\nend: jump end", 50);
    EXPECT_EQ(self.used, 51);
    Runs idle = run_both("nop\nidle\nnop", 50);
    EXPECT_EQ(idle.used, 51);
    EXPECT_EQ(idle.interpreted->core->m_idle, 1u);
    EXPECT_EQ(idle.interpreted->core->m_pc, 2u);
    Runs zero = run_both("ar = pass ay0\nnop", 0);  // a budget of 0 still runs one instruction
    EXPECT_EQ(zero.used, 1);
}

TEST(AdspPrograms, ProfileCountsEachAddressOnTheInterpreter) {
    kit::AdspTestMachine m;
    std::string error;
    ASSERT_TRUE(m.load("ay0 = 1\ncntr = 3\ndo l until ce\nl: ar = ar + ay0\nend: jump end", &error))
        << error;
    std::vector<std::uint64_t> counts(16384);
    m.core->profile = counts.data();
    m.core->execute(20);
    EXPECT_EQ(counts[3], 3u);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(m.core->m_code_buffer, nullptr);  // a profile forces the interpreter loop
    EXPECT_EQ(m.core->m_core.ar, 3u);
}

TEST(AdspPrograms, ProgramMemoryDataAndPx) {
    const char* source = R"(
        i4 = 0x900
        i5 = 0x901
        m4 = 0
        ax0 = pm(i4, m4)
        ax1 = 0x1234
        pm(i5, m4) = ax1
    end: jump end
        .org 0x900
        .word 0xABCDEF
    )";
    Runs r = run_both(source, 50);
    const kit::AdspTestMachine& m = *r.interpreted;
    EXPECT_EQ(m.core->m_core.ax0, 0xABCDu);
    EXPECT_EQ(m.core->m_px, 0xEFu);
    EXPECT_EQ(m.pm[0x901], 0x1234EFu);
}

TEST(AdspPrograms, CircularWrap) {
    struct Case {
        std::uint32_t i, l;
        std::int32_t m;
        std::uint32_t after;
    };
    const Case cases[] = {
        {0x103, 4, 1, 0x100}, {0x100, 4, -1, 0x103},  {0x101, 4, 2, 0x103},
        {0x105, 0, 1, 0x106}, {0x3FFF, 0, 1, 0x0000}, {0x10, 3, 1, 0x11},
    };
    for (const Case& k : cases) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        adsp_write_reg1(&c, 8, k.l);
        adsp_write_reg1(&c, 0, k.i);
        adsp_write_reg1(&c, 4, std::uint32_t(k.m));
        adsp_dm_read_dag1(&c, 0);
        EXPECT_EQ(c.m_i.i[0], k.after) << std::hex << k.i << " " << k.m;
    }
}

TEST(AdspPrograms, OrderInsideCombinedInstructions) {
    struct Case {
        const char* statement;
        std::uint16_t ax0, ax1, ar, result;  // result: the register or word the case checks
        int where;                           // 0: AX0, 1: AX1, 2: DM[0x40], 3: AR
    };
    const Case cases[] = {
        // the function uses the old AX0; the read lands afterwards
        {"ar = ax0 + ay0, ax0 = dm(i0, m0)", 2, 0, 0, 5, 3},
        {"ar = ax0 + ay0, ax0 = dm(i0, m0)", 2, 0, 0, 0x77, 0},
        // a write stores AR from before the function
        {"ar = ax0 + ay0, dm(i0, m0) = ar", 2, 0, 9, 9, 2},
        // the move's source is read before the function...
        {"ar = ax0 + ay0, ax1 = ar", 2, 0, 9, 9, 1},
        // ...but after the shift in the shift with register move
        {"sr = lshift si (hi), ax1 = sr1", 0, 0, 0, 0x0042, 1},
    };
    for (const Case& k : cases) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        m.dm[0x40] = 0x77;
        adsp_write_reg1(&c, 0, 0x40);
        c.m_core.ax0 = k.ax0;
        c.m_core.ax1 = k.ax1;
        c.m_core.ay0 = 3;
        c.m_core.ar = k.ar;
        c.m_core.si = 0x42;
        std::uint32_t word = 0;
        std::string error;
        ASSERT_TRUE(kit::adsp_assemble_line(k.statement, &word, &error)) << error;
        c.m_pc = 1;
        adsp_execute_op(&c, word);
        const std::uint32_t got = k.where == 0   ? c.m_core.ax0
                                  : k.where == 1 ? c.m_core.ax1
                                  : k.where == 2 ? m.dm[0x40]
                                                 : c.m_core.ar;
        EXPECT_EQ(got, k.result) << k.statement;
    }
}

// What a bus callback saw of the registers when it served a read.
struct Seen {
    std::uint16_t ar, mr1, sr1, mx0;
};
Seen g_seen;

// A read served by the bus's callback, which may look at the registers, comes after the
// function, as it does from a page: the callback sees AR, MR or SR already computed, and a dual
// read's program memory callback sees the data memory word already in its register. Through the
// plain dispatch and through the interpreter loop.
TEST(AdspPrograms, CallbackReadsComeAfterTheFunction) {
    struct Case {
        const char* statement;
        bool dm_callback, pm_callback;
        Seen seen;
    };
    // AX0 2, AY0 3, MX0 2, MY0 0x4000, MR 0, SI 0x21: AR 5, MR1 1 (2 * 0x4000 * 2 >> 16),
    // SR1 0x21; the words read are 0x77 (data memory) and 0x6600 (program memory).
    const Case cases[] = {
        {"ar = ax0 + ay0, ax0 = dm(i0, m0)", true, false, {5, 0, 0, 2}},
        {"ar = ax0 + ay0, ax0 = dm(i4, m4)", true, false, {5, 0, 0, 2}},
        {"ar = ax0 + ay0, ay0 = pm(i4, m4)", false, true, {5, 0, 0, 2}},
        {"sr = lshift si (hi), ax0 = dm(i0, m0)", true, false, {0, 0, 0x21, 2}},
        {"sr = lshift si (hi), ax0 = pm(i4, m4)", false, true, {0, 0, 0x21, 2}},
        {"mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m0), my0 = pm(i4, m4)", true, false, {0, 1, 0, 2}},
        {"mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m0), my0 = pm(i4, m4)",
         false,
         true,
         {0, 1, 0, 0x77}},
    };
    for (const Case& k : cases) {
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.statement << (loop ? ", interpreter loop" : ""));
            kit::AdspTestMachine m;
            AdspCore& c = *m.core;
            c.blocks_on = 0;
            m.dm[0x140] = m.dm[0x840] = 0x77;
            m.pm[0x840] = 0x660000;
            if (k.dm_callback) m.bus.dm_read_pages[1] = m.bus.dm_read_pages[8] = nullptr;
            if (k.pm_callback) m.bus.pm_pages[8] = nullptr;
            m.bus.dm_read = [](void* context, std::uint32_t address) -> std::uint32_t {
                const kit::AdspTestMachine& m = *static_cast<kit::AdspTestMachine*>(context);
                const AdspComputeRegs& r = m.core->m_core;
                g_seen = {r.ar, r.mr[1], r.sr[1], r.mx0};
                return m.dm[address];
            };
            m.bus.pm_read = [](void* context, std::uint32_t address) -> std::uint32_t {
                const kit::AdspTestMachine& m = *static_cast<kit::AdspTestMachine*>(context);
                const AdspComputeRegs& r = m.core->m_core;
                g_seen = {r.ar, r.mr[1], r.sr[1], r.mx0};
                return m.pm[address];
            };
            adsp_write_reg1(&c, 0, 0x140);
            adsp_write_reg2(&c, 0, 0x840);
            c.m_core.ax0 = 2;
            c.m_core.ay0 = 3;
            c.m_core.mx0 = 2;
            c.m_core.my0 = 0x4000;
            c.m_core.si = 0x21;
            std::uint32_t word = 0;
            std::string error;
            ASSERT_TRUE(kit::adsp_assemble_line(k.statement, &word, &error)) << error;
            g_seen = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
            if (loop) {
                m.pm[0] = word;
                c.execute(1);
            } else {
                c.m_pc = 1;
                adsp_execute_op(&c, word);
            }
            EXPECT_EQ(g_seen.ar, k.seen.ar);
            EXPECT_EQ(g_seen.mr1, k.seen.mr1);
            EXPECT_EQ(g_seen.sr1, k.seen.sr1);
            EXPECT_EQ(g_seen.mx0, k.seen.mx0);
        }
    }
}

}  // namespace

namespace {

// The interpreter's specialised handler table and the plain dispatch that module code uses must
// agree on every opcode and function code, from a busy state.
TEST(AdspInterpreterTable, AgreesWithThePlainDispatchOnEveryOpcode) {
    kit::AdspTestMachine plain;
    kit::AdspTestMachine table;
    std::vector<std::uint32_t> pm(16384);
    std::vector<std::uint16_t> dm(16384);
    for (std::uint32_t a = 0; a < 16384; ++a) {
        pm[a] = (a * 0x9E3779B1u) >> 8;
        dm[a] = std::uint16_t((a * 0x85EBCA6Bu) >> 16);
    }
    for (std::uint32_t k = 0; k < 2048; ++k) {
        // The third variant leaves every odd page to the bus callbacks, which the table's
        // handlers send down another path.
        for (std::uint32_t variant = 0; variant < 3; ++variant) {
            const std::uint32_t op =
                k << 13 | (((k * 7919u + variant * 104729u) * 2246822519u) >> 19);
            for (kit::AdspTestMachine* m : {&plain, &table}) {
                m->pm = pm;
                m->dm = dm;
                for (std::uint32_t p = 0; p < AdspBus::kPageCount; ++p) {
                    const bool mapped = variant < 2 || p % 2 == 0;
                    m->bus.pm_pages[p] = mapped ? m->pm.data() + p * AdspBus::kPageWords : nullptr;
                    m->bus.dm_read_pages[p] = m->bus.dm_write_pages[p] =
                        mapped ? m->dm.data() + p * AdspBus::kPageWords : nullptr;
                }
                kit::adsp_scramble(*m, k * 3 + variant);
            }
            adsp_execute_op(plain.core.get(), op);
            adsp_interpret_word(table.core.get(), op);
            ASSERT_EQ(kit::adsp_state_difference(plain, table), "") << std::hex << "word " << op;
        }
    }
}

}  // namespace
