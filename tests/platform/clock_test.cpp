#include "platform/linux/clock_private.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Clock, RealClockMovesForward) {
    const auto a = platform::clock_counter();
    platform::sleep_ms(1);
    EXPECT_GE(platform::clock_counter() - a, 1000000u);
    EXPECT_EQ(platform::clock_frequency(), 1000000000u);
}

TEST(Clock, ManualClockMovesOnlyWhenAdvancedOrSleptOn) {
    platform::use_manual_clock(true);
    const auto a = platform::clock_counter();
    EXPECT_EQ(platform::clock_counter(), a);
    platform::advance_manual_clock(500);
    EXPECT_EQ(platform::clock_counter(), a + 500);
    // 2.5 ms moves the manual clock by 2500000 ns.
    platform::sleep_ms(2.5);
    EXPECT_EQ(platform::clock_counter(), a + 500 + 2500000);
    platform::use_manual_clock(false);
}

namespace {

int calls_left_interrupted = 0;

int fail_with(int code) {
    errno = code;
    return -1;
}

// Fails with EINVAL; gives up failing after 100 calls, so a loop that retries it still ends.
int invalid_calls = 0;
int always_invalid(const timespec*, timespec*) {
    return ++invalid_calls > 100 ? 0 : fail_with(EINVAL);
}

int interrupted_twice(const timespec*, timespec* remaining) {
    if (calls_left_interrupted-- > 0) {
        remaining->tv_nsec = 5;
        return fail_with(EINTR);
    }
    return 0;
}

}  // namespace

TEST(Clock, SleepResumesAfterInterruptionsAndEndsOnAnyOtherFailure) {
    using platform::detail::sleep_for;
    EXPECT_EQ(sleep_for({0, 1000}, &always_invalid), 1);
    calls_left_interrupted = 2;
    // The result is the number of calls made: two interrupted ones and the one that finishes.
    EXPECT_EQ(sleep_for({0, 1000}, &interrupted_twice), 3);
}
