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

namespace {

// Row 47 is left out for the second game's version 1.3 only.
TEST(GameSettingsPage, Row47FollowsTheVersion) {
    struct Case {
        const char* version;
        bool listed;
    };
    for (const Case& c : {Case{"tundel-1.3", false}, Case{"tundel-1.7", true},
                          Case{"tundel-1.9", true}, Case{"tundel-2.4", true}}) {
        UiFixture f;
        ASSERT_TRUE(f.ready()) << f.error;
        f.settings.version_tundel = c.version;
        f.ui->game_tundel = true;
        f.ui->page = 4;
        f.ui->focus_request = 1;
        f.frames(2);
        EXPECT_EQ(f.find("Minimum players for free race") != nullptr, c.listed) << c.version;
    }
}

// Without a folder dialog program "Browse..." is disabled and the field takes the folder.
TEST(HomePage, BrowseNeedsTheDialogProgram) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    UiFixture f;
    ASSERT_TRUE(f.ready()) << f.error;
    f.frames(2);
    const LoggedItem* browse = f.find("Browse...");
    ASSERT_NE(browse, nullptr);
    EXPECT_TRUE(browse->disabled);
    const LoggedItem* field = f.find("ROM folder");
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(field->disabled);
    setenv("PATH", path.c_str(), 1);
}

// The Video page greys out what the CPU renderer cannot do, and keeps the values.
TEST(VideoPage, TheCpuRendererDisablesTheGpuSwitches) {
    UiFixture f;
    ASSERT_TRUE(f.ready()) << f.error;
    f.settings.video.renderer = kRendererCpu;
    f.settings.video.display_sync = true;
    f.ui->page = 1;
    f.ui->focus_request = 1;
    f.frames(2);
    for (const char* label :
         {"Internal resolution", "Supersampling", "Perspective-correct textures", "Shadow style",
          "Use replacement textures", "Open texture folder", "VSync"}) {
        const LoggedItem* item = f.find(label);
        ASSERT_NE(item, nullptr) << label;
        EXPECT_TRUE(item->disabled) << label;
    }
    EXPECT_FALSE(f.find("Texture filtering (bilinear)") == nullptr);
    EXPECT_FALSE(f.find("Clean sky pictures (Velto Tundel)")->disabled);
    EXPECT_TRUE(f.settings.video.perspective);
}

// A click on a DIP combo entry sets the bit and marks the change.
TEST(DipPage, AChoiceSetsTheBit) {
    UiFixture f;
    ASSERT_TRUE(f.ready()) << f.error;
    f.settings.switches_brava = 0xF9BF;
    f.ui->page = 5;
    f.ui->focus_request = 1;
    f.frames(2);
    ASSERT_TRUE(f.click("Cabinet"));
    f.frames(2);  // a popup is laid out in its first frame and shown from the next
    ASSERT_TRUE(f.click("Sitdown"));
    EXPECT_EQ(f.settings.switches_brava, 0xF99F);
    EXPECT_TRUE(f.ui->unsaved);
}

}  // namespace
