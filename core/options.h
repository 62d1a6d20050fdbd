#pragma once
// The host program's command line: one line of text in which every option is found by a plain
// substring search, never by splitting it into tokens. The first occurrence wins wherever it
// stands, also inside a longer option ("--perf" is found in "--perf-csv 1.csv" and reads the
// value "-csv"); scripts rely on this, so it stays.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Settings;

/// The arguments after the program name joined into one line: blanks between them, an argument
/// that holds a blank (or is empty) in double quotes.
std::string join_command_line(int argc, const char* const* argv);

/// Position of the first occurrence of `text` at or after `start`, or -1. An empty text gives
/// `start`.
long find_option(const std::string& line, const std::string& text, long start = 0);

/// The value after the first occurrence of `option`: blanks (0x20 only) skipped, then either the
/// text inside double quotes (to the end of the line without a closing quote) or the text up to
/// the next blank. Empty when the option is absent or has no value.
std::string option_value(const std::string& line, const std::string& option);

/// A switch is present when its text occurs anywhere.
bool has_option(const std::string& line, const std::string& option);

/// One "--press" entry of a scripted run: hold a cabinet button for a range of frames.
struct PressEntry {
    int first_frame = 0;
    int frames = 0;
    std::uint16_t mask = 0;   ///< bits cleared (pressed) in the word
    bool in_buttons = false;  ///< the buttons word, else the switches word
};

/// Every occurrence of "--press " followed by name@first+count; unknown names are skipped.
std::vector<PressEntry> parse_press_option(const std::string& line);
/// The "--menu-wheel" value: a number at its start and after every ','.
std::vector<int> parse_menu_wheel_option(const std::string& line);
/// The "--track" value, -1 when absent.
int parse_track_option(const std::string& line);
/// The lines of `Options::warnings` for a command line.
std::vector<std::string> check_command_line(const std::string& line);

/// All options of one run, read once from the command line. Texts are empty when absent
/// (except the paths with a default); optionals are empty when the option is absent (the
/// setting then stays as loaded). Fields hold the options' values; what each one does, and
/// when (for example "--play" only without a valid "--app"), is the start-up's business.
struct Options {
    std::string command_line;
    /// What of the command line is not understood, one line each, for standard error: unknown
    /// options, options without their value, values outside an option's list.
    std::vector<std::string> warnings;

    std::string ini;          ///< "--ini": settings file, used as given; default beside the program
    int app_id = 0;           ///< "--app": 1 brava, 2 tundel, 3 krayle, 0 none or unknown
    bool play_given = false;  ///< "--play" has a value (it suppresses the launcher)
    int play_game = 0;        ///< "--play" naming a game: 1..3, else 0
    std::string shot;         ///< "--shot": PNG path of a screenshot run
    int shot_frames = 600;
    int shot_seq = 1;   ///< values below 2 mean 1
    int shot_step = 1;  ///< values below 2 mean 1
    bool autoplay = false;
    bool autopilot = false;
    bool bench = false;
    bool perf = false;
    double perf_spike = 0;  ///< milliseconds, 0 = automatic
    std::string perf_csv;
    std::string perf_log;  ///< default program_path("perf_spikes.log")
    double perf_seconds = 0;
    std::string rom;
    std::string version;
    std::string nvram;
    std::optional<int> preset;   ///< 1 for "modern", 0 for any other value
    std::optional<int> backend;  ///< renderer: 2 "vk"/"vulkan", 0 "cpu", 1 other
    std::optional<int> shadows;  ///< 2 "off", 0 "original", 1 other
    bool frame_unlock = false;
    bool native_rate = false;
    std::optional<int> draw_distance;  ///< 10..600
    std::optional<int> aspect;         ///< 1 "16:9", 2 "21:9", 0 other
    std::optional<int> hud;            ///< 1 "edges", 2 "25", 3 "50", 4 "75", 0 other
    bool export_textures = false;
    std::optional<bool> replace_textures;
    std::optional<int> scale;  ///< 1..8
    std::optional<bool> vsync;
    std::optional<bool> filter;
    std::optional<bool> smooth;
    bool fullscreen = false;
    bool no_fastboot = false;
    bool launcher = false;
    bool save_ini = false;
    bool list_devices = false;
    bool native_off = false;   ///< "--native" with the value 0
    bool steady_zero = false;  ///< "--steady" with the value 0 (the tour-rate patch stays off)
    int pace_override = -1;    ///< "--steady" clamped to 0..3, -1 when absent
    std::optional<bool> interpolate;
    std::optional<int> link;  ///< 1 "host", 2 "join", 0 any other value
    std::string link_address;
    std::optional<int> link_port;
    std::optional<int> link_cabinet;   ///< 2..4
    std::optional<int> link_cabinets;  ///< 2..4
    std::optional<bool> link_framesync;
    std::optional<int> arvo_thread;  ///< -1 automatic, 0 off, 1 on; not clamped
    bool car_depth = false;
    std::optional<bool> subpixel;
    std::optional<bool> scene_depth;
    std::optional<bool> perspective;
    double interp_t = 0;
    // Absent: all bits set.
    std::uint64_t interp_log = ~std::uint64_t(0);
    bool interp_new = false;    ///< value "1"
    bool interp_order = false;  ///< value "1"
    bool subpixel_log = false;  ///< value "1"
    bool interp_fill = true;    ///< off for the value "0"
    bool interp3d = true;       ///< off for the value "0"
    bool interp3d_log = false;  ///< value "1"
    bool tween = true;          ///< off for the value "0"
    bool tween_thread = true;   ///< off for the value "0"
    bool tween_log = false;     ///< value "1"
    int tween_test = 0;
    std::optional<bool> distance_fade;
    std::optional<int> look;           ///< 2 for the value 2, else 0
    std::optional<int> supersampling;  ///< 1..2
    bool no_clean_cutouts = false;
    bool no_lod = false;
    std::string call_log;  ///< default program_path("perf_calls.log")
    double stall_ms = 28;
    bool stall_watch = true;  ///< false for the value "0"
    bool repl_miss = false;
    double fake_refresh = 0;
    double fake_swap = 0;
    bool no_warmup = false;
    int warmup_kind = 0;
    std::string warmup_log;
    double call_ms = 2.0;
    std::optional<int> gl_debug;
    int pause_at = 0;
    std::string pause_shot;
    std::string pause_do;  ///< "attract", "exit" or anything else (continue)
    std::string poke;      ///< hexadecimal address=value pairs, parsed each frame
    int poke_from = 0;
    double cpu_slow = 1;
    int pace = 0;
    std::string replay;
    int swerve = -1;
    std::vector<PressEntry> press;
    std::vector<int> menu_wheel;
    int track = -1;
};

/// Reads every option of the command line.
Options read_options(const std::string& command_line);

/// The options that change settings for this run, from "--rom" to "--no-fastboot" in the
/// order the start-up applies them. "--rom" and "--version" also replace the per-game path or
/// version of the game the (possibly new) version belongs to.
void apply_setting_options(const Options& options, Settings* settings);
