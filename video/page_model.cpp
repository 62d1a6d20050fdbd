// The page and place model and the window fit, shared by every back end.

#include "video/video_backend.h"

#include <algorithm>
#include <cmath>

std::int32_t PagePlaces::take(int n, bool* clear_depth) {
    if (static_cast<std::int64_t>(counter) + n > kMaxPlace) {
        *clear_depth = true;
        counter = 1;
    }
    const std::int32_t first = counter;
    counter += n;
    return first;
}

std::int32_t PagePlaces::occlude(int n, bool* clear_depth) {
    cursor = take(n, clear_depth);
    reserved = n;
    return cursor;
}

std::int32_t PagePlaces::draw(int n, bool* clear_depth) {
    if (reserved >= n) {
        const std::int32_t first = cursor;
        cursor += n;
        reserved -= n;
        return first;
    }
    reserved = 0;
    return take(n, clear_depth);
}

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

Params with_pb(const VideoOptions& options, float x, float y, float z, float w) {
    Params p = quad_pass_params(options);
    p.pb[0] = x;
    p.pb[1] = y;
    p.pb[2] = z;
    p.pb[3] = w;
    return p;
}

}  // namespace

Params draw_params(const VideoOptions& options, std::int32_t place) {
    return with_pb(options, static_cast<float>(place) + 0.5f, kPlaceStep, -1.0f, 0.0f);
}

Params occluder_params(const VideoOptions& options) {
    return with_pb(options, 0.0f, kPlaceStep, -1.0f, 1.0f);
}

Params depth_plane_params(const VideoOptions& options) {
    return with_pb(options, 0.0f, 2.0f, -1.0f, 2.0f);
}

Params under_mask_params(const VideoOptions& options, std::int32_t first, int count) {
    const float depth = static_cast<float>(first + count + 2) * kPlaceStep - 1.0f;
    return with_pb(options, 0.0f, 0.0f, depth, 0.0f);
}

Params under_quad_params(const VideoOptions& options, std::int32_t first, int index) {
    return draw_params(options, first + 1 + index);
}

WindowFit fit_window(int client_width, int client_height, int visible_width, int rows,
                     const VideoOptions& options, bool narrow_request, bool display_narrow) {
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
        if (cw / ch > a) {
            fit.height = ch;
            fit.width = a * ch;
        } else {
            fit.width = cw;
            fit.height = cw / a;
        }
        if (options.integer_scale) {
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
    fit.u0 = fit.narrow ? static_cast<float>(m) / page : 0.0f;
    fit.u1 = static_cast<float>(visible_width + (fit.narrow ? m : 2 * m)) / page;
    fit.v1 = r / 512.0f;
    return fit;
}

Params present_params(const WindowFit& fit, int client_width, int client_height,
                      const VideoOptions& options) {
    const float cw = static_cast<float>(std::max(client_width, 1));
    const float ch = static_cast<float>(std::max(client_height, 1));
    Params p{};
    p.pa[0] = 2 * fit.left / cw - 1;
    p.pa[1] = 1 - 2 * fit.top / ch;
    p.pa[2] = 2 * (fit.left + fit.width) / cw - 1;
    p.pa[3] = 1 - 2 * (fit.top + fit.height) / ch;
    p.pb[0] = fit.u0;
    p.pb[1] = 0.0f;
    p.pb[2] = fit.u1;
    p.pb[3] = fit.v1;
    p.pc[1] = static_cast<float>(options.look);
    p.pc[2] = options.look_strength;
    return p;
}
