// The OpenGL back end on a real SDL2 window (under Xvfb): the composite scene drawn by the
// board, presented into the window and read back from it.

#include "platform/window.h"
#include "tests/video/scene_through_board.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

namespace {

using namespace video_test;

// Compares the window's real pixels with the CPU picture. The window is exactly twice 512 x 400
// and smoothing is off, so an arcade pixel should fill a 2 x 2 block and can be checked without
// filtering.
TEST(GlWindow, PresentsTheSceneOnAnSdlWindow) {
    SceneScript scene;
    std::string error;
    ASSERT_TRUE(load_composite_scene(&scene, &error)) << error;
    const std::vector<std::uint8_t> cpu = cpu_scene_picture(scene);

    platform::WindowDesc desc;
    desc.title = "OpenGL back end";
    desc.width = 1024;
    desc.height = 800;
    desc.kind = platform::WindowKind::OpenGl;
    std::unique_ptr<platform::Window> window = platform::create_window(desc, &error);
    ASSERT_TRUE(window) << error;
    ASSERT_NE(window->native_handle(), nullptr) << "not an SDL window";
    window->show();

    GlBackend gl;
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    o.keep_aspect = false;  // 1024 x 800 shows 512 x 400 at twice the size
    ASSERT_TRUE(gl.init(window.get(), o, &error)) << error;
    int w = 0, h = 0;
    // The size is asked back from the window instead of reusing 1024 x 800; the asserts after
    // read_window then catch a window of another size before any pixel is indexed.
    window->client_size(&w, &h);
    gl.resize(w, h);
    auto unit = draw_scene_through_board(scene, &gl);
    // Set before present, because read_window further down asks for the picture this present
    // shows.
    gl.keep_window_picture = true;
    gl.latch(0, 400);
    gl.present(512, 400);

    std::vector<std::uint32_t> shown;
    ASSERT_TRUE(gl.read_window(shown, &w, &h));
    ASSERT_EQ(w, 1024);
    ASSERT_EQ(h, 800);
    int differ = 0;
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Takes the top left pixel of a block: arcade pixel (20, 10) is read at column 40 of
            // window row 20, index 20 * 1024 + 40.
            const std::uint32_t p = shown[std::size_t(2 * y) * w + 2 * x];
            const std::uint8_t* c = cpu.data() + (std::size_t(y) * 512 + x) * 4;
            if ((p & 0xFF) != c[0] || ((p >> 8) & 0xFF) != c[1] || ((p >> 16) & 0xFF) != c[2])
                ++differ;
        }
    }
    std::printf("window: %d of %d pixels differ from the CPU picture\n", differ, 512 * 400);
    EXPECT_LE(differ, 205);  // 0.1 %
    // The board still holds a pointer to gl, so it is detached before the back end shuts down.
    unit->attach_backend(nullptr);
    gl.shutdown();
}

}  // namespace
