// Block binding: the sound registry and its two lookups, a module fixture whose blocks are
// compiled from the shared instruction semantics, validation, loop-end flushes, the stop on
// missing code, the fingerprint refusal and the recording mode.

#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_test_machine.h"
#include "tests/kit/common/memory_map.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// A module fixture: the blocks a recompiler would make of an assembled program, each running its
// expected words through the same semantics as the interpreter.

constexpr int kMaxBlocks = 64;
AdspModuleBlock g_blocks[kMaxBlocks];
std::vector<std::uint32_t> g_words;

void run_module_words(AdspCore* c, const AdspModuleBlock& b, std::uint32_t first,
                      std::uint32_t end) {
    for (std::uint32_t k = first; k < end; ++k) {
        const std::uint32_t pc = b.start + k;
        adsp_step_word(c, pc, b.expected[k]);
        if (c->m_jit_break || c->m_pc != pc + 1) return;
    }
}
template <int I>
void whole_entry(AdspCore* c) {
    run_module_words(c, g_blocks[I], 0, g_blocks[I].words);
}
template <int I>
void range_entry(AdspCore* c, std::uint8_t first, std::uint8_t end) {
    run_module_words(c, g_blocks[I], first, end);
}
template <std::size_t... I>
constexpr std::array<std::pair<AdspBlockEntry, AdspRangeEntry>, sizeof...(I)> entries(
    std::index_sequence<I...>) {
    return {{{&whole_entry<int(I)>, &range_entry<int(I)>}...}};
}
constexpr auto kEntries = entries(std::make_index_sequence<kMaxBlocks>());

// Cuts program memory [0, size) into blocks split as the core scans them, with every DO end of
// the program marked.
ModuleBlockTable make_module(const std::vector<std::uint32_t>& image, std::uint32_t size,
                             std::uint32_t fingerprint = sound_layout_fingerprint()) {
    g_words = image;
    g_words.resize(size);
    std::vector<bool> loop_end(16384);
    for (std::uint32_t w : g_words)
        if (((w >> 16) & 0xFC) == 0x14) loop_end[(w >> 4) & 0x3FFF] = true;
    int n = 0;
    for (std::uint32_t a = 0; a < size; ++n) {
        EXPECT_LT(n, kMaxBlocks);
        AdspModuleBlock& b = g_blocks[n];
        b = AdspModuleBlock{};
        b.start = a;
        b.expected = g_words.data() + a;
        while (a < size && b.words < 32 && (b.words == 0 || (a & 0xFF) != 0)) {
            if (loop_end[a]) b.loopend |= 1u << b.words;
            b.words += 1;
            if (adsp_ends_block(g_words[a++])) break;
        }
        b.entry = kEntries[n].first;
        b.range_entry = kEntries[n].second;
    }
    return ModuleBlockTable{"fixture", g_blocks, std::uint64_t(n), nullptr, fingerprint};
}

std::unique_ptr<kit::AdspTestMachine> machine(const std::string& source) {
    auto m = std::make_unique<kit::AdspTestMachine>();
    std::string error;
    EXPECT_TRUE(m->load(source, &error)) << error;
    return m;
}

void module_only(AdspCore& c) {
    c.interpret_missing = 1;
    c.stop_on_missing = 1;
}

const char* const kLoopNest = R"(
        ay0 = 1
        cntr = 3
        do outer until ce
        cntr = 4
        do inner until ce
    inner: ar = ar + ay0
        mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)
        ax1 = ar
        dm(i1, m1) = ax1
    outer: call count
    end: jump end
    count: af = af + 1
        rts
    )";

class AdspBlocks : public ::testing::Test {
protected:
    void SetUp() override { reset_sound_registry(); }
    void TearDown() override { reset_sound_registry(); }
};

// ---------------------------------------------------------------------------------------------
// The module fixture runs a program to the interpreter's state

TEST_F(AdspBlocks, ModuleBlocksRunToTheInterpretersState) {
    auto reference = machine(kLoopNest);
    ModuleBlockTable table =
        make_module(reference->program.image, std::uint32_t(reference->program.image.size()));
    ASSERT_TRUE(register_sound_table(&table));

    for (const int slice : {1000, 5, 1}) {
        auto interpreted = machine(kLoopNest);
        auto bound = machine(kLoopNest);
        interpreted->core->blocks_on = 0;
        module_only(*bound->core);
        for (auto* m : {interpreted.get(), bound.get()}) {
            adsp_write_reg1(m->core.get(), 5, 1);  // M1
            adsp_write_reg2(m->core.get(), 5, 1);  // M5
            adsp_write_reg1(m->core.get(), 1, 0x200);
            m->dm[0] = 3;
        }
        int used_a = 0, used_b = 0;
        for (int total = 0; total < 1000; total += slice) {
            used_a += interpreted->core->execute(slice);
            used_b += bound->core->execute(slice);
        }
        EXPECT_EQ(used_a, used_b) << "slice " << slice;
        EXPECT_EQ(kit::adsp_state_difference(*interpreted, *bound), "") << "slice " << slice;
        EXPECT_EQ(bound->core->stopped, 0u) << "slice " << slice;
        EXPECT_EQ(bound->core->m_core.ar, 12u);
        EXPECT_EQ(bound->core->m_core.af, 3u);
        if (slice == 1000) {
            EXPECT_GT(bound->core->m_exact_bindings, 0u);
        } else {
            EXPECT_GT(bound->core->m_contained_bindings, 0u) << "slice " << slice;
        }
    }
}

TEST_F(AdspBlocks, ShortBudgetRunsOneWordRangeRecords) {
    // Twelve words in one module block; a budget of 5 runs five one-word records of it.
    std::string source;
    for (int k = 0; k < 11; ++k) source += "ar = ar + ay0\n";
    source += "end: jump end\n";
    auto reference = machine(source);
    ModuleBlockTable table = make_module(reference->program.image, 12);
    ASSERT_EQ(table.count, 1u);
    ASSERT_TRUE(register_sound_table(&table));

    auto m = machine(source);
    module_only(*m->core);
    m->core->m_core.ay0 = 1;
    EXPECT_EQ(m->core->execute(5), 5);
    EXPECT_EQ(m->core->m_core.ar, 5u);
    EXPECT_EQ(m->core->m_pc, 5u);
    for (std::uint32_t pc = 0; pc < 5; ++pc) {
        const std::uint32_t index = m->core->m_jit_index1[pc];
        ASSERT_NE(index, 0u);
        ASSERT_NE(index, 0xFFFFFFFFu);
        const AdspJitBlock& b = m->core->m_jit_blocks[index];
        EXPECT_EQ(b.words, 1u);
        EXPECT_NE(b.range_entry, nullptr);
        EXPECT_EQ(b.first, pc);
        EXPECT_EQ(b.end, pc + 1);
    }
    EXPECT_GE(m->core->m_contained_bindings, 5u);
    EXPECT_EQ(m->core->execute(100), 101);  // from 5 the whole block fits: a range from word 5
    EXPECT_EQ(m->core->m_core.ar, 11u);
    EXPECT_EQ(m->core->stopped, 0u);
}

TEST_F(AdspBlocks, MissingCodeStopsTheCore) {
    auto reference = machine(kLoopNest);
    // The module lacks the subroutine at the end.
    ModuleBlockTable table = make_module(reference->program.image, reference->label("count"));
    ASSERT_TRUE(register_sound_table(&table));

    auto m = machine(kLoopNest);
    module_only(*m->core);
    std::vector<std::uint32_t> misses;
    m->core->miss_list = &misses;
    EXPECT_EQ(m->core->execute(1000), 1000);
    EXPECT_EQ(m->core->stopped, 1u);
    EXPECT_EQ(m->core->stopped_pc, m->label("count"));
    EXPECT_EQ(m->core->m_icount, 0);
    EXPECT_EQ(m->core->m_module_misses, 1u);
    ASSERT_EQ(misses.size(), 4u);
    EXPECT_EQ(misses[0], m->label("count"));
    EXPECT_EQ(misses[1], 2u);  // af = af + 1, rts
    EXPECT_EQ(misses[3], m->pm[m->label("count")]);
    EXPECT_EQ(m->core->execute(300), 300);  // stopped: every later call spends its budget
    m->core->reset();
    EXPECT_EQ(m->core->stopped, 1u);  // reset does not clear it

    // Without the stop the missing words are interpreted.
    auto free_run = machine(kLoopNest);
    free_run->core->interpret_missing = 1;
    free_run->core->execute(1000);
    EXPECT_EQ(free_run->core->stopped, 0u);
    EXPECT_EQ(free_run->core->m_core.af, 3u);
    EXPECT_GT(free_run->core->m_interpreted_in_blocks, 0u);
}

TEST_F(AdspBlocks, ChangedProgramMemoryBindsAgain) {
    const char* source = "ay0 = 1\nl: ar = ar + ay0\nnop\njump l";
    auto reference = machine(source);
    ModuleBlockTable table = make_module(reference->program.image, 4);
    ASSERT_TRUE(register_sound_table(&table));

    auto bound = machine(source);
    auto interpreted = machine(source);
    bound->core->interpret_missing = 1;
    interpreted->core->blocks_on = 0;
    for (auto* m : {bound.get(), interpreted.get()}) {
        m->core->execute(31);
        EXPECT_EQ(m->core->m_core.ar, 10u);
        std::string error;
        ASSERT_TRUE(kit::adsp_assemble_line("ar = ar + ay0", &m->pm[2], &error)) << error;
        m->core->execute(30);
        EXPECT_EQ(m->core->m_core.ar, 30u);
    }
    EXPECT_EQ(kit::adsp_state_difference(*bound, *interpreted), "");
    EXPECT_GE(bound->core->m_module_misses, 1u);  // the changed block matches no module block
}

// The first lines of a program whose "ar = ar xor ay1" then "pm(i4, m4) = ar" turn the word at
// `address` from "af = af - 1" into "af = af + 1" and back: two words that share their low byte,
// held in PX. Sets `*add` to the first of them, or zero when the two cannot be made so.
std::string rewriting_setup(const char* address, std::uint32_t* add) {
    std::uint32_t sub = 0;
    std::string error;
    *add = 0;
    EXPECT_TRUE(kit::adsp_assemble_line("af = af + 1", add, &error)) << error;
    EXPECT_TRUE(kit::adsp_assemble_line("af = af - 1", &sub, &error)) << error;
    EXPECT_EQ(*add & 0xFF, sub & 0xFF);
    if ((*add & 0xFF) != (sub & 0xFF)) *add = 0;
    return std::string("ay0 = 1\ni4 = ") + address +
           "\nm4 = 0\npx = " + std::to_string(*add & 0xFF) + "\nar = " + std::to_string(sub >> 8) +
           "\nay1 = " + std::to_string((*add ^ sub) >> 8) + "\n";
}

TEST_F(AdspBlocks, WordRewrittenWhileInterpretedIsMadeAgain) {
    // Each pass rewrites the word at 9 to the other of two words that share their low byte
    // (held in PX), so its no-code record goes stale once a pass and is made again.
    std::uint32_t add = 0;
    const std::string source =
        rewriting_setup("9", &add) + "l: ar = ar xor ay1\npm(i4, m4) = ar\nnop\nnop\njump l";
    ASSERT_NE(add, 0u);
    // A registered table that holds none of these words makes every record a counted miss.
    ModuleBlockTable table = make_module(machine("nop\nnop")->program.image, 2);
    ASSERT_TRUE(register_sound_table(&table));

    constexpr int kPasses = 7;
    auto blocks = machine(source);
    auto interpreted = machine(source);
    blocks->core->interpret_missing = 1;
    interpreted->core->blocks_on = 0;
    for (auto* m : {blocks.get(), interpreted.get()}) m->core->execute(6 + 5 * kPasses);
    EXPECT_EQ(kit::adsp_state_difference(*blocks, *interpreted), "");
    EXPECT_EQ(blocks->core->m_core.af, 1u);  // + - + - + - +
    EXPECT_EQ(blocks->pm[9], add);
    // Addresses 0-10 once each, then the word at 9 again on every pass after the first.
    EXPECT_EQ(blocks->core->m_module_misses, 11u + (kPasses - 1));
    EXPECT_EQ(blocks->core->m_blocks_made, 11u + (kPasses - 1));
    EXPECT_EQ(blocks->core->m_interpreted_in_blocks, 6u + 5 * kPasses);
}

// One module block of the fixture's first slot that counts the calls from its first word and the
// cycles it spends.
int g_module_calls = 0;
int g_module_cycles = 0;
void counted_whole_entry(AdspCore* c) {
    const std::int32_t before = c->m_icount;
    ++g_module_calls;
    run_module_words(c, g_blocks[0], 0, g_blocks[0].words);
    g_module_cycles += before - c->m_icount;
}
void counted_range_entry(AdspCore* c, std::uint8_t first, std::uint8_t end) {
    const std::int32_t before = c->m_icount;
    if (first == 0) ++g_module_calls;
    run_module_words(c, g_blocks[0], first, end);
    g_module_cycles += before - c->m_icount;
}

// A table of one counted module block: the words from `start` to the end of the program, with
// the loop-end mask `loopend`.
ModuleBlockTable counted_module(const kit::AdspTestMachine& reference, std::uint32_t start,
                                std::uint32_t loopend) {
    g_words = reference.program.image;
    AdspModuleBlock& b = g_blocks[0];
    b = AdspModuleBlock{};
    b.start = start;
    b.words = std::uint32_t(g_words.size()) - start;
    b.loopend = loopend;
    b.expected = g_words.data() + start;
    b.entry = &counted_whole_entry;
    b.range_entry = &counted_range_entry;
    return ModuleBlockTable{"fixture", g_blocks, 1, nullptr, sound_layout_fingerprint()};
}

// Runs `source` with the registered counted module block from `start` and through the general
// step alone, at every cut of the budget, and compares the whole states after each call; the
// module block must run each time the program reaches `start` and the interpreter all the rest.
void expect_module_and_interpreter_share_the_program(const std::string& source,
                                                     std::uint32_t start) {
    for (const int slice : {1000, 40, 11, 7, 5, 3, 2, 1}) {
        SCOPED_TRACE(testing::Message() << "slice " << slice);
        g_module_calls = g_module_cycles = 0;
        auto bound = machine(source);
        auto stepped = machine(source);
        std::vector<std::uint64_t> profile(16384);
        bound->core->interpret_missing = 1;
        stepped->core->profile = profile.data();
        for (int total = 0; total < 2000; total += slice) {
            ASSERT_EQ(bound->core->execute(slice), stepped->core->execute(slice));
            ASSERT_EQ(kit::adsp_state_difference(*bound, *stepped), "") << "at " << total;
        }
        EXPECT_EQ(std::uint64_t(g_module_calls), profile[start]);
        EXPECT_EQ(bound->core->m_interpreted_in_blocks + std::uint64_t(g_module_cycles),
                  stepped->core->m_profile_total);
        EXPECT_GT(bound->core->m_interpreted_in_blocks, 2u * profile[start]);
    }
}

TEST_F(AdspBlocks, InterpretedRunsStopAtAModuleBlockInsideALoopBody) {
    // Only the words from `module` to the jump have a module block, so each pass of the loop
    // interprets its first words and leaves the rest to the module, whose block ends the pass at
    // the loop end. The interpreter's runs from the loop's top must stop at `module` every pass,
    // at every cut of the budget.
    const char* source = R"(
        ay0 = 1
        i0 = 0x100
        m0 = 1
        i4 = 0x200
        m4 = 1
    top: cntr = 6
        ax1 = 3
        do body until ce
        ar = ar + ay0
        mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m0), my0 = pm(i4, m4)
    module: ax0 = ar
        ay1 = ax0
    body: af = ax0 + ay1
        ar = ar - ay0
        jump top
    )";
    auto reference = machine(source);
    const std::uint32_t start = reference->label("module");
    ModuleBlockTable table =
        counted_module(*reference, start, 1u << (reference->label("body") - start));
    ASSERT_TRUE(register_sound_table(&table));
    expect_module_and_interpreter_share_the_program(source, start);
}

TEST_F(AdspBlocks, ProgramMemoryWrittenByAModuleBlockRunsTheNewWordInTheInterpreter) {
    // The module block rewrites the interpreted word at `target` on each pass, to the other of
    // two words that share their low byte (held in PX), within one execute call: the run from
    // `top` must take the new word.
    std::uint32_t add = 0;
    const std::string source = rewriting_setup("target", &add) +
                               "top: ax0 = 1\ntarget: af = af + 1\nax1 = 2\n"
                               "module: ar = ar xor ay1\npm(i4, m4) = ar\njump top";
    ASSERT_NE(add, 0u);
    auto reference = machine(source);
    const std::uint32_t start = reference->label("module");
    ModuleBlockTable table = counted_module(*reference, start, 0);
    ASSERT_TRUE(register_sound_table(&table));
    expect_module_and_interpreter_share_the_program(source, start);
}

TEST_F(AdspBlocks, CodeBufferIsReadWriteAndDiesWithTheCore) {
    auto m = machine("ay0 = 1\nl: ar = ar + ay0\njump l");
    m->core->interpret_missing = 1;
    m->core->execute(20);
    ASSERT_NE(m->core->m_code_buffer, nullptr);
    const void* buffer = m->core->m_code_buffer->data();
    EXPECT_EQ(kit::mapping_access(buffer), "rw-p") << "no code is written into it";
    m->core.reset();
    EXPECT_EQ(kit::mapping_access(buffer), "") << "the buffer is unmapped with its core";
}

TEST_F(AdspBlocks, NewLoopEndFlushesAndIsMarked) {
    // The subroutine's block is made before the DO that ends a loop inside it is scanned.
    const char* source = R"(
        call sub
        cntr = 2
        do e until ce
        jump sub
    sub: ar = ar + ay0
    e:  ax1 = ar
        rts
    )";
    auto reference = machine(source);
    ModuleBlockTable table = make_module(reference->program.image, 7);
    ASSERT_TRUE(register_sound_table(&table));

    auto bound = machine(source);
    auto interpreted = machine(source);
    bound->core->interpret_missing = 1;
    interpreted->core->blocks_on = 0;
    for (auto* m : {bound.get(), interpreted.get()}) {
        m->core->m_core.ay0 = 1;
        m->core->execute(40);
    }
    EXPECT_EQ(kit::adsp_state_difference(*bound, *interpreted), "");
    const AdspCore& c = *bound->core;
    const std::uint32_t sub = bound->label("sub");
    EXPECT_EQ(c.m_jit_loopend[bound->label("e")], 1u);
    EXPECT_EQ(c.m_jit_index0[0], 0u);  // the call's record went with the flush
    const std::uint32_t index = c.m_jit_index0[sub];
    ASSERT_NE(index, 0u);
    ASSERT_NE(index, 0xFFFFFFFFu);
    EXPECT_EQ(c.m_jit_blocks[index].loopend_mask, 0x2u);
    EXPECT_EQ(c.m_jit_blocks[index].words, 3u);
}

// ---------------------------------------------------------------------------------------------
// The registry's lookups

void entry_a(AdspCore*) {}
void entry_b(AdspCore*) {}
void range_a(AdspCore*, std::uint8_t, std::uint8_t) {}

AdspJitBlock request(std::uint16_t start, const std::uint32_t* words, std::uint16_t count,
                     std::uint32_t loopend) {
    AdspJitBlock r{};
    r.start = start;
    r.words = count;
    r.loopend_mask = loopend;
    for (std::uint16_t k = 0; k < count; ++k) r.word_copy[k] = words[k];
    return r;
}

TEST_F(AdspBlocks, ExactLookupPrefersTheSameLoopEnds) {
    static const std::uint32_t code[3] = {0x22600F, 0x22600F, 0x0A000F};
    AdspModuleBlock blocks[2] = {{0x40, 3, 0x3, 0, code, &entry_a, nullptr},
                                 {0x40, 3, 0x1, 0, code, &entry_b, nullptr}};
    ModuleBlockTable table{"t", blocks, 2, nullptr, sound_layout_fingerprint()};
    EXPECT_EQ(find_sound_block(nullptr, request(0x40, code, 3, 0x1)), nullptr);  // none registered
    ASSERT_TRUE(register_sound_table(&table));

    struct Case {
        std::uint32_t loopend;
        AdspBlockEntry entry;
    };
    for (const Case k :
         {Case{0x1, &entry_b}, Case{0x2, &entry_a}, Case{0x0, &entry_b}, Case{0x4, nullptr}}) {
        EXPECT_EQ(find_sound_block(nullptr, request(0x40, code, 3, k.loopend)), k.entry)
            << k.loopend;
    }
    const std::uint32_t other[3] = {0x22600F, 0x22E00F, 0x0A000F};
    EXPECT_EQ(find_sound_block(nullptr, request(0x40, other, 3, 0)), nullptr);  // other code
    EXPECT_EQ(find_sound_block(nullptr, request(0x40, code, 2, 0)), nullptr);   // other length
}

TEST_F(AdspBlocks, ContainingLookupFindsTheRange) {
    std::uint32_t code[20];
    for (std::uint32_t k = 0; k < 20; ++k) code[k] = 0x400000 | k << 4;
    AdspModuleBlock block = {0x100, 20, 1u << 7, 0, code, nullptr, &range_a};
    ModuleBlockTable table{"t", &block, 1, nullptr, sound_layout_fingerprint()};
    std::uint32_t first = 0, end = 0;
    EXPECT_EQ(find_sound_block_containing(nullptr, request(0x105, code + 5, 15, 0), &first, &end),
              nullptr);
    ASSERT_TRUE(register_sound_table(&table));

    std::uint32_t asked[30] = {};
    for (int k = 0; k < 15; ++k) asked[k] = code[5 + k];
    EXPECT_EQ(find_sound_block_containing(nullptr, request(0x105, asked, 30, 0), &first, &end),
              &block);
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(end, 20u);
    // the block's loop end at word 7 is word 2 of the request
    EXPECT_EQ(find_sound_block_containing(nullptr, request(0x105, asked, 30, 0x4), &first, &end),
              &block);
    EXPECT_EQ(find_sound_block_containing(nullptr, request(0x105, asked, 30, 0x8), &first, &end),
              nullptr);
    // a loop end beyond the compared words does not matter
    EXPECT_EQ(
        find_sound_block_containing(nullptr, request(0x105, asked, 30, 1u << 20), &first, &end),
        &block);
    asked[3] ^= 1;
    EXPECT_EQ(find_sound_block_containing(nullptr, request(0x105, asked, 30, 0), &first, &end),
              nullptr);
}

TEST_F(AdspBlocks, LaterRegistrationsAreSeenAndComeFirst) {
    static const std::uint32_t code[1] = {0x0A000F};
    AdspModuleBlock first_block = {0x80, 1, 0, 0, code, &entry_a, &range_a};
    AdspModuleBlock second_block = {0x80, 1, 0, 0, code, &entry_b, &range_a};
    AdspModuleBlock elsewhere = {0x90, 1, 0, 0, code, &entry_b, nullptr};
    ModuleBlockTable one{"1", &first_block, 1, nullptr, sound_layout_fingerprint()};
    ModuleBlockTable two{"2", &second_block, 1, nullptr, sound_layout_fingerprint()};
    ModuleBlockTable three{"3", &elsewhere, 1, nullptr, sound_layout_fingerprint()};
    ASSERT_TRUE(register_sound_table(&one));
    EXPECT_EQ(find_sound_block(nullptr, request(0x90, code, 1, 0)), nullptr);  // maps built now
    ASSERT_TRUE(register_sound_table(&two));
    ASSERT_TRUE(register_sound_table(&three));
    EXPECT_EQ(find_sound_block(nullptr, request(0x90, code, 1, 0)), &entry_b);
    // equal candidates: the table registered last is walked first
    EXPECT_EQ(find_sound_block(nullptr, request(0x80, code, 1, 0)), &entry_b);
    std::uint32_t first = 0, end = 0;
    EXPECT_EQ(find_sound_block_containing(nullptr, request(0x80, code, 1, 0), &first, &end),
              &second_block);
    EXPECT_EQ(sound_tables(), &three);
    EXPECT_EQ(three.next, &two);
    EXPECT_EQ(two.next, &one);
}

TEST_F(AdspBlocks, AnotherFingerprintIsRefusedWhole) {
    static const std::uint32_t code[1] = {0x0A000F};
    AdspModuleBlock block = {0x10, 1, 0, 0, code, &entry_a, nullptr};
    ModuleBlockTable good1{"a", &block, 1, nullptr, sound_layout_fingerprint()};
    ModuleBlockTable bad{"b", &block, 1, nullptr, sound_layout_fingerprint() ^ 1};
    ModuleBlockTable good2{"c", &block, 1, nullptr, sound_layout_fingerprint()};
    good1.next = &good2;
    good2.next = &bad;
    std::string error;
    EXPECT_FALSE(register_sound_tables(&good1, "/modules/x.so", &error));
    EXPECT_EQ(error, "/modules/x.so was made for another build of this program");
    EXPECT_EQ(sound_tables(), nullptr);
    EXPECT_FALSE(register_sound_table(&bad));
    EXPECT_EQ(sound_tables(), nullptr);

    good2.next = nullptr;
    EXPECT_TRUE(register_sound_tables(&good1, "/modules/x.so", &error));
    EXPECT_EQ(sound_tables(), &good2);  // each in front: the list's last comes first
    EXPECT_EQ(good2.next, &good1);
    EXPECT_EQ(good1.next, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Recording mode

TEST_F(AdspBlocks, RecordingKeepsBlocksAcrossAFlushAndReports) {
    auto m = machine(kLoopNest);
    AdspCore& c = *m->core;
    c.keep_blocks = 1;
    c.execute(200);
    const std::size_t records = c.m_jit_blocks.size() - 1;
    ASSERT_GT(records, 0u);
    adsp_flush_translations(&c);
    EXPECT_GE(c.saved_blocks.size(), records);  // earlier loop-end flushes saved theirs too
    EXPECT_EQ(c.m_jit_blocks.size(), 1u);

    ::testing::internal::CaptureStderr();
    retranslate_recorded_blocks(&c, true);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("recompiler: sound program: code found in memory at 0-3F;", 0), 0u)
        << report;
    EXPECT_NE(report.find("addresses that ran and are in memory, 0 lie where no code was found\n"),
              std::string::npos)
        << report;
    EXPECT_NE(c.m_jit_index0[m->label("count")], 0u);  // reached by following the call
    EXPECT_NE(c.m_jit_index0[0], 0u);

    // The block loop runs the quiet form on every 256th entry, and the program still agrees.
    auto interpreted = machine(kLoopNest);
    interpreted->core->blocks_on = 0;
    interpreted->core->execute(200);
    for (int k = 0; k < 300; ++k) {
        c.execute(3);
        interpreted->core->execute(3);
    }
    EXPECT_EQ(kit::adsp_state_difference(*m, *interpreted), "");
}

}  // namespace
