// Sound-CPU cycles per second of the sound board running a program without idle time, in the
// 400-cycle calls the board's scanlines give it, on the interpreter (no module).

#include "sound/arvo1.h"
#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/adsp/adsp_boot_page.h"
#include "tests/kit/adsp/adsp_busy_program.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void BM_SoundBoardBusyProgram(benchmark::State& state) {
    reset_sound_registry();
    kit::AdspProgram program;
    std::string error;
    if (!kit::adsp_assemble(kit::kBusySoundProgram, &program, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::uint16_t> rom(0x800000, 0xFFFF);
    kit::put_rom_bytes(rom, 0, kit::adsp_boot_page(program.image));
    auto board = std::make_unique<Arvo1>(rom.data(), rom.size());
    std::uint64_t samples = 0;
    board->on_samples = [&samples](const std::int16_t*, std::int32_t n, double) { samples += n; };
    board->set_reset_line(0);
    board->set_reset_line(1);
    const std::uint64_t start = board->counter;
    for (auto _ : state) board->run(400);
    state.counters["cycles/s"] =
        benchmark::Counter(double(board->counter - start), benchmark::Counter::kIsRate);
    state.counters["samples"] = double(samples);
    state.counters["timer"] = double(board->timer_expiries);
}
BENCHMARK(BM_SoundBoardBusyProgram);

}  // namespace
