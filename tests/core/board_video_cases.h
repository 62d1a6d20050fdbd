/*
 * Holds a table of start-ups, each made of settings lines, options and a back end, together with
 * the switch values the board must end up with. A test writes ini() of a case to the settings
 * file, runs the host with the case's options, takes a snapshot of the board through fields() and
 * hands it to expect(). The snapshot is a plain copy, so it can be compared after the run.
 */
#pragma once
// The board video's switches as a run's first iteration sees them, for a table of "velto.ini"
// lines and options: one table for the start-ups on every renderer.

#include "board/zarn_unit.h"

#include <gtest/gtest.h>

#include <string>

namespace board_video_cases {

struct Fields {
    int car_depth, scene_depth, perspective, distance_fade, point_depth, draw_distance;
    float fade_factor;
    int clean_cutouts, clean_sky, shadow_mode;
};

inline Fields fields(const ZarnUnit& b) {
    // The values are assigned by position, so this order, the members of Fields and each row of
    // kCases have to change together.
    return {b.car_depth,     b.scene_depth,         b.perspective,
            b.distance_fade, b.options.point_depth, b.options.draw_distance,
            b.fade_factor,   b.clean_cutouts,       b.clean_sky,
            b.shadow_mode};
}

struct Case {
    const char* what;
    const char* video;    // [video] lines
    const char* options;  // more options
    const char* backend;
    Fields want;
};

// With the fade on, 200 % becomes a distance of 224 and a factor of 1 - 200/224, about 0.107; with
// it off, the distance stays 200 and the factor 0. Perspective 0 also takes point_depth to 0, and
// the CPU renderer turns scene_depth off without any switch.
inline const Case kCases[] = {
    {"defaults", "", "", "gl", {0, 1, 1, 1, 1, 100, 0.0f, 1, 1, 1}},
    {"fade at 200 %",
     "draw_distance = 200\n",
     "",
     "gl",
     {0, 1, 1, 1, 1, 224, 1.0f - 200.0f / 224.0f, 1, 1, 1}},
    {"200 % without fade",
     "draw_distance = 200\ndistance_fade = 0\n",
     "",
     "gl",
     {0, 1, 1, 0, 1, 200, 0.0f, 1, 1, 1}},
    {"both off by options",
     "draw_distance = 200\n",
     "--perspective 0 --distance-fade 0",
     "gl",
     {0, 1, 0, 0, 0, 200, 0.0f, 1, 1, 1}},
    {"CPU renderer, cut-outs off",
     "shadows = off\nclean_sky = 0\n",
     "--no-clean-cutouts --car-depth",
     "cpu",
     {1, 0, 1, 1, 1, 100, 0.0f, 0, 0, 2}},
    {"scene depth off, original shadows",
     "shadows = original\ncar_depth = 1\n",
     "--scene-depth 0",
     "gl",
     {1, 0, 1, 1, 1, 100, 0.0f, 1, 1, 0}},
};

/// The "velto.ini" of a case: the sound off and its [video] lines.
inline std::string ini(const Case& c) {
    // The [video] section comes last so that the case's lines can simply be appended to it.
    return std::string("[audio]\nenabled = 0\n\n[video]\n") + c.video;
}

inline void expect(const Case& c, const Fields& g) {
    const Fields& w = c.want;
    EXPECT_EQ(g.car_depth, w.car_depth) << c.what;
    EXPECT_EQ(g.scene_depth, w.scene_depth) << c.what;
    EXPECT_EQ(g.perspective, w.perspective) << c.what;
    EXPECT_EQ(g.distance_fade, w.distance_fade) << c.what;
    EXPECT_EQ(g.point_depth, w.point_depth) << c.what;
    EXPECT_EQ(g.draw_distance, w.draw_distance) << c.what;
    EXPECT_FLOAT_EQ(g.fade_factor, w.fade_factor) << c.what;
    EXPECT_EQ(g.clean_cutouts, w.clean_cutouts) << c.what;
    EXPECT_EQ(g.clean_sky, w.clean_sky) << c.what;
    EXPECT_EQ(g.shadow_mode, w.shadow_mode) << c.what;
}

}  // namespace board_video_cases
