/*
 * Finds the GL functions by name and builds an offscreen colour target and a pixel read-back on
 * them. Everything goes through the one table that calls() fills, and code checks a pointer for
 * null before relying on that part of GL. A Target has nothing to bind until resize() has
 * succeeded, and read_rgba() reads whichever frame buffer is bound at that moment.
 */
#include "launcher/gl_calls.h"

#include "platform/platform.h"

#include <cstring>
#include <vector>

namespace launcher_gl {

namespace {
template <typename F>
void find(F& f, const char* name) {
    f = reinterpret_cast<F>(platform::GlContext::current_proc(name));
}
}  // namespace

const Calls& calls() {
    static Calls c;
    // GenTextures doubles as the "already filled" mark: while it is null every call searches
    // again, so an early call that found nothing does not leave the table empty for good.
    if (!c.GenTextures) {
        find(c.GenTextures, "glGenTextures");
        find(c.DeleteTextures, "glDeleteTextures");
        find(c.BindTexture, "glBindTexture");
        find(c.TexParameteri, "glTexParameteri");
        find(c.TexImage2D, "glTexImage2D");
        find(c.PixelStorei, "glPixelStorei");
        find(c.Viewport, "glViewport");
        find(c.ClearColor, "glClearColor");
        find(c.Clear, "glClear");
        find(c.ReadPixels, "glReadPixels");
        find(c.GenFramebuffers, "glGenFramebuffers");
        find(c.DeleteFramebuffers, "glDeleteFramebuffers");
        find(c.BindFramebuffer, "glBindFramebuffer");
        find(c.FramebufferTexture2D, "glFramebufferTexture2D");
        find(c.Finish, "glFinish");
    }
    return c;
}

// The names belong to a GL context, which must still be current here.
Target::~Target() {
    const Calls& c = calls();
    if (fbo_ && c.DeleteFramebuffers) c.DeleteFramebuffers(1, &fbo_);
    if (texture_ && c.DeleteTextures) c.DeleteTextures(1, &texture_);
}

bool Target::resize(int w, int h) {
    const Calls& c = calls();
    if (!c.GenFramebuffers || !c.GenTextures) return false;
    // An unchanged size returns before anything is bound, so callers still need bind(). A new size
    // keeps both names and only replaces the texture's storage.
    if (w == w_ && h == h_ && fbo_) return true;
    if (!texture_) c.GenTextures(1, &texture_);
    if (!fbo_) c.GenFramebuffers(1, &fbo_);
    c.BindTexture(TEXTURE_2D, texture_);
    // The null pointer reserves storage without filling it; the pixels are undefined until
    // something is drawn or cleared.
    c.TexImage2D(TEXTURE_2D, 0, int(RGBA8), w, h, 0, RGBA, UNSIGNED_BYTE, nullptr);
    c.TexParameteri(TEXTURE_2D, TEXTURE_MIN_FILTER, int(LINEAR));
    c.TexParameteri(TEXTURE_2D, TEXTURE_MAG_FILTER, int(LINEAR));
    c.BindFramebuffer(FRAMEBUFFER, fbo_);
    c.FramebufferTexture2D(FRAMEBUFFER, COLOR_ATTACHMENT0, TEXTURE_2D, texture_, 0);
    w_ = w;
    h_ = h;
    return true;
}

void Target::bind() const {
    if (fbo_) calls().BindFramebuffer(FRAMEBUFFER, fbo_);
}

bool read_rgba(int w, int h, std::uint8_t* out) {
    const Calls& c = calls();
    if (!c.ReadPixels || w <= 0 || h <= 0) return false;
    std::vector<std::uint8_t> rows(std::size_t(w) * std::size_t(h) * 4);
    c.PixelStorei(PACK_ALIGNMENT, 1);
    c.ReadPixels(0, 0, w, h, RGBA, UNSIGNED_BYTE, rows.data());
    const std::size_t stride = std::size_t(w) * 4;
    // GL delivers the bottom row first, so the rows are turned over: with h = 3, output row 0
    // comes from row 2. `out` must hold w * h * 4 bytes.
    for (int y = 0; y < h; ++y)
        std::memcpy(out + std::size_t(y) * stride, rows.data() + std::size_t(h - 1 - y) * stride,
                    stride);
    return true;
}

}  // namespace launcher_gl
