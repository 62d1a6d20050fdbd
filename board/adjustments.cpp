// Operator adjustments: the tables, the kinds' conversions and the game-settings operations.

#include "board/adjustments.h"

#include "games/games.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Converts operator adjustments between the word stored in a game's NVRAM image and what a control
// shows, and runs the settings page over both. A load fills the page's copy from the save or from
// factory values, then lays the settings' map over it. An edit goes into the copy and the map
// together, and a write does nothing unless a load and an edit came before it. The version string
// decides the game, which picks the table, the factory routine and the accessors for the copy.
constexpr AdjustmentInfo kBrava[] = {
    {25, "Free play", "No coins needed.", 1, 0, 1, 1, 1},
    {26, "First place awards free game", "", 1, 0, 1, 1, 1},
    {45, "Max credits", "10 to 50.", 4, 10, 50, 1, 30},
    {27, "Game difficulty", "0 (easy) to 9 (hard).", 0, 0, 9, 1, 5},
    {28, "Start time bonus", "Initial race time: 60 to 90 seconds in steps of 5.", 2, 0, 6, 1, 3},
    {29, "Checkpoint bonus time", "10 to 25 seconds per checkpoint.", 0, 10, 25, 1, 20},
    {38, "Steering sensitivity", "0 (adult) to 5 (game player).", 0, 0, 5, 1, 5},
    {34, "Speed units", "MPH or KPH on the speedometer.", 3, 0, 1, 1, 0},
    {35, "Show roadkill", "", 1, 0, 1, 1, 1},
    {36, "Show president", "", 1, 0, 1, 1, 1},
    {37, "Show girls", "", 1, 0, 1, 1, 1},
    {30, "Attract mode sound", "", 1, 0, 1, 1, 0},
    {31, "High score entry", "", 1, 0, 1, 1, 1},
    {39, "Plays to high score reset", "1000 to 25000 in steps of 1000.", 0, 1000, 25000, 1000,
     5000},
    {32, "Minimum volume level", "0 to 255.", 0, 0, 255, 1, 100},
};

// Slot numbers are per game: 26 is free play here but the first-place award in the table above, so
// a number means nothing without its game.
constexpr AdjustmentInfo kTundel[] = {
    {26, "Free play", "No coins needed.", 1, 0, 1, 1, 1},
    {27, "First place awards free race", "", 1, 0, 1, 1, 1},
    {29, "Start time bonus", "Initial race time: 60 to 90 seconds.", 2, 0, 6, 1, 3},
    {30, "Checkpoint bonus time", "Seconds per checkpoint.", 0, 10, 25, 1, 20},
    {31, "Attract mode sound", "", 1, 0, 1, 1, 0},
    {32, "High score entry", "", 1, 0, 1, 1, 1},
    {33, "Minimum volume level",
     "The game's scale is 0 to 11; the CMOS stores it in 0 to 100 units.", 5, 0, 100, 1, 100},
    {35, "Speed units", "", 3, 0, 1, 1, 0},
    {36, "Show roadkill", "", 1, 0, 1, 1, 1},
    {37, "Show ending", "", 1, 0, 1, 1, 1},
    {38, "Show girls", "", 1, 0, 1, 1, 1},
    {40, "Plays to high score reset", "", 0, 1000, 25000, 1000, 5000},
    {28, "Game difficulty", "0 (easy) to 9 (hard).", 0, 0, 9, 1, 3},
    {46, "Max credits", "", 4, 10, 50, 1, 30},
    {39, "Steering sensitivity", "", 0, 0, 5, 1, 3},
    {47, "Minimum players for free race", "Off, 2, 3 or 4 players.", 6, 1, 4, 1, 1},
};

// The two bonus times are signed offsets. put_value passes -20 on as 0xFFFFFFEC, and page_value
// casts the word it reads back to signed.
constexpr AdjustmentInfo kKrayle[] = {
    {28, "Free play", "No coins needed.", 1, 0, 1, 1, 1},
    {29, "First place awards free race", "", 1, 0, 1, 1, 1},
    {41, "Multi player free race", "0 off; 1, 2, 3: with 2, 3 or 4 linked players.", 0, 0, 3, 1, 0},
    {31, "Start bonus time", "Seconds added to (or taken from) the time a race starts with.", 0,
     -20, 20, 1, 0},
    {32, "Check point bonus time", "Seconds added to (or taken from) the time a check point gives.",
     0, -20, 20, 1, 0},
    {40, "Continue cash bonus (x $10000)", "", 0, 0, 20, 1, 6},
    {33, "Attract mode sound", "", 1, 0, 1, 1, 0},
    {37, "High score entry", "", 1, 0, 1, 1, 1},
    {36, "Speed in MPH", "Off: KPH.", 1, 0, 1, 1, 1},
    {38, "Show girls", "", 1, 0, 1, 1, 1},
    {39, "Show road kill", "", 1, 0, 1, 1, 1},
    {30, "Game difficulty", "0 (easy) to 10 (hard).", 0, 0, 10, 1, 5},
    {45, "Max credits", "", 0, 10, 70, 1, 30},
};

// Rounds to the nearest integer, halves away from zero; b must not be zero.
std::int32_t round_div(std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>(std::lround(double(a) / double(b)));
}

// The choice of setter has to match the getter in page_value, or an edit would be stored one way
// and read back another.
void put_value(GameSettingsPage& page, std::int32_t number, std::int32_t value) {
    if (page_game(page) == 0)
        adj_set_brava(page.copy, number, static_cast<std::uint32_t>(value));
    else
        adj_set(page.copy, number, static_cast<std::uint32_t>(value));
}

}  // namespace

std::span<const AdjustmentInfo> brava_adjustments() {
    return kBrava;
}
std::span<const AdjustmentInfo> tundel_adjustments() {
    return kTundel;
}
std::span<const AdjustmentInfo> krayle_adjustments() {
    return kKrayle;
}

// Any number other than 0 and 1 selects the third table, so the result is never empty.
std::span<const AdjustmentInfo> adjustments_of(int game) {
    return game == 0   ? brava_adjustments()
           : game == 1 ? tundel_adjustments()
                       : krayle_adjustments();
}

bool adjustment_offered(const std::string& version, std::int32_t number) {
    return !(number == 47 && version == "tundel-1.3");
}

// Clamping comes first, so a stored word outside the row's range shows as the nearest limit: 30000
// plays becomes 25000 and shows as 25.
std::int32_t adjustment_shown(const AdjustmentInfo& row, std::int32_t stored) {
    const std::int32_t v = std::clamp(stored, row.min, row.max);
    switch (row.kind) {
        case 5:
            // A stored 50 gives 5.5 and shows as 6. Storing that 6 again gives 55, so a round trip
            // can move the stored value while the shown one stays the same.
            return round_div(std::int64_t(v) * 11, 100);
        case 0:
        case 4:
            // Integer division drops the remainder: with a step of 1000, 5500 shows as 5.
            return row.step >= 2 ? v / row.step : v;
        default:
            return v;
    }
}

std::int32_t adjustment_stored(const AdjustmentInfo& row, std::int32_t shown) {
    switch (row.kind) {
        case 1:
            return shown != 0 ? 1 : 0;
        case 5:
            return std::clamp(round_div(std::int64_t(shown) * 100, 11), row.min, row.max);
        case 0:
        case 4:
            // The clamp follows the multiplication because the limits are in stored units: 30
            // becomes 30000 and is then held at 25000.
            return std::clamp(row.step >= 2 ? shown * row.step : shown, row.min, row.max);
        default:
            return std::clamp(shown, row.min, row.max);
    }
}

std::string adjustment_text(const AdjustmentInfo& row, std::int32_t stored) {
    const std::int32_t shown = adjustment_shown(row, stored);
    char text[64];
    switch (row.kind) {
        case 1:
            // On/off kinds test the raw word, not the clamped one, so a stored -1 reads as "On"
            // although adjustment_shown returns 0 for it.
            return stored != 0 ? "On" : "Off";
        case 7:
            return stored == 0 ? "On" : "Off";
        case 2:
            // Values 0 to 6 give 60 to 90 seconds; the default 3 reads "75 s".
            std::snprintf(text, sizeof text, "%d s", 60 + 5 * shown);
            return text;
        case 3:
            return shown == 0 ? "MPH" : "KPH";
        case 6:
            if (shown <= 1) return "Off";
            std::snprintf(text, sizeof text, "%d players", shown);
            return text;
        default:
            std::snprintf(text, sizeof text, row.step >= 2 && row.kind != 5 ? "%d x 1000" : "%d",
                          shown);
            return text;
    }
}

int page_game(const GameSettingsPage& page) {
    return game_of_version(page.version);
}

// A failure only sets the status text; load_game_settings still goes on and tries to read the
// file.
void prepare_save(GameSettingsPage& page) {
    if (!prepare_nvram(*page.adjustments, page.version, page.save_path))
        page.status = "Could not prepare this version's save in nvram/.";
}

void load_game_settings(GameSettingsPage& page) {
    prepare_save(page);
    page.factory = false;
    const bool read = nvram_read_file(page.save_path, page.copy);
    // The image is checked only if it could be read, and with the check that belongs to its game.
    const bool valid =
        read && (page_game(page) == 0 ? adj_sum_ok_brava(page.copy) : adj_sum_ok(page.copy));
    if (!valid) {
        // The copy gets its full size and all-ones words before the factory routine runs, so
        // nothing from a rejected file stays in it.
        page.copy.assign(kNvramWords, 0xFFFFFFFFu);
        if (page_game(page) == 2)
            apply_krayle_factory(page.copy);
        else if (page_game(page) == 1)
            tundel_factory_adjustments(page.copy, page.version);
        else
            apply_brava_factory(page.copy);
        page.factory = true;
    }
    // The settings' map wins over both the save and the factory values. It uses put_value rather
    // than edit_adjustment, so loading does not mark the page as changed.
    for (const auto& [number, value] : *page.adjustments)
        if (page_game(page) != 1 || adjustment_offered(page.version, number))
            put_value(page, number, value);
    page.loaded = true;
}

void write_game_settings(GameSettingsPage& page) {
    if (!page.loaded || !page.changed) return;
    // The steps run in this order and stop at the first failure; an empty save_settings also
    // counts as one. The flags are cleared only on success, so a failed write can be tried again.
    if (prepare_nvram(*page.adjustments, page.version, page.save_path) && page.save_settings &&
        page.save_settings()) {
        page.status = "Game settings written to this version's save.";
        page.changed = page.factory = page.unsaved = false;
    } else {
        page.status = "Could not write the game settings.";
    }
}

std::int32_t page_value(const GameSettingsPage& page, const AdjustmentInfo& row) {
    return static_cast<std::int32_t>(page_game(page) == 0 ? adj_get_brava(page.copy, row.number)
                                                          : adj_get(page.copy, row.number));
}

// The value is stored as given, without clamping, so callers pass stored units that are already in
// range. The map entry is created if the slot had none.
void edit_adjustment(GameSettingsPage& page, const AdjustmentInfo& row, std::int32_t value) {
    if (page_value(page, row) == value) return;
    put_value(page, row.number, value);
    (*page.adjustments)[row.number] = value;
    page.changed = page.unsaved = true;
}

// Rows that already hold their default pass through edit_adjustment without effect, so a page
// already at factory values stays unchanged.
void restore_factory_values(GameSettingsPage& page) {
    for (const AdjustmentInfo& row : adjustments_of(page_game(page)))
        if (adjustment_offered(page.version, row.number))
            edit_adjustment(page, row, row.default_value);
}
