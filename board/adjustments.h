#pragma once
// Operator adjustments: the three games' tables of what the service menu offers, how each kind
// of value is shown and stored, and the game-settings page's operations over a page record that
// holds no widgets (the launcher draws the page over these).

#include "board/zarn_unit.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

/// One row of an adjustment table.
struct AdjustmentInfo {
    std::int32_t number;  ///< adjustment slot of the NVRAM image
    const char* name;
    const char* help;  ///< empty: no help line
    /// 0 and 4 number ("%d", or "%d x 1000" in units of step when step >= 2); 1 on/off;
    /// 2 race-start time (60 + 5 x value seconds); 3 speed units (MPH 0, KPH 1); 5 volume floor
    /// stored 0..100, shown 0..11; 6 players for a free race (Off 1, 2..4); 7 on/off, 0 is on.
    std::int32_t kind;
    std::int32_t min, max, step;
    std::int32_t default_value;
};

std::span<const AdjustmentInfo> brava_adjustments();
std::span<const AdjustmentInfo> tundel_adjustments();
std::span<const AdjustmentInfo> krayle_adjustments();
/// The table of game 0 (first), 1 (second) or 2 (third).
std::span<const AdjustmentInfo> adjustments_of(int game);
/// Whether the page offers adjustment `number` on `version` (the second game's version 1.3 has
/// no adjustment 47).
bool adjustment_offered(const std::string& version, std::int32_t number);

/// The value a control shows for a stored value (clamped to the row's range first).
std::int32_t adjustment_shown(const AdjustmentInfo& row, std::int32_t stored);
/// The value stored for what a control shows.
std::int32_t adjustment_stored(const AdjustmentInfo& row, std::int32_t shown);
/// The text a control shows for a stored value.
std::string adjustment_text(const AdjustmentInfo& row, std::int32_t stored);

/// The launcher's game-settings state the operations use. The launcher fills the settings'
/// side: the shown game's adjustment map and ROM version, the save's path
/// (program_path(nvram_path(version))) and the call that writes "velto.ini".
struct GameSettingsPage {
    AdjustmentMap* adjustments = nullptr;  ///< the settings' map of the shown game
    std::string version;                   ///< the settings' ROM version of the shown game
    std::string save_path;
    std::function<bool()> save_settings;  ///< Settings::save to the ini path
    NvramImage copy;                      ///< the page's copy of the version's save
    bool loaded = false;                  ///< the copy is filled
    bool changed = false;                 ///< an adjustment was edited since the last write
    bool factory = false;  ///< the save was missing or refused: the copy shows factory values
    bool unsaved = false;  ///< "velto.ini" needs writing
    std::string status;
};

/// The page's game: 0 first, 1 second, 2 third (by the version's prefix).
int page_game(const GameSettingsPage& page);
void prepare_save(GameSettingsPage& page);
void load_game_settings(GameSettingsPage& page);
void write_game_settings(GameSettingsPage& page);
/// The stored value of a row in the page copy.
std::int32_t page_value(const GameSettingsPage& page, const AdjustmentInfo& row);
/// An edit: the value goes into the copy and the settings' map and sets changed and unsaved;
/// a value equal to the one stored changes nothing.
void edit_adjustment(GameSettingsPage& page, const AdjustmentInfo& row, std::int32_t value);
/// "Restore factory values": every offered row's default, as edits.
void restore_factory_values(GameSettingsPage& page);

inline constexpr const char* kFactoryNote =
    "No save file yet (or it was rejected): showing the factory values; the file is created "
    "when you apply.";
