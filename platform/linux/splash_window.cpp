#include "platform/splash_window.h"

#include <SDL.h>

#include <algorithm>
#include <string>

namespace platform {

namespace {

/// Keeps the calling thread's OpenGL context current across SDL calls on the splash window: a
/// window surface may be made with a context of SDL's own, which would leave the game's OpenGL
/// back end drawing with no context of its own (or with none at all).
class KeepGlContext {
public:
    KeepGlContext() : window_(SDL_GL_GetCurrentWindow()), context_(SDL_GL_GetCurrentContext()) {}
    ~KeepGlContext() {
        if (context_ && SDL_GL_GetCurrentContext() != context_)
            SDL_GL_MakeCurrent(window_, context_);
    }
    KeepGlContext(const KeepGlContext&) = delete;
    KeepGlContext& operator=(const KeepGlContext&) = delete;

private:
    SDL_Window* window_;
    SDL_GLContext context_;
};

/// The splash's surface in plain memory: no renderer and no context of SDL's for a picture
/// painted a few times.
SDL_Surface* software_surface(SDL_Window* window) {
    const char* was = SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    const std::string before = was ? was : "";
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, was ? before.c_str() : nullptr);
    return surface;
}

class MemorySplash : public SplashWindow {
public:
    MemorySplash(int width, int height) : width_(width), height_(height) {}
    void size(int* width, int* height) const override {
        *width = width_;
        *height = height_;
    }
    void show_pixels(const std::uint8_t* bgra, int width, int height) override {
        picture_.assign(bgra, bgra + std::size_t(width) * std::size_t(height) * 4);
        picture_w_ = width;
        picture_h_ = height;
    }
    bool pixels(std::vector<std::uint8_t>* bgra, int* width, int* height) const override {
        if (picture_w_ == 0) return false;
        *bgra = picture_;
        *width = picture_w_;
        *height = picture_h_;
        return true;
    }

protected:
    int width_, height_;
    std::vector<std::uint8_t> picture_;
    int picture_w_ = 0, picture_h_ = 0;
};

class SdlSplash final : public MemorySplash {
public:
    SdlSplash(SDL_Window* window, SDL_Window* owner, int width, int height)
        : MemorySplash(width, height),
          window_(window),
          owner_(owner),
          id_(SDL_GetWindowID(window)) {
        SDL_AddEventWatch(&SdlSplash::watch, this);
        give_focus_back();
    }
    ~SdlSplash() override {
        SDL_DelEventWatch(&SdlSplash::watch, this);
        KeepGlContext keep;
        SDL_DestroyWindow(window_);
    }
    void show_pixels(const std::uint8_t* bgra, int width, int height) override {
        MemorySplash::show_pixels(bgra, width, height);
        paint();
    }

private:
    void paint() {
        KeepGlContext keep;
        SDL_Surface* surface = software_surface(window_);
        if (!surface || picture_w_ == 0) return;
        const int w = std::min(picture_w_, surface->w), h = std::min(picture_h_, surface->h);
        // Blue, green, red, alpha bytes are ARGB8888 words on this machine.
        SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, picture_.data(), picture_w_ * 4,
                          surface->format->format, surface->pixels, surface->pitch);
        SDL_UpdateWindowSurface(window_);
    }
    // Without a window manager every window shown takes the keyboard: hand it back.
    void give_focus_back() {
        if (owner_ && (SDL_GetWindowFlags(owner_) & SDL_WINDOW_SHOWN))
            SDL_SetWindowInputFocus(owner_);
    }
    static int watch(void* self, SDL_Event* e) {
        auto* s = static_cast<SdlSplash*>(self);
        if (e->type != SDL_WINDOWEVENT || e->window.windowID != s->id_) return 0;
        if (e->window.event == SDL_WINDOWEVENT_EXPOSED) s->paint();
        if (e->window.event == SDL_WINDOWEVENT_FOCUS_GAINED) s->give_focus_back();
        return 0;
    }

    SDL_Window* window_;
    SDL_Window* owner_;
    Uint32 id_;
};

}  // namespace

std::unique_ptr<SplashWindow> create_splash_window(Window* owner, std::string* error) {
    int w = 0, h = 0;
    if (owner) owner->client_size(&w, &h);
    auto* sdl_owner = owner ? static_cast<SDL_Window*>(owner->native_handle()) : nullptr;
    if (!sdl_owner) return std::make_unique<MemorySplash>(w, h);
    int x = 0, y = 0;
    SDL_GetWindowPosition(sdl_owner, &x, &y);
    KeepGlContext keep;
    SDL_Window* window = SDL_CreateWindow(
        "", x, y, w, h, SDL_WINDOW_TOOLTIP | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SKIP_TASKBAR);
    if (!window) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    return std::make_unique<SdlSplash>(window, sdl_owner, w, h);
}

}  // namespace platform
