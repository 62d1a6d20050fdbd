#pragma once
// The main CPU's two benchmark programs, shared by the interpreter's benchmark and the one of
// modules made from them: a mixed program (integer and float arithmetic, loads and stores
// through the page tables, an RPTB loop, a delayed branch with a DBcond counter, a parallel load
// and store) and a straight line of register instructions closed by a branch back.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "tests/kit/tms/tms_assembler.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tms_bench {

inline constexpr std::uint32_t kOrigin = 0x100;

inline constexpr char kMixedProgram[] = R"(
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

/// The mixed program's outer loop (a hook there counts passes) and the words of one pass.
inline constexpr std::int32_t kMixedOuter = 0x105;
inline constexpr std::int64_t kMixedWordsPerPass = 3 + 8 * 28 + 1;

/// A float-heavy loop: an RPTB body of an indirect load, integer add, an MPYI3 that overflows
/// every pass, FLOAT, ADDF, MPYF3, STF and a parallel LDI || STI, closed by a delayed
/// decrement-and-branch counter; R4 is reloaded each outer pass so the sums stay finite.
inline constexpr char kFloatHeavyProgram[] = R"(
        LDI 0x7FFF, R2
        LSH 8, R2
        OR 0xFF, R2            ; 0x7FFFFF: its square overflows 32 bits
        LDF 0.25, R5
        NOP
outer:  LDI 0x2000, AR0
        LDI 0x3000, AR1
        LDF 1.5, R4
        LDI 7, AR2             ; DBcond counter: eight passes
inner:  LDI 5, RC              ; six passes of the body
        RPTB body
        LDI *AR0++, R0
        ADDI 1, R0
        MPYI3 R2, R2, R1
        FLOAT R0, R3
        ADDF R3, R4
        MPYF3 R4, R5, R6
        STF R6, *AR1++
body:   LDI *AR0, R7 || STI R1, *AR1
        DBUD AR2, inner
        ADDI 1, R2
        SUBI 1, R2
        NOP
        BR outer
)";

/// The float-heavy program's outer loop and the words of one pass.
inline constexpr std::int32_t kFloatHeavyOuter = 0x105;
inline constexpr std::int64_t kFloatHeavyWordsPerPass = 4 + 8 * (2 + 6 * 8 + 4) + 1;

/// 256 words of the straight line cost 259 cycles (the branch back takes 3 more).
inline constexpr double kStraightLineWordsPerCycle = 256.0 / 259.0;

inline std::string straight_line_program() {
    std::string source = "top:\n";
    for (int i = 0; i < 255; ++i) source += i % 2 ? " ADDI 1, R0\n" : " XOR R0, R1\n";
    return source + " BR top\n";
}

/// Assembles `source` at the origin into `ram` (64K words) with the reset vector.
inline void place(const std::string& source, std::uint32_t* ram) {
    kit::TmsProgram program;
    std::string error;
    if (!kit::assemble_tms(source, kOrigin, &program, &error)) {
        std::fprintf(stderr, "benchmark program: %s\n", error.c_str());
        std::abort();
    }
    for (std::size_t i = 0; i < program.words.size(); ++i) ram[kOrigin + i] = program.words[i];
    ram[0] = kOrigin;
}

/// The mixed program with its source block of floats.
inline void load_mixed(std::uint32_t* ram) {
    place(kMixedProgram, ram);
    for (int i = 0; i < 4096; ++i) ram[0x2000 + i] = double_to_tms_short(i * 0.5);
}

inline void load_straight_line(std::uint32_t* ram) {
    place(straight_line_program(), ram);
}

/// The float-heavy program with the integers its body loads.
inline void load_float_heavy(std::uint32_t* ram) {
    place(kFloatHeavyProgram, ram);
    for (int i = 0; i < 4096; ++i) ram[0x2000 + i] = static_cast<std::uint32_t>(i * 37 - 9000);
}

/// Runs a looping program (loaded and reset on `core`) in slices for the benchmark's
/// iterations, a hook at its outer loop (`outer`, `words_per_pass` words a pass) counting its
/// passes, and sets the rates and the "instructions" counter; false when fewer than two passes
/// ran (nothing sensible to report).
inline bool run_passes(benchmark::State& state, TmsCore& core, std::int32_t outer,
                       std::int64_t words_per_pass) {
    constexpr int kSlice = 100000;
    std::int64_t passes = 0, cycles = 0;
    // The cycle counts at the first and the latest pass give the cycles of one pass.
    std::int64_t first_pass_at = -1, last_pass_at = -1;
    core.on_hook = [&] {
        last_pass_at = cycles + kSlice - core.m_icount;
        if (first_pass_at < 0) first_pass_at = last_pass_at;
        ++passes;
        return false;
    };
    core.hook_addr[0] = outer;
    core.rebuild_hook_filter();
    for (auto _ : state) {
        cycles += core.execute(kSlice);
        benchmark::DoNotOptimize(core.m_r[0].mantissa);
    }
    core.on_hook = {};
    if (passes < 2) return false;
    state.counters["instr/s"] = benchmark::Counter(static_cast<double>(passes * words_per_pass),
                                                   benchmark::Counter::kIsRate);
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
    // Every pass costs the same cycles, so the instructions of the whole run, the part pass at
    // its end included, follow from its cycles (bench/instruction_counts.sh divides by this).
    const double cycles_per_pass =
        static_cast<double>(last_pass_at - first_pass_at) / static_cast<double>(passes - 1);
    state.counters["instructions"] = static_cast<double>(cycles) * words_per_pass / cycles_per_pass;
    return true;
}

inline bool run_mixed(benchmark::State& state, TmsCore& core) {
    return run_passes(state, core, kMixedOuter, kMixedWordsPerPass);
}

}  // namespace tms_bench
