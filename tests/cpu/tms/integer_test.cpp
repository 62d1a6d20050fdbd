// Integer instructions of the two- and three-operand families: results, flags, saturation and
// where results land.

#include "tests/cpu/tms/tms_machine.h"

#include <vector>

using namespace tmstest;
using namespace tms_reg;

namespace {

// One instruction with the registers and ST before it, and R0 and the complete ST expected after
// it. R0 is checked even for compares, where it must come back unchanged.
struct IntCase {
    const char* text;  ///< operates on R0 (and R1)
    std::uint32_t r0, r1, st;
    std::uint32_t r0_after, st_after;
};

// The ST bits are spelled out as numbers here, so the expected values in the tables do not depend
// on the constants of the code under test.
constexpr std::uint32_t C = 1, V = 2, Z = 4, N = 8, LV = 0x20, OVM = 0x80;

void run_cases(const IntCase* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const IntCase& k = cases[i];
        // A fresh machine for each case keeps latched bits such as LV from leaking into the next
        // one.
        Machine m;
        m.r(R0) = k.r0;
        m.r(R1) = k.r1;
        // The exponent part of R0 is filled with a marker after the integer part is set. An
        // integer result must replace the low 32 bits alone, so the marker has to survive.
        m.c().m_r[R0].exponent = 0x55;
        m.st() = k.st;
        m.exec1(k.text);
        EXPECT_EQ(m.r(R0), k.r0_after) << k.text << " r0=" << k.r0 << " r1=" << k.r1;
        EXPECT_EQ(m.st(), k.st_after) << k.text << " r0=" << k.r0 << " r1=" << k.r1;
        EXPECT_EQ(m.c().m_r[R0].exponent, 0x55) << k.text << ": the upper bits stay";
    }
}

}  // namespace

// C acts as a borrow in the subtractions: 1 - 2 sets it and 5 - 5 clears it. SUBRI and SUBRB swap
// the operands, so R0 = 3 and R1 = 10 give 7, or 6 with a borrow in. LDI keeps C but clears V.
TEST(TmsTwoOperand, ArithmeticFlagsAndSaturation) {
    // With OVM set the result is clamped, but N still comes from the unclamped sum. 0x7FFFFFFF + 1
    // stores 0x7FFFFFFF with N set, and 0x80000000 - 1 stores 0x80000000 with N clear. SUBC is a
    // division step: 5 - 3 does not go negative, so R0 becomes 2 * 2 + 1 = 5, while 2 - 3 does, so
    // R0 is just doubled to 4.
    const IntCase cases[] = {
        {"ADDI R1, R0", 0x7FFFFFFF, 1, 0, 0x80000000, N | V | LV},
        {"ADDI R1, R0", 0x7FFFFFFF, 1, OVM, 0x7FFFFFFF, OVM | N | V | LV},
        {"ADDI R1, R0", 0xFFFFFFFF, 1, 0, 0, C | Z},
        {"ADDI R1, R0", 1, 1, LV, 2, LV},  // LV stays latched
        {"ADDI -1, R0", 5, 0, 0, 4, C},    // sign-extended immediate
        {"ADDC R1, R0", 0xFFFFFFFF, 0, C, 0, C | Z},
        {"SUBI R1, R0", 5, 5, C, 0, Z},
        {"SUBI R1, R0", 1, 2, 0, 0xFFFFFFFF, C | N},
        {"SUBI R1, R0", 0x80000000, 1, OVM, 0x80000000, OVM | V | LV},
        {"SUBB R1, R0", 0, 0, C, 0xFFFFFFFF, C | N},
        {"SUBRI R1, R0", 3, 10, 0, 7, 0},
        {"SUBRB R1, R0", 3, 10, C, 6, 0},
        {"CMPI R1, R0", 0, 1, 0, 0, N | C},
        {"CMPI R1, R0", 7, 7, 0, 7, Z},
        {"MPYI R1, R0", 0x400000, 0x200, 0, 0x80000000, N | V | LV},
        {"MPYI R1, R0", 0x400000, 0x200, OVM, 0x7FFFFFFF, OVM | N | V | LV},
        {"MPYI R1, R0", 0x01000003, 2, C, 6, C},  // bits 31-24 ignored, C kept
        {"ABSI R1, R0", 0, 0x80000000, OVM, 0x7FFFFFFF, OVM | N | V | LV},
        {"ABSI R1, R0", 0, 0xFFFFFFFB, 0, 5, 0},
        {"NEGI R1, R0", 0, 0x80000000, OVM, 0x7FFFFFFF, OVM | C | N | V | LV},
        {"NEGI R1, R0", 0, 0x80000000, 0, 0x80000000, C | N | V | LV},
        {"NEGI R1, R0", 9, 0, 0, 0, Z},
        {"NEGB R1, R0", 9, 0, C, 0xFFFFFFFF, C | N},
        {"SUBC R1, R0", 5, 3, 0, 5, 0},
        {"SUBC R1, R0", 2, 3, 0, 4, 0},
        {"SUBC R1, R0", 0x80000000, 1, 0, 0xFFFFFFFF, 0},
        {"LDI R1, R0", 0, 0x80000000, C | V, 0x80000000, C | N},
    };
    run_cases(cases, std::size(cases));
}

/// The N and Z, add and subtract flags the handlers use (by the host processor's flags where it has
/// them) against their portable form, on the edges of the range and on random operands, with
/// and without a carry or borrow in (as a constant and as a run-time value).
TEST(TmsTwoOperand, HostFlagsMatchTheirPortableForm) {
    // Sums and differences of these values fall on both sides of the signed and unsigned limits,
    // where carry and overflow change.
    std::vector<std::uint32_t> values = {0,          1,          2,          0x7FFFFFFE,
                                         0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE,
                                         0xFFFFFFFF, 0x00010000, 0xFFFF0000};
    // The fixed seed and the wrapping 32-bit arithmetic give the same 200 operands on each run, so
    // a failure can be repeated.
    std::uint32_t seed = 12345;
    for (int k = 0; k < 200; ++k) {
        seed = seed * 1664525u + 1013904223u;
        values.push_back(seed);
    }
    // Overflow is carried in its own member, apart from the flag bits, so comparing value and
    // flags alone would miss a wrong v.
    const auto same = [](const tms::FlaggedResult& x, const tms::FlaggedResult& y) {
        return x.value == y.value && x.flags == y.flags && x.v == y.v;
    };
    // The compiler may not assume the value of a volatile, so adding it keeps the carry from being
    // folded into a constant. The calls further down with a literal 0 cover the constant form.
    volatile std::uint32_t run_time_zero = 0;
    for (std::uint32_t a : values) {
        // ASSERT stops at the first mismatch; with 211 values there are over 44,000 pairs, and a
        // broken flag would otherwise flood the log.
        ASSERT_EQ(tms::nz(a), tms::detail::nz_portable(a)) << std::hex << a;
        for (std::uint32_t b : values) {
            for (std::uint32_t in : {0u, 1u}) {
                const std::uint32_t in_now = in + run_time_zero;
                ASSERT_TRUE(same(tms::add_flagged(a, b, in_now),
                                 tms::detail::flagged_portable<false>(a, b, in)))
                    << std::hex << a << " + " << b << " + " << in;
                ASSERT_TRUE(same(tms::sub_flagged(a, b, in_now),
                                 tms::detail::flagged_portable<true>(a, b, in)))
                    << std::hex << a << " - " << b << " - " << in;
            }
            // Here the carry in is a literal, which lets an implementation choose a path without
            // carry at compile time.
            ASSERT_TRUE(
                same(tms::add_flagged(a, b, 0), tms::detail::flagged_portable<false>(a, b, 0)));
            ASSERT_TRUE(
                same(tms::sub_flagged(a, b, 0), tms::detail::flagged_portable<true>(a, b, 0)));
        }
    }
    // The portable form itself on a few known cases: C, V, Z, N.
    EXPECT_EQ(tms::detail::flagged_portable<false>(0xFFFFFFFF, 1, 0).flags, tms::ST_C | tms::ST_Z);
    // These fixed answers are needed because the comparison above would also pass if both forms
    // were wrong in the same way.
    EXPECT_TRUE(tms::detail::flagged_portable<false>(0x7FFFFFFF, 1, 0).v);
    EXPECT_EQ(tms::detail::flagged_portable<true>(0, 1, 0).flags, tms::ST_C | tms::ST_N);
    // Subtracting 0 from 0x80000000 overflows here through the borrow alone, so the borrow must
    // take part in the overflow test.
    EXPECT_TRUE(tms::detail::flagged_portable<true>(0x80000000, 0, 1).v);
    EXPECT_EQ(tms::detail::nz_portable(0), tms::ST_Z);
    EXPECT_EQ(tms::detail::nz_portable(0x80000000), tms::ST_N);
}

// The logic operations keep C and LV but clear V, as the XOR case shows. TSTB sets flags and
// leaves R0 alone.
TEST(TmsTwoOperand, LogicShiftsAndRotations) {
    // Shift counts are signed 7-bit numbers, negative meaning right: 0x17B keeps 0x7B, which is
    // -5, so 0x80000000 becomes 0x04000000. C receives the last bit shifted out. A left shift of 1
    // by 32 therefore sets C, a shift by 33 clears it, and a count of zero clears it too.
    const IntCase cases[] = {
        {"AND 0xFFFF, R0", 0xFFFF1234, 0, 0, 0x1234, 0},  // immediate extended by zeros
        {"ANDN 0xFF, R0", 0x1FF, 0, 0, 0x100, 0},
        {"OR 1, R0", 0x80000000, 0, C, 0x80000001, C | N},
        {"XOR R1, R0", 0xFF, 0xFF, V | LV, 0, Z | LV},
        {"NOT 0, R0", 5, 0, 0, 0xFFFFFFFF, N},
        {"TSTB R1, R0", 0xF0, 0x0F, C, 0xF0, C | Z},
        {"ASH R1, R0", 0x80000000, static_cast<std::uint32_t>(-40), 0, 0xFFFFFFFF, C | N},
        {"ASH R1, R0", 0x1234, 0, C, 0x1234, 0},
        {"ASH 4, R0", 0x10000001, 0, 0, 0x10, C},
        {"ASH -1, R0", 3, 0, 0, 1, C},
        {"LSH R1, R0", 1, 32, 0, 0, C | Z},
        {"LSH R1, R0", 1, 33, C, 0, Z},
        {"LSH R1, R0", 0x80000000, static_cast<std::uint32_t>(-31), 0, 1, 0},
        {"LSH R1, R0", 0x80000000, 0x100 | 0x7B, 0, 0x04000000, 0},  // only bits 6-0 count
        {"ROL R0", 0x80000001, 0, 0, 3, C},
        {"ROLC R0", 0x80000000, 0, C, 1, C},
        {"ROR R0", 1, 0, 0, 0x80000000, C | N},
        {"RORC R0", 1, 0, 0, 0, C | Z},
    };
    run_cases(cases, std::size(cases));
}

TEST(TmsTwoOperand, DestinationsBeyondR7) {
    Machine m;
    m.st() = 0;
    // The same sum would set N, V and LV if it went to R0, so an unchanged ST proves that the
    // destination decides whether flags are written.
    m.r(AR0) = 0x7FFFFFFF;
    m.exec1("ADDI 1, AR0");
    EXPECT_EQ(m.r(AR0), 0x80000000u);
    EXPECT_EQ(m.st(), 0u) << "no flags for AR0";
    m.exec1("LDI 0x50, BK");
    // Loading BK also refreshes a derived mask, the smallest run of low ones that covers the
    // value: 0x50 needs seven bits, hence 0x7F.
    EXPECT_EQ(m.c().bk_mask, 0x7Fu);
    // LDI into IE runs the interrupt check.
    m.ram[1] = 0x300;
    // GIE and the pending bit are already set, so the write to IE supplies the last condition and
    // the entry follows within the same instruction. SP points into RAM because the entry pushes a
    // return address.
    m.r(SP) = 0x4000;
    m.st() = tms::ST_GIE;
    m.r(IF) = 1;
    m.exec1("LDI 1, IE");
    EXPECT_EQ(m.c().m_pc, 0x300u);
}

// In the ADDI the destination is read after the step, so the sum is 5 + 0x1001 = 0x1006. In the
// LDI the loaded 5 overwrites the stepped address. A store takes its source before the step, so
// 0x1000 goes to memory and AR0 ends at 0x1001.
TEST(TmsTwoOperand, IndirectSourceStepsArBeforeTheResultIsWritten) {
    Machine m;
    m.ram[0x1000] = 5;
    m.r(AR0) = 0x1000;
    m.exec1("ADDI *AR0++, AR0");
    EXPECT_EQ(m.r(AR0), 0x1006u);
    m.r(AR0) = 0x1000;
    m.exec1("LDI *AR0++, AR0");
    EXPECT_EQ(m.r(AR0), 5u);
    m.r(AR0) = 0x1000;
    m.exec1("STI AR0, *AR0++");
    EXPECT_EQ(m.ram[0x1000], 0x1000u);
    EXPECT_EQ(m.r(AR0), 0x1001u);
}

TEST(TmsTwoOperand, DirectAddressUsesDpLowByte) {
    Machine m;
    // The bit above the low byte is set on purpose. If it reached the address, the read would miss
    // 0xFF1234, which is the low byte 0xFF followed by the 16-bit offset.
    m.r(DP) = 0x1FF;
    m.device[0xFF1234] = 42;
    m.exec1("LDI @0x1234, R2");
    EXPECT_EQ(m.r(R2), 42u);
    // The size is asserted before the element is used, and it also shows that the operand was
    // fetched from the bus exactly once.
    ASSERT_EQ(m.device_reads.size(), 1u);
    EXPECT_EQ(m.device_reads[0], 0xFF1234u);
}

// PUSH increments SP and then writes, while POP reads and then decrements, so SP stays on the last
// word pushed. The steps build on each other: the 77 stored first is what POP SP finally loads.
TEST(TmsTwoOperand, StackInstructions) {
    Machine m;
    m.r(SP) = 0x4000;
    m.r(R3) = 77;
    m.exec1("PUSH R3");
    EXPECT_EQ(m.r(SP), 0x4001u);
    EXPECT_EQ(m.ram[0x4001], 77u);
    m.exec1("PUSH SP");
    EXPECT_EQ(m.ram[0x4002], 0x4001u) << "PUSH SP stores SP from before the increment";
    m.exec1("POP R4");
    EXPECT_EQ(m.r(R4), 0x4001u);
    EXPECT_EQ(m.r(SP), 0x4001u);
    m.exec1("POP SP");
    EXPECT_EQ(m.r(SP), 77u) << "the loaded word is written after the decrement";
    // SP wraps through all 32 bits, so the push lands at address 0.
    m.r(SP) = 0xFFFFFFFF;
    m.exec1("PUSH R3");
    EXPECT_EQ(m.r(SP), 0u);
    EXPECT_EQ(m.ram[0], 77u);
    // PUSHF / POPF keep all but the low 8 mantissa bits.
    m.r(SP) = 0x4000;
    // The low mantissa byte is set to 0xFF so its loss shows: a pushed float is one 32-bit word,
    // with 8 bits of exponent and the upper 24 of the mantissa.
    m.set_float(R5, 0x123456FF, -3);
    m.exec1("PUSHF R5");
    m.exec1("POPF R6");
    EXPECT_EQ(m.c().m_r[R6].mantissa, 0x12345600);
    EXPECT_EQ(m.c().m_r[R6].exponent, -3);
}

TEST(TmsTwoOperand, RptsLoadsTheCountAndHoldsInterrupts) {
    Machine m;
    // The immediate is not sign-extended, so 0xFFFF gives 65535. The block starts and ends at the
    // next word, making it a one-instruction repeat, and m_delayed stays set to hold interrupts
    // off.
    m.exec1("RPTS 0xFFFF");
    EXPECT_EQ(m.r(RC), 65535u);
    EXPECT_EQ(m.st() & tms::ST_RM, tms::ST_RM);
    EXPECT_EQ(m.r(RS), kCode + 1);
    EXPECT_EQ(m.r(RE), kCode + 1);
    EXPECT_EQ(m.c().m_delayed, 1);
    EXPECT_EQ(m.c().m_icount, -4);
    Machine low;
    low.c().m_is_lopower = 1;
    low.exec1("RPTS 1");
    // Low power multiplies the four cycles by 16.
    EXPECT_EQ(low.c().m_icount, -64);
}

TEST(TmsTwoOperand, PowerAndDeviceTouches) {
    Machine m;
    m.exec1("LOPOWER");
    EXPECT_EQ(m.c().m_is_lopower, 1);
    m.exec1("MAXSPEED");
    EXPECT_EQ(m.c().m_is_lopower, 0);
    // NOP and IACK read a device only where no page is mapped.
    m.r(AR1) = 0x800000;
    m.exec1("NOP *AR1++");
    EXPECT_EQ(m.r(AR1), 0x800001u);
    m.r(AR1) = 0x1000;
    m.exec1("NOP *AR1");
    m.r(DP) = 0x80;
    m.exec1("IACK @5");
    // The list is compared as a whole, so it also shows that the NOP on RAM caused no bus access.
    // With DP at 0x80, IACK @5 reads 0x800005.
    EXPECT_EQ(m.device_reads, (std::vector<std::uint32_t>{0x800000, 0x800005}));
}

// The first operand is the left one: SUBI3 with 1 and 2 gives -1, and SUBB3 with 5, 2 and a borrow
// gives 2. R0 is both source and destination, so the shared runner can check it.
TEST(TmsThreeOperand, ResultsAndFlags) {
    // The multiply takes 24-bit signed factors, so 0x7FFFFFFF counts as -1 and its square is 1.
    // 0x7FFFFF squared is 0x3FFFFF000001, of which the low 32 bits, 0xFF000001, are kept and V is
    // set. The LSH3 operand has both end bits set, so C shows which end left last.
    const IntCase cases[] = {
        {"ADDI3 R0, R1, R0", 0x7FFFFFFF, 1, OVM, 0x7FFFFFFF, OVM | N | V | LV},
        {"ADDI3 R0, R1, R0", 0x7FFFFFFF, 1, 0, 0x80000000, N | V | LV},
        {"ADDC3 R0, R1, R0", 0xFFFFFFFF, 0, C, 0, C | Z},
        {"SUBI3 R0, R1, R0", 1, 2, 0, 0xFFFFFFFF, C | N},
        {"SUBB3 R0, R1, R0", 5, 2, C, 2, 0},
        {"MPYI3 R0, R1, R0", 0x01000003, 2, 0, 6, 0},
        {"MPYI3 R0, R1, R0", 0x7FFFFF, 0x7FFFFF, C, 0xFF000001, C | N | V | LV},
        {"MPYI3 R0, R1, R0", 0x7FFFFFFF, 0x7FFFFFFF, 0, 1, 0},
        {"ASH3 R0, R1, R0", 0x80000000, 0x40, 0, 0xFFFFFFFF, C | N},
        {"ASH3 R0, R1, R0", 0x1234, 0, C, 0x1234, 0},
        {"LSH3 R0, R1, R0", 0x80000001, static_cast<std::uint32_t>(-32), 0, 0, C | Z},
        {"LSH3 R0, R1, R0", 0x80000001, 32, 0, 0, C | Z},
        {"LSH3 R0, R1, R0", 0x80000001, 33, C, 0, Z},
        {"ANDN3 R0, R1, R0", 0xFF, 0x0F, 0, 0xF0, 0},
        {"XOR3 R0, R1, R0", 0xFF, 0xFF, C, 0, C | Z},
        {"CMPI3 R0, R1", 1, 2, 0, 1, C | N},
        {"TSTB3 R0, R1", 0xF0, 0x0F, C, 0xF0, C | Z},
    };
    run_cases(cases, std::size(cases));
}

TEST(TmsThreeOperand, OperandOrderAndDestinations) {
    // indreg: the register operand is read after the indirect operand steps AR1.
    Machine m;
    // The memory word 1000 plus the stepped AR1 of 51 gives 1051; reading the register first would
    // give 1050.
    m.ram[50] = 1000;
    m.r(AR1) = 50;
    m.exec1("ADDI3 *AR1++, AR1, R0");
    EXPECT_EQ(m.r(R0), 1051u);
    // indind: src1 *++AR0 and src2 *AR0-- read 101 and 100; src1's update stays.
    m.ram[100] = 1;
    m.ram[101] = 2;
    m.r(AR0) = 100;
    m.exec1("ADDI3 *++AR0, *AR0--, R0");
    EXPECT_EQ(m.r(R0), 3u);
    EXPECT_EQ(m.r(AR0), 101u);
    // AR0 is reset so the same operands now target the register that addresses them. The sum 3
    // must replace the updated address 101.
    m.r(AR0) = 100;
    m.exec1("ADDI3 *++AR0, *AR0--, AR0");
    EXPECT_EQ(m.r(AR0), 3u) << "the result lands after the deferred AR write";
    // ADDI3 into ST replaces ST; into AR3 leaves ST alone; field 28 is a reserved cell.
    m.st() = tms::ST_C;
    m.r(R1) = 2;
    m.r(R2) = 3;
    m.exec1("ADDI3 R1, R2, AR3");
    EXPECT_EQ(m.st(), tms::ST_C);
    m.exec1("ADDI3 R1, R2, ST");
    // ST receives 2 + 3 as a plain number. Flags derived from the sum would have spoilt the value.
    EXPECT_EQ(m.st(), 5u);
    m.exec1(".word 0x211C0102");  // ADDI3 R1, R2 into register field 28
    EXPECT_EQ(m.r(28), 5u);
    // CMPI3 and TSTB3 write nothing whatever bits 20-16 hold.
    m.r(R3) = 9;
    // The word is given in raw form because the assembler syntax for CMPI3 has no destination to
    // name.
    m.exec1(".word 0x23830102");  // CMPI3 R1, R2 with dst field 3
    EXPECT_EQ(m.r(R3), 9u);
}

TEST(TmsConditionalLoads, ReadsAndArUpdates) {
    Machine m;
    m.st() = 0;  // Z clear
    m.r(DP) = 0x80;
    m.r(R2) = 11;
    // Z is clear, so EQ is false and R2 must keep its 11, yet the bus access still takes place.
    m.exec1("LDIEQ @0x10, R2");
    EXPECT_EQ(m.device_reads, (std::vector<std::uint32_t>{0x800010})) << "read before the test";
    EXPECT_EQ(m.r(R2), 11u);
    m.device_reads.clear();
    m.exec1("LDFEQ @0x10, R2");
    EXPECT_TRUE(m.device_reads.empty()) << "a false LDFcond reads nothing";
    // The address register steps even though the condition is false and nothing is loaded: 7
    // becomes 8, and then 11 with a displacement of 3.
    m.r(AR2) = 7;
    m.exec1("LDFEQ *AR2++, R3");
    EXPECT_EQ(m.r(AR2), 8u);
    m.exec1("LDIEQ *AR2++(3), R3");
    EXPECT_EQ(m.r(AR2), 11u);

    // The short immediate has a 4-bit exponent above a 12-bit mantissa, which moves up by 20 bits.
    // 0x8001 gives exponent -8 and mantissa 0x00100000, and 0x7FFF gives 7 and 0xFFF00000.
    // Exponent -8 with a zero mantissa means zero, which the register holds as exponent -128.
    m.exec1("LDFU 0x8000, R1");
    EXPECT_EQ(m.c().m_r[R1].mantissa, 0);
    EXPECT_EQ(m.c().m_r[R1].exponent, -128);
    m.exec1("LDFU 0x8001, R1");
    EXPECT_EQ(m.c().m_r[R1].mantissa, 0x00100000);
    EXPECT_EQ(m.c().m_r[R1].exponent, -8);
    m.exec1("LDFU 0x7FFF, R1");
    EXPECT_EQ(static_cast<std::uint32_t>(m.c().m_r[R1].mantissa), 0xFFF00000u);
    EXPECT_EQ(m.c().m_r[R1].exponent, 7);
    m.c().m_r[R0].exponent = 3;
    // An integer load extends the immediate by its sign and leaves the exponent part of the
    // register alone.
    m.exec1("LDIU 0xFFFF, R0");
    EXPECT_EQ(m.r(R0), 0xFFFFFFFFu);
    EXPECT_EQ(m.c().m_r[R0].exponent, 3);
    m.set_float(R5, 0x1234, 9);
    m.exec1("LDFU R5, AR4");  // a float destination field of 12 names R4
    EXPECT_EQ(m.c().m_r[R4].mantissa, 0x1234);
    EXPECT_EQ(m.c().m_r[R4].exponent, 9);
    EXPECT_EQ(m.st(), 0u) << "no conditional load changes a flag";
}

TEST(TmsConditionalLoads, ConditionsMatchTheConditionTable) {
    // Every LDIcond against every value of ST's low 7 bits.
    const char* const conds[] = {"U",   "LO", "LS",  "HI", "HS",   "EQ",  "NE",
                                 "LT",  "LE", "GT",  "GE", "",     "NV",  "V",
                                 "NUF", "UF", "NLV", "LV", "NLUF", "LUF", "ZUF"};
    for (int code = 0; code <= 20; ++code) {
        if (code == 11) continue;
        const std::uint32_t word = word_of(std::string("LDI") + conds[code] + " 1, R0");
        for (std::uint32_t flags = 0; flags < 128; ++flags) {
            Machine m;
            m.st() = flags | 0x80;  // OVM never matters
            // The handler is called straight from the table by the top 11 bits of the word,
            // without a fetch, so the program counter must be moved past the instruction by hand.
            m.c().m_pc = kCode + 1;
            op_table[word >> 21](&m.c(), word);
            // Each table entry is a set of bits, one for each condition code, that hold under
            // those seven flags. R0 starts at 0, so a value of 1 means the load took place.
            const bool expect = (tms_float::condition_table()[flags] >> code) & 1;
            EXPECT_EQ(m.r(R0) == 1, expect) << conds[code] << " st=" << flags;
        }
    }
}

namespace {

// The two-operand forms take the usual indirect modes inline and the others out of line; both
// on memory pages and on the bus callbacks, and a store into a code page advances its generation.
TEST(TmsTwoOperand, IndirectOperandsOnPagesAndCallbacks) {
    // The offset gives the address used and ar_step the change left in AR0, so pre-increment has
    // both and post-increment has the step alone. Negative amounts are written as wrapped unsigned
    // numbers, 0u - 2 for -2.
    struct Case {
        const char* operand;
        std::uint32_t offset;  ///< of the operand's address from AR0's old value
        std::uint32_t ar_step;
    };
    const Case cases[] = {
        {"*AR0", 0, 0},           {"*+AR0(5)", 5, 0},  {"*AR0++(3)", 0, 3},
        {"*AR0--(2)", 0, 0u - 2}, {"*++AR0(2)", 2, 2}, {"*-AR0(1)", 0u - 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.operand);
        const std::string op = k.operand;
        // The first base is served by the device callbacks and the second by RAM, so each mode is
        // tried on both paths.
        for (const std::uint32_t base : {0x800010u, 0x1010u}) {
            SCOPED_TRACE(base);
            Machine m;
            const std::uint32_t at = base + k.offset;
            const bool device = base >= 0x800000;
            if (device) {
                m.device[at] = 0x12345;
            } else {
                m.ram[at] = 0x12345;
            }
            m.r(AR0) = base;
            m.exec1("LDI " + op + ", R1");
            EXPECT_EQ(m.r(R1), 0x12345u);
            EXPECT_EQ(m.r(AR0), base + k.ar_step);
            // AR0 is put back before each instruction, since the stepping modes have moved it.
            m.r(AR0) = base;
            m.r(R1) = 0xFFFFFFFF;
            m.exec1("ADDI " + op + ", R1");
            // Adding 0x12345 to 0xFFFFFFFF gives 0x12344 with a carry, so both the operand and the
            // flag are checked.
            EXPECT_EQ(m.r(R1), 0x12344u);
            EXPECT_EQ(m.st() & tms::ST_C, tms::ST_C);
            EXPECT_EQ(m.r(AR0), base + k.ar_step);
            if (device) {
                m.device[at] = double_to_tms_short(1.5);
            } else {
                m.ram[at] = double_to_tms_short(1.5);
            }
            m.r(AR0) = base;
            m.exec1("LDF " + op + ", R3");
            EXPECT_EQ(reg_value(m.c(), R3), 1.5);
            if (device) {
                // The load, the add and the float load each read the bus once at the same address.
                // A second read would matter on devices that react to being read.
                EXPECT_EQ(m.device_reads, (std::vector<std::uint32_t>{at, at, at}));
            } else {
                EXPECT_TRUE(m.device_reads.empty());
            }
            // The page, found from the address by dropping its low 12 bits, is marked as holding
            // translated code. The store must then raise that page's generation from 0 to 1, on
            // the callback path as well as in RAM.
            m.c().m_jit_codepage[at >> 12] = 1;
            m.r(AR0) = base;
            m.r(R2) = 0x77;
            m.exec1("STI R2, " + op);
            EXPECT_EQ(m.r(AR0), base + k.ar_step);
            EXPECT_EQ(m.c().m_jit_pagegen[at >> 12], 1) << "the store advances the generation";
            if (device) {
                ASSERT_EQ(m.device_writes.size(), 1u);
                EXPECT_EQ(m.device_writes[0], (std::pair<std::uint32_t, std::uint32_t>{at, 0x77}));
            } else {
                EXPECT_EQ(m.ram[at], 0x77u);
                EXPECT_TRUE(m.device_writes.empty());
            }
        }
    }
}

}  // namespace
