// The sound CPU's run-time translator against the general step: random programs and well-formed
// ones (units, moves of every group, circular and bit-reversed DAG reads, DO loops, jumps, calls,
// IDLE) at every cut of the budget, board callbacks that see the cycle count and program counter,
// the size of the longest word, and the flush when the buffer runs short.

#include "sound/adsp_translator.h"

#include "platform/platform.h"
#include "tests/kit/adsp/adsp_agree.h"
#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/common/memory_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using kit::adsp_agree::agree_at_every_cut;
using kit::adsp_agree::Loop;
using kit::adsp_agree::Machine;
using kit::adsp_agree::Pair;
using kit::adsp_agree::wire;

/// Records of translated code, made for the runs core.
int translated_records(const AdspCore& c) {
    int n = 0;
    for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i) n += c.m_jit_blocks[i].entry != nullptr;
    return n;
}

TEST(AdspTranslator, AgreesWithTheGeneralStepOnRandomPrograms) {
    // Three words in four are register-only (the batched words), the rest any word at all.
    for (const bool callbacks : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 16; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (callbacks ? ", callbacks" : ""));
            kit::adsp_agree::agree_on_random_program(
                Loop::translated, seed, callbacks,
                [](std::uint32_t w) { return adsp_translator::register_only(w, 3); },
                [](Pair& pair) { EXPECT_GT(translated_records(*pair.runs->core), 0); });
        }
    }
}

TEST(AdspTranslator, RunsFromTheCodeViewOfADoublyMappedBuffer) {
    // The code view is never writable: code written through it would fault.
    struct DoubleMapping {
        DoubleMapping() { platform::ExecutableMemory::force_double_mapping(true); }
        ~DoubleMapping() { platform::ExecutableMemory::force_double_mapping(false); }
    } forced;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        kit::adsp_agree::agree_on_random_program(
            Loop::translated, seed, seed % 2 == 0,
            [](std::uint32_t w) { return adsp_translator::register_only(w, 3); },
            [](Pair& pair) {
                const AdspCore& c = *pair.runs->core;
                EXPECT_GT(translated_records(c), 0);
                ASSERT_NE(c.m_code_buffer, nullptr);
                EXPECT_TRUE(c.m_code_buffer->double_mapped());
            });
    }
}

const char* const kWellFormed = R"(
        i0 = 0x200
        m0 = 1
        l0 = 5
        i1 = 0x300
        m1 = 3
        l1 = 0
        i4 = 0x20
        m4 = 1
        l4 = 0
        ay0 = 5
        mx0 = 0x1234
        my0 = 0x4321
        se = 3
    top: cntr = 6
        do body until ce
        ar = ar + ay0
        ax0 = ar
        ay1 = ax0
        mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m0), my0 = pm(i4, m4)
        sr = lshift ar (hi)
        si = ar
        mr1 = si
        se = ax0
        i2 = ar
        m2 = ay0
        dm(i1, m1) = ar
        ax1 = dm(0x301)
        dm(0x302) = ay1
    body: af = ax0 + ay1
        call sub
        if eq jump skip
        ar = ar - ay0
    skip: ena bit_rev
        ax0 = dm(i0, m0)
        dis bit_rev
        astat = 0
        jump top
    sub: ar = ar + ay0
        rts
    )";

TEST(AdspTranslator, WellFormedProgramAgreesAtEveryCutOfTheBudget) {
    const auto count_translated = [](Pair& pair) {
        EXPECT_GT(translated_records(*pair.runs->core), 0) << "translated records ran";
    };
    agree_at_every_cut(kWellFormed, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 23, 31, 40, 64},
                       30, {}, count_translated, {Loop::translated});
    SCOPED_TRACE("callbacks");
    agree_at_every_cut(kWellFormed, {1, 2, 3, 5, 7, 11, 16, 40}, 30,
                       [](Pair& pair) {
                           for (Machine* m : {pair.runs.get(), pair.steps.get()}) wire(*m, true);
                       },
                       {}, {Loop::translated});
}

TEST(AdspTranslator, IdleAndJumpToItselfSpendTheBudgetAsTheInterpreterDoes) {
    for (const char* tail : {"idle\njump top", "here: jump here", "x: ar = ar + ay0\njump x"}) {
        SCOPED_TRACE(tail);
        agree_at_every_cut(std::string("top: ar = ar + ay0\nax0 = ar\n") + tail,
                           {1, 2, 3, 5, 8, 13, 100}, 10, {}, {}, {Loop::translated});
    }
}

TEST(AdspTranslator, ImaskWriteThatUnmasksAPendingInterruptLeavesTheBlock) {
    // The write takes the interrupt at once: the block leaves with m_pc at the vector.
    const char* source = R"(
        ar = 1
        ax0 = 2
        imask = 0x200
        ay0 = 3
        ay1 = 4
    top: jump top
    )";
    agree_at_every_cut(source, {1, 2, 3, 4, 5, 6, 50}, 4,
                       [](Pair& pair) {
                           for (Machine* m : {pair.runs.get(), pair.steps.get()}) {
                               m->core->set_irq_line(9, 1);
                           }
                       },
                       {}, {Loop::translated});
}

TEST(AdspTranslator, ThirtyTwoOfTheLongestWordFitTheReserve) {
    // Each family's word in its longest form: at a loop end, with cycles pending before it and
    // the checks after it; and a register-only word for the batched form.
    Machine m;
    const std::uint32_t longest[] = {0x0D0F00, 0x0C0000, 0x140000, 0x180000, 0x1C0000, 0x0A0000,
                                     0x3C0000, 0x800000, 0x900000, 0xA00000, 0xC00000, 0x600000,
                                     0x680000, 0x120000, 0x220000, 0x400000, 0x0D0000, 0x020000,
                                     // The register-write emitter's longest writes: I with its
                                     // base, L through the core, MR1 into MR2, after a DM read.
                                     0x840000, 0x840080, 0x80000C, 0x0D040C, 0x0D0480, 0x3C0060};
    std::vector<std::uint8_t> code(64 * 1024);
    for (const std::uint32_t w : longest) {
        std::vector<std::uint32_t> words(32, w);
        words[0] = 0x400000;  // a batched word first, so every later one charges
        const std::size_t bytes = adsp_translator::emit_block(m.core.get(), code.data(), 0x100,
                                                              words.data(), 32, 0xFFFFFFFEu);
        // Within the reserve, the units of the first words emitted where the rest still fits.
        EXPECT_LE(bytes, adsp_translator::kBlockBytes) << std::hex << w;
        EXPECT_LE(bytes, 10304u) << std::hex << w;
    }
}

TEST(AdspTranslator, BlocksThatFillTheirRoomStayWithinIt) {
    // Units first, each in its emitted form while the rest of the block still fits, then the
    // longest plain word (a loop end whose move reads an I register through the core and writes
    // one with its base) with both of its early exits, written into the last room of a mapping
    // with an inaccessible page behind it: whatever the room check leaves out of its count runs
    // into that page.
    Machine m(5);
    constexpr std::size_t kPage = 4096;
    const std::size_t span = (adsp_translator::kBlockBytes + kPage - 1) / kPage * kPage;
    void* map =
        mmap(nullptr, span + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::uint8_t* guard = static_cast<std::uint8_t*>(map) + span;
    ASSERT_EQ(mprotect(guard, kPage, PROT_NONE), 0);
    std::uint8_t* room = guard - adsp_translator::kBlockBytes;
    std::size_t largest = 0;
    for (std::uint32_t k = 0; k < 0x1000; k += 0x41) {
        const std::uint32_t unit = 0xC00000 | (k * 0x11 & 0xFFFF);
        for (std::uint32_t n = 1; n < 31; ++n) {
            std::vector<std::uint32_t> words(32, 0x0D0500);
            words[0] = 0x400000;
            std::fill(words.begin() + 1, words.begin() + 1 + n, unit);
            const std::size_t bytes = adsp_translator::emit_block(m.core.get(), room, 0x3F00,
                                                                  words.data(), 32, 0xFFFFFFFEu);
            EXPECT_LE(bytes, adsp_translator::kBlockBytes) << std::hex << unit << " " << n;
            largest = std::max(largest, bytes);
        }
    }
    EXPECT_GT(largest, adsp_translator::kBlockBytes - adsp_translator::kMaxUnitWordBytes)
        << "the blocks reach the edge of their room";
    munmap(map, span + kPage);
}

TEST(AdspTranslator, TheBlocksFixedCodeAndExitsAreWhatTheRoomCounts) {
    // The emitted fixed code at its largest (a DO first whose loop ends at the next word,
    // which is not the last, so the return to the loop's top is jumped over and gives back the
    // DO's cycle; a top whose address takes a 32-bit comparison; 32 words compared) are the
    // constant exactly, and never more in any other block; every early exit is its constant's
    // size and a word adds at most two.
    Machine m(5);
    std::vector<std::uint8_t> code(64 * 1024);
    std::vector<std::uint32_t> words(32, 0x400000);
    words[0] = 0x14000E | 0x3F01 << 4;  // do 0x3F01 until ce
    adsp_translator::BlockSizes sizes;
    adsp_translator::emit_block(m.core.get(), code.data(), 0x3F00, words.data(), 32, 2, &sizes);
    EXPECT_EQ(sizes.frame, adsp_translator::kBlockFrameBytes);
    for (const std::uint32_t w :
         {0x400000u, 0x0D0500u, 0xC08008u, 0x600000u, 0x0C0000u, 0x580000u, 0x0A000Fu}) {
        for (const std::uint32_t count : {1u, 2u, 17u, 32u}) {
            for (const std::uint32_t mask : {0u, 1u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x80000000u}) {
                std::fill(words.begin(), words.end(), w);
                words[0] = 0x400000;
                adsp_translator::emit_block(m.core.get(), code.data(), 0x3F00, words.data(), count,
                                            mask, &sizes);
                SCOPED_TRACE(testing::Message() << std::hex << w << " " << count << " " << mask);
                EXPECT_LE(sizes.frame, adsp_translator::kBlockFrameBytes);
                EXPECT_EQ(sizes.exits % adsp_translator::kEarlyExitBytes, 0u);
                EXPECT_LE(sizes.exits, count * adsp_translator::kMaxWordExits *
                                           adsp_translator::kEarlyExitBytes);
                EXPECT_LE(sizes.largest_word, adsp_translator::kMaxUnitWordBytes);
            }
        }
    }
}

TEST(AdspTranslator, EmittedUnitsStayWithinTheirLargestSize) {
    // Every unit family with every function code, destination and condition, through DAG1 with
    // its bit reverse test and into the registers with the longest writes, and the emitted DO,
    // jump and CNTR load (the two stacks, the condition test): one word alone within
    // the unit form's bound, and 32 of the largest in a block within the reserve (the emitter
    // falls back to the plain form where the rest would not fit).
    Machine m;
    std::vector<std::uint8_t> code(64 * 1024);
    std::size_t largest = 0;
    std::uint32_t largest_word = 0;
    for (const std::uint32_t opcode :
         {0x0Eu, 0x0Fu, 0x10u, 0x20u, 0x28u, 0x50u, 0x60u, 0x70u, 0xC0u, 0x14u, 0x18u, 0x3Cu}) {
        for (std::uint32_t k = 0; k < 8 * 16 * 16; ++k) {
            const std::uint32_t w = opcode << 16 | (k & 0x70) << 13 | (k & 15) << 13 |
                                    (k >> 7) * 0x111 % 0x2000 | (k >> 4 & 7) << 17 | (k & 15);
            for (const std::uint32_t loop_end : {0u, 1u}) {
                const std::size_t bytes =
                    adsp_translator::emit_block(m.core.get(), code.data(), 0x100, &w, 1, loop_end);
                EXPECT_LE(bytes,
                          adsp_translator::kBlockFrameBytes + adsp_translator::kMaxUnitWordBytes)
                    << std::hex << w;
                if (bytes > largest) {
                    largest = bytes;
                    largest_word = w;
                }
            }
        }
    }
    EXPECT_GT(largest, adsp_translator::kMaxWordBytes) << "units were emitted";
    std::vector<std::uint32_t> words(32, largest_word);
    words[0] = 0x400000;
    EXPECT_LE(adsp_translator::emit_block(m.core.get(), code.data(), 0x100, words.data(), 32, 0),
              adsp_translator::kBlockBytes)
        << std::hex << largest_word;
}

// ---- the emitted units against the general step ----

std::uint32_t load16(std::uint32_t n, std::uint32_t v) {
    return 0x400000 | (v & 0xFFFF) << 4 | n;
}
std::uint32_t load14(std::uint32_t group, std::uint32_t n, std::uint32_t v) {
    return 0x300000 | group << 18 | (v & 0x3FFF) << 4 | n;
}
/// ALU or MAC word `opcode` (bits 23-19 of it) with destination `select` (bits 18-17) and
/// function `code`, X and Y by number and the low byte `low`.
std::uint32_t unit_word(std::uint32_t opcode, std::uint32_t select, std::uint32_t code,
                        std::uint32_t x, std::uint32_t y, std::uint32_t low) {
    return opcode << 16 | select << 17 | code << 13 | y << 11 | x << 8 | low;
}

/// Runs `words` (then IDLE) through translated code and the general step, cut at several
/// budgets, with DM and PM filled with edge values; with `callbacks` their odd pages go to the
/// bus callbacks.
void agree_on_words(const std::vector<std::uint32_t>& words, bool callbacks) {
    std::uint32_t idle = 0;
    std::string error;
    ASSERT_TRUE(kit::adsp_assemble_line("idle", &idle, &error)) << error;
    ASSERT_LT(words.size(), 0x3000u);
    static constexpr std::uint16_t kEdges[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFF, 0x4000};
    for (const int cycles : {1, 7, 1 << 20}) {
        SCOPED_TRACE(testing::Message() << cycles << " cycles" << (callbacks ? ", callbacks" : ""));
        Pair pair(Loop::translated);
        for (Machine* mc : {pair.runs.get(), pair.steps.get()}) {
            for (std::uint32_t a = 0; a < 0x4000; ++a) {
                mc->pm[a] = a < words.size()    ? words[a]
                            : a == words.size() ? idle
                                                : (a * 0x9E3779u) & 0xFFFFFF;
                mc->dm[a] = a % 3 ? kEdges[a % 6] : std::uint16_t(a * 0x9E37u);
            }
            wire(*mc, callbacks);
        }
        for (int call = 0; call * cycles < int(words.size()) + 2 && call < 1 << 14; ++call) {
            ASSERT_EQ(pair.execute(cycles), "") << "call " << call;
        }
        EXPECT_GE(pair.runs->core->m_pc, words.size()) << "ran to the end";
        EXPECT_GT(translated_records(*pair.runs->core), 0);
    }
}

/// Operand pairs at the edges of the adder, the multiplier and the rounding.
constexpr std::uint16_t kPairs[][2] = {{0x0000, 0x0000}, {0x0000, 0x0001}, {0x0001, 0xFFFF},
                                       {0x7FFF, 0x0001}, {0x7FFF, 0x7FFF}, {0x8000, 0x8000},
                                       {0x8000, 0xFFFF}, {0xFFFF, 0xFFFF}, {0x8001, 0x7FFF},
                                       {0x4000, 0x0001}, {0xFFFF, 0x0000}, {0x1234, 0x8000}};

TEST(AdspTranslator, EmittedAluAndMacAgreeOverEdgeOperandsFlagsAndSaturation) {
    // Every function into each destination, through each X and Y operand, the conditional form
    // (always, a flag condition, the counter) and the form with a register move, on edge
    // operands with the carry in and out; MSTAT with AR saturation and integer mode off, then
    // on; MR near both ends of its 40 bits and at bit 31 for MV, and the rounding's tie.
    for (const std::uint32_t mode : {0u, 0x18u}) {
        for (std::uint32_t select = 0; select < 4; ++select) {
            std::vector<std::uint32_t> words = {load14(3, 1, mode)};
            std::uint32_t k = 0;
            for (std::uint32_t code = 0; code < 16; ++code) {
                for (const auto& pair : kPairs) {
                    for (const std::uint32_t carry : {0u, 1u}) {
                        const std::uint32_t x = pair[0], y = pair[1];
                        for (std::uint32_t n = 0; n < 8; ++n)
                            words.push_back(load16(n, n & 1 ? y : x));
                        words.push_back(load16(4, y));
                        words.push_back(load16(10, x ^ 0xFFFF));  // AR
                        // MR: 0x7F_FFFF_8000, -2^39, 0x00_7FFF_FFFF (MR1 extends into MR2
                        // before MR2 is written).
                        static constexpr std::uint16_t kMr[3][3] = {
                            {0x8000, 0xFFFF, 0x7F}, {0x0000, 0x0000, 0x80}, {0xFFFF, 0x7FFF, 0x00}};
                        for (std::uint32_t r = 0; r < 3; ++r) {
                            words.push_back(load16(11 + r, kMr[k % 3][r]));
                        }
                        words.push_back(load14(3, 0, carry ? 0x4C : 0x41));  // ASTAT: AC in
                        // Y mostly AY0 or AY1 (which hold the pair's Y), at times AF or zero.
                        const std::uint32_t xop = k % 8;
                        const std::uint32_t yop = k % 7 == 6 ? 2 + k / 7 % 2 : k % 2;
                        const std::uint32_t form = k % 6;
                        if (form == 5) {
                            // ALU or MAC with a move from SE into another register.
                            words.push_back(
                                unit_word(0x28, select, code, xop, yop, (k / 3 % 16) << 4 | 9));
                        } else {
                            // Always, a flag condition, the counter.
                            const std::uint32_t cond = form < 3 ? 15 : form == 3 ? k % 14 : 14;
                            words.push_back(unit_word(0x20, select, code, xop, yop, cond));
                        }
                        ++k;
                    }
                }
            }
            SCOPED_TRACE(testing::Message() << "MSTAT " << mode << ", destination " << select);
            agree_on_words(words, false);
        }
    }
}

TEST(AdspTranslator, EmittedShiftsAgreeAtEveryCount) {
    // LSHIFT and ASHIFT, HI and LO, with OR and without (and NORM and the exponents, which
    // their handlers run), of edge values by counts across the 32-bit range: immediate, by SE
    // under a condition (always, a flag condition, the counter) and by SE with a move.
    static constexpr std::int32_t kCounts[] = {-128, -40, -33, -32, -31, -17, -16, -1, 0,
                                               1,    15,  16,  17,  31,  32,  33,  40, 127};
    static constexpr std::uint16_t kValues[] = {0x8001, 0x7FFF, 0xFFFF, 0x0001, 0x8000};
    std::vector<std::uint32_t> words;
    std::uint32_t k = 0;
    for (std::uint32_t kind = 0; kind < 16; ++kind) {
        for (const std::int32_t count : kCounts) {
            for (std::uint32_t form = 0; form < 3; ++form, ++k) {
                const std::uint16_t x = kValues[k % 5];
                words.push_back(load16(8, x));                     // SI
                words.push_back(load16(10, x ^ 0x8000));           // AR
                words.push_back(load16(14, 0x5A5A));               // SR0
                words.push_back(load16(15, 0x0F0F));               // SR1
                words.push_back(load16(9, std::uint32_t(count)));  // SE
                words.push_back(load14(3, 0, k * 29 % 256));       // ASTAT
                const std::uint32_t xop = k % 8;
                const std::uint32_t body = kind << 11 | xop << 8;
                if (form == 0) {
                    words.push_back(0x0F0000 | body | (std::uint32_t(count) & 0xFF));
                } else if (form == 1) {
                    const std::uint32_t cond = k % 4 == 0 ? 14 : k % 4 == 1 ? k % 14 : 15;
                    words.push_back(0x0E0000 | body | cond);
                } else {
                    // A move, from SR0 (which the shift has just written) at times.
                    words.push_back(0x100000 | body | (k * 7 % 16) << 4 | (k % 3 ? 14 : k % 16));
                }
            }
        }
    }
    agree_on_words(words, false);
}

TEST(AdspTranslator, LoopEndWordsOfEachEmittedFamilyAgree) {
    // A DO loop whose last word is a move, an ALU or MAC word, a shift, a read with a unit:
    // the loop-end step runs before the word, which is emitted as anywhere else.
    for (const char* end :
         {"ar = ar + ay0", "mr = mr + mx0 * my0 (ss)", "ax0 = ar", "sr = sr or ashift ar (lo)",
          "sr = lshift ar by 3 (hi)", "ar = ar + ay0, ax0 = dm(i0, m0)",
          "mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m0), my0 = pm(i4, m4)"}) {
        SCOPED_TRACE(end);
        const std::string source = std::string(R"(
            i0 = 0x200
            m0 = 1
            l0 = 3
            i4 = 0x20
            m4 = 1
            l4 = 0
            ay0 = 5
            mx0 = 0x1234
            my0 = 0x4321
        top: cntr = 5
            do body until ce
            ar = ar + ay0
            si = ar
        body: )") + end + "\nax1 = ar\njump top\n";
        agree_at_every_cut(source, {1, 2, 3, 4, 5, 7, 11, 64}, 20, {}, {}, {Loop::translated});
    }
}

TEST(AdspTranslator, LoopWhoseEndRewritesItsTopRunsTheNewWord) {
    // The next pass of a DO loop runs in the block's own code only while its words are those
    // the code was made of: each pass's end writes the adding and the subtracting MAC by turns
    // over the loop's top. The write closes a block of 32 words (a write before a block's last
    // word leaves the block).
    std::string source = R"(
            m4 = 0
            l4 = 0
            mx0 = 3
            my0 = 5
        top: cntr = 4
            do body until ce
        loop: mr = mr + mx0 * my0 (ss)
            ar = ar xor ay1
        )";
    for (int k = 0; k < 29; ++k) source += "nop\n";
    source += "body: pm(i4, m4) = ar\njump top\n";
    std::uint32_t subtracting = 0;
    std::string error;
    ASSERT_TRUE(kit::adsp_assemble_line("mr = mr - mx0 * my0 (ss)", &subtracting, &error)) << error;
    kit::AdspProgram program;
    ASSERT_TRUE(kit::adsp_assemble(source, &program, &error)) << error;
    const std::uint32_t loop = program.labels.at("loop");
    ASSERT_EQ(program.labels.at("body"), loop + 31);
    const std::uint32_t adding = program.image[loop];
    ASSERT_NE(adding, subtracting);
    ASSERT_EQ(adding & 0xFF, subtracting & 0xFF) << "PX gives both the same low byte";
    agree_at_every_cut(source, {3, 5, 7, 16, 64, 200}, 12,
                       [&](Pair& pair) {
                           for (Machine* m : {pair.runs.get(), pair.steps.get()}) {
                               AdspCore& c = *m->core;
                               c.m_core.ar = std::uint16_t(adding >> 8);
                               c.m_core.ay1 = std::uint16_t((adding ^ subtracting) >> 8);
                               c.m_px = std::uint8_t(adding);
                               adsp_write_dag_reg(&c, 4, 0, loop);
                           }
                       },
                       {}, {Loop::translated});
}

TEST(AdspTranslator, EmittedReadsAgreeThroughCircularAndBitReversedAddressing) {
    // The ALU and MAC with a PM read, a DM read through DAG1 and DAG2, and the dual reads,
    // into every register of group 0 (SE and MR2 take 8 bits, MR1 extends into MR2); buffers
    // wrapping past either end and from the last address to the first, linear ones, bit
    // reverse on and off; reads from pages and, with the callbacks, from the bus's callbacks.
    static constexpr std::uint32_t kModifies[] = {1, 0x3FFF, 4, 0x3FFC, 0};
    static constexpr std::uint32_t kLengths[] = {0, 5, 8, 1};
    std::vector<std::uint32_t> words;
    std::uint32_t k = 0;
    for (const std::uint32_t opcode : {0x50u, 0x60u, 0x70u, 0xC0u}) {
        for (std::uint32_t n = 0; n < 64; ++n, ++k) {
            if (k % 16 == 0) words.push_back(load14(3, 1, k % 32 ? 2 : 0));  // MSTAT: bit reverse
            const std::uint32_t length = kLengths[k % 4];
            const std::uint32_t start = k % 3 == 0 ? 0x3FFF : (0x200 | (k * 37) % 16);
            for (std::uint32_t g = 1; g <= 2; ++g) {
                for (std::uint32_t r = 0; r < 4; ++r) {
                    words.push_back(load14(g, 8 + r, length));
                    words.push_back(load14(g, r, start + r));
                    words.push_back(load14(g, 4 + r, kModifies[(k + r + g) % 5]));
                }
            }
            words.push_back(load16(0, 0x7FFF));
            words.push_back(load16(4, 0x8000));
            const std::uint32_t code = (k * 7) % 16;
            const std::uint32_t select = k % 4;
            if (opcode == 0xC0) {
                words.push_back(0xC00000 | (n & 3) << 20 | (n >> 2 & 3) << 18 | (k & 1) << 17 |
                                code << 13 | (k % 32) << 8 | (k * 5 % 16) << 4 | (k * 3 % 16));
            } else {
                words.push_back(unit_word(opcode, select, code, k % 8, k / 8 % 4,
                                          (n % 16) << 4 | (k * 11 % 16)));
            }
        }
    }
    for (const bool callbacks : {false, true}) agree_on_words(words, callbacks);
}

TEST(AdspTranslator, ACallbackThatMovesTheProgramCounterAtTheBlocksLastWordIsKept) {
    // A block of 32 words whose last one reads data memory through a callback that sends the
    // core elsewhere, or resets it: the block must leave where the callback put the core, not
    // at the word after its end.
    std::string program = "i0 = 0x140\nm0 = 0\nl0 = 0\n";
    for (int k = 0; k < 28; ++k) program += "ay1 = ar\n";
    program +=
        "ar = ax0 + ay0, ax0 = dm(i0, m0)\nidle\n.org 0x200\naway: ar = ar + ay0\njump away\n";
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "program counter moved");
        Pair pair(Loop::translated);
        load_both(pair, program.c_str());
        for (Machine* m : {pair.runs.get(), pair.steps.get()}) {
            m->bus.dm_read_pages[1] = nullptr;
            m->bus.dm_read = reset ? [](void* context, std::uint32_t address) -> std::uint32_t {
                Machine& m = *static_cast<Machine*>(context);
                if (address == 0x140 && m.core->m_pc != 0) m.core->reset();
                return m.dm[address];
            }
            : [](void* context, std::uint32_t address) -> std::uint32_t {
                  Machine& m = *static_cast<Machine*>(context);
                  if (address == 0x140) m.core->m_pc = 0x200;
                  return m.dm[address];
              };
        }
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(testing::Message() << "call " << k);
            ASSERT_EQ(pair.execute(100), "");
        }
        EXPECT_GT(translated_records(*pair.runs->core), 0);
    }
}

TEST(AdspTranslator, TooLittleRoomFlushesEveryRecordFirst) {
    Pair pair(Loop::translated);
    kit::adsp_agree::load_both(pair, "top: ar = ar + ay0\nax0 = ar\njump top");
    AdspCore& c = *pair.runs->core;
    ASSERT_EQ(pair.execute(10), "");
    ASSERT_GT(translated_records(c), 0);
    c.m_code_used = 0x800000 - 10303;
    // A new address needs a record: the flush drops the old ones and starts the buffer over.
    c.m_pc = pair.steps->core->m_pc = 0x50;
    ASSERT_EQ(pair.execute(10), "");
    EXPECT_LT(c.m_code_used, 4096u);
    EXPECT_EQ(kit::mapping_access(c.m_code_buffer->data()), "rwxp");
}

}  // namespace
