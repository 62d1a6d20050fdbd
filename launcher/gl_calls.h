#pragma once
// The few GL calls the launcher makes itself (textures, the headless frame buffer, read-back),
// found by name for the current context.

#include <cstdint>

namespace launcher_gl {

using u32 = std::uint32_t;

struct Calls {
    void (*GenTextures)(int, u32*) = nullptr;
    void (*DeleteTextures)(int, const u32*) = nullptr;
    void (*BindTexture)(u32, u32) = nullptr;
    void (*TexParameteri)(u32, u32, int) = nullptr;
    void (*TexImage2D)(u32, int, int, int, int, int, u32, u32, const void*) = nullptr;
    void (*PixelStorei)(u32, int) = nullptr;
    void (*Viewport)(int, int, int, int) = nullptr;
    void (*ClearColor)(float, float, float, float) = nullptr;
    void (*Clear)(u32) = nullptr;
    void (*ReadPixels)(int, int, int, int, u32, u32, void*) = nullptr;
    void (*GenFramebuffers)(int, u32*) = nullptr;
    void (*DeleteFramebuffers)(int, const u32*) = nullptr;
    void (*BindFramebuffer)(u32, u32) = nullptr;
    void (*FramebufferTexture2D)(u32, u32, u32, u32, int) = nullptr;
    void (*Finish)() = nullptr;
};

/// The calls of the current context; null members when the driver lacks them.
const Calls& calls();

inline constexpr u32 TEXTURE_2D = 0x0DE1, TEXTURE_MIN_FILTER = 0x2801, TEXTURE_MAG_FILTER = 0x2800,
                     TEXTURE_WRAP_S = 0x2802, TEXTURE_WRAP_T = 0x2803, LINEAR = 0x2601,
                     CLAMP_TO_EDGE = 0x812F, RGBA = 0x1908, RGBA8 = 0x8058, UNSIGNED_BYTE = 0x1401,
                     UNPACK_ALIGNMENT = 0x0CF5, PACK_ALIGNMENT = 0x0D05, COLOR_BUFFER_BIT = 0x4000,
                     FRAMEBUFFER = 0x8D40, COLOR_ATTACHMENT0 = 0x8CE0;

/// An offscreen colour target of w x h (the null window has no frame buffer of its own).
class Target {
public:
    ~Target();
    bool resize(int w, int h);
    void bind() const;
    int width() const { return w_; }
    int height() const { return h_; }

private:
    u32 fbo_ = 0, texture_ = 0;
    int w_ = 0, h_ = 0;
};

/// The bound frame buffer's w x h pixels as RGBA rows top down.
bool read_rgba(int w, int h, std::uint8_t* out);

}  // namespace launcher_gl
