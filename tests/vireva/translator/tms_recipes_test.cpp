// The inline recipes against the landed handlers, bit for bit: every integer register and
// immediate form over edge operands and status words (carry, overflow mode), each run as a
// translated word and as the interpreter's, with the record checked to hold no handler call.

#include "tests/kit/tms/tms_assembler.h"
#include "tests/vireva/translator/tms_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tmsjit {
namespace {

using namespace tms_reg;

/// `statement` followed by a branch back to it, at the code origin.
void assemble_looped(const std::string& statement, kit::TmsProgram* prog) {
    std::string error;
    ASSERT_TRUE(kit::assemble_tms("top: " + statement + "\nBR top", kCodeOrigin, prog, &error))
        << error;
}

const char* const kStatements[] = {
    "LDI R1, R2",
    "LDI R1, AR0",
    "LDI 0, R2",
    "LDI -1, R3",
    "LDI 0x7FFF, AR1",
    // The registers past the quiet ones that a constant load writes inline (the word ends its
    // block).
    "LDI -5, RC",
    "LDI 0x1234, RS",
    "LDI 0x7FFF, RE",
    "LDI 0x4000, SP",
    "LDIU R1, R2",
    "LDIU -5, R2",
    "AND R1, R2",
    "AND 0x8001, R2",
    "OR R1, R2",
    "OR 0x8001, AR2",
    "XOR R1, R2",
    "XOR 0xFFFF, R2",
    "ANDN R1, R2",
    "ANDN 0x8001, R2",
    "NOT R1, R2",
    "NOT 0x8001, R2",
    "TSTB R1, R2",
    "TSTB 0x8001, AR3",
    "ADDI R1, R2",
    "ADDI 0x8001, R2",
    "ADDI R1, AR4",
    "SUBI R1, R2",
    "SUBI 0x8001, R2",
    "CMPI R1, R2",
    "CMPI 0x8001, R2",
    "CMPI R1, AR5",
    "AND3 R1, R2, R3",
    "OR3 R1, R2, AR6",
    "XOR3 R2, R1, R3",
    "TSTB3 R1, R2",
    "ADDI3 R1, R2, R3",
    "ADDI3 R2, R1, IR0",
    "SUBI3 R1, R2, R3",
    "SUBI3 R2, R1, R4",
    "CMPI3 R1, R2",
    "MPYI R1, R2",
    "MPYI 0x8001, R2",
    "MPYI3 R1, R2, R3",
    "MPYI R1, AR1",
    "MPYI *AR2++(1), R2",
    "MPYI @0x11, R2",
    // Memory forms: AR0-AR6 hold RAM and device addresses by turns, so both the page and the
    // slow path through the handler run; circular addressing is refused.
    "LDI @0x123, R2",
    "STI R1, @0x40",
    "ADDI @0x7, AR1",
    "LDI *AR0, R2",
    "LDI *AR1++(3), R2",
    "LDI *-AR2(5), AR3",
    "LDI *++AR3(IR0), R2",
    "LDI *AR4--(IR1), R2",
    "ADDI *AR5++(IR0), R2",
    "SUBI *+AR6(2), R2",
    "CMPI *AR1--(1), R2",
    "AND *AR2++(1)%, R2",
    "LDIU *AR3++(1), AR3",
    "STI AR1, *AR1++(2)",
    "STI R2, *--AR4(IR1)",
    "STI R2, *AR5",
    "TSTB *AR0++(1), R2",
    "XOR @0x9, R2",
    // The stack, the float loads and stores, NOP's address update.
    "PUSH R1",
    "POP R2",
    "POP AR1",
    "PUSHF R1",
    "POPF R2",
    "LDF @0x123, R2",
    "LDF *AR1++(3), R2",
    "LDF *-AR2(IR0), R3",
    "STF R1, @0x40",
    "STF R2, *AR3--(2)",
    "NOP *AR1++(2)",
    "NOP *AR4",
    "NOP *AR5++(1)%",
    // Constant shift counts: the host's shifts, zero, and 32 and beyond either way.
    "ASH 5, R2",
    "ASH -5, R2",
    "ASH 0, R2",
    "ASH 31, R1",
    "ASH 32, R2",
    "ASH -32, R2",
    "ASH -40, R2",
    "ASH 40, R2",
    "ASH -3, AR1",
    "LSH 31, R2",
    "LSH -31, R2",
    "LSH -32, R2",
    "LSH -33, R2",
    "LSH 32, R2",
    "LSH 0x7F, R2",
    "LSH 3, AR1",
    // Parallel pairs: one AR for both operands, device pages for either, refused modes.
    "LDI *AR1++(1), R2 || STI R3, *AR2++(1)",
    "LDI *AR1++(1), R2 || STI R1, *AR1--(1)",
    "LDI *AR0, R2 || STI R2, *AR0",
    "LDF *-AR3(1), R2 || STF R1, *AR4++(IR0)",
    "FIX *AR5, R1 || STI R2, *AR6--(IR1)",
    "FLOAT *AR1, R2 || STF R2, *AR2",
    "MPYF3 *AR1++(1), R1, R2 || STF R3, *AR2++(1)",
    "ADDF3 *AR3, R2, R0 || STF R0, *AR4",
    "SUBF3 *AR5, R1, R3 || STF R1, *AR5++(1)",
    "LDI *AR1++(1)%, R2 || STI R3, *AR2",
    "MPYF3 *AR1++(1), *AR2--(1), R0 || ADDF3 R3, R2, R2",
    "MPYF3 *AR1++(1), R3, R1 || ADDF3 *AR1--(IR0), R2, R3",
    "MPYF3 R1, R2, R0 || SUBF3 *AR3, *AR4++(IR0), R2",
    "MPYF3 *AR5, R1, R1 || SUBF3 R2, *AR6--(1), R3",
    "MPYF3 *AR5++(1)%, R1, R1 || SUBF3 R2, *AR6, R3",
};

const std::int32_t kValues[] = {
    0, 1, -1, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000u), 0x12345678};
const std::int32_t kStatus[] = {0, 0x01, 0x80, 0x3F, 0xBF, 0x0C, 0x14, 0x42};

TEST(TmsRecipes, IntegerRecipesGiveTheHandlersResultsAndFlags) {
    for (const char* statement : kStatements) {
        SCOPED_TRACE(statement);
        kit::TmsProgram prog;
        ASSERT_NO_FATAL_FAILURE(assemble_looped(statement, &prog));
        const bool refused = std::string(statement).find('%') != std::string::npos;
        // One pair for all cases: the translated word stays valid between them.
        Pair p;
        p.place(kCodeOrigin, prog.words);
        for (const std::int32_t a : kValues) {
            for (const std::int32_t b : kValues) {
                for (const std::int32_t st : kStatus) {
                    {
                        p.set_reg(R1, a);
                        p.set_reg(R2, b);
                        p.set_reg(R3, b ^ 0x5555);
                        for (int n = AR0; n <= AR6; ++n) {
                            p.set_reg(
                                n,
                                (static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(a)) % 2
                                    ? 0x800000 + n
                                    : 0x1000 + n);
                        }
                        p.set_reg(IR0, b % 7);
                        p.set_reg(IR1, -3);
                        p.set_reg(ST, st);
                        p.set_pc(kCodeOrigin);
                        ASSERT_TRUE(p.step(1)) << a << " " << b << " ST " << st;
                        const TmsCore& c = p.b.c();
                        bool found = false;
                        for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i) {
                            const JitBlock& r = c.m_jit_blocks[i];
                            if (r.code && r.words == 1 && r.start == kCodeOrigin) {
                                found = true;
                                EXPECT_EQ(r.handler_calls, refused ? 1 : 0) << "inline";
                            }
                        }
                        ASSERT_TRUE(found);
                    }
                }
            }
        }
    }
}

TEST(TmsRecipes, FloatRecipesGiveTheFloatUnitsResultsAndFlags) {
    // Zeros, the largest and smallest exponents, far-apart exponents, values whose sum cancels
    // and FIX beyond 31 (saturation), with both inline_option values.
    const char* const statements[] = {
        "ADDF R1, R2",  "ADDF 1.5, R2", "SUBF R1, R2",      "SUBF -0.25, R2",   "CMPF R1, R2",
        "CMPF 2.0, R2", "MPYF R1, R2",  "MPYF 0.5, R2",     "MPYF R1, AR1",     "MPYF ST, R2",
        "SUBRF R1, R2", "LDF R1, R2",   "FLOAT R1, R2",     "FLOAT -7, R3",     "FIX R1, R2",
        "FIX 3.5, AR0", "FIX R2, R4",   "ADDF3 R1, R2, R3", "SUBF3 R2, R1, R3", "MPYF3 R1, R2, R0",
        "CMPF3 R1, R2",
    };
    const TmsRegister values[] = {
        {0, -128},
        {0, 0},
        {static_cast<std::int32_t>(0x80000000u), 0},
        {0x7FFFFFFF, 127},
        {0x40000000, -127},
        {0x12345678, 31},
        {-1, 40},
        {0x100, -5},
        {static_cast<std::int32_t>(0x80000001u), 1},
    };
    for (const char* statement : statements) {
        SCOPED_TRACE(statement);
        kit::TmsProgram prog;
        ASSERT_NO_FATAL_FAILURE(assemble_looped(statement, &prog));
        for (const std::uint8_t option : {0, 1}) {
            Pair p(1, option);
            p.place(kCodeOrigin, prog.words);
            for (const TmsRegister& a : values) {
                for (const TmsRegister& b : values) {
                    for (const std::int32_t st : {0, 0x3F}) {
                        p.set_reg(R1, a.mantissa, a.exponent);
                        p.set_reg(R2, b.mantissa, b.exponent);
                        p.set_reg(ST, st);
                        p.set_pc(kCodeOrigin);
                        ASSERT_TRUE(p.step(1)) << a.mantissa << "e" << a.exponent << " "
                                               << b.mantissa << "e" << b.exponent;
                    }
                }
            }
            for (std::size_t i = 1; i < p.b.c().m_jit_blocks.size(); ++i) {
                const JitBlock& r = p.b.c().m_jit_blocks[i];
                if (r.code && r.words == 1) {
                    EXPECT_EQ(r.handler_calls, 0) << "inline";
                }
            }
        }
    }
}

TEST(TmsRecipes, FlagsLeftOutOnlyWhereALaterWordWritesThemFirst) {
    // Runs of register words in which a later word writes the flags of an earlier one again,
    // with words between that read them: as a condition, as the value of ST, through overflow
    // mode, or by keeping them (C past a logic operation, LV past everything).
    const char* const runs[] = {
        "ADDI R1, R2\nLDI ST, R3\nADDI R2, R1",
        "ADDI R1, R2\nLDIEQ R1, R3\nCMPI R1, R2",
        "CMPI R1, R2\nLDILT 5, R3\nCMPI 0, R2",
        "ADDI R1, R2\nLDIU R0, R3\nLDIEQ 1, R0\nADDI R2, R1",
        "ADDI R1, R2\nAND R1, R3\nLDILO 7, R0\nADDI R2, R3",
        "SUBI R1, R2\nOR R2, R3\nADDI R1, R3",
        "ADDI R1, R2\nLDIU R2, R0\nADDI R1, R2\nLDIU R2, R1\nADDI R0, R2",
        "XOR R1, R2\nFLOAT R1, R3\nAND R1, R2",
        "ADDI R1, R2\nMPYF ST, R3\nSUBI R1, R2",
        "ADDI R1, R2\nLDFGE R1, R3\nTSTB R1, R2",
        "MPYI R1, R2\nLDIV 1, R3\nMPYI R2, R1\nLDIU R1, R0\nMPYI R1, R2",
        "ADDI R1, R2\nMPYI R1, R3\nLDILO 1, R0\nADDI R2, R1",
        "ASH 31, R2\nLSH -3, R1\nLDIHI 1, R3\nASH 1, R1",
        "LDI 0, R1\nADDI R1, R2\nLDINE 9, R3\nLDI -1, R1",
    };
    for (const char* run : runs) {
        SCOPED_TRACE(run);
        kit::TmsProgram prog;
        ASSERT_NO_FATAL_FAILURE(assemble_looped(run, &prog));
        for (const std::int32_t a : kValues) {
            for (const std::int32_t b : kValues) {
                for (const std::int32_t st : {0, 0x01, 0x3F, 0x80}) {
                    Pair p;
                    p.place(kCodeOrigin, prog.words);
                    p.set_reg(R1, a, 3);
                    p.set_reg(R2, b, -2);
                    p.set_reg(R3, a ^ b, 1);
                    p.set_reg(ST, st);
                    p.set_pc(kCodeOrigin);
                    // The whole block once, translated: its words and the branch.
                    ASSERT_TRUE(p.step(static_cast<int>(prog.words.size())))
                        << a << " " << b << " ST " << st;
                    EXPECT_GT(p.translated_records_run(), 0);
                }
            }
        }
    }
}

TEST(TmsRecipes, AddiOverflowAndTheImmediateExtensions) {
    struct Case {
        const char* statement;
        std::int32_t r1;
        std::uint32_t want;
        std::uint32_t st_bits;  ///< of V, LV, N, Z, C
    };
    const Case cases[] = {
        // 0x7FFFFFFF + 1: V, LV and N, no carry.
        {"ADDI 1, R1", 0x7FFFFFFF, 0x80000000u, 0x2A},
        // AND's immediate is zero-extended (C kept), ADDI's sign-extended.
        {"AND 0x8001, R1", -1, 0x00008001u, 0x01},
        {"ADDI 0x8001, R1", 0, 0xFFFF8001u, 0x08},
        // LDI into AR0 leaves ST alone.
        {"LDI 0, AR0", 5, 5u, 0x01},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.statement);
        kit::TmsProgram prog;
        ASSERT_NO_FATAL_FAILURE(assemble_looped(k.statement, &prog));
        Pair p;
        p.place(kCodeOrigin, prog.words);
        p.set_reg(R1, k.r1);
        p.set_reg(ST, 0x01);
        p.set_pc(kCodeOrigin);
        ASSERT_TRUE(p.step(1));
        EXPECT_EQ(static_cast<std::uint32_t>(p.b.c().m_r[R1].mantissa), k.want);
        EXPECT_EQ(static_cast<std::uint32_t>(p.b.c().m_r[ST].mantissa) & 0x2F, k.st_bits);
    }
}

TEST(TmsRecipes, OnlyTheBitReversedModeReportsAParallelWordUnimplemented) {
    // MPYI3 || STI (a handler call) and LDI || STI (a recipe) over their operands' modes: a
    // bit-reversed operand, either one, reports the word (and reads address 0); no other mode
    // does, translated or interpreted.
    const std::uint32_t modes[] = {0x00, 0x04, 0x0A, 0x11, 0x18, 0x19, 0x1A, 0x1F};
    for (const std::uint32_t slot : {0x707u, 0x6D0u}) {
        for (const std::uint32_t a : modes) {
            for (const std::uint32_t b : modes) {
                SCOPED_TRACE(::testing::Message() << op_names[slot] << " " << a << " " << b);
                const std::uint32_t w =
                    slot << 21 | 1u << 22 | 2u << 19 | 3u << 16 | a << 11 | 1u << 8 | b << 3 | 2u;
                Pair p;
                p.place(kCodeOrigin, {w, w, w, w});
                for (int n = AR0; n <= AR7; ++n) p.set_reg(n, 0x1000 + 0x40 * n);
                p.set_pc(kCodeOrigin);
                ::testing::internal::CaptureStderr();
                const bool same = p.step(2);
                const std::string err = ::testing::internal::GetCapturedStderr();
                ASSERT_TRUE(same);
                const bool reported = err.find("Unimplemented op") != std::string::npos;
                EXPECT_EQ(reported, a == 0x19 || b == 0x19) << err;
            }
        }
    }
}

/// Where the rel32 displacement at `at` points.
const std::uint8_t* jump_target(const std::uint8_t* at) {
    std::int32_t rel = 0;
    std::memcpy(&rel, at, 4);
    return at + 4 + rel;
}

TEST(TmsRecipes, ADeferredPathTakesEveryJumpThatReachesIt) {
    // More jumps than any recipe makes today: each lands on the one deferred path, whose last
    // jump goes back to where it was deferred.
    std::vector<std::uint8_t> code(4096);
    tms_translator::BlockEmitter e(code.data());
    std::vector<std::uint8_t*> jumps;
    for (int k = 0; k < 40; ++k) jumps.push_back(e.out.jcc(x86::kEqual));
    const std::uint8_t* resume = e.out.pos();
    const std::uint32_t word = 0x08010002;  // LDI R2, R1
    tms_translator::defer_path(e, word, jumps.data(), jumps.size(), tms_translator::kColdPathBytes);
    e.out.byte(0xC3);
    const std::uint8_t* cold = e.out.pos();
    tms_translator::emit_cold_paths(e);
    for (const std::uint8_t* j : jumps) EXPECT_EQ(jump_target(j), cold);
    ASSERT_EQ(e.out.pos()[-5], 0xE9);
    EXPECT_EQ(jump_target(e.out.pos() - 4), resume);
    EXPECT_LE(static_cast<std::size_t>(e.out.pos() - cold), tms_translator::kColdPathBytes);
}

}  // namespace
}  // namespace tmsjit
