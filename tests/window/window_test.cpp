// The game window's procedure on scripted events, window placement and the monitor rules.

#include "window/game_window.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

// Drives game_wnd_proc directly with made-up messages on a NullWindow, so no real window or
// message queue takes part. The results are read from the WindowState that window_state() shares
// across the process, which is why it is reset on both sides of each test.
class WindowProc : public ::testing::Test {
protected:
    // Assigns into the existing object rather than replacing it, so the reference s, bound at
    // construction, stays valid.
    void SetUp() override { window_state() = WindowState{}; }
    // Some tests leave game_overlay pointing at a hook local to their body, already destroyed
    // here; the reset drops that pointer.
    void TearDown() override { window_state() = WindowState{}; }
    void send(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) {
        game_wnd_proc(window, WindowMessage{message, wparam, lparam});
    }
    NullWindow window{WindowDesc{}};
    WindowState& s = window_state();
};

// Function key codes are consecutive, so F1 (0x70) plus 10 is 0x7A, F11.
constexpr int kF11 = VK_F1 + 10;

TEST_F(WindowProc, KeyDownsMarkPressedOnceButAutoRepeatStillToggles) {
    send(WM_KEYDOWN, kF11);
    send(WM_KEYDOWN, kF11);  // auto-repeat
    EXPECT_EQ(s.keys_pressed[kF11], 1);
    EXPECT_EQ(s.keys_down[kF11], 1);
    EXPECT_TRUE(s.fullscreen_toggle_requested);
    // Clears the press by hand while keys_down stays 1, so the next key-down can only count as a
    // repeat.
    s.keys_pressed[kF11] = 0;
    s.fullscreen_toggle_requested = false;
    send(WM_KEYDOWN, kF11);
    EXPECT_EQ(s.keys_pressed[kF11], 0);  // still held: not pressed again
    EXPECT_TRUE(s.fullscreen_toggle_requested);
    send(WM_SYSKEYUP, kF11);
    EXPECT_EQ(s.keys_down[kF11], 0);
    send(WM_SYSKEYDOWN, kF11);
    EXPECT_EQ(s.keys_pressed[kF11], 1);
}

TEST_F(WindowProc, AltEnterTogglesAndReturnAloneDoesNot) {
    send(WM_KEYDOWN, VK_RETURN);
    EXPECT_FALSE(s.fullscreen_toggle_requested);
    window.set_key_held(VK_MENU, true);
    send(WM_SYSKEYDOWN, VK_RETURN);
    EXPECT_TRUE(s.fullscreen_toggle_requested);
}

TEST_F(WindowProc, EscapeQuitsUnlessTheOverlayIsOpen) {
    bool open = true;
    int offered = 0;
    // The first callable tells whether the overlay is open, the second is offered the message and
    // returns whether it took it. Capturing by reference lets the test close the overlay midway.
    OverlayHook hook{[&] { return open; },
                     [&](const WindowMessage&) {
                         ++offered;
                         return false;
                     }};
    s.game_overlay = &hook;
    send(WM_KEYDOWN, VK_ESCAPE);
    EXPECT_FALSE(s.quit_requested);  // the overlay did not take it, and still no quit
    EXPECT_EQ(offered, 1);
    open = false;
    send(WM_KEYDOWN, VK_ESCAPE);
    EXPECT_TRUE(s.quit_requested);
    EXPECT_EQ(offered, 1);  // a closed overlay sees nothing
}

TEST_F(WindowProc, AnOverlayThatTakesAMessageEndsItsHandling) {
    OverlayHook hook{[] { return true; }, [](const WindowMessage&) { return true; }};
    s.game_overlay = &hook;
    // Called directly because send() drops the result; 1 reports the message as handled.
    EXPECT_EQ(game_wnd_proc(window, WindowMessage{WM_KEYDOWN, 'A', 0}), 1);
    EXPECT_EQ(s.keys_pressed['A'], 0);
}

TEST_F(WindowProc, FocusSizeCloseAndDestroy) {
    send(WM_KEYDOWN, 'A');
    send(WM_KILLFOCUS);
    // Losing focus releases held keys, but a press not yet consumed survives.
    EXPECT_EQ(s.keys_down['A'], 0);
    EXPECT_EQ(s.keys_pressed['A'], 1);
    send(WM_SIZE, 0, size_lparam(1024, 768));
    EXPECT_EQ(s.pending_width, 1024);
    EXPECT_EQ(s.pending_height, 768);
    // Width is the low 16 bits and height the high 16, giving 0x0002FFFF; read as signed, the
    // width would come out as -1.
    send(WM_SIZE, 0, size_lparam(0xFFFF, 2));
    EXPECT_EQ(s.pending_width, 0xFFFF);
    // Destroying the window posts no quit: the next box must be seen.
    send(WM_DESTROY);
    EXPECT_FALSE(quit_posted());
    EXPECT_FALSE(s.quit_requested);
    // Sent last, since quit_requested stays set and would hide a quit caused by WM_DESTROY.
    send(WM_CLOSE);
    EXPECT_TRUE(s.quit_requested);
}

TEST_F(WindowProc, ThePointerHidesOverTheClientOnly) {
    // The low word of lparam carries the hit-test code.
    send(WM_SETCURSOR, 0, HTCLIENT);
    EXPECT_FALSE(window.cursor_shown());
    send(WM_SETCURSOR, 0, 2);  // the caption
    EXPECT_TRUE(window.cursor_shown());
    s.hide_cursor = false;
    send(WM_SETCURSOR, 0, HTCLIENT);
    EXPECT_TRUE(window.cursor_shown());
}

TEST(WindowPlacement, ModesOnAMonitor) {
    const Rect monitor{0, 0, 1024, 768};
    const Rect second{1920, 0, 3840, 1080};
    const FrameSize frame{4, 30, 4, 4};
    struct Case {
        Rect monitor;
        FrameSize frame;
        int mode, width, height;
        WindowPlacement expected;
    };
    // Positions are the client area's. In mode 0 the framed window is centred, then the left and
    // top frame added: 640 + 8 = 648, (1024 - 648) / 2 = 188, plus 4 is 192. Mode 2 ignores the
    // requested size and fills the monitor. Mode 7 is placed like mode 0, and odd remainders round
    // down: (1920 - 641) / 2 = 639.
    const Case cases[] = {
        // Larger than the monitor: cut to it, the frame partly beyond its edges.
        {monitor, frame, 0, 1280, 960, {false, true, -4 + 4, -17 + 30, 1024, 768}},
        {monitor, {}, 0, 1280, 960, {false, true, 0, 0, 1024, 768}},
        {monitor, frame, 1, 640, 480, {false, false, 192, 144, 640, 480}},
        {monitor, frame, 0, 640, 480, {false, true, 188 + 4, 127 + 30, 640, 480}},
        {second, frame, 2, 640, 480, {true, false, 1920, 0, 1920, 1080}},
        {second, {}, 7, 641, 481, {false, true, 1920 + 639, 299, 641, 481}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_placement(c.monitor, c.frame, c.mode, c.width, c.height), c.expected)
            << c.mode << " " << c.width;
}

TEST(Monitors, FindMonitor) {
    DisplayMonitor a, b;
    a.gdi_name = "first";
    b.gdi_name = "second";
    b.is_primary = true;
    const std::vector<DisplayMonitor> list{a, b};
    // A matching name wins over the position.
    EXPECT_EQ(find_monitor(list, "first", 1), 0);
    EXPECT_EQ(find_monitor(list, "", 0), 0);
    EXPECT_EQ(find_monitor(list, "", 5), 1);       // out of range: the primary
    EXPECT_EQ(find_monitor(list, "third", 0), 1);  // unplugged: the primary, not the position
    // An empty list also gives 0, so the result is not proof of a valid index.
    EXPECT_EQ(find_monitor({}, "", 0), 0);
}

TEST(Monitors, Labels) {
    DisplayMonitor m;
    m.width = 1920;
    m.height = 1080;
    m.refresh_hz = 60;
    m.is_primary = true;
    // Positions count from 0 but labels from 1, and a monitor without a friendly name reads
    // "Monitor".
    EXPECT_EQ(monitor_label(m, 0), "1: Monitor  -  1920 x 1080, 60 Hz  (main display)");
    m.friendly_name = "Wide";
    // A refresh rate of 0 leaves the Hz part out.
    m.refresh_hz = 0;
    m.is_primary = false;
    EXPECT_EQ(monitor_label(m, 2), "3: Wide  -  1920 x 1080");
}

TEST(Monitors, TheNullDisplayIsTheListAndItsRectangle) {
    use_null_windows(true);
    const auto list = list_monitors();
    VideoSettings v;
    v.monitor_device = "gone";
    const Rect r = monitor_rect(v);
    // Switched back before the checks, because a failing ASSERT_EQ returns at once and would leave
    // null windows on for later tests.
    use_null_windows(false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].friendly_name, list[0].gdi_name);
    EXPECT_EQ(r, (Rect{0, 0, 1920, 1080}));
}

}  // namespace
