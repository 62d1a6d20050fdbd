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
    // A hook at the outer loop counts its passes; each pass is kWordsPerPass instructions.
    constexpr std::int64_t kWordsPerPass = tms_bench::kMixedWordsPerPass;
    constexpr int kSlice = 100000;
    std::int64_t passes = 0;
    std::int64_t cycles = 0;
    // The cycle counts at the first and the latest pass give the cycles of one pass.
    std::int64_t first_pass_at = -1, last_pass_at = -1;
    m.core->on_hook = [&] {
        last_pass_at = cycles + kSlice - m.core->m_icount;
        if (first_pass_at < 0) first_pass_at = last_pass_at;
        ++passes;
        return false;
    };
    m.core->hook_addr[0] = tms_bench::kMixedOuter;
    m.core->rebuild_hook_filter();
    for (auto _ : state) {
        cycles += m.core->execute(kSlice);
        benchmark::DoNotOptimize(m.core->m_r[0].mantissa);
    }
    state.counters["instr/s"] = benchmark::Counter(static_cast<double>(passes * kWordsPerPass),
                                                   benchmark::Counter::kIsRate);
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
    // Every pass costs the same cycles, so the instructions of the whole run, the part pass at
    // its end included, follow from its cycles (bench/instruction_counts.sh divides by this).
    if (passes > 1) {
        const double cycles_per_pass =
            static_cast<double>(last_pass_at - first_pass_at) / static_cast<double>(passes - 1);
        state.counters["instructions"] =
            static_cast<double>(cycles) * kWordsPerPass / cycles_per_pass;
    }
}
BENCHMARK(BM_InterpreterMixed);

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
