// The desktop's helper programs (the folder dialog, the file manager) run beside the launcher's
// frames: fake ones on PATH say when they run and wait for the test's word, and the frames go on
// meanwhile.

#include "launcher/helper_job.h"
#include "platform/thread.h"
#include "tests/launcher/ui_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

using launcher_test::UiFixture;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/// Fake zenity and xdg-open first on PATH. Each makes "running", waits up to ten seconds for
/// "go", prints the folder "chosen" and removes "running" as it ends (not when it is killed).
class FakeHelpers {
public:
    FakeHelpers() {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        platform::make_directories(dir / "bin", nullptr);
        platform::make_directories(dir / "chosen", nullptr);
        const std::string script =
            "#!/bin/sh\n"
            "touch '" +
            dir / "running" +
            "'\n"
            "i=0\n"
            "while [ ! -e '" +
            dir / "go" +
            "' ] && [ $i -lt 200 ]; do\n"
            "  sleep 0.05; i=$((i+1))\n"
            "done\n"
            "echo '" +
            dir / "chosen" +
            "'\n"
            "rm -f '" +
            dir / "running" + "'\n";
        for (const char* name : {"zenity", "xdg-open"}) {
            const std::string file = dir / "bin/" + name;
            kit::write_text(file, script);
            chmod(file.c_str(), 0755);
        }
        setenv("PATH", (dir / "bin:/usr/bin:/bin").c_str(), 1);
    }
    ~FakeHelpers() { setenv("PATH", saved_path_.c_str(), 1); }

    bool running() const { return exists(dir / "running"); }
    void answer() const { kit::write_text(dir / "go", ""); }

    kit::TempDir dir;

private:
    std::string saved_path_;
};

/// Draws frames until `done` holds, up to ten seconds; false when it never did.
template <typename Done>
bool frames_until(UiFixture& f, Done done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        f.frame(f.hover);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/// The fake helpers and a launcher frame on the null window; `open` presses a button on a page
/// and draws frames until the helper it starts runs.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(f.ready()) << f.error; }
    bool open(int page, const std::string& label) {
        f.ui->page = page;
        f.frames(2);
        return f.click(label) && frames_until(f, [&] { return helpers.running(); });
    }

    FakeHelpers helpers;
    UiFixture f;
};

// Browse... opens the dialog; the launcher goes on drawing its frames, with the pages disabled,
// until the dialog answers, and the next frame takes the chosen folder.
TEST_F(HelperTest, TheFolderDialogLetsFramesGoOnAndItsAnswerArrivesInALaterFrame) {
    ASSERT_TRUE(open(0, "Browse...")) << "the dialog never ran beside the frames";
    f.frames(5);
    EXPECT_TRUE(helpers.running());
    EXPECT_TRUE(f.ui->folder_dialog.running());
    ASSERT_NE(f.find("QUIT"), nullptr);
    EXPECT_TRUE(f.find("QUIT")->disabled);
    EXPECT_TRUE(f.find("Browse...")->disabled);
    EXPECT_FALSE(f.ui->unsaved);
    helpers.answer();
    ASSERT_TRUE(frames_until(f, [&] { return !f.ui->folder_dialog.running(); }));
    EXPECT_EQ(f.settings.rom_folder, helpers.dir / "chosen");
    EXPECT_TRUE(f.ui->unsaved);
    f.frames(2);
    EXPECT_FALSE(f.find("QUIT")->disabled);
}

// Play with its ROM set missing asks for the folder, and the start goes on after the answer:
// here a folder without the set, so the start ends with the Home page's note.
TEST_F(HelperTest, PlayWaitsForTheFolderDialogsAnswerBeforeItDecides) {
    ASSERT_TRUE(open(1, "Play Brava"));
    f.frames(3);
    EXPECT_TRUE(f.ui->status.empty());
    EXPECT_EQ(f.ui->page, 1);
    helpers.answer();
    ASSERT_TRUE(frames_until(f, [&] { return !f.ui->folder_dialog.running(); }));
    EXPECT_FALSE(f.ui->play);
    EXPECT_EQ(f.ui->page, 0);
    EXPECT_EQ(f.ui->status, "veltobrava.zip is not in the ROM folder.");
    EXPECT_EQ(f.settings.rom_folder, helpers.dir / "chosen");
}

// Leaving the launcher with the dialog open closes the dialog rather than waiting for it.
TEST_F(HelperTest, LeavingWithTheFolderDialogOpenEndsIt) {
    ASSERT_TRUE(open(0, "Browse..."));
    f.ui.reset();
    // Ended by a signal, the fake could not remove its mark.
    EXPECT_TRUE(helpers.running());
}

// The file manager's opener runs beside the frames too, and the page stays usable.
TEST_F(HelperTest, TheFileManagersOpenerLetsFramesGoOnAndThePageStaysUsable) {
    // The button lies below the fold of the Video page: the wheel over the page brings it up.
    f.ui->page = 1;
    f.frames(2);
    for (int i = 0; i < 20 && f.find("Open texture folder")->y1 > 740; ++i) {
        platform::ScriptedUiInput wheel;
        wheel.mouse_x = 700;
        wheel.mouse_y = 400;
        wheel.wheel = -5;
        f.frame(wheel);
    }
    ASSERT_TRUE(open(1, "Open texture folder"));
    f.frames(5);
    EXPECT_TRUE(helpers.running());
    EXPECT_FALSE(f.find("Open texture folder")->disabled);
    helpers.answer();
    EXPECT_TRUE(frames_until(f, [&] { return !f.ui->folder_opener.running(); }));
    EXPECT_FALSE(helpers.running());
}

// The job itself: the answer is handed on by the poll after the work ended, not before, and a
// second start while one runs is refused.
TEST(HelperJob, TheAnswerComesByThePollAfterTheWorkEnded) {
    launcher_detail::HelperJob job;
    std::atomic<bool> release{false};
    int answers = 0;
    std::string answer;
    std::string error;
    ASSERT_TRUE(job.start(
        [&](std::string* text, const std::atomic<bool>&) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            *text += " chosen";
            return true;
        },
        "folder",
        [&](bool answered, const std::string& text) {
            ++answers;
            if (answered) answer = text;
        },
        &error))
        << error;
    job.poll();
    EXPECT_TRUE(job.running());
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(job.start([](std::string*, const std::atomic<bool>&) { return true; }, "", nullptr,
                           &error));
    release.store(true);
    for (int i = 0; i < 5000 && job.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        job.poll();
    }
    EXPECT_FALSE(job.running());
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, "folder chosen");
}

// Destroyed while the work runs, the job asks it to end and waits for its thread.
TEST(HelperJob, DestroyedWhileRunningItCancelsTheWork) {
    std::atomic<bool> cancelled{false};
    bool answered = false;
    {
        launcher_detail::HelperJob job;
        ASSERT_TRUE(job.start(
            [&](std::string*, const std::atomic<bool>& cancel) {
                while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                cancelled.store(true);
                return false;
            },
            "", [&](bool, const std::string&) { answered = true; }, nullptr));
    }
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(answered);
}

// No thread, no job: the refusal is reported and nothing stays running.
TEST(HelperJob, AThreadThatCannotStartIsReported) {
    launcher_detail::HelperJob job;
    platform::refuse_thread_starts(1);
    std::string error;
    EXPECT_FALSE(job.start([](std::string*, const std::atomic<bool>&) { return true; }, "", nullptr,
                           &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(job.running());
}

}  // namespace
