/*
 * Pins down the core's float unit bit by bit: conversions between host doubles, register floats,
 * memory words and short immediates, the condition table, the arithmetic rules with their status
 * flags, FIX and FLOAT, and the shifts. Expected values are mostly tables of mantissa and exponent
 * pairs built with reg and compared with same. The arithmetic tables run twice, once by calling
 * the tms_float function and once as an assembled instruction through run_word, so the rule and
 * its dispatch must agree. Seeded random sweeps then compare the unit with IEEE doubles, and its
 * fast paths with the complete rules they stand in for.
 */
#include "cpu/tms/tms_float.h"
#include "tests/cpu/tms/tms_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace tms_st;

// The mantissa is taken unsigned so that tables can spell bit patterns such as 0x80000000. Bit 31
// is the sign, the 31 bits below it are fraction, and the leading bit is implied as the opposite
// of the sign. So 0x40000000 with exponent 1 is 1.5 * 2 = 3, and 0xC0000000 with exponent 1 is (-2
// + 0.5) * 2 = -3.
TmsRegister reg(std::uint32_t mantissa, std::int32_t exponent) {
    return TmsRegister{static_cast<std::int32_t>(mantissa), exponent};
}

::testing::AssertionResult same(const TmsRegister& got, const TmsRegister& want) {
    // Exponents are compared as whole ints, not as their low byte, so a result left with exponent
    // 0xFF does not pass for -1. Equality is of bits, not of value: two zeros with different
    // mantissas are not the same.
    if (got.mantissa == want.mantissa && got.exponent == want.exponent) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << std::hex << "got {0x" << static_cast<std::uint32_t>(got.mantissa) << ", " << std::dec
           << got.exponent << "}, want {0x" << std::hex << static_cast<std::uint32_t>(want.mantissa)
           << ", " << std::dec << want.exponent << "}";
}

// A small deterministic generator for the round trips.
struct Lcg {
    // The fixed seed gives each test that makes its own Lcg the same sequence on each run, so a
    // loop index printed by a failing check can be reached again.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        // Unsigned wrap-around supplies the modulus 2^64. The low bits of such a generator repeat
        // with short periods, so the upper half is returned.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 32);
    }
};

// Runs one instruction word through the interpreter's op table, the way every executor runs
// the float rules, on a machine whose ST holds `st`; gives ST after it.
std::uint32_t run_word(tmstest::Machine& m, std::uint32_t word, std::uint32_t st) {
    // Registers and memory keep their contents from one call to the next; only the code word, the
    // program counter and ST are replaced. Callers therefore load the operand registers first and
    // may use a register that an earlier word left behind.
    m.ram[tmstest::kCode] = word;
    m.c().m_pc = tmstest::kCode;
    m.st() = st;
    m.c().step_one();
    return m.st();
}

const TmsRegister ONE = reg(0, 0);
// With exponent 0 the negative mantissas run from -2 up to just short of -1, so -1 itself has to
// be written as -2 * 2^-1.
const TmsRegister MINUS_ONE = reg(0x80000000, -1);
// Exponent -128 marks zero for the arithmetic whatever the mantissa holds. This is the form with a
// clear mantissa, which the rules give when they make a zero of their own.
const TmsRegister ZERO = reg(0, -128);

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(TmsFloatConversion, RegisterToDouble) {
    struct Case {
        TmsRegister r;
        double want;
    };
    // Exponent -128 reads as 0.0 only when the mantissa is 0 too: with mantissa 1 it converts like
    // any other float, to a little over 2^-128. The last entry has exponent 0x100, whose low byte
    // is 0, and so gives 1.0.
    const Case cases[] = {
        {reg(0, 0), 1.0},
        {reg(0x80000000, 0), -2.0},
        {reg(0x40000000, 1), 3.0},
        {reg(0xC0000000, 1), -3.0},
        {reg(0, -128), 0.0},
        {reg(1, -128), std::ldexp(1.0 + std::ldexp(1.0, -31), -128)},
        {reg(0xFFFFFFFF, 0), -1.0 - std::ldexp(1.0, -31)},
        {reg(0x7FFFFFFF, 127), std::ldexp(2.0 - std::ldexp(1.0, -31), 127)},
        {reg(0x80000000, 127), -std::ldexp(1.0, 128)},
        {reg(0, 0x100), 1.0},  // only the low 8 exponent bits count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tms_to_double(&c.r), c.want) << std::hex << c.r.mantissa << " " << c.r.exponent;
    }
    // Index 5 is the entry with mantissa 1 and exponent -128. A case inserted before it would move
    // this check to another value.
    EXPECT_GT(tms_to_double(&cases[5].r), 0.0);
}

TEST(TmsFloatConversion, DoubleToRegisterAndMemoryWord) {
    struct Case {
        double x;
        TmsRegister want;
        std::uint32_t word;
    };
    // The memory word holds the exponent in its top byte and the upper 24 mantissa bits below it:
    // -3 is mantissa 0xC0000000 with exponent 1, hence 0x01C00000. Too large a magnitude
    // saturates, and on the negative side to 0x80000001, not to the 0x80000000 that add and mul
    // give on overflow.
    const Case cases[] = {
        {1.0, reg(0, 0), 0x00000000},
        {-1.0, reg(0x80000000, -1), 0xFF800000},
        {-3.0, reg(0xC0000000, 1), 0x01C00000},
        {0.0, reg(0, -128), 0x80000000},
        {-0.0, reg(0, -128), 0x80000000},
        {1e300, reg(0x7FFFFFFF, 127), 0x7F7FFFFF},
        {-1e300, reg(0x80000001, 127), 0x7F800000},
        {INFINITY, reg(0x7FFFFFFF, 127), 0x7F7FFFFF},
        {1e-300, reg(0, -128), 0x80000000},
        {std::ldexp(1.0, -1060), reg(0, -128), 0x80000000},  // IEEE subnormal
        // Exponent -128 passes through with its fraction.
        {std::ldexp(1.5, -128), reg(0x40000000, -128), 0x80400000},
        // -2^-128 would need exponent -129: it becomes zero.
        {-std::ldexp(1.0, -128), reg(0, -128), 0x80000000},
        {-std::ldexp(1.0, -127), reg(0x80000000, -128), 0x80800000},
        // No rounding: fraction bits below the top 31 are dropped, toward zero in magnitude.
        {1.0 + std::ldexp(1.0, -32), reg(0, 0), 0x00000000},
        {-(1.0 + std::ldexp(3.0, -32)), reg(0xFFFFFFFF, 0), 0x00FFFFFF},
    };
    for (const Case& c : cases) {
        // Starts with junk in both fields, so a conversion that leaves one unwritten fails even
        // where the expected value is zero.
        TmsRegister r{123, 45};
        double_to_tms_reg(&r, c.x);
        EXPECT_TRUE(same(r, c.want)) << c.x;
        EXPECT_EQ(double_to_tms_short(c.x), c.word) << c.x;
    }
}

TEST(TmsFloatConversion, RoundTrips) {
    Lcg lcg;
    for (int i = 0; i < 20000; ++i) {
        // Every register float with a sign-extended exponent, exponent -128 included, is
        // exactly a double and comes back unchanged.
        TmsRegister r = reg(lcg.next(), static_cast<std::int8_t>(lcg.next()));
        // A double's 52 fraction bits and wide exponent range hold the register's 31 bits and its
        // exponents from -128 to 127 with room to spare, which is why the comparison can ask for
        // identical bits.
        TmsRegister back;
        double_to_tms_reg(&back, tms_to_double(&r));
        ASSERT_TRUE(same(back, r));

        // Memory words survive widening, the IEEE trip and narrowing.
        const std::uint32_t word = lcg.next();
        // Widening puts the word's low 24 bits at the top of the mantissa and zeros in the low
        // byte. Narrowing drops just that byte, so no information is lost on the way back.
        tms_float::from_memory(&r, word);
        ASSERT_EQ(tms_float::to_memory(&r), word);
        ASSERT_EQ(double_to_tms_short(tms_to_double(&r)), word) << std::hex << word;
    }
}

TEST(TmsFloatConversion, ShortAndMemoryOperands) {
    struct Case {
        std::uint32_t imm;
        TmsRegister want;
    };
    // A short float has 4 exponent bits, a sign and 11 fraction bits, and its low 12 bits move up
    // by 20. 0x1400 has exponent 1 and mantissa 0x400, which becomes 0x40000000: 1.5 * 2 = 3.
    // 0x8000, exponent -8 with an empty mantissa, is the short form's zero and must widen to
    // exponent -128; 0x8001 is an ordinary float that keeps exponent -8.
    const Case shorts[] = {
        {0x8000, reg(0, -128)},           {0x8001, reg(0x00100000, -8)},
        {0x7FFF, reg(0xFFF00000, 7)},     {0x0000, reg(0, 0)},
        {0xF800, reg(0x80000000, -1)},  // -1.0
        {0x1400, reg(0x40000000, 1)},   // 3.0, upper bits of the operand ignored below
        {0xABCD1400, reg(0x40000000, 1)},
    };
    tmstest::Machine m;
    // Assembles the instruction once and keeps its upper half, so the loop can place any 16-bit
    // pattern in the immediate field, including ones awkward to write as a decimal operand.
    const std::uint32_t ldf_imm = tmstest::word_of("LDF 0, R0") & 0xFFFF0000u;
    for (const Case& c : shorts) {
        TmsRegister r;
        tms_float::from_short(&r, c.imm);
        EXPECT_TRUE(same(r, c.want)) << std::hex << c.imm;
        // The mask keeps the upper bits of 0xABCD1400 out of the opcode half. from_short above
        // gets the operand unmasked and has to ignore those bits itself.
        run_word(m, ldf_imm | (c.imm & 0xFFFF), 0);
        EXPECT_TRUE(same(m.c().m_r[tms_reg::R0], c.want)) << "LDF " << std::hex << c.imm;
    }
    m.ram[0x1000] = 0x80123456;
    run_word(m, tmstest::word_of("LDF @0x1000, R1"), 0);
    EXPECT_TRUE(same(m.c().m_r[tms_reg::R1], reg(0x12345600, -128)));
    // Stores the R1 that the LDF before it loaded, so the two words must stay in this order. The
    // pair shows that a word with exponent -128 keeps its fraction through a load and a store.
    run_word(m, tmstest::word_of("STF R1, @0x1001"), 0);
    EXPECT_EQ(m.ram[0x1001], 0x80123456u);
    TmsRegister r;
    tms_float::from_memory(&r, 0x80123456);
    EXPECT_TRUE(same(r, reg(0x12345600, -128)));
    EXPECT_EQ(tms_float::to_memory(&r), 0x80123456u);
    // The low mantissa byte is dropped, not rounded: 0x400000FF would round up to 0x400001 in the
    // word, but 0x400000 is expected. Rounding is left to RND.
    const TmsRegister three = reg(0x400000FF, 1);
    EXPECT_EQ(tms_float::to_memory(&three), 0x01400000u);
}

// ---------------------------------------------------------------------------------------------
// Condition table

TEST(TmsFloatConditions, TableCensusAndEntries) {
    // One 32-bit entry for each setting of the seven low ST flags; bit n of an entry tells whether
    // condition code n holds there.
    const std::uint32_t* table = condition_table();
    // In how many of the 128 flag combinations each code holds.
    const int census[32] = {128, 64, 96, 32, 64, 64, 64, 64, 96, 32, 64, 0, 64, 64, 64, 64,
                            64,  64, 64, 64, 96, 0,  0,  0,  0,  0,  0,  0, 0,  0,  0,  0};
    // Counting each column catches a wrong entry anywhere in the table, which the few spelled-out
    // entries below would miss. A code that tests one flag holds in 64 of 128 settings, one that
    // needs either of two flags in 96, and one that needs both clear in 32. Code 11 and the codes
    // from 21 up must never hold.
    for (int code = 0; code < 32; ++code) {
        int holds = 0;
        for (int i = 0; i < 128; ++i) holds += (table[i] >> code) & 1;
        EXPECT_EQ(holds, census[code]) << "code " << code;
    }
    struct Entry {
        std::uint32_t flags, bits;
    };
    // With no flag set, 0x55659 has bits 0, 3, 4, 6, 9, 10, 12, 14, 16 and 18, so exactly those
    // codes hold. The names in the entries' comments follow the bits from the lowest up.
    const Entry entries[] = {
        {0, 0x55659},
        {0x7F, 0x1AA1A7},    // every flag: U LO LS EQ LT LE V UF LV LUF ZUF
        {C | N, 0x551C7},    // U LO LS NE LT LE NV NUF NLV NLUF
        {Z | UF, 0x159535},  // U LS HS EQ LE GE NV UF NLV NLUF ZUF
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(table[e.flags], e.bits) << std::hex << e.flags;
    }
    // Only the low 7 bits of ST select the entry.
    EXPECT_TRUE(tms_float::condition_holds(0xFFFFFF00 | Z, 5));
    // Code 5 needs Z set and code 6 needs it clear, so one ST must give opposite answers. If the
    // bits above the low seven were not masked off, the index would lie far outside the 128
    // entries.
    EXPECT_FALSE(tms_float::condition_holds(0xFFFFFF00 | Z, 6));
    // A second call must return the same table, since callers may hold on to the pointer.
    EXPECT_EQ(condition_table(), table);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

using Binary = void (*)(std::uint32_t&, TmsRegister*, const TmsRegister*, const TmsRegister*);
using Unary = void (*)(std::uint32_t&, TmsRegister*, const TmsRegister*);

// st_in and st_want list only the condition flags. The loop adds OVM and GIE to both, so each case
// also checks that the operation leaves those bits alone.
struct BinaryCase {
    const char* what;
    Binary op;
    TmsRegister a, b;
    std::uint32_t st_in;
    TmsRegister want;
    std::uint32_t st_want;
};

TEST(TmsFloatArithmetic, AddSubtractMultiply) {
    // These decay to function pointers, which the loop compares with c.op to choose the
    // instruction text. Its last branch takes whatever is neither add nor sub as MPYF3, so a
    // fourth operation would need a branch of its own.
    const auto add = tms_float::add;
    const auto sub = tms_float::sub;
    const auto mul = tms_float::mul;
    const std::uint32_t ALL = 0x7F;
    // The alignment case in units of 2^-31: b is -(2^31 + 1), and shifting it right by 31 places
    // floors it to -2, not -1. 1 - 2 * 2^-31 is then (2 - 2^-29) * 2^-1, so the mantissa is
    // 0x7FFFFFFC with exponent -1. In the multiply group, 0xFF lies wholly in the low byte that
    // mul ignores, so that operand counts as 1.0.
    const BinaryCase cases[] = {
        {"1 + -1 is an exact zero", add, ONE, MINUS_ONE, 0, ZERO, Z | UF | LUF},
        {"1 + 1", add, ONE, ONE, 0, reg(0, 1), 0},
        {"3 + -1", add, reg(0x40000000, 1), MINUS_ONE, 0, reg(0, 1), 0},
        {"1.5 + -1.25 shifts left", add, reg(0x40000000, 0), reg(0xE0000000, 0), 0, reg(0, -2), 0},
        {"-1.5 + 1.25 shifts by leading ones", add, reg(0xC0000000, 0), reg(0x20000000, 0), 0,
         reg(0x80000000, -3), N},
        {"31 places apart still adds", add, ONE, reg(0, -31), 0, reg(1, 0), 0},
        {"32 places apart returns the larger", add, ONE, reg(0x12345678, -32), 0, ONE, 0},
        {"far, b larger", add, reg(0x7FFFFFFF, -40), reg(0xC0000000, 1), 0, reg(0xC0000000, 1), N},
        {"alignment truncates toward minus infinity", add, ONE, reg(0xFFFFFFFF, -31), 0,
         reg(0x7FFFFFFC, -1), 0},
        {"zero a returns b", add, reg(0x12345678, -128), reg(0x40000000, 1), 0, reg(0x40000000, 1),
         0},
        {"zero b returns a with its flags", add, MINUS_ONE, reg(0x40000000, -128), 0, MINUS_ONE, N},
        {"zero plus zero", add, reg(0, -128), reg(0x80000000, -128), 0, reg(0x80000000, -128),
         N | Z},
        {"overflow saturates", add, reg(0x40000000, 127), reg(0x40000000, 127), 0,
         reg(0x7FFFFFFF, 127), V | LV},
        {"negative overflow saturates", add, reg(0x80000000, 127), reg(0x80000000, 127), 0,
         reg(0x80000000, 127), V | LV | N},
        {"underflow gives zero", add, reg(0x40000000, -127), reg(0xE0000000, -127), 0, ZERO,
         Z | UF | LUF},
        {"C, LV and LUF survive, V Z N UF clear", add, ONE, ONE, ALL, reg(0, 1), C | LV | LUF},
        {"exponent byte only", add, reg(0, 0x100), reg(0, 0xFFFFFF00), 0, reg(0, 1), 0},

        {"a - a is an exact zero", sub, reg(0x40000000, 1), reg(0x40000000, 1), C, ZERO,
         C | Z | UF | LUF},
        {"1 - 0.75", sub, ONE, reg(0x40000000, -1), 0, reg(0, -2), 0},
        {"0.75 - 1", sub, reg(0x40000000, -1), ONE, 0, reg(0x80000000, -3), N},
        {"a - zero returns a", sub, reg(0x40000000, 1), reg(0x40000000, -128), 0,
         reg(0x40000000, 1), 0},
        {"zero - b negates b", sub, ZERO, reg(0x40000000, 1), 0, reg(0xC0000000, 1), N},
        {"zero - 1 needs the exponent step", sub, ZERO, ONE, 0, MINUS_ONE, N},
        {"far, b larger negates b", sub, reg(0, -40), ONE, 0, MINUS_ONE, N},
        {"far, a larger returns a", sub, ONE, reg(0, -40), 0, ONE, 0},
        {"overflow saturates", sub, reg(0x40000000, 127), reg(0xC0000000, 127), 0,
         reg(0x7FFFFFFF, 127), V | LV},

        {"1 * -1", mul, ONE, MINUS_ONE, 0, MINUS_ONE, N},
        {"-2 * -2 takes two steps", mul, reg(0x80000000, 0), reg(0x80000000, 0), 0, reg(0, 2), 0},
        {"-1 * -1", mul, MINUS_ONE, MINUS_ONE, 0, ONE, 0},
        {"1.5 * 1.5", mul, reg(0x40000000, 0), reg(0x40000000, 0), 0, reg(0x10000000, 1), 0},
        {"only 24 bits of each operand", mul, reg(0x000000FF, 0), ONE, 0, ONE, 0},
        {"2^100 * 2^100 saturates", mul, reg(0, 100), reg(0, 100), 0, reg(0x7FFFFFFF, 127), V | LV},
        {"-2^100 * 2^100 saturates", mul, reg(0x80000000, 99), reg(0, 100), 0, reg(0x80000000, 127),
         V | LV | N},
        {"2^-100 * 2^-100 underflows", mul, reg(0, -100), reg(0, -100), 0, ZERO, Z | UF | LUF},
        {"a zero operand sets Z only", mul, reg(0x40000000, -128), reg(0x40000000, 5), UF, ZERO, Z},
        {"the result exponent is sign-extended", mul, reg(0, 0xFF), ONE, 0, reg(0, -1), 0},
    };
    // One machine serves all the cases. That is sound because R1, R2 and R0 are reloaded for each
    // case and run_word replaces ST.
    tmstest::Machine m;
    for (const BinaryCase& c : cases) {
        std::uint32_t st = c.st_in | OVM | GIE;
        // The junk result shows an operation that sets its flags but never writes its result.
        TmsRegister out{0x5555, 0x55};
        c.op(st, &out, &c.a, &c.b);
        EXPECT_TRUE(same(out, c.want)) << c.what;
        EXPECT_EQ(st, c.st_want | OVM | GIE) << c.what;
        // The three-operand instruction: R0 = R1 op R2.
        const char* text = c.op == add   ? "ADDF3 R1, R2, R0"
                           : c.op == sub ? "SUBF3 R1, R2, R0"
                                         : "MPYF3 R1, R2, R0";
        m.c().m_r[tms_reg::R1] = c.a;
        m.c().m_r[tms_reg::R2] = c.b;
        m.c().m_r[tms_reg::R0] = {0x5555, 0x55};
        EXPECT_EQ(run_word(m, tmstest::word_of(text), c.st_in | OVM | GIE), c.st_want | OVM | GIE)
            << text << ": " << c.what;
        EXPECT_TRUE(same(m.c().m_r[tms_reg::R0], c.want)) << text << ": " << c.what;
    }
}

struct UnaryCase {
    const char* what;
    Unary op;
    TmsRegister a;
    std::uint32_t st_in;
    TmsRegister want;
    std::uint32_t st_want;
};

TEST(TmsFloatArithmetic, NegateNormalizeRoundAbsolute) {
    const auto neg = tms_float::neg;
    const auto norm = tms_float::norm;
    const auto rnd = tms_float::rnd;
    const auto abs = tms_float::abs;
    // norm takes the mantissa without an implied bit. For 0x00001001 the top set bit is 12, so it
    // shifts left by 19 to 0x80080000, drops the leading bit to leave 0x00080000, and gets
    // exponent -19. rnd adds 0x80 and clears the low byte: 0x12345680 becomes 0x12345700, while
    // 0x7FFFFF80 carries out of the fraction and becomes mantissa 0 with the exponent one higher.
    // Negating 2^-127 underflows because -2 * 2^-128 would need the exponent reserved for zero.
    const UnaryCase cases[] = {
        {"-(1)", neg, ONE, 0, MINUS_ONE, N},
        {"-(-1)", neg, MINUS_ONE, 0, ONE, 0},
        {"-(-2)", neg, reg(0x80000000, 0), 0, reg(0, 1), 0},
        {"-(1.5)", neg, reg(0x40000000, 0), 0, reg(0xC0000000, 0), N},
        {"-(zero) clears the mantissa", neg, reg(0x1234, -128), V | UF, ZERO, Z},
        {"-(2^-127) underflows", neg, reg(0, -127), 0, ZERO, Z | UF | LUF},
        {"-(-2^128) saturates", neg, reg(0x80000000, 127), 0, reg(0x7FFFFFFF, 127), V | LV},

        {"the implied bit is removed", norm, reg(0x00001001, 0), 0, reg(0x00080000, -19), 0},
        {"a positive fraction", norm, reg(0x40000000, 3), 0, reg(0, 2), 0},
        {"a negative fraction", norm, reg(0xC0000000, 0), 0, reg(0x80000000, -2), N},
        {"the sign bit alone", norm, reg(0x80000000, 0), 0, MINUS_ONE, N},
        {"all ones count 32", norm, reg(0xFFFFFFFF, 0), 0, reg(0x80000000, -32), N},
        {"a zero mantissa gives zero without UF", norm, reg(0, 5), 0, ZERO, Z},
        {"exponent -128 with a mantissa underflows", norm, reg(5, -128), 0, ZERO, Z | UF | LUF},
        {"a result below -127 underflows", norm, reg(1, -100), 0, ZERO, Z | UF | LUF},

        {"carry into the exponent", rnd, reg(0x7FFFFF80, 3), 0, reg(0, 4), 0},
        {"overflow at exponent 127", rnd, reg(0x7FFFFF80, 127), 0, reg(0x7FFFFF00, 127), V | LV},
        {"half rounds up", rnd, reg(0x12345680, 0), 0, reg(0x12345700, 0), 0},
        {"below half rounds down", rnd, reg(0x1234567F, 0), 0, reg(0x12345600, 0), 0},
        {"negative rounds toward plus at half", rnd, reg(0x80000080, 0), 0, reg(0x80000100, 0), N},
        {"Z and C are kept, V N UF cleared", rnd, reg(0x12345680, 0), C | V | Z | N | UF,
         reg(0x12345700, 0), C | Z},
        {"a carry into the sign gives -1 * 2^e", rnd, reg(0xFFFFFFC0, 2), 0, reg(0x80000000, 1), N},
        {"the same at the bottom of the range", rnd, reg(0xFFFFFFC0, -127), 0, ZERO, UF | LUF},
        {"zero sets UF and LUF, Z untouched", rnd, ZERO, 0, ZERO, UF | LUF},
        {"zero stays zero", rnd, reg(0x7FFFFFFF, -128), 0, ZERO, UF | LUF},

        {"|-2 * 2^5|", abs, reg(0x80000000, 5), 0, reg(0, 6), 0},
        {"|-2 * 2^127| saturates", abs, reg(0x80000000, 127), 0, reg(0x7FFFFFFF, 127), V | LV},
        {"|-3|", abs, reg(0xC0000000, 1), N, reg(0x40000000, 1), 0},
        {"|zero| clears the mantissa", abs, reg(0x80001234, -128), 0, ZERO, Z},
    };
    tmstest::Machine m;
    for (const UnaryCase& c : cases) {
        std::uint32_t st = c.st_in | OVM | GIE;
        TmsRegister out{0x5555, 0x55};
        c.op(st, &out, &c.a);
        EXPECT_TRUE(same(out, c.want)) << c.what;
        EXPECT_EQ(st, c.st_want | OVM | GIE) << c.what;
        // The two-operand instruction in its register form: R0 = op R1.
        const char* text = c.op == neg    ? "NEGF R1, R0"
                           : c.op == norm ? "NORM R1, R0"
                           : c.op == rnd  ? "RND R1, R0"
                                          : "ABSF R1, R0";
        m.c().m_r[tms_reg::R1] = c.a;
        m.c().m_r[tms_reg::R0] = {0x5555, 0x55};
        EXPECT_EQ(run_word(m, tmstest::word_of(text), c.st_in | OVM | GIE), c.st_want | OVM | GIE)
            << text << ": " << c.what;
        EXPECT_TRUE(same(m.c().m_r[tms_reg::R0], c.want)) << text << ": " << c.what;
    }
}

// Instructions may name one register as source and destination, so each rule must read its
// operands before it writes the result. The steps feed each other and cover the result sharing its
// cell with both operands, the second, the first and a sole operand.
TEST(TmsFloatArithmetic, ResultCellMayBeAnOperand) {
    std::uint32_t st = 0;
    TmsRegister x = reg(0x40000000, 0);  // 1.5
    tms_float::add(st, &x, &x, &x);
    EXPECT_TRUE(same(x, reg(0x40000000, 1)));  // 3
    TmsRegister y = ONE;
    // 3 - 1 with the result in the subtrahend's cell; writing any part of y before b is fully read
    // would spoil it.
    tms_float::sub(st, &y, &x, &y);
    EXPECT_TRUE(same(y, reg(0, 1)));  // 2
    tms_float::mul(st, &x, &x, &y);
    EXPECT_TRUE(same(x, reg(0x40000000, 2)));  // 6
    tms_float::neg(st, &x, &x);
    EXPECT_TRUE(same(x, reg(0xC0000000, 2)));
    x = reg(0x00001001, 0);
    tms_float::norm(st, &x, &x);
    EXPECT_TRUE(same(x, reg(0x00080000, -19)));
}

TEST(TmsFloatArithmetic, LatchesSurviveLaterOperations) {
    std::uint32_t st = 0;
    TmsRegister big = reg(0, 100), out;
    // 2^200 is out of range and sets V and LV. The underflow of 2^-200 that follows clears V again
    // but not LV, so ST ends with both latches and only the second product's own Z and UF.
    tms_float::mul(st, &out, &big, &big);
    TmsRegister tiny = reg(0, -100);
    tms_float::mul(st, &out, &tiny, &tiny);
    EXPECT_EQ(st, LV | LUF | Z | UF);
    // None of these steps overflows or underflows: the sum is 2, its negation -2, norm of a zero
    // mantissa gives zero without UF, and from_int and fix then work on integer 0. V and UF must
    // therefore end clear while both latches stay.
    for (int i = 0; i < 3; ++i) {
        tms_float::add(st, &out, &ONE, &ONE);
        tms_float::neg(st, &out, &out);
        tms_float::norm(st, &out, &ONE);
        tms_float::from_int(st, &out);
        tms_float::fix(st, &out, true);
    }
    EXPECT_EQ(st & (V | UF | LV | LUF), LV | LUF);
}

TEST(TmsFloatArithmetic, AddMatchesDoublesWhereExact) {
    // Sums of floats with few significant bits are exact, so the unit must agree with IEEE.
    Lcg lcg;
    for (int i = 0; i < 5000; ++i) {
        // A 16-bit integer times at most 2^8 stays within 2^23 in magnitude, so sums need about 24
        // bits and products of two 16-bit values at most 31. Both fit the mantissa, and the
        // factors fit the 24 bits that mul uses. Wider operands would make truncation show and the
        // comparison with doubles fail.
        const double a = static_cast<std::int16_t>(lcg.next()) * std::ldexp(1.0, lcg.next() % 9);
        const double b = static_cast<std::int16_t>(lcg.next()) * std::ldexp(1.0, lcg.next() % 9);
        TmsRegister ra, rb, out;
        double_to_tms_reg(&ra, a);
        double_to_tms_reg(&rb, b);
        std::uint32_t st = 0;
        tms_float::add(st, &out, &ra, &rb);
        ASSERT_EQ(tms_to_double(&out), a + b) << a << " + " << b;
        ASSERT_EQ((st & Z) != 0, a + b == 0.0);
        tms_float::sub(st, &out, &ra, &rb);
        ASSERT_EQ(tms_to_double(&out), a - b) << a << " - " << b;
        tms_float::mul(st, &out, &ra, &rb);
        ASSERT_EQ(tms_to_double(&out), a * b) << a << " * " << b;
    }
}

// ---------------------------------------------------------------------------------------------
// FIX and FLOAT

TEST(TmsFloatInteger, Fix) {
    struct Case {
        TmsRegister r;
        std::uint32_t want, st_want;
    };
    // FIX rounds toward minus infinity: 0x90000000 with exponent 1 is (-2 + 0.125) * 2 = -3.75 and
    // gives -4. The range is lopsided, as for any two's complement integer: -2 * 2^30 is -2^31 and
    // fits, whereas 1 * 2^31 saturates to 0x7FFFFFFF. The saturation happens although OVM is clear
    // in the ST used here.
    const Case cases[] = {
        {reg(0x80000000, -2), 0xFFFFFFFF, N},  // -0.5 floors to -1
        {reg(0, 31), 0x7FFFFFFF, V | LV},      // 2^31
        {reg(0x80000000, 31), 0x80000000, V | LV | N},
        {reg(0x80000000, 30), 0x80000000, N},  // -2^31 fits
        {reg(0x70000000, 1), 3, 0},            // 3.75
        {reg(0x90000000, 1), 0xFFFFFFFC, N},   // -3.75
        {reg(0x80000000, 0), 0xFFFFFFFE, N},   // -2
        {reg(0, -1), 0, Z},                    // 0.5
        {reg(0, -128), 0, Z},
        {reg(0x7FFFFFFF, 30), 0x7FFFFFFF, 0},  // the largest that fits
    };
    for (const Case& c : cases) {
        // V and UF start set to show that fix clears them; C and LUF start set to show that it
        // keeps them.
        std::uint32_t st = C | V | UF | LUF;
        TmsRegister r = c.r;
        tms_float::fix(st, &r, true);
        EXPECT_EQ(static_cast<std::uint32_t>(r.mantissa), c.want) << std::hex << c.r.mantissa;
        // The integer replaces the mantissa only; the cell's exponent stays as it was.
        EXPECT_EQ(r.exponent, c.r.exponent);
        EXPECT_EQ(st, C | LUF | c.st_want) << std::hex << c.r.mantissa;

        // With false as the last argument the result is the same but ST is not written. All seven
        // flags start set, so even a mere clearing would show.
        std::uint32_t untouched = 0x7F;
        r = c.r;
        tms_float::fix(untouched, &r, false);
        EXPECT_EQ(static_cast<std::uint32_t>(r.mantissa), c.want);
        EXPECT_EQ(untouched, 0x7Fu);
    }
}

TEST(TmsFloatInteger, FloatAndBack) {
    struct Case {
        std::uint32_t v;
        TmsRegister want;
        std::uint32_t st_want;
    };
    // 0x7FFFFFFF is (2 - 2^-30) * 2^30, hence mantissa 0x7FFFFFFE with exponent 30: the implied
    // bit and 31 fraction bits hold any 32-bit integer exactly.
    const Case cases[] = {
        {0xFFFFFFFD, reg(0xC0000000, 1), N},  // -3
        {1, ONE, 0},
        {0, ZERO, Z},
        {0xFFFFFFFF, MINUS_ONE, N},
        {0x7FFFFFFF, reg(0x7FFFFFFE, 30), 0},
        {0x80000000, reg(0x80000000, 30), N},
    };
    for (const Case& c : cases) {
        std::uint32_t st = C | V | UF;
        // The integer comes in through the mantissa. Exponent 77 is junk that from_int must ignore
        // and overwrite.
        TmsRegister r = reg(c.v, 77);
        tms_float::from_int(st, &r);
        EXPECT_TRUE(same(r, c.want)) << std::hex << c.v;
        EXPECT_EQ(st, C | c.st_want) << std::hex << c.v;
    }
    // FLOAT is exact, so FIX undoes it.
    Lcg lcg;
    std::vector<std::uint32_t> values = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x00FFFFFF};
    // Shifting by a random count spreads the values over all magnitudes; unshifted words would
    // nearly all need exponents close to 30.
    for (int i = 0; i < 5000; ++i) values.push_back(lcg.next() >> (lcg.next() % 32));
    for (std::uint32_t v : values) {
        std::uint32_t st = 0;
        TmsRegister r = reg(v, 0);
        tms_float::from_int(st, &r);
        tms_float::fix(st, &r, true);
        ASSERT_EQ(static_cast<std::uint32_t>(r.mantissa), v);
    }
}

// ---------------------------------------------------------------------------------------------
// Shifts

TEST(TmsFloatShift, ResultsAndCarry) {
    struct Case {
        std::uint32_t value, count;
        std::uint32_t ash, ash_c, lsh, lsh_c;
    };
    // The count is the signed value of its low 7 bits, positive to the left: 0x58 is 88 - 128 =
    // -40. C receives the last bit shifted out and is cleared for count 0. 0x10000001 shifted left
    // by 4 loses bit 28 last, so C is 1. Right shifts of 32 or more differ: ash fills result and
    // carry with the sign, while lsh carries bit 31 out at exactly -32 and gives 0 with no carry
    // beyond.
    const Case cases[] = {
        {0x80000000, 0x58, 0xFFFFFFFF, 1, 0, 0},           // -40
        {0x80000000, 0x40, 0xFFFFFFFF, 1, 0, 0},           // -64
        {0x80000000, 0x60, 0xFFFFFFFF, 1, 0, 1},           // -32
        {0x40000000, 0x60, 0, 0, 0, 0},                    // -32 of a positive value
        {0x80000003, 0x7F, 0xC0000001, 1, 0x40000001, 1},  // -1
        {1, 32, 0, 1, 0, 1},
        {1, 33, 0, 0, 0, 0},
        {0xFFFFFFFF, 63, 0, 0, 0, 0},
        {0x80000001, 0, 0x80000001, 0, 0x80000001, 0},
        {0x10000001, 4, 0x00000010, 1, 0x00000010, 1},
        {0x10000001, 0xFFFFFF84, 0x00000010, 1, 0x00000010, 1},  // only bits 6-0 count
        {0x80000000, 31, 0, 0, 0, 0},
        {0x00000001, 31, 0x80000000, 0, 0x80000000, 0},
    };
    for (const Case& c : cases) {
        for (int logical = 0; logical < 2; ++logical) {
            const std::uint32_t want = logical ? c.lsh : c.ash;
            const std::uint32_t carry = logical ? c.lsh_c : c.ash_c;
            // V and UF start set and must come out clear, even where a left shift loses set bits.
            // LV, LUF and OVM must survive.
            std::uint32_t st = C | V | Z | N | UF | LV | LUF | OVM;
            const std::uint32_t r = logical ? tms_float::lsh(st, true, c.value, c.count)
                                            : tms_float::ash(st, true, c.value, c.count);
            EXPECT_EQ(r, want) << std::hex << c.value << " by " << c.count << " lsh " << logical;
            const std::uint32_t flags =
                LV | LUF | OVM | (carry ? C : 0) | (want == 0 ? Z : 0) | (want >> 31 ? N : 0);
            EXPECT_EQ(st, flags) << std::hex << c.value << " by " << c.count << " lsh " << logical;

            // The false argument suppresses the flags only; the shifted value must not depend on
            // it.
            std::uint32_t untouched = 0x1234;
            EXPECT_EQ(logical ? tms_float::lsh(untouched, false, c.value, c.count)
                              : tms_float::ash(untouched, false, c.value, c.count),
                      want);
            EXPECT_EQ(untouched, 0x1234u);
        }
    }
}

// The host's shifts (where the build has them) against ash and lsh for every count, with junk
// above the count's 7 bits: the same result and ST wherever they shift, nothing written where
// they decline, and they decline exactly the counts outside 1 to 31 either way.
TEST(TmsFloatShift, HostShiftsMatchTheirPortableForm) {
    std::vector<std::uint32_t> values = {0,          1,          0x80000000, 0x7FFFFFFF,
                                         0xFFFFFFFF, 0x80000001, 0x00010000};
    Lcg rng;
    for (int k = 0; k < 24; ++k) values.push_back(rng.next());
#if defined(__x86_64__) && !defined(TMS_PORTABLE_FLAGS)
    constexpr bool kHostShifts = true;
#else
    // In builds without the host form, the *_host functions must decline every count, and the test
    // then checks that they write nothing.
    constexpr bool kHostShifts = false;
#endif
    // -64 to 63 covers each value a 7-bit count can take.
    for (int count = -64; count < 64; ++count) {
        const std::uint32_t field = (static_cast<std::uint32_t>(count) & 0x7F) | (rng.next() << 7);
        // x86 shifts use only the low 5 bits of a 32-bit operand's count and leave the flags alone
        // when it is 0. A count of 32 would thus act as 0, so these counts have to go to the
        // portable form.
        const bool shifts = kHostShifts && count != 0 && count >= -31 && count <= 31;
        for (std::uint32_t v : values) {
            for (int logical = 0; logical < 2; ++logical) {
                const std::uint32_t st_in = rng.next() & 0x3FFF;
                std::uint32_t host_st = st_in, st = st_in, r = 0x5555;
                const bool took = logical ? tms_float::detail::lsh_host(host_st, v, field, &r)
                                          : tms_float::detail::ash_host(host_st, v, field, &r);
                const std::uint32_t want = logical ? tms_float::lsh(st, true, v, field)
                                                   : tms_float::ash(st, true, v, field);
                ASSERT_EQ(took, shifts) << count;
                if (took) {
                    ASSERT_EQ(r, want) << std::hex << v << " by " << std::dec << count;
                    ASSERT_EQ(host_st, st) << std::hex << v << " by " << std::dec << count;
                } else {
                    ASSERT_EQ(r, 0x5555u);
                    ASSERT_EQ(host_st, st_in);
                }
            }
        }
    }
}

// The usual cases of add, subtract and multiply against the complete rules, on operands from
// the edges and at random: the same result where they take the operands, nothing written but
// (for MPYF) ST's cleared bits where they decline, and each declines only the cases it leaves to
// the complete rule.
TEST(TmsFloatArithmetic, UsualCasesMatchTheCompleteRules) {
    Lcg rng;
    // Both operands of a pair are built around the same near, so their exponents often differ by
    // 0, 1, 31, 32 or 33, on both sides of the 32-place limit. near + 32 and near - 31 may leave
    // the 8-bit range; the unit uses only the low byte, so 127 + 32 = 159 acts as -97.
    const auto operand = [&](int near) {
        const std::uint32_t m[] = {0, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF, 0x40000000, rng.next()};
        const int e[] = {-128, 127, -127, near, near + 1, near - 31, near + 32, near};
        return reg(m[rng.next() % 6], e[rng.next() % 8]);
    };
    int taken[3] = {}, declined[3] = {};
    for (int k = 0; k < 20000; ++k) {
        const int near = static_cast<int>(rng.next() % 256) - 128;
        const TmsRegister a = operand(near);
        TmsRegister b = operand(near);
        // Gives b nearly the negated mantissa at the same exponent, so that sums cancel to zero or
        // to the last places: 0x40000000 pairs with 0xC0000000, which is 1.5 + -1.5. Random pairs
        // would seldom reach the exact zero or the long normalizing shift.
        if (k % 4 == 0)
            b = reg(0u - static_cast<std::uint32_t>(a.mantissa) + rng.next() % 3, a.exponent);
        for (int op = 0; op < 3; ++op) {
            const std::uint32_t st_in = rng.next() & 0x3FFF;
            std::uint32_t st_usual = st_in, st_any = st_in;
            TmsRegister out_usual{0x5555, 0x55}, out_any{0x5555, 0x55};
            bool took;
            if (op == 0) {
                // Usual and complete rules start from equal copies of ST and equal junk results,
                // so any difference afterwards comes from the rules themselves.
                took = tms_float::add_usual(st_usual, &out_usual, &a, &b);
                tms_float::detail::add_any(st_any, &out_any, &a, &b);
            } else if (op == 1) {
                took = tms_float::sub_usual(st_usual, &out_usual, &a, &b);
                tms_float::detail::sub_any(st_any, &out_any, &a, &b);
            } else {
                took = tms_float::mul_usual(st_usual, &out_usual, &a, &b);
                tms_float::detail::mul_any(st_any, &out_any, &a, &b);
            }
            ++(took ? taken : declined)[op];
            if (took) {
                ASSERT_TRUE(same(out_usual, out_any)) << op << " " << k;
                ASSERT_EQ(st_usual, st_any) << op << " " << k;
                // A result the usual case gives is a normal float in range without V or UF.
                ASSERT_EQ(st_any & (V | UF), 0u);
            } else {
                ASSERT_TRUE(same(out_usual, reg(0x5555, 0x55))) << op << " " << k;
                // MPYF can name ST as an operand and must then read it with the flags already
                // cleared, so mul_usual clears them before it knows whether it will decline. That
                // does no harm, as the complete rule clears the same bits. add_usual and sub_usual
                // must leave ST whole.
                ASSERT_EQ(st_usual, op == 2 ? st_in & ~FLOAT_CLEAR : st_in) << op << " " << k;
                // Declined: a zero operand or result, an underflow or overflow, or (adding and
                // subtracting) operands 32 or more places apart.
                const int ea = static_cast<std::int8_t>(a.exponent);
                const int eb = static_cast<std::int8_t>(b.exponent);
                const int d = ea - eb;
                const bool apart = op < 2 && (d >= 32 || d <= -32);
                ASSERT_TRUE(ea == -128 || eb == -128 || apart || (st_any & (Z | V | UF)))
                    << op << " " << k;
            }
        }
    }
    // Guards the operand mix: if a change to the generator sent nearly all pairs down one branch,
    // the checks in the other would pass while testing next to nothing.
    for (int op = 0; op < 3; ++op) {
        EXPECT_GT(taken[op], 1000) << op;
        EXPECT_GT(declined[op], 1000) << op;
    }
}

// MPYF3's usual case, whose cells are never ST's own, against MPYF's: the same result and ST
// where it takes the operands, nothing written where it declines, and it declines the same.
TEST(TmsFloatArithmetic, MultiplyWithoutStCellsMatchesTheUsualCase) {
    Lcg rng;
    // Chosen so that exponent sums land on and beside the limits: 64 + 63 = 127 is the last in
    // range, 64 + 64 = 128 is past it unless the product is negative and steps down, and -64 + -64
    // = -128 falls on the zero exponent.
    const int e[] = {-128, -127, -64, -1, 0, 1, 63, 64, 127};
    for (int k = 0; k < 20000; ++k) {
        const TmsRegister a = reg(rng.next(), e[rng.next() % 9]);
        // The random right shift gives many mantissas with few or no bits in the part the multiply
        // uses, next to full ones.
        const TmsRegister b = reg(rng.next() >> (rng.next() % 32), e[rng.next() % 9]);
        const std::uint32_t st_in = rng.next() & 0x3FFF;
        std::uint32_t st_cells = st_in, st_usual = st_in;
        TmsRegister out_cells{0x5555, 0x55}, out_usual{0x5555, 0x55};
        const bool took = tms_float::mul_usual<false>(st_cells, &out_cells, &a, &b);
        ASSERT_EQ(took, tms_float::mul_usual(st_usual, &out_usual, &a, &b)) << k;
        if (took) {
            ASSERT_TRUE(same(out_cells, out_usual)) << k;
            ASSERT_EQ(st_cells, st_usual) << k;
        } else {
            ASSERT_TRUE(same(out_cells, reg(0x5555, 0x55))) << k;
            // Stricter than for plain mul_usual: with false no cell can be ST, so the flags need
            // not be cleared ahead of the operands, and declining must leave ST as it was.
            ASSERT_EQ(st_cells, st_in) << k;
        }
    }
}

}  // namespace
