#pragma once
// The polygon corrections that GpuQuad building and the quad flush call, as far as they are
// not built yet: each does the least that keeps the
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

/// The third game's quads waiting for their corner depths (none wait here).
inline void fill_pending_depths() {}

}  // namespace gpu_quad_standin
