// The core record: layout and fingerprint, registers, stacks, modes, interrupts, reset, boot page.

#include "sound/adsp_core.h"

#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tests drive one processor core in small steps, through its register-write, stack, interrupt
// and reset functions, and then compare fields of the record with values worked out by hand. A
// test that needs a core builds its own machine, so no core state passes from one test to another.
// Where a real instruction is needed, `run` assembles one statement and executes it without
// fetching it from program memory. It sets `m_ppc` to the current address and advances `m_pc`
// before executing, so an instruction that changes the flow overwrites an already advanced
// counter.
void run(AdspCore& c, const std::string& statement) {
    std::uint32_t word = 0;
    std::string error;
    ASSERT_TRUE(kit::adsp_assemble_line(statement, &word, &error)) << statement << ": " << error;
    c.m_ppc = c.m_pc;
    c.m_pc += 1;
    adsp_execute_op(&c, word);
}

TEST(AdspLayout, TextAndFingerprintFollowTheRecord) {
    const std::string text = sound_layout_text();
    // Size and fingerprint pin the whole text, so a change to a field's name, offset or order in
    // it shows up here even when the two sample lines below still match.
    EXPECT_EQ(text.size(), 1342u);
    // With a start position of 0, `rfind` can match only at the very beginning, so this checks
    // that `m_pc` is the first line of the text, not merely present.
    EXPECT_EQ(
        text.rfind("\tstatic_assert(offsetof(D, m_pc) == 456, \"the core's layout: m_pc\");\n", 0),
        0u);
    EXPECT_NE(
        text.find("\tstatic_assert(offsetof(D, m_bus) == 71304, \"the core's layout: m_bus\");\n"),
        std::string::npos);
    EXPECT_EQ(sound_layout_fingerprint(), 0xC3074BB9u);
    EXPECT_EQ(text, layout::text(kAdspLayoutFields));
}

TEST(AdspTestKit, StateDifferenceSeesEveryPartOfTheState) {
    using Change = void (*)(kit::AdspTestMachine&);
    struct Case {
        const char* part;
        Change change;
    };
    // Each row alters one piece of state and gives the exact name the comparison must report. The
    // XORs and increments change the value whatever it was before, so a row cannot pass or fail
    // because of a field's starting value.
    const Case cases[] = {
        {"m_pc", [](kit::AdspTestMachine& m) { m.core->m_pc += 1; }},
        {"m_ppc", [](kit::AdspTestMachine& m) { m.core->m_ppc += 1; }},
        {"m_icount", [](kit::AdspTestMachine& m) { m.core->m_icount += 1; }},
        {"m_core", [](kit::AdspTestMachine& m) { m.core->m_core.sr[1] ^= 1; }},
        {"alternate bank", [](kit::AdspTestMachine& m) { m.core->m_alt_core.ay1 ^= 1; }},
        {"m_i", [](kit::AdspTestMachine& m) { m.core->m_i.base[7] ^= 1; }},
        {"ASTAT", [](kit::AdspTestMachine& m) { m.core->m_astat ^= kAdspAC; }},
        {"MSTAT", [](kit::AdspTestMachine& m) { m.core->m_mstat ^= 2; }},
        {"SSTAT", [](kit::AdspTestMachine& m) { m.core->m_sstat ^= 2; }},
        {"CNTR", [](kit::AdspTestMachine& m) { m.core->m_cntr += 1; }},
        {"m_loop", [](kit::AdspTestMachine& m) { m.core->m_loop_cond ^= 1; }},
        {"stack depths", [](kit::AdspTestMachine& m) { m.core->m_loop_sp += 1; }},
        {"stacks", [](kit::AdspTestMachine& m) { m.core->m_cntr_stack[3] ^= 1; }},
        {"status stack", [](kit::AdspTestMachine& m) { m.core->m_stat_stack[2].imask ^= 1; }},
        {"IMASK", [](kit::AdspTestMachine& m) { m.core->m_imask ^= 1; }},
        {"ICNTL", [](kit::AdspTestMachine& m) { m.core->m_icntl ^= 4; }},
        {"IFC", [](kit::AdspTestMachine& m) { m.core->m_ifc ^= 0x100; }},
        {"interrupt lines", [](kit::AdspTestMachine& m) { m.core->m_irq_state[9] ^= 1; }},
        {"interrupt latches", [](kit::AdspTestMachine& m) { m.core->m_irq_latch[0] ^= 1; }},
        {"FO", [](kit::AdspTestMachine& m) { m.core->m_fo ^= 1; }},
        {"FI", [](kit::AdspTestMachine& m) { m.core->m_fi ^= 1; }},
        {"FL0-FL2", [](kit::AdspTestMachine& m) { m.core->m_fl2 ^= 1; }},
        {"PX", [](kit::AdspTestMachine& m) { m.core->m_px ^= 1; }},
        {"overlay", [](kit::AdspTestMachine& m) { m.core->m_overlay[1] ^= 1; }},
        {"m_idle", [](kit::AdspTestMachine& m) { m.core->m_idle ^= 1; }},
        {"program memory", [](kit::AdspTestMachine& m) { m.pm[0x3FFF] ^= 1; }},
        {"data memory", [](kit::AdspTestMachine& m) { m.dm[0x3FFF] ^= 1; }},
    };
    for (const Case& c : cases) {
        kit::AdspTestMachine a, b;
        // Two untouched machines must compare equal first; otherwise the name reported after the
        // change could come from an earlier difference.
        EXPECT_EQ(kit::adsp_state_difference(a, b), "");
        c.change(b);
        EXPECT_EQ(kit::adsp_state_difference(a, b), c.part);
    }
}

// ICNTL and ASTAT survive a reset, while IMASK, MSTAT, the program counter, the latches and the
// stack flags go back to fixed values. The setup gives these a different value first, so that each
// check can fail.
TEST(AdspCore, ResetSetsItsStateAndKeepsTheRest) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    std::vector<int> timer;
    c.on_timer_enable = [&](int on) { timer.push_back(on); };
    adsp_write_special(&c, 4, 0x12);  // ICNTL
    adsp_write_special(&c, 0, 0x5A);  // ASTAT
    adsp_write_special(&c, 3, 0x3F);  // IMASK
    adsp_write_special(&c, 1, 0x21);  // MSTAT: second bank, timer on
    c.m_core.ax0 = 0x1111;            // in the second bank
    adsp_loop_push(&c, 0x1234E);
    adsp_pc_push(&c);
    c.m_pc = 0x200;
    c.set_irq_line(2, 1);

    c.reset();
    // 0x55 sets bits 0, 2, 4 and 6, the value SSTAT has with every stack empty, so the loop and PC
    // pushes above are gone.
    EXPECT_EQ(c.m_sstat, 0x55u);
    EXPECT_EQ(c.m_loop, 0xFFFFu);
    EXPECT_EQ(c.m_pc, 0u);
    EXPECT_EQ(c.m_imask, 0u);
    EXPECT_EQ(c.m_mstat, 0u);
    EXPECT_EQ(c.m_icntl, 0x12u);
    EXPECT_EQ(c.m_astat, 0x5Au);
    EXPECT_EQ(c.m_irq_latch[2], 0u);
    EXPECT_EQ(c.m_jit_break, 1u);
    EXPECT_EQ(timer, (std::vector<int>{1, 0}));  // the running timer is reported off
    EXPECT_EQ(c.m_alt_core.ax0, 0x1111u);        // the first bank is selected again
}

// `m_core` holds the selected bank and `m_alt_core` the other one: a change of MSTAT bit 0
// exchanges their contents. Here 1 is written in the first bank and 2 in the second, and after
// switching back 1 is in `m_core` again and 2 in `m_alt_core`.
TEST(AdspCore, MstatBankExchangeAndTimerEnable) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    std::vector<int> timer;
    c.on_timer_enable = [&](int on) { timer.push_back(on); };
    c.m_core.ax0 = 1;
    adsp_write_special(&c, 1, 0x01);
    c.m_core.ax0 = 2;
    adsp_write_special(&c, 1, 0x00);
    EXPECT_EQ(c.m_core.ax0, 1u);
    EXPECT_EQ(c.m_alt_core.ax0, 2u);

    adsp_write_special(&c, 1, 0x20);
    adsp_write_special(&c, 1, 0x21);  // bit 5 unchanged: no call
    EXPECT_EQ(timer, std::vector<int>{1});
    adsp_write_special(&c, 1, 0xFF);  // masked to 7 bits on this chip
    EXPECT_EQ(c.m_mstat, 0x7Fu);
    // The low hex digit 4 leaves bit 2 set and bits 0, 1 and 3 clear, so of the four lowest flags
    // only AV survives the masking.
    EXPECT_EQ(c.m_astat_keep, 0xFFFFFFF4u);  // the AV latch keeps AV
}

TEST(AdspCore, RegisterWritesMaskAndExtend) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    // Address registers hold 14 bits: 0x4005 loses bit 14 and becomes 5, while M registers are
    // signed, so 0x3FFF reads as -1.
    adsp_write_reg1(&c, 0, 0x4005);  // I0
    EXPECT_EQ(c.m_i.i[0], 0x0005u);
    adsp_write_reg1(&c, 4, 0x3FFF);  // M0
    EXPECT_EQ(c.m_i.m[0], -1);
    // The length is written before the index because the base of the buffer depends on both. With
    // length 0 the mask keeps all 14 bits, so the base equals the index, 0x1234.
    adsp_write_reg2(&c, 8, 0);  // L4 = 0: linear
    adsp_write_reg2(&c, 0, 0x1234);
    EXPECT_EQ(c.m_i.base_mask[4], 0x3FFFu);
    EXPECT_EQ(c.m_i.base[4], 0x1234u);
    adsp_write_reg2(&c, 12, 7);  // number 12 writes nothing, reads L4
    EXPECT_EQ(adsp_read_reg2(&c, 12), 0);

    adsp_write_reg0(&c, 9, 0x80);  // SE: 8 bits sign-extended
    EXPECT_EQ(c.m_core.se, 0xFF80u);
    c.m_core.mr[3] = 0x1234;
    adsp_write_reg0(&c, 12, 0x8000);  // MR1 extends into MR2
    EXPECT_EQ(c.m_core.mr[2], 0xFFFFu);
    EXPECT_EQ(c.m_core.mr[3], 0x1234u);  // the upper word only the multiplier writes
    // MR2 keeps the low 8 bits and extends their sign: 0x017F becomes 0x7F, whose bit 7 is clear,
    // so the upper byte is 0.
    adsp_write_reg0(&c, 13, 0x017F);
    EXPECT_EQ(c.m_core.mr[2], 0x007Fu);
    adsp_write_special(&c, 6, 0x10);  // SB: 5 bits
    EXPECT_EQ(c.m_core.sb, 0xFFF0u);
    EXPECT_EQ(adsp_read_reg0(&c, 9), -128);  // group 0 reads sign-extend

    // A length is rounded up to a power of two and the mask clears that many low addresses. Length
    // 5 rounds to 8, giving 0x3FF8, and 2049 rounds to 4096, giving 0x3000. Length 8193 rounds to
    // 16384, the whole address space, and leaves no base bits.
    const std::uint32_t masks[] = {0x3FFF, 0x3FFE, 0x3FFC, 0x3FFC, 0x3FF8,
                                   0x3000, 0x3000, 0x2000, 0};
    const std::uint32_t lengths[] = {1, 2, 3, 4, 5, 2049, 4096, 8192, 8193};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(c.m_mask_table[lengths[k]], masks[k]) << lengths[k];
}

// The tables are built at run time from the constant offset lists, so each entry is compared with
// what `adsp_core_reg` gives for the same selector. An entry out of step would make an instruction
// use the wrong operand register.
TEST(AdspCore, SelectorTablesPointWhereTheSemanticsRead) {
    kit::AdspTestMachine m;
    AdspCore* c = m.core.get();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(c->m_reg0[k], adsp_core_reg(c, kAdspReg0Offset[k])) << k;
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(c->m_alu_x[k], adsp_core_reg(c, kAdspAluXOffset[k])) << k;
        EXPECT_EQ(c->m_mac_x[k], adsp_core_reg(c, kAdspMacXOffset[k])) << k;
        EXPECT_EQ(c->m_shift_x[k], adsp_core_reg(c, kAdspShiftXOffset[k])) << k;
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(c->m_alu_y[k], adsp_core_reg(c, kAdspAluYOffset[k])) << k;
        EXPECT_EQ(c->m_mac_y[k], adsp_core_reg(c, kAdspMacYOffset[k])) << k;
    }
}

TEST(AdspCore, StacksFlagOverflowAndUnderflow) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    // The PC stack has 16 entries. The pushes run from 0x100 to 0x110, and the last one only sets
    // the overflow bit.
    for (std::uint32_t k = 0; k < 17; ++k) adsp_pc_push_value(&c, 0x100 + k);
    EXPECT_TRUE(c.m_sstat & 0x02);
    EXPECT_EQ(adsp_pc_pop_value(&c), 0x10Fu);  // entry 15; the 17th push stored nothing

    // A write to CNTR first pushes the old count. The writes 10 to 50 therefore push 0, 10, 20, 30
    // and 40; the fifth push finds four entries in use, sets bit 3 and loses the 40, yet CNTR
    // itself still becomes 50.
    for (int k = 1; k <= 5; ++k) {
        adsp_write_special(&c, 5, std::uint32_t(k * 10));
        EXPECT_EQ((c.m_sstat & 0x08) != 0, k == 5);
    }
    EXPECT_EQ(c.m_cntr, 50);
    EXPECT_EQ(std::vector<std::uint32_t>(c.m_cntr_stack, c.m_cntr_stack + 4),
              (std::vector<std::uint32_t>{0, 10, 20, 30}));

    kit::AdspTestMachine fresh;
    AdspCore& e = *fresh.core;
    // Planting a value in entry 0 shows that a pop from the empty stack reads that entry and
    // leaves the depth at 0 instead of going negative.
    e.m_pc_stack[0] = 0x77;
    EXPECT_EQ(adsp_pc_pop_value(&e), 0x77u);  // an empty stack gives entry 0
    EXPECT_EQ(e.m_pc_sp, 0);
    adsp_loop_pop(&e);  // nothing when empty
    EXPECT_EQ(e.m_loop_sp, 0);

    // Reading TOPPCSTACK through a register move pops the PC stack.
    adsp_pc_push_value(&e, 0x321);
    run(e, "ax0 = toppcstack");
    EXPECT_EQ(e.m_core.ax0, 0x321u);
    EXPECT_EQ(e.m_pc_sp, 0);
    EXPECT_TRUE(e.m_sstat & 0x01);
}

TEST(AdspCore, InterruptPriorityNestingAndReturn) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    adsp_write_special(&c, 4, 0x12);  // nesting, line 1 edge-sensitive
    c.m_imask = 0x3F;
    c.set_irq_line(5, 1);
    c.set_irq_line(1, 1);
    c.m_pc = 0x123;
    adsp_check_interrupts(&c);
    EXPECT_EQ(c.m_pc, 0x10u);
    // With nesting on, 0x3F becomes 0x38: the low three bits are cleared, which holds back the
    // waiting timer on bit 0, while the higher bits can still interrupt the handler.
    EXPECT_EQ(c.m_imask, 0x38u);
    EXPECT_EQ(c.m_irq_latch[1], 0u);
    EXPECT_EQ(c.m_irq_latch[5], 1u);

    run(c, "rti");  // IMASK restored: the timer comes next, returning to 0x123 afterwards
    EXPECT_EQ(c.m_pc, 0x18u);
    run(c, "rti");
    EXPECT_EQ(c.m_pc, 0x123u);
    EXPECT_EQ(c.m_imask, 0x3Fu);
}

TEST(AdspCore, Irq2LevelAndEdge) {
    for (const bool edge : {false, true}) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        adsp_write_special(&c, 4, edge ? 0x04 : 0x00);
        c.m_imask = 0x3F;
        c.m_pc = 0x40;
        c.set_irq_line(2, 1);
        adsp_check_interrupts(&c);
        EXPECT_EQ(c.m_pc, 4u);
        run(c, "rti");
        EXPECT_EQ(c.m_pc, edge ? 0x40u : 4u) << "edge " << edge;  // a held level is taken again
        c.set_irq_line(2, 0);
        // In the level case the first RTI entered the handler again with 0x40 as the return
        // address, so a second RTI is needed once the line is low. In the edge case the core is
        // already back.
        if (!edge) {
            run(c, "rti");
            EXPECT_EQ(c.m_pc, 0x40u);
        }
    }
}

TEST(AdspCore, MaskedAndForcedInterrupts) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    c.set_irq_line(4, 1);
    adsp_check_interrupts(&c);
    EXPECT_EQ(c.m_pc, 0u);  // IMASK 0: nothing taken, the latch stays
    EXPECT_EQ(c.m_irq_latch[4], 1u);

    adsp_write_special(&c, 12, 0x10);  // IFC bit 4 clears line 4
    EXPECT_EQ(c.m_irq_latch[4], 0u);
    c.m_imask = 0x08;                   // line 3 only
    adsp_write_special(&c, 12, 0x208);  // clear and force line 3: clearing comes first
    EXPECT_EQ(c.m_pc, 0x0Cu);
    EXPECT_EQ(c.m_imask, 0u);  // without nesting all six are masked
    EXPECT_EQ(c.m_idle, 0u);
}

TEST(AdspCore, BootPageUnpacksAndClamps) {
    kit::AdspTestMachine m;
    struct Case {
        std::uint8_t count_byte;
        std::size_t words;
    };
    // The fourth byte of the page gives the length as 8 * (count + 1) words: 0 gives 8 and 127
    // gives 1024. A count of 200 would give 1608 and is held to 1024.
    for (const Case k : {Case{0, 8}, Case{127, 1024}, Case{200, 1024}}) {
        std::vector<std::uint8_t> page(4096);
        for (std::size_t i = 0; i < page.size(); ++i) page[i] = std::uint8_t(i * 7 + 1);
        page[3] = k.count_byte;
        // One word more than the largest page, filled with a marker, so that a write past the end
        // is seen even in the 1024-word cases.
        std::vector<std::uint32_t> pm(1025, 0xEEEEEEEE);
        m.core->load_boot_page(page.data(), pm.data());
        // Each word takes three bytes, highest first, and skips the fourth. Bytes 0 to 2 of the
        // pattern are 1, 8 and 15, hence 0x01080F, and the count in byte 3 does not enter the
        // word.
        EXPECT_EQ(pm[0], 0x01080Fu);
        EXPECT_EQ(pm[k.words - 1], std::uint32_t(page[4 * (k.words - 1)]) << 16 |
                                       std::uint32_t(page[4 * (k.words - 1) + 1]) << 8 |
                                       page[4 * (k.words - 1) + 2]);
        EXPECT_EQ(pm[k.words], 0xEEEEEEEEu) << int(k.count_byte);
    }
}

}  // namespace
