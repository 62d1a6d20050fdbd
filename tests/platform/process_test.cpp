// Child processes on real children: argument lists and environments passed verbatim, exit
// codes, exec failures, the process group and its kill, death with the parent, descriptors.

#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::Process;

/// Runs a shell script with extra arguments and waits for it; returns its log.
std::string run_sh(const kit::TempDir& dir, const std::string& script,
                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                   int* code = nullptr) {
    // After -c and the script, the next argument becomes $0. The extra "sh" fills that place, so
    // args start at $1 and "$@" holds exactly them.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    std::string error;
    EXPECT_TRUE(p.start(argv, env, dir.path(), dir / "log", &error)) << error;
    // The log is read after the child has ended, so it is complete; the exit code is likewise
    // taken after the wait.
    EXPECT_TRUE(p.wait(10000));
    if (code) *code = p.exit_code();
    return kit::read_text(dir / "log");
}

bool alive(int pid) {
    // A killed process may linger as a zombie until its parent reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable stat file means the process is gone.
    if (!std::getline(stat, text)) return false;
    // The program name stands in parentheses and may itself hold blanks or a ')', so the search
    // runs from the end. The state letter is two places further on: in "12 (sh) Z 1" that is the
    // Z.
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Polls about every 10 ms instead of using waitpid, which works for a process's own children
// alone; the pids given here may belong to grandchildren. The last look after the loop covers the
// final sleep.
bool gone_within(int pid, int ms) {
    for (int t = 0; t < ms; t += 10) {
        if (!alive(pid)) return true;
        ::usleep(10000);
    }
    return !alive(pid);
}

// Waits for the line break that echo writes last, so a half-written number is never taken for a
// pid. Returns -1 when the time runs out; with ms at 10 it looks once and sleeps once.
int read_pid(const std::string& path, int ms) {
    for (int t = 0; t < ms; t += 10) {
        const std::string text = kit::read_text(path);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        ::usleep(10000);
    }
    return -1;
}

TEST(Process, ArgumentsAndEnvironmentArriveVerbatim) {
    kit::TempDir dir;
    // Each of these would change if a shell parsed it again: the blank would split, the quotes and
    // the empty argument would vanish, and $HOME and * would be expanded.
    const std::vector<std::string> args = {"two words", "\"quoted\"", "it's", "", "a\\b $HOME *"};
    EXPECT_EQ(run_sh(dir, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", args, {}),
              "[two words]\n[\"quoted\"]\n[it's]\n[]\n[a\\b $HOME *]\n");
    // ${HOME-unset} prints "unset" just when HOME is missing, which shows that the parent's
    // environment does not leak in. The value of TWO keeps its own equals sign.
    EXPECT_EQ(run_sh(dir, "printf '%s|%s|%s' \"$ONE\" \"$TWO\" \"${HOME-unset}\"", {},
                     {"ONE=a b", "TWO=x=y"}),
              "a b|x=y|unset")
        << "exactly the environment given";
}

TEST(Process, ExitCodesWorkingFolderAndPriority) {
    kit::TempDir dir;
    int code = -1;
    run_sh(dir, "exit 7", {}, {}, &code);
    EXPECT_EQ(code, 7);
    run_sh(dir, "exit 0", {}, {}, &code);
    EXPECT_EQ(code, 0);
    run_sh(dir, "kill -9 $$", {}, {}, &code);
    // Death by a signal is reported as 128 plus its number, as shells do: 137 for signal 9. A
    // plain exit with 137 would therefore look the same.
    EXPECT_EQ(code, 128 + 9);
    run_sh(dir, "kill -TERM $$", {}, {}, &code);
    EXPECT_EQ(code, 128 + SIGTERM) << "the signal is kept as it is";
    run_sh(dir, "exit 200", {}, {}, &code);
    EXPECT_EQ(code, 200);
    // Working folder, its own process group, nice 10, output and errors both in the log.
    const std::string log = run_sh(
        dir, "pwd; set -- $(cut -d' ' -f5,19 /proc/$$/stat); echo \"$1 $$\"; echo $2; echo e >&2",
        {}, {"PATH=/usr/bin:/bin"});
    // Four lines: the folder, the group with the shell's pid, the nice value, and the "e" from
    // standard error. Fields 5 and 19 of the stat file are the process group and the nice value.
    // PATH is passed because the script calls cut and the child gets no other environment.
    std::istringstream lines(log);
    std::string pwd, group, nice, err;
    std::getline(lines, pwd);
    std::getline(lines, group);
    std::getline(lines, nice);
    std::getline(lines, err);
    EXPECT_EQ(pwd, dir.path());
    const std::size_t blank = group.find(' ');
    ASSERT_NE(blank, std::string::npos) << log;
    // This asks for a group other than the test's own, not for the shell to be its leader.
    EXPECT_NE(std::stoi(group.substr(0, blank)), static_cast<int>(::getpgrp()))
        << "a group of its own";
    EXPECT_EQ(nice, "10");
    EXPECT_EQ(err, "e");
}

TEST(Process, ExecFailureIsNotStarted) {
    kit::TempDir dir;
    Process p;
    std::string error;
    // The failure to execute comes back from start() itself, with the program's path in the error,
    // and not later as an exit code.
    EXPECT_FALSE(p.start({dir / "missing-program"}, {}, dir.path(), dir / "log", &error));
    EXPECT_NE(error.find("cannot start " + dir / "missing-program"), std::string::npos) << error;
    EXPECT_FALSE(p.running());
    kit::write_text(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(p.start({dir / "not-executable"}, {}, dir.path(), dir / "log", &error));
    // The program exists here, but its log can't be opened, and that also keeps it from starting.
    EXPECT_FALSE(p.start({"/bin/true"}, {}, dir.path(), dir / "no/such/folder/log", &error));
}

TEST(Process, OnlyTheStandardDescriptorsAreInherited) {
    kit::TempDir dir;
    // Opened without O_CLOEXEC, so an ordinary fork and exec would hand it down. It must be 3 or
    // more, or it would hide among the standard descriptors.
    const int leaked = ::open(dir.path().c_str(), O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    const std::string log =
        run_sh(dir, "/bin/ls /proc/$$/fd", {}, {});  // the shell's, listed by its child
    ::close(leaked);
    EXPECT_EQ(log, "0\n1\n2\n");
}

TEST(Process, WaitTimesOutAndTheGroupKillReachesGrandchildren) {
    kit::TempDir dir;
    Process p;
    std::string error;
    // The shell writes the pid of its background sleep and then waits for it, so child and
    // grandchild are both alive when the group is killed.
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "/bin/sleep 100 & echo $! > pid; wait"}, {}, dir.path(),
                        dir / "log", &error))
        << error;
    const int grandchild = read_pid(dir / "pid", 5000);
    ASSERT_GT(grandchild, 0);
    // A wait that times out returns false and leaves the child running.
    EXPECT_FALSE(p.wait(50));
    EXPECT_TRUE(p.running());
    p.kill_group();
    // No wait() is needed after kill_group(): the end and the exit code are known when it returns.
    EXPECT_TRUE(p.ended());
    EXPECT_EQ(p.exit_code(), 128 + SIGKILL);
    EXPECT_TRUE(gone_within(grandchild, 2000));
}

TEST(Process, WaitAnyReturnsTheOneThatEnded) {
    kit::TempDir dir;
    Process slow, quick;
    std::string error;
    ASSERT_TRUE(slow.start({"/bin/sleep", "100"}, {}, dir.path(), dir / "a", &error)) << error;
    ASSERT_TRUE(quick.start({"/bin/sh", "-c", "exit 3"}, {}, dir.path(), dir / "b", &error));
    int which = -1;
    // Returns the position in the list, or -1 when a slice of time passes with no process ending,
    // so it is asked again up to 100 times.
    for (int i = 0; i < 100 && which < 0; ++i) which = platform::wait_any({&slow, &quick}, 50);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(quick.exit_code(), 3);
    // A process whose end was already reported is not returned again; the other still sleeps, so
    // the answer is -1.
    EXPECT_EQ(platform::wait_any({&slow, &quick}, 50), -1);
}

TEST(Process, ChildAndGrandchildrenDieWithAKilledParent) {
    const struct {
        const char* what;
        // In the first case exec turns the shell into the sleep, so $$ is the direct child. In the
        // second, $! is one level further down.
        const char* script;  // writes the pid of the process that must end into "pid"
    } cases[] = {
        {"the child", "echo $$ > pid; exec /bin/sleep 100"},
        {"what the child started", "/bin/sleep 100 & echo $! > pid; wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::TempDir dir;
        const std::string pid_file = dir / "pid";
        // The parent has to die by SIGKILL, so a forked copy of the test plays that part and the
        // real test looks on.
        const pid_t host = ::fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            Process p;
            std::string error;
            if (!p.start({"/bin/sh", "-c", c.script}, {}, dir.path(), dir / "log", &error))
                ::_exit(1);
            // The host kills itself after the pid file is complete; sooner, and there might be no
            // process yet whose end could be checked.
            while (read_pid(pid_file, 10) < 0) {
            }
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(host, &status, 0), host);
        // Tells the intended SIGKILL from the _exit(1) of a host that could not start its child.
        ASSERT_TRUE(WIFSIGNALED(status));
        const int pid = read_pid(pid_file, 5000);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(gone_within(pid, 3000)) << "the host's death ends it";
    }
}

/// Sets a file's modification time to `seconds` and `nanoseconds`.
void set_mtime(const std::string& path, long seconds, long nanoseconds) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileFingerprint, SizeTimesAPrimeXorTheTimeInNanoseconds) {
    kit::TempDir dir;
    kit::write_text(dir / "f", "abc");
    set_mtime(dir / "f", 1700000000, 123456789);
    // The size is 3, and 3 * 1000003 = 3000009, or 0x2DC6C9. The time is 1700000000123456789 ns,
    // or 0x17979CFE3D85CD15. The two xored give the value expected here.
    EXPECT_EQ(platform::file_fingerprint(dir / "f"), 0x17979CFE3DA80BDCull);
    // A missing file gives 0 rather than an error.
    EXPECT_EQ(platform::file_fingerprint(dir / "missing"), 0u);
}

TEST(RemoveTree, LinksAreRemovedAsLinksNeverFollowed) {
    kit::TempDir dir;
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directories(dir / "tree/a");
    kit::write_text(dir / "outside/kept", "x");
    kit::write_text(dir / "tree/a/file", "y");
    // One link to a folder and one to a file, both leading out of the tree. Following the first
    // while deleting would take outside/kept with it.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/a/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside/kept").c_str(), (dir / "tree/to-file").c_str()), 0);
    platform::remove_tree(dir / "tree");
    EXPECT_FALSE(platform::path_exists(dir / "tree"));
    EXPECT_EQ(kit::read_text(dir / "outside/kept"), "x") << "what the links name stays";
    platform::remove_tree(dir / "missing");  // nothing there: no failure
}

TEST(MoveFile, RenamesOrCopiesAcrossFileSystems) {
    kit::TempDir dir;
    kit::write_text(dir / "a", "one");
    kit::write_text(dir / "b", "old");
    std::string error;
    // The target already exists and is replaced.
    ASSERT_TRUE(platform::move_file(dir / "a", dir / "b", &error)) << error;
    EXPECT_EQ(kit::read_text(dir / "b"), "one");
    EXPECT_FALSE(platform::path_exists(dir / "a"));
    EXPECT_FALSE(platform::move_file(dir / "a", dir / "c", &error));
    // The bare system message, without a path, so a caller that wants the file named has to add
    // it.
    EXPECT_EQ(error, "No such file or directory");

    // /dev/shm is a memory file system of its own: the rename fails with EXDEV there.
    struct stat here {
    }, shm{};
    // On one file system a plain rename would succeed and the copy would go untested, so the test
    // is skipped rather than passed.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system to move across";
    }
    // The pid keeps test runs at the same time from sharing a file in this common folder.
    const std::string there = "/dev/shm/zarn-move-" + std::to_string(::getpid());
    kit::write_text(there, std::string(100000, 'z'));
    ASSERT_TRUE(platform::move_file(there, dir / "b", &error)) << error;
    EXPECT_EQ(kit::read_text(dir / "b"), std::string(100000, 'z'));
    EXPECT_FALSE(platform::path_exists(there)) << "the source goes after the copy";
    EXPECT_FALSE(platform::path_exists(dir / "b.tmp"));
}

TEST(Process, ProcessorCountCanBeSetForTests) {
    EXPECT_GE(platform::processor_count(), 1);
    platform::set_processor_count_for_tests(32);
    EXPECT_EQ(platform::processor_count(), 32);
    // 0 takes the override away and brings back the machine's own count. The override holds for
    // the whole process, so leaving 32 in place would reach later tests.
    platform::set_processor_count_for_tests(0);
    EXPECT_GE(platform::processor_count(), 1);
}

}  // namespace
