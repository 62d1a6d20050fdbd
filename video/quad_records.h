#pragma once
// The records the board hands to the video back ends: the quads they draw and the run list that
// orders them. Both are read unchanged by the shaders and the back ends' vertex layouts.

#include <cstddef>
#include <cstdint>

/// One polygon as the video back ends draw it: the per-instance vertex data of one quad, read
/// unchanged by the shaders, so every offset is part of the back ends' interface.
struct GpuQuad {
    struct Point {
        float x;
        float y;
    };
    /// Corners in pixels of the (wide) page; the 512-pixel picture starts at the HUD margin.
    Point p[4];
    /// Texture coordinates in texels (command byte + 0.5).
    Point t[4];
    /// Bits 0-15 the command's flags word; bits 16-31 the first texel of the cut-out window.
    std::uint32_t flags;
    /// Bits 0-15 the palette word; bits 16-31 the last texel of the cut-out window (0: none).
    std::uint32_t palette;
    /// Bits 0-15 the texture base row; bit 16 a checkerboard picture, bit 17 the parity of its
    /// solid texels, bits 18-25 their value; bits 30-31 the texture pack's scale.
    std::uint32_t texture;
    /// 0, or the texture replacement (layer + 1, row offset + 16384, key-by-texel); the back ends
    /// write a quad's place here in the copies they draw into depth.
    std::uint32_t edge;
    /// Per corner the perspective weight times the fade, or the raw corner depths of a car part,
    /// or a depth plane for groups drawn by depth; all 0 when the polygon has none.
    float zp[4];
};
static_assert(sizeof(GpuQuad) == 96);
static_assert(offsetof(GpuQuad, p) == 0);
static_assert(offsetof(GpuQuad, p) + 2 * sizeof(GpuQuad::Point) == 16);
static_assert(offsetof(GpuQuad, t) == 32);
static_assert(offsetof(GpuQuad, t) + 2 * sizeof(GpuQuad::Point) == 48);
static_assert(offsetof(GpuQuad, flags) == 64);
static_assert(offsetof(GpuQuad, palette) == 68);
static_assert(offsetof(GpuQuad, texture) == 72);
static_assert(offsetof(GpuQuad, edge) == 76);
static_assert(offsetof(GpuQuad, zp) == 80);

/// One entry of the board's run list, in drawing order. kind 0 ordinary quads and 3 a
/// scene-depth object group index the 3D list, 1 the shadow list, 2 the car-part list; `extra`
/// is the object key of kinds 2 and 3.
struct QuadRun {
    std::int32_t kind;
    std::int32_t first;
    std::int32_t count;
    std::uint32_t extra;
};
static_assert(sizeof(QuadRun) == 16);
static_assert(offsetof(QuadRun, kind) == 0);
static_assert(offsetof(QuadRun, first) == 4);
static_assert(offsetof(QuadRun, count) == 8);
static_assert(offsetof(QuadRun, extra) == 12);
