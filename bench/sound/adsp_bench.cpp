// Sound CPU instructions per second on a mixed program: multiply-accumulate with a data and a
// program memory read through circular buffers, ALU work, shifts, a DO loop and conditional
// jumps.

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "sound/adsp_translator.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

const char* const kMixed = R"(
        i0 = 0x100
        l0 = 16
        m1 = 1
        i4 = 0x800
        l4 = 16
        m5 = 1
        i1 = 0x200
        l1 = 8
        ay0 = 3
    top:
        cntr = 8
        mr0 = 0
        mr1 = 0
        do taps until ce
        mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)
        ar = ar + ay0, ax0 = dm(i0, m1)
        si = ar
        sr = lshift si (hi)
    taps: sr = sr or ashift si (lo)
        mr = mr + mx0 * my0 (rnd)
        ar = mr1
        ar = ar - ay0
        if lt jump skip
        dm(i1, m1) = ar
    skip:
        af = ax0 and ay0
        if ne jump top
        jump top
    )";

std::unique_ptr<kit::AdspTestMachine> make_machine() {
    auto m = std::make_unique<kit::AdspTestMachine>();
    std::string error;
    if (!m->load(kMixed, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    for (int k = 0; k < 16; ++k) {
        m->dm[0x100 + k] = std::uint16_t(0x0811 * (k + 1));
        m->pm[0x800 + k] = std::uint32_t(0x1357 * (k + 3)) << 8;
    }
    return m;
}

void run(benchmark::State& state, bool blocks) {
    reset_sound_registry();
    auto m = make_machine();
    m->core->blocks_on = blocks ? 1 : 0;
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += m->core->execute(100000);
    state.counters["instructions/s"] =
        benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    // Every instruction of the program costs one cycle.
    state.counters["instructions"] = double(cycles);
    state.SetItemsProcessed(cycles);
}

// The program as the run-time translator makes it: the block loop running translated code.
void BM_AdspTranslated(benchmark::State& state) {
    reset_sound_registry();
    set_adsp_runtime_translator(&adsp_runtime_translator());
    auto m = make_machine();
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += m->core->execute(100000);
    set_adsp_runtime_translator(nullptr);
    std::size_t translated = 0;
    for (std::size_t i = 1; i < m->core->m_jit_blocks.size(); ++i)
        translated += m->core->m_jit_blocks[i].entry != nullptr;
    if (translated == 0) {
        state.SkipWithError("no translated block ran");
        return;
    }
    state.counters["instructions/s"] =
        benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    state.counters["instructions"] = double(cycles);
    state.SetItemsProcessed(cycles);
}

void BM_AdspInterpreterLoop(benchmark::State& state) {
    run(state, false);
}
void BM_AdspBlockLoopInterpreted(benchmark::State& state) {
    run(state, true);
}

// The same program as module blocks are made of it: each word a constant, run through the shared
// semantics, so the compiler folds every instruction to its own code.
constexpr std::array<std::uint32_t, 26> kMixedWords = {
    0x341000, 0x340108, 0x340015, 0x388000, 0x380108, 0x380015, 0x342001, 0x340089, 0x400034,
    0x3C0085, 0x40000B, 0x40000C, 0x14011E, 0xE90011, 0x626201, 0x0D008A, 0x0E000F, 0x0E380F,
    0x20400F, 0x0D00AC, 0x22E20F, 0x180174, 0x6800A5, 0x27800F, 0x180091, 0x18009F,
};

template <std::uint32_t A>
bool module_word(AdspCore* c) {
    adsp_step_word(c, A, kMixedWords[A]);
    return c->m_pc == A + 1 && !c->m_jit_break;
}
template <std::size_t... A>
constexpr std::array<bool (*)(AdspCore*), sizeof...(A)> word_table(std::index_sequence<A...>) {
    return {{&module_word<std::uint32_t(A)>...}};
}
constexpr auto kModuleWords = word_table(std::make_index_sequence<kMixedWords.size()>());

template <std::uint32_t Start, std::size_t... K>
void module_block(AdspCore* c, std::index_sequence<K...>) {
    (void)(module_word<Start + std::uint32_t(K)>(c) && ...);
}
template <std::uint32_t Start, std::uint32_t Words>
void block_entry(AdspCore* c) {
    module_block<Start>(c, std::make_index_sequence<Words>());
}
template <std::uint32_t Start>
void range_entry(AdspCore* c, std::uint8_t first, std::uint8_t end) {
    for (std::uint32_t k = first; k < end; ++k)
        if (!kModuleWords[Start + k](c)) return;
}

// Blocks as the core's scan cuts them, at every address where one begins.
const std::uint32_t* word_at(std::uint32_t a) {
    return kMixedWords.data() + a;
}
AdspModuleBlock kMixedBlocks[] = {
    {0, 22, 1u << 17, 0, word_at(0), &block_entry<0, 22>, &range_entry<0>},
    {9, 13, 1u << 8, 0, word_at(9), &block_entry<9, 13>, &range_entry<9>},
    {13, 9, 1u << 4, 0, word_at(13), &block_entry<13, 9>, &range_entry<13>},
    {22, 3, 0, 0, word_at(22), &block_entry<22, 3>, &range_entry<22>},
    {23, 2, 0, 0, word_at(23), &block_entry<23, 2>, &range_entry<23>},
    {25, 1, 0, 0, word_at(25), &block_entry<25, 1>, &range_entry<25>},
};

void BM_AdspModuleBlocks(benchmark::State& state) {
    reset_sound_registry();
    static ModuleBlockTable table{"bench", kMixedBlocks, std::size(kMixedBlocks), nullptr,
                                  sound_layout_fingerprint()};
    register_sound_table(&table);
    auto m = make_machine();
    for (std::size_t a = 0; a < kMixedWords.size(); ++a) {
        if (m->pm[a] != kMixedWords[a]) {
            std::fprintf(stderr, "the module's words differ from the assembled program at %zu\n",
                         a);
            std::abort();
        }
    }
    m->core->interpret_missing = 1;
    m->core->stop_on_missing = 1;
    // One slice untimed first, so that the rate leaves out the first entries' binding;
    // bench/instruction_counts.sh counts every slice, so "instructions" has it.
    const std::int64_t untimed = m->core->execute(100000);
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += m->core->execute(100000);
    if (m->core->stopped) {
        std::fprintf(stderr, "no module block at %04X\n", m->core->stopped_pc);
        std::abort();
    }
    state.counters["instructions/s"] =
        benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    state.counters["instructions"] = double(untimed + cycles);
    state.SetItemsProcessed(cycles);
    reset_sound_registry();
}

BENCHMARK(BM_AdspInterpreterLoop);
BENCHMARK(BM_AdspBlockLoopInterpreted);
BENCHMARK(BM_AdspModuleBlocks);
BENCHMARK(BM_AdspTranslated);

}  // namespace
