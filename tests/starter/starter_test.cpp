// The starter copied into a folder with a blank in its name, beside a stand-in zarn-launcher
// (a shell script) that writes down its arguments, folder and process id and ends as told.

#include "platform/process.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/romset_writer.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs the built starter as a child process and judges it by what it leaves behind: exit codes,
// its output and the small files that the script beside it writes. SetUp copies the starter into
// the folder; a test then calls host() if it wants a zarn-launcher, start() to launch, and
// host_pid() when it must know that the script is running. The members are built in order, since
// folder needs dir and program needs folder. The last test uses the real host instead of the
// script and compares its picture.
struct Starter : ::testing::Test {
    kit::TempDir dir;
    std::string folder = dir / "my games";
    std::string program = folder + "/velto-tundel";
    platform::Process process;
    std::string error;

    void SetUp() override {
        fs::create_directories(folder);
        fs::copy_file(ZARN_STARTER, program);
        fs::permissions(program, fs::perms::owner_all);
    }
    /// The stand-in host: `body` runs after it has written its arguments and folder down.
    void host(const std::string& body) {
        // The script writes to relative paths while start() launches from dir, one level up, so
        // its files turn up in folder only if the starter changes there first. One argument per
        // line keeps a blank inside an argument apart from a break between two. pid.txt comes
        // last, so once it is whole the other two are as well.
        const std::string script = folder + "/zarn-launcher";
        kit::write_text(script,
                        "#!/bin/sh\n"
                        "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
                        "pwd > folder.txt\n"
                        "echo $$ > pid.txt\n" +
                            body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        // PATH lets the script find sleep, and ZARN_CHECK shows whether the starter hands its
        // environment on.
        return process.start(argv, {"ZARN_CHECK=yes", "PATH=/usr/bin:/bin"}, dir.path(),
                             dir / "out.txt", &error);
    }
    /// Waits until the stand-in has written its process id.
    int host_pid() {
        // The shell creates the file before echo fills it, so the number counts only with its
        // newline: a bare "12" could be the start of 1234. After 500 rounds of 10 ms, about 5
        // seconds, the result is -1, which fails the callers' ASSERT_GT.
        for (int i = 0; i < 500; ++i) {
            const std::string text = kit::read_text(folder + "/pid.txt");
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

TEST_F(Starter, PassesItsArgumentsOnAndEndsWithTheHostsCode) {
    host("echo \"$ZARN_CHECK\" > env.txt\nexit 7");
    ASSERT_TRUE(start({"--rom", "a b.zip", "", "--app"})) << error;
    ASSERT_TRUE(process.wait(10000));
    EXPECT_EQ(process.exit_code(), 7);
    // The starter puts "--app tundel" in front and leaves the rest alone: "a b.zip" stays one
    // argument, the empty one shows as an empty line, and the closing --app without a value passes
    // through unjudged.
    EXPECT_EQ(kit::read_text(folder + "/args.txt"),
              folder + "/zarn-launcher\n--app\ntundel\n--rom\na b.zip\n\n--app\n");
    EXPECT_EQ(kit::read_text(folder + "/folder.txt"), folder + "\n");
    EXPECT_EQ(kit::read_text(folder + "/env.txt"), "yes\n");
    EXPECT_TRUE(fs::exists(fs::path(ZARN_STARTER).parent_path() / "velto-tundel.png"));
}

TEST_F(Starter, WithoutAHostItSaysWhereItLookedAndEndsWith1) {
    ASSERT_TRUE(start({})) << error;
    ASSERT_TRUE(process.wait(10000));
    EXPECT_EQ(process.exit_code(), 1);
    EXPECT_EQ(kit::read_text(dir / "out.txt"),
              "zarn-launcher was not found beside this program (" + folder +
                  "/).\n\nvelto-tundel starts the game through it: unpack the whole package "
                  "into one folder.\n");
}

TEST_F(Starter, TermReachesTheHost) {
    // A shell runs a trap only when its foreground command has ended, so the short sleeps keep the
    // answer to TERM quick.
    host("trap 'echo term > got.txt; exit 3' TERM\nwhile :; do sleep 0.05; done");
    ASSERT_TRUE(start({})) << error;
    // Without this wait the signal could arrive before there is a host to pass it to.
    ASSERT_GT(host_pid(), 0);
    ::kill(process.pid(), SIGTERM);
    ASSERT_TRUE(process.wait(10000));
    EXPECT_EQ(process.exit_code(), 3);
    EXPECT_EQ(kit::read_text(folder + "/got.txt"), "term\n");
}

TEST_F(Starter, AKilledStarterTakesTheHostWithIt) {
    // As a subreaper this test inherits the orphaned host, so its end can be waited for (a
    // zombie would still answer kill).
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    host("while :; do sleep 0.05; done");
    ASSERT_TRUE(start({})) << error;
    // Fetched while the starter still lives, because SIGKILL leaves it no chance to pass anything
    // on and the host must be followed by its own id.
    const int pid = host_pid();
    ASSERT_GT(pid, 0);
    ::kill(process.pid(), SIGKILL);
    ASSERT_TRUE(process.wait(10000));
    int status = 0;
    pid_t reaped = -1;
    // WNOHANG gives 0 while the host lives and -1 while it is not yet this process's child, so
    // both mean another round. If the host survives, the loop ends after about 5 seconds and the
    // checks below fail instead of hanging.
    for (int i = 0; i < 500 && reaped != pid; ++i) {
        reaped = ::waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reaped, pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace

// The real starter, a copied zarn-launcher and the synthetic game's module, as a new user
// unpacks them: the host's headless screenshot run ends with 0 and draws the known picture.
TEST(StarterAndHost, ShotRunEndToEnd) {
    kit::TempDir dir;
    const std::string folder = dir / "my games";
    fs::create_directories(folder + "/modules");
    fs::copy_file(ZARN_BRAVA_STARTER, folder + "/velto-brava");
    fs::copy_file(ZARN_PROGRAM, folder + "/zarn-launcher");
    fs::copy_file(ZARN_HOST_MODULE, folder + "/modules/4.4.so");
    kit::SyntheticGameLayout layout{};
    kit::SyntheticGameOptions options;
    options.draw_inputs = true;
    options.motor = true;
    auto set = kit::synthetic_game_set("4.4", &layout, options);
    set.program_in_folder = true;
    const auto files = kit::write_rom_set(folder + "/veltobrava.zip", set);
    // The synthetic files have their own checksums and sizes, so the host gets matching rows
    // through ZARN_ROM_ROWS.
    kit::write_text(folder + "/rows.tsv", kit::rows_file_text(kit::rows_for("4.4", files)));
    kit::write_text(folder + "/velto.ini", "[audio]\nenabled = 0\n");
    std::vector<std::string> env;
    // rfind(x, 0) finds x only at the start of the entry. Inherited values of the three names are
    // dropped so that those added below are the only ones.
    for (const std::string& e : platform::current_environment())
        if (e.rfind("ZARN_ROM_ROWS=", 0) != 0 && e.rfind("ZARNLAUNCHER=", 0) != 0 &&
            e.rfind("SDL_VIDEODRIVER=", 0) != 0)
            env.push_back(e);
    env.push_back("ZARN_ROM_ROWS=" + folder + "/rows.tsv");
    env.push_back("ZARNLAUNCHER=1");
    env.push_back("SDL_VIDEODRIVER=dummy");
    platform::Process process;
    std::string error;
    ASSERT_TRUE(
        process.start({folder + "/velto-brava", "--shot", folder + "/s.png", "--version", "4.4",
                       "--rom", folder + "/veltobrava.zip", "--backend", "cpu", "--autoplay",
                       "--bench", "--steady", "0", "--no-fastboot", "--shot-frames", "120"},
                      env, folder, dir / "out.txt", &error))
        << error;
    ASSERT_TRUE(process.wait(120000));
    EXPECT_EQ(process.exit_code(), 0) << kit::read_text(dir / "out.txt");
    // Compares the PNG files byte for byte, so a change in how the picture is encoded fails here
    // just as a changed pixel does. The number in the file name goes with --shot-frames 120.
    EXPECT_EQ(kit::read_text(folder + "/s.png"),
              kit::read_text(std::string(std::getenv("ZARN_TEST_DATA")) + "/core/shot_120.png"));
}
