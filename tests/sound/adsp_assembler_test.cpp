#include "tests/kit/adsp/adsp_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Encoded {
    const char* statement;
    std::uint32_t word;
};

std::uint32_t encode(const std::string& statement) {
    std::uint32_t word = 0xDEADBEEF;
    std::string error;
    EXPECT_TRUE(kit::adsp_assemble_line(statement, &word, &error)) << statement << ": " << error;
    return word;
}

// Words of the board's standard timer handler and the two returns, as the board's documents
// give them.
TEST(AdspAssembler, DocumentedWords) {
    const Encoded cases[] = {
        {"ena sec_reg", 0x0C0030},
        {"si = dm(0x0482)", 0x804828},
        {"dm(0x0482) = si", 0x904828},
        {"dis sec_reg", 0x0C0020},
        {"rti", 0x0A001F},
        {"rts", 0x0A000F},
    };
    for (const Encoded& c : cases) EXPECT_EQ(encode(c.statement), c.word) << c.statement;
}

// Words put together by hand, field by field, from the opcode map.
TEST(AdspAssembler, HandEncodedWords) {
    const Encoded cases[] = {
        // 0x22 ALU into AR, function 3 (X + Y) in bits 16-13, X = AX0, Y = AY0, always
        {"ar = ax0 + ay0", 0x22600F},
        // 0x21: MAC into MR, function 8 (MR + X * Y, signed) puts bit 16 in the opcode
        {"mr = mr + mx0 * my0 (ss)", 0x21000F},
        // function 7 (X - Y), Y = AY1 (bits 12-11 = 1), X = AX1 (bits 10-8 = 1), EQ
        {"if eq ar = ax1 - ay1", 0x22E900},
        {"sr = lshift si (hi)", 0x0E000F},
        // immediate shift: function 6 (ASHIFT LO) in bits 14-11, count -3 in the low byte
        {"sr = ashift si by -3 (lo)", 0x0F30FD},
        {"ax0 = dm(0x3800)", 0x838000},
        {"dm(0x3801) = sr1", 0x93801F},
        // 14-bit load into group 1 (bits 19-18), I0
        {"i0 = 0x100", 0x341000},
        {"ax0 = 0x1234", 0x412340},
        {"do 0x10 until ce", 0x14010E},
        {"jump 0x123", 0x18123F},
        {"call 0x200", 0x1C200F},
        {"if not ce jump 5", 0x18005E},
        {"do 0x10 while not ce", 0x14010E},  // the same loop end as "until ce"
        // two reads: PM into MY0 (bits 21-20 = 2), DM into MX0 (bits 19-18 = 2), MAC function 8,
        // PM through I4/M5 in bits 7-4, DM through I0/M1 in bits 3-0
        {"mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)", 0xE90011},
        {"ax0 = dm(i0, m1)", 0x600001},
        {"modify(i5, m6)", 0x090016},
        {"idle", 0x028000},
        // register move: group 0 destination AX1, group 2 source I4
        {"ax1 = i4", 0x0D0210},
        {"jump (i5)", 0x0B004F},
        {"if flag_in call 0x1234", 0x032347},
        {"pop pc, pop loop", 0x040018},
        {"if gt set fo, toggle fl1", 0x020132},
    };
    for (const Encoded& c : cases) EXPECT_EQ(encode(c.statement), c.word) << c.statement;
}

TEST(AdspAssembler, LabelsOrgWordAndConstants) {
    kit::AdspProgram program;
    std::string error;
    ASSERT_TRUE(kit::adsp_assemble(R"(
        .equ buffer, 0x3800
        jump start          # forward reference
        .org 0x10
    start:
        ax0 = dm(buffer + 1)
    back: jump back
        .word 0x123456
    )",
                                   &program, &error))
        << error;
    ASSERT_EQ(program.image.size(), 0x13u);
    EXPECT_EQ(program.image[0], 0x18010Fu);
    EXPECT_EQ(program.image[0x10], 0x838010u);
    EXPECT_EQ(program.image[0x11], 0x18011Fu);
    EXPECT_EQ(program.image[0x12], 0x123456u);
    EXPECT_EQ(program.labels.at("back"), 0x11u);
}

TEST(AdspAssembler, ErrorsNameTheLine) {
    struct Bad {
        const char* source;
        const char* line;
    };
    const Bad cases[] = {
        {"nop\njump nowhere", "line 2: unknown name"},
        {"nop\nax0 = dm(i0, m4)", "line 2: "},  // I and M of two DAGs
        {"nop\nax0 = pm(i0, m0)", "line 2: "},  // program memory only through DAG2
        {"nop\nar = ax0 + ay0, mr = mx0 * my0 (ss)", "line 2: two computations"},
        {"nop\nif eq ax0 = ay0", "line 2: "},  // a move has no condition
        {"nop\nx: nop\nx: nop", "line 3: "},
        {"ar = ax0 +", "line 1: "},
        // No condition code means "counter expired": code 14 is its opposite.
        {"nop\nif ce jump 5", "line 2: no condition tests ce"},
        {"do 0x10 while ce", "line 1: no condition tests ce"},
    };
    for (const Bad& c : cases) {
        kit::AdspProgram program;
        std::string error;
        EXPECT_FALSE(kit::adsp_assemble(c.source, &program, &error)) << c.source;
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.source << " gave: " << error;
    }
}

}  // namespace
