#include "platform/platform.h"

#include <gtest/gtest.h>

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
    platform::sleep_ms(2.5);
    EXPECT_EQ(platform::clock_counter(), a + 500 + 2500000);
    platform::use_manual_clock(false);
}
