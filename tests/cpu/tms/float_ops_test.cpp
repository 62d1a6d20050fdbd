// Float instructions of the two- and three-operand families and the parallel instructions.

#include "tests/cpu/tms/tms_machine.h"

using namespace tmstest;
using namespace tms_reg;

namespace {

constexpr std::uint32_t V = 2, Z = 4, N = 8, UF = 0x10, LV = 0x20, LUF = 0x40;

void expect_cell(TmsCore& c, int n, std::uint32_t mantissa, std::int32_t exponent,
                 const char* what) {
    EXPECT_EQ(static_cast<std::uint32_t>(c.m_r[n].mantissa), mantissa) << what;
    EXPECT_EQ(c.m_r[n].exponent, exponent) << what;
}

}  // namespace

TEST(TmsFloatOps, AbsfAndRndEdges) {
    struct Case {
        const char* text;
        std::uint32_t m;
        std::int32_t e;
        std::uint32_t st;
        std::uint32_t m_after;
        std::int32_t e_after;
        std::uint32_t st_after;
    } cases[] = {
        {"ABSF R1, R0", 0x80000000, 5, 0, 0, 6, 0},
        {"ABSF R1, R0", 0x80000000, 127, 0, 0x7FFFFFFF, 127, V | LV},
        {"ABSF R1, R0", 0xC0000000, 1, 0, 0x40000000, 1, 0},
        {"ABSF R1, R0", 0x1234, -128, 0, 0, -128, Z},
        {"RND R1, R0", 0x7FFFFF80, 3, Z, 0, 4, Z},  // RND never changes Z
        {"RND R1, R0", 0x7FFFFF80, 127, 0, 0x7FFFFF00, 127, V | LV},
        {"RND R1, R0", 0x12345680, 0, 0, 0x12345700, 0, 0},
        {"RND R1, R0", 0x00000000, -128, 0, 0, -128, UF | LUF},
        // Negative mantissas within 0x80 of the top round to exactly -2^e.
        {"RND R1, R0", 0xFFFFFF80, 4, 0, 0x80000000, 3, N},
        {"RND R1, R0", 0xFFFFFFFF, 4, 0, 0x80000000, 3, N},
    };
    for (const Case& k : cases) {
        Machine m;
        m.set_float(R1, static_cast<std::int32_t>(k.m), k.e);
        m.st() = k.st;
        m.exec1(k.text);
        expect_cell(m.c(), R0, k.m_after, k.e_after, k.text);
        EXPECT_EQ(m.st(), k.st_after) << k.text << " " << std::hex << k.m;
    }
}

TEST(TmsFloatOps, LoadsAndConversionsOfOperands) {
    Machine m;
    m.ram[0x1000] = 0x80000000;
    m.r(AR0) = 0x1000;
    m.exec1("LDF *AR0, R2");
    EXPECT_EQ(m.c().m_r[R2].exponent, -128);
    EXPECT_EQ(m.st() & Z, Z);
    m.ram[0x1001] = 0x80123456;
    m.exec1("LDF *+AR0(1), R2");
    expect_cell(m.c(), R2, 0x12345600, -128, "memory float keeps its mantissa bits");
    m.set_float(R3, 0x1234, 5);
    m.exec1("LDE 0x8000, R3");
    expect_cell(m.c(), R3, 0, -128, "LDE of the zero short float");
    m.ram[0x1002] = 0x01400000;
    m.set_float(R4, 7, 5);
    m.exec1("LDM *+AR0(2), R4");
    expect_cell(m.c(), R4, 0x40000000, 5, "LDM keeps the exponent");
    m.set_float(R5, 0x40000000, 1);
    m.exec1("STF R5, *+AR0(3)");
    EXPECT_EQ(m.ram[0x1003], 0x01400000u);
    m.exec1("LDF 1.5, R6");
    EXPECT_EQ(reg_value(m.c(), R6), 1.5);
}

TEST(TmsFloatOps, ArithmeticThroughTheFloatUnit) {
    Machine m;
    double_to_tms_reg(&m.c().m_r[R0], 1.5);
    double_to_tms_reg(&m.c().m_r[R1], -0.25);
    m.exec1("ADDF R1, R0");
    EXPECT_EQ(reg_value(m.c(), R0), 1.25);
    m.exec1("MPYF R1, R0");
    EXPECT_EQ(reg_value(m.c(), R0), -0.3125);
    m.exec1("SUBRF R1, R0");  // R0 = R1 - R0
    EXPECT_EQ(reg_value(m.c(), R0), 0.0625);
    m.exec1("NEGF R0, R2");
    EXPECT_EQ(reg_value(m.c(), R2), -0.0625);
    m.exec1("FLOAT -3, R3");
    expect_cell(m.c(), R3, 0xC0000000, 1, "FLOAT -3");
    double_to_tms_reg(&m.c().m_r[R4], -2.5);
    m.exec1("FIX R4, AR1");
    EXPECT_EQ(m.r(AR1), static_cast<std::uint32_t>(-3)) << "FIX floors into any register";
    // CMPF of equal values: Z, UF and LUF; only ST and T33 change.
    const TmsRegister r0 = m.c().m_r[R0];
    m.st() = 0;
    m.exec1("CMPF R0, R0");
    EXPECT_EQ(m.st(), Z | UF | LUF);
    EXPECT_EQ(m.c().m_r[R0].mantissa, r0.mantissa);
    // Three-operand float fields are 3 bits wide: 9, 10 and 11 name R1, R2 and R3.
    double_to_tms_reg(&m.c().m_r[R1], 2.0);
    double_to_tms_reg(&m.c().m_r[R2], 0.5);
    m.exec1(".word 0x208B090A");  // ADDF3 with src1 9, src2 10, dst 11
    EXPECT_EQ(reg_value(m.c(), R3), 2.5);
    m.ram[0x1000] = double_to_tms_short(4.0);
    m.r(AR0) = 0x1000;
    m.exec1("SUBF3 *AR0, R2, R5");  // src1 - src2
    EXPECT_EQ(reg_value(m.c(), R5), 3.5);
    m.exec1("MPYF3 R2, *AR0, R6");
    EXPECT_EQ(reg_value(m.c(), R6), 2.0);
    const TmsRegister before = m.c().m_r[R6];
    m.exec1("CMPF3 R6, *AR0");
    EXPECT_EQ(m.st() & N, N) << "2 - 4 is negative";
    EXPECT_EQ(m.c().m_r[R6].mantissa, before.mantissa);
}

// MPYF's register fields are 5 bits wide, so ST itself may be an operand or the result: ST's
// cleared flags are seen by the operands, and the result's N is set in it afterwards.
TEST(TmsFloatOps, MpyfWithStAsOperandAndResult) {
    Machine m;
    double_to_tms_reg(&m.c().m_r[R0], 1.0);
    m.st() = 0x40000000u | 0x80u | V;
    m.c().m_r[ST].exponent = 0;
    m.exec1(".word 0x0A150000");  // MPYF R0, ST
    expect_cell(m.c(), ST, 0x40000000u, 0, "ST read with V cleared, N of the product set after");
    m.st() = 0xC0000000u | V | Z;
    m.c().m_r[ST].exponent = 1;
    m.exec1(".word 0x0A000015");  // MPYF ST, R0
    expect_cell(m.c(), R0, 0xC0000000u, 1, "1.0 times ST read with V and Z cleared");
    EXPECT_EQ(m.st(), 0xC0000000u | N);
}

TEST(TmsParallel, MultiplyWithAddReadsSourcesFirst) {
    Machine m;
    m.ram[0x1000] = double_to_tms_short(3.0);
    m.ram[0x1001] = double_to_tms_short(5.0);
    m.r(AR0) = 0x1000;
    m.r(AR1) = 0x1001;
    double_to_tms_reg(&m.c().m_r[R0], 1.0);
    double_to_tms_reg(&m.c().m_r[R1], 2.0);
    // P = 0: R0 = A * B, R2 = X + Y with X = R0: the add sees R0 from before the multiply.
    m.exec1("MPYF3 *AR0++, *AR1, R0 || ADDF3 R0, R1, R2");
    EXPECT_EQ(reg_value(m.c(), R0), 15.0);
    EXPECT_EQ(reg_value(m.c(), R2), 3.0);
    EXPECT_EQ(m.r(AR0), 0x1001u);
    // Integer form: flags cleared, none set.
    m.r(R4) = 0x7FFFFFFF;
    m.r(R5) = 1;
    m.st() = 0x0F;
    m.ram[0x1002] = 6;
    m.ram[0x1003] = 7;
    m.r(AR2) = 0x1002;
    m.r(AR3) = 0x1003;
    m.exec1("MPYI3 *AR2, *AR3, R1 || ADDI3 R4, R5, R3");
    EXPECT_EQ(m.r(R1), 42u);
    EXPECT_EQ(m.r(R3), 0x80000000u);
    EXPECT_EQ(m.st(), 0x01u) << "only C survives";
    m.st() = 0x80;  // OVM saturates both halves
    m.exec1("MPYI3 *AR2, *AR3, R1 || ADDI3 R4, R5, R3");
    EXPECT_EQ(m.r(R3), 0x7FFFFFFFu);
}

// An operation with a store whose two operands step the same AR: the operand read (bits 7-0)
// steps it last, and a mode that does not step it writes nothing. The usual modes on RAM run
// inline; *AR0++(IR0) and a device page take the general form; both step alike.
TEST(TmsParallel, OperationWithStoreStepsASharedArInOrder) {
    struct Case {
        const char* text;
        std::uint32_t ar0_after;
    };
    const Case cases[] = {
        {"LDI *AR0++, R1 || STI R2, *AR0++", 0x1001},
        {"LDI *AR0++, R1 || STI R2, *AR0--", 0x1001},
        {"LDI *AR0--, R1 || STI R2, *AR0++", 0x0FFF},
        {"LDI *AR0, R1 || STI R2, *AR0++", 0x1001},
        {"LDI *AR0--, R1 || STI R2, *AR0", 0x0FFF},
        {"LDI *AR0, R1 || STI R2, *AR0", 0x1000},
        {"LDI *AR0++(IR0), R1 || STI R2, *AR0--", 0x1004},
        {"LDI *AR0, R1 || STI R2, *AR0++(IR0)", 0x1004},
    };
    for (const std::uint32_t base : {0x1000u, 0x801000u}) {
        for (const Case& c : cases) {
            Machine m;
            m.ram[0x1000] = 77;
            m.device[0x801000] = 77;
            m.r(AR0) = base;
            m.r(IR0) = 4;
            m.r(R1) = 0;
            m.r(R2) = 99;
            m.exec1(c.text);
            EXPECT_EQ(m.r(R1), 77u) << c.text;
            EXPECT_EQ(m.r(AR0), c.ar0_after - 0x1000 + base) << c.text;
            if (base == 0x1000) {
                EXPECT_EQ(m.ram[0x1000], 99u) << c.text << ": the store comes after the read";
            } else {
                ASSERT_EQ(m.device_writes.size(), 1u) << c.text;
                EXPECT_EQ(m.device_writes[0].first, 0x801000u) << c.text;
            }
        }
    }
}

TEST(TmsParallel, LoadAndStorePairs) {
    Machine m;
    m.r(AR0) = 0x1000;
    m.set_float(R1, 0x40000000, 1);
    m.set_float(R2, 0, 0);
    // Both addresses *AR0++: the second uses AR0's old value, AR0 ends with the first update.
    m.exec1("STF R1, *AR0++ || STF R2, *AR0++");
    EXPECT_EQ(m.ram[0x1000], 0x00000000u) << "the second store lands on the same address";
    EXPECT_EQ(m.r(AR0), 0x1001u);
    m.ram[0x1000] = double_to_tms_short(1.0);
    m.ram[0x1001] = double_to_tms_short(2.0);
    m.r(AR0) = 0x1000;
    m.r(AR1) = 0x1001;
    m.exec1("LDF *AR0, R3 || LDF *AR1, R3");
    EXPECT_EQ(reg_value(m.c(), R3), 2.0) << "the second load stands";
    m.r(R4) = 5;
    m.ram[0x1000] = 10;
    m.exec1("ADDI3 *AR0, R4, R4 || STI R4, *AR1");
    EXPECT_EQ(m.r(R4), 15u);
    EXPECT_EQ(m.ram[0x1001], 5u) << "the store takes R4 from before the add";
    m.st() = 0x0F;
    m.ram[0x1000] = double_to_tms_short(-1.5);
    m.exec1("LDF *AR0, R5 || STF R3, *AR1");
    EXPECT_EQ(reg_value(m.c(), R5), -1.5);
    EXPECT_EQ(m.st(), 0x0Fu) << "LDF || STF leaves ST alone";
    // FLOAT reads an integer, FIX a float.
    m.ram[0x1000] = 7;
    m.exec1("FLOAT *AR0, R6 || STF R5, *AR1");
    EXPECT_EQ(reg_value(m.c(), R6), 7.0);
    EXPECT_EQ(m.ram[0x1001], double_to_tms_short(-1.5));
    m.ram[0x1000] = double_to_tms_short(-2.5);
    m.exec1("FIX *AR0, R7 || STI R4, *AR1");
    EXPECT_EQ(m.r(R7), static_cast<std::uint32_t>(-3));
    EXPECT_EQ(m.ram[0x1001], 15u);
}
