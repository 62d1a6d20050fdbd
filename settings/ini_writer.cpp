// Settings::save: the whole record in one fixed layout with its comment lines, replacing the old
// file so that a complete "velto.ini" exists at every moment.

#include "platform/platform.h"
#include "settings/settings.h"

#include <cstdio>

namespace {

// Builds the text of the settings file in memory and hands it over to be stored. The writer
// collects lines in one string; typed helpers turn integers, booleans, list indexes, 16-bit words
// and adjustment maps into strings and pass them through text(), which puts down the "key = value"
// form. The write_ functions append their sections to the same writer, so the order of calls is
// the order in the file. ini_text() runs them all and takes the string out, and save() passes that
// finished text to the platform layer.
class IniWriter {
public:
    // Takes the text as it is, without the cut at a line break that text() makes, so it is meant
    // for the fixed headings and comment lines. A comment line has to bring its own leading
    // semicolon.
    void line(const char* text) {
        out_ += text;
        out_ += '\n';
    }
    // An empty line between blocks; the section functions call it last, so the next heading stands
    // apart from the keys before it.
    void blank() { out_ += '\n'; }

    // A value is cut at its first line break: device names come from hardware, and a break
    // would add lines of its own to the file.
    void text(const char* key, const std::string& value) {
        // The key is copied unchecked, so it must not contain a line break or an equals sign
        // itself. An empty value still gives a line: the key, " = " and nothing after it.
        out_ += key;
        out_ += " = ";
        // find_first_of returns the position of the first CR or LF, which serves as the number of
        // characters to copy: "Wheel\r\nX" has it at 5 and leaves "Wheel". Without a break it
        // returns npos, and append then copies the value to its end.
        out_.append(value, 0, value.find_first_of("\r\n"));
        out_ += '\n';
    }
    // Plain decimal with a minus sign where needed, so the -1 for auto in dsp_thread comes out as
    // "-1". No range is checked here: the value is written as the record holds it.
    void integer(const char* key, int value) { text(key, std::to_string(value)); }
    void boolean(const char* key, bool value) { text(key, value ? "true" : "false"); }
    // Stores a choice as its word instead of its number, so the file stays readable and does not
    // depend on the order of the list. The list must have at least one entry, because the fallback
    // reads names[0], and its entries must not be null, because text() makes a string of them.
    void name(const char* key, int index, const std::vector<const char*>& names) {
        // An index outside the list (never set by the reader) writes the first name, which
        // reads back as a valid value.
        const std::size_t i = index >= 0 && std::size_t(index) < names.size() ? index : 0;
        text(key, names[i]);
    }
    // Four upper-case hex digits with leading zeros, so that words line up whatever their value:
    // 10 becomes "0x000A". The longest result, "0xFFFF", takes seven characters with its
    // terminator and fits the buffer.
    void word(const char* key, std::uint16_t value) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "0x%04X", unsigned(value));
        text(key, buffer);
    }
    // One "adj_<number>" key per map entry, so the pair 3, 12 gives "adj_3 = 12". An empty map
    // writes nothing, and the section is then left with its heading alone.
    void adjustments(const std::map<int, int>& map) {
        // std::map runs in ascending order of its keys, so equal settings give the same lines in
        // the same order. The temporary key string lives until the end of the text() call, which
        // is long enough for its c_str().
        for (const auto& [number, value] : map)
            text(("adj_" + std::to_string(number)).c_str(), std::to_string(value));
    }

    // Moves the text out instead of copying it, which a return of a member would do without the
    // std::move. The writer's content is unspecified afterwards, so this has to be the last call
    // on it.
    std::string take() { return std::move(out_); }

private:
    // The whole file so far; it only grows until take() empties it out to the caller.
    std::string out_;
};

// The programs, versions and saves, and how the board runs.
void write_game(IniWriter& w, const Settings& s) {
    w.line("[game]");
    // The adjacent literals are joined into one string by the compiler, so this is a single line
    // in the file. Text split over several line() calls, as further down, needs a semicolon at the
    // start of each call.
    w.line(
        "; rom_folder: the folder with veltobrava.zip, veltotundel.zip and kraylerom.zip "
        "(\"roms\": beside the programs)");
    w.text("rom_folder", s.rom_folder);
    w.text("version", s.version);
    w.text("version_brava", s.version_brava);
    w.text("version_tundel", s.version_tundel);
    w.text("nvram", s.nvram);
    w.boolean("show_launcher", s.show_launcher);
    w.boolean("fast_boot", s.fast_boot);
    w.line(
        "; opponents' rubber band (catch-up boost) in percent of the original: 100 original, "
        "50 reduced, 0 none");
    // The general value and the three per-game ones are written side by side as stored; none is
    // worked out from another here.
    w.integer("rubberband", s.rubberband);
    w.integer("rubberband_brava", s.rubberband_brava);
    w.integer("rubberband_tundel", s.rubberband_tundel);
    w.integer("rubberband_krayle", s.rubberband_krayle);
    w.line(
        "; the sound processor on its own thread (same sound, less time per frame): -1 auto "
        "(4+ CPU threads), 0 off, 1 on");
    w.integer("dsp_thread", s.dsp_thread);
    w.line(
        "; a game picture every second refresh without exception, and the legs of Veltor the "
        "Brava after the first run at the race's");
    w.line(
        "; frame rate. Velto Brava 4.4 / 4.5: the game runs from one vblank to its next wait, "
        "without time slices (the native");
    w.line("; schedule); other revisions: the CPU gets what a frame still needs before its vblank");
    w.line("; (false = the arcade machine exactly as it is, with its own slowdowns)");
    w.boolean("steady_cadence", s.steady_cadence);
    w.line(
        "; Velto Tundel, experimental: time the board's drawing hardware takes per pixel, in "
        "nanoseconds (50 = about the board:");
    w.line(
        "; the garage of the car selection then runs at three vblanks per picture as on the "
        "cabinet, which looks less smooth). 0 = none");
    w.integer("tundel_draw_ns", s.tundel_draw_ns);
    w.blank();
}

// The picture: window, renderer and the rendering switches.
void write_video(IniWriter& w, const Settings& s) {
    // A short name for the nested record; a reference, so nothing is copied.
    const VideoSettings& v = s.video;
    w.line("[video]");
    // The choices listed here are fixed text, not taken from renderer_names() or
    // window_mode_names(). A name added to one of those lists has to be added to this line by
    // hand, and the same goes for the aspect, shadows, shifter and mode comments.
    w.line("; renderer: cpu | opengl | vulkan      window_mode: window | borderless | fullscreen");
    w.name("renderer", v.renderer, renderer_names());
    w.name("window_mode", v.window_mode, window_mode_names());
    w.integer("window_width", v.window_width);
    w.integer("window_height", v.window_height);
    w.line(
        "; monitor: position in the launcher's list; monitor_device (the display's name in that "
        "list) wins when that monitor is attached");
    // Both ways of finding the monitor are written every time, the position and the name; which
    // one counts is not decided here.
    w.integer("monitor", v.monitor);
    w.text("monitor_device", v.monitor_device);
    w.line("; internal_scale 1..8 x the arcade's 512x400");
    // The scale multiplies both sides of the picture: 1 is 512x400 and 8 is 4096x3200. The range
    // in the comment line is information for the reader of the file, and the value is not clamped
    // to it here.
    w.integer("internal_scale", v.internal_scale);
    w.line("; aspect: 4:3 | 16:9 | 21:9 | stretch");
    w.name("aspect", v.aspect, aspect_names());
    w.boolean("integer_scale", v.integer_scale);
    w.boolean("vsync", v.vsync);
    // The figure comes from 60 / 57.9 = 1.036, that is 3.6 % more frames per second than the
    // arcade board shows. If one of the two rates in the text changes, the percentage has to
    // follow.
    w.line(
        "; one game frame per display refresh: smoothest picture, the game runs at the "
        "display's pace (60 Hz: 3.6 % faster than the arcade's 57.9 Hz)");
    w.boolean("display_sync", v.display_sync);
    w.line(
        "; supersampling 2: with internal_scale above 1 the picture is rendered at up to twice "
        "the window's resolution and averaged down (1: off)");
    w.integer("supersampling", v.supersampling);
    w.line(
        "; perspective: textures follow the polygons' depth. distance_fade: objects fade in at "
        "the end of the draw distance");
    w.boolean("perspective", v.perspective);
    w.boolean("distance_fade", v.distance_fade);
    w.line("; look: 0 as rendered | 2 picture tube (scanlines, mask); look_strength in percent");
    w.integer("look", v.look);
    w.integer("look_strength", v.look_strength);
    w.line(
        "; textures: export_textures writes every picture the game draws to textures/brava/dump "
        "or textures/tundel/dump (tex_<hash>.png,");
    w.line(
        "; listed in pictures.txt); a file with the same name in textures/brava/replace or "
        "textures/tundel/replace (any size, the picture's proportions) is drawn instead; see "
        "docs/TEXTURES.md");
    w.line(
        "; export_variants: a file per picture and palette (needed for the right colours) | "
        "false: one per picture");
    w.boolean("export_textures", v.export_textures);
    w.boolean("export_variants", v.export_variants);
    w.boolean("replace_textures", v.replace_textures);
    w.line(
        "; texture_pack_mb: graphics memory for the replacement textures; a pack that needs "
        "more is loaded at half its scale");
    w.integer("texture_pack_mb", v.texture_pack_mb);
    w.line(
        "; texture_mipmaps: replacement textures far away are averaged (smaller levels, 16x "
        "anisotropic filter); false = the full level alone, sharper in a still picture, "
        "flickering in motion");
    w.boolean("texture_mipmaps", v.texture_mipmaps);
    w.boolean("texture_filter", v.texture_filter);
    w.boolean("smooth_output", v.smooth_output);
    w.line(
        "; the graphics driver may be at most one frame behind the game (false: it queues "
        "several, which adds about 35 ms of input lag)");
    w.boolean("frame_ahead_limit", v.frame_ahead_limit);
    w.line("; no mouse pointer over the game window");
    w.boolean("hide_mouse", v.hide_mouse);
    w.line(
        "; Velto Tundel: the sky pictures in the ROM have single wrong texels (dark dots in the "
        "clouds); true replaces them");
    w.boolean("clean_sky", v.clean_sky);
    w.line("; reserved for the widescreen / rendering stage");
    w.boolean("widescreen_hack", v.widescreen_hack);
    w.line(
        "; no_lod: full detail at any distance (Tundel draws the far road, scenery and cars more "
        "crudely; Brava its far cars)");
    w.boolean("no_lod", v.no_lod);
    w.line(
        "; car_depth: the parts of a car hide each other by their depth (the games paint them "
        "in a fixed order: a wheel can show over the body)");
    w.boolean("car_depth", v.car_depth);
    w.line(
        "; subpixel: polygon corners where the game computed them (the cabinet puts each on a "
        "whole pixel of its 512x400: edges tremble at a higher resolution)");
    w.boolean("subpixel", v.subpixel);
    w.line(
        "; scene_depth: a car is hidden by ground and scenery that lie in front of it (the "
        "games paint it over them where their order of painting says so)");
    w.boolean("scene_depth", v.scene_depth);
    w.line(
        "; clean_cutouts: cars' cut-out parts (wing mirrors) without the stray texels of the "
        "parts next to them on the texture sheet");
    w.boolean("clean_cutouts", v.clean_cutouts);
    w.name("hud", v.hud, hud_names());
    w.integer("draw_distance", v.draw_distance);
    w.line("; shadows: original (the arcade's dithered quads) | modern (soft blended) | off");
    w.name("shadows", v.shadows, shadows_names());
    w.integer("shadow_strength", v.shadow_strength);
    w.integer("shadow_softness", v.shadow_softness);
    w.blank();
}

void write_audio(IniWriter& w, const Settings& s) {
    // Key names repeat between sections: "enabled" stands here and in [ffb], "port" in [network]
    // and [outputs]. Only the heading tells them apart, so a key must be written after its own
    // heading and before the next one.
    w.line("[audio]");
    w.boolean("enabled", s.audio_enabled);
    w.integer("volume", s.volume);
    w.integer("latency_ms", s.latency_ms);
    w.blank();
}

// The input devices, the bindings of every action and the analog controls.
void write_controls(IniWriter& w, const Settings& s) {
    const ControlSettings& c = s.controls;
    w.line("[controls]");
    w.line("; shifter: sticky | toggling | sequential | h-pattern (MAME's shifter types)");
    w.name("shifter", c.shifter, shifter_names());
    w.boolean("background_input", c.background_input);
    w.boolean("allow_duplicate_devices", c.allow_duplicate_devices);
    w.text("ignore_devices", c.ignore_devices);
    w.blank();

    w.line("[digital]");
    w.line("; MAME key names (LEFT, LCONTROL, SPACE, F2, ...); NONE = unbound");
    // The action table decides which keys appear and in what order, not the map of bindings. An
    // action without a binding therefore still gets its line, and a map entry whose key is not in
    // the table is not written.
    for (const ActionDef& action : action_table()) {
        const auto it = c.keys.find(action.key);
        // The test for end() has to come first, as the iterator may not be dereferenced otherwise.
        // A missing entry and an empty one both come out as "NONE", so an unbound key is stated
        // openly in the file.
        w.text(action.key, it == c.keys.end() || it->second.empty() ? "NONE" : it->second);
    }
    w.blank();
    w.line("[gamepad]");
    w.line(
        "; <device> | <button n>   or   <device> | pov up|right|down|left   (device = product "
        "name, XInput = any Xbox pad)");
    for (const ActionDef& action : action_table()) {
        const auto it = c.pads.find(action.key);
        // Unlike the keyboard block, an action without a pad binding gets an empty value and not
        // "NONE".
        w.text(action.key, it == c.pads.end() ? std::string() : it->second);
    }
    w.blank();
    w.line("[analog]");
    w.line("; <device> | <axis>[ inverted][ half]   written by the launcher's Bind");
    // The binding is turned into one string first and then goes through text(), so the cut at a
    // line break applies to the device name in it too.
    w.text("steer_axis", format_analog_binding(c.steer_axis));
    w.text("accel_axis", format_analog_binding(c.accel_axis));
    w.text("brake_axis", format_analog_binding(c.brake_axis));
    w.integer("steer_deadzone", c.steer_deadzone);
    w.integer("steer_range", c.steer_range);
    w.integer("pedal_deadzone", c.pedal_deadzone);
    w.blank();

    w.line("[keyboard_analog]");
    w.line("; MAME analog-input semantics for keyboard steering and pedals");
    // Pairs a key prefix with a pointer to the matching record inside the settings. Nothing is
    // copied, and the pointers are good for as long as the settings passed in are.
    const std::pair<const char*, const KeyAnalog*> analogs[] = {
        {"steer", &c.steer_analog}, {"accel", &c.accel_analog}, {"brake", &c.brake_analog}};
    for (const auto& [prefix, analog] : analogs) {
        // Two C strings cannot be joined with +, so the prefix becomes a std::string first. The
        // "steer" entry then gives steer_sensitivity, steer_key_delta and steer_center_delta, and
        // the other two prefixes follow the same pattern.
        const std::string p = prefix;
        w.integer((p + "_sensitivity").c_str(), analog->sensitivity);
        w.integer((p + "_key_delta").c_str(), analog->key_delta);
        w.integer((p + "_center_delta").c_str(), analog->center_delta);
    }
    w.blank();
}

void write_network(IniWriter& w, const Settings& s) {
    const NetworkSettings& n = s.network;
    w.line("[network]");
    w.line(
        "; linked play: 0 off, 1 host a room (this game is cabinet 1, the master), 2 join the "
        "room at address:port");
    // Written as a number, while the "mode" keys of [ffb] and [outputs] are written as words
    // through name().
    w.integer("mode", n.mode);
    // The address, port and the remaining keys are written whatever the mode is, so switching
    // linked play off does not drop them from the file.
    w.text("address", n.address);
    w.integer("port", n.port);
    w.line(
        "; cabinet: (join) this game's number if the host does not answer when the game starts "
        "(the host gives the numbers)");
    w.integer("cabinet", n.cabinet);
    w.line(
        "; wait for the other cabinets' packets: the same picture on all of them (a local "
        "network only; not Krayle)");
    w.boolean("framesync", n.framesync);
    w.line(
        "; host: ask the router to open the port (UPnP); the room's name in the lists; lobby: "
        "the web address of a room list (docs/NETWORK.md)");
    w.boolean("upnp", n.upnp);
    w.text("name", n.name);
    w.text("lobby", n.lobby);
    w.blank();
}

// Force feedback: the game's own force and the modern effects.
void write_ffb(IniWriter& w, const Settings& s) {
    // One record feeds two sections: the general keys go to [ffb], the strengths and lengths of
    // the single effects to [ffb_modern].
    const FfbSettings& f = s.ffb;
    w.line("[ffb]");
    w.boolean("enabled", f.enabled);
    w.text("device", f.device);
    w.integer("strength", f.strength);
    w.line(
        "; the strength per game, percent (strength and device_gain stay at 100: older files "
        "had them as further sliders)");
    w.integer("strength_brava", f.strength_brava);
    w.integer("strength_tundel", f.strength_tundel);
    w.integer("strength_krayle", f.strength_krayle);
    w.integer("device_gain", f.device_gain);
    w.boolean("invert", f.invert);
    w.boolean("rumble", f.rumble);
    w.integer("rumble_strength", f.rumble_strength);
    w.line(
        "; mode: vanilla (the game's own force only) | modern (adds effects from the game's "
        "car state, see [ffb_modern])");
    w.name("mode", f.mode, ffb_mode_names());
    w.blank();

    // This section is written in the vanilla mode as well, so the tuning of the effects is kept
    // while they are not in use.
    w.line("[ffb_modern]");
    w.line("; strength of each effect in percent of its default, 0 = off");
    w.integer("aligning", f.aligning);
    w.integer("centering", f.centering);
    w.integer("menu", f.menu);
    w.integer("impact", f.impact);
    w.integer("offroad", f.offroad);
    w.integer("object", f.object);
    w.integer("standstill", f.standstill);
    w.line(
        "; engine vibration: milliseconds per pulse at idle and at full revs (larger = coarser)");
    w.integer("engine_ms_idle", f.engine_ms_idle);
    w.integer("engine_ms_max", f.engine_ms_max);
    w.line("; length of the one-off effects: milliseconds until the effect has faded to a tenth");
    w.integer("impact_ms", f.impact_ms);
    w.integer("kerb_ms", f.kerb_ms);
    w.integer("bump_ms", f.bump_ms);
    w.integer("collision_ms", f.collision_ms);
    w.integer("object_ms", f.object_ms);
    w.integer("landing_ms", f.landing_ms);
    // From here on the values are strengths in percent again, as in the first comment line of the
    // section, and no longer milliseconds. An effect such as the kerb has both: kerb for its
    // strength and kerb_ms for its length.
    w.integer("kerb", f.kerb);
    w.integer("bump", f.bump);
    w.integer("collision", f.collision);
    w.integer("spin", f.spin);
    w.integer("landing", f.landing);
    w.integer("engine", f.engine);
    w.integer("skid", f.skid);
    w.integer("air", f.air);
    w.integer("understeer", f.understeer);
    w.blank();
}

void write_outputs(IniWriter& w, const Settings& s) {
    w.line("[outputs]");
    w.line(
        "; mode: off | windows (MAMEOutput window, MameHooker) | network (TCP, Hook Of The "
        "Reaper)");
    w.name("mode", s.outputs.mode, output_mode_names());
    w.integer("port", s.outputs.port);
    w.text("game_name", s.outputs.game_name);
    w.blank();
}

// The DIP words and the operator adjustments of the three games.
void write_switches_and_adjustments(IniWriter& w, const Settings& s) {
    w.line("[dip]");
    // The general word and the one for each game are written as stored, in hex, so that single
    // switch bits can be read off: 0x0005 has bits 0 and 2 set.
    w.word("switches", s.switches);
    w.word("switches_brava", s.switches_brava);
    w.word("switches_tundel", s.switches_tundel);
    w.word("switches_krayle", s.switches_krayle);
    w.blank();
    w.line("[adjustments_brava]");
    w.adjustments(s.adjustments_brava);
    w.blank();
    w.line("[adjustments_tundel]");
    // Fixed text, not a value from the settings: it is the same in every file written here, even
    // when the map below it is empty. Only this one of the three adjustment sections has it, ahead
    // of the adj_ keys.
    w.line("schema = 2");
    w.adjustments(s.adjustments_tundel);
    w.blank();
    w.line("[adjustments_krayle]");
    // The last section ends without a blank line, since nothing follows it. A section added after
    // this one needs a blank() here first.
    w.adjustments(s.adjustments_krayle);
}

}  // namespace

// Touches no file and changes nothing in the settings, so it can be called for the text alone. The
// same settings give the same text, as all orders are fixed by the code, the action table or the
// sorted maps.
std::string Settings::ini_text() const {
    IniWriter w;
    w.line("; Zarn Vireva -- written by the launcher. Every key is optional; defaults apply.");
    w.blank();
    write_game(w, *this);
    write_video(w, *this);
    write_audio(w, *this);
    write_controls(w, *this);
    write_network(w, *this);
    write_ffb(w, *this);
    write_outputs(w, *this);
    write_switches_and_adjustments(w, *this);
    // The writer is a local that ends here, so nothing can use it after its text has been moved
    // out.
    return w.take();
}

// The result of replace_file is returned unchanged, and the error pointer is passed on without
// being looked at here.
bool Settings::save(const std::string& path, std::string* error) const {
    // The text is complete before the file system is touched. It is held in a local because
    // replace_file gets only a pointer and a length, which have to stay valid during the call.
    const std::string text = ini_text();
    // The fourth argument is a name next to the target: "velto.ini" gives "velto.ini.bak" in the
    // same folder.
    return platform::replace_file(path, text.data(), text.size(), path + ".bak", error);
}
