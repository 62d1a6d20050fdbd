#include "video/call_timer.h"

#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Driver stand-ins: plain functions that move the manual clock as a slow driver call would.
std::uint64_t g_advance_ns = 0;
int plain0() {
    platform::advance_manual_clock(g_advance_ns);
    return 7;
}
// Takes eight arguments of mixed width and sign, two more than a log line shows.
void plain8(int, unsigned, bool, const void*, long long, short, int, int) {
    platform::advance_manual_clock(g_advance_ns);
}
void plain_throw(int) {
    platform::advance_manual_clock(g_advance_ns);
    throw std::runtime_error("driver");
}

class CallTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_call_timer.reset();
        platform::use_manual_clock(true);
        g_advance_ns = 0;
    }
    void TearDown() override {
        // The file must be closed before reset. After stop_call_timer the pointer is already null,
        // so it is not closed twice.
        if (g_call_timer.log_file) std::fclose(g_call_timer.log_file);
        g_call_timer.reset();
        platform::use_manual_clock(false);
    }
    // Switches timing on with a log held only in memory.
    void enable(double threshold) {
        g_call_timer.enabled = true;
        g_call_timer.threshold_ms = threshold;
        g_call_timer.log_file = std::tmpfile();
        // Read after SetUp has switched to the manual clock, so that log times count from the
        // test's own start.
        g_call_timer.start_ms = platform::clock_ms();
    }
};

TEST_F(CallTimerTest, OffTouchesNothing) {
    g_advance_ns = 5000000;
    EXPECT_EQ(timed_call("plain0", plain0), 7);
    EXPECT_EQ(g_call_timer.calls, 0u);
    EXPECT_STREQ(g_call_timer.current_call.load(), "");
    EXPECT_STREQ(g_call_timer.slowest_name, "");
}

TEST_F(CallTimerTest, ThresholdIsInclusiveAndTheFirstSlowestStays) {
    // The clock's millisecond values are not exact: measure what 2 ms of the manual clock give.
    const double before = platform::clock_ms();
    platform::advance_manual_clock(2000000);
    const double two_ms = platform::clock_ms() - before;
    // The measured value is used because a 2 ms call may measure slightly under 2.0 and then miss
    // the threshold.
    enable(two_ms);
    g_advance_ns = 2000000;
    EXPECT_EQ(timed_call("first", plain0), 7);
    // Takes as long as the first call; a tie must not replace the slowest name.
    EXPECT_EQ(timed_call("second", plain0), 7);
    // 1.999 ms is just under the threshold: the call is counted, but is not slow and gets no line.
    g_advance_ns = 1999000;
    timed_call("quick", plain0);
    EXPECT_EQ(g_call_timer.calls, 3u);
    EXPECT_EQ(g_call_timer.slow_calls, 2u);
    EXPECT_STREQ(g_call_timer.slowest_name, "first");
    EXPECT_EQ(g_call_timer.text.find("quick"), std::string::npos);
    EXPECT_NE(g_call_timer.text.find("args()\n"), std::string::npos) << g_call_timer.text;
}

TEST_F(CallTimerTest, LineShowsPhaseObjectAndSixArgumentsWidened) {
    enable(1.0);
    g_advance_ns = 3000000;
    g_call_timer.presents = 12;
    {
        ScopedPhase outer("polygons", 1, 960);
        {
            ScopedPhase inner("overlay", 0, 0);
            EXPECT_STREQ(g_call_timer.phase.load(), "overlay");
        }
        EXPECT_STREQ(g_call_timer.phase.load(), "polygons");
        // Negative values are sign-extended to 64 bits: the short -2 prints as FFFFFFFFFFFFFFFE.
        // 99 and 100 come seventh and eighth and are left out.
        timed_call("glCopyImageSubData", plain8, -1, 0xABCDu, true, (const void*)0x1000, 5LL,
                   (short)-2, 99, 100);
    }
    EXPECT_STREQ(g_call_timer.phase.load(), "");
    EXPECT_EQ(g_call_timer.object, 0);
    const std::string& t = g_call_timer.text;
    EXPECT_EQ(t.rfind("frame     12  t    0.000 s  glCopyImageSubData", 0), 0u) << t;
    EXPECT_NE(t.find("   3.00 ms  phase polygons   object 1  data 960 bytes  args("
                     "FFFFFFFFFFFFFFFF, ABCD, 1, 1000, 5, FFFFFFFFFFFFFFFE)\n"),
              std::string::npos)
        << t;
}

TEST_F(CallTimerTest, ExceptionCompletesTheCallAndRestoresThePhase) {
    enable(1.0);
    g_advance_ns = 4000000;
    try {
        ScopedPhase phase("textures", 3, 256);
        timed_call("glTexSubImage2D", plain_throw, 1);
        // Reached only if timed_call swallows the exception.
        FAIL();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(g_call_timer.calls, 1u);
    EXPECT_EQ(g_call_timer.slow_calls, 1u);
    EXPECT_STREQ(g_call_timer.current_call.load(), "");
    EXPECT_STREQ(g_call_timer.phase.load(), "");
}

TEST_F(CallTimerTest, TextPastTheLimitDropsLinesButCounts) {
    // With a threshold of zero even a call that takes 0 ms is slow.
    enable(0.0);
    g_call_timer.text.assign(CallTimer::kTextLimit - 10, 'x');
    timed_call("a", plain0);  // crosses the limit: kept whole
    const std::size_t size = g_call_timer.text.size();
    EXPECT_GT(size, CallTimer::kTextLimit);
    timed_call("b", plain0);
    EXPECT_EQ(g_call_timer.text.size(), size);
    EXPECT_EQ(g_call_timer.slow_calls, 2u);
}

TEST_F(CallTimerTest, OpenAndCloseWriteHeadingAndSummary) {
    kit::TempDir dir;
    const std::string path = dir.path() + "/perf_calls.log";
    start_call_timer(g_call_timer, "", 2.0, "OpenGL 4.5");
    EXPECT_FALSE(g_call_timer.enabled);
    // The folder does not exist, so the log cannot be opened and timing stays off.
    start_call_timer(g_call_timer, dir.path() + "/missing/x.log", 2.0, "OpenGL 4.5");
    EXPECT_FALSE(g_call_timer.enabled);
    start_call_timer(g_call_timer, path, 2.5, "OpenGL 4.5");
    EXPECT_TRUE(g_call_timer.enabled);
    EXPECT_GE(g_call_timer.text.capacity(), 1048576u);
    stop_call_timer(g_call_timer);
    EXPECT_FALSE(g_call_timer.enabled);
    EXPECT_EQ(g_call_timer.log_file, nullptr);
    EXPECT_EQ(kit::read_text(path),
              "== OpenGL 4.5 calls of 2.5 ms and more\n"
              "== 0 calls timed, 0 of them slow; slowest:  0.00 ms\n\n");
}

}  // namespace
