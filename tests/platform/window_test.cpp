// The null window and headless boxes (always), and the SDL2 window on a display (label gui).

#include "platform/gl_context.h"
#include "platform/platform.h"
#include "platform/splash_window.h"
#include "tests/kit/common/temp_dir.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

bool contains_text(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Fields not set here, such as the window kind, keep the defaults of WindowDesc, so a test that
// needs OpenGL has to set the kind itself before it creates the window.
platform::WindowDesc desc(const char* title, int width, int height) {
    platform::WindowDesc d;
    d.title = title;
    d.width = width;
    d.height = height;
    return d;
}

TEST(NullWindow, PlaysScriptedEventsAndRunsPollActions) {
    platform::NullWindow w(desc("t", 640, 480));
    int ran = 0;
    // The number counts calls of poll_message, whether or not a call delivers an event. The first
    // poll returns the key and leaves ran at 0, the second finds the queue empty but runs the
    // action, and the third shows that it does not run again.
    w.at_poll(2, [&] { ++ran; });
    w.push_message({platform::WM_KEYDOWN, platform::VK_F1 + 10, 0});
    platform::WindowMessage m;
    ASSERT_TRUE(w.poll_message(&m));
    EXPECT_EQ(m.message, platform::WM_KEYDOWN);
    EXPECT_EQ(m.wparam, std::uintptr_t(platform::VK_F1 + 10));
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(w.poll_message(&m));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(w.poll_message(&m));
    EXPECT_EQ(ran, 1);
}

TEST(NullWindow, PresentsIntoItsClientAreaOverBlack) {
    platform::NullWindow w(desc("t", 4, 2));
    const std::uint32_t pixels[] = {0xFF112233, 0x00445566};
    // The picture is 2 by 1 pixels with rows 2 pixels apart, and it goes to x 1, y 0 at its own
    // size. In the 4 by 2 client area it therefore covers indices 1 and 2 of the first row.
    ASSERT_TRUE(w.present_pixels(pixels, 2, 1, 2, 1, 0, 2, 1, false));
    std::vector<std::uint32_t> shown;
    int width = 0, height = 0;
    ASSERT_TRUE(w.read_pixels(&shown, &width, &height));
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 2);
    // Rows follow one another from the top. The top byte of a pixel is dropped, so 0xFF112233
    // reads back as 0x112233, and the area outside the picture is 0.
    EXPECT_EQ(shown, (std::vector<std::uint32_t>{0, 0x112233, 0x445566, 0, 0, 0, 0, 0}));
}

TEST(MessageBox, HeadlessBoxesAnswerAtOnceAndAPostedQuitDismissesTheNext) {
    platform::use_headless_message_boxes(true);
    // The record of boxes is shared by the whole process, so it has to be emptied before the exact
    // count below can hold.
    platform::clear_shown_message_boxes();
    // With no answer set, a headless box gives the declining button: Cancel for OK/Cancel and No
    // for Yes/No.
    EXPECT_EQ(platform::message_box(nullptr, "a", "c", platform::MB_OKCANCEL), platform::IDCANCEL);
    EXPECT_EQ(platform::message_box(nullptr, "b", "c", platform::MB_YESNO), platform::IDNO);
    platform::set_message_box_answer(platform::IDOK);
    EXPECT_EQ(platform::message_box(nullptr, "c", "c", platform::MB_OKCANCEL), platform::IDOK);
    platform::set_message_box_answer(0);
    platform::post_quit();
    // A pending quit makes the box return 0 without recording it, which is why three boxes are
    // listed and not four. The box also uses up the quit, so quit_posted is false afterwards.
    EXPECT_EQ(platform::message_box(nullptr, "unseen", "c", platform::MB_OK), 0);
    EXPECT_FALSE(platform::quit_posted());
    const auto boxes = platform::shown_message_boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].text, "c");
}

/// A display SDL cannot open, and a stand-in zenity first on PATH that records its arguments
/// and ends with `code` after printing `says`. Like an older zenity it refuses the switch
/// buttons that SDL's own zenity box asks for, so that SDL finds no message system.
class ZenityBox : public ::testing::Test {
protected:
    // The old values are copied into strings before setenv runs, because the pointers from getenv
    // may not survive a change of the environment. had_display keeps an unset DISPLAY apart from
    // an empty one, so that TearDown can restore either.
    void SetUp() override {
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        const char* display = std::getenv("DISPLAY");
        old_display = display ? display : "";
        had_display = display != nullptr;
        setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
        setenv("DISPLAY", ":4711", 1);
        platform::use_headless_message_boxes(false);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        if (had_display)
            setenv("DISPLAY", old_display.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    // May be called several times in a test; the new script replaces the old one. The text in
    // `says` is placed between single quotes in the shell script, so it must not contain a single
    // quote itself.
    void zenity(int code, const std::string& says = "") {
        const std::string path = dir / "zenity";
        // The check for --switch comes before the arguments are written, so a refused call leaves
        // the args file alone. An accepted call overwrites it with one argument per line, and
        // args() thus shows the last accepted call.
        kit::write_text(path,
                        "#!/bin/sh\ncase \" $* \" in *' --switch '*) exit 255;; esac\n"
                        "printf '%s\\n' \"$@\" > \"" +
                            (dir / "args") + "\"\necho '" + says + "'\nexit " +
                            std::to_string(code) + "\n");
        // Without the execute bit the script could not be started from PATH.
        chmod(path.c_str(), 0755);
    }
    std::string args() const { return kit::read_text(dir / "args"); }

    kit::TempDir dir;
    std::string old_path, old_display;
    bool had_display = false;
};

TEST_F(ZenityBox, ShowsTheBoxWhereSdlHasNoneAndAnswersByItsExitCode) {
    zenity(0);
    EXPECT_EQ(platform::message_box(nullptr, "Put it <there> & go", "Velto Brava",
                                    platform::MB_OKCANCEL | platform::MB_ICONINFORMATION),
              platform::IDOK);
    // The angle brackets and the ampersand arrive unescaped, which is right together with
    // --no-markup: the text is to be shown literally.
    EXPECT_EQ(args(),
              "--question\n--ok-label=OK\n--cancel-label=Cancel\n--no-markup\n"
              "--title=Velto Brava\n--text=Put it <there> & go\n");
    // Exit code 1 is the second button, No here, and 0 is the first, Yes.
    zenity(1);
    EXPECT_EQ(platform::message_box(nullptr, "Shortcut?", "t", platform::MB_YESNO), platform::IDNO);
    zenity(0);
    EXPECT_EQ(platform::message_box(nullptr, "Shortcut?", "t", platform::MB_YESNO),
              platform::IDYES);
    // No button flags are given, so the box has a single button: the arguments name the icon's box
    // type and carry no button labels.
    EXPECT_EQ(platform::message_box(nullptr, "failed", "t", platform::MB_ICONERROR),
              platform::IDOK);
    EXPECT_EQ(args(), "--error\n--no-markup\n--title=t\n--text=failed\n");
}

// A zenity that cannot open the display either: the text goes to standard error.
TEST_F(ZenityBox, WhenZenityCannotShowItTheTextGoesToStandardError) {
    zenity(1, "cannot open display: :4711");
    testing::internal::CaptureStderr();
    // The result is IDOK although the script ends with 1, since a box with one button has no other
    // answer to give.
    EXPECT_EQ(platform::message_box(nullptr, "The shortcut could not be created.", "Velto Brava",
                                    platform::MB_ICONWARNING),
              platform::IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Velto Brava: The shortcut could not be created.\n");
    // The arguments prove that zenity was tried before the text was written to standard error.
    EXPECT_TRUE(contains_text(args(), "--warning\n"));
}

TEST(Monitors, HeadlessHasOnePrimaryMonitor) {
    platform::use_null_windows(true);
    const auto list = platform::monitors();
    // Null windows are switched off again before the first ASSERT, which would leave the test on
    // failure and let the setting leak into later tests.
    platform::use_null_windows(false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(list[0].refresh_hz, 60);
}

// Under xvfb-run: a real window, its events in Windows terms and its pictures read back.
TEST(SdlWindow, PresentsAndReadsBackOnADisplay) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    std::string error;
    auto w = platform::create_window(desc("zarn test", 64, 32), &error);
    ASSERT_TRUE(w) << error;
    w->show();
    int width = 0, height = 0;
    w->client_size(&width, &height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    std::vector<std::uint32_t> pixels(16 * 8, 0x00FF8000);
    // The 16 by 8 picture is stretched to 32 by 16 at x 16, y 8, which centres it in the 64 by 32
    // window. It covers columns 16 to 47 and rows 8 to 23, so the sample at column 20, row 10 lies
    // inside and pixel 0 outside.
    ASSERT_TRUE(w->present_pixels(pixels.data(), 16, 8, 16, 16, 8, 32, 16, false));
    std::vector<std::uint32_t> shown;
    ASSERT_TRUE(w->read_pixels(&shown, &width, &height));
    ASSERT_EQ(shown.size(), std::size_t(64 * 32));
    EXPECT_EQ(shown[0], 0u);                    // black outside the picture
    EXPECT_EQ(shown[10 * 64 + 20], 0xFF8000u);  // the picture
    w->set_title("renamed");
    EXPECT_EQ(w->title(), "renamed");
    EXPECT_FALSE(platform::monitors().empty());
}

// The splash over an OpenGL game window: painting, repainting and closing it leave the game's
// context current and working.
TEST(SdlWindow, ASplashLeavesTheGameWindowsOpenGlContextCurrent) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // The key-name tests of this program ask for SDL's dummy driver, which has no OpenGL.
    const char* driver = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    // SDL_GetHint returns null when the hint is not set, so the pointer is tested before a string
    // is built from it.
    if (driver && std::string(driver) == "dummy") GTEST_SKIP() << "the dummy video driver";
    std::string error;
    platform::WindowDesc d = desc("zarn game", 320, 240);
    d.kind = platform::WindowKind::OpenGl;
    auto game = platform::create_window(d, &error);
    ASSERT_TRUE(game) << error;
    game->show();
    platform::GlContext::Failure failure{};
    // Declared after the game window, so the context is destroyed before the window it was made
    // for.
    auto gl = platform::GlContext::create(game.get(), &failure, &error);
    ASSERT_TRUE(gl) << error;
    const SDL_GLContext context = SDL_GL_GetCurrentContext();
    ASSERT_NE(context, nullptr);
    using GetString = const unsigned char* (*)(unsigned);
    // Looks the function up afresh on each call and asks the driver for its version text. A
    // non-null answer shows that the context works, which comparing the context handle alone would
    // not.
    auto version = [] {
        auto get = reinterpret_cast<GetString>(platform::GlContext::current_proc("glGetString"));
        return get ? get(0x1F02) : nullptr;  // GL_VERSION
    };
    ASSERT_NE(version(), nullptr);
    auto splash = platform::create_splash_window(game.get(), &error);
    ASSERT_TRUE(splash) << error;
    std::vector<std::uint8_t> picture(320 * 240 * 4, 0x80);
    // The second pass covers repainting a splash that is already on screen.
    for (int pass = 0; pass < 2; ++pass) {
        splash->show_pixels(picture.data(), 320, 240);
        EXPECT_EQ(SDL_GL_GetCurrentContext(), context) << "paint " << pass;
        EXPECT_NE(version(), nullptr) << "paint " << pass;
    }
    // Closed by hand so that the checks below see the state after the splash is gone.
    splash.reset();
    EXPECT_EQ(SDL_GL_GetCurrentContext(), context);
    EXPECT_NE(version(), nullptr);
}

}  // namespace
