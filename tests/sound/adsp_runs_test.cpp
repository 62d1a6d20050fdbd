// The interpreter loop's runs (pre-decoded words run with the program counter and the budget in
// locals) against the general step of the profile loop, whole state against whole state: random
// programs over every family and operand form, board callbacks that read the cycle count and the
// program counter, and program memory rewritten under a run by the program, by a board callback
// and between execute calls.

#include "sound/adsp_core.h"
#include "sound/adsp_interpreter_private.h"
#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_agree.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using kit::adsp_agree::agree_at_every_cut;
using kit::adsp_agree::kLoops;
using kit::adsp_agree::load_both;
using kit::adsp_agree::Loop;
using kit::adsp_agree::loop_name;
using kit::adsp_agree::Machine;
using kit::adsp_agree::Pair;
using kit::adsp_agree::seen;
using kit::adsp_agree::wire;

// Runs each word of `words` that a run handler serves through that handler and through the
// plain dispatch, on the same scrambled state (every other word with the bus callbacks), and
// compares the whole states; gives the number of words served. With `plain_mode` the handlers
// are those for an MSTAT without the mode bits, which the state then has.
int run_against_plain_dispatch(const std::vector<std::uint32_t>& words, bool plain_mode) {
    std::vector<std::uint32_t> pm(16384);
    std::vector<std::uint16_t> dm(16384);
    for (std::uint32_t a = 0; a < 16384; ++a) {
        pm[a] = (a * 0x9E3779B1u) >> 8;
        dm[a] = std::uint16_t((a * 0x85EBCA6Bu) >> 16);
    }
    Machine runs, plain;
    runs.core->m_runs = new AdspRunCache;
    int served = 0;
    for (std::size_t n = 0; n < words.size(); ++n) {
        const std::uint32_t w = words[n];
        const AdspRunHandler handler = adsp_run_handler_for(w, plain_mode);
        if (!handler) continue;
        ++served;
        for (Machine* m : {&runs, &plain}) {
            m->pm = pm;
            m->dm = dm;
            wire(*m, n % 2 == 1);
            kit::adsp_scramble(*m, std::uint32_t(n));
            if (plain_mode) {
                m->core->m_mstat &= ~kAdspRunModeBits;
                adsp_update_mstat(m->core.get());
            }
        }
        // The handler's own instruction at 0x100, as the plain dispatch finds it, and the stop
        // that ends a run after it.
        AdspRunEntry entries[2] = {{handler, w, 0, 0}, {&adsp_run_stop, 0, 0, 0}};
        AdspRunEntry& entry = entries[0];
        AdspRunCache& rc = *runs.core->m_runs;
        rc.first = &entry;
        rc.first_pc = 0x100;
        rc.first_icount = runs.core->m_icount;
        rc.loop_entry = nullptr;
        rc.left = false;
        handler(runs.core.get(), &entry);
        adsp_execute_op(plain.core.get(), w);
        EXPECT_EQ(kit::adsp_state_difference(runs, plain), "")
            << std::hex << "word " << w << (plain_mode ? " in the plain mode" : "");
        if (testing::Test::HasFailure()) break;
    }
    return served;
}

TEST(AdspRuns, HandlersAgreeWithThePlainDispatchOnEveryOpcodeAndForm) {
    // Every table index with three sets of operand bits, each also with the condition "always"
    // and as a move within group 0; every move within group 0; every shift form.
    std::vector<std::uint32_t> words;
    for (std::uint32_t k = 0; k < 2048; ++k) {
        for (std::uint32_t variant = 0; variant < 3; ++variant) {
            const std::uint32_t w =
                k << 13 | (((k * 7919u + variant * 104729u) * 2246822519u) >> 19);
            words.insert(words.end(), {w, w | 15, w & ~0xF00u});
        }
    }
    for (std::uint32_t r = 0; r < 256; ++r) words.push_back(0x0D0000 | (r * 0x5B) << 12 | r);
    for (std::uint32_t opcode = 0x0E; opcode <= 0x10; ++opcode)
        for (std::uint32_t f = 0; f < 64; ++f)
            words.push_back(opcode << 16 | (f & 31) << 11 | (f * 37 & 0x7F0) |
                            (f & 32 ? 15 : f & 15));

    for (const bool plain_mode : {false, true})
        EXPECT_GT(run_against_plain_dispatch(words, plain_mode), 10000);
}

TEST(AdspRuns, LoadAndMemoryReadFormsAgreeWithThePlainDispatch) {
    // Every register load by every register, with two values; every ALU and MAC with a memory
    // read by every destination register, with four sets of the remaining operand bits. The
    // plain destinations take the form handlers, SE, MR1 and MR2 the handler of the table index.
    // Of group 3 only ASTAT, CNTR, SB, PX and OWRCNTR are loaded in a run.
    std::vector<std::uint32_t> words;
    int forms = 0;
    for (std::uint32_t opcode = 0x30; opcode <= 0x4F; ++opcode) {
        for (std::uint32_t r = 0; r < 16; ++r) {
            for (const std::uint32_t value : {0x5A5Au * (r + 1), 0xFFFF0u - r * 0x111u}) {
                const std::uint32_t w = opcode << 16 | (value & 0xFFF0) | r;
                if ((adsp_load_family(opcode) || adsp_group3_load_family(opcode)) &&
                    adsp_run_handler_for(w) != nullptr &&
                    adsp_run_handler_for(w) != adsp_run_handler_table[w >> 13])
                    ++forms;
                words.push_back(w);
            }
        }
    }
    for (std::uint32_t opcode = 0x50; opcode <= 0x77; ++opcode) {
        if (!adsp_compute_read_family(opcode)) continue;
        for (std::uint32_t f = 0; f < 8; ++f) {
            for (std::uint32_t d = 0; d < 16; ++d) {
                for (std::uint32_t v = 0; v < 4; ++v) {
                    const std::uint32_t rest =
                        ((opcode * 131u + f * 17u + d * 5u + v) * 2654435761u);
                    const std::uint32_t w =
                        opcode << 16 | f << 13 | ((rest >> 8) & 0x1F00) | d << 4 | (rest >> 28);
                    const bool form = adsp_run_handler_for(w) != adsp_run_handler_table[w >> 13];
                    EXPECT_EQ(form, !adsp_reg0_extends(d)) << std::hex << "word " << w;
                    forms += form ? 1 : 0;
                    words.push_back(w);
                }
            }
        }
    }
    EXPECT_EQ(forms, 28 * 16 * 2 + 4 * 5 * 2 + 192 * 13 * 4);
    for (const bool plain_mode : {false, true})
        EXPECT_EQ(run_against_plain_dispatch(words, plain_mode), int(words.size()) - 4 * 11 * 2);
}

TEST(AdspRuns, EveryDecodedOperandFieldAgreesWithThePlainDispatch) {
    // The fields a run's entry holds decoded: every X and Y operand pair (bits 12-8) and every
    // set of address registers and destination (bits 7-0), for the ALU and the MAC of each
    // family with memory accesses through the address generators, and for the shifter.
    const std::uint32_t keys[] = {
        0xE9 << 3,     0xEA << 3 | 3, 0xC2 << 3 | 6, 0x62 << 3 | 3, 0x61 << 3 | 2, 0x52 << 3 | 3,
        0x75 << 3 | 1, 0x6A << 3 | 7, 0x79 << 3 | 2, 0x5B << 3 | 3, 0x20 << 3 | 2, 0x22 << 3 | 3,
        0x12 << 3,     0x13 << 3 | 4, 0x11 << 3 | 1, 0x0E << 3 | 1, 0x0F << 3 | 2, 0x10 << 3 | 5,
        0xA0 << 3 | 2, 0xB0 << 3 | 5, 0x28 << 3 | 3, 0x2C << 3 | 1};
    std::vector<std::uint32_t> words;
    for (const std::uint32_t k : keys) {
        for (std::uint32_t low = 0; low < 256; ++low)
            words.push_back(k << 13 | ((low * 7u) & 0x1F) << 8 | low);
        for (std::uint32_t pair = 0; pair < 32; ++pair)
            words.push_back(k << 13 | pair << 8 | ((pair * 37u) & 0xFF));
        // Bit 15 of the shifts with a memory access makes it a write.
        if ((k >> 3) >= 0x11 && (k >> 3) <= 0x13)
            for (std::uint32_t low = 0; low < 256; ++low) words.push_back(k << 13 | 0x8000 | low);
    }
    for (const bool plain_mode : {false, true})
        EXPECT_GT(run_against_plain_dispatch(words, plain_mode), int(words.size()) / 2);
}

TEST(AdspRuns, AgreeWithTheGeneralStepOnRandomPrograms) {
    // Three words in four come from the families runs serve, every operand field random; the
    // rest is any word at all (flow, stacks, modes, group 3 registers, IDLE).
    for (const Loop loop : kLoops)
        for (const bool callbacks : {false, true}) {
            for (std::uint32_t seed = 1; seed <= 24; ++seed) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << seed << (callbacks ? ", callbacks" : "") << ", "
                             << loop_name(loop));
                kit::adsp_agree::agree_on_random_program(
                    loop, seed, callbacks, [](std::uint32_t w) { return adsp_run_handler_for(w); });
            }
        }
}

// A straight line with a DO loop in it, long enough for runs of many words.
const char* const kLoop = R"(
        i4 = 0x20
        m4 = 0
        i0 = 0x200
        m0 = 1
        l0 = 0
        ay0 = 5
        cntr = 12
        do body until ce
        ar = ar + ay0
        ax0 = ar
    middle: ay1 = ax0
        mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m0), my0 = pm(i4, m4)
    body: af = ax0 + ay1
        dm(0x300) = ar
    top: ax1 = ar
        jump top
    )";

TEST(AdspRuns, LoopBodiesAgreeAtEveryCutOfTheBudget) {
    // Calls of every length up to two passes, and a few longer ones, cut the body's run at each
    // of its words, in the first pass, in passes run again inside the run and in the last pass.
    // With callbacks the body's data memory read reaches the bus in two passes of four (every even
    // page goes to it), and the callback also rewrites the move at `middle` (AX0 or AX1 as its
    // source), so a pass run again must see the new word.
    std::string with_callbacks = kLoop;
    with_callbacks.replace(with_callbacks.find("i0 = 0x200"), 10, "i0 = 0x180");
    with_callbacks.replace(with_callbacks.find("m0 = 1"), 6, "m0 = 0x80");
    const auto to_callbacks = [](Pair& pair) {
        for (Machine* m : {pair.runs.get(), pair.steps.get()}) {
            for (std::uint32_t p = 0; p < AdspBus::kPageCount; p += 2)
                m->bus.dm_read_pages[p] = nullptr;
            m->bus.dm_read = [](void* context, std::uint32_t address) -> std::uint32_t {
                Machine& m = *static_cast<Machine*>(context);
                m.pm[m.label("middle")] ^= 1;
                return (address ^ seen(*m.core)) & 0xFFFF;
            };
        }
    };
    const std::initializer_list<int> budgets = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 23, 37, 64};
    agree_at_every_cut(kLoop, budgets, 40);
    SCOPED_TRACE("callbacks");
    agree_at_every_cut(with_callbacks, budgets, 40, to_callbacks);
}

TEST(AdspRuns, LoopEndsThatLeaveForTheBoardAgreeAtEveryCutOfTheBudget) {
    // The loop end's own word reads data memory through the callback (odd pages go to it), which
    // sees the program counter its loop-end step has set: the top on every pass but the last of
    // a counted loop, always the top of one that never ends, and the word after it once the
    // counter runs out.
    const std::string source = R"(
        i0 = 0x100
        m0 = 1
        l0 = 0
        ay0 = 3
        cntr = 5
    top: ar = ar + ay0
        do body until CONDITION
        ar = ar + ay0
        ay1 = ar
    body: ax0 = dm(i0, m0)
        af = ax0 + ay1
        cntr = 5
        jump top
    )";
    for (const char* condition : {"ce", "forever"}) {
        std::string program = source;
        program.replace(program.find("CONDITION"), 9, condition);
        SCOPED_TRACE(testing::Message() << "until " << condition);
        agree_at_every_cut(program, {1, 2, 3, 4, 5, 6, 7, 11, 16, 40}, 20, [](Pair& pair) {
            for (Machine* m : {pair.runs.get(), pair.steps.get()}) wire(*m, true);
        });
    }
}

TEST(AdspRuns, CountedLoopsWhoseWordsTestOrLoadTheCounterAgreeAtEveryCutOfTheBudget) {
    // The counter's test ("not ce") counts it down, a CNTR load pushes it and an OWRCNTR load
    // replaces it, at the loop end (after the loop end's own step) and in the body before it;
    // the loads run in the body's run.
    const std::string source = R"(
        ay0 = 3
    top: cntr = 4
        do body until ce
        ar = ar + ay0
        BODY
    body: END
        af = ax0 + ay1
        jump top
    )";
    const char* const words[] = {"if not ce ar = ar + ay0", "cntr = 3", "owrcntr = 2", "ay1 = ar"};
    for (const char* body : words) {
        for (const char* end : words) {
            std::string program = source;
            program.replace(program.find("BODY"), 4, body);
            program.replace(program.find("END"), 3, end);
            SCOPED_TRACE(testing::Message() << body << " / " << end);
            agree_at_every_cut(program, {1, 2, 3, 4, 5, 7, 11, 40}, 20);
        }
    }
}

TEST(AdspRuns, JumpsInRunsAgreeAtEveryCutOfTheBudget) {
    // Conditional jumps taken in some passes and not in others (AR steps through both signs),
    // forward within the run's page, back to its top, out of a DO loop and into it again, to
    // another page, and at the loop end itself; the loop end's jump on the counter ("not ce")
    // tests it after the loop's own step (an even count, so that the two tests see it apart). The
    // tail on the other page ends in a jump to itself or a short loop, both passed over by the
    // idle skip, which skips the same cycles.
    const std::string source = R"(
        ay0 = 0x3000
        ax0 = 1
        cntr = 7
    top: ar = ar + ay0
        if lt jump skip
        ax0 = ar
    skip: ay1 = ax0
        cntr = 4
        do body until ce
        ar = ar + ay0
        if ge jump inside
        ax1 = ar
    inside: mr0 = ar
    body: END
        ar = ar + ay0
        if lt jump far
        jump top
    out: ay1 = ar
        ar = ar + ay0
        if lt jump inside
        jump top
        .org 0x180
    far: ax0 = ay1
        ar = ar + ay0
        if lt jump top
        TAIL
        jump top
    )";
    const char* const ends[] = {"if lt jump out", "if not ce jump out", "jump out", "ay1 = ar"};
    const char* const tails[] = {"ay1 = ar", "spin: if ge jump spin",
                                 "spin: ax1 = ay1\n if ge jump spin"};
    for (const char* end : ends) {
        for (const char* tail : tails) {
            std::string program = source;
            program.replace(program.find("END"), 3, end);
            program.replace(program.find("TAIL"), 4, tail);
            SCOPED_TRACE(testing::Message() << end << " / " << tail);
            agree_at_every_cut(program, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 17, 40, 300}, 30,
                               {}, [](Pair& pair) {
                                   ASSERT_EQ(pair.runs->core->m_skipped_cycles,
                                             pair.steps->core->m_skipped_cycles);
                               });
        }
    }
}

TEST(AdspRuns, ShortLoopsOfJumpsInRunsTakeTheIdleSkip) {
    // A jump back over a few words, and one to itself, leave the run for the idle skip, which
    // passes over the same cycles as the general step's.
    for (const char* loop_words : {"spin: ax1 = ay1\n if ge jump spin", "spin: if ge jump spin"}) {
        std::string program = "ay0 = 1\n ar = ar + ay0\n ax0 = ar\n ";
        program += loop_words;
        for (const int cycles : {1, 2, 3, 4, 5, 7, 40, 300}) {
            SCOPED_TRACE(testing::Message() << loop_words << ", " << cycles << " cycles");
            Pair pair;
            load_both(pair, program.c_str());
            for (int k = 0; k < 8; ++k) {
                ASSERT_EQ(pair.execute(cycles), "") << "call " << k;
                ASSERT_EQ(pair.runs->core->m_skipped_cycles, pair.steps->core->m_skipped_cycles)
                    << "call " << k;
            }
        }
    }
}

std::uint32_t assemble_word(const char* statement) {
    std::string error;
    kit::AdspProgram program;
    EXPECT_TRUE(kit::adsp_assemble(statement, &program, &error)) << error;
    return program.image.empty() ? 0 : program.image[0];
}

TEST(AdspRuns, ProgramMemoryWrittenBetweenCallsRunsTheNewWord) {
    for (const Loop loop : kLoops) {
        SCOPED_TRACE(loop_name(loop));
        Pair pair(loop);
        load_both(pair, kLoop);
        // One cycle a call up to the loop's first word in its second pass, so the run there, which
        // holds the word at `middle`, is known already when the word changes.
        const std::uint32_t first = pair.runs->label("middle") - 2;
        int passes = 0;
        while (passes < 2) {
            ASSERT_EQ(pair.execute(1), "");
            if (pair.runs->core->m_pc == first) ++passes;
        }
        const std::uint32_t word = assemble_word("ay1 = 0x123");
        for (Machine* m : {pair.runs.get(), pair.steps.get()})
            m->pm[pair.runs->label("middle")] = word;
        ASSERT_EQ(pair.execute(4), "");
        EXPECT_EQ(pair.runs->core->m_core.ay1, 0x123);
    }
}

TEST(AdspRuns, ProgramMemoryWrittenUnderARunByTheProgramOrByABootCallback) {
    // The word at `target` is known in the run from `again` when it is written, another word each
    // pass: by the program through PM(I4, M4), or by the callback of a DM write as the board's
    // boot does. Each pass keeps the word's result in data memory.
    const std::string source = R"(
        i4 = target
        m4 = 0
        px = 0x0F
        ay0 = 0x2260
        ay1 = 1
        ar = 0
        i1 = 0x400
        m1 = 1
    again: ax1 = 7
        ax0 = 1
    target: ar = ar + ay1
        dm(i1, m1) = ar
        ar = ay0 + 1
        ay0 = ar
        WRITE
        jump again
    )";
    for (const Loop loop : kLoops)
        for (const bool by_callback : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (by_callback ? "callback" : "program") << ", " << loop_name(loop));
            std::string program = source;
            program.replace(program.find("WRITE"), 5,
                            by_callback ? "dm(0x3F00) = ar" : "pm(i4, m4) = ay0");
            Pair pair(loop);
            load_both(pair, program.c_str());
            for (Machine* m : {pair.runs.get(), pair.steps.get()}) {
                wire(*m, false);
                m->bus.dm_write_pages[0x3F] = nullptr;
                m->bus.dm_write = [](void* context, std::uint32_t, std::uint32_t value) {
                    // Bit 13 makes it x - y + c - 1.
                    Machine& m = *static_cast<Machine*>(context);
                    m.pm[m.label("target")] = assemble_word("ar = ar - ay1") ^ (value & 1) << 13;
                };
            }
            for (int k = 0; k < 12; ++k) ASSERT_EQ(pair.execute(3 + k % 5), "") << "call " << k;
            ASSERT_EQ(pair.execute(200), "");
            EXPECT_NE(pair.runs->pm[pair.runs->label("target")], assemble_word("ar = ar + ay1"));
        }
}

}  // namespace
