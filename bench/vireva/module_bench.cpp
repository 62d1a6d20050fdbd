// Main-CPU instructions per second through module blocks (the fixture module, bound from its
// file) beside the interpreter, on the same program: integer and float arithmetic, loads and
// stores, RPTB, RPTS, a DBcond loop on a delayed branch, a call and return.

#include "cpu/tms/tms_core.h"
#include "tests/kit/tms/tms_ram_bus.h"
#include "tests/vireva/fixture_program.h"
#include "vireva/vireva.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core;
    std::uint32_t main_loop = 0;

    Machine() {
        kit::TmsProgram program;
        std::string error;
        if (!fixture::assemble_file(ZARN_FIXTURE_ASM, &program, &error)) {
            std::fprintf(stderr, "benchmark program: %s\n", error.c_str());
            std::abort();
        }
        fixture::place(program, ram.data());
        main_loop = program.labels.at("MAIN");
        core = std::make_unique<TmsCore>(&bus, 1, 2);
        core->reset();
    }

    /// A hook at the main loop counts its passes.
    void count_passes(std::int64_t* passes) {
        core->on_hook = [passes] {
            ++*passes;
            return false;
        };
        core->hook_addr[0] = static_cast<std::int32_t>(main_loop);
        core->rebuild_hook_filter();
    }
};

/// Instructions of one pass of the main loop, counted by the jump trace's per-step callback.
std::int64_t words_per_pass() {
    Machine m;
    std::int64_t passes = 0, steps = 0, at_second = 0, at_third = 0;
    m.count_passes(&passes);
    m.core->trace_on = 1;
    m.core->on_trace = [&] {
        ++steps;
        if (passes == 2 && !at_second) at_second = steps;
        if (passes == 3 && !at_third) at_third = steps;
    };
    while (!at_third) m.core->execute(1000);
    return at_third - at_second;
}

void run(benchmark::State& state, bool module) {
    static const std::int64_t kWordsPerPass = words_per_pass();
    if (module) {
        reset_module_registry();
        std::string message;
        if (!bind_module(ZARN_FIXTURE_MODULE, &message)) {
            state.SkipWithError(message.c_str());
            return;
        }
    }
    Machine m;
    std::int64_t passes = 0;
    m.count_passes(&passes);
    if (module) {
        m.core->blocks_on = 1;
        m.core->interpret_missing = 1;
        m.core->stop_on_missing = 1;
    }
    std::int64_t cycles = 0;
    for (auto _ : state) {
        cycles += m.core->execute(100000);
        benchmark::DoNotOptimize(m.core->m_r[0].mantissa);
    }
    if (m.core->stopped) state.SkipWithError("the module lacks a block");
    state.counters["instr/s"] = benchmark::Counter(static_cast<double>(passes * kWordsPerPass),
                                                   benchmark::Counter::kIsRate);
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}

void BM_ModuleBlocks(benchmark::State& state) {
    run(state, true);
}
void BM_Interpreter(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_ModuleBlocks);
BENCHMARK(BM_Interpreter);

}  // namespace
