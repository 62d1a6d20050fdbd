/*
 * Tests the platform layer's file saving and reading, its program folder, library loading and
 * executable memory against real files and pages. The saving tests hold replace_file to one
 * promise: wherever it ends, the file and its backup each contain a complete text. A seam that is
 * asked before the steps of a save lets a test break it off at a chosen one. Settings that outlast
 * a test, such as the seam, the program folder and the forced double mapping, are put back before
 * the test ends.
 */
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool save(const std::string& path, const std::string& text, const std::string& backup) {
    std::string error;
    return platform::replace_file(path, text.data(), text.size(), backup, &error);
}

}  // namespace

TEST(ReplaceFile, FirstSaveLeavesNoBackupSecondKeepsTheFirstText) {
    kit::TempDir dir;
    const std::string path = dir / "velto.ini";
    ASSERT_TRUE(save(path, "one", path + ".bak"));
    EXPECT_EQ(kit::read_text(path), "one");
    EXPECT_FALSE(platform::file_exists(path + ".bak"));
    EXPECT_FALSE(platform::file_exists(path + ".tmp"));

    ASSERT_TRUE(save(path, "two", path + ".bak"));
    EXPECT_EQ(kit::read_text(path), "two");
    EXPECT_EQ(kit::read_text(path + ".bak"), "one");

    // The backup moves on by one save, so "one" is gone after this.
    ASSERT_TRUE(save(path, "three", path + ".bak"));
    EXPECT_EQ(kit::read_text(path + ".bak"), "two");
    EXPECT_FALSE(platform::file_exists(path + ".tmp"));
    EXPECT_FALSE(platform::file_exists(path + ".bak.tmp"));
}

TEST(ReplaceFile, UnwritableFolderFailsAndTouchesNothing) {
    kit::TempDir dir;
    // Running as root defeats permission bits, so the parent is a regular file instead.
    const std::string blocker = dir / "file";
    kit::write_text(blocker, "keep");
    std::string error;
    // A path below a regular file cannot be created, not even by root.
    EXPECT_FALSE(
        platform::replace_file(blocker + "/velto.ini", "x", 1, blocker + "/velto.ini.bak", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(kit::read_text(blocker), "keep");
}

TEST(ReplaceFile, FailedFinalRenameKeepsTheOldFile) {
    kit::TempDir dir;
    // A folder in the way of the final rename: the old file's place holds a non-empty folder.
    const std::string path = dir / "save.nv";
    // A file cannot be renamed over a folder, so the new text gets written and the last step
    // fails. The temporary file then has to be cleared away.
    ASSERT_TRUE(platform::make_directories(path + "/inside", nullptr));
    std::string error;
    EXPECT_FALSE(platform::replace_file(path, "new", 3, "", &error));
    EXPECT_TRUE(platform::is_directory(path + "/inside"));
    EXPECT_FALSE(platform::file_exists(path + ".tmp"));
}

// The seam is removed when the test ends, whatever it asserted.
struct Seam {
    explicit Seam(std::function<platform::ReplaceStep(int)> seam) {
        platform::set_replace_file_seam(std::move(seam));
    }
    ~Seam() { platform::set_replace_file_seam({}); }
};

TEST(ReplaceFile, AWholeFileStandsWhereverTheSequenceEnds) {
    using platform::ReplaceStep;
    for (ReplaceStep how : {ReplaceStep::fail, ReplaceStep::stop}) {
        // Breaks the save off at step 1, then 2 and so on, in a fresh folder each time. The loop
        // needs no count of the steps: it ends at the first number the save does not reach.
        for (int at = 1;; ++at) {
            SCOPED_TRACE(testing::Message()
                         << (how == ReplaceStep::fail ? "fail" : "stop") << " at step " << at);
            kit::TempDir dir;
            const std::string path = dir / "velto.ini", backup = path + ".bak";
            ASSERT_TRUE(save(path, "[game]\nfirst = 1\n", backup));
            // Two saves give both files a known text: "old" in place and "first" in the backup.
            ASSERT_TRUE(save(path, "[game]\nold = 1\n", backup));
            int steps = 0;
            bool ok;
            {
                Seam seam([&](int step) {
                    // Keeps the highest step reached, which tells below whether the save got as
                    // far as the chosen one.
                    steps = step;
                    return step == at ? how : ReplaceStep::proceed;
                });
                ok = save(path, "[game]\nnew = 1\n", backup);
            }
            const std::string now = kit::read_text(path);
            EXPECT_TRUE(now == "[game]\nold = 1\n" || now == "[game]\nnew = 1\n") << now;
            const std::string kept = kit::read_text(backup);
            EXPECT_TRUE(kept == "[game]\nfirst = 1\n" || kept == "[game]\nold = 1\n") << kept;
            if (steps < at) {
                // The seam was never asked about this step: the sequence ran through.
                EXPECT_TRUE(ok);
                EXPECT_EQ(now, "[game]\nnew = 1\n");
                EXPECT_EQ(kept, "[game]\nold = 1\n");
                // Ending at 5 or later means that the save has at least four steps.
                EXPECT_GE(at, 5);
                break;
            }
            EXPECT_FALSE(ok);
            // After a failure the save tidies up and the old text stands. After a stop it does not
            // get to that, so leftovers are allowed and only the texts are checked.
            if (how == ReplaceStep::fail) {
                EXPECT_EQ(now, "[game]\nold = 1\n");
                EXPECT_FALSE(platform::file_exists(path + ".tmp"));
                EXPECT_FALSE(platform::file_exists(backup + ".tmp"));
            }
        }
    }
}

TEST(ReadFile, RefusesFilesOverTheLimitAndMissingOnes) {
    kit::TempDir dir;
    kit::write_text(dir / "a", "12345");
    std::vector<std::uint8_t> bytes;
    std::string error;
    // The limit is inclusive: five bytes pass with 5 and are refused with 4.
    EXPECT_TRUE(platform::read_file(dir / "a", &bytes, &error, 5));
    EXPECT_EQ(bytes.size(), 5u);
    EXPECT_FALSE(platform::read_file(dir / "a", &bytes, &error, 4));
    EXPECT_FALSE(platform::read_file(dir / "missing", &bytes, &error));
    EXPECT_FALSE(platform::read_file(dir.path(), &bytes, &error));
}

TEST(ProgramFolder, TestsCanPointItElsewhere) {
    const std::string real = platform::program_folder();
    EXPECT_EQ(real.back(), '/');
    // The slash at the end is added if missing, and an empty folder name brings the real one back.
    platform::set_program_folder("/tmp/somewhere");
    EXPECT_EQ(platform::program_folder(), "/tmp/somewhere/");
    platform::set_program_folder("");
    EXPECT_EQ(platform::program_folder(), real);
}

TEST(DynamicLibrary, RefusesBareNamesAndReportsTheLoaderReason) {
    platform::DynamicLibrary lib;
    std::string error;
    // A name without a folder is refused although the loader could find this library by its own
    // search.
    EXPECT_FALSE(lib.open("libc.so.6", &error));
    EXPECT_FALSE(lib.is_open());
    kit::TempDir dir;
    kit::write_text(dir / "bad.so", "not a shared object");
    EXPECT_FALSE(lib.open(dir / "bad.so", &error));
    EXPECT_NE(error.find("bad.so"), std::string::npos) << error;
}

TEST(ExecutableMemory, AllocatesZeroedPagesAndChangesAccess) {
    platform::ExecutableMemory mem;
    ASSERT_TRUE(mem.allocate(100, nullptr));
    ASSERT_GE(mem.size(), 100u);
    EXPECT_EQ(mem.data()[99], 0);
    mem.data()[0] = 0xC3;  // ret
    EXPECT_TRUE(mem.protect(platform::ExecutableMemory::Access::ReadExecute, nullptr));
    reinterpret_cast<void (*)()>(mem.data())();
    mem.release();
    EXPECT_EQ(mem.data(), nullptr);
}

TEST(ExecutableMemory, DoubleMappingShowsWritesThroughTheOtherView) {
    platform::ExecutableMemory::force_double_mapping(true);
    platform::ExecutableMemory mem;
    const bool allocated = mem.allocate(5000, nullptr);
    // Reset before the first ASSERT, so that a failed allocation does not leave it on for later
    // tests.
    platform::ExecutableMemory::force_double_mapping(false);
    ASSERT_TRUE(allocated);
    EXPECT_TRUE(mem.double_mapped());
    // 5000 bytes are rounded up to two pages of 4096.
    EXPECT_EQ(mem.size(), 8192u);
    ASSERT_TRUE(mem.protect(platform::ExecutableMemory::Access::ReadWriteExecute, nullptr));
    // mov eax, 7; ret, written through the write view and run through the code view.
    const std::uint8_t code[] = {0xB8, 7, 0, 0, 0, 0xC3};
    // Offset 4100 is in the second page, so the two views have to match beyond the first.
    std::memcpy(mem.writable() + 4100, code, sizeof code);
    EXPECT_EQ(mem.data()[4100], 0xB8);
    EXPECT_EQ(reinterpret_cast<int (*)()>(mem.data() + 4100)(), 7);
    // Changes the number inside the mov instruction, so the function at the same address now
    // returns 9.
    mem.writable()[4101] = 9;
    EXPECT_EQ(reinterpret_cast<int (*)()>(mem.data() + 4100)(), 9);
    mem.release();
    EXPECT_EQ(mem.writable(), nullptr);
}
