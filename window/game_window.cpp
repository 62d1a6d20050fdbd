/*
 * Turns window messages into the shared state behind window_state() and works out where the window
 * goes on which monitor. pump_window drains the queue through game_wnd_proc, which offers each
 * message to an open overlay and otherwise records keys, size and requests for later polling; it
 * acts on none of the requests itself. Placement is a separate path: apply_window_mode takes the
 * rectangle chosen by the settings from a freshly read monitor list, lets window_placement do the
 * arithmetic, then moves and shows the window.
 */
#include "window/game_window.h"

#include <algorithm>
#include <cstdio>

using namespace platform;

WindowState& window_state() {
    static WindowState state;
    return state;
}

namespace {

// Tests the pointer and the callback first, because calling an empty std::function throws.
bool overlay_open(const WindowState& s) {
    return s.game_overlay && s.game_overlay->is_open && s.game_overlay->is_open();
}

}  // namespace

std::intptr_t game_wnd_proc(Window& window, const WindowMessage& m) {
    WindowState& s = window_state();
    // Sampled before the overlay sees the message: if an Escape closes the overlay but is not
    // taken by it, `open` is still true below and the same key press does not also request a quit.
    const bool open = overlay_open(s);
    if (open && s.game_overlay->on_message && s.game_overlay->on_message(m)) return 1;
    switch (m.message) {
        case WM_DESTROY:
            // The game window is destroyed only to be made again (the OpenGL fallback); a quit
            // posted here would dismiss the next message box unseen.
            return 0;
        case WM_SIZE:
            // The client size is packed in lparam, width in the low 16 bits and height in the
            // high: 0x02D00500 gives 1280 x 720.
            s.pending_width = int(std::uint32_t(m.lparam) & 0xFFFF);
            s.pending_height = int((std::uint32_t(m.lparam) >> 16) & 0xFFFF);
            return 0;
        case WM_KILLFOCUS:
            // Key-up messages go to whichever window has the focus, so keys held at this moment
            // would otherwise stay down.
            s.keys_down.fill(0);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_SETCURSOR:
            if ((std::uint32_t(m.lparam) & 0xFFFF) == HTCLIENT && s.hide_cursor && !open) {
                window.show_cursor(false);
                return 1;
            }
            window.show_cursor(true);
            return 0;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN: {
            const std::uintptr_t code = m.wparam;
            if (code < 256) {
                // Must run before keys_down is set: auto-repeat sends further key-downs while a
                // key is held, and only the first may count as a press.
                if (!s.keys_down[code]) s.keys_pressed[code] = 1;
                s.keys_down[code] = 1;
            }
            if (code == std::uintptr_t(VK_F1 + 10)) s.fullscreen_toggle_requested = true;
            if (code == std::uintptr_t(VK_RETURN) && window.key_held(VK_MENU))
                s.fullscreen_toggle_requested = true;
            if (code == std::uintptr_t(VK_ESCAPE) && !open) s.quit_requested = true;
            return 0;
        }
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (m.wparam < 256) s.keys_down[m.wparam] = 0;
            return 0;
        case WM_CLOSE:
            s.quit_requested = true;
            return 0;
        default:
            return 0;
    }
}

void pump_window(Window& window) {
    WindowMessage m;
    while (window.poll_message(&m)) game_wnd_proc(window, m);
    // The pointer is hidden over the client area only (the system keeps it over the frame).
    const WindowState& s = window_state();
    // Decided again after the queue is drained, since the messages may have opened or closed the
    // overlay.
    window.show_cursor(!(s.hide_cursor && !overlay_open(s)));
}

WindowPlacement window_placement(const Rect& monitor, const FrameSize& frame, int mode,
                                 int window_width, int window_height) {
    const int mw = monitor.right - monitor.left;
    const int mh = monitor.bottom - monitor.top;
    WindowPlacement p;
    if (mode == 2) {
        p.fullscreen = true;
        p.bordered = false;
        p.x = monitor.left;
        p.y = monitor.top;
        p.width = mw;
        p.height = mh;
        return p;
    }
    p.bordered = mode != 1;
    // Only the client is cut to the monitor; the frame is added afterwards for centring.
    p.width = std::min(window_width, mw);
    p.height = std::min(window_height, mh);
    const FrameSize f = p.bordered ? frame : FrameSize{};
    const int w = p.width + f.left + f.right;
    const int h = p.height + f.top + f.bottom;
    // Centres the outer window, then steps in by the frame to reach the client. With a 1280-wide
    // client, 8-pixel side borders and a 1920-wide monitor at 0: w = 1296, (1920 - 1296) / 2 + 8 =
    // 320.
    p.x = monitor.left + (mw - w) / 2 + f.left;
    p.y = monitor.top + (mh - h) / 2 + f.top;
    return p;
}

void apply_window_mode(Window& window, const VideoSettings& video, int mode) {
    const WindowPlacement p = window_placement(monitor_rect(video), window.frame_size(), mode,
                                               video.window_width, video.window_height);
    if (p.fullscreen) {
        window.place(false, p.x, p.y, p.width, p.height);
        window.set_fullscreen(true);
    } else {
        window.place(p.bordered, p.x, p.y, p.width, p.height);
    }
    window.show();
}

// ---------------------------------------------------------------------------------------------
// Displays

std::vector<DisplayMonitor> list_monitors() {
    std::vector<DisplayMonitor> list;
    for (const Monitor& m : monitors()) {
        DisplayMonitor d;
        d.gdi_name = m.name;
        d.rect = m.rect;
        d.width = m.width;
        d.height = m.height;
        d.refresh_hz = m.refresh_hz < 2 ? 0 : m.refresh_hz;
        d.is_primary = m.primary;
        list.push_back(d);
    }
    // Joined by device name rather than position; a monitor without a match keeps an empty
    // friendly name, which monitor_label shows as "Monitor".
    for (const auto& [gdi, friendly] : monitor_names())
        for (DisplayMonitor& d : list)
            if (d.gdi_name == gdi) d.friendly_name = friendly;
    return list;
}

std::vector<std::pair<std::string, std::string>> monitor_names() {
    std::vector<std::pair<std::string, std::string>> names;
    for (const Monitor& m : monitors()) names.emplace_back(m.name, m.name);
    return names;
}

// The index counts only when no device name is stored. The result is 0 even for an empty list, so
// callers must check for that before indexing.
int find_monitor(const std::vector<DisplayMonitor>& list, const std::string& device, int index) {
    if (!device.empty()) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].gdi_name == device) return int(i);
    } else if (index >= 0 && std::size_t(index) < list.size()) {
        return index;
    }
    // A stored device that is not attached goes to the primary monitor, not to the stored
    // position: that position may now belong to another monitor.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].is_primary) return int(i);
    return 0;
}

Rect monitor_rect(const VideoSettings& video) {
    const std::vector<DisplayMonitor> list = list_monitors();
    if (list.empty()) return Rect{0, 0, 1024, 768};
    return list[std::size_t(find_monitor(list, video.monitor_device, video.monitor))].rect;
}

std::string monitor_label(const DisplayMonitor& m, int index) {
    char refresh[32] = "";
    // An unknown rate leaves the text empty, so the label ends after the size.
    if (m.refresh_hz != 0) std::snprintf(refresh, sizeof refresh, ", %d Hz", m.refresh_hz);
    char text[256];
    std::snprintf(text, sizeof text, "%d: %s  -  %d x %d%s%s", index + 1,
                  m.friendly_name.empty() ? "Monitor" : m.friendly_name.c_str(), m.width, m.height,
                  refresh, m.is_primary ? "  (main display)" : "");
    return text;
}
