#pragma once
// The game window's procedure and placement, and the monitor list.
//
// The procedure does little itself: it gives the in-game overlay the first look at a message,
// turns window events into a few process-wide flags and two key arrays that the frame loop
// polls, hides the pointer over the picture and keeps F11 and Alt+Enter for the fullscreen
// toggle. Everything here runs on the main thread.

#include "platform/platform.h"
#include "settings/settings.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/// The in-game overlay as the window procedure sees it (the launcher's `PauseOverlay`).
struct OverlayHook {
    /// True while the overlay is open.
    std::function<bool()> is_open;
    /// The overlay's look at a message: true when it took it.
    std::function<bool(const platform::WindowMessage&)> on_message;
};

/// The window state the procedure writes and the frame loop reads (main thread only).
struct WindowState {
    std::array<std::uint8_t, 256> keys_down{};
    std::array<std::uint8_t, 256> keys_pressed{};
    bool quit_requested = false;
    bool fullscreen_toggle_requested = false;
    int pending_width = 0, pending_height = 0;
    bool hide_cursor = true;
    /// Set once the overlay exists on the game window, cleared at shut-down.
    const OverlayHook* game_overlay = nullptr;
    /// The client height the back end draws for (also read by the render-scale rule).
    int client_height = 0;
};

/// The one window state of the process.
WindowState& window_state();

/// The game window's procedure: handles one message and returns its result (1 when the overlay
/// took it). `window` answers the key-state question for Alt.
std::intptr_t game_wnd_proc(platform::Window& window, const platform::WindowMessage& message);

/// Pumps every pending message of the window through the procedure.
void pump_window(platform::Window& window);

/// Where a window mode puts the client area.
struct WindowPlacement {
    bool fullscreen = false;
    bool bordered = true;
    int x = 0, y = 0;           ///< client position
    int width = 0, height = 0;  ///< client size
    bool operator==(const WindowPlacement&) const = default;
};

/// Mode 2 covers the monitor; modes 0 (and any other value) and 1 centre a client of the set
/// size, cut to the monitor, with its frame (none for mode 1) by integer halves.
WindowPlacement window_placement(const platform::Rect& monitor, const platform::FrameSize& frame,
                                 int mode, int window_width, int window_height);

/// Places the window for a mode on the monitor the settings choose.
void apply_window_mode(platform::Window& window, const VideoSettings& video, int mode);

// ---------------------------------------------------------------------------------------------
// Displays

struct DisplayMonitor {
    std::string gdi_name;       ///< the device name `VideoSettings::monitor_device` stores
    std::string friendly_name;  ///< the name for people
    platform::Rect rect;
    int width = 0, height = 0;
    int refresh_hz = 0;  ///< 0 when unknown or reported as 0 or 1
    bool is_primary = false;
};

/// The attached monitors in the system's order.
std::vector<DisplayMonitor> list_monitors();
/// (device name, friendly name) of every display: here the display's name is both.
std::vector<std::pair<std::string, std::string>> monitor_names();
/// The list position for the settings' device name and position.
int find_monitor(const std::vector<DisplayMonitor>& list, const std::string& device, int index);
/// The rectangle of the configured monitor.
platform::Rect monitor_rect(const VideoSettings& video);
/// The launcher's label: "1: Monitor  -  1920 x 1080, 60 Hz  (main display)".
std::string monitor_label(const DisplayMonitor& m, int index);
