#pragma once
// The user's settings: the one record that "velto.ini" and the command line fill, the presets,
// the input action table with its binding texts, and the program-relative file names.

#include "games/games.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// A value that one thread writes while another reads it (the force-feedback thread reads the
/// strengths while the overlay changes them). Reads and writes are relaxed atomics: a reader may
/// see the old or the new value, never a torn one. Copying copies the value, so a copied
/// `Settings` shares nothing with its source.
template <typename T>
class SharedValue {
public:
    SharedValue() : value_(T()) {}
    explicit SharedValue(T value) : value_(value) {}
    SharedValue(const SharedValue& other) : value_(other.load()) {}
    SharedValue& operator=(const SharedValue& other) {
        store(other.load());
        return *this;
    }
    SharedValue& operator=(T value) {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }
    bool operator==(const SharedValue& other) const { return load() == other.load(); }

private:
    std::atomic<T> value_;
};

// ---------------------------------------------------------------------------------------------
// Input actions and bindings

/// One row of the action table.
struct ActionDef {
    const char* key;          ///< name of its [digital] and [gamepad] lines and map entries
    const char* label;        ///< text shown in the launcher
    const char* default_key;  ///< key name as MAME spells it
    const char* default_pad;  ///< "XInput | n" (button n of any Xbox pad) or "" for none
    const char* group;        ///< the launcher's group heading
};

/// The 25 actions in the order of the ini lines; built once, thread-safe.
const std::vector<ActionDef>& action_table();

/// The binding of one analog axis. Bound only when both texts are non-empty; unbound means
/// every device's default axis.
struct AxisBinding {
    std::string device;  ///< device name as the device list shows it
    std::string axis;    ///< axis name, lower case
    bool inverted = false;
    bool half = false;

    bool bound() const { return !device.empty() && !axis.empty(); }
    bool operator==(const AxisBinding&) const = default;
};

/// "device | axis[ inverted][ half]", or empty when not bound.
std::string format_analog_binding(const AxisBinding& binding);
/// The reverse of format_analog_binding; split at the last '|', so device names may hold '|'.
AxisBinding parse_analog_binding(const std::string& text);

/// Keyboard-analog parameters of one axis (MAME's model for keys that drive an analog control).
struct KeyAnalog {
    int sensitivity = 25;   ///< 1..400
    int key_delta = 20;     ///< 1..400
    int center_delta = 20;  ///< 0..400
    bool operator==(const KeyAnalog&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Enumerations: the field holds the index, the file the name (lists below).

enum : int { kRendererCpu = 0, kRendererOpenGl = 1, kRendererVulkan = 2 };
enum : int { kWindowModeWindow = 0, kWindowModeBorderless = 1, kWindowModeFullscreen = 2 };
enum : int { kAspect4x3 = 0, kAspect16x9 = 1, kAspect21x9 = 2, kAspectStretch = 3 };
enum : int { kHudCentre = 0, kHudEdges = 1, kHud25 = 2, kHud50 = 3, kHud75 = 4 };
enum : int { kShadowsOriginal = 0, kShadowsModern = 1, kShadowsOff = 2 };
enum : int {
    kShifterSticky = 0,
    kShifterToggling = 1,
    kShifterSequential = 2,
    kShifterHPattern = 3
};
enum : int { kFfbVanilla = 0, kFfbModern = 1 };
enum : int { kOutputsOff = 0, kOutputsWindows = 1, kOutputsNetwork = 2 };

/// The names of each enumeration in index order, as the file writes them.
const std::vector<const char*>& renderer_names();
const std::vector<const char*>& window_mode_names();
const std::vector<const char*>& aspect_names();
const std::vector<const char*>& hud_names();
const std::vector<const char*>& shadows_names();
const std::vector<const char*>& shifter_names();
const std::vector<const char*>& ffb_mode_names();
const std::vector<const char*>& output_mode_names();

// ---------------------------------------------------------------------------------------------
// The record. Fields carry the names of their "velto.ini" keys; ints hold the reader's clamps.

/// [video]
struct VideoSettings {
    int renderer = kRendererOpenGl;
    int window_mode = kWindowModeWindow;
    int window_width = 1280;     ///< 320..16384
    int window_height = 960;     ///< 240..16384
    int monitor = 0;             ///< 0..15, position in the launcher's monitor list
    std::string monitor_device;  ///< display device name; wins when that monitor is attached
    int internal_scale = 1;      ///< 1..8 x the board's 512x400
    int aspect = kAspect4x3;
    bool integer_scale = false;
    bool vsync = true;
    bool display_sync = true;
    bool texture_filter = false;
    bool export_textures = false;
    bool export_variants = false;
    bool texture_mipmaps = true;
    int texture_pack_mb = 2048;  ///< 64..4032
    bool replace_textures = true;
    int supersampling = 2;  ///< 1..2
    bool perspective = true;
    bool distance_fade = true;
    int look = 0;            ///< 0 as rendered, 2 picture tube (1 is read as 0)
    int look_strength = 50;  ///< 0..100
    bool smooth_output = true;
    bool clean_sky = true;
    bool hide_mouse = true;
    bool frame_ahead_limit = true;
    bool interpolate = false;  ///< only "--interpolate" sets it; never written
    bool subpixel = true;
    bool scene_depth = true;
    bool clean_cutouts = true;
    bool car_depth = false;
    bool no_lod = false;
    bool widescreen_hack = true;
    int hud = kHudEdges;
    int draw_distance = 100;  ///< 25..600 percent
    int shadows = kShadowsModern;
    int shadow_strength = 55;  ///< 0..100
    int shadow_softness = 30;  ///< 0..100

    bool operator==(const VideoSettings&) const = default;
};

/// [controls], [digital], [gamepad], [analog], [keyboard_analog]
struct ControlSettings {
    std::map<std::string, std::string> keys;  ///< action -> key name, "NONE" = unbound
    std::map<std::string, std::string> pads;  ///< action -> pad binding, empty = unbound
    AxisBinding steer_axis;
    AxisBinding accel_axis;
    AxisBinding brake_axis;
    KeyAnalog steer_analog;
    KeyAnalog accel_analog;
    KeyAnalog brake_analog;
    int steer_deadzone = 3;  ///< 0..50
    int steer_range = 100;   ///< 10..200
    int pedal_deadzone = 2;  ///< 0..50
    int shifter = kShifterSticky;
    bool background_input = false;
    bool allow_duplicate_devices = false;
    std::string ignore_devices = "vJoy";  ///< comma-separated parts of device names to skip

    bool operator==(const ControlSettings&) const = default;
};

/// [ffb] and [ffb_modern]. The fields marked SharedValue are read by the force-feedback thread.
struct FfbSettings {
    SharedValue<bool> enabled{true};
    std::string device;                     ///< empty = automatic
    SharedValue<int> strength{100};         ///< 0..200; folded into the per-game values when read
    SharedValue<int> strength_brava{100};   ///< 0..300
    SharedValue<int> strength_tundel{100};  ///< 0..300
    SharedValue<int> strength_krayle{100};  ///< 0..300
    SharedValue<int> current_game{0};       ///< 0 first, 1 second, 2 third game; not in the file
    int device_gain = 100;                  ///< 0..100; folded like strength
    bool invert = false;
    bool rumble = true;
    int rumble_strength = 100;  ///< 0..200
    int mode = kFfbModern;
    // Effect strengths in percent of each effect's default, 0..200, 0 = off.
    int offroad = 30;
    int kerb = 30;
    int bump = 30;
    int collision = 50;
    int spin = 70;
    int landing = 60;
    int engine = 30;
    int skid = 10;
    int air = 70;
    int understeer = 70;
    int aligning = 100;
    int centering = 80;
    int menu = 80;
    int impact = 45;
    int object = 30;
    int standstill = 70;
    // Milliseconds per engine pulse at idle and at full revs, 4..200.
    int engine_ms_idle = 130;
    int engine_ms_max = 60;
    // Milliseconds until a one-off effect has faded to a tenth, 30..1500.
    int impact_ms = 290;
    int kerb_ms = 255;
    int bump_ms = 190;
    int collision_ms = 190;
    int object_ms = 190;
    int landing_ms = 330;

    /// The strength of the running game (`current_game`), safe from any thread.
    int game_strength() const;

    bool operator==(const FfbSettings&) const = default;
};

/// [network]
struct NetworkSettings {
    int mode = 0;  ///< 0 off, 1 host a room, 2 join
    std::string address = "127.0.0.1";
    int port = 7770;   ///< 1..65535
    int cabinet = 2;   ///< 2..4
    int cabinets = 4;  ///< cabinets of a hosted race; command line and launcher only
    bool framesync = false;
    bool upnp = true;
    std::string name = "Room";
    std::string lobby;
    int room_link_mode = 0;  ///< the waiting room's hand-over: 1 host, 2 join; not in the file
    std::string room_host;   ///< the waiting room's host address; not in the file

    bool operator==(const NetworkSettings&) const = default;
};

/// [outputs]
struct OutputSettings {
    int mode = kOutputsOff;
    int port = 8000;  ///< 1..65535
    std::string game_name = "veltobrava";

    bool operator==(const OutputSettings&) const = default;
};

/// Every user setting. `WinMain` owns the one instance; copies (made to compare with the
/// presets) share nothing with it.
class Settings {
public:
    /// Every default, then reset_controls().
    Settings();

    // [game]
    std::string rom;  ///< ROM zip of the running game; read only as a legacy key, never written
    std::string version = "4.5";
    std::string rom_folder = "roms";
    std::string rom_brava = "roms/veltobrava.zip";  ///< derived from rom_folder; not written
    std::string rom_tundel = "roms/veltotundel.zip";
    std::string rom_krayle = "roms/kraylerom.zip";
    std::string version_brava = "4.5";
    std::string version_tundel = "tundel-2.4";
    std::string version_krayle = "krayle-1.63";  ///< fixed; not in the file
    std::string nvram = "velto_brava.nv";
    bool show_launcher = false;
    bool fast_boot = true;
    bool frame_unlock = false;  ///< "--frame-unlock" only
    int rubberband = 100;       ///< 0..300, the running game's
    int rubberband_brava = 100;
    int rubberband_tundel = 100;
    int rubberband_krayle = 100;
    bool native_rate = false;  ///< "--native-rate" only
    bool steady_cadence = true;
    int tundel_draw_ns = 0;  ///< 0..200
    int dsp_thread = 0;      ///< -1 automatic, 0 off, 1 on

    VideoSettings video;

    // [audio]
    bool audio_enabled = true;
    int volume = 100;     ///< 0..200
    int latency_ms = 60;  ///< 20..400

    ControlSettings controls;
    FfbSettings ffb;
    NetworkSettings network;
    OutputSettings outputs;

    // [dip]
    std::uint16_t switches = 0xF9BF;  ///< the running game's DIP word
    std::uint16_t switches_brava = 0xF9BF;
    std::uint16_t switches_tundel = 0xF9EC;
    std::uint16_t switches_krayle = 0xFFFD;

    // Operator adjustments: number -> value; an absent number keeps the NVRAM save's value.
    std::map<int, int> adjustments_brava;
    std::map<int, int> adjustments_tundel;
    std::map<int, int> adjustments_krayle;

    /// 1 applies the preset "Modern", any other value "Original".
    void apply_preset(int preset);
    /// True when `s` holds the preset's value in every field the preset sets.
    static bool matches_preset(const Settings& s, int preset);

    /// Control settings back to their defaults, bindings from the action table.
    void reset_controls();
    /// rom_brava, rom_tundel and rom_krayle from rom_folder.
    void rebuild_rom_paths();

    /// One game's own fields: its version, ROM set, rubber band, DIP word and operator
    /// adjustments (game: kFirstGame, kSecondGame or kThirdGame; any other is the first game).
    struct GameFields {
        std::string& version;
        std::string& rom;
        int& rubberband;
        std::uint16_t& switches;
        std::map<int, int>& adjustments;
    };
    GameFields game(int game);

    /// Reads "velto.ini" over the current values. False (and nothing changed) when the file
    /// cannot be read.
    bool load(const std::string& path, std::string* error = nullptr);
    /// Writes the whole record; the previous file becomes path + ".bak". True when the new file
    /// is in place; on failure the old file and its backup are untouched.
    bool save(const std::string& path, std::string* error = nullptr) const;
    /// The text save() writes.
    std::string ini_text() const;

    bool operator==(const Settings&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The ini format

/// Section -> key -> value. Sections and keys are lower case and trimmed; values are trimmed.
using IniData = std::map<std::string, std::map<std::string, std::string>>;

IniData parse_ini(const std::string& content);
/// The value, or null when the section or key is absent (names compared byte for byte).
const std::string* ini_find(const IniData& data, const std::string& section,
                            const std::string& key);
void ini_string(const IniData& data, const std::string& section, const std::string& key,
                std::string& out);
/// "1", "true", "yes", "on" (any case) are true; any other present value is false.
void ini_bool(const IniData& data, const std::string& section, const std::string& key, bool& out);
/// strtol base 0 (a leading 0 is octal); unchanged when no digit converts, else clamped.
void ini_int(const IniData& data, const std::string& section, const std::string& key, int& out,
             int min, int max);
/// The lower-cased value matched against `names`; unchanged when none matches.
void ini_enum(const IniData& data, const std::string& section, const std::string& key, int& out,
              const std::vector<const char*>& names);

// ---------------------------------------------------------------------------------------------
// Paths and names

/// Resolves a relative path against the program's folder; empty, drive ("X:...") and rooted
/// ('/' or '\') paths come back unchanged.
std::string program_path(const std::string& path);
/// The NVRAM save of a ROM version, relative to the program folder ("nvram/velto_brava_4_5.nv").
std::string nvram_path(const std::string& version);
/// The zip file name of a game's ROM set: 1 second game, 2 third game, else the first game.
const char* rom_set_zip(int game);
/// Extra pixels on each side of the board's 512-pixel width for real widescreen.
int widescreen_margin(const VideoSettings& video);
