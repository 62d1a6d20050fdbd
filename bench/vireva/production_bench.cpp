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
#include <map>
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

/// One timed slice, out of line so that bench/instruction_counts.sh counts these slices alone
/// (not the recording that makes the module).
[[gnu::noinline]] int timed_slice(TmsCore& core) {
    return core.execute(100000);
}

void run(benchmark::State& state, const std::string& name, void (*load)(std::uint32_t*),
         bool module, const std::function<void(TmsCore&, std::int64_t*)>& count,
         const std::function<double(std::int64_t passes, std::int64_t cycles)>& instructions) {
    // The benchmark runs this function more than once; the module is made once per program.
    static kit::TempDir dir;
    static std::map<std::string, std::string> made;
    if (module) {
        reset_module_registry();
        if (!made.count(name)) made[name] = make_module(dir, name, load);
        const std::string& path = made[name];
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
    // One slice untimed first: the first entries bind the module's blocks to the core's pages.
    m.core->execute(100000);
    passes = 0;
    std::int64_t cycles = 0;
    for (auto _ : state) {
        cycles += timed_slice(*m.core);
        benchmark::DoNotOptimize(m.core->m_r[0].mantissa);
    }
    if (m.core->stopped) state.SkipWithError("the module lacks a block");
    state.counters["instr/s"] =
        benchmark::Counter(instructions(passes, cycles), benchmark::Counter::kIsRate);
    state.counters["instructions"] = instructions(passes, cycles);
    if (module) reset_module_registry();
}

void count_passes_at(TmsCore& core, std::int64_t* passes, std::int32_t outer) {
    core.on_hook = [passes] {
        ++*passes;
        return false;
    };
    core.hook_addr[0] = outer;
    core.rebuild_hook_filter();
}
void count_outer(TmsCore& core, std::int64_t* passes) {
    count_passes_at(core, passes, tms_bench::kMixedOuter);
}
void count_float_outer(TmsCore& core, std::int64_t* passes) {
    count_passes_at(core, passes, tms_bench::kFloatHeavyOuter);
}

void count_nothing(TmsCore& core, std::int64_t*) {
    core.rebuild_hook_filter();
}

double mixed_instructions(std::int64_t passes, std::int64_t) {
    return static_cast<double>(passes * tms_bench::kMixedWordsPerPass);
}
double float_heavy_instructions(std::int64_t passes, std::int64_t) {
    return static_cast<double>(passes * tms_bench::kFloatHeavyWordsPerPass);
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
void BM_FloatHeavyInterpreter(benchmark::State& state) {
    run(state, "bench-float", &tms_bench::load_float_heavy, false, count_float_outer,
        float_heavy_instructions);
}
void BM_FloatHeavyModule(benchmark::State& state) {
    run(state, "bench-float", &tms_bench::load_float_heavy, true, count_float_outer,
        float_heavy_instructions);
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
BENCHMARK(BM_FloatHeavyInterpreter);
BENCHMARK(BM_FloatHeavyModule);
BENCHMARK(BM_StraightLineInterpreter);
BENCHMARK(BM_StraightLineModule);

}  // namespace
