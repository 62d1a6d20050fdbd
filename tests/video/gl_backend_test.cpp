// The OpenGL back end on Mesa's software rasterizer, without a window.

#include "video/gl_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(GlBackendInit, AllProgramsBuildHeadless) {
    GlBackend gl;
    std::string error;
    VideoOptions o;
    o.scale = 1;
    ASSERT_TRUE(gl.init(nullptr, o, &error)) << error;
    EXPECT_STREQ(gl.name(), "OpenGL 4.5");
    gl.shutdown();
}

}  // namespace
