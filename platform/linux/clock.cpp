#include "platform/linux/clock_private.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <immintrin.h>
#include <time.h>

namespace platform {
namespace {

constexpr std::uint64_t kManualClockStart = 40ull * 86400 * 1000000000 + 123456789;

std::atomic<bool> manual_on{false};
std::atomic<std::uint64_t> manual_ns{0};

std::uint64_t real_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

}  // namespace

std::uint64_t clock_counter() {
    return manual_on.load(std::memory_order_acquire) ? manual_ns.load(std::memory_order_acquire)
                                                     : real_ns();
}

std::uint64_t clock_frequency() {
    return 1000000000ull;
}

double clock_ms() {
    return double(clock_counter()) / 1e6;
}

void sleep_ms(double ms) {
    if (!(ms > 0)) return;
    // At most about 31 years: every request then fits the clocks' counts.
    ms = std::min(ms, 1e12);
    if (manual_on.load(std::memory_order_acquire)) {
        advance_manual_clock(std::uint64_t(ms * 1e6));
        return;
    }
    const double seconds = ms / 1e3;
    timespec ts;
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = std::clamp(long((seconds - double(ts.tv_sec)) * 1e9), 0L, 999999999L);
    detail::sleep_for(ts, &::nanosleep);
}

namespace detail {

int sleep_for(timespec request, NanosleepFn sleep) {
    int calls = 1;
    while (sleep(&request, &request) != 0 && errno == EINTR) ++calls;
    return calls;
}

}  // namespace detail

void begin_timer_resolution(unsigned) {}
void end_timer_resolution(unsigned) {}

void use_manual_clock(bool manual) {
    // The same start on every machine, and that of one that has been up for weeks, where a
    // count in seconds held in a double has lost its low bits.
    if (manual && !manual_on.load()) manual_ns.store(kManualClockStart);
    manual_on.store(manual, std::memory_order_release);
}

void advance_manual_clock(std::uint64_t nanoseconds) {
    manual_ns.fetch_add(nanoseconds, std::memory_order_acq_rel);
}

void spin_until(std::uint64_t counter) {
    if (manual_on.load(std::memory_order_acquire)) {
        std::uint64_t now = manual_ns.load(std::memory_order_acquire);
        while (now < counter && !manual_ns.compare_exchange_weak(now, counter)) {
        }
        return;
    }
    while (real_ns() < counter) _mm_pause();
}

}  // namespace platform
