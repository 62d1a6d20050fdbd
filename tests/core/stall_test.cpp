// The stall watcher on the real clock: a test thread plays the frame loop, ticks, and then
// stalls in a function of its own until the watcher has written what it saw.

#include "core/diagnostics.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "video/call_timer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

// Exported (the test links with its symbols visible) and never inlined, so the stack names it.
__attribute__((noinline)) void stall_test_stalled_frame(const std::string& log) {
    // Ends once a STALL line is flushed, after 10 s at the latest.
    for (int i = 0; i < 10000; ++i) {
        if (kit::read_text(log).find("STALL: ") != std::string::npos) break;
        platform::sleep_ms(1);
    }
    asm volatile("" ::: "memory");
}

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

/// The lines that follow the first line containing `head`, up to the next line that does not
/// begin with blanks.
std::string block_after(const std::string& text, const std::string& head) {
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return {};
    std::istringstream in(text.substr(text.find('\n', at) + 1));
    std::string line, out;
    while (std::getline(in, line) && line.rfind("      ", 0) == 0) out += line + "\n";
    return out;
}

class Stall : public ::testing::Test {
protected:
    void TearDown() override {
        set_diagnostics_environment({});
        g_call_timer.reset();
    }
    /// A frame loop thread: the watcher started, one tick, `quiet_ms` of sleep, then (with
    /// `stall`) a stalled frame; the log's text.
    std::string run(bool stall, int quiet_ms, bool call_timer = false) {
        std::thread frame_loop([&] {
            start_stall_watch(path, 28);
            // The watcher's first census before the first tick's THREADAT threads.
            platform::sleep_ms(20);
            stall_watch_tick();
            platform::sleep_ms(quiet_ms);
            if (stall) stall_test_stalled_frame(path);
            if (call_timer) start_call_timer(g_call_timer, path, 2.0, "TEST");
            stop_stall_watch();
            if (call_timer) stop_call_timer(g_call_timer);
        });
        frame_loop.join();
        return kit::read_text(path);
    }
    kit::TempDir dir;
    std::string path = dir / "perf_calls.log";
};

TEST_F(Stall, AStalledFrameLoopIsSampledWithItsStackAndTheOtherThreads) {
    // Another thread, so that the first sample has one to walk.
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) platform::sleep_ms(1);
    });
    const std::string log = run(true, 0, true);
    done.store(true);
    other.join();
    EXPECT_EQ(log.rfind("== stall watch: stack of the frame loop when a frame takes more than 28 "
                        "ms\n",
                        0),
              0u)
        << log;
    EXPECT_NE(log.find("   at start: thread "), std::string::npos) << log;
    EXPECT_NE(log.find("   (frame loop)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("   (this watcher)\n"), std::string::npos) << log;
    const std::size_t stalls = count_of(log, "STALL: frame 0, t ");
    EXPECT_GE(stalls, 1u);
    EXPECT_LE(stalls, 6u);
    EXPECT_NE(log.find("(sample 1) |  call in progress: (none) | phase: (none)\n"),
              std::string::npos)
        << log;
    const std::string stack = block_after(log, "(sample 1)");
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back to a point of its own choosing, so there the
    // interrupted instruction need not lie in the stalled function.
    EXPECT_NE(stack.find("!stall_test_stalled_frame("), std::string::npos) << log;
#else
    (void)stack;
#endif
    EXPECT_NE(log.find("   other thread "), std::string::npos) << log;
    // The call timer's heading after it was opened, its totals at the very end.
    const std::size_t first_stall = log.find("STALL: ");
    const std::size_t heading = log.find("== TEST calls of 2.0 ms and more\n");
    const std::size_t totals = log.find("== 0 calls timed, 0 of them slow; slowest:  0.00 ms\n\n");
    EXPECT_LT(first_stall, heading);
    ASSERT_NE(heading, std::string::npos) << log;
    ASSERT_NE(totals, std::string::npos) << log;
    EXPECT_EQ(
        totals + std::string("== 0 calls timed, 0 of them slow; slowest:  0.00 ms\n\n").size(),
        log.size());
}

TEST_F(Stall, TheEnvironmentsSwitches) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool stall;
        int quiet_ms;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"0x20: no census at the start",
         {{"STALLWATCH", "32"}},
         true,
         0,
         {"NEW THREAD: thread ", "   (frame loop)\n", "STALL: "},
         {"   at start:"}},
        {"0x08: the periodic census finds the THREADAT thread",
         {{"STALLWATCH", "8"}, {"STALLFROM", "1000"}, {"THREADAT", "0"}, {"THREADMS", "600"}},
         false,
         400,
         {"   at start:", "NEW THREAD: thread ", "            ...appeared at t "},
         {"STALL", "...its stack:"}},
        {"0x04 with 0x08: a new thread's stack sampled",
         {{"STALLWATCH", "12"}, {"STALLFROM", "1000"}, {"THREADAT", "5,,0"}, {"THREADMS", "300"}},
         false,
         100,
         {"NEW THREAD: thread ", "            ...its stack:\n      ", "!nanosleep+"},
         {"STALL"}},
        {"0x40: no re-arm, no wake",
         {{"STALLWATCH", "64"}},
         false,
         100,
         {"   at start:"},
         {"STALL"}},
        {"STALLFROM 500: nothing before 500 presents",
         {{"STALLFROM", "500"}},
         false,
         100,
         {"   at start:"},
         {"STALL"}},
        {"no THREADAT: no new thread", {{"STALLWATCH", "8"}}, false, 300, {}, {"NEW THREAD"}},
    };
    for (const Case& c : cases) {
        set_diagnostics_environment(c.env);
        std::remove(path.c_str());
        const std::string log = run(c.stall, c.quiet_ms);
        for (const std::string& p : c.present)
            EXPECT_NE(log.find(p), std::string::npos) << c.name << ": " << p << "\n" << log;
        for (const std::string& a : c.absent)
            EXPECT_EQ(log.find(a), std::string::npos) << c.name << ": " << a << "\n" << log;
    }
}

TEST_F(Stall, NoPathOrAnUnwritableLogLeavesTheWatcherOff) {
    start_stall_watch("", 28);
    stall_watch_tick();
    stop_stall_watch();
    start_stall_watch(dir / "missing/perf_calls.log", 28);
    stall_watch_tick();
    stop_stall_watch();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
