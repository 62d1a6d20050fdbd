#pragma once
// Two pictures through the preparation as the board passes them.

#include "interp/interp.h"

/// The picture before flipped at vblank 0, the new one recorded into bank 1 and prepared.
inline void prepare_pair(PictureInterp& in, const PictureRecord& before, const PictureRecord& now) {
    in.begin_picture(0);
    in.records[0] = before;
    in.end_picture(0, 0, 420, 400);
    in.begin_picture(1);
    in.records[1] = now;
    in.interp_prepare(1);
}
