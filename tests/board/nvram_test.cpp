// The CMOS image: slot layouts, checksums, factory images, save files and prepare_nvram.

#include "board/zarn_unit.h"
#include "games/games.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

NvramImage fresh() {
    return NvramImage(kNvramWords, 0xFFFFFFFFu);
}

std::string bytes_of(std::size_t n, char fill) {
    return std::string(n, fill);
}

std::string image_bytes(const NvramImage& image) {
    std::string out(image.size() * 4, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(image[i] >> (8 * k));
    return out;
}

ZarnUnit& board_for(ZarnUnit& board, const std::string& version) {
    board.version = version;
    board.is_tundel = game_of_version(version) == kSecondGame;
    board.is_krayle = game_of_version(version) == kThirdGame;
    return board;
}

TEST(NvramSlots, LaneLayoutSpreadsTheValueOverTopBytes) {
    NvramImage image = fresh();
    adj_set_brava(image, 33, 4000);
    EXPECT_EQ(image[132], 4000u);
    EXPECT_EQ(image[133], 4000u << 8);
    EXPECT_EQ(image[135], 4000u << 24);  // only the low byte survives in the top lane
    EXPECT_EQ(adj_get_brava(image, 33), 4000u);

    // Slot 45 refreshes the checksum, slot 46 does not.
    NvramImage a = fresh();
    adj_set_brava(a, 45, 7);
    EXPECT_TRUE(adj_sum_ok_brava(a));
    const std::uint32_t sum = adj_get_brava(a, 53);
    adj_set_brava(a, 46, 9);
    EXPECT_EQ(adj_get_brava(a, 53), sum);
    EXPECT_EQ(adj_get_brava(a, 46), 9u);

    // Beyond a short image: reads 0, writes skipped.
    NvramImage tiny(10, 0);
    adj_set_brava(tiny, 2, 5);
    EXPECT_EQ(adj_get_brava(tiny, 2), 0u);
    EXPECT_EQ(tiny, NvramImage(10, 0));
}

TEST(NvramSlots, ByteLayoutAcceptsOnly1To47) {
    NvramImage image = fresh();
    adj_set(image, 0, 5);
    adj_set(image, 48, 5);
    EXPECT_EQ(image, fresh());
    adj_set(image, 10, 0x01020304);
    EXPECT_EQ(image[40], 0x01u);
    EXPECT_EQ(image[41], 0x0102u);
    EXPECT_EQ(image[43], 0x01020304u);
    EXPECT_TRUE(adj_sum_ok(image));
    EXPECT_EQ(image[215], adj_sum(image));
    EXPECT_EQ(image[212], adj_sum(image) >> 24);
}

TEST(NvramFactory, ImagesPassTheirOwnChecks) {
    ZarnUnit board;
    // First game: the listed adjustments sum to 10341; adjustment 25 set to 1 adds one.
    board_for(board, "4.5").nvram_defaults();
    EXPECT_EQ(adj_get_brava(board.nvram, 2), 252u);
    EXPECT_EQ(adj_get_brava(board.nvram, 39), 5000u);
    EXPECT_EQ(adj_get_brava(board.nvram, 25), 1u);
    EXPECT_EQ(adj_get_brava(board.nvram, 52), 1u);
    EXPECT_EQ(adj_get_brava(board.nvram, 53), 10342u);
    EXPECT_TRUE(adj_sum_ok_brava(board.nvram));
    EXPECT_EQ(board.nvram[230], 0xFFFFFFFFu);  // further records keep the fill

    board_for(board, "tundel-2.5").nvram_defaults();
    EXPECT_EQ(board.nvram[3], 37u);
    EXPECT_EQ(board.nvram[139], 3998u);
    EXPECT_EQ(board.nvram[220], 0xFFFFFF82u);
    EXPECT_EQ(board.nvram[221], 0u);
    EXPECT_TRUE(adj_sum_ok(board.nvram));

    // The oldest second-game version stores one less than the sum, which the rule accepts
    // while adjustment 47 is unset; writing it ends the exception.
    NvramImage old = fresh();
    tundel_factory_adjustments(old, "tundel-1.3");
    EXPECT_EQ(old[27], 124u);
    EXPECT_EQ(old[191], 0xFFFFFFFFu);
    std::uint32_t plain = 0;
    for (int w = 3; w <= 187; w += 4) plain += old[w];
    EXPECT_EQ(old[215], plain - 1);
    EXPECT_TRUE(adj_sum_ok(old));
    old[191] = 0;
    EXPECT_FALSE(adj_sum_ok(old));

    board_for(board, "krayle-1.63").nvram_defaults();
    EXPECT_EQ(adj_get(board.nvram, 46), 12757289u);
    EXPECT_EQ(adj_get(board.nvram, 8), 0xFFFFFFFFu);
    EXPECT_EQ(adj_get(board.nvram, 100), 0u);
    EXPECT_TRUE(adj_sum_ok(board.nvram));
}

class NvramFiles : public ::testing::Test {
protected:
    kit::TempDir dir;
};

TEST_F(NvramFiles, SaveAndLoadBackEqual) {
    ZarnUnit board;
    board_for(board, "tundel-2.4").nvram_defaults();
    board.nvram[1000] = 0x12345678;
    const std::string path = dir / "save.nv";
    ASSERT_TRUE(board.save_nvram(path));
    EXPECT_EQ(kit::read_text(path), image_bytes(board.nvram));
    ZarnUnit other;
    board_for(other, "tundel-2.4");
    ASSERT_TRUE(other.load_nvram(path));
    EXPECT_EQ(other.nvram, board.nvram);
}

TEST_F(NvramFiles, ShortLongAndBlankFiles) {
    const std::string path = dir / "x.nv";
    ZarnUnit board;
    board_for(board, "4.5").nvram_defaults();
    const std::string good = image_bytes(board.nvram);

    kit::write_text(path, good.substr(0, kNvramFileBytes - 4));  // 32764 bytes
    NvramImage image;
    EXPECT_FALSE(nvram_read_file(path, image));
    EXPECT_FALSE(board.load_nvram(path));

    kit::write_text(path, good + "extra");  // a longer file loads its first 8192 words
    EXPECT_TRUE(nvram_read_file(path, image));
    EXPECT_EQ(image, board.nvram);
    EXPECT_TRUE(board.load_nvram(path));

    // All 0xFF is refused by every game, leaving the image as it was.
    kit::write_text(path, bytes_of(kNvramFileBytes, '\xFF'));
    for (const char* version : {"4.5", "tundel-2.5", "krayle-1.63"}) {
        board_for(board, version).nvram_defaults();
        const NvramImage before = board.nvram;
        EXPECT_FALSE(board.load_nvram(path)) << version;
        EXPECT_EQ(board.nvram, before) << version;
    }
}

TEST_F(NvramFiles, SaveIsReplacedWholeOrNotAtAll) {
    const std::string path = dir / "keep.nv";
    NvramImage old = fresh();
    old[0] = 1;
    ASSERT_TRUE(nvram_write_file(path, old));
    const std::string before = kit::read_text(path);

    // The disk fills up after 4096 bytes of the new save: the write fails and the old save is
    // still whole (a save rewritten in place would be cut short here).
    NvramImage now = fresh();
    now[0] = 2;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = nvram_write_file(path, now);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(kit::read_text(path), before);

    // The final rename refused: the old save keeps every byte.
    platform::set_replace_file_seam([](int step) {
        return step == 4 ? platform::ReplaceStep::fail : platform::ReplaceStep::proceed;
    });
    const bool renamed = nvram_write_file(path, now);
    platform::set_replace_file_seam({});
    EXPECT_FALSE(renamed);
    EXPECT_EQ(kit::read_text(path), before);
    EXPECT_FALSE(platform::file_exists(path + ".tmp"));

    // A parent that is a regular file: nothing can be made there.
    kit::write_text(dir / "plain", "x");
    EXPECT_FALSE(nvram_write_file(dir / "plain/save.nv", now));
    EXPECT_TRUE(nvram_write_file(path, now));
    EXPECT_EQ(kit::read_text(path), image_bytes(now));
}

TEST_F(NvramFiles, PrepareWritesOnlyWhenSomethingChanged) {
    const std::string path = dir / "nvram/velto_brava_4_5.nv";
    AdjustmentMap settings{{27, 7}};
    ASSERT_TRUE(prepare_nvram(settings, "4.5", path));
    NvramImage image;
    ASSERT_TRUE(nvram_read_file(path, image));
    EXPECT_EQ(adj_get_brava(image, 27), 7u);
    EXPECT_TRUE(adj_sum_ok_brava(image));

    // A second call finds nothing to change: the file is not replaced (same inode).
    struct stat first {
    }, second{};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_TRUE(prepare_nvram(settings, "4.5", path));
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    // A changed setting replaces it.
    ASSERT_TRUE(prepare_nvram({{27, 8}}, "4.5", path));
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    EXPECT_NE(first.st_ino, second.st_ino);
}

TEST_F(NvramFiles, PrepareTakesALegacySaveWithoutTouchingIt) {
    std::filesystem::create_directories(dir / "nvram");
    NvramImage legacy = fresh();
    apply_brava_factory(legacy);
    adj_set_brava(legacy, 30, 3);
    const std::string legacy_path = dir / "velto_brava.nv";
    ASSERT_TRUE(nvram_write_file(legacy_path, legacy));
    const std::string path = dir / "nvram/velto_brava_4_4.nv";
    ASSERT_TRUE(prepare_nvram({{31, 0}}, "4.4", path));
    NvramImage image;
    ASSERT_TRUE(nvram_read_file(path, image));
    EXPECT_EQ(adj_get_brava(image, 30), 3u);
    EXPECT_EQ(adj_get_brava(image, 31), 0u);
    EXPECT_EQ(kit::read_text(legacy_path), image_bytes(legacy));
}

TEST_F(NvramFiles, PrepareRepairsAndReportsWhatCannotHold) {
    // Second game: a file with a wrong checksum is kept and repaired.
    const std::string path = dir / "nvram/velto_tundel_2_4.nv";
    std::filesystem::create_directories(dir / "nvram");
    NvramImage image = fresh();
    tundel_factory_adjustments(image, "tundel-2.4");
    image[59] = 77;  // adjustment 14, checksum now stale
    ASSERT_TRUE(nvram_write_file(path, image));
    ASSERT_TRUE(prepare_nvram({}, "tundel-2.4", path));
    NvramImage back;
    ASSERT_TRUE(nvram_read_file(path, back));
    EXPECT_EQ(back[59], 77u);
    EXPECT_TRUE(adj_sum_ok(back));

    // An adjustment number adj_set ignores cannot be read back: false.
    EXPECT_FALSE(prepare_nvram({{50, 3}}, "tundel-2.4", path));
    // The third game ignores it quietly.
    EXPECT_TRUE(prepare_nvram({{50, 3}, {9, 2}}, "krayle-1.63", dir / "nvram/krayle_1_63.nv"));
    ASSERT_TRUE(nvram_read_file(dir / "nvram/krayle_1_63.nv", back));
    EXPECT_EQ(adj_get(back, 9), 2u);
    EXPECT_EQ(adj_get(back, 2), 253u);
    EXPECT_TRUE(adj_sum_ok(back));

    // No folder can be made under a regular file.
    kit::write_text(dir / "plain", "x");
    EXPECT_FALSE(prepare_nvram({}, "4.5", dir / "plain/nvram/velto_brava_4_5.nv"));
}

}  // namespace
