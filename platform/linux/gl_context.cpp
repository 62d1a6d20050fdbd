// OpenGL contexts without a window: EGL on the surfaceless platform. EGL is opened at run time
// (nothing links against it), and every GL entry point comes from eglGetProcAddress.

#include "platform/gl_context.h"

#include "platform/linux/gl_context_private.h"
#include "platform/window.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <cstring>
#include <dlfcn.h>

namespace platform {

namespace {

// Opened once, on first use, and never closed; a failed dlopen is remembered too, so later calls
// answer null without another try.
void* egl_library() {
    static void* handle = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// A given lookup is the only source: a name it answers with null stays null and is not tried in
// the real library.
template <typename F>
F egl_function(const GlContext::Lookup& lookup, const char* name) {
    return reinterpret_cast<F>(lookup ? lookup(name) : GlContext::egl_symbol(name));
}

// The context used when there is no native window. open must succeed before proc is called, since
// proc uses get_proc_ unchecked; after a failed open the object is only good for destruction,
// which frees a context that open had already created.
class EglContext final : public GlContext {
public:
    // eglMakeCurrent acts on the calling thread, and a context that is still current is not
    // destroyed until it is released, so the release comes first. The checks let this run after an
    // open that failed at any point.
    ~EglContext() override {
        if (display_ != EGL_NO_DISPLAY && make_current_) {
            make_current_(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (context_ != EGL_NO_CONTEXT && destroy_context_)
                destroy_context_(display_, context_);
        }
    }

    bool open(const Lookup& lookup, Profile profile, Failure* failure, std::string* detail) {
        get_proc_ = egl_function<PFNEGLGETPROCADDRESSPROC>(lookup, "eglGetProcAddress");
        auto get_display =
            egl_function<PFNEGLGETPLATFORMDISPLAYEXTPROC>(lookup, "eglGetPlatformDisplayEXT");
        // This is an extension function, which libEGL need not export; eglGetProcAddress is then
        // the way to reach it.
        if (!get_display && get_proc_) {
            get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
                get_proc_("eglGetPlatformDisplayEXT"));
        }
        auto initialize = egl_function<PFNEGLINITIALIZEPROC>(lookup, "eglInitialize");
        auto query_string = egl_function<PFNEGLQUERYSTRINGPROC>(lookup, "eglQueryString");
        auto bind_api = egl_function<PFNEGLBINDAPIPROC>(lookup, "eglBindAPI");
        auto create_context = egl_function<PFNEGLCREATECONTEXTPROC>(lookup, "eglCreateContext");
        make_current_ = egl_function<PFNEGLMAKECURRENTPROC>(lookup, "eglMakeCurrent");
        destroy_context_ = egl_function<PFNEGLDESTROYCONTEXTPROC>(lookup, "eglDestroyContext");
        if (!get_proc_ || !get_display || !initialize || !query_string || !bind_api ||
            !create_context || !make_current_ || !destroy_context_) {
            *failure = Failure::PixelFormat;
            *detail = "EGL is not available";
            return false;
        }
        display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display_ == EGL_NO_DISPLAY || !initialize(display_, &major, &minor)) {
            // Back to no display, so the destructor makes no EGL calls on one that was not
            // initialised.
            display_ = EGL_NO_DISPLAY;
            *failure = Failure::PixelFormat;
            *detail = "no surfaceless EGL display";
            return false;
        }
        const char* extensions = query_string(display_, EGL_EXTENSIONS);
        // The two extensions allow what follows: creating a context with EGL_NO_CONFIG_KHR and
        // making it current with EGL_NO_SURFACE. eglBindAPI must come before eglCreateContext, as
        // EGL otherwise makes OpenGL ES contexts.
        if (!extensions || !std::strstr(extensions, "EGL_KHR_no_config_context") ||
            !std::strstr(extensions, "EGL_KHR_surfaceless_context") || !bind_api(EGL_OPENGL_API)) {
            *failure = Failure::PixelFormat;
            *detail = "EGL cannot make a context without a configuration";
            return false;
        }
        // Pairs of name and value, ended by EGL_NONE, asking for a 4.5 core context. The list
        // after it has no pairs and leaves version and profile to EGL.
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     4,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     5,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
        const EGLint default_attributes[] = {EGL_NONE};
        context_ = create_context(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT,
                                  profile == Profile::Core45 ? attributes : default_attributes);
        // Success leaves the context current on the calling thread. If only the second call fails,
        // context_ is already set and the destructor frees it.
        if (context_ == EGL_NO_CONTEXT ||
            !make_current_(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
            *failure = Failure::Context;
            *detail = "EGL refused the 4.5 core context";
            return false;
        }
        return true;
    }

    void* proc(const char* name) override { return reinterpret_cast<void*>(get_proc_(name)); }
    bool set_swap_interval(int /*interval*/) override { return false; }
    void swap() override {}
    bool headless() const override { return true; }
    void client_size(int* width, int* height) const override {
        *width = 1;
        *height = 1;
    }

private:
    PFNEGLGETPROCADDRESSPROC get_proc_ = nullptr;
    PFNEGLMAKECURRENTPROC make_current_ = nullptr;
    PFNEGLDESTROYCONTEXTPROC destroy_context_ = nullptr;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};

}  // namespace

void* GlContext::egl_symbol(const char* name) {
    void* lib = egl_library();
    return lib ? dlsym(lib, name) : nullptr;
}

// Needs no GlContext object and ignores any lookup given to create: eglGetProcAddress comes from
// the real library and is fetched once.
void* GlContext::current_proc(const char* name) {
    static auto get_proc =
        reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(egl_symbol("eglGetProcAddress"));
    return get_proc ? reinterpret_cast<void*>(get_proc(name)) : nullptr;
}

std::unique_ptr<GlContext> GlContext::create(Window* window, Failure* failure, std::string* detail,
                                             const Lookup& lookup) {
    return create(window, Profile::Core45, failure, detail, lookup);
}

// Uses lookup only for the context without a window; the SDL2 path does not receive it.
std::unique_ptr<GlContext> GlContext::create(Window* window, Profile profile, Failure* failure,
                                             std::string* detail, const Lookup& lookup) {
    Failure ignored_failure;
    std::string ignored_detail;
    // Null arguments are pointed at locals, so the code below can write through both without
    // checking.
    if (!failure) failure = &ignored_failure;
    if (!detail) detail = &ignored_detail;
    *failure = Failure::None;
    // A window of the system's own gets SDL2's context; without one (or on the null window of
    // headless runs) the context has no surface at all.
    if (window && window->native_handle())
        return create_sdl_gl_context(window, profile, failure, detail);
    auto context = std::make_unique<EglContext>();
    if (!context->open(lookup, profile, failure, detail)) return nullptr;
    return context;
}

}  // namespace platform
