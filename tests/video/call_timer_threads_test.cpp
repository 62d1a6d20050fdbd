// The stall watcher's view: another thread reads the published call state while timed calls
// run on this one.

#include "video/call_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Runs timed calls on the test thread while a second thread keeps loading the shared timer's
// atomics, then checks the call and present totals. Both threads use the one global g_call_timer,
// so the test resets it before and after.
int plain0() {
    return 7;
}

TEST(CallTimerThreads, AnotherThreadReadsWhileCallsRun) {
    g_call_timer.reset();
    g_call_timer.enabled = true;
    g_call_timer.threshold_ms = 1e9;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop.load()) {
            (void)g_call_timer.presents.load();
            (void)g_call_timer.backend_name.load();
            const char* call = g_call_timer.current_call.load(std::memory_order_relaxed);
            const char* phase = g_call_timer.phase.load(std::memory_order_relaxed);
            ASSERT_NE(call, nullptr);
            ASSERT_NE(phase, nullptr);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        ScopedPhase phase("present", i, 0);
        EXPECT_EQ(timed_call("SwapBuffers", plain0), 7);
        g_call_timer.presents.fetch_add(1);
    }
    // The join has to come before the reads and the reset below, so the watcher no longer touches
    // the timer by then.
    stop = true;
    watcher.join();
    EXPECT_EQ(g_call_timer.calls, 20000u);
    EXPECT_EQ(g_call_timer.presents.load(), 20000u);
    g_call_timer.reset();
}

}  // namespace
