// The CPU reference rasterizer: what the board's polygon hardware covers, pixel by pixel.
//
// A quad is walked row by row between two chains of edges (forward and backward in corner
// order from the top corner to the bottom corner). Floating point serves once per row; the
// spans step their texture coordinates in 16.16 fixed point. The span loops are instantiated
// per drawing mode and shadow flag and picked from a table once per polygon.

#include "board/video/board_video.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

struct Corner {
    float x, y, u, v;
};

// One edge of a chain, described from its upper end.
struct Edge {
    float x0, y0, u0, v0;
    float dxdy, dudy, dvdy;
    float y_low;  // the lower end's y
};

struct Chain {
    Edge edges[3];
    int count = 0;
    int at = 0;
};

// Rounds with .5 going down, as the hardware's row and span ends do. Values far outside the
// page (long, nearly flat edges) are held where they still clip to nothing.
int round_half_down(float a) {
    a = std::clamp(a, -1.0e9f, 1.0e9f);
    const float f = std::floor(a);
    const int i = static_cast<int>(f);
    return a - f > 0.5f ? i + 1 : i;
}

// 16.16 values far out of range saturate instead of overflowing the conversion.
std::int32_t to_fixed(float f) {
    if (!(f > -2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

void add_edge(Chain* chain, const Corner& a, const Corner& b) {
    if (a.y == b.y) return;
    const Corner& up = a.y < b.y ? a : b;
    const Corner& low = a.y < b.y ? b : a;
    const float dy = low.y - up.y;
    Edge& e = chain->edges[chain->count++];
    e.x0 = up.x;
    e.y0 = up.y;
    e.u0 = up.u;
    e.v0 = up.v;
    e.dxdy = (low.x - up.x) / dy;
    e.dudy = (low.u - up.u) / dy;
    e.dvdy = (low.v - up.v) / dy;
    e.y_low = low.y;
}

const Edge& edge_at(Chain* chain, float y) {
    while (chain->at + 1 < chain->count && y > chain->edges[chain->at].y_low) ++chain->at;
    return chain->edges[chain->at];
}

// Texels of one command: addresses relative to the texture base; anything above `limit`
// (compared unsigned, so negative addresses too) reads 0.
struct Texels {
    const std::uint8_t* base;
    std::uint32_t limit;
    std::uint32_t base_offset;

    std::uint8_t at(std::int32_t address) const {
        return static_cast<std::uint32_t>(address) > limit ? 0 : base[address];
    }
};

// One row's span: the first pixel and the end (excluded), texture coordinates in 16.16 fixed
// point so the loops step them without floats.
struct RasterSpan {
    std::uint16_t* line;
    int x, end, row;
    std::uint32_t u, v, du, dv;  // 16.16, stepped with wrap-around
    Texels texels;
    std::uint16_t palette;
    std::uint16_t colour;
};

inline std::int32_t texel_address(std::uint32_t u, std::uint32_t v) {
    return (static_cast<std::int32_t>(u) >> 16) + ((static_cast<std::int32_t>(v) >> 8) & 0xFF00);
}

// Kind: 0 every texel, 2 texel 0 see-through, 3 the non-zero texels in one colour.
template <int Kind, bool Shadow>
void draw_textured_span(const RasterSpan& s) {
    int x = s.x;
    std::uint32_t u = s.u, v = s.v;
    if (Shadow && ((x ^ s.row) & 1)) {
        ++x;
        u += s.du;
        v += s.dv;
    }
    constexpr int step = Shadow ? 2 : 1;
    const std::uint32_t du = Shadow ? s.du * 2 : s.du;
    const std::uint32_t dv = Shadow ? s.dv * 2 : s.dv;
    std::uint16_t* line = s.line;
    const std::uint8_t* tex = s.texels.base;
    const std::uint32_t limit = s.texels.limit;
    for (; x < s.end; x += step, u += du, v += dv) {
        const std::uint32_t a = static_cast<std::uint32_t>(texel_address(u, v));
        const std::uint8_t t = a > limit ? 0 : tex[a];
        if constexpr (Kind == 0) {
            line[x] = static_cast<std::uint16_t>(s.palette + t);
        } else {
            // Rewriting the old value under a mask keeps the loop free of branches on the texel.
            const std::uint16_t keep = static_cast<std::uint16_t>((t != 0) - 1);
            const std::uint16_t value =
                Kind == 2 ? static_cast<std::uint16_t>(s.palette + t) : s.colour;
            line[x] = static_cast<std::uint16_t>((line[x] & keep) | (value & ~keep));
        }
    }
}

template <bool Shadow>
void flat_span(const RasterSpan& s) {
    int x = s.x;
    if (Shadow && ((x ^ s.row) & 1)) ++x;
    constexpr int step = Shadow ? 2 : 1;
    for (; x < s.end; x += step) s.line[x] = s.colour;
}

using SpanFn = void (*)(const RasterSpan&);

// Indexed by the mode bits (flags >> 10 & 3) and the shadow bit; mode 1 (flat) never reaches
// the textured table.
constexpr SpanFn kTexturedSpans[4][2] = {
    {&draw_textured_span<0, false>, &draw_textured_span<0, true>},
    {nullptr, nullptr},
    {&draw_textured_span<2, false>, &draw_textured_span<2, true>},
    {&draw_textured_span<3, false>, &draw_textured_span<3, true>},
};
constexpr SpanFn kFlatSpans[2] = {&flat_span<false>, &flat_span<true>};

void trace_pixel(const PolygonCommand& cmd, const VideoMemory& memory, const RasterSpan& s,
                 const PixelTrace& trace) {
    if (trace.y != s.row || trace.x < s.x || trace.x >= s.end) return;
    const bool shadow = cmd.flags() & PolygonCommand::kShadow;
    int first = s.x;
    if (shadow && ((first ^ s.row) & 1)) ++first;
    if (trace.x < first || (shadow && ((trace.x - first) & 1))) return;
    const std::uint32_t steps = static_cast<std::uint32_t>(trace.x - s.x);
    const std::uint32_t u = s.u + steps * s.du;
    const std::uint32_t v = s.v + steps * s.dv;
    const std::int32_t address = texel_address(u, v);
    const std::uint8_t texel = s.texels.at(address);
    const std::uint32_t rgb = memory.palette_rgb && memory.palette_entries >= kPaletteEntries
                                  ? memory.palette_rgb[(s.palette + texel) & 0x7FFF]
                                  : 0;
    std::fprintf(stderr,
                 "PIX f%llu flags=%04X pal=%04X tex=%04X u=%d v=%d texel=%06X index=%02X rgb=%06X "
                 " row:",
                 static_cast<unsigned long long>(trace.frame), cmd.flags(), cmd.palette(),
                 cmd.texture(), static_cast<std::int32_t>(u) >> 16,
                 static_cast<std::int32_t>(v) >> 16,
                 static_cast<unsigned>(s.texels.base_offset + static_cast<std::uint32_t>(address)),
                 texel, rgb);
    for (int d = -3; d <= 3; ++d) std::fprintf(stderr, " %02X", s.texels.at(address + d));
    std::fprintf(stderr, "  quad (%d,%d)(%d,%d)(%d,%d)(%d,%d)\n", cmd.x(0), cmd.y(0), cmd.x(1),
                 cmd.y(1), cmd.x(2), cmd.y(2), cmd.x(3), cmd.y(3));
}

// What a quad's walk needs beyond its corners: the page, the span loop picked for its mode,
// the span fields every row shares, and the pixel to trace.
struct RasterContext {
    const PolygonCommand& cmd;
    const VideoMemory& memory;
    std::uint16_t* page;
    SpanFn span;
    RasterSpan shared;
    const PixelTrace* trace;
};

// Rows from the top corner to the bottom one between the forward and backward chains of
// edges; the textured walk also carries u and v down the edges and across the span.
template <bool Textured>
void walk_rows(const Corner c[4], int max_x, int max_y, RasterContext& context) {
    int top = 0, bottom = 0;
    for (int k = 1; k < 4; ++k) {
        if (c[k].y < c[top].y) top = k;
        if (c[k].y > c[bottom].y) bottom = k;
    }
    const int first_row = std::max(round_half_down(c[top].y), 0);
    const int end_row = std::min(round_half_down(c[bottom].y), max_y);
    if (first_row >= end_row) return;

    Chain forward, backward;
    for (int k = top; k != bottom; k = (k + 1) & 3) add_edge(&forward, c[k], c[(k + 1) & 3]);
    for (int k = top; k != bottom; k = (k + 3) & 3) add_edge(&backward, c[k], c[(k + 3) & 3]);
    // Rows exist only when the bottom lies below the top, and then each chain descends.
    assert(forward.count > 0 && backward.count > 0);

    RasterSpan s = context.shared;
    const PixelTrace* trace = context.trace;
    const bool tracing = Textured && trace && trace->x >= 0;
    for (int row = first_row; row < end_row; ++row) {
        const float y = static_cast<float>(row) + 0.5f;
        const Edge& ea = edge_at(&forward, y);
        const Edge& eb = edge_at(&backward, y);
        const float xa = ea.x0 + (y - ea.y0) * ea.dxdy;
        const float xb = eb.x0 + (y - eb.y0) * eb.dxdy;
        const int ra = round_half_down(xa), rb = round_half_down(xb);
        const int start = std::max(std::min(ra, rb), 0);
        const int end = std::min(std::max(ra, rb), max_x);
        if (start >= end) continue;
        s.line = context.page + row * kVramPitch;
        s.x = start;
        s.end = end;
        s.row = row;
        if constexpr (Textured) {
            const float ua = ea.u0 + (y - ea.y0) * ea.dudy;
            const float va = ea.v0 + (y - ea.y0) * ea.dvdy;
            const float ub = eb.u0 + (y - eb.y0) * eb.dudy;
            const float vb = eb.v0 + (y - eb.y0) * eb.dvdy;
            const float dudx = (ub - ua) / (xb - xa);
            const float dvdx = (vb - va) / (xb - xa);
            const float lead = static_cast<float>(start) + 0.5f - xa;
            s.u = static_cast<std::uint32_t>(to_fixed(ua + lead * dudx));
            s.v = static_cast<std::uint32_t>(to_fixed(va + lead * dvdx));
            s.du = static_cast<std::uint32_t>(to_fixed(dudx));
            s.dv = static_cast<std::uint32_t>(to_fixed(dvdx));
        }
        context.span(s);
        if (tracing) trace_pixel(context.cmd, context.memory, s, *trace);
    }
}

/// Scan conversion of a textured quad: one draw_textured_span per row.
void raster_textured(const Corner corners[4], int max_x, int max_y, RasterContext& context) {
    walk_rows<true>(corners, max_x, max_y, context);
}

/// Scan conversion of a single-colour quad: the same rows and spans without u and v.
void raster_flat(const Corner corners[4], int max_x, int max_y, RasterContext& context) {
    walk_rows<false>(corners, max_x, max_y, context);
}

}  // namespace

void fill_rule_nudge(const PolygonCommand& cmd, float dx[4], float dy[4]) {
    int ix[4], iy[4];
    for (int k = 0; k < 4; ++k) {
        ix[k] = cmd.x(k);
        iy[k] = cmd.y(k);
        dx[k] = 0.0f;
        dy[k] = 0.0f;
    }
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) {
            const int a = (k + j) & 3, b = (k + j + 1) & 3;
            if (ix[a] == ix[b] && iy[a] == iy[b]) continue;
            const bool down = iy[b] > iy[a] || (iy[b] == iy[a] && ix[a] > ix[b]);
            const bool left = ix[a] > ix[b] || (ix[a] == ix[b] && iy[a] > iy[b]);
            if (down) dx[k] = 0.001f;
            if (left) dy[k] = 0.001f;
            break;
        }
    }
}

void raster_polygon(const PolygonCommand& cmd, const VideoMemory& memory, RasterClip clip,
                    const PixelTrace* trace) {
    assert(memory.vram && memory.vram_entries >= kVramEntries);
    const int width = std::clamp(clip.width, 0, kVramPitch);
    const int height = std::clamp(clip.height, 0, 512);

    // Pixel centres, then the nudges that make the right and bottom points inclusive.
    Corner c[4];
    float nudge_x[4], nudge_y[4];
    fill_rule_nudge(cmd, nudge_x, nudge_y);
    for (int k = 0; k < 4; ++k) {
        c[k] = {static_cast<float>(cmd.x(k)) + 0.5f + nudge_x[k],
                static_cast<float>(cmd.y(k)) + 0.5f + nudge_y[k], 0.0f, 0.0f};
    }

    const std::uint16_t flags = cmd.flags();
    const bool shadow = flags & PolygonCommand::kShadow;
    const int mode = (flags & PolygonCommand::kModeBits) >> 10;
    const bool textured = cmd.textured() && mode != 1;

    RasterSpan s{};
    s.palette = cmd.palette();
    s.colour = static_cast<std::uint16_t>(cmd.palette() + (flags & 0xFF));
    std::uint16_t* page = memory.vram + (cmd.page ? kVramPageEntries : 0);
    SpanFn span = kFlatSpans[shadow];

    static const std::uint8_t kNoTexels[1] = {0};
    if (textured) {
        span = kTexturedSpans[mode][shadow];
        for (int k = 0; k < 4; ++k) {
            c[k].u = static_cast<float>(cmd.u(k) * 65536 + 32768);
            c[k].v = static_cast<float>(cmd.v(k) * 65536 + 32768);
        }
        // Only bits 0-13 of the base are wired: the strip always starts inside texture RAM.
        const std::uint32_t base_offset = (cmd.texture() & 0x3FFFu) * 256u;
        const std::size_t bytes = std::min<std::size_t>(memory.texture_bytes, 0xFFFFFFFFu);
        if (memory.texture_ram && base_offset < bytes) {
            s.texels = {memory.texture_ram + base_offset,
                        static_cast<std::uint32_t>(bytes - 1 - base_offset), base_offset};
        } else {
            s.texels = {kNoTexels, 0, base_offset};
        }
    }

    RasterContext context{cmd, memory, page, span, s, trace};
    if (textured)
        raster_textured(c, width, height, context);
    else
        raster_flat(c, width, height, context);
}
