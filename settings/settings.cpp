/*
 * Supplies the default bindings, the two presets, the names behind the enumerated fields, and the
 * ROM and NVRAM paths of the settings record. The action table seeds the control maps whenever a
 * Settings is built or its controls are reset. apply_preset writes the fields that matches_preset
 * tests, so the two must change together. The remaining functions turn a text, a version or a game
 * number into a binding, a path or a margin and keep no state.
 */
#include "settings/settings.h"

#include "platform/platform.h"
#include "settings/settings_private.h"

#include <cmath>

using settings_detail::is_blank;
using settings_detail::lower;
using settings_detail::trim;

// ---------------------------------------------------------------------------------------------
// Action table and bindings

const std::vector<ActionDef>& action_table() {
    // Keys must be unique, because reset_controls uses them as map keys and a later row would
    // overwrite an earlier one. Default pad buttons may repeat across groups: XInput button 1
    // serves both menu_accept and radio.
    static const std::vector<ActionDef> table = {
        {"coin1", "Coin 1", "5", "XInput | 7", "Operator"},
        {"coin2", "Coin 2", "6", "", "Operator"},
        {"start", "Start", "1", "XInput | 8", "Operator"},
        {"service", "Service credit", "9", "", "Operator"},
        {"test", "Test / Enter (operator)", "F2", "", "Operator"},
        {"vol_down", "Volume down", "MINUS", "", "Operator"},
        {"vol_up", "Volume up", "EQUALS", "", "Operator"},
        {"pause", "Pause / options menu", "P", "XInput | 11", "Menu"},
        {"menu_accept", "Menu: accept", "ENTER", "XInput | 1", "Menu"},
        {"menu_back", "Menu: back", "BACKSPACE", "XInput | 2", "Menu"},
        {"steer_left", "Steer left", "LEFT", "", "Driving"},
        {"steer_right", "Steer right", "RIGHT", "", "Driving"},
        {"accel", "Accelerator", "LCONTROL", "", "Driving"},
        {"brake", "Brake", "LALT", "", "Driving"},
        {"radio", "Radio", "R", "XInput | 1", "Cabinet"},
        {"view1", "View 1", "A", "XInput | 3", "Cabinet"},
        {"view2", "View 2", "S", "XInput | 4", "Cabinet"},
        {"view3", "View 3", "D", "XInput | 9", "Cabinet"},
        {"gear1", "Gear 1", "Z", "", "Shifter"},
        {"gear2", "Gear 2", "X", "", "Shifter"},
        {"gear3", "Gear 3", "C", "", "Shifter"},
        {"gear4", "Gear 4", "V", "", "Shifter"},
        {"neutral", "Neutral", "B", "XInput | 2", "Shifter"},
        {"shift_up", "Shift up (sequential)", "UP", "XInput | 6", "Shifter"},
        {"shift_down", "Shift down (sequential)", "DOWN", "XInput | 5", "Shifter"},
    };
    return table;
}

// The flags follow the axis in a fixed order, as in "Wheel | x inverted half". An unbound axis
// gives an empty text, which parse_analog_binding turns back into an unbound one.
std::string format_analog_binding(const AxisBinding& binding) {
    if (!binding.bound()) return {};
    std::string text = binding.device + " | " + binding.axis;
    if (binding.inverted) text += " inverted";
    if (binding.half) text += " half";
    return text;
}

// Cuts at the bar, then walks the blank-separated words to its right: "Wheel | X Inverted" gives
// device Wheel, axis x and the inverted flag. A text without a bar stays unbound.
AxisBinding parse_analog_binding(const std::string& text) {
    AxisBinding binding;
    const std::size_t bar = text.rfind('|');
    if (bar == std::string::npos) return binding;
    binding.device = trim(text.substr(0, bar));
    const std::string rest = text.substr(bar + 1);
    std::size_t i = 0;
    bool first = true;
    while (i < rest.size()) {
        while (i < rest.size() && is_blank(rest[i])) ++i;
        std::size_t end = i;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        if (end == i) break;
        const std::string word = lower(rest.substr(i, end - i));
        // The first word is the axis whatever it says, so "Wheel | half" names an axis called half
        // and sets no flag. Later words that match neither flag are skipped.
        if (first) {
            binding.axis = word;
            first = false;
        } else if (word == "inverted") {
            binding.inverted = true;
        } else if (word == "half") {
            binding.half = true;
        }
        i = end;
    }
    // A device without an axis, as in "Wheel |", is cleared so that an unbound result carries no
    // leftover name.
    if (binding.axis.empty()) binding.device.clear();
    return binding;
}

// ---------------------------------------------------------------------------------------------
// Enumeration names

const std::vector<const char*>& renderer_names() {
    // The position in each of these lists is the value the field stores, so the order must follow
    // the matching enum. Names must be lower case, since ini_enum lower-cases the file's value
    // before comparing.
    static const std::vector<const char*> names = {"cpu", "opengl", "vulkan"};
    return names;
}
const std::vector<const char*>& window_mode_names() {
    static const std::vector<const char*> names = {"window", "borderless", "fullscreen"};
    return names;
}
const std::vector<const char*>& aspect_names() {
    static const std::vector<const char*> names = {"4:3", "16:9", "21:9", "stretch"};
    return names;
}
const std::vector<const char*>& hud_names() {
    // The numbers are names, not values: "50" sits at index 3, which is kHud50.
    static const std::vector<const char*> names = {"centre", "edges", "25", "50", "75"};
    return names;
}
const std::vector<const char*>& shadows_names() {
    static const std::vector<const char*> names = {"original", "modern", "off"};
    return names;
}
const std::vector<const char*>& shifter_names() {
    static const std::vector<const char*> names = {"sticky", "toggling", "sequential", "h-pattern"};
    return names;
}
const std::vector<const char*>& ffb_mode_names() {
    static const std::vector<const char*> names = {"vanilla", "modern"};
    return names;
}
const std::vector<const char*>& output_mode_names() {
    static const std::vector<const char*> names = {"off", "windows", "network"};
    return names;
}

// ---------------------------------------------------------------------------------------------
// Settings

int FfbSettings::game_strength() const {
    // The game number and the strength are two separate loads, so a change of game between them
    // still yields the strength of the game seen first.
    switch (current_game.load()) {
        case 1:
            return strength_tundel.load();
        case 2:
            return strength_krayle.load();
        default:
            return strength_brava.load();
    }
}

Settings::Settings() {
    reset_controls();
}

void Settings::reset_controls() {
    // Replacing the whole struct also resets the axis bindings, dead zones, shifter mode and
    // ignored devices, not just the two maps filled below.
    controls = ControlSettings();
    for (const ActionDef& action : action_table()) {
        controls.keys[action.key] = action.default_key;
        controls.pads[action.key] = action.default_pad;
    }
}

void Settings::apply_preset(int preset) {
    VideoSettings& v = video;
    const bool modern = preset == 1;
    if (modern) {
        // Modern sets a floor, not a value: a scale of 2 or more is kept and 1 becomes 4. In the
        // same way a Vulkan choice survives and only the CPU renderer is replaced.
        if (v.internal_scale < 2) v.internal_scale = 4;
        if (v.renderer == kRendererCpu) v.renderer = kRendererOpenGl;
    } else {
        v.internal_scale = 1;
        v.aspect = kAspect4x3;
        v.renderer = kRendererCpu;
    }
    // One chain gives all eleven switches the same value, on for Modern and off for Original. The
    // list in matches_preset must name the same ones.
    v.widescreen_hack = v.perspective = v.distance_fade = v.subpixel = v.scene_depth = v.no_lod =
        v.clean_sky = v.clean_cutouts = v.car_depth = v.display_sync = steady_cadence = modern;
    v.texture_filter = false;
    v.interpolate = false;
    native_rate = false;
    v.hud = modern ? kHudEdges : kHudCentre;
    v.supersampling = modern ? 2 : 1;
    v.draw_distance = modern ? 600 : 100;
    v.shadows = modern ? kShadowsModern : kShadowsOriginal;
    // Modern leaves texture replacement and the rubber-band values as they are.
    if (!modern) {
        v.replace_textures = false;
        rubberband_brava = rubberband_tundel = rubberband_krayle = 100;
    }
}

// Shares the tolerance of apply_preset: Modern accepts a scale of 2 or more and any renderer but
// the CPU. A freshly built record matches neither preset, since its scale of 1 rules out Modern
// and its OpenGL renderer rules out Original.
bool Settings::matches_preset(const Settings& s, int preset) {
    const Settings copy = s;
    const VideoSettings& v = copy.video;
    const bool modern = preset == 1;
    if (modern) {
        if (v.internal_scale < 2 || v.renderer == kRendererCpu) return false;
    } else {
        if (v.internal_scale != 1 || v.aspect != kAspect4x3 || v.renderer != kRendererCpu)
            return false;
    }
    for (bool on :
         {v.widescreen_hack, v.perspective, v.distance_fade, v.subpixel, v.scene_depth, v.no_lod,
          v.clean_sky, v.clean_cutouts, v.car_depth, v.display_sync, copy.steady_cadence}) {
        if (on != modern) return false;
    }
    if (v.texture_filter || v.interpolate || copy.native_rate) return false;
    if (v.hud != (modern ? kHudEdges : kHudCentre)) return false;
    if (v.supersampling != (modern ? 2 : 1)) return false;
    if (v.draw_distance != (modern ? 600 : 100)) return false;
    if (v.shadows != (modern ? kShadowsModern : kShadowsOriginal)) return false;
    if (!modern) {
        if (v.replace_textures) return false;
        if (copy.rubberband_brava != 100 || copy.rubberband_tundel != 100 ||
            copy.rubberband_krayle != 100)
            return false;
    }
    return true;
}

// The result holds references into this object, so assigning through it changes the record, and it
// must not outlive the Settings it came from.
Settings::GameFields Settings::game(int game) {
    if (game == kThirdGame)
        return {version_krayle, rom_krayle, rubberband_krayle, switches_krayle, adjustments_krayle};
    if (game == kSecondGame)
        return {version_tundel, rom_tundel, rubberband_tundel, switches_tundel, adjustments_tundel};
    return {version_brava, rom_brava, rubberband_brava, switches_brava, adjustments_brava};
}

void Settings::rebuild_rom_paths() {
    std::string folder = rom_folder.empty() ? std::string("roms") : rom_folder;
    auto ends_in_separator = [](const std::string& f) {
        return !f.empty() && (f.back() == '/' || f.back() == '\\');
    };
    // Strips trailing separators but leaves a lone one and a drive root alone. "roms//" becomes
    // "roms", while "C:\" stays whole because "C:" would mean the current folder of that drive.
    while (folder.size() >= 2 && ends_in_separator(folder) &&
           !(folder.size() == 3 && folder[1] == ':')) {
        folder.pop_back();
    }
    // A root kept by the loop already ends in a separator, so none is added.
    const std::string separator = ends_in_separator(folder) ? "" : "/";
    rom_brava = folder + separator + rom_set_zip(0);
    rom_tundel = folder + separator + rom_set_zip(1);
    rom_krayle = folder + separator + rom_set_zip(2);
}

// ---------------------------------------------------------------------------------------------
// Paths and names

std::string program_path(const std::string& path) {
    if (path.empty() || (path.size() >= 2 && path[1] == ':') || path[0] == '/' || path[0] == '\\')
        return path;
    const std::string folder = platform::program_folder();
    const std::size_t separator = folder.find_last_of("/\\");
    if (separator == std::string::npos) return path;
    // The folder text counts up to and including its last separator; anything after that is
    // dropped before the path is appended.
    return folder.substr(0, separator + 1) + path;
}

std::string nvram_path(const std::string& version) {
    static const char* const kPrefixes[] = {"velto_brava_", "velto_tundel_", "krayle_"};
    std::string name = kPrefixes[game_of_version(version)];
    name += version_number(version);
    // Dots in the version number become underscores, which leaves the one before the extension as
    // the only dot in the file name.
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return "nvram/" + name + ".nv";
}

const char* rom_set_zip(int game) {
    if (game == 2) return "kraylerom.zip";
    if (game == 1) return "veltotundel.zip";
    return "veltobrava.zip";
}

int widescreen_margin(const VideoSettings& video) {
    if (!video.widescreen_hack) return 0;
    double ratio;
    if (video.aspect == kAspect16x9) {
        ratio = 16.0 / 9.0;
    } else if (video.aspect == kAspect21x9) {
        ratio = 7.0 / 3.0;
    } else {
        return 0;
    }
    // Takes the width that 384 lines need at this ratio, removes the 512 pixels already there and
    // halves the rest, rounding up so that the margins never fall short. For 16:9, 682.67 - 512 =
    // 170.67, half is 85.33, so 86; for 21:9, (896 - 512) / 2 = 192.
    return int(std::ceil((ratio * 384.0 - 512.0) * 0.5));
}
