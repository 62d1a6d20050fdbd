// Operator adjustments: the tables, the kinds' conversions and the game-settings page's
// operations over saves in a temporary folder.

#include "board/adjustments.h"

#include "settings/settings.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Searches the game's table for the row with this number. An unknown number yields an empty
// default row, so a mistyped number shows up as a failed expectation and not as a crash.
const AdjustmentInfo& row_of(int game, std::int32_t number) {
    for (const AdjustmentInfo& r : adjustments_of(game))
        if (r.number == number) return r;
    // Static because the function returns a reference, which must outlive the call.
    static const AdjustmentInfo none{};
    return none;
}

TEST(Adjustments, TablesAndTheRowsOffered) {
    EXPECT_EQ(brava_adjustments().size(), 15u);
    EXPECT_EQ(tundel_adjustments().size(), 16u);
    EXPECT_EQ(krayle_adjustments().size(), 13u);
    // Counts the rows of the second game's table that a given version offers; the table itself is
    // the same for its versions.
    auto offered = [](const std::string& version) {
        return std::count_if(
            tundel_adjustments().begin(), tundel_adjustments().end(),
            [&](const AdjustmentInfo& r) { return adjustment_offered(version, r.number); });
    };
    EXPECT_EQ(offered("tundel-2.5"), 16);
    EXPECT_EQ(offered("tundel-1.9"), 16);  // only 1.3 lacks adjustment 47
    EXPECT_EQ(offered("tundel-1.3"), 15);
}

TEST(Adjustments, KindsShowAndStore) {
    // The samples fit stored = 9 * shown + 1: shown 10 is stored as 91, and stored 100 shows as
    // 11.
    const AdjustmentInfo& volume = row_of(1, 33);
    EXPECT_EQ(adjustment_shown(volume, 100), 11);
    EXPECT_EQ(adjustment_stored(volume, 10), 91);
    EXPECT_EQ(adjustment_text(volume, 91), "10");
    struct Case {
        int game;
        std::int32_t number, stored;
        const char* text;
    } cases[] = {
        {0, 28, 3, "75 s"},        {0, 34, 1, "KPH"},   {0, 25, 5, "On"},
        {0, 39, 5000, "5 x 1000"}, {1, 47, 1, "Off"},   {1, 47, 3, "3 players"},
        {2, 31, -20, "-20"},       {2, 31, -40, "-20"}, {0, 27, 12, "9"},
    };
    // Out-of-range stored values are clamped for display: -40 shows as -20 in row 31 of the third
    // game, and 12 shows as 9 in row 27 of the first.
    for (const Case& c : cases)
        EXPECT_EQ(adjustment_text(row_of(c.game, c.number), c.stored), c.text) << c.number;
    // The way back from shown to stored: 7 in the thousands row becomes 7000, and 5 in the on/off
    // row is reduced to 1.
    EXPECT_EQ(adjustment_stored(row_of(0, 39), 7), 7000);
    EXPECT_EQ(adjustment_stored(row_of(0, 25), 5), 1);
}

// Builds a page over real files in a temporary folder. A test changes settings first, then calls
// show(), because the save path is derived from the version at that moment.
class GamePage : public ::testing::Test {
protected:
    /// The page as the launcher fills it for game `game` (0, 1, 2), saves in the folder.
    void show(int game) {
        std::string& version = game == 0   ? settings.version_brava
                               : game == 1 ? settings.version_tundel
                                           : settings.version_krayle;
        // The page points at the fixture's own settings, so an edit on the page is visible there
        // at once.
        page.adjustments = game == 0   ? &settings.adjustments_brava
                           : game == 1 ? &settings.adjustments_tundel
                                       : &settings.adjustments_krayle;
        page.version = version;
        page.save_path = dir / nvram_path(version);
        // The path is read when the callback runs, not when it is set.
        page.save_settings = [this] { return settings.save(ini_path); };
    }
    // Declared first because ini_path is initialized from it; members are built in declaration
    // order.
    kit::TempDir dir;
    Settings settings;
    std::string ini_path = dir / "velto.ini";
    GameSettingsPage page;
};

TEST_F(GamePage, NegativeValuesAndAWrittenSave) {
    settings.adjustments_krayle[31] = -20;
    show(2);
    load_game_settings(page);
    ASSERT_TRUE(page.loaded);
    EXPECT_FALSE(page.factory);  // the save was prepared before it was read
    EXPECT_EQ(page_value(page, row_of(2, 31)), -20);
    // The value of adjustment n sits in word 4n + 3, here word 127, and -20 is held as 32-bit
    // two's complement: 2^32 - 20 = 0xFFFFFFEC.
    EXPECT_EQ(page.copy[4 * 31 + 3], 0xFFFFFFECu);
    EXPECT_EQ(adjustment_text(row_of(2, 31), page_value(page, row_of(2, 31))), "-20");

    edit_adjustment(page, row_of(2, 31), -20);  // the same value: nothing to write
    EXPECT_FALSE(page.changed);
    edit_adjustment(page, row_of(2, 45), 50);
    EXPECT_TRUE(page.changed);
    EXPECT_TRUE(page.unsaved);
    // The settings take the new value with the edit, before anything is written to disk.
    EXPECT_EQ(settings.adjustments_krayle[45], 50);
    write_game_settings(page);
    EXPECT_EQ(page.status, "Game settings written to this version's save.");
    EXPECT_FALSE(page.changed || page.unsaved || page.factory);
    NvramImage saved;
    // Reads the file back from disk, so the check does not rest on the page's own copy.
    ASSERT_TRUE(nvram_read_file(page.save_path, saved));
    EXPECT_EQ(adj_get(saved, 45), 50u);
    EXPECT_EQ(adj_get(saved, 31), 0xFFFFFFECu);
}

TEST_F(GamePage, FailingWritesKeepTheFlags) {
    kit::write_text(dir / "file", "a regular file");
    ini_path = dir / "file/velto.ini";  // a folder that cannot exist
    settings.version_tundel = "tundel-1.3";
    settings.adjustments_tundel[47] = 3;
    show(1);
    load_game_settings(page);
    EXPECT_NE(adj_get(page.copy, 47), 3u);  // not offered on 1.3, so not written into the copy
    const AdjustmentInfo& volume = row_of(1, 33);
    edit_adjustment(page, volume, adjustment_stored(volume, 10));
    EXPECT_EQ(adj_get(page.copy, 33), 91u);
    write_game_settings(page);
    EXPECT_EQ(page.status, "Could not write the game settings.");
    // Both flags stay set after the failure, so the page still knows that its edits are not on
    // disk.
    EXPECT_TRUE(page.changed);
    EXPECT_TRUE(page.unsaved);

    // A save that cannot be prepared: the page shows the factory values and says so.
    GameSettingsPage broken = page;
    // The same trick for the save: its path leads through a regular file. The copied page still
    // points at the same settings, where the edit above left 91.
    broken.save_path = dir / "file/nvram/save.nv";
    broken.loaded = false;
    load_game_settings(broken);
    EXPECT_EQ(broken.status, "Could not prepare this version's save in nvram/.");
    EXPECT_TRUE(broken.factory);
    EXPECT_TRUE(broken.loaded);
    EXPECT_EQ(adj_get(broken.copy, 33), 91u);  // the settings' values over the factory image
}

TEST_F(GamePage, RestoreFactoryValuesEditsEveryRow) {
    settings.adjustments_brava[27] = 9;
    show(0);
    load_game_settings(page);
    EXPECT_EQ(page_value(page, row_of(0, 27)), 9);
    // Goes through both stores: the page's copy and the settings each fall back from 9 to 5.
    restore_factory_values(page);
    EXPECT_EQ(page_value(page, row_of(0, 27)), 5);
    EXPECT_EQ(settings.adjustments_brava[27], 5);
    // The image carries a checksum, which has to match again after the edits.
    EXPECT_TRUE(adj_sum_ok_brava(page.copy));
    EXPECT_TRUE(page.changed);
}

}  // namespace
