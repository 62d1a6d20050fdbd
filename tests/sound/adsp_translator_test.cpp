// The sound CPU's run-time translator against the general step: random programs and well-formed
// ones (units, moves of every group, circular and bit-reversed DAG reads, DO loops, jumps, calls,
// IDLE) at every cut of the budget, board callbacks that see the cycle count and program counter,
// the size of the longest word, and the flush when the buffer runs short.

#include "sound/adsp_translator.h"

#include "platform/platform.h"
#include "tests/kit/adsp/adsp_agree.h"
#include "tests/kit/common/memory_map.h"

#include <gtest/gtest.h>

#include <string>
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
        EXPECT_LE(bytes, adsp_translator::kBlockFrameBytes + 32 * adsp_translator::kMaxWordBytes)
            << std::hex << w;
        EXPECT_LE(bytes, 10304u) << std::hex << w;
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
