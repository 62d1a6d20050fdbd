// The native game routines against the program's own code: ns per call through execute, with
// the native routine bound and with the program's routine interpreted, and the speed-up.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_natives.h"
#include "tests/kit/tms/native_routines.h"
#include "tests/kit/tms/tms_ram_bus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// Times a set of TMS routines called directly on a core, once with the native version bound at the
// routine's address and once with the same words interpreted. A Machine is set up once, then
// call() re-enters the routine as if a caller had just jumped to it, and a hook on the return
// address ends the slice. The benchmark divides the two averages to get the speed-up.
constexpr std::uint32_t kRoutine = 0x1000, kReturn = 0x2000, kStack = 0x3000;

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core = std::make_unique<TmsCore>(&bus, 1, 2);
    int kind;

    Machine(int k, bool natives) : kind(k) {
        kit::TmsProgram program;
        std::string error;
        if (kit::kit_has_native_routine(kind)) {
            if (!kit::native_routine(kind, kRoutine, {}, &program, &error))
                std::fprintf(stderr, "native routine: %s\n", error.c_str());
            for (std::size_t i = 0; i < program.words.size(); ++i)
                ram[kRoutine + i] = program.words[i];
        }
        TmsCore& c = *core;
        c.hook_addr[0] = kReturn;
        // At the return address the hook zeroes the cycle count, so the slice ends there rather
        // than using up its budget on whatever follows 0x2000.
        c.on_hook = [this] {
            if (core->m_pc != kReturn) return false;
            core->m_icount = 0;
            return true;
        };
        if (natives) {
            c.hook_addr[72] = kRoutine;
            c.hook_kind[72] = static_cast<std::uint8_t>(kind);
        }
        c.rebuild_hook_filter();
        c.execute(0);
    }
    /// One call of the routine from its entry state.
    void call() {
        TmsCore& c = *core;
        // The entry state is rewritten on every call, since the last one may have changed the
        // registers, the stack word or the list words at 0x40 and 0x42.
        c.m_pc = kRoutine;
        c.m_r[tms_reg::SP].mantissa = kStack;
        ram[kStack] = kReturn;
        c.m_r[tms_reg::AR0].mantissa = 0x4000;
        c.m_r[tms_reg::R2].mantissa = 0x4000;
        c.m_r[tms_reg::AR2].mantissa = 0x4100;
        c.m_r[tms_reg::R3].mantissa = 0x4200;
        ram[0x40] = 0x5000;  // a free process record
        ram[0x42] = 0x5000;
        c.execute(200);
    }
};

double ns_per_call(Machine& m, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) m.call();
    const auto t1 = std::chrono::steady_clock::now();
    // The entry setup in call() is inside the average: 2 ms over 20000 calls gives 100 ns each.
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

void BM_NativeRoutine(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Machine native(kind, true);
    for (auto _ : state) native.call();
    state.SetLabel(native_routines()[std::size_t(kind)].name);
    const double native_ns = ns_per_call(native, 20000);
    state.counters["native_ns"] = native_ns;
    // Without program words there is nothing to interpret, so such a kind reports only its native
    // time.
    if (kit::kit_has_native_routine(kind)) {
        Machine program(kind, false);
        const double program_ns = ns_per_call(program, 20000);
        state.counters["interpreted_ns"] = program_ns;
        state.counters["speedup"] = program_ns / native_ns;
    }
}
BENCHMARK(BM_NativeRoutine)->DenseRange(1, 7);

}  // namespace
