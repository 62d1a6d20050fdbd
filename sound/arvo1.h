#pragma once
// Arvo1: the sound board. A signal processor (AdspCore, chip type 3) with 1024 words of internal
// program memory, 512 words of internal data memory, 2048 words of external RAM seen by both
// memories, a bank window onto the sound ROM, a one-byte command latch from the main CPU, an
// output latch, the chip's timer, and serial-port sample output turned into chunks of samples.
//
// It takes no locks: the board drives it from one thread at a time (the frame thread or the sound
// worker, sound/arvo_thread.h) and drains the worker before it writes the latch or the reset line.

#include "cpu/callable.h"
#include "sound/adsp_core.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class Arvo1 final {
public:
    /// Latch-flag bits: the last command has been taken; the output latch is empty.
    static constexpr std::uint16_t kCommandTaken = 0x800;
    static constexpr std::uint16_t kOutputLatchEmpty = 0x400;
    static constexpr std::size_t kBankWords = 4096;
    /// Samples of the longest chunk, and chunks at most in one slice.
    static constexpr std::int32_t kChunkSamples = 2048;
    static constexpr int kChunksPerSlice = 8;
    /// Interrupt lines of the core: serial port 1 transmit, IRQ2 (commands), timer.
    static constexpr int kLineTransmit = 1;
    static constexpr int kLineCommand = 2;
    static constexpr int kLineTimer = 5;

    using SampleOut =
        InplaceFunction<void(const std::int16_t* samples, std::int32_t count, double rate)>;
    using FlagOut = InplaceFunction<void(bool active)>;

    /// The sound ROM as 16-bit words (the board keeps them in place); at least one whole bank.
    /// The board passes 8 Mi words, each ROM byte in the low half.
    Arvo1(const std::uint16_t* rom_words, std::size_t word_count);
    ~Arvo1() = default;
    Arvo1(const Arvo1&) = delete;
    Arvo1& operator=(const Arvo1&) = delete;

    /// Points the data-memory window 0x2000-0x2FFF at the current bank.
    void map_rom_bank();
    /// Loads the current bank's boot page into internal program memory.
    void boot();
    /// The reset input: 0 holds the CPU in reset (and reloads bank 0's boot page), else releases.
    void set_reset_line(int state);

    /// Advances the board by `cycles` of its 10 MHz clock; fractions are carried.
    void run(double cycles);
    /// The main CPU's write of the command latch (dropped while in reset).
    void write_command(std::uint8_t value);
    bool command_taken() const { return (latch_flags & kCommandTaken) != 0; }

    /// Data-memory accesses the bus sends here (everything without a page pointer).
    std::uint16_t read_data(std::uint32_t address);
    void write_data(std::uint32_t address, std::uint16_t value);
    /// The program wrote a serial transmit register (from inside AdspCore::execute).
    void sport_tx(int port, std::uint32_t value);
    /// The program flipped the timer-enable bit of its mode status.
    void timer_enable_handler(int on);

    /// The upper 16 bits of an external RAM word, as data memory below 0x2000 sees them.
    std::uint16_t external_read(std::uint32_t address) const {
        return std::uint16_t(external_ram[address & 0x7FF] >> 8);
    }

    /// The cycle the program is at: inside a slice the counter plus what the slice has run.
    std::uint64_t now() const;

    void set_sample_out(SampleOut out) { on_samples = std::move(out); }
    void set_flag_out(FlagOut out) { on_output_active = std::move(out); }

    // ---------------------------------------------------------------------------------------------
    // State. Declaration order is the destruction order reversed: the core goes first, then its
    // bus, then the two output callables.

    SampleOut on_samples;
    FlagOut on_output_active;
    std::uint64_t commands_written = 0;
    std::uint64_t command_overruns = 0;
    std::uint64_t commands_read = 0;

    std::unique_ptr<AdspBus> bus;
    std::unique_ptr<AdspCore> core;

    const std::uint16_t* rom;
    std::size_t rom_words;
    std::size_t rom_banks;

    std::array<std::uint32_t, 1024> program_ram{};   ///< internal program memory, 24-bit words
    std::array<std::uint32_t, 2048> external_ram{};  ///< data memory sees the upper 16 bits
    std::array<std::uint16_t, 512> data_ram{};       ///< internal data memory, 0x3800-0x39FF
    std::array<std::uint16_t, 32> control{};         ///< 0x3FE0-0x3FFF

    double carry = 0;
    std::uint8_t in_reset = 1;
    std::uint32_t bank = 0;
    std::uint16_t latch_flags = 0;
    std::uint16_t command_latch = 0;
    std::uint16_t output_latch = 0;
    std::uint16_t flag_toggle = 0;
    std::uint64_t counter = 0;
    std::int32_t slice_length = 0;
    std::uint8_t timer_enabled = 0;
    std::uint8_t timer_ignored = 0;
    std::uint64_t timer_start_cycle = 0;
    std::uint32_t timer_count_value = 0;
    std::uint32_t timer_scale = 1;  ///< the scale register plus one
    std::uint32_t timer_period = 0;
    std::uint64_t timer_expiries = 0;
    std::uint8_t timer_armed = 0;
    std::int64_t next_expiry = 0;
    std::uint8_t output_running = 0;
    double next_chunk_time = 0;
    double chunk_period = 0;
    std::int32_t out_index = 0;  ///< index register of the output buffer
    std::int32_t out_modify = 0;
    std::int32_t out_length = 0;
    std::int32_t out_base = 0;
    double sample_rate = 31250.0;
    std::uint8_t output_notified = 0;

    /// The chunk handed to on_samples.
    std::array<std::int16_t, kChunkSamples> chunk{};

private:
    void pulse(int line);
    void timer_start();
    /// Brings the count register up to now; `restart` also makes it the count (the callers
    /// restart the timer at once or switch it off).
    void timer_count(bool restart);
    /// A new timer scale or period: the count so far is kept and the timer starts again.
    void retime(std::uint32_t* setting, std::uint32_t value);
    void stop_output();
    void timer_expiry();
    void output_chunks();
    /// A data-memory word as a chunk reads it: external RAM, else 0, and never a side effect.
    std::int16_t chunk_word(std::uint32_t address) const;
    void set_index(std::int32_t n, std::uint32_t value);
};

/// The bus callbacks of the data memory.
std::uint32_t arvo_read_data(void* context, std::uint32_t address);
void arvo_write_data(void* context, std::uint32_t address, std::uint32_t value);
