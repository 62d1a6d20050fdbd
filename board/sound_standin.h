#pragma once
// Arvo1: the sound board as the main board sees it. This stand-in has the interface the board
// calls (command latch, reset line, run, status, the two output callables) and the least
// behaviour the board needs; the emulated sound board replaces it behind the same interface.

#include "cpu/callable.h"

#include <cstddef>
#include <cstdint>
#include <thread>

class Arvo1 final {
public:
    /// Status bit set once the sound program has taken the last command.
    static constexpr std::uint32_t kCommandTaken = 0x800;

    using SampleOut =
        InplaceFunction<void(const std::int16_t* samples, std::int32_t count, double rate)>;
    using FlagOut = InplaceFunction<void(bool active)>;

    /// The sound ROM image as 16-bit words (the board owns it and keeps it in place).
    Arvo1(const std::uint16_t* rom_words, std::size_t word_count)
        : rom_words_(rom_words), rom_word_count_(word_count) {}
    Arvo1(const Arvo1&) = delete;
    Arvo1& operator=(const Arvo1&) = delete;

    /// Writes the command latch; the program takes it while it runs out of reset.
    void write_command(std::uint8_t value) {
        command_ = value;
        status_ &= ~kCommandTaken;
        ++commands_written_;
    }
    /// The reset input: 0 holds the sound CPU in reset, 1 lets it run.
    void set_reset_line(std::int32_t state) {
        running_ = state != 0;
        if (!running_) status_ |= kCommandTaken;
        ++reset_writes_;
    }
    /// Runs the sound CPU for `cycles` of its 10 MHz clock.
    void run(double cycles) {
        if (cycles <= 0) return;
        cycles_run_ += cycles;
        if (running_) status_ |= kCommandTaken;
    }
    std::uint32_t status() const { return status_; }
    bool command_taken() const { return (status_ & kCommandTaken) != 0; }

    void set_sample_out(SampleOut out) { sample_out_ = out; }
    void set_flag_out(FlagOut out) { flag_out_ = out; }

    // What the stand-in saw, for the board's tests.
    std::uint8_t last_command() const { return command_; }
    std::uint64_t commands_written() const { return commands_written_; }
    std::uint64_t reset_writes() const { return reset_writes_; }
    bool running() const { return running_; }
    double cycles_run() const { return cycles_run_; }
    const std::uint16_t* rom_words() const { return rom_words_; }
    std::size_t rom_word_count() const { return rom_word_count_; }
    const SampleOut& sample_out() const { return sample_out_; }
    const FlagOut& flag_out() const { return flag_out_; }

private:
    const std::uint16_t* rom_words_;
    std::size_t rom_word_count_;
    std::uint8_t command_ = 0;
    std::uint32_t status_ = kCommandTaken;
    bool running_ = false;
    double cycles_run_ = 0;
    std::uint64_t commands_written_ = 0;
    std::uint64_t reset_writes_ = 0;
    SampleOut sample_out_;
    FlagOut flag_out_;
};

/// The sound worker: the frame thread posts sound-CPU cycle amounts, the worker runs them in
/// order, and the frame thread drains it (sync) whenever it must see the sound board up to date.
/// This stand-in runs each amount at once on the posting thread, which gives the same sound;
/// the threaded worker replaces it behind the same calls.
class alignas(64) ArvoThread final {
public:
    explicit ArvoThread(Arvo1& target) : target_(target) {}
    ArvoThread(const ArvoThread&) = delete;
    ArvoThread& operator=(const ArvoThread&) = delete;

    void post(double cycles) {
        target_.run(cycles);
        ++posts_;
    }
    void sync() {}
    /// Milliseconds spent running the sound board since the last call.
    double take_busy_ms() { return 0.0; }

    std::uint64_t posts() const { return posts_; }

private:
    Arvo1& target_;
    std::uint64_t posts_ = 0;
};

/// True when the machine has enough hardware threads for the sound worker (more than 3).
inline bool arvo_thread_auto() {
    return std::thread::hardware_concurrency() > 3;
}
