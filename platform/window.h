#pragma once
// The game window, message boxes and the monitor list.
//
// A window hands its events to the host in Windows terms: a message number, a wparam and an
// lparam, with virtual-key codes for keys, so the host's window procedure is plain code over
// them. The SDL2 window is the real one; the null window records what is done to it and plays
// events a test scripted, so the host runs headless.

#include "platform/imgui_host.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Window messages and virtual keys (the numbers the host's window procedure switches on)

inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_SIZE = 0x0005;
inline constexpr std::uint32_t WM_ACTIVATE = 0x0006;
inline constexpr std::uint32_t WM_SETFOCUS = 0x0007;
inline constexpr std::uint32_t WM_KILLFOCUS = 0x0008;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_ERASEBKGND = 0x0014;
inline constexpr std::uint32_t WM_SETCURSOR = 0x0020;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WM_CHAR = 0x0102;
inline constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;

inline constexpr std::uint32_t SC_KEYMENU = 0xF100;
inline constexpr std::uint32_t HTCLIENT = 1;

inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;
inline constexpr int VK_PAUSE = 0x13;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;
inline constexpr int VK_F1 = 0x70;  ///< F1..F12 are 0x70..0x7B

/// One window event as a window message.
struct WindowMessage {
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

/// lparam of WM_SIZE: the client width in the low word, the height in the high word.
inline std::intptr_t size_lparam(int width, int height) {
    return std::intptr_t((std::uint32_t(height & 0xFFFF) << 16) | std::uint32_t(width & 0xFFFF));
}

// ---------------------------------------------------------------------------------------------
// Windows

/// What the window is made for: the renderer's flag is part of its creation.
enum class WindowKind { Cpu, OpenGl, Vulkan };

struct WindowDesc {
    std::string title;
    int x = 0, y = 0;
    int width = 640, height = 480;  ///< client size
    WindowKind kind = WindowKind::Cpu;
    /// The window icon: RGBA pixels, rows top down (empty: none).
    std::vector<std::uint8_t> icon_rgba;
    int icon_width = 0, icon_height = 0;
};

/// A rectangle in desktop coordinates: left, top, right, bottom.
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};

/// The frame a window manager puts around a client area.
struct FrameSize {
    int left = 0, top = 0, right = 0, bottom = 0;
};

class Window {
public:
    virtual ~Window() = default;

    /// The next pending event, false when none is waiting.
    virtual bool poll_message(WindowMessage* out) = 0;

    virtual WindowKind kind() const = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual std::string title() const = 0;
    virtual void client_size(int* width, int* height) const = 0;
    /// Where the client area's top left corner is on the screen.
    virtual void client_position(int* x, int* y) const = 0;
    /// The window manager's frame around the client (all 0 without a window manager).
    virtual FrameSize frame_size() const = 0;
    /// Places the client area at (x, y) with the given size, with or without a frame.
    virtual void place(bool bordered, int x, int y, int width, int height) = 0;
    /// Covers the display the window is on (the display mode stays).
    virtual void set_fullscreen(bool on) = 0;
    virtual void show() = 0;
    /// Brings the window to the front.
    virtual void raise() = 0;
    virtual bool has_focus() const = 0;
    /// Whether the pointer is shown over the client area.
    virtual void show_cursor(bool on) = 0;
    /// The key's state while this window has the keyboard (GetKeyState's high bit).
    virtual bool key_held(int virtual_key) const = 0;

    /// Draws a picture of 0x00RRGGBB words (w x h, `stride` words a row) stretched into
    /// (x, y, dw, dh) of the client area over black, linear when `smooth`, else nearest, and
    /// shows it. False when the window cannot show pictures itself.
    virtual bool present_pixels(const std::uint32_t* pixels, int w, int h, int stride, int x, int y,
                                int dw, int dh, bool smooth) = 0;
    /// What the client area shows now, 0x00RRGGBB words, rows top down.
    virtual bool read_pixels(std::vector<std::uint32_t>* pixels, int* width, int* height) = 0;

    /// The system's handle (SDL_Window*), null for the null window.
    virtual void* native_handle() const = 0;
};

/// A window that records what the host does with it and plays scripted events. Client size
/// and the monitor it stands on are whatever the host set; it never has a frame.
class NullWindow final : public Window {
public:
    explicit NullWindow(const WindowDesc& desc);

    /// A call made on the window, for tests: its name and arguments.
    struct Call {
        std::string name;
        std::vector<long long> args;
        std::string text;
    };

    /// Queues an event for the next poll.
    void push_message(const WindowMessage& message);
    /// Runs `action` (for example a clock step) when the poll number `poll` (from 1) is made.
    void at_poll(std::uint64_t poll, std::function<void()> action);
    void set_key_held(int virtual_key, bool held);
    void set_focus(bool focus) { focus_ = focus; }

    /// What the launcher's Dear ImGui binding reads as pointer, keys and text on this window.
    ScriptedUiInput ui_input;

    const std::vector<Call>& calls() const { return calls_; }
    std::uint64_t polls() const { return polls_; }
    std::uint64_t presents() const { return presents_; }
    const WindowDesc& desc() const { return desc_; }
    bool fullscreen() const { return fullscreen_; }
    bool bordered() const { return bordered_; }
    bool cursor_shown() const { return cursor_; }

    bool poll_message(WindowMessage* out) override;
    WindowKind kind() const override { return desc_.kind; }
    void set_title(const std::string& title) override;
    std::string title() const override { return title_; }
    void client_size(int* width, int* height) const override;
    void client_position(int* x, int* y) const override {
        *x = x_;
        *y = y_;
    }
    FrameSize frame_size() const override { return {}; }
    void place(bool bordered, int x, int y, int width, int height) override;
    void set_fullscreen(bool on) override;
    void show() override;
    void raise() override;
    bool has_focus() const override { return focus_; }
    void show_cursor(bool on) override;
    bool key_held(int virtual_key) const override;
    bool present_pixels(const std::uint32_t* pixels, int w, int h, int stride, int x, int y, int dw,
                        int dh, bool smooth) override;
    bool read_pixels(std::vector<std::uint32_t>* pixels, int* width, int* height) override;
    void* native_handle() const override { return nullptr; }

private:
    void record(const char* name, std::vector<long long> args, std::string text = {});

    WindowDesc desc_;
    std::string title_;
    int width_, height_;
    int x_ = 0, y_ = 0;
    bool bordered_ = true;
    bool fullscreen_ = false;
    bool focus_ = true;
    bool cursor_ = true;
    std::vector<WindowMessage> queue_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> actions_;
    std::uint64_t polls_ = 0;
    std::vector<bool> held_ = std::vector<bool>(256, false);
    std::vector<Call> calls_;
    std::vector<std::uint32_t> picture_;
    int picture_w_ = 0, picture_h_ = 0;
    std::array<int, 4> target_{};  ///< x, y, width, height in the client area
    std::uint64_t presents_ = 0;
};

/// Makes a window: by the factory a test installed, else a null window when null windows are
/// chosen, else an SDL2 window. Null with an error text when there is no display.
std::unique_ptr<Window> create_window(const WindowDesc& desc, std::string* error);

using WindowFactory = std::function<std::unique_ptr<Window>(const WindowDesc&, std::string*)>;
/// Tests put their own windows in place (an empty factory restores the default).
void set_window_factory(WindowFactory factory);
/// Headless runs: create_window makes null windows.
void use_null_windows(bool on);

// ---------------------------------------------------------------------------------------------
// Message boxes (the numbers of the Windows call, so callers read as they would there)

inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

/// Shows a modal box and returns the button chosen. A quit posted before (post_quit) dismisses
/// the box at once, unseen, as the system does there, and is consumed by it (result 0).
int message_box(const Window* owner, const std::string& text, const std::string& caption,
                unsigned flags);

/// Headless boxes: written to standard error ("caption: text"), answered at once with the
/// scripted answer (0 = the safe button: OK, Cancel or No).
void use_headless_message_boxes(bool on);
void set_message_box_answer(int answer);

struct ShownBox {
    std::string caption;
    std::string text;
    unsigned flags;
};
/// Every box shown (headless or not) since the last clear.
std::vector<ShownBox> shown_message_boxes();
void clear_shown_message_boxes();

/// Posts a quit to the thread's message queue (it ends the next modal box).
void post_quit();
bool quit_posted();

// ---------------------------------------------------------------------------------------------
// Monitors

struct Monitor {
    std::string name;  ///< the display's name (also its device name)
    Rect rect;         ///< desktop coordinates
    int width = 0, height = 0;
    int refresh_hz = 0;  ///< 0 when unknown
    bool primary = false;
};

/// The attached displays, display 0 first and primary. Headless (null windows): one fixed
/// 1920 x 1080 monitor at 60 Hz.
std::vector<Monitor> monitors();

/// The display a window stands on, -1 when unknown (the null window: 0).
int window_display(const Window& window);

}  // namespace platform
