/*
 * Turns the command line, kept as one string, into an Options record and lays that record over the
 * settings. Options are found by text search in the string, and a small reader converts what
 * follows them into numbers, switches and clamped values. Fields left empty mean "not given", so
 * stored settings survive except where the line names them or a plain switch is always written.
 * The check for warnings walks the same string separately, by words and tables, and does not alter
 * what is read. A new option therefore needs an entry in the tables as well as a reading, or it is
 * reported as unknown.
 */
#include "core/options.h"

#include "platform/platform.h"
#include "settings/settings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// atoi's reading (leading white space, sign, digits; 0 when none), saturated instead of
// undefined when the number does not fit.
int to_int(const std::string& text) {
    // strtoll saturates at the limits of long long, so the clamp below sees a defined value:
    // "3000000000" ends as 2147483647.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Text without a number gives 0, not the caller's fallback, which serves only for an absent or
// empty value.
double to_double(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The value of an option that takes one; empty counts as absent.
struct Reader {
    // A reference, not a copy: the string must outlive the reader.
    const std::string& line;

    std::string text(const char* option) const { return option_value(line, option); }
    bool flag(const char* option) const { return has_option(line, option); }
    // "V": on unless the value is exactly "0".
    std::optional<bool> on_off(const char* option) const {
        // An absent option gives nullopt, which leaves the stored setting alone; "off" is not "0"
        // and so counts as on.
        const std::string v = text(option);
        if (v.empty()) return std::nullopt;
        return v != "0";
    }
    std::optional<int> integer(const char* option) const {
        const std::string v = text(option);
        if (v.empty()) return std::nullopt;
        return to_int(v);
    }
    // A number out of range moves to the nearer limit. With limits 1 and 8, "12" gives 8, and "x"
    // reads as 0 and gives 1.
    std::optional<int> clamped(const char* option, int min, int max) const {
        const std::optional<int> v = integer(option);
        if (!v) return std::nullopt;
        return std::clamp(*v, min, max);
    }
    int integer_or(const char* option, int fallback) const {
        return integer(option).value_or(fallback);
    }
    double decimal_or(const char* option, double fallback) const {
        const std::string v = text(option);
        return v.empty() ? fallback : to_double(v);
    }
    // An absent option reads as empty text and equals neither "0" nor "1". Hence !equals(option,
    // "0") makes a switch that is on by default, and equals(option, "1") one that is off by
    // default.
    bool equals(const char* option, const char* value) const { return text(option) == value; }
};

// 0 stands for an empty or unknown name; the comparison is exact, capitals included.
int game_id(const std::string& name) {
    if (name == "brava") return 1;
    if (name == "tundel") return 2;
    if (name == "krayle") return 3;
    return 0;
}

}  // namespace

// Starts at argv[1], leaving out the program's name. An argument that is empty or holds a space is
// put in quotes, because option_value ends an unquoted value at the next space: --rom and "/my
// roms/a.zip" come back as one option and one whole path.
std::string join_command_line(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 1) line += ' ';
        if (arg.empty() || arg.find(' ') != std::string::npos) {
            line += '"' + arg + '"';
        } else {
            line += arg;
        }
    }
    return line;
}

// Gives the position of the text at or after start, or -1. A negative start counts as 0, and empty
// text is found at start itself.
long find_option(const std::string& line, const std::string& text, long start) {
    if (start < 0) start = 0;
    if (text.empty()) return start;
    if (std::size_t(start) > line.size()) return -1;
    const std::size_t at = line.find(text, std::size_t(start));
    return at == std::string::npos ? -1 : long(at);
}

// Skips the spaces after the option, then takes a quoted text or a single word. In --rom "a b" the
// quote is at 6 and its partner at 10, so three characters from 7 on are returned: a b. A quote
// without a partner runs to the end of the line, and an option with nothing after it gives empty
// text.
std::string option_value(const std::string& line, const std::string& option) {
    const long at = find_option(line, option);
    if (at < 0) return {};
    std::size_t i = std::size_t(at) + option.size();
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return {};
    if (line[i] == '"') {
        const std::size_t close = line.find('"', i + 1);
        const std::size_t end = close == std::string::npos ? line.size() : close;
        return line.substr(i + 1, end - i - 1);
    }
    // For the last word find returns npos, which min turns into the line's length.
    const std::size_t end = std::min(line.find(' ', i), line.size());
    return line.substr(i, end - i);
}

bool has_option(const std::string& line, const std::string& option) {
    return find_option(line, option) >= 0;
}

// Reads entries of the form name@first+count; "--press coin@600+5" gives first 600, count 5 and
// the mask of "coin".
std::vector<PressEntry> parse_press_option(const std::string& line) {
    std::vector<PressEntry> entries;
    static const char kOption[] = "--press ";
    // The search resumes one character after each hit, so the option may be repeated and the
    // entries keep the order of the line.
    for (long at = find_option(line, kOption); at >= 0; at = find_option(line, kOption, at + 1)) {
        char name[32] = {};
        int first = 0;
        int count = 0;
        // sizeof counts the closing zero of the literal, hence the minus 1 to land just behind the
        // option's space.
        const char* text = line.c_str() + at + sizeof kOption - 1;
        // The width 31 leaves room for the closing zero in name. An entry with fewer than three
        // readable parts is dropped without ending the search.
        if (std::sscanf(text, "%31[a-z0-9]@%d+%d", name, &first, &count) != 3) continue;
        struct Button {
            const char* name;
            std::uint16_t mask;
            bool in_buttons;
        };
        // The masks belong to two separate sets, told apart by in_buttons: 0x10 is "view1" in one
        // and "test" in the other.
        static const Button kButtons[] = {
            {"view1", 0x10, true}, {"view2", 0x20, true}, {"view3", 0x40, true},
            {"radio", 0x2, true},  {"coin", 0x1, false},  {"start", 0x4, false},
            {"test", 0x10, false},
        };
        // A name that is not in the table adds no entry.
        for (const Button& b : kButtons) {
            if (std::string(name) == b.name) {
                entries.push_back({first, count, b.mask, b.in_buttons});
                break;
            }
        }
    }
    return entries;
}

// Splits the value at its commas and keeps empty pieces as 0: "3,,-2" gives 3, 0, -2. Without the
// option the list is empty.
std::vector<int> parse_menu_wheel_option(const std::string& line) {
    std::vector<int> values;
    const std::string value = option_value(line, "--menu-wheel");
    if (value.empty()) return values;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        // On the last piece comma is npos; the length is then larger than what is left, and substr
        // stops at the end of the text.
        values.push_back(to_int(value.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

// -1 marks an absent option, so that track 0 can be chosen.
int parse_track_option(const std::string& line) {
    const std::string value = option_value(line, "--track");
    return value.empty() ? -1 : to_int(value);
}

namespace {

// Options that take no value.
constexpr const char* kSwitches[] = {
    "--autopilot",  "--autoplay",  "--bench",        "--car-depth",        "--export-textures",
    "--fullscreen", "--launcher",  "--list-devices", "--no-clean-cutouts", "--no-fastboot",
    "--no-lod",     "--no-warmup", "--perf",         "--repl-miss",        "--save-ini",
};

// Options followed by a value.
constexpr const char* kValued[] = {
    "--app",          "--arvo-thread",  "--aspect",        "--backend",        "--call-log",
    "--call-ms",      "--cpu-slow",     "--distance-fade", "--draw-distance",  "--fake-refresh",
    "--fake-swap",    "--filter",       "--frame-unlock",  "--gl-debug",       "--hud",
    "--ini",          "--interp-fill",  "--interp-log",    "--interp-new",     "--interp-order",
    "--interp-t",     "--interp3d",     "--interp3d-log",  "--interpolate",    "--link",
    "--link-address", "--link-cabinet", "--link-cabinets", "--link-framesync", "--link-port",
    "--look",         "--menu-wheel",   "--native",        "--native-rate",    "--nvram",
    "--pace",         "--pause-at",     "--pause-do",      "--pause-shot",     "--perf-csv",
    "--perf-log",     "--perf-seconds", "--perf-spike",    "--perspective",    "--play",
    "--poke",         "--poke-from",    "--preset",        "--press",          "--replace-textures",
    "--replay",       "--rom",          "--scale",         "--scene-depth",    "--shadows",
    "--shot",         "--shot-frames",  "--shot-seq",      "--shot-step",      "--smooth",
    "--stall-ms",     "--steady",       "--subpixel",      "--subpixel-log",   "--supersampling",
    "--swerve",       "--track",        "--tween",         "--tween-log",      "--tween-test",
    "--tween-thread", "--version",      "--vsync",         "--warmup-kind",    "--warmup-log",
};

// Options whose value is one of a list; what the run does with any other value.
struct Choice {
    const char* option;
    std::vector<std::string> values;
    const char* otherwise;
};

// The last column tells the user which fallback read_options takes for an unlisted value. The two
// must be changed together, or the warning describes something the run does not do.
const Choice kChoices[] = {
    {"--backend", {"gl", "opengl", "vk", "vulkan", "cpu"}, "OpenGL draws the picture"},
    {"--app", {"brava", "tundel", "krayle"}, "no game is named"},
    {"--play", {"brava", "tundel", "krayle"}, "no game is named"},
    {"--shadows", {"off", "original", "modern"}, "the modern shadows are drawn"},
    {"--aspect", {"4:3", "16:9", "21:9"}, "the picture is 4:3"},
    {"--link", {"host", "join", "off"}, "linked play is off"},
    {"--preset", {"modern", "original"}, "the original preset applies"},
};

bool listed(const char* const* begin, const char* const* end, const std::string& name) {
    // name is a std::string, so this compares the characters and not the pointers.
    return std::any_of(begin, end, [&](const char* o) { return name == o; });
}

}  // namespace

std::vector<std::string> check_command_line(const std::string& line) {
    std::vector<std::string> warnings;
    // The words of the line, quoted ones whole.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end;
        if (line[i] == '"') {
            end = line.find('"', i + 1);
            // The quotes stay part of the word, so a quoted value such as "--my folder" starts
            // with a quote and is not taken for an option below.
            end = end == std::string::npos ? line.size() : end + 1;
        } else {
            end = std::min(line.find(' ', i), line.size());
        }
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::string& w = words[k];
        // Words without the two dashes that no option has claimed are passed over without a
        // warning.
        if (w.rfind("--", 0) != 0) continue;
        if (listed(std::begin(kSwitches), std::end(kSwitches), w)) continue;
        if (!listed(std::begin(kValued), std::end(kValued), w)) {
            warnings.push_back("Unknown option \"" + w + "\": it is ignored.");
            continue;
        }
        // Only two dashes mark the next word as an option, so a negative number such as -1 still
        // counts as a value.
        if (k + 1 >= words.size() || words[k + 1].rfind("--", 0) == 0) {
            warnings.push_back("The option \"" + w + "\" needs a value: it is ignored.");
            continue;
        }
        // Moves past the value, so the outer loop does not examine it again.
        const std::string& value = words[++k];
        for (const Choice& c : kChoices) {
            // Options without a row in kChoices accept any value here.
            if (w != c.option ||
                std::find(c.values.begin(), c.values.end(), value) != c.values.end())
                continue;
            std::string list;
            for (const std::string& v : c.values) list += (list.empty() ? "" : ", ") + v;
            // For "--link foo" the text reads: "--link foo" is not one of host, join, off: linked
            // play is off.
            warnings.push_back("\"" + w + " " + value + "\" is not one of " + list + ": " +
                               c.otherwise + ".");
        }
    }
    return warnings;
}

Options read_options(const std::string& command_line) {
    Options o;
    // The line is stored first because the reader below refers to this copy.
    o.command_line = command_line;
    o.warnings = check_command_line(command_line);
    const Reader r{o.command_line};

    o.ini = r.text("--ini");
    if (o.ini.empty()) o.ini = platform::program_folder() + "velto.ini";
    o.app_id = game_id(r.text("--app"));
    const std::string play = r.text("--play");
    // Kept apart from the id: an unknown name gives play_given true with play_game 0, while an
    // absent option gives false and 0.
    o.play_given = !play.empty();
    o.play_game = game_id(play);
    o.shot = r.text("--shot");
    o.shot_frames = r.integer_or("--shot-frames", 600);
    // The count and the step below are raised to at least 1, so 0 or a negative number acts as 1.
    o.shot_seq = std::max(1, r.integer_or("--shot-seq", 1));
    o.shot_step = std::max(1, r.integer_or("--shot-step", 1));
    o.autoplay = r.flag("--autoplay");
    o.autopilot = r.flag("--autopilot");
    o.bench = r.flag("--bench");
    o.perf = r.flag("--perf");
    o.perf_spike = r.decimal_or("--perf-spike", 0);
    o.perf_csv = r.text("--perf-csv");
    o.perf_log = r.text("--perf-log");
    if (o.perf_log.empty()) o.perf_log = program_path("perf_spikes.log");
    o.perf_seconds = r.decimal_or("--perf-seconds", 0);
    o.rom = r.text("--rom");
    o.version = r.text("--version");
    o.nvram = r.text("--nvram");
    if (const std::string v = r.text("--preset"); !v.empty()) o.preset = v == "modern" ? 1 : 0;
    if (const std::string v = r.text("--backend"); !v.empty()) {
        o.backend = v == "vk" || v == "vulkan" ? kRendererVulkan
                    : v == "cpu"               ? kRendererCpu
                                               : kRendererOpenGl;
    }
    if (const std::string v = r.text("--shadows"); !v.empty()) {
        o.shadows = v == "off" ? kShadowsOff : v == "original" ? kShadowsOriginal : kShadowsModern;
    }
    o.frame_unlock = r.on_off("--frame-unlock").value_or(false);
    o.native_rate = r.on_off("--native-rate").value_or(false);
    o.draw_distance = r.clamped("--draw-distance", 10, 600);
    if (const std::string v = r.text("--aspect"); !v.empty()) {
        o.aspect = v == "16:9" ? kAspect16x9 : v == "21:9" ? kAspect21x9 : kAspect4x3;
    }
    if (const std::string v = r.text("--hud"); !v.empty()) {
        o.hud = v == "edges" ? kHudEdges
                : v == "25"  ? kHud25
                : v == "50"  ? kHud50
                : v == "75"  ? kHud75
                             : kHudCentre;
    }
    o.export_textures = r.flag("--export-textures");
    o.replace_textures = r.on_off("--replace-textures");
    o.scale = r.clamped("--scale", 1, 8);
    o.vsync = r.on_off("--vsync");
    o.filter = r.on_off("--filter");
    o.smooth = r.on_off("--smooth");
    o.fullscreen = r.flag("--fullscreen");
    o.no_fastboot = r.flag("--no-fastboot");
    o.launcher = r.flag("--launcher");
    o.save_ini = r.flag("--save-ini");
    o.list_devices = r.flag("--list-devices");
    o.native_off = r.equals("--native", "0");
    // The option feeds two fields: exactly "0" sets steady_zero, and the number goes to
    // pace_override within 0 to 3, with -1 for absent. "--steady 0" sets both, and "--steady 9"
    // gives 3.
    o.steady_zero = r.equals("--steady", "0");
    o.pace_override = r.clamped("--steady", 0, 3).value_or(-1);
    // Present without a value (also last on the line) switches it on.
    if (r.flag("--interpolate")) o.interpolate = r.text("--interpolate") != "0";
    if (const std::string v = r.text("--link"); !v.empty()) {
        o.link = v == "host" ? 1 : v == "join" ? 2 : 0;
    }
    o.link_address = r.text("--link-address");
    o.link_port = r.integer("--link-port");
    // The range starts at 2 because a hosting game always takes cabinet 1 in start_link.
    o.link_cabinet = r.clamped("--link-cabinet", 2, 4);
    o.link_cabinets = r.clamped("--link-cabinets", 2, 4);
    o.link_framesync = r.on_off("--link-framesync");
    o.arvo_thread = r.integer("--arvo-thread");
    o.car_depth = r.flag("--car-depth");
    o.subpixel = r.on_off("--subpixel");
    o.scene_depth = r.on_off("--scene-depth");
    o.perspective = r.on_off("--perspective");
    o.interp_t = r.decimal_or("--interp-t", 0);
    // Tested first so that the field keeps its own default when the option is absent.
    if (r.flag("--interp-log"))
        o.interp_log = std::strtoull(r.text("--interp-log").c_str(), nullptr, 10);
    o.interp_new = r.equals("--interp-new", "1");
    o.interp_order = r.equals("--interp-order", "1");
    o.subpixel_log = r.equals("--subpixel-log", "1");
    // The switches around here differ in their default: those compared with "0" are on unless
    // turned off, those compared with "1" are off unless turned on.
    o.interp_fill = !r.equals("--interp-fill", "0");
    o.interp3d = !r.equals("--interp3d", "0");
    o.interp3d_log = r.equals("--interp3d-log", "1");
    o.tween = !r.equals("--tween", "0");
    o.tween_thread = !r.equals("--tween-thread", "0");
    o.tween_log = r.equals("--tween-log", "1");
    o.tween_test = r.integer_or("--tween-test", 0);
    o.distance_fade = r.on_off("--distance-fade");
    // Only 2 is kept as it is; another number becomes 0, and without the option the field stays
    // empty.
    if (const std::optional<int> v = r.integer("--look")) o.look = *v == 2 ? 2 : 0;
    o.supersampling = r.clamped("--supersampling", 1, 2);
    o.no_clean_cutouts = r.flag("--no-clean-cutouts");
    o.no_lod = r.flag("--no-lod");
    o.call_log = r.text("--call-log");
    if (o.call_log.empty()) o.call_log = program_path("perf_calls.log");
    o.stall_ms = r.decimal_or("--stall-ms", 28);
    // Watching is on by default with a limit of 28; the exact text "0" turns it off.
    o.stall_watch = !r.equals("--stall-ms", "0");
    o.repl_miss = r.flag("--repl-miss");
    o.fake_refresh = r.decimal_or("--fake-refresh", 0);
    o.fake_swap = r.decimal_or("--fake-swap", 0);
    o.no_warmup = r.flag("--no-warmup");
    o.warmup_kind = r.integer_or("--warmup-kind", 0);
    o.warmup_log = r.text("--warmup-log");
    o.call_ms = r.decimal_or("--call-ms", 2.0);
    o.gl_debug = r.integer("--gl-debug");
    o.pause_at = r.integer_or("--pause-at", 0);
    o.pause_shot = r.text("--pause-shot");
    o.pause_do = r.text("--pause-do");
    o.poke = r.text("--poke");
    o.poke_from = r.integer_or("--poke-from", 0);
    o.cpu_slow = r.decimal_or("--cpu-slow", 1);
    o.pace = r.integer_or("--pace", 0);
    o.replay = r.text("--replay");
    o.swerve = r.integer_or("--swerve", -1);
    o.press = parse_press_option(o.command_line);
    o.menu_wheel = parse_menu_wheel_option(o.command_line);
    o.track = parse_track_option(o.command_line);
    return o;
}

// Changes the settings in memory, in an order that matters: version before the game's own fields,
// preset before the single options.
void apply_setting_options(const Options& o, Settings* s) {
    if (!o.rom.empty()) s->rom = o.rom;
    if (!o.version.empty()) s->version = o.version;
    if (!o.rom.empty() || !o.version.empty()) {
        // Looked up after s->version is set, so a version given on the line selects the game whose
        // fields are written. With a ROM alone, the game of the stored version receives it. The
        // members can be assigned through a const object because they refer to the settings' own
        // fields.
        const Settings::GameFields game = s->game(game_of_version(s->version));
        if (!o.rom.empty()) game.rom = o.rom;
        if (!o.version.empty()) game.version = o.version;
    }
    if (!o.nvram.empty()) s->nvram = o.nvram;
    // Applied before the single options, so "--preset original --scale 4" ends with scale 4
    // whatever the preset chose.
    if (o.preset) s->apply_preset(*o.preset);
    VideoSettings& v = s->video;
    if (o.backend) v.renderer = *o.backend;
    if (o.shadows) v.shadows = *o.shadows;
    // Assigned without a test, this and the next: without their options both are false for the
    // run, whatever the settings held.
    s->frame_unlock = o.frame_unlock;
    s->native_rate = o.native_rate;
    if (o.draw_distance) v.draw_distance = *o.draw_distance;
    if (o.aspect) v.aspect = *o.aspect;
    if (o.hud) v.hud = *o.hud;
    // A plain flag can only switch on; without it the stored value stays.
    if (o.export_textures) v.export_textures = true;
    if (o.replace_textures) v.replace_textures = *o.replace_textures;
    if (o.scale) v.internal_scale = *o.scale;
    if (o.vsync) v.vsync = *o.vsync;
    if (o.filter) v.texture_filter = *o.filter;
    if (o.smooth) v.smooth_output = *o.smooth;
    if (o.fullscreen) v.window_mode = kWindowModeFullscreen;
    if (o.no_fastboot) s->fast_boot = false;
}
