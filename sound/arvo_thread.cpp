/*
 * Hands amounts of sound-board cycles from the posting thread to a worker through a ring. post()
 * appends an entry, worker() runs one at a time, and sync() lets the posting thread run the
 * remainder itself. Whoever runs entries holds busy_ meanwhile and advances read_ before releasing
 * it, so entries run once each and in posting order. An idle worker spins, then sleeps until
 * post(), hold_worker() or the destructor wakes it.
 */
#include "sound/arvo_thread.h"

#include "platform/thread.h"
#include "sound/arvo1.h"

#include <chrono>
#include <cstdio>
#include <immintrin.h>

namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::unique_ptr<ArvoThread> ArvoThread::start(Arvo1& target, std::string* error) {
    return start([board = &target](double cycles) { board->run(cycles); }, error);
}

std::unique_ptr<ArvoThread> ArvoThread::start(Runner run, std::string* error) {
    std::unique_ptr<ArvoThread> t(new ArvoThread(std::move(run)));
    // The worker keeps this raw pointer; it stays valid when the unique_ptr is moved, as the
    // object itself stays in place on the heap.
    ArvoThread* self = t.get();
    if (!platform::start_thread(
            &t->thread_, [self] { self->worker(); }, error))
        return nullptr;
    return t;
}

std::unique_ptr<ArvoThread> ArvoThread::start_reported(Arvo1& target) {
    static std::atomic<bool> reported{false};
    std::string error;
    std::unique_ptr<ArvoThread> t = start(target, &error);
    if (!t && !reported.exchange(true))
        std::fprintf(stderr,
                     "sound worker not started (%s): the sound board runs on the frame thread\n",
                     error.c_str());
    return t;
}

ArvoThread::ArvoThread(Runner run) : run_(std::move(run)) {}

ArvoThread::~ArvoThread() {
    sync();
    {
        // Setting the flag under the mutex keeps it from falling between the worker's test of its
        // wait condition and the wait itself, where the notification would be lost.
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        stop_.store(1);
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ArvoThread::post(double cycles) {
    const std::uint32_t w = write_.load(std::memory_order_relaxed);
    // The unsigned difference holds when the indices wrap: write 2 and read 0xFFFFFFFE give 4
    // pending entries.
    if (w - read_.load(std::memory_order_acquire) >= kRingEntries) sync();
    ring_[w & (kRingEntries - 1)] = cycles;
    // Sequentially consistent with the worker's sleeping flag: either the worker sees this entry
    // before it waits, or this thread sees it asleep and wakes it.
    write_.store(w + 1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) {
        // A worker that has set sleeping_ holds this mutex until it really waits, so taking it
        // here makes sure the notification finds it waiting.
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        wake_.notify_one();
    }
}

void ArvoThread::run_entries(std::uint32_t from, std::uint32_t to) {
    // The test is for inequality because the indices wrap; a less-than test would skip entries
    // across the wrap.
    for (std::uint32_t i = from; i != to; ++i) run_(ring_[i & (kRingEntries - 1)]);
}

void ArvoThread::sync() {
    const std::uint32_t w = write_.load(std::memory_order_relaxed);
    // Acquire: what the worker's last entry produced (its queued output) is seen from here on.
    while (read_.load(std::memory_order_acquire) != w) {
        if (busy_.exchange(1, std::memory_order_acquire) != 0) {
            _mm_pause();  // the worker runs an entry and may finish the rest meanwhile
            continue;
        }
        const std::int64_t started = steady_ns();
        // read_ is loaded again now that busy_ is held, since the worker may have finished entries
        // after the loop's test.
        run_entries(read_.load(std::memory_order_relaxed), w);
        read_.store(w, std::memory_order_release);
        busy_.store(0, std::memory_order_release);
        busy_ns_.fetch_add(steady_ns() - started);
        return;
    }
}

double ArvoThread::take_busy_ms() {
    return double(busy_ns_.exchange(0)) * 1e-6;
}

bool ArvoThread::has_work() const {
    return read_.load(std::memory_order_acquire) != write_.load(std::memory_order_seq_cst);
}

void ArvoThread::hold_worker(bool held) {
    if (!held) {
        hold_.store(0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        hold_.store(1);
    }
    // Wakes a sleeping worker, which could not otherwise reach the hold test and set held_.
    wake_.notify_one();
    while (!held_.load()) std::this_thread::yield();
}

void ArvoThread::worker() {
    platform::set_current_thread_priority(platform::ThreadPriority::above_normal);
    int spins = 0;
    for (;;) {
        if (hold_.load(std::memory_order_acquire)) {
            held_.store(1);
            while (hold_.load(std::memory_order_acquire) && !stop_.load())
                std::this_thread::yield();
            held_.store(0);
        }
        if (has_work() && busy_.exchange(1, std::memory_order_acquire) == 0) {
            // One entry per taking of the busy byte, so a sync waits for one entry at most.
            const std::int64_t started = steady_ns();
            // The ring is looked at again under busy_, because a sync() may have emptied it after
            // has_work() answered.
            const std::uint32_t r = read_.load(std::memory_order_relaxed);
            const bool ran = r != write_.load(std::memory_order_acquire);
            if (ran) {
                run_(ring_[r & (kRingEntries - 1)]);
                // The index moves after the run, so post() cannot reuse the slot early and sync()
                // does not return before the entry's effects are visible.
                read_.store(r + 1, std::memory_order_release);
            }
            busy_.store(0, std::memory_order_release);
            if (ran) busy_ns_.fetch_add(steady_ns() - started);
            spins = 0;
            continue;
        }
        if (stop_.load()) return;
        if (++spins < kSpins) {
            _mm_pause();
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(sleep_mutex_);
            sleeping_.store(1, std::memory_order_seq_cst);
            wake_.wait(lock, [this] { return stop_.load() || hold_.load() || has_work(); });
            sleeping_.store(0, std::memory_order_seq_cst);
        }
        spins = 0;
    }
}

bool arvo_thread_auto() {
    return platform::hardware_threads() > 3;
}
