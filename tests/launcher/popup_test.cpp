// The popup launcher over a paused game window on a real display (xvfb-run): the test aids of
// "--pause-do" and "--pause-shot", and a close of the game window while the popup runs.

#include "launcher/launcher.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/input/fake_input_backend.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class PopupTest : public ::testing::Test {
protected:
    PopupTest()
        : devices(std::make_unique<kit::FakeInputBackend>()), controls(&settings, &devices) {
        platform::use_null_windows(false);
        platform::set_program_folder(dir.path());
        unsetenv("VELTO_PAGE");
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
        platform::WindowDesc desc;
        desc.title = "game";
        desc.width = 800;
        desc.height = 600;
        desc.kind = platform::WindowKind::OpenGl;
        std::string error;
        game = platform::create_window(desc, &error);
        ASSERT_TRUE(game) << error;
        game->show();
        platform::WindowMessage m;
        while (game->poll_message(&m)) {
        }
    }
    int popup(const std::string& pause_do, const std::string& shot) {
        Picture picture;
        picture.width = 64;
        picture.height = 48;
        picture.rgba.assign(64 * 48 * 4, 200);
        return run_pause_launcher(game.get(), settings, dir / "velto.ini", devices, controls,
                                  picture, pause_do, shot);
    }

    kit::TempDir dir;
    Settings settings;
    InputDevices devices;
    Controls controls;
    std::unique_ptr<platform::Window> game;
};

TEST_F(PopupTest, PauseDoWritesThePictureAtFrame20AndAnswersAt120) {
    const char* out = std::getenv("ZARN_TEST_OUT");
    const std::string shot = std::string(out ? out : dir.path().c_str()) + "/launcher_popup.png";
    platform::remove_file(shot);
    EXPECT_EQ(popup("attract", shot), 2);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(platform::read_file(shot, &bytes, nullptr));
    std::vector<std::uint8_t> rgba;
    int w = 0, h = 0;
    ASSERT_TRUE(decode_png(bytes.data(), bytes.size(), &w, &h, &rgba, nullptr));
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    EXPECT_EQ(popup("exit", ""), 3);
}

TEST_F(PopupTest, WithoutPauseDoNoPictureAndTheGameWindowKeepsItsClose) {
    // A close of the game window and a quit, both queued before the popup looks: the popup
    // ends on the quit and leaves the game window's close to the game window.
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(game->native_handle()));
    SDL_PushEvent(&close);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    const std::string shot = dir / "never.png";
    EXPECT_EQ(popup("", shot), 1);
    EXPECT_FALSE(platform::file_exists(shot));
    bool closed = false;
    platform::WindowMessage m;
    while (game->poll_message(&m)) closed |= m.message == platform::WM_CLOSE;
    EXPECT_TRUE(closed);
}

// No OpenGL context current on the game window (as after a window surface of SDL's own took
// it): the overlay does not start, and says why.
TEST_F(PopupTest, TheOverlayWithoutTheWindowsContextCurrentFailsWithItsReason) {
    SDL_GL_MakeCurrent(static_cast<SDL_Window*>(game->native_handle()), nullptr);
    PauseOverlay overlay;
    std::string error;
    EXPECT_FALSE(overlay.init(game.get(), settings, dir / "velto.ini", devices, controls, &error));
    EXPECT_EQ(error, "the window's OpenGL context is not current");
    overlay.shutdown();
}

}  // namespace
