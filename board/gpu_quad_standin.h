#pragma once
// The picture interpolation's group drawing that the quad flush calls, as far as it is not
// built yet: each does the least that keeps the picture right. Its own code replaces these
// behind the same calls.

#include "board/video/board_video.h"
#include "video/video_backend.h"

#include <cstdint>

namespace gpu_quad_standin {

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

/// Whether a shadow lies under a nearer 3D quad and need not be drawn (never, here).
inline bool far_quad_covered() {
    return false;
}

/// Whether an object group lies far away (never, here).
inline bool group_is_far() {
    return false;
}

}  // namespace gpu_quad_standin
