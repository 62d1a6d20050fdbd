// The page and place model and the window fit, shared by every back end.

#include "video/video_backend.h"

#include <algorithm>
#include <cmath>

// Hands out n consecutive places and returns the first. When the block would pass kMaxPlace,
// numbering restarts at 1 and the caller must clear the depth, as depths left by high places would
// be compared with the new low ones. From kMaxPlace - 2, two places still fit but three restart.
// `clear_depth` is only ever set here, so the caller starts it at false.
std::int32_t PagePlaces::take(int n, bool* clear_depth) {
    // The sum is made in 64 bits so that a counter near the limit cannot overflow before the
    // comparison.
    if (static_cast<std::int64_t>(counter) + n > kMaxPlace) {
        *clear_depth = true;
        counter = 1;
    }
    const std::int32_t first = counter;
    counter += n;
    return first;
}

// Reserves the places of quads that are drawn later, so occluders written to depth first carry the
// same numbers as the quads themselves. A new reservation replaces what was left of the old one.
std::int32_t PagePlaces::occlude(int n, bool* clear_depth) {
    cursor = take(n, clear_depth);
    reserved = n;
    return cursor;
}

std::int32_t PagePlaces::draw(int n, bool* clear_depth) {
    // With the counter at 5, occlude(10) returns 5; draw(4) then returns 5 and draw(6) returns 9,
    // without moving the counter.
    if (reserved >= n) {
        const std::int32_t first = cursor;
        cursor += n;
        reserved -= n;
        return first;
    }
    // The fresh places come after the whole reservation, so its remainder is dropped; used later,
    // it would put later quads below these.
    reserved = 0;
    return take(n, clear_depth);
}

// Passes over reserved places without drawing, so later draws keep the numbers `occlude` gave
// them. A reservation that is too short is left alone.
void PagePlaces::skip(int places) {
    if (places > 0 && reserved >= places) {
        cursor += places;
        reserved -= places;
    }
}

Params quad_pass_params(const VideoOptions& options) {
    Params p{};
    p.pa[0] = options.texture_filter ? 1.0f : 0.0f;
    p.pa[1] = static_cast<float>(2 * options.margin + 512);
    p.pa[2] = clamp_scale(options.scale) > 1 ? 1.0f : 0.0f;
    return p;
}

namespace {

// The callers set pb[3] to 0 for quads, 1 for occluders and 2 for depth planes.
Params with_pb(const VideoOptions& options, float x, float y, float z, float w) {
    Params p = quad_pass_params(options);
    p.pb[0] = x;
    p.pb[1] = y;
    p.pb[2] = z;
    p.pb[3] = w;
    return p;
}

}  // namespace

// The half puts the value between whole places, while the occluder copies carry whole ones.
Params draw_params(const VideoOptions& options, std::int32_t place, const DepthConvention& depth) {
    return with_pb(options, static_cast<float>(place) + 0.5f, depth.place_step, depth.place_offset,
                   0.0f);
}

// pb[0] stays 0 because each occluder copy brings its own place in `edge`, written by
// `collect_occluders`.
Params occluder_params(const VideoOptions& options, const DepthConvention& depth) {
    return with_pb(options, 0.0f, depth.place_step, depth.place_offset, 1.0f);
}

Params depth_plane_params(const VideoOptions& options, const DepthConvention& depth) {
    return with_pb(options, 0.0f, depth.plane_scale, depth.place_offset, 2.0f);
}

Params under_mask_params(const VideoOptions& options, std::int32_t first, int count,
                         const DepthConvention& depth) {
    // The mask gets one depth beyond all the quads under it: with first 10 and count 3 the quads
    // use 11.5, 12.5 and 13.5, the mask 15.
    const float z = static_cast<float>(first + count + 2) * depth.place_step + depth.place_offset;
    return with_pb(options, 0.0f, 0.0f, z, 0.0f);
}

Params under_quad_params(const VideoOptions& options, std::int32_t first, int index,
                         const DepthConvention& depth) {
    return draw_params(options, first + 1 + index, depth);
}

WindowFit fit_window(int client_width, int client_height, int visible_width, int rows,
                     const VideoOptions& options, bool narrow_request, bool display_narrow) {
    // A minimised window may report size 0; at least 1 keeps the divisions below valid.
    const float cw = static_cast<float>(std::max(client_width, 1));
    const float ch = static_cast<float>(std::max(client_height, 1));
    const int m = options.margin;
    const float r = static_cast<float>(std::clamp(rows, 1, 512));
    WindowFit fit;
    fit.narrow = (narrow_request || display_narrow) && m > 0 && options.keep_aspect;
    if (!options.keep_aspect) {
        fit.width = cw;
        fit.height = ch;
    } else {
        const float a = fit.narrow ? 1.3333334f : options.aspect;
        // A window wider than the picture gets bars at the sides: 1920x1080 at 4:3 gives a width
        // of 1440 and a left edge of 240.
        if (cw / ch > a) {
            fit.height = ch;
            fit.width = a * ch;
        } else {
            fit.width = cw;
            fit.height = cw / a;
        }
        if (options.integer_scale) {
            // Rounds down to a whole multiple of the rows, at least one: 1080 over 512 rows gives
            // 1024. If that is too wide, the width decides and the multiple is given up.
            const float k = std::max(std::floor(fit.height / r), 1.0f);
            fit.height = k * r;
            fit.width = fit.height * a;
            if (fit.width > cw) {
                fit.width = cw;
                fit.height = cw / a;
            }
        }
    }
    fit.left = (cw - fit.width) / 2;
    fit.top = (ch - fit.height) / 2;
    const float page = static_cast<float>(2 * m + 512);
    // Narrow cuts off both margins: with margin 64 and 512 visible pixels, u runs from 0.1 to 0.9
    // instead of 0 to 1.
    fit.u0 = fit.narrow ? static_cast<float>(m) / page : 0.0f;
    fit.u1 = static_cast<float>(visible_width + (fit.narrow ? m : 2 * m)) / page;
    fit.v1 = r / 512.0f;
    return fit;
}

// Turns the window rectangle into clip space; a left edge of 240 and width of 1440 in 1920 become
// -0.75 and 0.75. `y_down` only flips the sign of the vertical pair.
Params present_params(const WindowFit& fit, int client_width, int client_height,
                      const VideoOptions& options, bool y_down) {
    const float cw = static_cast<float>(std::max(client_width, 1));
    const float ch = static_cast<float>(std::max(client_height, 1));
    Params p{};
    p.pa[0] = 2 * fit.left / cw - 1;
    p.pa[2] = 2 * (fit.left + fit.width) / cw - 1;
    if (y_down) {
        p.pa[1] = 2 * fit.top / ch - 1;
        p.pa[3] = 2 * (fit.top + fit.height) / ch - 1;
    } else {
        p.pa[1] = 1 - 2 * fit.top / ch;
        p.pa[3] = 1 - 2 * (fit.top + fit.height) / ch;
    }
    p.pb[0] = fit.u0;
    p.pb[1] = 0.0f;
    p.pb[2] = fit.u1;
    p.pb[3] = fit.v1;
    p.pc[1] = static_cast<float>(options.look);
    p.pc[2] = options.look_strength;
    return p;
}

// Softness of 1 or more caps the mask at scale 2, so scale 4 gives 2; sharper shadows keep the
// page's scale.
int shadow_mask_scale(const VideoOptions& options) {
    const int s = clamp_scale(options.scale);
    return (s > 2 && options.shadow_softness >= 1.0f) ? 2 : s;
}

void QuadBox::add(const GpuQuad* quads, int count) {
    for (int i = 0; i < count; ++i) {
        for (const GpuQuad::Point& p : quads[i].p) {
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
    }
}

// The size test uses the bounding box, not the quad's own area, so 64x64 or 128x32 pixels is just
// enough.
bool is_occluder(const GpuQuad& quad) {
    if (quad.flags & 0x2000) return false;
    if ((quad.flags & 0x300) == 0x100 && (quad.flags & 0x800)) return false;
    QuadBox b;
    b.add(&quad, 1);
    return (b.x1 - b.x0) * (b.y1 - b.y0) >= 4096.0f;
}

void collect_occluders(const GpuQuad* quads, int count, std::int32_t first,
                       std::vector<GpuQuad>* out) {
    out->clear();
    for (int i = 0; i < count; ++i) {
        if (!is_occluder(quads[i])) continue;
        out->push_back(quads[i]);
        // The place counts skipped quads too: with first 20, quads 0 and 3 get 20 and 23, matching
        // their later draw. Only the copy loses its replacement value.
        out->back().edge = static_cast<std::uint32_t>(first + i);
    }
}

// Rounds outward after adding the pad and one pixel, so no touched pixel is lost: 10 to 20 with
// pad 2 and factor 2 gives 14 to 46, the end exclusive.
PixelRect shadow_rect(const QuadBox& b, float pad, float factor, int limit_w, int limit_h) {
    PixelRect out;
    out.x0 = std::clamp(static_cast<int>(std::floor((b.x0 - pad - 1) * factor)), 0, limit_w);
    out.x1 = std::clamp(static_cast<int>(std::ceil((b.x1 + pad + 1) * factor)), 0, limit_w);
    out.y0 = std::clamp(static_cast<int>(std::floor((b.y0 - pad - 1) * factor)), 0, limit_h);
    out.y1 = std::clamp(static_cast<int>(std::ceil((b.y1 + pad + 1) * factor)), 0, limit_h);
    return out;
}

// Keeps only page pixels whose linear sample of the mask stays inside `rb`. At scale 4 and mask
// scale 2, rb.x0 = 10 gives 21, as pixel 20 would also read texel 9. Sides on the mask's border
// need no narrowing.
PixelRect narrow_to_blur(PixelRect rd, const PixelRect& rb, int scale, int mask_scale, int mask_w,
                         int mask_h) {
    const float k = static_cast<float>(scale) / static_cast<float>(mask_scale);
    if (rb.x0 > 0) rd.x0 = std::max(rd.x0, static_cast<int>(std::ceil((rb.x0 + 0.5f) * k - 0.5f)));
    if (rb.x1 < mask_w)
        rd.x1 = std::min(rd.x1, static_cast<int>(std::floor((rb.x1 - 0.5f) * k - 0.5f)) + 1);
    if (rb.y0 > 0) rd.y0 = std::max(rd.y0, static_cast<int>(std::ceil((rb.y0 + 0.5f) * k - 0.5f)));
    if (rb.y1 < mask_h)
        rd.y1 = std::min(rd.y1, static_cast<int>(std::floor((rb.y1 - 0.5f) * k - 0.5f)) + 1);
    return rd;
}

// Cuts the changed rows into at most nine tiles, with `last_row` inclusive: rows 100 to 120 touch
// two bands and give six tiles.
int overlay_tiles(int first_row, int last_row, const int offsets[3], int margin, Params tiles[9]) {
    static constexpr int kRows[4] = {0, 110, 290, 512};
    static constexpr int kCols[4] = {0, 171, 341, 512};
    const float width = static_cast<float>(2 * margin + 512);
    int n = 0;
    for (int band = 0; band < 3; ++band) {
        const int top = std::max(kRows[band], first_row);
        const int bottom = std::min(kRows[band + 1], last_row + 1);
        if (top >= bottom) continue;
        const float r0 = static_cast<float>(top), r1 = static_cast<float>(bottom);
        for (int third = 0; third < 3; ++third) {
            // The middle band moves as one piece by the centre offset; in the other bands each
            // third has its own.
            const float d = static_cast<float>(band == 1 ? offsets[1] : offsets[third]);
            const float c0 = static_cast<float>(kCols[third]);
            const float c1 = static_cast<float>(kCols[third + 1]);
            tiles[n++] = {{2 * (d + c0) / width - 1, 2 * r0 / 512 - 1, 2 * (d + c1) / width - 1,
                           2 * r1 / 512 - 1},
                          {c0 / 512, r0 / 512, c1 / 512, r1 / 512},
                          {0, 0, 0, 0}};
        }
    }
    return n;
}

// Returns the length of the leading run that one program can draw, so order is kept across
// batches. It reads the first quad at once, so `count` must be at least 1. Edges 0, 0, 5 with
// equal blend bits give 2.
int quad_batch(const GpuQuad* quads, int count, int limit, bool* blended, bool* plain) {
    const std::uint32_t blend = quads[0].texture & 0x10000;
    const bool replaced = quads[0].edge != 0;
    int n = 1;
    while (n < limit && n < count && (quads[n].texture & 0x10000) == blend &&
           (quads[n].edge != 0) == replaced)
        ++n;
    *blended = blend != 0;
    *plain = !blend && !replaced;
    return n;
}
