// Every page, tab and the bind modal drawn on EGL for several frames, in and out of game, with
// both shader versions the launcher uses; each frame's picture lands in the build folder.

#include "launcher/launcher_logic.h"
#include "tests/launcher/ui_fixture.h"

#include <gtest/gtest.h>

using launcher_test::UiFixture;

namespace {

struct Shaders {
    platform::GlContext::Profile profile;
    const char* glsl;
    const char* name;
};

class DrawTest : public ::testing::TestWithParam<Shaders> {};

TEST_P(DrawTest, EveryPageTabAndTheBindModalDraw) {
    UiFixture f(GetParam().profile, GetParam().glsl);
    ASSERT_TRUE(f.ready()) << f.error;
    const std::string base = std::string("launcher_") + GetParam().name + "_";
    for (bool in_game : {false, true}) {
        f.ui->in_game = in_game;
        for (int page = 0; page < launcher::kPageCount; ++page) {
            f.ui->page = page;
            f.ui->focus_request = 1;  // the list's focus moves to the page, as when opened
            f.frames(3);
            const std::string name =
                base + (in_game ? "game_" : "") + "page" + std::to_string(page);
            ASSERT_TRUE(f.shot(name)) << name;
            // The list shows the page unless it is hidden in game.
            EXPECT_EQ(f.find(launcher::kPageLabels[std::size_t(page)]) != nullptr,
                      launcher::page_listed(page, in_game))
                << name;
        }
        f.ui->page = 3;
        f.ui->focus_request = 1;
        f.frames(2);
        for (const char* tab : {"Bindings", "Analog", "Force feedback", "Devices"}) {
            ASSERT_TRUE(f.click(tab)) << tab;
            f.frames(2);
            ASSERT_TRUE(f.shot(base + (in_game ? "game_" : "") + "tab_" + tab)) << tab;
        }
    }
    // The bind modal over the Bindings tab: opened by the steering row's button.
    f.ui->in_game = false;
    ASSERT_TRUE(f.click("Bindings"));
    f.frames(2);
    f.ui->begin_capture(3, "steer", true);
    f.frames(3);
    EXPECT_NE(f.find("Bind input"), nullptr);
    ASSERT_TRUE(f.shot(base + "bind_modal"));
}

INSTANTIATE_TEST_SUITE_P(Glsl, DrawTest,
                         ::testing::Values(Shaders{platform::GlContext::Profile::Default,
                                                   "#version 130", "glsl130"},
                                           Shaders{platform::GlContext::Profile::Core45,
                                                   "#version 330 core", "glsl330"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
