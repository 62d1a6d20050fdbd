// OpenGL contexts on an SDL2 window. The window must have been made for OpenGL after
// prepare_gl_window_attributes; SDL loads the GL library itself and hands out its entry points.

#include "platform/gl_context.h"
#include "platform/linux/gl_context_private.h"
#include "platform/window.h"

#include <SDL.h>

#include <atomic>

namespace platform {

namespace {

// Holds whether the last prepare_gl_window_attributes succeeded; create_sdl_gl_context refuses to
// work without it.
std::atomic<bool> g_attributes_set{false};

class SdlGlContext final : public GlContext {
public:
    SdlGlContext(SDL_Window* window, SDL_GLContext context) : window_(window), context_(context) {}
    ~SdlGlContext() override {
        // The context is released before it is deleted. The window is only borrowed: it is not
        // destroyed here and must outlive this object.
        SDL_GL_MakeCurrent(window_, nullptr);
        SDL_GL_DeleteContext(context_);
    }

    void* proc(const char* name) override { return SDL_GL_GetProcAddress(name); }
    // Fails (-1) where the driver cannot set it, for example under Xvfb.
    bool set_swap_interval(int interval) override { return SDL_GL_SetSwapInterval(interval) == 0; }
    void swap() override { SDL_GL_SwapWindow(window_); }
    bool headless() const override { return false; }
    void client_size(int* width, int* height) const override {
        // The size in pixels, which can be larger than the window's size in screen units on a
        // high-density display.
        SDL_GL_GetDrawableSize(window_, width, height);
    }

private:
    SDL_Window* window_;
    SDL_GLContext context_;
};

}  // namespace

// SDL keeps these attributes globally and reads them when a window or context is made, so they
// must be set before the window. The chain stops at the first failure, so SDL_GetError tells about
// that one.
bool prepare_gl_window_attributes(std::string* error) {
    const bool ok =
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0) == 0;
    g_attributes_set = ok;
    if (!ok && error) *error = SDL_GetError();
    return ok;
}

std::unique_ptr<GlContext> create_sdl_gl_context(Window* window, GlContext::Profile profile,
                                                 GlContext::Failure* failure, std::string* detail) {
    auto* sdl = static_cast<SDL_Window*>(window->native_handle());
    // SDL can only make a context on a window created with the OpenGL flag, so this is tested
    // before any attribute is touched.
    if (!sdl || !(SDL_GetWindowFlags(sdl) & SDL_WINDOW_OPENGL) || !g_attributes_set) {
        *failure = GlContext::Failure::PixelFormat;
        *detail = "the window was not made for OpenGL";
        return nullptr;
    }
    if (profile == GlContext::Profile::Default) {
        // SDL2's default context (compatibility profile); the 4.5 attributes come back for the
        // windows made next.
        SDL_GL_ResetAttributes();
        // The reset drops the 4.5 core request, and the buffer settings the window was made with
        // are given again so that the context matches it.
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    }
    SDL_GLContext context = SDL_GL_CreateContext(sdl);
    // Done before the result is tested, so the attributes come back whether or not the context was
    // made.
    if (profile == GlContext::Profile::Default) prepare_gl_window_attributes(nullptr);
    if (!context) {
        *failure = GlContext::Failure::Context;
        *detail = SDL_GetError();
        return nullptr;
    }
    if (SDL_GL_MakeCurrent(sdl, context) != 0) {
        // No SdlGlContext owns the context yet, so it has to be deleted here.
        SDL_GL_DeleteContext(context);
        *failure = GlContext::Failure::Context;
        *detail = SDL_GetError();
        return nullptr;
    }
    // From here the returned object owns the context, which is already current on the calling
    // thread.
    return std::make_unique<SdlGlContext>(sdl, context);
}

}  // namespace platform
