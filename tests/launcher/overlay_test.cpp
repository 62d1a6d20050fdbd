// The pause overlay drawn by the OpenGL back end inside its present (EGL, no display): Escape
// moves from the page to the list and then continues, a bind capture keeps the pause key and
// Escape off, and closing writes the chosen renderer.

#include "launcher/launcher.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/input/fake_input_backend.h"
#include "tests/launcher/ui_fixture.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

namespace {

class OverlayTest : public ::testing::Test {
protected:
    OverlayTest()
        : devices(make_backend()),
          controls(&settings, &devices),
          window(launcher_test::window_desc(640, 480)) {
        platform::use_null_windows(true);
        platform::set_program_folder(dir.path());
        devices.init("", false);
    }
    void SetUp() override {
        VideoOptions o;
        o.scale = 1;
        ASSERT_TRUE(gl.init(nullptr, o, &error)) << error;
        gl.resize(640, 480);
        gl.keep_window_picture = true;
        ASSERT_TRUE(gl.set_overlay_callback([this] { overlay.render(); }));
        ASSERT_TRUE(overlay.init(&window, settings, dir / "velto.ini", devices, controls));
    }
    void TearDown() override {
        overlay.shutdown();
        gl.shutdown();
    }
    std::unique_ptr<platform::InputBackend> make_backend() {
        auto b = std::make_unique<kit::FakeInputBackend>();
        keys = b.get();
        return b;
    }
    /// One host loop iteration: inputs, the overlay's frame, the present.
    int iteration() {
        CabinetInputs scratch;
        controls.map_inputs(&scratch, true);
        const int result = overlay.draw();
        gl.present(512, 400);
        return result;
    }
    std::uint64_t picture_sum() {
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        if (!gl.read_window(px, &w, &h)) return 0;
        std::uint64_t sum = 0;
        for (std::uint32_t p : px) sum += (p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF);
        return sum;
    }

    kit::TempDir dir;
    Settings settings;
    kit::FakeInputBackend* keys = nullptr;
    InputDevices devices;
    Controls controls;
    platform::NullWindow window;
    GlBackend gl;
    PauseOverlay overlay;
    std::string error;
};

TEST_F(OverlayTest, EscapeGoesToTheListThenContinues) {
    gl.present(512, 400);
    const std::uint64_t black = picture_sum();
    overlay.open_overlay();
    EXPECT_EQ(overlay.ui->page, 1);  // Video the first time
    // The pause key or Escape still held from the pause: nothing happens.
    keys->keys[platform::VK_ESCAPE] = true;
    EXPECT_EQ(iteration(), 0);
    keys->keys[platform::VK_ESCAPE] = false;
    EXPECT_EQ(iteration(), 0);
    EXPECT_GT(picture_sum(), black);  // the menu is drawn over the game picture
    // Tab moves the focus to the page (the overlay takes Tab from the window procedure).
    EXPECT_TRUE(overlay.on_message({platform::WM_KEYDOWN, platform::VK_TAB, 0}));
    EXPECT_FALSE(overlay.on_message({platform::WM_KEYDOWN, platform::VK_ESCAPE, 0}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(iteration(), 0);
    EXPECT_TRUE(overlay.ui->page_focused);
    keys->keys[platform::VK_ESCAPE] = true;
    EXPECT_EQ(iteration(), 0);
    keys->keys[platform::VK_ESCAPE] = false;
    EXPECT_EQ(iteration(), 0);
    EXPECT_FALSE(overlay.ui->page_focused);
    keys->keys[platform::VK_ESCAPE] = true;
    EXPECT_EQ(iteration(), 1);
    keys->keys[platform::VK_ESCAPE] = false;
    overlay.close();
    EXPECT_FALSE(overlay.open);
    // Reopened, the page stays the last one shown.
    overlay.ui->page = 5;
    overlay.open_overlay();
    EXPECT_EQ(overlay.ui->page, 5);
}

TEST_F(OverlayTest, ACaptureKeepsThePauseKeyAndEscapeOff) {
    overlay.open_overlay();
    iteration();
    overlay.ui->page = 3;
    overlay.ui->focus_request = 1;  // the list's focus follows, as when chosen there
    overlay.ui->begin_capture(2, "pause", true);
    EXPECT_TRUE(overlay.capturing());
    keys->keys[platform::VK_ESCAPE] = false;
    iteration();
    // Escape cancels the capture, and does not leave the menu on the same press.
    keys->keys[platform::VK_ESCAPE] = true;
    EXPECT_EQ(iteration(), 0);
    EXPECT_FALSE(overlay.capturing());
    EXPECT_EQ(iteration(), 0);
    keys->keys[platform::VK_ESCAPE] = false;
    // Closing ends a capture.
    overlay.ui->begin_capture(1, "pause", true);
    overlay.close();
    EXPECT_FALSE(overlay.capturing());
}

TEST_F(OverlayTest, CloseWritesTheChosenRenderer) {
    settings.video.renderer = kRendererOpenGl;
    overlay.open_overlay();
    iteration();
    overlay.ui->renderer_choice = kRendererCpu;
    overlay.ui->unsaved = true;
    overlay.close();
    EXPECT_EQ(settings.video.renderer, kRendererCpu);
    Settings read;
    ASSERT_TRUE(read.load(dir / "velto.ini"));
    EXPECT_EQ(read.video.renderer, kRendererCpu);
    EXPECT_FALSE(overlay.ui->unsaved);
}

}  // namespace
