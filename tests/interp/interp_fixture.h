#pragma once
// A PictureInterp wired to lists and memories of its own and to the recording back end, as the
// board wires it.

#include "interp/interp.h"
#include "tests/interp/prepare_pair.h"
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

    void prepare_pair(const PictureRecord& before, const PictureRecord& now) {
        ::prepare_pair(in, before, now);
    }

    RecordingBackend rec;
    PictureInterp in;
};
