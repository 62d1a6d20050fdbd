// What later work builds behind these calls: the matching (the preparation's default lives in
// schedule.cpp and finds nothing worth drawing), the point identification and projection of the
// game's drawing routine, and the second run. Until then they do nothing or fail, so every quad
// is drawn by its match or as it stands.

#include "interp/interp.h"

bool PictureInterp::project_object_point(const PictureObject* object, const float p[3], float* sx,
                                         float* sy, float* z) {
    return project_hook && project_hook(object, p, sx, sy, z);
}

void PictureInterp::identify_points(PolygonSource& /*source*/) {}

void PictureInterp::tween_picture(int bank, float x) {
    if (tween_hook) tween_hook(bank, x);
}

void PictureInterp::tween_merge(PictureRecord& /*record*/, int /*first_quad*/, int /*quad_end*/) {}
