// The module search and the production pipeline with shell-script tools that log their
// arguments, environments and starts: every outcome and failure text, the places and their
// order, the cache key, the failure marker, giving up, the environment and the parallel limit.

#include "vireva/module_search.h"

#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "tests/kit/common/temp_dir.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds the path of a prebuilt module by its number, so variant 6 gives "vireva_test_module_6.so"
// in the folder ZARN_TEST_MODULE_DIR names. The same files stand in for shipped, cached and
// freshly linked modules.
std::string test_module(int variant) {
    return std::string(ZARN_TEST_MODULE_DIR) + "/vireva_test_module_" + std::to_string(variant) +
           ".so";
}
constexpr int kGood = 6;        // binds: its tables are named "4.5"
constexpr int kOtherName = 5;   // refused by the search: its tables carry other names
constexpr int kOtherBuild = 3;  // refused: a table of another layout

// Makes the parent folders first, since copy_file does not, and replaces a file already at `to`.
// Both calls throw on failure, so a broken setup ends the test there instead of passing for a
// search outcome.
void copy(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The file must be executable because the pipeline starts it as a program. PipelineFailures later
// sets such a file back to 0644 to get the "could not be started" texts.
void write_script(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kit::write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// A final newline adds no empty entry and an empty text gives an empty vector, so size() on a log
// is the number of starts. Callers that use front() need a log with at least one line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/// A program folder with tools that log every start into F/starts.log. Files in F steer them:
/// "recompiler.exit" (its exit code), "recompiler.nothing" (writes no source), "cc.fail" (the
/// source name whose compile fails), "link.fail", "recompiler.slow" and "cc.slow" (seconds the tool
/// sleeps), "cc.slow.<source name>" (seconds that compile sleeps, its pid in F/slow.pid),
/// "cc.silent" (every compile fails without a word) and "cc.kill" (every compile is killed).
struct Folder {
    kit::TempDir root;
    std::string f;
    std::string zip;

    // `below` puts the program folder deeper under the root: with "a/b" the place two levels up,
    // f/../../modules, is root/modules and still lies inside the temporary folder. The zip holds
    // just the word "zip", which is enough because the scripts log its path and do not open it.
    explicit Folder(const std::string& below = "") {
        f = below.empty() ? root.path() : root / below;
        std::filesystem::create_directories(f);
        zip = f + "/veltobrava.zip";
        kit::write_text(zip, "zip");
    }
    // Reads as empty until a tool has run, which is how tests state that no tool started.
    std::string log() const { return kit::read_text(f + "/starts.log"); }
    std::string modules() const { return f + "/modules/4.5.so"; }
    std::string recompiler() const { return f + "/compiler/velto_recompile"; }
    // Computed anew at each call from the files as they are at that moment, with the test binary
    // as the host program. Since the recompiler script is one of the three files, tools() must run
    // before a test takes cached(), marker() or work(), and a path taken before the zip is
    // rewritten has to be saved by the caller.
    std::string key() const {
        return module_cache_key("4.5", zip, platform::executable_path(), recompiler());
    }
    std::string cached() const { return f + "/vireva/" + key() + ".so"; }
    std::string marker() const { return f + "/vireva/" + key() + ".failed"; }
    std::string work() const { return f + "/vireva/work-" + key(); }

    // Writes both scripts and chooses what linking yields: the link step copies the prebuilt
    // module `link_variant`, so kGood gives a module that binds and kOtherBuild one that is made
    // without error and then refused.
    void tools(int link_variant = kGood) {
        // The path is pasted into the scripts without quotes, so it must hold no spaces or
        // characters special to the shell.
        const std::string F = f;
        // The start and its environment are recorded before any steering file is looked at, so a
        // start that then sleeps, fails or is ended still counts. VIREVA_OUT is a prefix, not a
        // folder: with ".../p" the sources become p_a.cpp, p_b.cpp and p_index.cpp. The extra
        // p_c.txt checks that the pipeline compiles just the .cpp files.
        write_script(recompiler(), "echo \"recompiler $*\" >> " + F +
                                       "/starts.log\n"
                                       "env | sort > " +
                                       F +
                                       "/recompiler.env\n"
                                       "[ -f " +
                                       F + "/recompiler.slow ] && sleep $(cat " + F +
                                       "/recompiler.slow)\n"
                                       "[ -f " +
                                       F +
                                       "/recompiler.nothing ] && exit 0\n"
                                       "[ -f " +
                                       F + "/recompiler.exit ] && exit $(cat " + F +
                                       "/recompiler.exit)\n"
                                       "echo 'int a;' > \"${VIREVA_OUT}_a.cpp\"\n"
                                       "echo 'int b;' > \"${VIREVA_OUT}_b.cpp\"\n"
                                       "echo 'not a source' > \"${VIREVA_OUT}_c.txt\"\n"
                                       "echo 'int i;' > \"${VIREVA_OUT}_index.cpp\"\n");
        // One script plays compiler and linker, told apart by " -shared ". The loop keeps the word
        // after -o as the output and the last argument as the source, whose bare name, such as
        // p_b.cpp, is matched against the steering files. "begin" and "end" enclose the sleeps, so
        // overlap.log shows which starts ran at once. A steered failure prints "error text " 100
        // times, 1100 characters, which is more than the pipeline quotes.
        write_script(
            f + "/compiler/zig/zig",
            "echo \"compiler $*\" >> " + F +
                "/starts.log\n"
                "env | sort > " +
                F +
                "/compiler.env\n"
                "out=''; prev=''; last=''\n"
                "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; last=$a; done\n"
                "echo \"begin\" >> " +
                F +
                "/overlap.log\n"
                "[ -f " +
                F + "/cc.slow ] && sleep $(cat " + F +
                "/cc.slow)\n"
                "if [ -f " +
                F + "/cc.slow.${last##*/} ]; then echo $$ > " + F + "/slow.pid; sleep $(cat " + F +
                "/cc.slow.${last##*/}); fi\n"
                "[ -f " +
                F +
                "/cc.silent ] && exit 1\n"
                "[ -f " +
                F +
                "/cc.kill ] && kill -9 $$\n"
                "echo \"end\" >> " +
                F +
                "/overlap.log\n"
                "case \" $* \" in *' -shared '*)\n"
                "  [ -f " +
                F +
                "/link.fail ] && { echo 'undefined symbol x'; exit 1; }\n"
                "  cp " +
                test_module(link_variant) +
                " \"$out\"; exit 0;;\n"
                "esac\n"
                "if [ -f " +
                F + "/cc.fail ] && [ \"${last##*/}\" = \"$(cat " + F +
                "/cc.fail)\" ]; then\n"
                "  i=0; while [ $i -lt 100 ]; do printf 'error text '; i=$((i+1)); done\n"
                "  [ -f " +
                F + "/cc.fail.then ] && . " + F +
                "/cc.fail.then\n"
                "  exit 1\n"
                "fi\n"
                "echo obj > \"$out\"\n");
        // The folder stays empty: velto_rc_module.cpp appears on a command line, but the fake
        // compiler does not open its sources.
        std::filesystem::create_directories(f + "/compiler/src/compat");
    }
};

// Each test starts and ends with empty registries, because a table named "4.5" left by another
// test would satisfy the search before any file is looked at. The processor count is fixed at 3,
// which makes the pipeline run two compilers at once whatever the machine, and the play variable
// is cleared because it changes the recompiler's command line.
class Search : public ::testing::Test {
protected:
    void SetUp() override {
        reset_module_registry();
        reset_sound_registry();
        platform::set_processor_count_for_tests(3);
        ::unsetenv("VELTO_VIREVA_PLAY");
    }
    void TearDown() override {
        reset_module_registry();
        reset_sound_registry();
        platform::set_processor_count_for_tests(0);
        ::unsetenv("VELTO_VIREVA_PLAY");
        ::unsetenv("vireva_out");
    }
    // Clears the text first, so exact comparisons see the outcome of this call alone even when a
    // test searches several times with one string. The -3 reaches the recompiler as STEADY=-3.
    bool find(const Folder& folder, std::string& message, const PipelineCallbacks& cb = {}) {
        message.clear();
        return find_or_build_module(folder.f, folder.zip, "4.5", -3, cb, message);
    }
};

// With no compiler folder there is nothing to make a module with, so the search ends after looking
// and names the place where a module belongs.
TEST_F(Search, NothingAnywhere) {
    Folder folder;
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, "no module for this version beside the program (" + folder.modules() + ")");
    message.clear();
    EXPECT_FALSE(find_or_build_module(folder.f + "/", folder.zip, "4.5", 1, {}, message));
    EXPECT_EQ(message, "no module for this version beside the program (" + folder.modules() + ")")
        << "the program folder's trailing '/' is not doubled";
}

// Pins the key for three files of 3, 7 and 11 bytes with set write times. If the way the key is
// summed changes, the literal no longer matches, and modules already cached under old keys would
// not be found either.
TEST(CacheKey, FingerprintsOfTheThreeFilesInAFixedSum) {
    kit::TempDir dir;
    const struct {
        const char* name;
        const char* text;
        long seconds, nanoseconds;
    } files[] = {{"rom.zip", "abc", 1700000000, 123456789},
                 {"host", "1234567", 1600000000, 5},
                 {"recompiler", "12345678901", 1500000000, 999999999}};
    for (const auto& f : files) {
        kit::write_text(dir / f.name, f.text);
        // Set after the text is written, since writing would put the current time back. UTIME_OMIT
        // leaves the access time as it is; the second entry sets the write time down to the
        // nanosecond.
        const timespec times[2] = {{0, UTIME_OMIT}, {f.seconds, f.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / f.name).c_str(), times, 0), 0);
    }
    EXPECT_EQ(module_cache_key("4.5", dir / "rom.zip", dir / "host", dir / "recompiler"),
              "4.5-D9B947411984B16A");
}

// The table has no blocks and the folder no module, so its name and layout fingerprint alone
// decide: a table already registered for the version ends the search with success.
TEST_F(Search, RegisteredTableOfTheVersion) {
    Folder folder;
    ModuleBlockTable table{"4.5", nullptr, 0, nullptr, layout_fingerprint()};
    register_module_table(&table);
    std::string message;
    EXPECT_TRUE(find(folder, message));
    EXPECT_EQ(message, "compiled into the program");
}

// The cache and the folder above hold modules of another layout, so a search that took either
// first would not end with this plain message. The cached file still being there at the end shows
// it was not tried, since a refused cached module is deleted.
TEST_F(Search, ModulesFolderWinsOverTheCacheAndTheFolderAbove) {
    Folder folder("a/b");
    copy(test_module(kGood), folder.modules());
    copy(test_module(kOtherBuild), folder.root / "modules/4.5.so");
    folder.tools();
    copy(test_module(kOtherBuild), folder.cached());
    std::string message;
    EXPECT_TRUE(find(folder, message));
    EXPECT_EQ(message, "loaded " + folder.modules());
    EXPECT_EQ(folder.log(), "") << "no tool started";
    EXPECT_TRUE(platform::path_exists(folder.cached()));
}

// The file itself loads; it is the table name "first" that does not match the wanted "4.5". Both
// registries must be empty afterwards, so that a refused module leaves neither main nor sound
// tables behind.
TEST_F(Search, ModuleOfAnotherVersionIsRefusedNamingBoth) {
    Folder folder;
    copy(test_module(kOtherName), folder.modules());
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, folder.modules() + " was made for ROM version \"first\", not \"4.5\"; ");
    EXPECT_EQ(module_tables(), nullptr) << "nothing registered";
    EXPECT_EQ(sound_tables(), nullptr);
}

// Three runs with one permission changed at a time: a folder its group may write, then a file
// others may write, then neither. Each step first puts the previous one right, so every refusal
// has a single cause and the last run shows that the same file loads once both are closed. The
// message keeps the "/../../" spelling of the path.
TEST_F(Search, FolderTwoLevelsUpOnlyWhenNoOtherUserCanChangeIt) {
    Folder folder("a/b");
    const std::string above = folder.f + "/../../modules/4.5.so";
    copy(test_module(kGood), folder.root / "modules/4.5.so");
    ::chmod((folder.root / "modules").c_str(), 0775);  // group may write the folder
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, above + " was not loaded: other users can change it; " +
                           "no module for this version beside the program (" + folder.modules() +
                           ")");
    ::chmod((folder.root / "modules").c_str(), 0755);
    ::chmod((folder.root / "modules/4.5.so").c_str(), 0646);  // others may write the file
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message.rfind(above + " was not loaded: other users can change it; ", 0), 0u);
    ::chmod((folder.root / "modules/4.5.so").c_str(), 0644);
    EXPECT_TRUE(find(folder, message));
    EXPECT_EQ(message, "loaded " + above);
}

// Four searches on one folder follow the refusal through the later outcomes: alone, replaced by a
// pipeline failure, put before the marker's text, and replaced by success. The refused file stays
// in modules/ throughout, so even the last run has to get past it.
TEST_F(Search, RefusedModuleBesideTheProgramPrefixesTheOutcome) {
    Folder folder;
    copy(test_module(kOtherBuild), folder.modules());
    const std::string refusal = folder.modules() + " was made for another build of this program";
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, refusal + "; ");
    EXPECT_TRUE(platform::path_exists(folder.modules())) << "never deleted";

    // From here on the pipeline can run. Its own failure text takes the place of the refusal, and
    // the marker stores that text with a newline added.
    folder.tools();
    kit::write_text(folder.f + "/recompiler.exit", "1");
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, "the recompiler failed (see " + folder.work() + ")");
    EXPECT_EQ(kit::read_text(folder.marker()), message + "\n");

    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, refusal + "; an earlier attempt to make one failed (" + folder.marker() +
                           "; delete it to try again)");
    // The one line comes from the failed run before; the run that met the marker added none.
    EXPECT_EQ(lines_of(folder.log()).size(), 1u) << "no tool started while the marker is there";

    // Both files have to go: without the marker the pipeline runs again, but with recompiler.exit
    // still there it would fail as before and write a new marker.
    platform::remove_file(folder.marker());
    platform::remove_file(folder.f + "/recompiler.exit");
    EXPECT_TRUE(find(folder, message));
    EXPECT_EQ(message, "made and loaded " + folder.cached());
}

// Checks one undisturbed production from end to end: the exact command lines, the variables given
// to each tool, the status texts and the removal of the work folder.
TEST_F(Search, ProducesWithTheFixedCommandLines) {
    Folder folder;
    folder.tools();
    std::vector<std::string> statuses;
    PipelineCallbacks cb;
    cb.status = [&](const std::string& s) { statuses.push_back(s); };
    std::string message;
    ASSERT_TRUE(find(folder, message, cb)) << message;
    EXPECT_EQ(message, "made and loaded " + folder.cached());
    EXPECT_FALSE(platform::path_exists(folder.work()));

    const std::string w = folder.work();
    const std::string src = folder.f + "/compiler/src";
    const std::string cc =
        "compiler c++ -c -O2 -target x86_64-linux-gnu -std=c++20 "
        "-Wno-invalid-offsetof -fno-sanitize=all -I " +
        src + " -o ";
    // Three sources come from the recompiler and the fourth, compat/velto_rc_module.cpp, from the
    // compiler folder, which is why four objects are linked and the status counts "of 4".
    const std::vector<std::string> starts = lines_of(folder.log());
    const std::vector<std::string> expected = {
        "recompiler --rom " + folder.zip + " --ver 4.5 --frames 1200",
        cc + w + "/o_0.o " + w + "/p_a.cpp",
        cc + w + "/o_1.o " + w + "/p_b.cpp",
        cc + w + "/o_2.o " + w + "/p_index.cpp",
        cc + w + "/o_3.o " + src + "/compat/velto_rc_module.cpp",
        "compiler c++ -shared -target x86_64-linux-gnu -o " + w + "/module.so " + w + "/o_0.o " +
            w + "/o_1.o " + w + "/o_2.o " + w + "/o_3.o",
    };
    // The first and last lines are left out of the sort, so the check still requires the
    // recompiler to start first and the link last; just the compiles between them may come in any
    // order.
    std::vector<std::string> sorted_starts = starts;
    // Two compilers run at once: their starts may interleave.
    std::sort(sorted_starts.begin() + 1, sorted_starts.end() - 1);
    EXPECT_EQ(sorted_starts, expected);

    // The script wrote one variable per line, so a search text ending in a newline checks the
    // whole value: "VIREVA_PARTS=8" would not pass for 80.
    const std::string env = kit::read_text(folder.f + "/recompiler.env");
    for (const char* v : {"DEFAULT_NV=1\n", "NORASTER=1\n", "STEADY=-3\n", "VIREVA_NAME=4.5\n",
                          "VIREVA_PARTS=8\n", "VIREVA_ARVO_PARTS=2\n"}) {
        EXPECT_NE(env.find(v), std::string::npos) << v;
    }
    EXPECT_NE(env.find("VIREVA_OUT=" + w + "/p\n"), std::string::npos);
    // Absent because SetUp cleared VELTO_VIREVA_PLAY; the play mode test expects it.
    EXPECT_EQ(env.find("AUTOPILOT"), std::string::npos);
    // Every compiler start overwrites this file, so it holds the environment of the link, which
    // runs last. The global cache lies beside the cached modules and outlives the run, while the
    // local one lies in the work folder and goes with it.
    const std::string cenv = kit::read_text(folder.f + "/compiler.env");
    EXPECT_NE(cenv.find("ZIG_GLOBAL_CACHE_DIR=" + folder.f + "/vireva/zig-cache\n"),
              std::string::npos);
    EXPECT_NE(cenv.find("ZIG_LOCAL_CACHE_DIR=" + w + "/zig-local\n"), std::string::npos);

    // Only the first two texts and the last are pinned; progress counts may come between them, and
    // their number is left open.
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "Virevailing the game from your ROMs\nreading the program");
    EXPECT_EQ(statuses[1], "Virevailing the game from your ROMs\ncompiling, 0 of 4");
    EXPECT_EQ(statuses.back(), "Virevailing the game from your ROMs\nlinking");
}

// The old file and the new one share a path. dlopen can hand back an image that is still loaded
// instead of reading the new file, so the refused one has to be unloaded before the remade module
// is bound.
TEST_F(Search, RefusedCachedModuleIsUnloadedDeletedAndRemadeInTheSameRun) {
    Folder folder;
    folder.tools();
    copy(test_module(kOtherBuild), folder.cached());
    std::string message;
    ASSERT_TRUE(find(folder, message)) << message;
    EXPECT_EQ(message, "made and loaded " + folder.cached()) << "the new image was bound";
    EXPECT_EQ(lines_of(folder.log()).front().rfind("recompiler ", 0), 0u);

    // A refused module leaves nothing mapped under its path.
    const std::string refused = folder.f + "/refused.so";
    copy(test_module(kOtherBuild), refused);
    EXPECT_FALSE(bind_module(refused, &message));
    // With RTLD_NOLOAD, dlopen loads nothing and gives a handle only for an image already in the
    // process, so null means bind_module closed what it had opened.
    EXPECT_EQ(::dlopen(refused.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Search, TouchedRomSetGivesANewKey) {
    Folder folder;
    folder.tools();
    std::string message;
    ASSERT_TRUE(find(folder, message)) << message;
    // Saved now, because cached() gives another path as soon as the zip is written again.
    const std::string first = folder.cached();
    // Drops the module the first run bound, so the second search has to go back to the files.
    reset_module_registry();
    reset_sound_registry();
    ::usleep(20000);
    kit::write_text(folder.zip, "zip");  // same size, new write time
    EXPECT_NE(folder.cached(), first);
    ASSERT_TRUE(find(folder, message)) << message;
    EXPECT_EQ(message, "made and loaded " + folder.cached());
    EXPECT_TRUE(platform::path_exists(first)) << "other keys' modules stay";
    // The version, a dash and 16 digits: 20 characters for "4.5".
    EXPECT_EQ(folder.key().size(), std::string("4.5-").size() + 16);
}

// Each stage of the pipeline fails once in a folder of its own. The message names the stage, ends
// with the work folder, is repeated in the marker, and the work folder stays.
TEST_F(Search, PipelineFailures) {
    struct Case {
        const char* steer;  // file to create in F
        const char* content;
        std::string text;  // message without the " (see ...)" suffix
    };
    Folder probe;
    const std::string src = "/compiler/src";
    // "{w}" stands for the work folder, which is known only once the case's own folder exists. The
    // link error is short, so it is quoted whole, with its newline before " (see".
    const Case cases[] = {
        {"recompiler.exit", "3", "the recompiler failed"},
        {"recompiler.nothing", "", "the recompiler wrote nothing"},
        {"cc.fail", "p_b.cpp", "compiling {w}/p_b.cpp failed: "},
        {"link.fail", "", "linking failed: undefined symbol x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steer);
        reset_module_registry();
        Folder folder;
        folder.tools();
        kit::write_text(folder.f + "/" + c.steer, c.content);
        std::string message;
        EXPECT_FALSE(find(folder, message));
        std::string text = c.text;
        if (const auto at = text.find("{w}"); at != std::string::npos) {
            text.replace(at, 3, folder.work());
        }
        // The pipeline quotes the first 400 characters of the compiler's output. Here 36 repeats
        // of the 11-character text make 396, so a 37th is added for 407 and the rest is cut off.
        if (std::string(c.steer) == "cc.fail") {
            std::string quoted;
            while (quoted.size() < 400) quoted += "error text ";
            text += quoted.substr(0, 400);
        }
        EXPECT_EQ(message, text + " (see " + folder.work() + ")");
        EXPECT_EQ(kit::read_text(folder.marker()), message + "\n");
        EXPECT_TRUE(platform::path_exists(folder.work())) << "left for inspection";
    }
    // Tools that cannot be started at all.
    Folder folder;
    // The script is complete and merely loses its execute permission below, so it is the start
    // that fails and not the tool's own exit code.
    folder.tools();
    ::chmod(folder.recompiler().c_str(), 0644);
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, "the recompiler could not be started (see " + folder.work() + ")");
    // The recompiler works in this folder, so the run gets as far as the first compile before it
    // fails.
    Folder no_compiler;
    no_compiler.tools();
    ::chmod((no_compiler.f + "/compiler/zig/zig").c_str(), 0644);
    EXPECT_FALSE(find(no_compiler, message));
    EXPECT_EQ(message, "the compiler could not be started (see " + no_compiler.work() + ")");
}

// A compiler that fails without a word is reported as a full disk, and one ended by a signal by
// its number. Neither says anything lasting about the sources, so no marker may block the next
// start, and the text has no "(see ...)" because the work folder is gone.
TEST_F(Search, CausesThatPassLeaveNoMarkerAndNoWorkFolder) {
    struct Case {
        const char* steer;
        std::string cause;
    };
    // Every compile is steered alike, so whichever ends first is the one named.
    const Case cases[] = {
        {"cc.silent", ".cpp failed: the disk is full"},
        {"cc.kill", ".cpp was ended by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steer);
        reset_module_registry();
        Folder folder;
        folder.tools();
        kit::write_text(folder.f + "/" + c.steer, "");
        std::string message;
        EXPECT_FALSE(find(folder, message));
        // Start and end of the text are checked separately, since the source named between them
        // depends on which compile ended first.
        EXPECT_EQ(message.rfind("compiling /", 0), 0u) << message;
        EXPECT_TRUE(message.size() > c.cause.size() &&
                    message.compare(message.size() - c.cause.size(), c.cause.size(), c.cause) == 0)
            << message;
        EXPECT_FALSE(platform::path_exists(folder.marker()));
        EXPECT_FALSE(platform::path_exists(folder.work()));
        // The same folder must now succeed; a marker left by the failure would have stopped this
        // search.
        platform::remove_file(folder.f + "/" + c.steer);
        EXPECT_TRUE(find(folder, message)) << "the next start tries again: " << message;
    }
}

TEST_F(Search, AFailingCompilerEndsTheOthers) {
    Folder folder;
    folder.tools();
    // Thirty seconds is well over the 20-second limit checked below, so waiting for this compile
    // would fail the test.
    kit::write_text(folder.f + "/cc.slow.p_b.cpp", "30");
    kit::write_text(folder.f + "/cc.slow.p_a.cpp", "0.3");  // p_b has started meanwhile
    kit::write_text(folder.f + "/cc.fail", "p_a.cpp");
    // The failing compile leaves a pipe where its log was, so the pipeline's read of that log
    // waits until a watcher opens the other end: the watcher does so once the slow compile has
    // ended, or after ten seconds noting that it still ran. The destructors that end the children
    // on return come after that read, so only an end on the failure itself lets the read go on
    // at once. (Read from a pipe, the log gives no quote.)
    const std::string F = folder.f;
    // The script is sourced by the failing compiler, so $$ is that compiler and its descriptor 1
    // leads to the log's path. The watcher waits up to 1000 steps of 0.01 s for slow.pid, then as
    // long again for that process to vanish or turn zombie (state Z). Its own output goes to
    // /dev/null, so it does not hold the compiler's output open.
    kit::write_text(
        F + "/cc.fail.then",
        "log=$(readlink /proc/$$/fd/1); rm -f \"$log\"; mkfifo \"$log\"\n"
        "(n=0; while [ ! -s " +
            F +
            "/slow.pid ] && [ $n -lt 1000 ]; do\n"
            "   sleep 0.01; n=$((n+1)); done\n"
            " pid=$(cat " +
            F +
            "/slow.pid); n=0\n"
            " while [ -e /proc/$pid/stat ] && [ \"$(cut -d' ' -f3 /proc/$pid/stat)\" != Z ] \\\n"
            "       && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
            " [ $n -ge 1000 ] && echo running > " +
            F +
            "/slow.at_read\n"
            " echo > \"$log\") >/dev/null 2>&1 &\n");
    std::string message;
    const double t0 = platform::clock_ms();
    EXPECT_FALSE(find(folder, message));
    EXPECT_LT(platform::clock_ms() - t0, 20000) << "the slow compile was not waited for";
    EXPECT_FALSE(platform::path_exists(F + "/slow.at_read"))
        << "the slow compile still ran when the failure was handled";
    EXPECT_EQ(message, "compiling " + folder.work() + "/p_a.cpp failed: the disk is full");
    const std::string slow = kit::read_text(folder.f + "/slow.pid");
    // An empty text would make std::stoi below throw, so the test stops here with a clear failure
    // instead.
    ASSERT_FALSE(slow.empty());
    // Gone, or a zombie left to be reaped by whoever inherited it.
    const std::string stat = kit::read_text("/proc/" + std::to_string(std::stoi(slow)) + "/stat");
    // The process name in /proc/<pid>/stat stands in parentheses and may itself contain spaces or
    // parentheses, so the search is for the last ')'. The state letter comes two characters after
    // it.
    const std::size_t paren = stat.rfind(')');
    EXPECT_TRUE(stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z'))
        << "the slow compile was ended: " << stat;
    // With two compilers at once p_a and p_b take both places, so p_index could start only after
    // p_a had ended, and by then the failure must have stopped further starts.
    EXPECT_EQ(folder.log().find("p_index.cpp"), std::string::npos) << "no compile started after";
}

TEST_F(Search, RelativeProgramFolderProducesWithAbsolutePaths) {
    Folder folder("a/b");
    folder.tools();
    const std::filesystem::path was = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call,
    // before anything is checked. The expected texts use the absolute folder, which also shows
    // that the relative spelling leads to the same key.
    std::filesystem::current_path(folder.root.path());
    std::string message;
    const bool found = find_or_build_module("a/b", "a/b/veltobrava.zip", "4.5", -3, {}, message);
    std::filesystem::current_path(was);
    EXPECT_TRUE(found) << message;
    EXPECT_EQ(message, "made and loaded " + folder.cached());
    EXPECT_NE(folder.log().find("--rom " + folder.zip + " "), std::string::npos) << folder.log();
    EXPECT_FALSE(platform::path_exists(folder.marker()));
}

TEST_F(Search, CacheFolderThatCannotBeMadeSaysSo) {
    Folder folder;
    folder.tools();
    // A plain file has the name the cache folder needs, so creating the folder fails with "File
    // exists". This has to come out before the recompiler starts, as its work would have nowhere
    // to go.
    kit::write_text(folder.f + "/vireva", "a file where the folder belongs");
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, "the module cannot be made: the folder " + folder.f +
                           "/vireva cannot be created (File exists)");
    EXPECT_EQ(folder.log(), "") << "no tool started";
}

// Root writes into any folder by CAP_DAC_OVERRIDE: the calling thread (and what it starts)
// lays it down or takes it up again; it stays permitted. False when the system refuses.
bool set_dac_override(bool on) {
    // Version 3 of this call describes 64 capabilities as two 32-bit halves, hence the array; pid
    // 0 means the calling thread. CAP_DAC_OVERRIDE is number 1 and so lies in the first half.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // Reads the current sets first, so that the write below changes this one bit and keeps the
    // others.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const std::uint32_t bit = 1u << CAP_DAC_OVERRIDE;
    // Only the effective set changes. The capability stays in the permitted set, and that is what
    // lets a later call with true succeed.
    data[0].effective = on ? data[0].effective | bit : data[0].effective & ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(Search, ReadOnlyProgramFolderSaysSo) {
    const bool root = ::geteuid() == 0;
    // Without this, root could write into the 0555 folder and the expected refusal would not
    // occur; where the capability cannot be laid down the test is skipped.
    if (root && !set_dac_override(false)) GTEST_SKIP() << "root cannot lay down CAP_DAC_OVERRIDE";
    Folder folder("ro");
    folder.tools();
    ::chmod(folder.f.c_str(), 0555);
    std::string message;
    EXPECT_FALSE(find(folder, message));
    ::chmod(folder.f.c_str(), 0755);
    // Taken up again before the checks, so that the tests after this one run with the rights they
    // started with.
    if (root) {
        EXPECT_TRUE(set_dac_override(true));
    }
    EXPECT_EQ(message, "the module cannot be made: the folder " + folder.f +
                           "/vireva cannot be created (Permission denied)");
    EXPECT_FALSE(platform::path_exists(folder.f + "/vireva"));
    EXPECT_EQ(folder.log(), "") << "no tool started";
}

TEST_F(Search, TwoStartsOnOneCacheFolderMakeTheModuleOnce) {
    Folder folder;
    folder.tools();
    // Keeps the first start busy for a second, long enough for the other to arrive while the
    // module is still being made.
    kit::write_text(folder.f + "/recompiler.slow", "1");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // The child calls the search directly and leaves by _exit, so it runs no destructors or test
    // teardown; a normal return would let it clean up the folder the parent is still using. Its
    // exit code 0 means that it bound the module.
    if (other == 0) {
        std::string text;
        const bool ok = find_or_build_module(folder.f, folder.zip, "4.5", -3, {}, text);
        ::_exit(ok ? 0 : 1);
    }
    std::string message;
    const bool ok = find(folder, message);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(ok) << message;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other start bound it too";
    EXPECT_EQ(lines_of(folder.log()).front().rfind("recompiler ", 0), 0u);
    // Counts the recompiler starts of both processes, which log into the same file.
    int recompiles = 0;
    for (const std::string& line : lines_of(folder.log()))
        recompiles += line.rfind("recompiler ", 0) == 0;
    EXPECT_EQ(recompiles, 1) << "the second start waited and loaded the first's module";
    EXPECT_FALSE(platform::path_exists(folder.marker()));
}

// Every tool succeeds and it is the binding of the finished file that fails, so the message is the
// refusal alone, with no stage named. The pipeline does not go round again, which would only make
// the same module.
TEST_F(Search, ProducedModuleRefused) {
    Folder folder;
    folder.tools(kOtherBuild);
    std::string message;
    EXPECT_FALSE(find(folder, message));
    EXPECT_EQ(message, folder.cached() + " was made for another build of this program");
}

TEST_F(Search, GivingUpEndsTheToolsAndLeavesNoMarker) {
    Folder folder;
    folder.tools();
    kit::write_text(folder.f + "/recompiler.slow", "30");
    int pumps = 0;
    PipelineCallbacks cb;
    // The second call returns false and later ones true, so a pipeline that polled past the false
    // without acting on it would carry on and fail the checks below.
    cb.pump = [&] { return ++pumps != 2; };  // gives up once, at the second poll
    std::string message;
    const double t0 = platform::clock_ms();
    EXPECT_FALSE(find(folder, message, cb));
    EXPECT_LT(platform::clock_ms() - t0, 20000) << "the recompiler was ended, not waited for";
    EXPECT_EQ(message, "given up");
    EXPECT_FALSE(platform::path_exists(folder.marker()));
    EXPECT_FALSE(platform::path_exists(folder.work()));
    // The one start is the recompiler's, so no compiler followed after giving up.
    EXPECT_EQ(lines_of(folder.log()).size(), 1u);

    // Giving up while compiling.
    Folder compiling;
    compiling.tools();
    kit::write_text(compiling.f + "/cc.slow", "30");
    bool compiling_started = false;
    // Both callbacks are replaced for the second part: the status text "compiling, 0 of 4" sets
    // the flag, and the next poll then gives up. This ties the moment to the stage and not to a
    // number of polls.
    cb.status = [&](const std::string& s) {
        compiling_started = s.find("compiling") != std::string::npos;
    };
    cb.pump = [&] { return !compiling_started; };
    const double t1 = platform::clock_ms();
    EXPECT_FALSE(find(compiling, message, cb));
    EXPECT_LT(platform::clock_ms() - t1, 20000) << "the compilers were ended";
    EXPECT_EQ(message, "given up");
    EXPECT_FALSE(platform::path_exists(compiling.marker()));
    EXPECT_NE(compiling.log().find("compiler c++ -c"), std::string::npos);
    EXPECT_EQ(compiling.log().find("-shared"), std::string::npos);
}

// Two productions compare the settings: play mode on with 2 processors, then off with 32. "1yes"
// turns play mode on and "0" leaves it off, as the recompiler's command lines show; the lower-case
// vireva_out must not survive beside the pipeline's own VIREVA_OUT.
TEST_F(Search, EnvironmentPlayModeAndProcessorCounts) {
    Folder folder;
    folder.tools();
    ::setenv("VELTO_VIREVA_PLAY", "1yes", 1);
    ::setenv("vireva_out", "stale", 1);
    platform::set_processor_count_for_tests(2);
    kit::write_text(folder.f + "/cc.slow", "0.2");
    std::string message;
    ASSERT_TRUE(find(folder, message)) << message;
    EXPECT_EQ(lines_of(folder.log()).front(),
              "recompiler --rom " + folder.zip + " --ver 4.5 --frames 4000 --autoplay");
    const std::string env = kit::read_text(folder.f + "/recompiler.env");
    EXPECT_NE(env.find("AUTOPILOT=1\n"), std::string::npos);
    EXPECT_EQ(env.find("vireva_out="), std::string::npos) << "replaced, not duplicated";
    EXPECT_NE(env.find("VIREVA_PARTS=8\n"), std::string::npos);
    // One compiler at a time on two processors: every begin is followed by its end.
    const std::vector<std::string> overlap = lines_of(kit::read_text(folder.f + "/overlap.log"));
    // Four compiles and one link make five starts, each with a begin and an end. Had two
    // overlapped, a begin would stand where an end is expected.
    ASSERT_EQ(overlap.size(), 10u);
    for (std::size_t i = 0; i < overlap.size(); i += 2) {
        EXPECT_EQ(overlap[i], "begin");
        EXPECT_EQ(overlap[i + 1], "end");
    }

    // Drops the module of the first production, so the second folder is searched and built for
    // itself.
    reset_module_registry();
    Folder many;
    many.tools();
    ::setenv("VELTO_VIREVA_PLAY", "0", 1);
    platform::set_processor_count_for_tests(32);
    // Long enough that the next compiler starts before the first ends on a loaded machine.
    kit::write_text(many.f + "/cc.slow", "2");
    ASSERT_TRUE(find(many, message)) << message;
    EXPECT_NE(kit::read_text(many.f + "/recompiler.env").find("VIREVA_PARTS=24\n"),
              std::string::npos);
    EXPECT_EQ(lines_of(many.log()).front(),
              "recompiler --rom " + many.zip + " --ver 4.5 --frames 1200");
    const std::vector<std::string> all = lines_of(kit::read_text(many.f + "/overlap.log"));
    ASSERT_GE(all.size(), 4u);
    // Adds one for a begin and takes one off for an end, keeping the highest value: begin, begin,
    // end gives 1, 2, 1 and so 2. The check asks for two at least and not an exact number, since
    // how many overlap depends on the machine's load.
    int running = 0, most = 0;
    for (const std::string& line : all) {
        running += line == "begin" ? 1 : -1;
        most = std::max(most, running);
    }
    EXPECT_GE(most, 2) << "compilers run in parallel";
}

}  // namespace
