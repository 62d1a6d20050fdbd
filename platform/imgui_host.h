#pragma once
// Dear ImGui on a platform window: the SDL2 and OpenGL3 back ends on an SDL2 window, or scripted
// input on the null window (tests), with the OpenGL3 back end on whatever context is current.
// The caller owns the Dear ImGui context; this owns only the back ends.
//
// SDL2 has one event queue: while a host lives, the window's poll hands every event of that
// window to Dear ImGui as well, and still returns it as a window message (Dear ImGui's handler
// claims nearly every event, so its answer decides nothing here).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Window;

/// Input of one frame on the null window: the pointer, its buttons, the wheel, keys held (by
/// Dear ImGui key-map slot: ImGuiKey_* values) and typed text.
struct ScriptedUiInput {
    float mouse_x = -1.0f, mouse_y = -1.0f;
    bool mouse_down[3] = {false, false, false};
    float wheel = 0.0f;
    std::vector<int> keys_down;
    std::string text;
};

class ImGuiHost {
public:
    /// Starts both back ends for `window` with the GLSL version line (such as "#version 130").
    /// A Dear ImGui context must be current, and an OpenGL context for the window.
    static std::unique_ptr<ImGuiHost> create(Window* window, const char* glsl_version,
                                             std::string* error);
    virtual ~ImGuiHost() = default;

    /// The back ends' part of a new frame (display size, time, input); ImGui::NewFrame follows.
    /// Gamepad navigation is hidden from SDL2's back end, which would clear the navigation
    /// inputs and read pad 0 itself: the caller writes them after this call.
    virtual void new_frame() = 0;
    /// Draws the current draw data with the OpenGL3 back end.
    virtual void render() = 0;
    /// The null window's input for the next frames (ignored on an SDL2 window).
    virtual void set_scripted_input(const ScriptedUiInput& input) = 0;
};

/// Dots per inch of the display the window is on: SDL2's, 96 when it cannot say (as under Xvfb,
/// and on the null window).
float display_dpi(const Window* window);

/// A folder chosen by the user with the system's dialog (zenity): `path` is the start folder in
/// and the chosen one out. False when cancelled, empty or when no dialog program is installed.
/// The call waits for the dialog; any thread may make it. Once `cancel` (when given) is set,
/// the dialog is closed and the call answers false.
bool choose_folder(const Window* owner, std::string* path, const std::string& title,
                   const std::atomic<bool>* cancel = nullptr);
/// Whether choose_folder can show a dialog at all (zenity on PATH).
bool folder_dialog_available();
/// Opens a folder in the user's file manager (xdg-open) and waits for the opener to end; false
/// when none can be started, or when `cancel` ended it first.
bool open_folder(const std::string& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace platform
