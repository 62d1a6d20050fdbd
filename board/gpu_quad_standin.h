#pragma once
// The polygon corrections and the picture interpolation's group drawing that GpuQuad building
// and the quad flush call, as far as they are not built yet: each does the least that keeps the
// picture right. Their own code replaces these behind the same calls.

#include "board/video/board_video.h"
#include "video/video_backend.h"

#include <cstdint>

namespace gpu_quad_standin {

/// The checkerboard mark of a 2D picture (none: 0).
inline std::uint32_t board_picture(const PolygonCommand& /*cmd*/) {
    return 0;
}

/// The cut-out window of a see-through texture (none found).
inline bool cutout_clip(const PolygonCommand& /*cmd*/, std::uint32_t* /*first*/,
                        std::uint32_t* /*last*/) {
    return false;
}

/// The horizontal placement in a wide picture: every corner moves by the margin, so the
/// 512-column picture sits in the middle of the wide page.
inline void place_wide(GpuQuad& quad, std::int32_t hud_margin) {
    for (GpuQuad::Point& p : quad.p) p.x += static_cast<float>(hud_margin);
}

/// A scene-depth group (force false, `places` reserved places) or a car part's group (force
/// true, no places): drawn in order, the car parts with places of their own so the picture's
/// reservation stays aligned with the runs that follow.
inline void draw_quad_group(IVideoBackend& backend, int page, const GpuQuad* quads, int count,
                            bool force) {
    if (force) {
        backend.draw_unordered(page, quads, count);
    } else {
        backend.draw(page, quads, count);
    }
}

/// The third game's quads waiting for their corner depths (none wait here).
inline void fill_pending_depths() {}

/// Whether a shadow lies under a nearer 3D quad and need not be drawn (never, here).
inline bool far_quad_covered() {
    return false;
}

/// Whether an object group lies far away (never, here).
inline bool group_is_far() {
    return false;
}

}  // namespace gpu_quad_standin
