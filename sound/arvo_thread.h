#pragma once
// ArvoThread: the sound board's optional worker. The frame thread posts the sound-CPU cycles due
// after each slice of main-CPU time into a ring, the worker runs them in order, and the frame
// thread drains the ring itself (sync) whenever it must see the sound board up to date. The
// sound is the same with or without the worker; only the frame thread's time changes.
//
// The ring needs no lock: the frame thread alone writes the write index, either thread the read
// index, and a busy byte lets one thread at a time run the sound board. The worker spins up to
// 3000 looks before it sleeps on a condition variable, whose mutex serves only that sleep.

#include "cpu/callable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Arvo1;

class alignas(64) ArvoThread final {
public:
    static constexpr std::uint32_t kRingEntries = 4096;
    static constexpr int kSpins = 3000;

    /// What the worker calls with each posted amount (Arvo1::run of the target).
    using Runner = InplaceFunction<void(double cycles)>;

    /// Starts a worker for `target`; null with the system's reason when no thread can start (the
    /// board then runs the sound board on its own thread, with the same sound).
    static std::unique_ptr<ArvoThread> start(Arvo1& target, std::string* error);
    static std::unique_ptr<ArvoThread> start(Runner run, std::string* error);
    /// start() for the board's reset, which asks again at every reset: the first failure of the
    /// run is written on standard error, later ones are not.
    static std::unique_ptr<ArvoThread> start_reported(Arvo1& target);

    /// Runs what is pending, then stops and joins the worker.
    ~ArvoThread();
    ArvoThread(const ArvoThread&) = delete;
    ArvoThread& operator=(const ArvoThread&) = delete;

    /// Frame thread: queues an amount; a full ring is drained here first.
    void post(double cycles);
    /// Frame thread: runs every pending amount before it returns (waiting at most for the one the
    /// worker is running).
    void sync();
    /// Milliseconds both threads spent running the sound board since the last call.
    double take_busy_ms();

    std::uint32_t pending() const {
        return write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    }

    /// True while the worker waits on its condition variable.
    bool worker_sleeping() const { return sleeping_.load() != 0; }

    /// Tests: holds the worker before it takes the busy byte (returns once it is held there), or
    /// lets it go on.
    void hold_worker(bool held);

private:
    explicit ArvoThread(Runner run);
    void worker();
    void run_entries(std::uint32_t from, std::uint32_t to);
    bool has_work() const;

    Runner run_;
    alignas(64) std::atomic<std::uint32_t> write_{0};
    alignas(64) std::atomic<std::uint32_t> read_{0};
    alignas(64) std::atomic<std::uint8_t> sleeping_{0};
    std::atomic<std::uint8_t> busy_{0};
    std::atomic<std::uint8_t> stop_{0};
    std::atomic<std::uint8_t> hold_{0};
    std::atomic<std::uint8_t> held_{0};
    std::atomic<std::int64_t> busy_ns_{0};
    std::mutex sleep_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    alignas(32) double ring_[kRingEntries] = {};
};

/// True when the machine has more than 3 hardware threads (platform::hardware_threads, which
/// tests can set).
bool arvo_thread_auto();
