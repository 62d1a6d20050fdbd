#pragma once
// An OpenGL 4.5 core context for the video back end. On a window it is SDL2's; without one it is
// EGL on Mesa's surfaceless platform (tests and CI), where nothing is shown and the swap does
// nothing. GL functions, the 1.1 set too, are found through `proc`: no GL library is linked.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class Window;

class GlContext {
public:
    /// Why a context could not be made.
    enum class Failure {
        None,
        PixelFormat,  ///< no display, no configuration or attributes refused
        Context,      ///< the 4.5 core context itself
    };
    /// Entry points of the window system (EGL) by name. Tests pass their own to make a step
    /// fail; `egl_symbol` is the real one.
    using Lookup = std::function<void*(const char* name)>;

    /// What the context is made for: the video back end's 4.5 core context, or the system's
    /// default context (compatibility profile, any version) that the launcher's "#version 130"
    /// shaders run on.
    enum class Profile { Core45, Default };

    /// Makes a context on `window` and makes it current on this thread. Without a window, or on
    /// a window that has no system window behind it (the null window), the context is headless.
    static std::unique_ptr<GlContext> create(Window* window, Failure* failure, std::string* detail,
                                             const Lookup& lookup = {});
    /// The same with a profile. A window's context is SDL2's for Profile::Default only.
    static std::unique_ptr<GlContext> create(Window* window, Profile profile, Failure* failure,
                                             std::string* detail, const Lookup& lookup = {});
    /// The real EGL library's entry point of that name (null when missing).
    static void* egl_symbol(const char* name);
    /// A GL function for whatever context is current on this thread, made by any of these
    /// (the system's dispatch serves both kinds); null when the driver has none.
    static void* current_proc(const char* name);

    virtual ~GlContext() = default;

    /// A GL function's entry point, null when the driver has none.
    virtual void* proc(const char* name) = 0;
    /// The swap interval (1: wait for the display); false when the driver cannot set it.
    virtual bool set_swap_interval(int interval) = 0;
    /// Shows what was drawn into the window's framebuffer (headless: nothing).
    virtual void swap() = 0;
    /// No window: the back end draws its window picture into a framebuffer object of its own.
    virtual bool headless() const = 0;
    /// The window's client size in pixels (headless: 1 x 1).
    virtual void client_size(int* width, int* height) const = 0;
};

/// Sets the attributes an OpenGL window needs (4.5 core, double buffered, 8-bit colour, no
/// depth or stencil); called before a window is made for OpenGL. False with SDL's reason.
bool prepare_gl_window_attributes(std::string* error);

}  // namespace platform
