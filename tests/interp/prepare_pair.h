#pragma once
// Two pictures through the preparation as the board passes them.

#include "interp/interp.h"
#include "tests/kit/interp/interp_scene.h"

/// The picture before flipped at vblank 0, the new one recorded into bank 1 and prepared.
inline void prepare_pair(PictureInterp& in, const PictureRecord& before, const PictureRecord& now) {
    kit::flip_pair(in, before, now);
    in.interp_prepare(1);
}
