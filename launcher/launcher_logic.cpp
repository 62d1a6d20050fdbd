/*
 * Holds the decisions behind the launcher's pages without drawing anything: it turns stored
 * settings into the rows a widget shows and back, edits the settings record, and steps the menu
 * keys and the bind capture. Input comes through the arguments and from lookup tables; results
 * leave as return values or through the record or state passed in. Many functions work in pairs,
 * such as coinage_index() and with_coinage(), and both halves must keep to the same table or bit
 * layout.
 */
#include "launcher/launcher_logic.h"

#include "controls/controls.h"
#include "games/games.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace launcher {

// Numbers outside the page range are never listed. In game, pages 0, 4 and 7 drop out as well,
// while the others keep their numbers.
bool page_listed(int page, bool in_game) {
    if (page < 0 || page >= kPageCount) return false;
    return !in_game || (page != 0 && page != 4 && page != 7);
}

// Text that is not a number counts as 0 and so opens page 0; a number past the end opens the last
// page. `fallback` is returned as given, without clamping.
int start_page(const char* velto_page, int fallback) {
    if (!velto_page) return fallback;
    return std::clamp(std::atoi(velto_page), 0, kPageCount - 1);
}

// An unknown id is treated as game 0, so the result can always index the three games.
int game_index_of_id(const std::string& id) {
    if (id == "krayle") return 2;
    if (id == "tundel") return 1;
    return 0;
}

const char* game_title_text(const std::string& version) {
    if (game_of_version(version) == kThirdGame) return "KRAYLE";
    if (game_of_version(version) == kSecondGame) return "VELTO TUNDEL";
    return "VELTO BRAVA";
}

int clamp_to(int value, Range range) {
    return std::clamp(value, range.min, range.max);
}
int clamp_window_width(int width) {
    return std::clamp(width, 320, 16384);
}
int clamp_window_height(int height) {
    return std::clamp(height, 240, 16384);
}
int clamp_port(int port) {
    return std::clamp(port, 1, 65535);
}

const std::vector<ValueEntry>& draw_distance_entries() {
    static const std::vector<ValueEntry> entries = {{25, "25% (fastest, objects vanish early)"},
                                                    {50, "50%"},
                                                    {75, "75%"},
                                                    {100, "100% (original)"},
                                                    {150, "150%"},
                                                    {200, "200%"},
                                                    {300, "300%"},
                                                    {400, "400%"},
                                                    {500, "500%"},
                                                    {600, "600% (maximum)"}};
    return entries;
}

namespace {
// A value not in the list is looked up again as `fallback_value`, which must itself be an entry or
// the recursion would not end. A draw distance of 120 is not listed, so 100 is searched and row 3
// returned.
int entry_index(const std::vector<ValueEntry>& entries, int value, int fallback_value) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].value == value) return int(i);
    return entry_index(entries, fallback_value, fallback_value);
}
}  // namespace

int draw_distance_index(int value) {
    return entry_index(draw_distance_entries(), value, 100);
}

// The widget has two rows, for the stored values 0 and 2. look_from_index() is the way back: row 1
// stores 2 and any other row stores 0.
int look_index(int look) {
    return look == 2 ? 1 : 0;
}
int look_from_index(int index) {
    return index == 1 ? 2 : 0;
}
bool look_strength_enabled(int look) {
    return look != 0;
}

// In game the record keeps the renderer that is running, so the page has to show the pending
// choice instead.
int page_renderer(const Settings& settings, bool in_game, int renderer_choice) {
    return in_game ? renderer_choice : settings.video.renderer;
}

void apply_video_preset(Settings& settings, int preset, bool in_game, int* renderer_choice) {
    if (!in_game) {
        settings.apply_preset(preset);
        return;
    }
    // apply_preset() works on the record, so the pending choice is put there for the call, read
    // back, and the running renderer restored. If renderer 0 runs and the preset selects 1, the
    // choice becomes 1 and the record still says 0.
    const int running = settings.video.renderer;
    settings.video.renderer = *renderer_choice;
    settings.apply_preset(preset);
    *renderer_choice = settings.video.renderer;
    settings.video.renderer = running;
}

// Compares a copy, so the renderer shown on the page can stand in for the stored one without
// touching the record.
bool preset_matches(const Settings& settings, int preset, int renderer) {
    Settings copy = settings;
    copy.video.renderer = renderer;
    return Settings::matches_preset(copy, preset);
}

const std::vector<ValueEntry>& rubberband_entries() {
    static const std::vector<ValueEntry> entries = {{0, "None (no rubber banding)"},
                                                    {25, "25%"},
                                                    {50, "Reduced (50%)"},
                                                    {100, "Original (100%)"},
                                                    {150, "Stronger (150%)"}};
    return entries;
}

int rubberband_index(int value) {
    return entry_index(rubberband_entries(), value, 100);
}

// This and the next three accessors return references into the record: writing through them
// changes the settings at once, and they must not outlive it.
std::string& game_version(Settings& settings, int game) {
    return settings.game(game).version;
}
int& game_rubberband(Settings& settings, int game) {
    return settings.game(game).rubberband;
}
std::uint16_t& game_switches(Settings& settings, int game) {
    return settings.game(game).switches;
}
std::map<int, int>& game_adjustments(Settings& settings, int game) {
    return settings.game(game).adjustments;
}

// The operators widen to int, so the result is cut back to 16 bits. Clearing mask 0x0004 in 0xFFFF
// gives 0xFFFB.
std::uint16_t with_bit(std::uint16_t word, std::uint16_t mask, bool on) {
    return on ? std::uint16_t(word | mask) : std::uint16_t(word & ~mask);
}

// The setting sits in the top five bits and counts down as the row goes up: 31 is row 0 and 13 is
// row 18. Values below 13 share row 18.
int krayle_coinage_index(std::uint16_t word) {
    const int bits = word >> 11;
    if (bits < 13) return 18;
    return 31 - bits;
}

// Reverses krayle_coinage_index() and keeps the lower 11 bits. Row 2 on 0xFFFD puts 29 in the
// field and gives 0xEFFD. Writing row 18 stores 13, whichever lower value was there before.
std::uint16_t with_krayle_coinage(std::uint16_t word, int index) {
    index = std::clamp(index, 0, 18);
    return std::uint16_t((word & 0x07FF) | ((31 - index) << 11));
}

// An entry's position is the row number the two functions below exchange. Each value uses only the
// top seven bits; a lower bit set here would leak into the other switches when with_coinage()
// merges it.
const std::vector<CoinageEntry>& coinage_entries() {
    static const std::vector<CoinageEntry> entries = {
        {0xFE00, "USA-1"},       {0xFA00, "USA-3"},       {0xFC00, "USA-7"},
        {0xF800, "USA-8"},       {0xF600, "Norway-1"},    {0xEE00, "Australia-1"},
        {0xEA00, "Australia-2"}, {0xEC00, "Australia-3"}, {0xE800, "Australia-4"},
        {0xDE00, "Swiss-1"},     {0xDA00, "Swiss-2"},     {0xDC00, "Swiss-3"},
        {0xCE00, "Belgium-1"},   {0xCA00, "Belgium-2"},   {0xCC00, "Belgium-3"},
        {0xBE00, "French-1"},    {0xBA00, "French-2"},    {0xBC00, "French-3"},
        {0xB800, "French-4"},    {0xB600, "Hungary-1"},   {0xAE00, "Taiwan-1"},
        {0xAA00, "Taiwan-2"},    {0xAC00, "Taiwan-3"},    {0x9E00, "UK-1"},
        {0x9A00, "UK-2"},        {0x9C00, "UK-3"},        {0x8E00, "Finland-1"},
        {0x7E00, "German-1"},    {0x7A00, "German-2"},    {0x7C00, "German-3"},
        {0x7800, "German-4"},    {0x7600, "Denmark-1"},   {0x6E00, "Japan-1"},
        {0x6A00, "Japan-2"},     {0x6C00, "Japan-3"},     {0x5E00, "Italy-1"},
        {0x5A00, "Italy-2"},     {0x5C00, "Italy-3"},     {0x4E00, "Sweden-1"},
        {0x3E00, "Canada-1"},    {0x3A00, "Canada-2"},    {0x3C00, "Canada-3"},
        {0x3600, "General-1"},   {0x3200, "General-3"},   {0x3400, "General-5"},
        {0x3000, "General-7"},   {0x2E00, "Austria-1"},   {0x2A00, "Austria-2"},
        {0x2C00, "Austria-3"},   {0x2800, "Austria-4"},   {0x1E00, "Spain-1"},
        {0x1A00, "Spain-2"},     {0x1C00, "Spain-3"},     {0x1800, "Spain-4"},
        {0x0E00, "Netherland-1"}};
    return entries;
}

// Ignores the lower nine bits: 0xF9BF is reduced to 0xF800, which is row 3. A combination not in
// the table gives -1.
int coinage_index(std::uint16_t word) {
    const auto& entries = coinage_entries();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].value == (word & 0xFE00)) return int(i);
    return -1;
}

std::uint16_t with_coinage(std::uint16_t word, int index) {
    const auto& entries = coinage_entries();
    // Makes the -1 of coinage_index() harmless to write back: the word stays as it is. A valid row
    // replaces the top seven bits only, so row 0 turns 0xF9BF into 0xFFBF.
    if (index < 0 || index >= int(entries.size())) return word;
    return std::uint16_t((word & 0x01FF) | entries[std::size_t(index)].value);
}

int bit_field(std::uint16_t word, int shift, int mask) {
    return (word >> shift) & mask;
}

// `mask` is given unshifted, and `value` is cut to it so that it cannot spill into neighbouring
// bits. Storing 1 with shift 3 and mask 3 in 0xF9BF clears 0x18, sets 0x08 and gives 0xF9AF.
std::uint16_t with_bit_field(std::uint16_t word, int shift, int mask, int value) {
    return std::uint16_t((word & ~(mask << shift)) | ((value & mask) << shift));
}

// Not a plain shift of the two bits: 0x10 is row 1, 0x18 is row 2, and both 0x00 and 0x08 are row
// 0.
int games_linked_index(std::uint16_t word) {
    const int bits = word & 0x18;
    return bits == 0x10 ? 1 : bits == 0x18 ? 2 : 0;
}

std::uint16_t dip_defaults(int game) {
    return game == kThirdGame ? 0xFFFD : game == kSecondGame ? 0xF9EC : 0xF9BF;
}

// Returns positions in action_table(), not row numbers: once an action is left out, the two
// differ, so callers must go through the returned values.
std::vector<int> listed_actions(int shifter) {
    std::vector<int> rows;
    const auto& table = action_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string key = table[i].key;
        if (key == "neutral" && shifter != kShifterSticky) continue;
        if ((key == "shift_up" || key == "shift_down") && shifter != kShifterSequential) continue;
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test for all the gear keys.
        if (key.rfind("gear", 0) == 0 && shifter == kShifterSequential) continue;
        rows.push_back(int(i));
    }
    return rows;
}

namespace {
std::string map_value(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}
}  // namespace

// Gives the first other action, in table order, that has the same key text, or -1. `action` must
// be a valid position in the table, as it is not checked.
int also_bound(const Settings& settings, int action) {
    const auto& table = action_table();
    const std::string key = map_value(settings.controls.keys, table[std::size_t(action)].key);
    // Stops here for a text without a key code; otherwise actions that are all unbound would be
    // reported as sharing a key.
    if (key_code(key) == 0) return -1;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (int(i) != action && map_value(settings.controls.keys, table[i].key) == key)
            return int(i);
    return -1;
}

std::string pad_binding_device(const std::string& binding) {
    const std::size_t bar = binding.find('|');
    // Without a bar, `bar` is npos and the whole text is taken as the device. With one, "Wheel |
    // 3" gives "Wheel" after the trailing blank is trimmed.
    std::string device = binding.substr(0, bar);
    while (!device.empty() && (device.back() == ' ' || device.back() == '\t')) device.pop_back();
    return device;
}

// Keeps a pad binding on one action at a time: any other action with exactly the same text is
// emptied, though its entry stays in the map.
void store_pad_binding(Settings& settings, const std::string& action, const std::string& binding) {
    for (auto& [other, text] : settings.controls.pads)
        if (other != action && text == binding) text.clear();
    settings.controls.pads[action] = binding;
}

void reset_controls_keep_axes(Settings& settings) {
    // These must be copies rather than references, since the reset below may overwrite the
    // originals.
    const AxisBinding steer = settings.controls.steer_axis;
    const AxisBinding accel = settings.controls.accel_axis;
    const AxisBinding brake = settings.controls.brake_axis;
    settings.reset_controls();
    settings.controls.steer_axis = steer;
    settings.controls.accel_axis = accel;
    settings.controls.brake_axis = brake;
}

BindStep bind_step(int kind, double t, bool escape_down, bool backspace_down) {
    if (escape_down) return BindStep::Cancel;
    if (backspace_down && t > 0.3) return BindStep::Clear;
    if (kind == 1 && t > 0.25) return BindStep::TryKey;
    if (kind == 2 && t > 0.25) return BindStep::TryButton;
    if (kind == 3) return BindStep::TryAxis;
    if (t > 15) return BindStep::TimedOut;
    return BindStep::Wait;
}

// Any name but "steer" and "accel" means the brake, here and in axis_role(), so a misspelt name
// edits the brake binding.
AxisBinding& axis_binding_of(Settings& settings, const std::string& name) {
    if (name == "steer") return settings.controls.steer_axis;
    if (name == "accel") return settings.controls.accel_axis;
    return settings.controls.brake_axis;
}

int axis_role(const std::string& name) {
    return name == "steer" ? 0 : name == "accel" ? 1 : 2;
}

void clear_binding(Settings& settings, int kind, const std::string& action) {
    // A cleared key is stored as the word "NONE", a cleared pad binding as empty text. Indexing
    // the map also creates the entry if the action had none.
    if (kind == 1) settings.controls.keys[action] = "NONE";
    if (kind == 2) settings.controls.pads[action].clear();
    if (kind == 3) axis_binding_of(settings, action) = AxisBinding{};
}

int local_network_mode(bool on) {
    return on ? 1 : 0;
}

// Values are forced into 2 to 4 before becoming rows 0 to 2, so a stored 0 shows as row 0 and 9 as
// row 2.
int cabinet_index(int cabinet) {
    return std::clamp(cabinet, 2, 4) - 2;
}

bool menu_keys_step(MenuKeysState& state, const MenuKeysInput& input) {
    const bool press = input.back || input.escape;
    const bool edge = press && !state.back_held;
    // Updated on every call, even while a capture is open; a key still held when the capture
    // closes is then not taken as a new press.
    state.back_held = press;
    // Tab is used up even if a capture is open, so it cannot move the focus later. Otherwise it
    // switches sides: 1 asks for the page list, 2 for the page.
    if (state.tab_pressed) {
        state.tab_pressed = false;
        if (!input.capture_open) state.focus_request = input.page_focused ? 1 : 2;
    }
    if (edge && !input.keyboard_busy && !input.capture_open) {
        // Leaving takes two presses from inside a page: the first goes back to the page list, and
        // only a press made there returns true.
        if (input.page_focused) {
            state.focus_request = 1;
            return false;
        }
        return true;
    }
    return false;
}

std::string save_status(bool saved, const std::string& error) {
    if (saved) return "Saved.";
    return error.empty() ? "Saving failed." : "Saving failed: " + error + ".";
}

}  // namespace launcher

namespace launcher {

// The array has no end mark, so callers must know that it holds three names.
const char* const* renderer_display_names() {
    static const char* const names[3] = {"CPU (software rasterizer)", "OpenGL 4.5", "Vulkan 1.1"};
    return names;
}

const std::vector<SizePreset>& window_size_presets() {
    static const std::vector<SizePreset> presets = {
        {"1024 x 768  (4:3)", 1024, 768},   {"1280 x 960  (4:3)", 1280, 960},
        {"1600 x 1200 (4:3)", 1600, 1200},  {"1280 x 720  (16:9)", 1280, 720},
        {"1600 x 900  (16:9)", 1600, 900},  {"1920 x 1080 (16:9)", 1920, 1080},
        {"2560 x 1440 (16:9)", 2560, 1440}, {"3840 x 2160 (16:9)", 3840, 2160},
        {"2560 x 1080 (21:9)", 2560, 1080}, {"3440 x 1440 (21:9)", 3440, 1440}};
    return presets;
}

}  // namespace launcher

namespace launcher {
void reset_modern_effects(FfbSettings& f) {
    // The record's defaults are the effects' defaults.
    const FfbSettings d;
    // Going through member pointers resets just the fields listed; everything else in the record
    // keeps the user's value. A new effect has to be added here to take part in the reset.
    for (int FfbSettings::*field :
         {&FfbSettings::offroad,      &FfbSettings::kerb,           &FfbSettings::bump,
          &FfbSettings::collision,    &FfbSettings::spin,           &FfbSettings::landing,
          &FfbSettings::engine,       &FfbSettings::skid,           &FfbSettings::air,
          &FfbSettings::understeer,   &FfbSettings::aligning,       &FfbSettings::centering,
          &FfbSettings::menu,         &FfbSettings::impact,         &FfbSettings::object,
          &FfbSettings::standstill,   &FfbSettings::engine_ms_idle, &FfbSettings::engine_ms_max,
          &FfbSettings::impact_ms,    &FfbSettings::kerb_ms,        &FfbSettings::bump_ms,
          &FfbSettings::collision_ms, &FfbSettings::object_ms,      &FfbSettings::landing_ms})
        f.*field = d.*field;
}
}  // namespace launcher
