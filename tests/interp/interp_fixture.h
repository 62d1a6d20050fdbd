#pragma once
// A PictureInterp wired to lists and memories of its own and to the recording back end, as the
// board wires it.

#include "interp/interp.h"
#include "tests/kit/interp/interp_scene.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

class InterpFixture : public ::testing::Test, public kit::InterpBoardLists {
protected:
    void SetUp() override {
        connect(in, &rec);
        in.options.interpolate = 1;
    }

    /// The picture before flipped at vblank 0, the new one recorded into bank 1 and prepared.
    void prepare_pair(const PictureRecord& before, const PictureRecord& now) {
        in.begin_picture(0);
        in.records[0] = before;
        in.end_picture(0, 0, 420, 400);
        in.begin_picture(1);
        in.records[1] = now;
        in.interp_prepare(1);
    }

    RecordingBackend rec;
    PictureInterp in;
};
