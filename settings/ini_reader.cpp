// The "velto.ini" parser, its typed getters and Settings::load with the migrations of older
// files. The reader is deliberately lenient: stored files rely on its silent fallbacks.

#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/settings_private.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

using settings_detail::is_blank;
using settings_detail::lower;
using settings_detail::trim;

namespace {

// A settings file is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t kMaxIniBytes = std::uint64_t(16) << 20;

// strtol with base 0 ("0x" hexadecimal, a leading 0 octal), saturated at the 32-bit limits.
// False when no digit converts.
bool convert_int(const std::string& text, long long* out) {
    // Base 0 lets the prefix choose the number system: "16" and "0x10" both give 16, while "010"
    // gives 8. Conversion stops at the first character that does not fit, so "12abc" gives 12 and
    // "09" gives 0, because 9 is no octal digit.
    const char* start = text.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(start, &end, 0);
    // With no digit at all, `*out` stays untouched, which lets each caller choose its own
    // fallback.
    if (end == start) return false;
    *out = std::clamp<long long>(value, INT_MIN, INT_MAX);
    return true;
}

// A key that is present with an empty value counts as present. The migrations below rely on this
// to tell "set to nothing" from "never written by that file".
bool has_key(const IniData& data, const char* section, const char* key) {
    return ini_find(data, section, key) != nullptr;
}

}  // namespace

// Works line by line, carrying the current section along. Section and key names are lower-cased
// while values keep their case, and a line that cannot be understood is dropped without an error.
// Keys before the first heading land in the section named "". A section that appears twice is
// merged, and of two equal keys in it the later one wins.
IniData parse_ini(const std::string& content) {
    IniData data;
    std::string section;
    // Editors that save UTF-8 may put a byte-order mark first; it is not part of the first line.
    std::size_t pos = content.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // `pos` reaches one past the end only after the last line, which may lack its newline; that
    // ends the loop. A position equal to the size still gives a valid, empty substring.
    while (pos <= content.size()) {
        std::size_t eol = content.find('\n', pos);
        if (eol == std::string::npos) eol = content.size();
        const std::string line = trim(content.substr(pos, eol - pos));
        pos = eol + 1;
        // Only a marker at the start of the trimmed line makes the whole line a comment here; one
        // further along is handled with the value below.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // A heading without its "]" takes the rest of the line as the name, and text after a
            // "]" is ignored: "[Video] x" and "[video" both select "video".
            const std::size_t close = line.find(']');
            const std::size_t end = close == std::string::npos ? line.size() : close;
            section = lower(trim(line.substr(1, end - 1)));
            continue;
        }
        // The first "=" splits the line, so a value may itself contain further ones.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = lower(trim(line.substr(0, equals)));
        // The value is left untrimmed until the comment is cut, because the blank after "=" has to
        // be seen: in "key = ;note" the ';' follows a blank, so the value becomes empty.
        std::string value = line.substr(equals + 1);
        // A comment starts at ';' or '#' after white space, so "a;b" keeps its ';'.
        for (std::size_t i = 1; i < value.size(); ++i) {
            // The scan starts at index 1 since each marker needs a character before it. "key=;x"
            // therefore keeps ";x", and "key = a;b ;c" gives "a;b".
            if ((value[i] == ';' || value[i] == '#') && is_blank(value[i - 1])) {
                value.resize(i);
                break;
            }
        }
        data[section][key] = trim(value);
    }
    return data;
}

// Names are compared exactly, and parse_ini stored them in lower case, so callers must pass
// lower-case names. The pointer refers into `data` and is good only while that entry lives; null
// means the key is absent, whereas an empty value gives a pointer to an empty string.
const std::string* ini_find(const IniData& data, const std::string& section,
                            const std::string& key) {
    const auto s = data.find(section);
    if (s == data.end()) return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

// An absent key leaves `out` as it was, so the caller's default survives. A key with an empty
// value does replace it with "".
void ini_string(const IniData& data, const std::string& section, const std::string& key,
                std::string& out) {
    if (const std::string* v = ini_find(data, section, key)) out = *v;
}

// Only an absent key keeps the default. Any text other than the four accepted words, including an
// empty one or "2", turns the setting off.
void ini_bool(const IniData& data, const std::string& section, const std::string& key, bool& out) {
    const std::string* v = ini_find(data, section, key);
    if (!v) return;
    const std::string text = lower(*v);
    out = text == "1" || text == "true" || text == "yes" || text == "on";
}

// An absent or non-numeric value leaves `out` alone, and that old value is not clamped. A number
// outside the range is pulled to the nearer limit: 100 with the range 320 to 16384 gives 320.
void ini_int(const IniData& data, const std::string& section, const std::string& key, int& out,
             int min, int max) {
    const std::string* v = ini_find(data, section, key);
    long long value = 0;
    if (v && convert_int(*v, &value)) out = int(std::clamp<long long>(value, min, max));
}

// Stores the position of the matching name, so the order of `names` fixes what each number means.
// The text is lower-cased before comparing, so the names themselves must be lower case; an unknown
// word keeps the old choice.
void ini_enum(const IniData& data, const std::string& section, const std::string& key, int& out,
              const std::vector<const char*>& names) {
    const std::string* v = ini_find(data, section, key);
    if (!v) return;
    const std::string text = lower(*v);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            out = int(i);
            return;
        }
    }
}

namespace {

// The plain getter needs a `bool&`, so the shared value goes through a local and is stored back
// even when the key is absent, then with the value just read. The "::" in the call picks the
// file-scope getter, which this overload's name would otherwise hide.
void ini_bool(const IniData& data, const char* section, const char* key, SharedValue<bool>& out) {
    bool value = out;
    ::ini_bool(data, section, key, value);
    out = value;
}

void ini_int(const IniData& data, const char* section, const char* key, SharedValue<int>& out,
             int min, int max) {
    int value = out;
    ::ini_int(data, section, key, value, min, max);
    out = value;
}

// The limits are applied while the number is still an int, so the cast cannot wrap: 70000 becomes
// 65535, not 4464.
void ini_word(const IniData& data, const char* section, const char* key, std::uint16_t& out) {
    int value = out;
    ::ini_int(data, section, key, value, 0, 65535);
    out = std::uint16_t(value);
}

// An adjustment value: converted like ini_int and clamped, 0 when nothing converts.
int adjustment_value(const std::string& text, int min, int max) {
    long long value = 0;
    // Unlike ini_int, text that is no number does not keep the earlier value; the adjustment is
    // set to 0. This return skips the clamp, so the ranges passed in should contain 0, as those of
    // load_adjustments do.
    if (!convert_int(text, &value)) return 0;
    return int(std::clamp<long long>(value, min, max));
}

// The folder part of a legacy ROM path: up to its last separator, or "." without one.
std::string folder_of(const std::string& path) {
    // Both kinds of slash count, so a path written on Windows splits too: "games\a.zip" gives
    // "games", and "a.zip" gives ".".
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

}  // namespace

// One reader per section, at file scope so the SharedValue getters above overload the plain ones.

// [game]: the ROM folder and the paths made from it, with the folds of files that held one ROM
// path.
static void load_rom_folder(const IniData& ini, Settings& s) {
    // `rom` and `version` are the single keys of older files. load_versions later works from this
    // `version`, then overwrites both fields with those of the running game.
    ini_string(ini, "game", "rom", s.rom);
    ini_string(ini, "game", "version", s.version);
    std::string legacy[3];
    ini_string(ini, "game", "rom_brava", legacy[0]);
    ini_string(ini, "game", "rom_tundel", legacy[1]);
    ini_string(ini, "game", "rom_krayle", legacy[2]);
    ini_string(ini, "game", "version_brava", s.version_brava);
    ini_string(ini, "game", "version_tundel", s.version_tundel);
    // The single path stands in for the first game's only when none of the three separate paths
    // was given.
    if (legacy[0].empty() && legacy[1].empty() && legacy[2].empty() && !s.rom.empty())
        legacy[0] = s.rom;
    // Presence decides, not content: an empty "rom_folder" still keeps the legacy paths out of it
    // and ends up as "roms" below.
    if (has_key(ini, "game", "rom_folder")) {
        ini_string(ini, "game", "rom_folder", s.rom_folder);
    } else {
        // The first path that is not empty supplies the folder for all three games; the folders of
        // later ones are not looked at. With no legacy path the folder keeps the value it had.
        for (const std::string& p : legacy) {
            if (!p.empty()) {
                s.rom_folder = folder_of(p);
                break;
            }
        }
    }
    if (s.rom_folder.empty()) s.rom_folder = "roms";
    // Has to follow the last change of the folder, and precede load_versions, which copies one of
    // the per-game paths into `s.rom`.
    s.rebuild_rom_paths();
}

// [game]: each game's version from the old single key, the versions each game accepts, and the
// running version with its ROM path.
static void load_versions(const IniData& ini, Settings& s) {
    // The version string read by load_rom_folder decides which game runs. The choice is taken
    // once, before the strings are rewritten below.
    const int game = game_of_version(s.version);
    // Nothing is carried over for the third game, whose version is set to a fixed string below.
    if (game == kThirdGame) {
    } else if (game == kSecondGame) {
        // The old single key fills in a game's version only when the file has no key for that
        // game; a separate key wins over it.
        if (!has_key(ini, "game", "version_tundel")) s.version_tundel = s.version;
    } else if (!has_key(ini, "game", "version_brava")) {
        s.version_brava = s.version;
    }
    // Version strings outside the accepted ones are replaced, not reported. This comes after the
    // carry-over, so a value taken from the old key is checked as well.
    if (s.version_brava != "4.5") s.version_brava = "4.5";
    if (s.version_tundel != "tundel-2.4" && s.version_tundel != "tundel-2.5")
        s.version_tundel = "tundel-2.4";
    s.version_krayle = "krayle-1.63";
    // The running version is copied back from the checked per-game one. With "version" naming the
    // second game and "version_tundel = tundel-2.4", the game runs as tundel-2.4 whatever
    // "version" said exactly.
    if (game == kSecondGame) {
        s.version = s.version_tundel;
        s.rom = s.rom_tundel;
    } else if (game == kThirdGame) {
        s.version = s.version_krayle;
        s.rom = s.rom_krayle;
    } else {
        s.version = s.version_brava;
        s.rom = s.rom_brava;
    }
}

// [game]: the save, the launcher, the rubber bands and how the board runs.
static void load_game_options(const IniData& ini, Settings& s) {
    ini_string(ini, "game", "nvram", s.nvram);
    ini_bool(ini, "game", "show_launcher", s.show_launcher);
    ini_bool(ini, "game", "fast_boot", s.fast_boot);
    ini_int(ini, "game", "rubberband", s.rubberband, 0, 300);
    // The common value seeds the first two games, and their own keys then override it, so this
    // order matters: "rubberband = 150" with "rubberband_tundel = 80" gives 150 and 80. The
    // seeding happens even when the file has none of these keys. The third game does not take part
    // in it.
    s.rubberband_brava = s.rubberband;
    s.rubberband_tundel = s.rubberband;
    ini_int(ini, "game", "rubberband_brava", s.rubberband_brava, 0, 300);
    ini_int(ini, "game", "rubberband_tundel", s.rubberband_tundel, 0, 300);
    ini_int(ini, "game", "rubberband_krayle", s.rubberband_krayle, 0, 300);
    ini_int(ini, "game", "dsp_thread", s.dsp_thread, -1, 1);
    ini_bool(ini, "game", "steady_cadence", s.steady_cadence);
    ini_int(ini, "game", "tundel_draw_ns", s.tundel_draw_ns, 0, 200);
}

// [video]; "interpolate" is only ever switched on from the command line.
static void load_video(const IniData& ini, Settings& s) {
    VideoSettings& v = s.video;
    // Each line passes the current value as its own default, so a key missing from the file
    // changes nothing.
    ini_enum(ini, "video", "renderer", v.renderer, renderer_names());
    ini_enum(ini, "video", "window_mode", v.window_mode, window_mode_names());
    ini_int(ini, "video", "window_width", v.window_width, 320, 16384);
    ini_int(ini, "video", "window_height", v.window_height, 240, 16384);
    ini_int(ini, "video", "monitor", v.monitor, 0, 15);
    ini_string(ini, "video", "monitor_device", v.monitor_device);
    ini_int(ini, "video", "internal_scale", v.internal_scale, 1, 8);
    ini_enum(ini, "video", "aspect", v.aspect, aspect_names());
    ini_bool(ini, "video", "integer_scale", v.integer_scale);
    ini_bool(ini, "video", "vsync", v.vsync);
    ini_bool(ini, "video", "display_sync", v.display_sync);
    ini_bool(ini, "video", "texture_filter", v.texture_filter);
    ini_bool(ini, "video", "smooth_output", v.smooth_output);
    ini_bool(ini, "video", "frame_ahead_limit", v.frame_ahead_limit);
    ini_bool(ini, "video", "interpolate", v.interpolate);
    v.interpolate = false;  // only the command line s.switches pictures in between on
    ini_bool(ini, "video", "hide_mouse", v.hide_mouse);
    ini_bool(ini, "video", "clean_sky", v.clean_sky);
    ini_int(ini, "video", "supersampling", v.supersampling, 1, 2);
    ini_bool(ini, "video", "perspective", v.perspective);
    ini_bool(ini, "video", "distance_fade", v.distance_fade);
    ini_int(ini, "video", "look", v.look, 0, 2);
    // Number 1 is folded into 0, which leaves 0 and 2 as possible results. The getter has already
    // clamped, so 5 arrives as 2.
    if (v.look == 1) v.look = 0;
    ini_int(ini, "video", "look_strength", v.look_strength, 0, 100);
    ini_bool(ini, "video", "export_textures", v.export_textures);
    ini_bool(ini, "video", "export_variants", v.export_variants);
    ini_bool(ini, "video", "replace_textures", v.replace_textures);
    ini_int(ini, "video", "texture_pack_mb", v.texture_pack_mb, 64, 4032);
    ini_bool(ini, "video", "texture_mipmaps", v.texture_mipmaps);
    ini_bool(ini, "video", "widescreen_hack", v.widescreen_hack);
    ini_bool(ini, "video", "no_lod", v.no_lod);
    ini_bool(ini, "video", "car_depth", v.car_depth);
    ini_bool(ini, "video", "subpixel", v.subpixel);
    ini_bool(ini, "video", "scene_depth", v.scene_depth);
    ini_bool(ini, "video", "clean_cutouts", v.clean_cutouts);
    ini_enum(ini, "video", "hud", v.hud, hud_names());
    ini_int(ini, "video", "draw_distance", v.draw_distance, 25, 600);
    ini_enum(ini, "video", "shadows", v.shadows, shadows_names());
    ini_int(ini, "video", "shadow_strength", v.shadow_strength, 0, 100);
    ini_int(ini, "video", "shadow_softness", v.shadow_softness, 0, 100);
}

static void load_audio(const IniData& ini, Settings& s) {
    // Numbers out of range are corrected silently: "latency_ms = 5" becomes 20, and "volume = 900"
    // becomes 200.
    ini_bool(ini, "audio", "enabled", s.audio_enabled);
    ini_int(ini, "audio", "volume", s.volume, 0, 200);
    ini_int(ini, "audio", "latency_ms", s.latency_ms, 20, 400);
}

// The bindings of every action, the analog axes, keyboard steering, and [controls].
static void load_controls(const IniData& ini, Settings& s) {
    ControlSettings& c = s.controls;
    // The action table drives the lookup, so a new action is read without a change here, and a key
    // in the file that matches no action is ignored.
    for (const ActionDef& action : action_table()) {
        // An absent key keeps the existing binding, while an empty value overwrites it and so
        // leaves the action with an empty one. The gamepad lookup below behaves the same way.
        if (const std::string* key = ini_find(ini, "digital", action.key))
            c.keys[action.key] = *key;
        if (const std::string* pad = ini_find(ini, "gamepad", action.key))
            c.pads[action.key] = *pad;
        // Files from before the menu actions existed had no pause button: give them the default.
        if (std::string(action.key) == "pause" && c.pads["pause"].empty() &&
            !has_key(ini, "gamepad", "menu_accept")) {
            // A file that has "menu_accept" is new enough to know the pause button, so there an
            // empty pause binding stays empty.
            c.pads["pause"] = action.default_pad;
        }
    }
    // The parser runs only when the key exists; otherwise the axis keeps its present binding.
    if (const std::string* t = ini_find(ini, "analog", "steer_axis"))
        c.steer_axis = parse_analog_binding(*t);
    if (const std::string* t = ini_find(ini, "analog", "accel_axis"))
        c.accel_axis = parse_analog_binding(*t);
    if (const std::string* t = ini_find(ini, "analog", "brake_axis"))
        c.brake_axis = parse_analog_binding(*t);
    ini_int(ini, "analog", "steer_deadzone", c.steer_deadzone, 0, 50);
    ini_int(ini, "analog", "steer_range", c.steer_range, 10, 200);
    ini_int(ini, "analog", "pedal_deadzone", c.pedal_deadzone, 0, 50);
    const std::pair<const char*, KeyAnalog*> analogs[] = {
        {"steer", &c.steer_analog}, {"accel", &c.accel_analog}, {"brake", &c.brake_analog}};
    for (const auto& [name, analog] : analogs) {
        // The key is built from the name, as in "steer_key_delta", and needs a std::string because
        // two character pointers cannot be joined with "+".
        const std::string n = name;
        ini_int(ini, "keyboard_analog", n + "_sensitivity", analog->sensitivity, 1, 400);
        ini_int(ini, "keyboard_analog", n + "_key_delta", analog->key_delta, 1, 400);
        // Of the three numbers, this one alone may be 0.
        ini_int(ini, "keyboard_analog", n + "_center_delta", analog->center_delta, 0, 400);
    }

    ini_enum(ini, "controls", "shifter", c.shifter, shifter_names());
    ini_bool(ini, "controls", "background_input", c.background_input);
    ini_bool(ini, "controls", "allow_duplicate_devices", c.allow_duplicate_devices);
    ini_string(ini, "controls", "ignore_devices", c.ignore_devices);
}

static void load_network(const IniData& ini, Settings& s) {
    NetworkSettings& n = s.network;
    // Limits are applied field by field: a port of 0 becomes 1, and a cabinet of 1 becomes 2.
    ini_int(ini, "network", "mode", n.mode, 0, 2);
    ini_string(ini, "network", "address", n.address);
    ini_int(ini, "network", "port", n.port, 1, 65535);
    ini_int(ini, "network", "cabinet", n.cabinet, 2, 4);
    ini_bool(ini, "network", "framesync", n.framesync);
    ini_bool(ini, "network", "upnp", n.upnp);
    ini_string(ini, "network", "name", n.name);
    ini_string(ini, "network", "lobby", n.lobby);
}

// [ffb] with the fold of older files' overall strength and device gain, and [ffb_modern].
static void load_ffb(const IniData& ini, Settings& s) {
    FfbSettings& f = s.ffb;
    ini_bool(ini, "ffb", "enabled", f.enabled);
    ini_string(ini, "ffb", "device", f.device);

    // Both the per-game strengths and the two older sliders must be read before the fold below,
    // which multiplies them together.
    ini_int(ini, "ffb", "strength", f.strength, 0, 200);
    ini_int(ini, "ffb", "strength_brava", f.strength_brava, 0, 300);
    ini_int(ini, "ffb", "strength_tundel", f.strength_tundel, 0, 300);
    ini_int(ini, "ffb", "strength_krayle", f.strength_krayle, 0, 300);
    ini_int(ini, "ffb", "device_gain", f.device_gain, 0, 100);
    // Older files had an overall strength and a device gain as further sliders.
    if (f.strength != 100 || f.device_gain != 100) {
        // Two percentages multiplied, hence the division by 10000 below. With a gain of 50 and a
        // strength of 80 the factor is 4000, so a game strength of 150 becomes 150 * 4000 / 10000
        // = 60.
        const std::int64_t factor = std::int64_t(f.device_gain) * f.strength.load();
        // The loop's `s` hides the Settings parameter of the same name; inside the body it is one
        // game's strength. Results are held to the 0 to 300 range the sliders themselves have.
        for (SharedValue<int>* s : {&f.strength_brava, &f.strength_tundel, &f.strength_krayle}) {
            *s = int(std::clamp<std::int64_t>(s->load() * factor / 10000, 0, 300));
        }
        // Back at 100 the two old sliders no longer have an effect. If they kept their values and
        // were written out beside the scaled strengths, the next load would scale again: 60 would
        // shrink to 24.
        f.strength = 100;
        f.device_gain = 100;
    }
    ini_bool(ini, "ffb", "invert", f.invert);
    ini_bool(ini, "ffb", "rumble", f.rumble);
    ini_int(ini, "ffb", "rumble_strength", f.rumble_strength, 0, 200);
    ini_enum(ini, "ffb", "mode", f.mode, ffb_mode_names());

    // These tables pair each key with its field so that a whole group shares one range. They hold
    // pointers to plain ints inside `f`, and a new effect of the group needs just another entry.
    const std::pair<const char*, int*> strengths[] = {
        {"aligning", &f.aligning},    {"centering", &f.centering}, {"menu", &f.menu},
        {"impact", &f.impact},        {"offroad", &f.offroad},     {"object", &f.object},
        {"standstill", &f.standstill}};
    for (const auto& [key, field] : strengths) ini_int(ini, "ffb_modern", key, *field, 0, 200);
    ini_int(ini, "ffb_modern", "engine_ms_idle", f.engine_ms_idle, 4, 200);
    ini_int(ini, "ffb_modern", "engine_ms_max", f.engine_ms_max, 4, 200);
    const std::pair<const char*, int*> more_strengths[] = {{"kerb", &f.kerb},
                                                           {"bump", &f.bump},
                                                           {"collision", &f.collision},
                                                           {"spin", &f.spin},
                                                           {"landing", &f.landing}};
    for (const auto& [key, field] : more_strengths) ini_int(ini, "ffb_modern", key, *field, 0, 200);
    // The lengths have a range of their own, with a lower limit of 30, so a length of 0 becomes 30
    // and does not switch an effect off.
    const std::pair<const char*, int*> lengths[] = {
        {"impact_ms", &f.impact_ms}, {"kerb_ms", &f.kerb_ms},
        {"bump_ms", &f.bump_ms},     {"collision_ms", &f.collision_ms},
        {"object_ms", &f.object_ms}, {"landing_ms", &f.landing_ms}};
    for (const auto& [key, field] : lengths) ini_int(ini, "ffb_modern", key, *field, 30, 1500);
    const std::pair<const char*, int*> last_strengths[] = {
        {"engine", &f.engine}, {"skid", &f.skid}, {"air", &f.air}, {"understeer", &f.understeer}};
    for (const auto& [key, field] : last_strengths) ini_int(ini, "ffb_modern", key, *field, 0, 200);
}

static void load_outputs(const IniData& ini, Settings& s) {
    // An unknown mode name leaves the mode as it was.
    ini_enum(ini, "outputs", "mode", s.outputs.mode, output_mode_names());
    ini_int(ini, "outputs", "port", s.outputs.port, 1, 65535);
    ini_string(ini, "outputs", "game_name", s.outputs.game_name);
}

// [dip]: the running game's word, repaired where older files had a wrong default, and each
// game's word.
static void load_switches(const IniData& ini, Settings& s) {
    // 0xF9FE was a wrong default of older files for the first game's DIP word.
    int word = s.switches;
    // Reads into an int because the getter takes one; the limits 0 to 65535 make the cast back to
    // 16 bits lossless.
    ini_int(ini, "dip", "switches", word, 0, 65535);
    // Compares the number, not its spelling, so "0xF9FE" and "63998" are both replaced.
    if (word == 0xF9FE) word = 0xF9BF;
    s.switches = std::uint16_t(word);
    ini_word(ini, "dip", "switches_krayle", s.switches_krayle);

    // Runs after the repair so that the first game inherits the corrected word. Its own key, read
    // next, replaces this and is taken as it stands.
    if (!has_key(ini, "dip", "switches_brava")) s.switches_brava = s.switches;
    ini_word(ini, "dip", "switches_brava", s.switches_brava);
    ini_word(ini, "dip", "switches_tundel", s.switches_tundel);
}

// The operator adjustments of the three games, renumbering the second game's of older files.
static void load_adjustments(const IniData& ini, Settings& s) {
    // The third game's adjustments are numbered from 1 and may be negative.
    s.adjustments_krayle.clear();
    // The map was emptied first, so it ends up holding just the adjustments this file names. The
    // maps of the other two games are not emptied: the file's entries are laid over what they
    // hold.
    for (int i = 1; i <= 47; ++i) {
        if (const std::string* t = ini_find(ini, "adjustments_krayle", "adj_" + std::to_string(i)))
            s.adjustments_krayle[i] = adjustment_value(*t, -1000000, 1000000);
    }

    // A file without the key counts as schema 0, the old numbering. A number above 2 is clamped to
    // 2 and so is not renumbered.
    int schema = 0;
    ini_int(ini, "adjustments_tundel", "schema", schema, 0, 2);
    // These two games count from 0, and negative values are raised to 0.
    for (int i = 0; i <= 47; ++i) {
        const std::string key = "adj_" + std::to_string(i);
        if (const std::string* t = ini_find(ini, "adjustments_brava", key))
            s.adjustments_brava[i] = adjustment_value(*t, 0, 1000000);
        if (const std::string* t = ini_find(ini, "adjustments_tundel", key))
            s.adjustments_tundel[i] = adjustment_value(*t, 0, 1000000);
    }
    // Files before schema 2 numbered three of the second game's adjustments one lower.
    if (schema < 2) {
        // The moves overlap, since 26 is both a target and a source, so they read from a copy. Old
        // values 25=5, 26=7 and 28=9 become 26=5, 27=7 and 29=9; done in place, the 5 would travel
        // on to 27.
        const std::map<int, int> snapshot = s.adjustments_tundel;
        // The old numbers are cleared first, so that one without a successor does not keep a value
        // that has moved on. Without this, 25 would still hold 5 after the move.
        s.adjustments_tundel.erase(25);
        s.adjustments_tundel.erase(26);
        s.adjustments_tundel.erase(28);
        for (const auto& [from, to] : {std::pair{25, 26}, std::pair{26, 27}, std::pair{28, 29}}) {
            const auto it = snapshot.find(from);
            // A number the old map lacked is not created; its target keeps whatever it had, except
            // 26, which was erased above.
            if (it != snapshot.end()) s.adjustments_tundel[to] = it->second;
        }
    }
}

// Only reading the file can fail, and that happens before a setting is touched, so on false the
// object is unchanged. After that, bad values fall back or are clamped without a report. Settings
// the file does not name mostly keep the value they had, so loading lays the file over the
// existing object.
bool Settings::load(const std::string& path, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!platform::read_file(path, &bytes, error, kMaxIniBytes)) return false;
    const IniData ini = parse_ini(std::string(bytes.begin(), bytes.end()));
    // load_rom_folder has to come before load_versions, which needs the version string and the
    // rebuilt paths. The other readers work on fields of their own and do not depend on one
    // another.
    load_rom_folder(ini, *this);
    load_versions(ini, *this);
    load_game_options(ini, *this);
    load_video(ini, *this);
    load_audio(ini, *this);
    load_controls(ini, *this);
    load_network(ini, *this);
    load_ffb(ini, *this);
    load_outputs(ini, *this);
    load_switches(ini, *this);
    load_adjustments(ini, *this);
    return true;
}
