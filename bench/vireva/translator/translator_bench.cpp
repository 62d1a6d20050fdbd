// Instructions per second of the main CPU's run-time translator on the interpreter benchmark's
// two programs: the mixed program and the straight line of register instructions.

#include "bench/cpu/tms/tms_bench_programs.h"
#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/tms/tms_ram_bus.h"
#include "vireva/translator/tms_translator.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core;

    Machine() {
        core = std::make_unique<TmsCore>(&bus, 1, 2);
        core->blocks_on = 1;
        core->use_module = 0;
        core->interpret_missing = 0;
    }
    /// True when translated records ran (the benchmark timed what it names).
    bool translated() const {
        for (std::size_t i = 1; i < core->m_jit_blocks.size(); ++i) {
            const JitBlock& r = core->m_jit_blocks[i];
            if (r.code && r.own_generation != 0) return true;
        }
        return false;
    }
};

void BM_TranslatorMixed(benchmark::State& state) {
    set_tms_runtime_translator(&tms_translator::runtime_translator());
    Machine m;
    tms_bench::load_mixed(m.ram.data());
    m.core->reset();
    // Without pre-translation: it would translate every block of the zeroed RAM around the
    // program at the first slice, which the rate would then mostly measure.
    m.core->pretranslate_on_hooks = 0;
    const bool passed = tms_bench::run_mixed(state, *m.core);
    set_tms_runtime_translator(nullptr);
    if (!passed || !m.translated()) state.SkipWithError("no translated block ran");
}
BENCHMARK(BM_TranslatorMixed);

void BM_TranslatorStraightLine(benchmark::State& state) {
    set_tms_runtime_translator(&tms_translator::runtime_translator());
    Machine m;
    tms_bench::load_straight_line(m.ram.data());
    m.core->reset();
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += m.core->execute(100000);
    set_tms_runtime_translator(nullptr);
    if (!m.translated()) {
        state.SkipWithError("no translated block ran");
        return;
    }
    const double instructions = static_cast<double>(cycles) * tms_bench::kStraightLineWordsPerCycle;
    state.counters["instr/s"] = benchmark::Counter(instructions, benchmark::Counter::kIsRate);
    state.counters["instructions"] = instructions;
}
BENCHMARK(BM_TranslatorStraightLine);

}  // namespace
