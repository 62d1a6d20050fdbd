// Sound CPU instructions per second on a mixed program: multiply-accumulate with a data and a
// program memory read through circular buffers, ALU work, shifts, a DO loop and conditional
// jumps.

#include "sound/adsp_core.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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
    state.SetItemsProcessed(cycles);
}

void BM_AdspInterpreterLoop(benchmark::State& state) { run(state, false); }
void BM_AdspBlockLoopInterpreted(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_AdspInterpreterLoop);
BENCHMARK(BM_AdspBlockLoopInterpreted);

}  // namespace
