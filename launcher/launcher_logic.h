#pragma once
// The launcher pages' decisions as plain functions over the settings and a few flags: what a
// list shows for a stored value, what a choice stores, the clamps, the DIP switch bits, the bind
// capture's timing and the navigation keys. The drawing code only calls these.

#include "settings/settings.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

// ---------------------------------------------------------------------------------------------
// Pages

inline constexpr int kPageCount = 9;
inline constexpr std::array<const char*, kPageCount> kPageLabels = {
    "Home",         "Video",   "Audio",          "Controls", "Game settings",
    "DIP Switches", "Outputs", "Network / Link", "About"};
/// Home, Game settings and Network / Link are not listed over a running game.
bool page_listed(int page, bool in_game);
/// The start page "VELTO_PAGE" asks for (atoi, clamped to 0..8); `fallback` when unset.
int start_page(const char* velto_page, int fallback);
/// "krayle" 2, "tundel" 1, anything else 0.
int game_index_of_id(const std::string& id);
/// The title drawn in place of a missing logo.
const char* game_title_text(const std::string& version);

// ---------------------------------------------------------------------------------------------
// Ranges the sliders span (the ranges the settings file keeps)

struct Range {
    int min, max;
};
inline constexpr Range kVolumeRange{0, 200};
inline constexpr Range kLatencyRange{20, 400};
inline constexpr Range kSensitivityRange{1, 400};
inline constexpr Range kKeyDeltaRange{1, 400};
inline constexpr Range kCentreDeltaRange{0, 400};
inline constexpr Range kDeadzoneRange{0, 50};
inline constexpr Range kSteerRangeRange{10, 200};
inline constexpr Range kFfbStrengthRange{0, 300};
inline constexpr Range kEffectRange{0, 200};
inline constexpr Range kEngineMsRange{4, 200};
inline constexpr Range kEffectMsRange{30, 1500};
inline constexpr Range kRumbleRange{0, 200};

int clamp_to(int value, Range range);
int clamp_window_width(int width);    ///< 320..16384
int clamp_window_height(int height);  ///< 240..16384
int clamp_port(int port);             ///< 1..65535

// ---------------------------------------------------------------------------------------------
// Video page

struct ValueEntry {
    int value;
    const char* name;
};
const std::vector<ValueEntry>& draw_distance_entries();
/// The entry a stored draw distance shows: "100% (original)" for any value not listed.
int draw_distance_index(int value);
/// The "Picture" combo's index: 1 only for the picture tube (2), else 0; a choice stores 0 or 2.
int look_index(int look);
int look_from_index(int index);
/// "Picture strength" is disabled only for 0 (a stored 1 shows "As rendered" yet keeps it on).
bool look_strength_enabled(int look);
/// The renderer the Video page works on: the in-game choice over a game, else the setting.
int page_renderer(const Settings& settings, bool in_game, int renderer_choice);
/// Applies a preset. In game the settings keep the running renderer and the preset's renderer
/// goes to `renderer_choice`.
void apply_video_preset(Settings& settings, int preset, bool in_game, int* renderer_choice);
/// Whether the preset's button shows as active (the settings with the page's renderer).
bool preset_matches(const Settings& settings, int preset, int renderer);

// ---------------------------------------------------------------------------------------------
// Game settings and DIP switches

const std::vector<ValueEntry>& rubberband_entries();
/// "Original (100%)" for any value but 0, 25, 50 and 150.
int rubberband_index(int value);

/// The settings' per-game fields of game 0, 1 or 2.
std::string& game_version(Settings& settings, int game);
int& game_rubberband(Settings& settings, int game);
std::uint16_t& game_switches(Settings& settings, int game);
std::map<int, int>& game_adjustments(Settings& settings, int game);

std::uint16_t with_bit(std::uint16_t word, std::uint16_t mask, bool on);
/// The third game's coinage: bits 11-15 hold 31 - index; below 13 they show "Hungary" (18).
int krayle_coinage_index(std::uint16_t word);
std::uint16_t with_krayle_coinage(std::uint16_t word, int index);
inline constexpr std::array<const char*, 19> kKrayleCountries = {
    "USA",     "German",      "French", "Canada",  "Swiss",   "Italy",   "UK",
    "Spain",   "Australia",   "Japan",  "Taiwan",  "Austria", "Belgium", "Sweden",
    "Finland", "Netherlands", "Norway", "Denmark", "Hungary"};
struct CoinageEntry {
    std::uint16_t value;
    const char* name;
};
const std::vector<CoinageEntry>& coinage_entries();
/// The entry of bits 9-15, -1 ("Custom") when none matches.
int coinage_index(std::uint16_t word);
std::uint16_t with_coinage(std::uint16_t word, int index);
/// Bits `shift`.. of the word as a small field, and the word with the field replaced.
int bit_field(std::uint16_t word, int shift, int mask);
std::uint16_t with_bit_field(std::uint16_t word, int shift, int mask, int value);
/// Second game's "Games linked" (bits 3-4): 0 and 0x08 show "2" (index 0), 0x10 "3", 0x18 "4".
int games_linked_index(std::uint16_t word);
std::uint16_t dip_defaults(int game);

// ---------------------------------------------------------------------------------------------
// Controls

/// The action table's rows the Bindings tab lists for a shifter type, in table order.
std::vector<int> listed_actions(int shifter);
/// The first other action with the same [digital] key, or -1 (also -1 for keys with no code).
int also_bound(const Settings& settings, int action);
/// The device part of a pad binding ("device | input"), trailing blanks removed.
std::string pad_binding_device(const std::string& binding);
/// A new pad binding for `action`: first taken from every other action holding the same text.
void store_pad_binding(Settings& settings, const std::string& action, const std::string& binding);
/// "Reset keyboard + buttons to defaults": every control setting back to its default except the
/// three axis bindings.
void reset_controls_keep_axes(Settings& settings);

/// What the bind modal does this frame.
enum class BindStep { Wait, Cancel, Clear, TryKey, TryButton, TryAxis, TimedOut };
/// `kind` 1 key, 2 pad, 3 axis; `t` seconds since the capture opened.
BindStep bind_step(int kind, double t, bool escape_down, bool backspace_down);
/// Clears the binding of the capture's action (key "NONE", pad empty, axis empty).
void clear_binding(Settings& settings, int kind, const std::string& action);
/// The axis binding an axis capture name writes ("steer", "accel", anything else the brake).
AxisBinding& axis_binding_of(Settings& settings, const std::string& name);
int axis_role(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Network page

/// "Local network" on sets the master role (1), off sets 0.
int local_network_mode(bool on);
/// A slave's cabinet number combo: preview index of the stored number (clamped to 2..4).
int cabinet_index(int cabinet);

// ---------------------------------------------------------------------------------------------
// Navigation keys

/// What menu_keys reads and keeps between frames.
struct MenuKeysState {
    bool back_held = false;
    bool tab_pressed = false;
    int focus_request = 1;
};
struct MenuKeysInput {
    bool back = false;    ///< the pad's back (already false during a capture)
    bool escape = false;  ///< Escape down while the window is in front
    bool capture_open = false;
    bool keyboard_busy = false;
    bool page_focused = false;
};
/// One frame's navigation decision: true means leave the menu.
bool menu_keys_step(MenuKeysState& state, const MenuKeysInput& input);

/// The status line after a save: "Saved.", or "Saving failed: " and the reason.
std::string save_status(bool saved, const std::string& error);

}  // namespace launcher

namespace launcher {

/// The Renderer combo's names: "CPU (software rasterizer)", "OpenGL 4.5", "Vulkan 1.1".
const char* const* renderer_display_names();
struct SizePreset {
    const char* label;
    int width, height;
};
const std::vector<SizePreset>& window_size_presets();

}  // namespace launcher

namespace launcher {
/// "Reset effect strengths and lengths": the modern effects' defaults.
void reset_modern_effects(FfbSettings& ffb);
}  // namespace launcher
