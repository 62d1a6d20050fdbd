// The arithmetic units: ALU flags and saturation, the multiplier's products and rounding, the
// shifter and exponent detection, the divide steps.

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Assembles one statement into its instruction word, so the tables below can name operations in
// assembler text. A failed assembly is recorded with EXPECT_TRUE, which does not stop the test:
// whatever is in word, zero unless the assembler wrote it, is still returned and run. The
// assembler's message should therefore be read before any register mismatch that follows it.
std::uint32_t word_of(const std::string& statement) {
    std::uint32_t word = 0;
    std::string error;
    EXPECT_TRUE(kit::adsp_assemble_line(statement, &word, &error)) << statement << ": " << error;
    return word;
}

// Runs a single instruction without fetching it from program memory. The program counter is saved
// in m_ppc and advanced before the operation runs, so the operation sees the address of the
// following word in m_pc and its own in m_ppc.
void execute(AdspCore& c, std::uint32_t word) {
    c.m_ppc = c.m_pc;
    c.m_pc += 1;
    adsp_execute_op(&c, word);
}

// Masks for the status word. Bit 0x20 has no name here, yet the tests compare the whole word, so
// an operation that set it unexpectedly would still fail.
constexpr std::uint32_t AZ = 0x01, AN = 0x02, AV = 0x04, AC = 0x08, AS = 0x10, MV = 0x40, SS = 0x80;

TEST(AdspAlu, ResultsAndFlags) {
    struct Case {
        const char* statement;
        std::uint16_t x, y;
        // Status and mode going in. In the mode word the rows use 0x04 for the AV latch and 0x08
        // for saturation of AR.
        std::uint32_t astat_in, mstat;
        std::uint16_t result;  // AR, or AF for an af statement
        std::uint32_t astat;
    };
    // Subtraction sets AC when there is no borrow: 5 - 3 is 5 + 0xFFFC + 1 = 0x10002, giving 2
    // with AC. In the saturating rows the flags still describe the raw sum: 0x7FFF + 1 stores
    // 0x7FFF but reports AN from 0x8000. AC picks the limit, so 0x8000 + 0x8000 carries and stores
    // 0x8000, while 1 + 1 under a latched AV has no carry and stores 0x7FFF.
    const Case cases[] = {
        {"ar = ax0 + ay0", 0x7FFF, 1, 0, 0, 0x8000, AN | AV},
        {"ar = ax0 - ay0", 0, 1, 0, 0, 0xFFFF, AN},  // a borrow clears AC
        {"ar = ax0 - ay0", 5, 3, 0, 0, 2, AC},
        // Y + carry = 0x10000: the sum rule sets AV
        {"ar = ax0 + ay0 + c", 0, 0xFFFF, AC, 0, 0, AZ | AC | AV},
        {"ar = ax0 + ay0", 0x8000, 0x8000, 0, 0, 0, AZ | AC | AV},
        {"ar = abs ax0", 0x8000, 0, 0, 0, 0x8000, AN | AV | AS},
        {"ar = abs ax0", 0xFFFF, 0, 0, 0, 1, AS},
        {"ar = abs ax0", 0, 0, AS | AN, 0, 0, AZ},
        {"ar = ay0 + 1", 0, 0x7FFF, 0, 0, 0x8000, AN | AV},
        {"ar = ay0 + 1", 0, 0xFFFF, 0, 0, 0, AZ | AC},
        {"ar = -ay0", 0, 0x8000, 0, 0, 0x8000, AN | AV},
        {"ar = -ay0", 0, 0, 0, 0, 0, AZ | AC},
        {"ar = ay0 - 1", 0, 0, 0, 0, 0xFFFF, AN | AC},
        {"ar = ay0 - 1", 0, 0x8000, 0, 0, 0x7FFF, AV},
        {"ar = ax0 - ay0 + c - 1", 5, 3, 0, 0, 1, AC},
        {"ar = ay0 - ax0 + c - 1", 3, 5, AC, 0, 2, AC},
        {"ar = ay0 - ax0", 1, 0, 0, 0, 0xFFFF, AN},
        {"ar = not ax0", 0x00FF, 0, 0, 0, 0xFF00, AN},
        {"ar = pass ay0", 0, 0, MV | AC | AV, 0, 0, AZ | MV},  // the ALU keeps MV, clears AC/AV
        {"ar = ax0 and ay0", 0xF0F0, 0x0FF0, 0, 0, 0x00F0, 0},
        {"ar = ax0 xor ay0", 0xFFFF, 0xFFFF, 0, 0, 0, AZ},
        // AV latch: an earlier AV stays
        {"ar = ax0 or ay0", 1, 2, AV, 0x04, 3, AV},
        // saturation: positive and negative overflow, and a latched AV saturating a small sum
        {"ar = ax0 + ay0", 0x7FFF, 1, 0, 0x08, 0x7FFF, AN | AV},
        {"ar = ax0 + ay0", 0x8000, 0x8000, 0, 0x08, 0x8000, AZ | AC | AV},
        {"ar = ax0 + ay0", 1, 1, AV, 0x0C, 0x7FFF, AV},
        {"af = ax0 + ay0", 0x7FFF, 1, 0, 0x08, 0x8000, AN | AV},  // AF never saturates
    };
    for (const Case& k : cases) {
        // A new machine per row keeps latched flags and mode bits from leaking into the next case.
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        c.m_core.ax0 = k.x;
        c.m_core.ay0 = k.y;
        c.m_astat = k.astat_in;
        adsp_write_special(&c, 1, k.mstat);
        execute(c, word_of(k.statement));
        // The second letter of the destination tells af from ar, so a statement in this table has
        // to begin with one of the two.
        const bool af = k.statement[1] == 'f';
        EXPECT_EQ(af ? c.m_core.af : c.m_core.ar, k.result)
            << k.statement << " " << k.x << " " << k.y;
        EXPECT_EQ(c.m_astat, k.astat) << k.statement << " " << k.x << " " << k.y;
    }
}

// The adder functions by the host processor's flags against their portable form, on the edges
// of the range and on random operands, with and without the carry.
TEST(AdspAlu, AdderFlagsMatchThePortableForm) {
    // Twelve edge values plus 52 generated ones make 64 operands; with six codes and two carries
    // that is 49152 comparisons.
    std::vector<std::uint32_t> values = {0,      1,      2,      0x7FFE, 0x7FFF, 0x8000,
                                         0x8001, 0xFFFE, 0xFFFF, 0x00FF, 0x0100, 0x4000};
    // The fixed seed makes a failure repeatable. The generator wraps modulo 2^32, and the operand
    // is taken from bits 8 to 23 because the lowest bits of such a generator repeat after very
    // short periods.
    std::uint32_t seed = 12345;
    for (int k = 0; k < 52; ++k) {
        seed = seed * 1103515245u + 12345u;
        values.push_back((seed >> 8) & 0xFFFF);
    }
    int differences = 0;
    for (const std::uint32_t code : {2u, 3u, 6u, 7u, 9u, 10u})
        for (const std::uint32_t x : values)
            for (const std::uint32_t y : values)
                for (const std::uint32_t carry : {0u, 1u}) {
                    const AdspAluSum host = adsp_alu_sum(code, x, y, carry);
                    const AdspAluSum portable = adsp_alu_sum_portable(code, x, y, carry);
                    if (host.value != portable.value || host.flags != portable.flags) {
                        // The count rises for every mismatch but only the first five are printed,
                        // so a broken adder does not flood the log and the final check still shows
                        // the full total.
                        if (++differences <= 5)
                            ADD_FAILURE()
                                << "code " << code << " x " << std::hex << x << " y " << y
                                << " carry " << carry << ": " << host.value << "/" << host.flags
                                << " against " << portable.value << "/" << portable.flags;
                    }
                }
    EXPECT_EQ(differences, 0);
}

TEST(AdspMac, ProductsRoundingAndOverflow) {
    struct Case {
        const char* statement;
        std::uint16_t x, y;
        // Wider than 32 bits because MR extends above MR1 into MR2.
        std::int64_t mr_in;
        std::uint32_t mstat;
        std::uint16_t mr0, mr1, mr2;
        bool mv;
    };
    // With mode bit 0x10 clear the product is doubled: 0x4000 * 0x4000 = 0x10000000 becomes
    // 0x20000000, and rounding adds 0x8000, which stays visible in MR0. With the bit set there is
    // no doubling, so 0x7FFFFFFF + 1 gives 0x80000000 and raises MV. Rounding to even looks at the
    // product, not the sum: in the last row 0x8002 - 2 = 0x8000 rounds up to 0x10000 and bit 16
    // stays set, because the product's own low bits are 2.
    const Case cases[] = {
        {"mr = mx0 * my0 (rnd)", 0x4000, 0x4000, 0, 0, 0x8000, 0x2000, 0, false},
        // product low bits exactly 0x8000: rounds to even (bit 16 cleared)
        {"mr = mx0 * my0 (rnd)", 1, 0x4000, 0, 0, 0, 0, 0, false},
        {"mr = mx0 * my0 (rnd)", 3, 0x4000, 0, 0, 0, 2, 0, false},
        // the fractional product of -1 and -1 is held in 32 bits and comes out negative
        {"mr = mx0 * my0 (ss)", 0x8000, 0x8000, 0, 0, 0, 0x8000, 0xFFFF, false},
        // unsigned 32-bit product, sign-extended from bit 31
        {"mr = mx0 * my0 (uu)", 0xFFFF, 0xFFFF, 0, 0x10, 0x0001, 0xFFFE, 0xFFFF, false},
        {"mr = mx0 * my0 (su)", 0xFFFF, 0xFFFF, 0, 0x10, 0x0001, 0xFFFF, 0xFFFF, false},
        {"mr = mx0 * my0 (us)", 0xFFFF, 0xFFFF, 0, 0x10, 0x0001, 0xFFFF, 0xFFFF, false},
        {"mr = mr + mx0 * my0 (ss)", 1, 1, 0x7FFFFFFF, 0x10, 0, 0x8000, 0, true},
        {"mr = mr - mx0 * my0 (ss)", 1, 1, 0, 0, 0xFFFE, 0xFFFF, 0xFFFF, false},
        {"mr = mr + mx0 * my0 (rnd)", 0, 0, 0x12340000, 0, 0x8000, 0x1234, 0, false},
        {"mr = mr - mx0 * my0 (rnd)", 1, 1, 0x8002, 0, 0x0000, 0x0001, 0, false},
    };
    for (const Case& k : cases) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        c.m_core.mx0 = k.x;
        c.m_core.my0 = k.y;
        adsp_set_mr(&c, k.mr_in);
        adsp_write_special(&c, 1, k.mstat);
        // AC is set beforehand so the status check proves that a multiply changes MV and leaves
        // the ALU flags as they were.
        c.m_astat = AC;
        execute(c, word_of(k.statement));
        EXPECT_EQ(c.m_core.mr[0], k.mr0) << k.statement << " " << k.x << " " << k.y;
        EXPECT_EQ(c.m_core.mr[1], k.mr1) << k.statement << " " << k.x << " " << k.y;
        EXPECT_EQ(c.m_core.mr[2], k.mr2) << k.statement << " " << k.x << " " << k.y;
        EXPECT_EQ(c.m_astat, AC | (k.mv ? MV : 0)) << k.statement;
    }
}

TEST(AdspMac, NoOperationMfAndSaturation) {
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    c.m_astat = MV;
    // A value above 32 bits, together with the MV set before it, makes a stray write to any part
    // of MR or to the flag show up.
    adsp_set_mr(&c, 0x123456789);
    execute(c, 0x20000F);  // MAC function 0
    EXPECT_EQ(c.m_astat, MV);
    EXPECT_EQ(adsp_mr(&c), 0x123456789);

    // The rounded product 0x20008000 leaves its bits 16 to 31 in MF. It does not overflow, so MV
    // staying set shows that a multiply into MF does not update the flag.
    c.m_core.mx0 = c.m_core.my0 = 0x4000;
    execute(c, word_of("mf = mx0 * my0 (rnd)"));
    EXPECT_EQ(c.m_core.mf, 0x2000u);
    EXPECT_EQ(adsp_mr(&c), 0x123456789);
    EXPECT_EQ(c.m_astat, MV);

    struct Sat {
        std::uint16_t mr2;
        bool mv;
        std::uint16_t mr0, mr1, mr2_out;
    };
    // The sign comes from bit 7 of MR2, the top of the 40-bit value: 0x00FF is negative and
    // saturates to 0xFFFF:8000:0000, while 0x0001 is positive and gives 0:7FFF:FFFF. With MV clear
    // nothing changes, even though MR2 does not match the sign of MR1.
    for (const Sat s : {Sat{0x00FF, true, 0, 0x8000, 0xFFFF}, Sat{0x0001, true, 0xFFFF, 0x7FFF, 0},
                        Sat{0x0001, false, 0x1111, 0x2222, 0x0001}}) {
        c.m_core.mr[0] = 0x1111;
        c.m_core.mr[1] = 0x2222;
        c.m_core.mr[2] = s.mr2;
        // The fourth element is not part of the result, so saturation must leave it alone.
        c.m_core.mr[3] = 0x5555;
        c.m_astat = s.mv ? MV : 0;
        execute(c, word_of("sat mr"));
        EXPECT_EQ(c.m_core.mr[0], s.mr0);
        EXPECT_EQ(c.m_core.mr[1], s.mr1);
        EXPECT_EQ(c.m_core.mr[2], s.mr2_out);
        EXPECT_EQ(c.m_core.mr[3], 0x5555u);
        EXPECT_EQ(c.m_astat, s.mv ? MV : 0);
    }
}

TEST(AdspShifter, ShiftsIncludingFullWidthCounts) {
    struct Case {
        const char* statement;
        std::uint16_t si;
        std::int8_t se;
        std::uint32_t sr_in, astat;
        std::uint32_t sr;
    };
    // HI places SI in the upper half of SR before shifting, LO in the lower half. NORM shifts
    // right for a positive SE: with 40, one step brings in AC and (40 - 1) mod 32 = 7 more follow,
    // so 0x40000000 moves by 8 to 0x00400000. With SE 1 and AC set, 0x20000000 gains the top bit
    // and becomes 0xA0000000.
    const Case cases[] = {
        {"sr = lshift si (hi)", 0x1234, 0, 0xFFFFFFFF, 0, 0x12340000},
        {"sr = lshift si (hi)", 0x1234, -32, 0xFFFFFFFF, 0, 0},
        {"sr = lshift si (hi)", 0x8000, -31, 0, 0, 1},
        {"sr = lshift si (lo)", 0x8001, 4, 0, 0, 0x00080010},
        {"sr = lshift si (lo)", 0x0001, 32, 0, 0, 0},
        {"sr = ashift si (hi)", 0x8000, -40, 0, 0, 0xFFFFFFFF},
        {"sr = ashift si (lo)", 0x8000, -4, 0, 0, 0xFFFFF800},
        {"sr = ashift si (hi)", 0x0001, 40, 0, 0, 0},
        // NORM HI: AC enters at the top, the count minus one taken modulo 32
        {"sr = norm si (hi)", 0x4000, 40, 0, 0, 0x00400000},
        {"sr = norm si (hi)", 0x4000, 1, 0, 0x08, 0xA0000000},
        {"sr = norm si (hi)", 0x2000, -2, 0, 0, 0x80000000},
        {"sr = norm si (lo)", 0x0100, 4, 0, 0, 0x10},
        {"sr = norm si (lo)", 0x0100, -40, 0, 0, 0},
        {"sr = sr or lshift si (lo)", 0x00FF, 0, 0xFFFF0000, 0, 0xFFFF00FF},
        {"sr = sr or ashift si (hi)", 0x8000, -16, 0x0000F0F0, 0, 0xFFFFF0F0},
    };
    for (const Case& k : cases) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        c.m_core.si = k.si;
        // SE is written through the register path as a zero-extended byte, so -4 goes in as 0xFC.
        // The rows with negative counts pass only if that byte ends up as a signed count.
        adsp_write_reg0(&c, 9, std::uint32_t(std::uint8_t(k.se)));
        // A nonzero starting SR separates the plain forms, which replace it, from the "sr or"
        // forms, which merge into it.
        adsp_set_sr(&c, k.sr_in);
        c.m_astat = k.astat;
        execute(c, word_of(k.statement));
        EXPECT_EQ(adsp_sr(&c), k.sr) << k.statement << " si " << k.si << " se " << int(k.se);
    }

    // Immediate counts come from the instruction: SE is not set on this machine, yet the first
    // shift moves 0x00010000 left by 4.
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    c.m_core.si = 0x0001;
    execute(c, word_of("sr = lshift si by 4 (hi)"));
    EXPECT_EQ(adsp_sr(&c), 0x00100000u);
    execute(c, word_of("sr = ashift si by -1 (lo)"));
    EXPECT_EQ(adsp_sr(&c), 0u);
}

TEST(AdspShifter, ExponentDetection) {
    struct Case {
        const char* statement;
        std::uint16_t si;
        std::int16_t se_in, sb_in;
        std::uint32_t astat_in;
        std::int16_t se, sb;
        std::uint32_t astat;
    };
    // The exponent is minus the number of redundant sign bits: 0x0001 has 14, giving -14. HIX with
    // AV set yields 1 and the inverse of the sign in SS, since the overflowed word has the wrong
    // sign. LO continues a HI result of -15: 0x00FF has eight leading zeros, so -15 - 8 = -23.
    // EXPADJ keeps the larger exponent: 0x0100 gives -6, which replaces -16 but not -2.
    const Case cases[] = {
        {"se = exp si (hi)", 0x0000, 0, 0, SS, -15, 0, 0},
        {"se = exp si (hi)", 0xFFFF, 0, 0, 0, -15, 0, SS},
        {"se = exp si (hi)", 0x4000, 5, 0, 0, 0, 0, 0},
        {"se = exp si (hi)", 0x0001, 5, 0, 0, -14, 0, 0},
        {"se = exp si (hix)", 0x8000, 0, 0, AV, 1, 0, AV},
        {"se = exp si (hix)", 0x0001, 0, 0, AV, 1, 0, AV | SS},
        {"se = exp si (hix)", 0x0001, 0, 0, 0, -14, 0, 0},
        {"se = exp si (lo)", 0x00FF, -15, 0, 0, -23, 0, 0},
        {"se = exp si (lo)", 0x0000, -15, 0, 0, -31, 0, 0},
        {"se = exp si (lo)", 0xFF00, -15, 0, SS, -23, 0, SS},  // SS set: the inverted word
        {"se = exp si (lo)", 0x00FF, -3, 0, 0, -3, 0, 0},      // only after a -15
        {"sb = expadj si", 0x0100, 0, -16, 0, 0, -6, 0},
        {"sb = expadj si", 0x1000, 0, -6, 0, 0, -2, 0},
        {"sb = expadj si", 0x0100, 0, -2, 0, 0, -2, 0},
        {"sb = expadj si", 0x4000, 0, 0, 0, 0, 0, 0},  // SB = 0 is never changed
        {"sb = expadj si", 0x4000, 0, 5, 0, 0, 0, 0},  // a positive SB is always replaced
    };
    for (const Case& k : cases) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        c.m_core.si = k.si;
        // Negative values are stored as 16-bit patterns, -15 as 0xFFF1, and are cast back to
        // signed when compared.
        c.m_core.se = std::uint16_t(k.se_in);
        c.m_core.sb = std::uint16_t(k.sb_in);
        c.m_astat = k.astat_in;
        execute(c, word_of(k.statement));
        EXPECT_EQ(std::int16_t(c.m_core.se), k.se) << k.statement << " si " << k.si;
        EXPECT_EQ(std::int16_t(c.m_core.sb), k.sb) << k.statement << " si " << k.si;
        EXPECT_EQ(c.m_astat, k.astat) << k.statement << " si " << k.si;
    }

    // The immediate form of codes 12-15 changes nothing.
    kit::AdspTestMachine m;
    AdspCore& c = *m.core;
    c.m_core.si = 0x0001;
    // The code occupies bits 11 to 14, so code 12 builds 0x0F6005. SI is 0x0001, for which a real
    // exponent detection would leave -14 in SE.
    for (std::uint32_t code = 12; code < 16; ++code) execute(c, 0x0F0000 | code << 11 | 0x05);
    EXPECT_EQ(c.m_core.se, 0u);
    EXPECT_EQ(c.m_core.sb, 0u);
    EXPECT_EQ(c.m_astat, 0u);
    EXPECT_EQ(adsp_sr(&c), 0u);
}

TEST(AdspDivide, SignedFractionalQuotients) {
    struct Case {
        // The quotient is the 32-bit dividend divided by twice the divisor: 0x20000000 / 0x8000 =
        // 0x4000, or 0.25 / 0.5 = 0.5. The same scaling turns 100 and 5 into 100 / 10 = 10, not
        // 20.
        std::uint16_t ay1, ay0, ax0, quotient;
    };
    // (AY1:AY0) / AX0 with one DIVS and fifteen DIVQ leaves the 1.15 quotient in AY0.
    for (const Case k : {Case{0x2000, 0, 0x4000, 0x4000}, Case{0x1000, 0, 0x4000, 0x2000},
                         Case{0xE000, 0, 0x4000, 0xC000}, Case{0x0000, 0x0064, 0x0005, 0x000A}}) {
        kit::AdspTestMachine m;
        AdspCore& c = *m.core;
        c.m_core.ay1 = k.ay1;
        c.m_core.ay0 = k.ay0;
        c.m_core.ax0 = k.ax0;
        // DIVS has to come first because it produces the sign bit; the fifteen DIVQ steps then add
        // one magnitude bit each, filling the 16 bits of AY0.
        execute(c, word_of("divs ay1, ax0"));
        for (int i = 0; i < 15; ++i) execute(c, word_of("divq ax0"));
        EXPECT_EQ(c.m_core.ay0, k.quotient) << std::hex << k.ay1 << ":" << k.ay0 << " / " << k.ax0;
    }
}

}  // namespace
