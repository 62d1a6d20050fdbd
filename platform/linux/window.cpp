// The SDL2 game window, the window factory, message boxes and the monitor list.

#include "platform/window.h"

#include "platform/gl_context.h"
#include "platform/linux/sdl_event_tap_private.h"
#include "platform/sdl_keys.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace platform {
namespace {

// Makes game windows, turns SDL's single process-wide event queue into Windows-style messages for
// the window that polls, and shows or records message boxes. create_window picks an installed
// factory, a null window or a real SDL window, and monitors makes a similar choice between a
// made-up display and SDL's list. Each SDL window enters its id in live_windows, and both polling
// and destruction use that set to tell whose events they have taken from the queue. This mutex
// guards the settings and the box record that follow it, while quit_pending is atomic and is used
// without it. The lock is not recursive, so functions copy what they need and release it before
// calling a factory or SDL.
std::mutex state_lock;
WindowFactory window_factory;
bool null_windows = false;
bool headless_boxes = false;
// 0 means no prepared answer, and default_answer then decides.
int box_answer = 0;
std::vector<ShownBox> boxes;
std::atomic<bool> quit_pending{false};
// Main thread only: the SDL ids of the windows alive, and the event taps by window id.
std::set<Uint32> live_windows;
std::map<Uint32, std::function<void(const SDL_Event&)>> event_taps;

/// The window an event belongs to, 0 for none.
Uint32 event_window(const SDL_Event& e) {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            return e.key.windowID;
        case SDL_WINDOWEVENT:
            return e.window.windowID;
        case SDL_MOUSEMOTION:
            return e.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return e.button.windowID;
        case SDL_MOUSEWHEEL:
            return e.wheel.windowID;
        case SDL_TEXTINPUT:
            return e.text.windowID;
        // SDL_QUIT and other types without a case land here. Having no owner, they are taken by
        // whichever window polls next, and dropped when a window is destroyed.
        default:
            return 0;
    }
}

/// SDL's video subsystem, started once for the process (windows, boxes, monitors).
bool sdl_video(std::string* error) {
    // Set only after full success, so a failed start is tried again on the next call.
    static bool started = false;
    if (started) return true;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (error) *error = std::string("no display (") + SDL_GetError() + ")";
        return false;
    }
    if (SDL_GetNumVideoDisplays() < 1) {
        if (error) *error = "no display";
        // The subsystem did start, so it is stopped again here; otherwise each retry would add one
        // more start to SDL's count.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    started = true;
    return true;
}

// Owns the SDL window and, once something has been presented, a renderer and a streaming texture.
// The id is kept beside the pointer because SDL events name their window by id.
class SdlWindow final : public Window {
public:
    SdlWindow(SDL_Window* window, WindowKind kind)
        : window_(window), kind_(kind), id_(SDL_GetWindowID(window)) {
        live_windows.insert(id_);
    }
    ~SdlWindow() override {
        // The id leaves the set before the queue is drained below, which is what makes the drain
        // treat this window's events as ownerless and drop them.
        live_windows.erase(id_);
        event_taps.erase(id_);
        // The texture belongs to the renderer and the renderer to the window, so they go in that
        // order; destroying the renderer first would free the texture and leave this pointer
        // dangling.
        if (texture_) SDL_DestroyTexture(texture_);
        if (renderer_) SDL_DestroyRenderer(renderer_);
        SDL_DestroyWindow(window_);
        // Events still queued for this window go with it: none of them may reach the window
        // made next (a late close would end the next run at once). Those of another live window
        // (the game window under a popup) stay queued for it.
        SDL_PumpEvents();
        // Kept events wait here until the queue is empty. Pushing them back inside the loop would
        // make it take them out again without end.
        std::vector<SDL_Event> others;
        SDL_Event e;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
            const Uint32 owner = event_window(e);
            if (owner != 0 && live_windows.count(owner)) others.push_back(e);
        }
        for (SDL_Event& other : others) SDL_PushEvent(&other);
    }

    /// Events of another live window stay queued for it (a popup over the game window leaves
    /// the game window's events to the game window).
    bool poll_message(WindowMessage* out) override {
        SDL_PumpEvents();
        // The count is taken once, so events that arrive or are pushed during the loop wait for a
        // later poll.
        const int waiting =
            SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        std::vector<SDL_Event> others;
        bool found = false;
        SDL_Event e;
        for (int i = 0; i < waiting && !found; ++i) {
            if (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) break;
            const Uint32 owner = event_window(e);
            // Only events of another window still alive are set aside. Those with no owner, or
            // whose window is gone, are used up here, so they cannot pile up in the queue.
            if (owner != 0 && owner != id_ && live_windows.count(owner)) {
                others.push_back(e);
                continue;
            }
            // The tap sees the raw event before translation, and so also gets those that translate
            // turns down, such as mouse motion and text input.
            if (auto tap = event_taps.find(id_); tap != event_taps.end()) tap->second(e);
            // The loop ends at the first event that gives a message, so a call returns at most one
            // and the caller polls until false.
            found = translate(e, out);
        }
        for (SDL_Event& other : others) SDL_PushEvent(&other);
        return found;
    }

    WindowKind kind() const override { return kind_; }
    void set_title(const std::string& title) override {
        SDL_SetWindowTitle(window_, title.c_str());
    }
    std::string title() const override { return SDL_GetWindowTitle(window_); }
    void client_size(int* width, int* height) const override {
        SDL_GetWindowSize(window_, width, height);
    }
    FrameSize frame_size() const override {
        FrameSize f;
        if (SDL_GetWindowBordersSize(window_, &f.top, &f.left, &f.bottom, &f.right) != 0)
            f = FrameSize{};
        return f;
    }
    void place(bool bordered, int x, int y, int width, int height) override {
        // Fullscreen is left first because SDL does not change the border of a fullscreen window.
        SDL_SetWindowFullscreen(window_, 0);
        SDL_SetWindowBordered(window_, bordered ? SDL_TRUE : SDL_FALSE);
        SDL_SetWindowSize(window_, width, height);
        SDL_SetWindowPosition(window_, x, y);
    }
    void set_fullscreen(bool on) override {
        SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }
    void show() override { SDL_ShowWindow(window_); }
    void raise() override { SDL_RaiseWindow(window_); }
    bool has_focus() const override {
        return (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
    }
    // SDL keeps one cursor state for the whole process, so this affects its other windows too.
    void show_cursor(bool on) override { SDL_ShowCursor(on ? SDL_ENABLE : SDL_DISABLE); }
    // Answers only for Alt, Shift and Control, either side of the keyboard, from SDL's modifier
    // state. Any other key reads as not held.
    bool key_held(int vk) const override {
        const SDL_Keymod mods = SDL_GetModState();
        if (vk == VK_MENU) return (mods & KMOD_ALT) != 0;
        if (vk == VK_SHIFT) return (mods & KMOD_SHIFT) != 0;
        if (vk == VK_CONTROL) return (mods & KMOD_CTRL) != 0;
        return false;
    }

    // Copies a w by h picture into the texture and draws it scaled into the rectangle x, y, dw,
    // dh. The renderer is made on the first call, and the texture is made again only when the
    // picture's size changes. False means that one of them could not be made; the next call tries
    // again.
    bool present_pixels(const std::uint32_t* pixels, int w, int h, int stride, int x, int y, int dw,
                        int dh, bool smooth) override {
        if (!renderer_) {
            // The accelerated renderer where SDL has one: the software one spends 10-12 ms a
            // present scaling a 1024 x 768 window.
            renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
            if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
            if (!renderer_) return false;
        }
        if (!texture_ || texture_w_ != w || texture_h_ != h) {
            if (texture_) SDL_DestroyTexture(texture_);
            texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888,
                                         SDL_TEXTUREACCESS_STREAMING, w, h);
            if (!texture_) return false;
            texture_w_ = w;
            texture_h_ = h;
        }
        // Set on every present, since smooth may change while the texture stays the same.
        SDL_SetTextureScaleMode(texture_, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
        // The stride counts pixels and SDL wants bytes: a stride of 1024 becomes a pitch of 4096.
        SDL_UpdateTexture(texture_, nullptr, pixels, stride * 4);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        // Clearing to black fills whatever the target rectangle leaves uncovered, such as the bars
        // beside a narrower picture.
        SDL_RenderClear(renderer_);
        const SDL_Rect to{x, y, dw, dh};
        SDL_RenderCopy(renderer_, texture_, nullptr, &to);
        SDL_RenderPresent(renderer_);
        return true;
    }

    // Reads at the renderer's output size, which can differ from the size of the picture
    // presented. False before the first successful renderer creation; width and height are written
    // only on success, though the vector may already have been resized.
    bool read_pixels(std::vector<std::uint32_t>* pixels, int* width, int* height) override {
        if (!renderer_) return false;
        int w = 0, h = 0;
        if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0 || w <= 0 || h <= 0) return false;
        pixels->assign(std::size_t(w) * std::size_t(h), 0);
        if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, pixels->data(),
                                 w * 4) != 0)
            return false;
        // The top byte of this format carries no colour and may hold anything, so it is cleared to
        // make pixels comparable: 0xFF123456 becomes 0x123456.
        for (auto& p : *pixels) p &= 0xFFFFFF;
        *width = w;
        *height = h;
        return true;
    }

    void* native_handle() const override { return window_; }

private:
    // Turns one SDL event into a message. On false, out is left untouched and the event is simply
    // used up.
    bool translate(const SDL_Event& e, WindowMessage* out) {
        switch (e.type) {
            // Quit carries no window id, so the polling window takes it as its own close. Closing
            // the last SDL window can raise both a window close and a quit, so a caller may see
            // WM_CLOSE twice.
            case SDL_QUIT:
                *out = {WM_CLOSE, 0, 0};
                return true;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                if (e.key.windowID != id_) return false;
                const int vk = virtual_key_from_sdl(e.key.keysym.sym, e.key.keysym.scancode);
                if (vk == 0) return false;
                // Alt held, or F10, makes the system-key form (as the system sends them).
                const bool sys = (e.key.keysym.mod & KMOD_ALT) != 0 || vk == VK_F1 + 9;
                const bool down = e.type == SDL_KEYDOWN;
                out->message =
                    down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
                out->wparam = std::uintptr_t(vk);
                // Only two bits are filled in: 30 for a repeated key and 29 for Alt. Alt+F4 held
                // down until it repeats gives WM_SYSKEYDOWN with 0x60000000, while a first F10
                // without Alt gives WM_SYSKEYDOWN with 0.
                out->lparam = (e.key.repeat ? std::intptr_t(1) << 30 : 0) |
                              ((e.key.keysym.mod & KMOD_ALT) ? std::intptr_t(1) << 29 : 0);
                return true;
            }
            case SDL_WINDOWEVENT:
                if (e.window.windowID != id_) return false;
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_CLOSE:
                        *out = {WM_CLOSE, 0, 0};
                        return true;
                    case SDL_WINDOWEVENT_FOCUS_LOST:
                        *out = {WM_KILLFOCUS, 0, 0};
                        return true;
                    case SDL_WINDOWEVENT_FOCUS_GAINED:
                        *out = {WM_SETFOCUS, 0, 0};
                        return true;
                    // SDL sends this for changes made by the program as well as by the user.
                    // SDL_WINDOWEVENT_RESIZED accompanies it for the user's changes and is
                    // ignored, so a resize is not reported twice.
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                        *out = {WM_SIZE, 0, size_lparam(e.window.data1, e.window.data2)};
                        return true;
                    default:
                        return false;
                }
            default:
                return false;
        }
    }

    SDL_Window* window_;
    WindowKind kind_;
    Uint32 id_;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int texture_w_ = 0, texture_h_ = 0;
};

// The window starts hidden, so the caller can place it before calling show.
std::unique_ptr<Window> create_sdl_window(const WindowDesc& desc, std::string* error) {
    if (!sdl_video(error)) return nullptr;
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE;
    if (desc.kind == WindowKind::OpenGl) {
        flags |= SDL_WINDOW_OPENGL;
        // SDL reads the GL attributes while creating the window, so they must be set before
        // SDL_CreateWindow.
        prepare_gl_window_attributes(nullptr);  // a refusal shows when the context is made
    }
    if (desc.kind == WindowKind::Vulkan) flags |= SDL_WINDOW_VULKAN;
    SDL_Window* w =
        SDL_CreateWindow(desc.title.c_str(), desc.x, desc.y, desc.width, desc.height, flags);
    if (!w && desc.kind == WindowKind::Vulkan) {
        // SDL refuses the flag when it cannot load the Vulkan loader; the window is made
        // without it, and the back end's own start then fails and falls back.
        w = SDL_CreateWindow(desc.title.c_str(), desc.x, desc.y, desc.width, desc.height,
                             flags & ~Uint32(SDL_WINDOW_VULKAN));
    }
    if (!w) {
        if (error) *error = std::string("the window could not be created (") + SDL_GetError() + ")";
        return nullptr;
    }
    // The byte count is checked because SDL will read width * height * 4 bytes: a 32 x 32 icon
    // needs 4096. A smaller buffer means no icon, not a failed window.
    if (!desc.icon_rgba.empty() && desc.icon_width > 0 && desc.icon_height > 0 &&
        desc.icon_rgba.size() >= std::size_t(desc.icon_width) * desc.icon_height * 4) {
        // The surface borrows the icon bytes without copying or writing them, hence the
        // const_cast. SDL_SetWindowIcon takes its own copy, so the surface can be freed at once.
        SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
            const_cast<std::uint8_t*>(desc.icon_rgba.data()), desc.icon_width, desc.icon_height, 32,
            desc.icon_width * 4, SDL_PIXELFORMAT_RGBA32);
        if (icon) {
            SDL_SetWindowIcon(w, icon);
            SDL_FreeSurface(icon);
        }
    }
    return std::make_unique<SdlWindow>(w, desc.kind);
}

// The declining answer where there is one. The low four bits of the flags hold the button set:
// MB_YESNO with a warning icon is 0x34, which masks to 4 and gives IDNO.
int default_answer(unsigned flags) {
    switch (flags & 0xF) {
        case MB_OKCANCEL:
            return IDCANCEL;
        case MB_YESNO:
            return IDNO;
        default:
            return IDOK;
    }
}

// Shows a real box and waits for it. The button ids are the Windows answers themselves, so SDL's
// result needs no mapping. When shown comes back false, the return value means nothing and
// message_box replaces it.
int sdl_message_box(const Window* owner, const std::string& text, const std::string& caption,
                    unsigned flags, bool* shown) {
    SDL_MessageBoxButtonData buttons[2];
    int count = 0;
    switch (flags & 0xF) {
        case MB_OKCANCEL:
            buttons[0] = {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, IDOK, "OK"};
            buttons[1] = {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, IDCANCEL, "Cancel"};
            count = 2;
            break;
        case MB_YESNO:
            buttons[0] = {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, IDYES, "Yes"};
            buttons[1] = {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, IDNO, "No"};
            count = 2;
            break;
        default:
            buttons[0] = {
                SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                IDOK, "OK"};
            count = 1;
    }
    Uint32 kind = SDL_MESSAGEBOX_INFORMATION;
    if ((flags & 0xF0) == MB_ICONERROR) kind = SDL_MESSAGEBOX_ERROR;
    if ((flags & 0xF0) == MB_ICONWARNING) kind = SDL_MESSAGEBOX_WARNING;
    const SDL_MessageBoxData data{
        kind,
        owner ? static_cast<SDL_Window*>(owner->native_handle()) : nullptr,
        caption.c_str(),
        text.c_str(),
        count,
        buttons,
        nullptr};
    int chosen = 0;
    *shown = SDL_ShowMessageBox(&data, &chosen) == 0;
    // A negative id means the box was closed without a button.
    return chosen < 0 ? default_answer(flags) : chosen;
}

}  // namespace

// A window id has at most one tap: a new one replaces the old and an empty function removes it.
// The window's destructor removes it as well.
void detail::set_sdl_event_tap(Uint32 window_id, std::function<void(const SDL_Event&)> tap) {
    if (tap) {
        event_taps[window_id] = std::move(tap);
    } else {
        event_taps.erase(window_id);
    }
}

// An installed factory wins over null windows, and both win over SDL.
std::unique_ptr<Window> create_window(const WindowDesc& desc, std::string* error) {
    WindowFactory factory;
    bool null;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        factory = window_factory;
        null = null_windows;
    }
    // Called with the lock released, so a factory may itself use the functions here that take it.
    if (factory) return factory(desc, error);
    if (null) return std::make_unique<NullWindow>(desc);
    return create_sdl_window(desc, error);
}

void set_window_factory(WindowFactory factory) {
    std::lock_guard<std::mutex> hold(state_lock);
    window_factory = std::move(factory);
}

void use_null_windows(bool on) {
    std::lock_guard<std::mutex> hold(state_lock);
    null_windows = on;
}

int message_box(const Window* owner, const std::string& text, const std::string& caption,
                unsigned flags) {
    bool headless;
    int answer;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        headless = headless_boxes;
        answer = box_answer;
    }
    // A pending quit is used up by the next box, which returns 0 and is neither shown nor
    // recorded. The box after that behaves normally.
    if (quit_pending.exchange(false)) return 0;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        // Recorded before it is shown, so another thread can already find the box while this one
        // waits for an answer.
        boxes.push_back(ShownBox{caption, text, flags});
    }
    bool shown = false;
    int chosen = 0;
    if (!headless) chosen = sdl_message_box(owner, text, caption, flags, &shown);
    // Reached for headless boxes and also when SDL could not show one. The text goes to stderr,
    // and a prepared answer wins over the default: for MB_YESNO, IDYES if that was set, IDNO if 0.
    if (!shown) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
        chosen = answer != 0 ? answer : default_answer(flags);
    }
    return chosen;
}

void use_headless_message_boxes(bool on) {
    std::lock_guard<std::mutex> hold(state_lock);
    headless_boxes = on;
}

// The answer holds for every later unshown box until changed, and is not checked against the box's
// buttons. 0 goes back to the defaults.
void set_message_box_answer(int answer) {
    std::lock_guard<std::mutex> hold(state_lock);
    box_answer = answer;
}

// Returns a copy, oldest first. The record grows until clear_shown_message_boxes is called.
std::vector<ShownBox> shown_message_boxes() {
    std::lock_guard<std::mutex> hold(state_lock);
    return boxes;
}

void clear_shown_message_boxes() {
    std::lock_guard<std::mutex> hold(state_lock);
    boxes.clear();
}

// Posts do not add up: two before the next message box cancel only that one.
void post_quit() {
    quit_pending = true;
}
// Looks without using up the quit; only message_box clears it.
bool quit_posted() {
    return quit_pending.load();
}

std::vector<Monitor> monitors() {
    bool null;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        // A custom factory counts as null here too, so its windows get the made-up display and
        // SDL's video is not started.
        null = null_windows || window_factory != nullptr;
    }
    std::vector<Monitor> list;
    if (null) {
        list.push_back(Monitor{"Null display", Rect{0, 0, 1920, 1080}, 1920, 1080, 60, true});
        return list;
    }
    if (!sdl_video(nullptr)) return list;
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect r;
        // A display whose bounds cannot be read is left out of the list.
        if (SDL_GetDisplayBounds(i, &r) != 0) continue;
        Monitor m;
        const char* name = SDL_GetDisplayName(i);
        m.name = name ? name : "";
        // Right and bottom are exclusive: a 1280 wide display starting at x = 1920 runs from 1920
        // to 3200.
        m.rect = Rect{r.x, r.y, r.x + r.w, r.y + r.h};
        m.width = r.w;
        m.height = r.h;
        SDL_DisplayMode mode;
        if (SDL_GetCurrentDisplayMode(i, &mode) == 0) {
            m.width = mode.w;
            m.height = mode.h;
            // SDL gives 0 for an unknown rate; 1 is treated the same way, so callers need to test
            // only for 0.
            m.refresh_hz = mode.refresh_rate < 2 ? 0 : mode.refresh_rate;
        }
        m.primary = i == 0;
        list.push_back(m);
    }
    return list;
}

// SDL's display index, or 0 for a window without a native handle. SDL's negative error value is
// passed on as it is.
int window_display(const Window& window) {
    auto* w = static_cast<SDL_Window*>(window.native_handle());
    if (!w) return 0;
    return SDL_GetWindowDisplayIndex(w);
}

}  // namespace platform
