// The board video's switches as start-ups on the real renderers set them: the CPU renderer and
// OpenGL headless (EGL without a surface), each from the table of settings and options.

#include "tests/core/board_video_cases.h"
#include "tests/core/host_fixture.h"
#include "video/video_backend.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class BoardVideoStartUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string message;
        ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
    }
    // The hooks are global and the test's lambda refers to its local variables, so they are
    // cleared on both sides of a test and none outlives the variables it uses.
    void SetUp() override { host_test_hooks() = HostTestHooks{}; }
    void TearDown() override { host_test_hooks() = HostTestHooks{}; }

    host_test::ProgramFolder folder;
};

TEST_F(BoardVideoStartUp, SwitchesFollowTheSettingsOnTheRealRenderers) {
    for (const board_video_cases::Case& c : board_video_cases::kCases) {
        kit::write_text(folder.dir / "velto.ini", board_video_cases::ini(c));
        std::vector<board_video_cases::Fields> seen;
        std::string backend = "none";
        host_test_hooks().on_iteration = [&](const IterationRecord& r) {
            // Iterations before the board exists are passed over, and after the first snapshot the
            // later ones are ignored.
            if (!r.board || !seen.empty()) return;
            seen.push_back(board_video_cases::fields(*r.board));
            if (r.board->backend) backend = r.board->backend->name();
        };
        std::string line = folder.shot_line(2) + " " + c.options;
        // 13 is the length of "--backend cpu". The text has to be in the line, since replace()
        // throws when find() has found nothing.
        line.replace(line.find("--backend cpu"), 13, std::string("--backend ") + c.backend);
        ASSERT_EQ(host_test::headless_run(line), 0) << c.what;
        ASSERT_FALSE(seen.empty()) << c.what;
        // On the CPU renderer the board has no back end object, so the name keeps its initial
        // "none".
        EXPECT_EQ(backend, std::string(c.backend) == "gl" ? "OpenGL 4.5" : "none") << c.what;
        board_video_cases::expect(c, seen.front());
    }
}

}  // namespace
