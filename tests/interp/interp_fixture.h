#pragma once
// A PictureInterp wired to lists and memories of its own and to the recording back end, as the
// board wires it.

#include "interp/interp.h"
#include "tests/kit/interp/interp_scene.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

class InterpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        palette.assign(0x8000, 0);
        texture.assign(0x400000, 0);
        InterpView& v = in.view;
        v.backend = &rec;
        v.palette = &palette;
        v.texture = &texture;
        v.quads_3d = &quads_3d;
        v.quads_shadow = &quads_shadow;
        v.quads_car = &quads_car;
        v.runs = &runs;
        v.object_depths = &object_depths;
        v.ordinary_runs = &ordinary_runs;
        v.scene_depth = &scene_depth;
        v.is_krayle = &is_krayle;
        in.options.interpolate = 1;
    }

    RecordingBackend rec;
    PictureInterp in;
    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> texture;
    std::vector<GpuQuad> quads_3d, quads_shadow, quads_car;
    std::vector<QuadRun> runs;
    std::vector<ObjectDepth> object_depths;
    std::vector<OrdinaryRun> ordinary_runs;
    std::uint8_t scene_depth = 0;
    std::uint8_t is_krayle = 0;
};
