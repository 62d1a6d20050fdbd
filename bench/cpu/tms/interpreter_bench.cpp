// Instructions per second of the main CPU's interpreter on a mixed program: integer and float
// arithmetic, loads and stores through the page tables, an RPTB loop, a delayed branch with a
// DBcond counter, and a parallel load and store.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/kit/tms/tms_ram_bus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr char kProgram[] = R"(
        LDI 0x2000, AR0        ; source block
        LDI 0x3000, AR1        ; destination block
        LDI 0x4000, SP
        LDF 1.5, R4
        LDF 0.25, R5
outer:  LDI 0x2000, AR0
        LDI 0x3000, AR1
        LDI 7, AR2             ; DBcond counter: eight passes
inner:  ADDI 3, R0
        MPYI R0, R1
        SUBI3 R1, R0, R2
        AND 0xFF, R2
        ADDF R5, R4
        MPYF R5, R4
        ADDF3 R4, R5, R6
        LDI *AR0, R3
        STI R3, *AR1
        LDF *AR0++, R7 || STF R6, *AR1++
        XOR3 R0, R2, R3
        LSH -2, R3
        LDI 3, RC
        RPTB blk
        ADDI R3, R0
blk:    SUBI 1, R3
        CMPI 100, R0
        LDILT 5, R1
        DBUD AR2, inner
        ASH 1, R1
        OR 1, R1
        NOP
        BR outer
)";

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core;

    Machine() {
        kit::TmsProgram program;
        std::string error;
        if (!kit::assemble_tms(kProgram, 0x100, &program, &error)) {
            std::fprintf(stderr, "benchmark program: %s\n", error.c_str());
            std::abort();
        }
        for (std::size_t i = 0; i < program.words.size(); ++i) ram[0x100 + i] = program.words[i];
        for (int i = 0; i < 4096; ++i) ram[0x2000 + i] = double_to_tms_short(i * 0.5);
        ram[0] = 0x100;
        core = std::make_unique<TmsCore>(&bus, 1, 2);
        core->reset();
    }
};

void BM_InterpreterMixed(benchmark::State& state) {
    Machine m;
    // A hook at the outer loop counts its passes; each pass is kWordsPerPass instructions.
    constexpr std::int64_t kWordsPerPass = 3 + 8 * 28 + 1;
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
    m.core->hook_addr[0] = 0x105;  // `outer`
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
    std::string source = "top:\n";
    for (int i = 0; i < 255; ++i) source += i % 2 ? " ADDI 1, R0\n" : " XOR R0, R1\n";
    source += " BR top\n";
    kit::TmsProgram program;
    std::string error;
    if (!kit::assemble_tms(source, 0x100, &program, &error)) std::abort();
    for (std::size_t i = 0; i < program.words.size(); ++i) m.ram[0x100 + i] = program.words[i];
    m.core->reset();
    std::int64_t cycles = 0;
    for (auto _ : state) cycles += m.core->execute(100000);
    // 256 words cost 259 cycles.
    const double instructions = static_cast<double>(cycles) * 256.0 / 259.0;
    state.counters["instr/s"] = benchmark::Counter(instructions, benchmark::Counter::kIsRate);
    state.counters["instructions"] = instructions;
}
BENCHMARK(BM_InterpreterStraightLine);

}  // namespace
