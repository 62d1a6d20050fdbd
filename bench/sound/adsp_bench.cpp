// Sound CPU instructions per second on a mixed program: multiply-accumulate with a data and a
// program memory read through circular buffers, ALU work, shifts, a DO loop and conditional
// jumps; run by the interpreter, by the block loop, by module blocks our recompiler wrote and by
// the run-time translator.

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "sound/adsp_translator.h"
#include "tests/kit/adsp/adsp_test_machine.h"
#if defined(ZARN_BENCH_SOUND_MODULE)
#include "tests/kit/common/temp_dir.h"
#include "tests/tools/module_from_blocks.h"
#include "tools/recompiler/recorder.h"
#include "vireva/vireva.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

#if defined(ZARN_BENCH_SOUND_MODULE)
/// Records the program's blocks with the recompiler's sound recorder (slices as long as the
/// timed ones, so the blocks near a slice's end are asked for too, then the program's flow) and
/// makes a module of them by the pipeline; "" with the reason printed when that fails.
std::string make_module(const kit::TempDir& dir) {
    std::vector<recompiler::RecordedSoundBlock> blocks;
    {
        auto m = make_machine();
        recompiler::SoundBlockRecorder recorder(*m->core);
        for (int i = 0; i < 4; ++i) m->core->execute(100000);
        recorder.finish();
        blocks = recorder.blocks();
    }
    std::string message;
    const std::string path =
        kit::module_from_blocks(dir, "bench-sound", {}, ZARN_COMPILER_DIR, &message, blocks);
    if (path.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    return path;
}

/// One timed slice, out of line so that bench/instruction_counts.sh counts these slices alone
/// (not the recording and binding that make the module).
[[gnu::noinline]] int timed_slice(AdspCore& core) {
    return core.execute(100000);
}

// The program as our recompiler writes it: module blocks made by the pipeline from the
// recorder's blocks, the core running module-only.
void BM_AdspModuleBlocks(benchmark::State& state) {
    // The benchmark runs this function more than once; the module is made once.
    static kit::TempDir dir;
    static const std::string path = make_module(dir);
    reset_module_registry();
    reset_sound_registry();
    std::string message;
    if (path.empty() || !bind_module(path, &message)) {
        state.SkipWithError(("no module: " + message).c_str());
        return;
    }
    auto m = make_machine();
    m->core->interpret_missing = 1;
    m->core->stop_on_missing = 1;
    // One slice untimed first: the first entries bind the module's blocks.
    m->core->execute(100000);
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += timed_slice(*m->core);
    if (m->core->stopped || m->core->m_exact_bindings == 0) {
        state.SkipWithError("the module lacks a block");
        return;
    }
    state.counters["instructions/s"] =
        benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    state.counters["instructions"] = double(cycles);
    state.SetItemsProcessed(cycles);
    reset_module_registry();
    reset_sound_registry();
}

#endif  // ZARN_BENCH_SOUND_MODULE

BENCHMARK(BM_AdspInterpreterLoop);
BENCHMARK(BM_AdspBlockLoopInterpreted);
#if defined(ZARN_BENCH_SOUND_MODULE)
BENCHMARK(BM_AdspModuleBlocks);
#endif
BENCHMARK(BM_AdspTranslated);

}  // namespace
