// Instructions per second of the main CPU's interpreter on a mixed program: integer and float
// arithmetic, loads and stores through the page tables, an RPTB loop, a delayed branch with a
// DBcond counter, and a parallel load and store.

#include "bench/cpu/tms/tms_bench_programs.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/tms/tms_ram_bus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core;

    Machine() {
        tms_bench::load_mixed(ram.data());
        core = std::make_unique<TmsCore>(&bus, 1, 2);
        core->reset();
    }
};

void BM_InterpreterMixed(benchmark::State& state) {
    Machine m;
    if (!tms_bench::run_mixed(state, *m.core)) state.SkipWithError("the program made no passes");
}
BENCHMARK(BM_InterpreterMixed);

void BM_InterpreterFloatHeavy(benchmark::State& state) {
    Machine m;
    tms_bench::load_float_heavy(m.ram.data());
    m.core->reset();
    if (!tms_bench::run_passes(state, *m.core, tms_bench::kFloatHeavyOuter,
                               tms_bench::kFloatHeavyWordsPerPass))
        state.SkipWithError("the program made no passes");
}
BENCHMARK(BM_InterpreterFloatHeavy);

}  // namespace

namespace {

/// The dispatch floor: one register instruction repeated, then a branch back.
void BM_InterpreterStraightLine(benchmark::State& state) {
    Machine m;
    tms_bench::load_straight_line(m.ram.data());
    m.core->reset();
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += m.core->execute(100000);
    const double instructions = static_cast<double>(cycles) * tms_bench::kStraightLineWordsPerCycle;
    state.counters["instr/s"] = benchmark::Counter(instructions, benchmark::Counter::kIsRate);
    state.counters["instructions"] = instructions;
}
BENCHMARK(BM_InterpreterStraightLine);

}  // namespace
