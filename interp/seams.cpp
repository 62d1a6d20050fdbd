// The calls the board answers: the projection of an object's points and the second run of the
// game's drawing routine. Without a board (a test's interpolation) they fail or do nothing, so
// every quad is drawn by its match or as it stands.

#include "interp/interp.h"

bool PictureInterp::project_object_point(const PictureObject* object, const float p[3], float* sx,
                                         float* sy, float* z) {
    return project_hook && project_hook(object, p, sx, sy, z);
}

void PictureInterp::tween_picture(int bank, float x) {
    if (tween_hook) tween_hook(bank, x);
}
