// Main-CPU instructions per second of modules made by the real pipeline (the recompiler's
// recording, the compile and link through the launcher) from the interpreter benchmark's two
// programs, beside the interpreter on the same programs.

#include "bench/cpu/tms/tms_bench_programs.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/tms/tms_ram_bus.h"
#include "tests/tools/module_from_blocks.h"
#include "tools/recompiler/recorder.h"
#include "vireva/module_search.h"
#include "vireva/vireva.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core;

    explicit Machine(void (*load)(std::uint32_t*)) {
        load(ram.data());
        core = std::make_unique<TmsCore>(&bus, 1, 2);
        core->reset();
    }
};

/// Records the program's blocks and makes a module of them by the pipeline; "" with the
/// reason printed when that fails.
std::string make_module(const kit::TempDir& dir, const std::string& name,
                        void (*load)(std::uint32_t*)) {
    Machine m(load);
    std::vector<recompiler::RecordedBlock> blocks;
    {
        recompiler::BlockRecorder recorder(*m.core);
        m.core->rebuild_hook_filter();
        for (int i = 0; i < 20; ++i) m.core->execute(10007);
        recorder.pretranslate();
        blocks = recorder.blocks();
    }
    std::string message;
    const std::string path =
        kit::module_from_blocks(dir, name, blocks, ZARN_COMPILER_DIR, &message);
    if (path.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    return path;
}

void run(benchmark::State& state, const std::string& name, void (*load)(std::uint32_t*),
         bool module, const std::function<void(TmsCore&, std::int64_t*)>& count,
         const std::function<double(std::int64_t passes, std::int64_t cycles)>& instructions) {
    kit::TempDir dir;
    if (module) {
        reset_module_registry();
        const std::string path = make_module(dir, name, load);
        std::string message;
        if (path.empty() || !bind_module(path, &message)) {
            state.SkipWithError(("no module: " + message).c_str());
            return;
        }
    }
    Machine m(load);
    std::int64_t passes = 0;
    count(*m.core, &passes);
    if (module) {
        m.core->blocks_on = 1;
        m.core->use_module = 1;
        m.core->interpret_missing = 1;
        m.core->stop_on_missing = 1;
    }
    std::int64_t cycles = 0;
    for (auto _ : state) {
        cycles += m.core->execute(100000);
        benchmark::DoNotOptimize(m.core->m_r[0].mantissa);
    }
    if (m.core->stopped) state.SkipWithError("the module lacks a block");
    state.counters["instr/s"] =
        benchmark::Counter(instructions(passes, cycles), benchmark::Counter::kIsRate);
    if (module) reset_module_registry();
}

void count_outer(TmsCore& core, std::int64_t* passes) {
    core.on_hook = [passes] {
        ++*passes;
        return false;
    };
    core.hook_addr[0] = tms_bench::kMixedOuter;
    core.rebuild_hook_filter();
}

void count_nothing(TmsCore& core, std::int64_t*) {
    core.rebuild_hook_filter();
}

double mixed_instructions(std::int64_t passes, std::int64_t) {
    return static_cast<double>(passes * tms_bench::kMixedWordsPerPass);
}
double straight_instructions(std::int64_t, std::int64_t cycles) {
    return static_cast<double>(cycles) * tms_bench::kStraightLineWordsPerCycle;
}

void BM_MixedInterpreter(benchmark::State& state) {
    run(state, "bench-mixed", &tms_bench::load_mixed, false, count_outer, mixed_instructions);
}
void BM_MixedModule(benchmark::State& state) {
    run(state, "bench-mixed", &tms_bench::load_mixed, true, count_outer, mixed_instructions);
}
void BM_StraightLineInterpreter(benchmark::State& state) {
    run(state, "bench-straight", &tms_bench::load_straight_line, false, count_nothing,
        straight_instructions);
}
void BM_StraightLineModule(benchmark::State& state) {
    run(state, "bench-straight", &tms_bench::load_straight_line, true, count_nothing,
        straight_instructions);
}
BENCHMARK(BM_MixedInterpreter);
BENCHMARK(BM_MixedModule);
BENCHMARK(BM_StraightLineInterpreter);
BENCHMARK(BM_StraightLineModule);

}  // namespace
