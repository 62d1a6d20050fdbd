// The launcher window on the display of xvfb-run, driven by xdotool's pointer and buttons as a
// user drives it (the null window's scripted input takes another path into Dear ImGui).

#include "launcher/launcher.h"
#include "platform/thread.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/common/xdotool.h"
#include "tests/kit/input/fake_input_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

bool drawn(const std::string& label) {
    for (const LoggedItem& item : last_frame_items())
        if (item.label == label) return true;
    return false;
}

// Controls, then its Analog tab, then QUIT: the last frame shows the Analog tab's sliders.
TEST(LauncherWindow, AClickedControlsTabShowsItsOwnContent) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    if (!kit::xdotool_available()) GTEST_SKIP() << "no xdotool";
    kit::TempDir dir;
    platform::use_null_windows(false);
    platform::set_program_folder(dir.path());
    unsetenv("VELTO_PAGE");
    Settings settings;
    InputDevices devices(std::make_unique<kit::FakeInputBackend>());
    Controls controls(&settings, &devices);
    std::thread user;
    std::string error;
    ASSERT_TRUE(platform::start_thread(
        &user,
        [] {
            std::string w;
            for (int i = 0; i < 100 && w.empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                w = kit::find_window("^Zarn Launcher$");
            }
            if (w.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Window positions of the 1120 x 760 launcher: the page list on the left, the
            // Controls page's tabs along the top of the page.
            kit::click_in(w, 133, 224);  // Controls
            kit::click_in(w, 380, 29);   // Analog
            kit::click_in(w, 132, 719);  // QUIT
        },
        &error))
        << error;
    const int result = run_launcher(settings, dir / "velto.ini", devices, controls);
    user.join();
    platform::set_program_folder("");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(drawn("Analog"));
    EXPECT_TRUE(drawn("Steering deadzone"));
    EXPECT_FALSE(drawn("Shifter type"));
}

}  // namespace
