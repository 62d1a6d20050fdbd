// Game frames per second of the synthetic game on the main CPU interpreter, software picture,
// without and with a busy sound board.

#include "board/zarn_unit.h"
#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/adsp/adsp_busy_program.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

/// Runs frames of the synthetic game (with the options) in pace mode `pace_mode`.
void run_synthetic_game(benchmark::State& state, const kit::SyntheticGameOptions& options,
                        std::int32_t pace_mode) {
    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::write_rom_set(dir / "veltobrava.zip", kit::synthetic_game_set("4.5", &layout, options));
    auto board = std::make_unique<ZarnUnit>();
    std::string error;
    if (!board->load_roms(dir / "veltobrava.zip", "4.5", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    board->pace_mode = pace_mode;
    board->reset();
    for (auto _ : state) benchmark::DoNotOptimize(board->run_frame());
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    clear_installed_rom_rows();
}

void BM_SyntheticGameFrames(benchmark::State& state) {
    run_synthetic_game(state, {}, 1);
}
BENCHMARK(BM_SyntheticGameFrames)->Unit(benchmark::kMillisecond);

// The synthetic game with the first game's wait patterns, hooked, in pace mode 1 (the wait loop
// runs) and 3 (steady pacing: the hooks end the slices at the wait).
void BM_HookedSyntheticGameFrames(benchmark::State& state) {
    kit::SyntheticGameOptions options;
    options.wait_patterns = true;
    run_synthetic_game(state, options, static_cast<std::int32_t>(state.range(0)));
}
BENCHMARK(BM_HookedSyntheticGameFrames)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// The synthetic game with its sound board running a program that never idles, with the sound
// worker off (0) and on (1).
void BM_SyntheticGameWithSound(benchmark::State& state) {
    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::SyntheticGameOptions options;
    options.sound = true;
    kit::RomSetLayout set = kit::synthetic_game_set("4.5", &layout, options);
    kit::AdspProgram sound;
    std::string error;
    if (!kit::adsp_assemble(kit::kBusySoundProgram, &sound, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    set.sound_program = sound.image;
    kit::write_rom_set(dir / "veltobrava.zip", set);
    auto board = std::make_unique<ZarnUnit>();
    if (!board->load_roms(dir / "veltobrava.zip", "4.5", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    board->sound_thread_mode = std::int32_t(state.range(0));
    board->reset();
    for (auto _ : state) benchmark::DoNotOptimize(board->run_frame());
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["sound_ms/frame"] = board->sound_ms / double(state.iterations());
    clear_installed_rom_rows();
}
BENCHMARK(BM_SyntheticGameWithSound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The unpaged bus path: video RAM and palette stores as the CPU makes them through the callback.
void BM_UnpagedVideoWrites(benchmark::State& state) {
    auto board = std::make_unique<ZarnUnit>();
    std::uint32_t i = 0;
    for (auto _ : state) {
        ZarnUnit::bus_write(board.get(), 0x900000 + (i & 0x7FFFF), i);
        ZarnUnit::bus_write(board.get(), 0x9E0000 + (i & 0x7FFF), i);
        ++i;
    }
    benchmark::DoNotOptimize(board->vram.data());
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_UnpagedVideoWrites);

void BM_UnpagedDeviceReads(benchmark::State& state) {
    auto board = std::make_unique<ZarnUnit>();
    std::uint32_t sum = 0;
    for (auto _ : state) {
        sum += ZarnUnit::bus_read(board.get(), 0x991060);
        sum += ZarnUnit::bus_read(board.get(), 0x980020);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_UnpagedDeviceReads);

}  // namespace
