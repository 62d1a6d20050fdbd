// The start-up: from the command line to the first iteration of the frame loop. One straight
// sequence; every fatal failure ends the run with exit code 1, most after a message box.

#include "core/diagnostics.h"
#include "core/host_private.h"
#include "cpu/tms/tms_core.h"
#include "net/lobby.h"
#include "net/net.h"
#include "video/call_timer.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"
#include "vireva/module_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace platform;

namespace {

/// The back end of a renderer: the test's own when it installs one, else the real one.
std::unique_ptr<IVideoBackend> new_backend(int renderer) {
    // An installed hook replaces both real back ends, so the renderer id is passed on to it. The
    // result may be null; choose_backend reports that as a back end that is not built.
    if (host_test_hooks().make_backend) return host_test_hooks().make_backend(renderer);
    return renderer == kRendererVulkan ? create_vk_backend() : create_gl_backend();
}

/// The title of an app id (1 to 3 the games, else the launcher).
const char* game_title(int app_id) {
    // Ids start at 1 and the table at 0, so id 2 reads entry 1. The range test keeps 0 and unknown
    // ids out of the table; launcher() passes 0 on purpose to get the launcher's title.
    return app_id >= 1 && app_id <= 3 ? kGameTitles[app_id - 1] : "Zarn Launcher";
}

}  // namespace

// The setting is a menu index and not a growing scale: 1 is the full spread, while 2, 3 and 4 are
// a quarter, a half and three quarters. Zero and unknown values give no spread.
float hud_factor(int hud) {
    switch (hud) {
        case 1:
            return 1.0f;
        case 2:
            return 0.25f;
        case 3:
            return 0.5f;
        case 4:
            return 0.75f;
        default:
            return 0.0f;
    }
}

// The record's own defaults are the cabinet at rest.
CabinetInputs neutral_input() {
    return CabinetInputs{};
}

// Up to 100 the percentage is the distance itself; above that it is scaled by 1.12 and capped at
// 650. So 150 gives 168, 580 gives 649 and 581 already gives 650. The product is tested in 64 bits
// first, so the int multiplication below cannot overflow for large settings.
int draw_distance_units(int percent) {
    if (percent <= 100) return percent;
    if (std::int64_t(percent) * 112 >= 65000) return 650;
    return percent * 112 / 100;
}

// Finds how many whole display refreshes one game frame should last and the speed the game then
// runs at. The board rate is a divisor and must be above zero. Without a usable refresh rate the
// default record comes back.
DisplaySync display_sync_setup(int reported_hz, double fake_refresh_hz, double board_rate) {
    DisplaySync d;
    if (reported_hz <= 1 && fake_refresh_hz <= 0) return d;
    double r = reported_hz;
    // Displays report the NTSC-style rates cut to a whole number, so 59 stands for 60000/1001,
    // about 59.94 Hz, and 119 for about 119.88 Hz. A fake rate replaces the result on the next
    // line.
    if (reported_hz % 60 == 59) r = (reported_hz + 1) * 1000.0 / 1001.0;
    if (fake_refresh_hz > 0) r = fake_refresh_hz;
    d.display_hz = r;
    // Rounds to the nearest whole count, at least one refresh. With a board rate of 57.5, a 60 Hz
    // display gives 1 and a speed of about 1.043; 144 Hz gives 3 and about 0.835.
    const int n = std::max(int(r / board_rate + 0.5), 1);
    const double speed = r / n / board_rate;
    d.nearest_refreshes = n;
    d.nearest_speed = speed;
    // Sync is taken up only when the game would run less than 6 percent off its own speed. The
    // nearest values are filled in either way, but refreshes_per_frame keeps its default outside
    // this band, and set_up_pacing reads that as no display sync.
    if (speed > 0.94 && speed < 1.06) {
        d.refreshes_per_frame = n;
        d.speed = speed;
    }
    return d;
}

Host::Host(const std::string& command_line) : opt(read_options(command_line)) {}

Host::~Host() {
    // The overlay goes first, then the objects in reverse order of their members. A back end
    // that was started is shut down before it is deleted, also on the early ends.
    overlay.shutdown();
    // before_loop points this at a hook whose callbacks capture the host. Clearing it keeps a
    // later window message from calling into an object that is going away.
    window_state().game_overlay = nullptr;
    if (backend && backend_started) backend->shutdown();
    // The performance tools' threads end with the run, also on the early ends (a thread still
    // running when the process ends would end it).
    stop_vblank_log();
    // These stops are called whether or not the tools were started, since the destructor also
    // follows runs without the performance option.
    stop_stall_watch();
    stop_call_timer(g_call_timer);
}

// Before the window exists the box has to be unowned, so early callers pass false. The box takes
// its heading from the caption member, which take_game_identity sets to the game's title.
void Host::show_error(const std::string& text, unsigned icon, bool owned) {
    message_box(owned ? window.get() : nullptr, text, caption, icon);
}

// A value from start() is the exit code of a run that never reaches the loop. Such a run skips the
// exit reports and shut_down(), so the destructor has to release what was already started.
int Host::run() {
    if (std::optional<int> code = start()) return *code;
    frame_loop();
    exit_reports();
    shut_down();
    fps_stats.write_log();
    return 0;
}

// Each step returns nothing to go on or an exit code to stop, and 0 is a stop too, as when the
// launcher ends the run. The order matters: make_board sets the renderer that make_window reads,
// and pacing needs the board, the window and the back end.
std::optional<int> Host::start() {
    if (std::optional<int> code = read_settings()) return code;
    // Decided before rom_check, which skips its missing-ROM message when the launcher is coming
    // anyway and can itself turn this flag on.
    show_launcher_now = launcher_wanted();
    // rom_check can open message boxes and wait for an answer, so runs that take a screenshot,
    // play by themselves or just write a file go past it.
    if (opt.shot.empty() && !opt.autoplay && !opt.save_ini && !opt.list_devices) {
        if (std::optional<int> code = rom_check()) return code;
    }
    // read_settings has already merged the command line into the settings, so the saved file holds
    // those options as well.
    if (opt.save_ini) return settings.save(ini_path) ? 0 : 1;
    make_controls();
    if (opt.list_devices) return list_devices();
    if (show_launcher_now) {
        if (std::optional<int> code = launcher()) return code;
    }
    // Has to follow the launcher, which can change the version. The board set-up then reads the
    // game flags, switches and NVRAM path taken here.
    take_game_identity();
    if (std::optional<int> code = make_board()) return code;
    begin_timer_resolution(1);
    if (std::optional<int> code = make_window(false)) return code;
    start_perf_tools();
    if (std::optional<int> code = choose_backend()) return code;
    start_input_and_outputs();
    set_up_pacing();
    start_audio();
    warmup_on = !opt.no_warmup;
    if (std::optional<int> code = find_module()) return code;
    before_loop();
    return std::nullopt;
}

std::optional<int> Host::read_settings() {
    // What the command line holds that the run cannot follow is named before its defaults
    // apply.
    for (const std::string& warning : opt.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    ini_path = opt.ini;
    // Development sets (the test kit's) name their checksum rows by file, as for the recompiler.
    if (const char* rows = std::getenv("ZARN_ROM_ROWS"); rows && *rows) {
        std::string error;
        if (!install_rom_rows_from(rows, &error)) {
            show_error(error + ".", MB_ICONERROR, false);
            return 1;
        }
    }
    app_id = opt.app_id;
    // The file is loaded first because choose() copies the version and ROM path of a game out of
    // the loaded settings.
    settings.load(ini_path);
    // App ids 1 to 3 are the three games.
    auto choose = [&](int app) {
        // Any other id leaves the version and ROM that the settings file named.
        if (app < 1 || app > 3) return;
        const Settings::GameFields game = settings.game(app - 1);
        settings.version = game.version;
        settings.rom = game.rom;
    };
    if (app_id != 0) {
        choose(app_id);
    } else if (opt.play_game != 0) {
        // Used only when there is no app id. play_named then tells launcher_wanted that a game was
        // picked although app_id is still 0.
        choose(opt.play_game);
        play_named = true;
    }
    // A fallback name; take_game_identity puts the version's own path in its place unless the
    // command line gave one.
    if (settings.nvram.empty()) settings.nvram = "velto_brava.nv";
    // Must be read before rom_check, which writes the settings file on a first run and would make
    // the test false.
    first_run = !file_exists(ini_path);
    // Applied after the file and the game choice, so that what the command line sets is not
    // overwritten by them.
    apply_setting_options(opt, &settings);
    if (opt.perf) {
        fps_stats.on = true;
        fps_stats.log_path = program_path("perf.log");
        perf_log.on = true;
        perf_log.spike_ms = opt.perf_spike;
        perf_log.spike_log_path = opt.perf_log;
        perf_log.csv_path = opt.perf_csv;
    }
    return std::nullopt;
}

// The launcher opens when no game was named, or when the settings ask for it and nothing on the
// command line speaks for a direct start. The launcher option wins over both: app id 2 with a
// screenshot path starts directly, but with that option added it opens the launcher.
bool Host::launcher_wanted() const {
    // No window has focus yet, so Shift is never held here.
    return (app_id == 0 && !play_named) ||
           (app_id != 0 && settings.show_launcher && !opt.play_given && !opt.autoplay &&
            opt.shot.empty()) ||
           opt.launcher;
}

// Controls is handed the device object, so the devices must be made first. They are not
// initialised here; list_devices or start_input_and_outputs does that.
void Host::make_controls() {
    devices = host_test_hooks().make_input_backend
                  ? std::make_unique<InputDevices>(host_test_hooks().make_input_backend())
                  : std::make_unique<InputDevices>();
    controls = std::make_unique<Controls>(&settings, devices.get());
}

// Copies the values kept per game into the general fields that the rest of the start-up reads. It
// must run again if the version changes, or the switches, NVRAM path and title would belong to
// another game.
void Host::take_game_identity() {
    const std::string& version = settings.version;
    const int g = game_of_version(version);
    is_tundel = g == kSecondGame;
    is_krayle = g == kThirdGame;
    settings.switches = settings.game(g).switches;
    settings.ffb.current_game.store(g);
    settings.rubberband = settings.game(g).rubberband;
    if (opt.nvram.empty()) settings.nvram = nvram_path(version);
    caption = game_title_of_version(version);
    title = caption + " (PC)";
}

// The call timer is not started here, because it needs the name of the back end; before_loop
// starts it with the log path kept here.
void Host::start_perf_tools() {
    call_log_path = opt.call_log;
    if (opt.perf) {
        if (opt.stall_watch) start_stall_watch(call_log_path, opt.stall_ms);
        if (!opt.perf_csv.empty()) start_vblank_log();
    }
}

void Host::start_input_and_outputs() {
    // The launcher was given this same device object, so it is released and set up again with the
    // device settings as they now stand.
    devices->release();
    devices->init(settings.controls.ignore_devices, settings.controls.allow_duplicate_devices);
    // Force feedback gets the game window, so this must come after choose_backend, which may
    // destroy the first window and make another.
    controls->start_ffb(window.get());
    outputs = OutputServer::create();
    start_outputs();
}

void Host::set_up_pacing() {
    pacing.fake_refresh_hz = opt.fake_refresh;
    pacing.fake_swap_hz = opt.fake_swap;
    // A simulated refresh or swap rate sets the timing itself, and waiting for the real display
    // would distort it.
    if (pacing.fake_refresh_hz > 0 || pacing.fake_swap_hz > 0) settings.video.vsync = false;
    // Display sync: whole refreshes per game frame on the window's display.
    if (backend && settings.video.display_sync && !opt.bench) {
        const std::vector<DisplayMonitor> list = list_monitors();
        const int display = window_display(*window);
        int hz = 0;
        // A display index outside the list leaves the rate at 0, for which display_sync_setup
        // returns its defaults unless a fake refresh rate is set.
        if (display >= 0 && std::size_t(display) < list.size()) hz = list[display].refresh_hz;
        const DisplaySync d = display_sync_setup(hz, pacing.fake_refresh_hz, board->frame_rate);
        pacing.display_hz = d.display_hz;
        pacing.refreshes_per_frame = d.refreshes_per_frame;
        pacing.speed = d.speed;
    }
    display_sync = pacing.refreshes_per_frame > 0;
}

void Host::start_audio() {
    audio = std::make_unique<AudioOut>();
    // The device is opened only when audio is enabled. A failed start is not fatal: sound_active
    // is false and the run goes on. The volume is a percentage, so 80 becomes 0.8.
    sound_active = settings.audio_enabled && audio->start();
    audio->set_volume(float(settings.volume) / 100.0f);
    audio->set_latency_ms(settings.latency_ms);
    pacing.samples = 0;
    pacing.sample_rate = 0;
}

std::optional<int> Host::launcher() {
    // The pages edit and save what velto.ini holds; the command line's options are for this run
    // and apply again to the game the launcher starts.
    Settings stored;
    // Replaces the merged settings with the file's own, or the launcher would save this run's
    // options. A folder chosen in rom_check survives, because save_rom_folder wrote it to the
    // file.
    stored.load(ini_path);
    settings = stored;
    // Repeated here because the reload drops a switch to the program's folder that was made in
    // memory but not saved.
    prefer_rom_beside_program();
    std::string error;
    // A negative result is an error and ends with exit code 1, a result of 1 ends the run with 0,
    // and other results go on to start the game.
    const int result = run_launcher(settings, ini_path, *devices, *controls, &error);
    if (result < 0) {
        message_box(nullptr, error, game_title(0), MB_ICONERROR);
        return 1;
    }
    if (result == 1) return 0;
    apply_setting_options(opt, &settings);
    if (settings.nvram.empty()) settings.nvram = "velto_brava.nv";
    return std::nullopt;
}

// Loads the file anew and changes just the ROM folder and the paths that follow from it, so
// command line options in the live settings stay out of the file. The ROM path follows the stored
// version, which can differ from the running one.
void Host::save_rom_folder() {
    Settings stored;
    stored.load(ini_path);
    stored.rom_folder = settings.rom_folder;
    stored.rebuild_rom_paths();
    stored.rom = stored.game(game_of_version(stored.version)).rom;
    stored.save(ini_path);
}

// The program's folder, written as ".", is used only when the configured ROM is missing and the
// version's zip lies beside the program. A working setting is left alone.
void Host::prefer_rom_beside_program() {
    const char* zip = rom_set_zip(game_of_version(settings.version));
    if (!file_exists(program_path(settings.rom)) && file_exists(program_path(zip))) {
        settings.rom_folder.assign(1, '.');
        use_rom_folder();
    }
}

// Callers set rom_folder first. The paths of the games are rebuilt from it, then the current
// version's path is copied to the field that make_board loads from.
void Host::use_rom_folder() {
    settings.rebuild_rom_paths();
    settings.rom = settings.game(game_of_version(settings.version)).rom;
}

// Never ends the run itself: when the ROM set is still missing after the question, it turns the
// launcher on. On a first run it also stores the ROM folder and offers a desktop shortcut.
std::optional<int> Host::rom_check() {
    const int g = game_of_version(settings.version);
    const char* zip = rom_set_zip(g);
    prefer_rom_beside_program();
    if (first_run) save_rom_folder();
    if ((settings.rom.empty() || !file_exists(program_path(settings.rom))) && !show_launcher_now) {
        const std::string t = game_title_of_version(settings.version);
        // The path given with --rom is the one looked at; else the ROM folder's set.
        const std::string where = opt.rom.empty()
                                      ? std::string("the ") + zip +
                                            " ROM set, and it is not in the ROM folder (" +
                                            program_path(settings.rom_folder) + ")"
                                      : "its ROM set, and there is none at " +
                                            program_path(opt.rom) + " (the path given with --rom)";
        const std::string text =
            t + " needs " + where +
            ".\n\nPut it there, or choose the folder that holds your ROM sets now "
            "(veltobrava.zip, veltotundel.zip, kraylerom.zip). The folder can also be set in the "
            "launcher.";
        if (message_box(nullptr, text, t + " - ROM set needed", MB_OKCANCEL | MB_ICONINFORMATION) ==
            IDOK) {
            std::string folder = program_path(settings.rom_folder);
            // Cancelling the folder dialog changes nothing. A chosen folder is applied to this run
            // and saved, since launcher() reloads the settings from the file.
            if (::choose_folder(nullptr, &folder, std::string("Choose the folder with ") + zip)) {
                settings.rom_folder = folder;
                use_rom_folder();
                save_rom_folder();
            }
        }
        if (!file_exists(program_path(settings.rom))) show_launcher_now = true;
    }
    if (first_run) {
        const char* env = diagnostics_getenv("ZARNLAUNCHER");
        // No offer where no desktop folder could take the link.
        if (!(env && std::string(env) == "1") && desktop_folder_exists()) {
            const std::string t = game_title(app_id);
            std::string error;
            // The shortcut is created inside the condition, after a Yes, so the warning appears
            // only when creating it failed.
            if (message_box(nullptr, "Would you like a shortcut to " + t + " on your desktop?", t,
                            MB_YESNO | MB_ICONQUESTION) == IDYES &&
                !create_desktop_shortcut(t, app_id, &error))
                message_box(nullptr, "The shortcut could not be created: " + error + ".", t,
                            MB_ICONWARNING);
        }
    }
    return std::nullopt;
}

// Initialises the devices itself, as the run ends before start_input_and_outputs. The list goes to
// the working directory, one line per device, with its axis names between the device type and the
// button count.
std::optional<int> Host::list_devices() {
    devices->init(settings.controls.ignore_devices, settings.controls.allow_duplicate_devices);
    if (std::FILE* f = std::fopen("devices.txt", "w")) {
        for (int i = 0; i < devices->count(); ++i) {
            const InputDevice& d = devices->device(i);
            std::fprintf(f, "%s | %s | axes:", d.display_name.c_str(),
                         d.is_xinput ? "XInput" : "DirectInput");
            for (const std::string& a : d.axis_names) std::fprintf(f, " %s", a.c_str());
            std::fprintf(f, " | buttons %d | ffb %d | same hardware %d\n", d.button_count,
                         d.has_motor ? 1 : 0, d.same_product_count);
        }
        std::fclose(f);
    }
    return 0;
}

// The error box has no owner, since the window is made later. The board is configured only once
// its ROMs have loaded.
std::optional<int> Host::make_board() {
    board = std::make_unique<ZarnUnit>();
    std::string error;
    if (!board->load_roms(program_path(settings.rom), settings.version, &error)) {
        show_error("ROM load failed:\n" + error +
                       "\n\nSet the folder of your ROM sets in the launcher (Home > ROM folder).",
                   MB_ICONERROR, false);
        return 1;
    }
    configure_board();
    return std::nullopt;
}

// Turns settings and options into board fields, then resets the board and loads the NVRAM. The
// order carries the precedence: settings first, a room's values over them, the command line last.
// It also sets renderer and margin, which the window and back end steps use.
void Host::configure_board() {
    ZarnUnit& b = *board;
    const VideoSettings& v = settings.video;
    renderer = v.renderer;
    // Draw distance and the native routines.
    b.options.draw_distance = v.draw_distance;
    if (opt.native_off) {
        b.natives_on = 0;
        b.reset();
    }
    // The games' own pacing and the CPU clocks.
    b.options.rubber_band = settings.rubberband;
    b.options.governor_off = settings.frame_unlock ? 1 : 0;
    // steady_zero switches off only this rate; cadence_on below still follows the steady cadence
    // setting. Both stay 0 for the second and third games.
    b.options.tour_rate =
        (!is_tundel && !is_krayle && settings.steady_cadence && !opt.steady_zero) ? 1 : 0;
    b.cpu_speed = settings.frame_unlock ? 2 : 1;
    b.sound_thread_mode = settings.dsp_thread;
    b.cpu->blocks_on = 1;
    // The second game's drawing time.
    b.draw_ns_per_pixel = is_tundel ? settings.tundel_draw_ns : 0;
    // With a drawing time of 0 the garage fix is on, and with another value it is off, so the
    // second game never runs with both.
    b.options.tundel_garage_fix = settings.tundel_draw_ns == 0 ? 1 : 0;
    b.cadence_on = (!is_tundel && !is_krayle && settings.steady_cadence) ? 1 : 0;
    // The pace mode. The third game's steady pacing needs a capability the board does
    // not report yet, so it stays at 0 there.
    const bool interpolate = opt.interpolate.value_or(false);
    const bool mwait0 = b.symbol_address("MWAIT0") != 0;
    // With steady cadence alone, the second game gets 3, the third 0, and the first 3 if MWAIT0
    // was found in its symbols, else 1. The native rate branch comes first, serves the first game
    // without linking or interpolation, and is remembered in native_rate_run. With neither setting
    // the mode is 0.
    int pace = 0;
    if (settings.native_rate && !interpolate && !is_tundel && !is_krayle &&
        settings.network.mode == 0 && mwait0) {
        pace = 3;
        native_rate_run = true;
    } else if (settings.steady_cadence) {
        if (is_krayle)
            pace = 0;
        else if (is_tundel || mwait0)
            pace = 3;
        else
            pace = 1;
    }
    b.pace_mode = pace;
    // Linked play.
    int link_mode = settings.network.mode;
    // A room's link mode replaces the stored one, and the command line's replaces both. Joining a
    // room, mode 2, also takes the room's host as the address, which a link address option can
    // still override.
    if (settings.network.room_link_mode != 0) {
        link_mode = settings.network.room_link_mode;
        if (link_mode == 2) settings.network.address = settings.network.room_host;
    }
    if (opt.link) link_mode = *opt.link;
    NetworkSettings& net = settings.network;
    if (!opt.link_address.empty()) net.address = opt.link_address;
    if (opt.link_port) net.port = *opt.link_port;
    if (opt.link_cabinet) net.cabinet = *opt.link_cabinet;
    if (opt.link_cabinets) net.cabinets = *opt.link_cabinets;
    if (opt.link_framesync) net.framesync = *opt.link_framesync;
    // A join without an address searches the local network; none found, the game runs alone.
    if (link_mode == 2 && (net.address.empty() || net.address == "auto") && !find_link_host())
        link_mode = 0;
    if (link_mode != 0) start_link(link_mode);
    if (link_run_mode == 1) {
        // The hosted room is announced on a thread of its own until main stops it.
        RoomAnnouncement a;
        a.room.port = net.port;
        a.room.game_id = link_game_id();
        a.room.name = net.name;
        // The first game is announced with two cabinets whatever the setting says; the other two
        // use the configured count.
        a.room.cabinets = (is_tundel || is_krayle) ? net.cabinets : 2;
        // The router flag needs the UPnP setting and a link that came from a room or the command
        // line. A link mode from the settings alone leaves it off.
        a.router = net.upnp && (net.room_link_mode != 0 || opt.link.has_value());
        a.lobby = net.lobby;
        a.log_path = program_path("vireva.log");
        a.version = settings.version;
        std::string error;
        // A failed announcement is only logged, and the linked game goes on without it.
        if (!room_thread().start(std::move(a), &error))
            net_log("link: the room is not announced: %s", error.c_str());
    }
    // The command line's pace and sound-thread choices win.
    if (opt.pace_override >= 0) b.pace_mode = opt.pace_override;
    if (opt.arvo_thread) b.sound_thread_mode = *opt.arvo_thread;
    // Keeps the computed mode without the command line's override; find_module uses the board's
    // pace_mode, which includes it.
    start_pace_mode = pace;
    // Widescreen.
    margin = renderer == kRendererCpu ? 0 : widescreen_margin(v);
    b.options.widescreen_px = margin;
    b.options.no_lod = v.no_lod ? 1 : 0;
    // The option can only switch this off: given as true it does not turn on a disabled setting.
    // The CPU renderer never uses it.
    b.subpixel =
        (v.subpixel && renderer != kRendererCpu && !(opt.subpixel && !*opt.subpixel)) ? 1 : 0;
    b.hud_spread = hud_factor(v.hud);
    // Pictures in between only by the command line (the ini key does not switch them),
    // set before the back end starts so that it keeps page 2; the options into the board.
    settings.video.interpolate = opt.interpolate.value_or(false);
    InterpOptions& io = b.pictures.options;
    io.interp_t = static_cast<float>(opt.interp_t);
    io.interp_log = opt.interp_log;
    io.interp_new = opt.interp_new ? 1 : 0;
    io.interp_order = opt.interp_order ? 1 : 0;
    io.interp_fill = opt.interp_fill ? 1 : 0;
    io.interp3d = opt.interp3d ? 1 : 0;
    io.interp3d_log = opt.interp3d_log ? 1 : 0;
    io.tween = opt.tween ? 1 : 0;
    io.tween_log = opt.tween_log ? 1 : 0;
    io.tween_test = opt.tween_test;
    io.tween_thread = opt.tween_thread ? 1 : 0;
    if (opt.no_lod) b.options.no_lod = 1;
    b.texture_mipmaps = v.texture_mipmaps ? 1 : 0;
    b.hud_margin = margin;
    // Must follow the draw distance set above, which it may replace with a longer one for the
    // fade.
    configure_board_video(b);
    // Reset with all of it set, then the NVRAM and the resting cabinet.
    b.reset();
    const std::string nv = program_path(settings.nvram);
    // An NVRAM file named on the command line that exists is used as it is; in the other cases the
    // file is prepared with the adjustments first. If loading then fails, the board takes its
    // defaults.
    if (!(!opt.nvram.empty() && file_exists(nv))) {
        prepare_nvram(adjustments(), settings.version, nv);
    }
    if (!b.load_nvram(nv)) b.nvram_defaults();
    b.inputs = neutral_input();
    // Set after the neutral input, whose assignment replaces the whole record, switches included.
    b.inputs.dip = settings.switches;
}

void Host::configure_board_video(ZarnUnit& b) const {
    const VideoSettings& v = settings.video;
    // A false option switches an enabled setting off; an absent or true one leaves the setting to
    // decide. Car depth works the other way: its option can only switch it on.
    auto unless_zero = [](bool setting, const std::optional<bool>& option) {
        return setting && !(option && !*option);
    };
    const bool gpu = renderer != kRendererCpu;
    b.car_depth = (v.car_depth || opt.car_depth) ? 1 : 0;
    b.scene_depth = (gpu && unless_zero(v.scene_depth, opt.scene_depth)) ? 1 : 0;
    b.perspective = unless_zero(v.perspective, opt.perspective) ? 1 : 0;
    b.distance_fade = unless_zero(v.distance_fade, opt.distance_fade) ? 1 : 0;
    // The third game's projection hook and the depth recovery of its points serve both.
    b.options.point_depth = (b.perspective || b.distance_fade) ? 1 : 0;
    b.fade_factor = 0.0f;
    if (b.distance_fade && v.draw_distance > 100) {
        // The games draw further than the user's distance, and the rest fades out.
        b.options.draw_distance = draw_distance_units(v.draw_distance);
        // The fade covers the share of the longer distance beyond the user's own. A setting of 150
        // draws 168 units, so the factor is 1 - 150/168, about 0.107. At 100 or less it stays 0.
        b.fade_factor = 1.0f - static_cast<float>(v.draw_distance) /
                                   static_cast<float>(b.options.draw_distance);
    }
    b.clean_cutouts = (v.clean_cutouts && !opt.no_clean_cutouts) ? 1 : 0;
    b.subpixel_log = opt.subpixel_log ? 1 : 0;
    if (const char* from = std::getenv("WIDELOG"); from && *from)
        b.wide_log_from = std::strtoull(from, nullptr, 10);
}

// Called with true only after Vulkan failed. renderer still says Vulkan then, so the again flag is
// what makes the second window an OpenGL one.
std::optional<int> Host::make_window(bool again) {
    if (again) {
        // The window is made anew for the OpenGL fallback; its procedure sees it go.
        game_wnd_proc(*window, WindowMessage{WM_DESTROY, 0, 0});
        backend.reset();
        window.reset();
    }
    WindowDesc desc;
    desc.title = title;
    desc.width = 640;
    desc.height = 480;
    desc.kind = renderer == kRendererCpu                ? WindowKind::Cpu
                : renderer == kRendererVulkan && !again ? WindowKind::Vulkan
                                                        : WindowKind::OpenGl;
    window_icon(app_id, &desc.icon_rgba, &desc.icon_width, &desc.icon_height);
    std::string error;
    window = create_window(desc, &error);
    if (!window) {
        show_error("The game window could not be opened: " + error + ".", MB_ICONERROR, false);
        return 1;
    }
    // The mode is applied before the window is shown, so it does not first appear at its 640 by
    // 480 creation size.
    apply_window_mode(*window, settings.video, settings.video.window_mode);
    window->show();
    return std::nullopt;
}

// Vulkan falls back to OpenGL, and only an OpenGL failure is fatal. The CPU renderer uses no back
// end, so backend stays null and later code has to test for it.
std::optional<int> Host::choose_backend() {
    int cw = 0, ch = 0;
    options = build_video_options(settings.video, 0);
    if (renderer == kRendererCpu) {
        cpu.window = window.get();
        cpu.options = options;
    } else {
        std::string error;
        if (renderer == kRendererVulkan) {
            backend = new_backend(kRendererVulkan);
            if (backend && backend->init(window.get(), options, &error)) {
                backend_started = true;
            } else {
                if (!backend && error.empty()) error = "the Vulkan back end is not built";
                backend.reset();
                // The reason is kept as a status text and not shown in a box, because the run can
                // still go on with OpenGL.
                backend_status = "Vulkan unavailable (" + error + ") - using OpenGL";
            }
        }
        if (!backend) {
            if (renderer == kRendererVulkan) {
                if (std::optional<int> code = make_window(true)) return code;
            }
            error.clear();
            backend = new_backend(kRendererOpenGl);
            if (!backend) error = "the OpenGL back end is not built";
            if (!backend || !backend->init(window.get(), options, &error)) {
                backend.reset();
                show_error("Video backend failed:\n" + error, MB_ICONERROR, true);
                return 1;
            }
            backend_started = true;
        }
        window->client_size(&cw, &ch);
        // A minimised window can have an empty client area, so the back end is given at least one
        // pixel each way. client_height keeps the measured value.
        backend->resize(std::max(cw, 1), std::max(ch, 1));
        window_state().client_height = ch;
        // The scale depends on the real client height, which is known only now, so the back end
        // starts with provisional options and is changed only if the scale differs.
        const int scale = effective_scale(settings.video, margin, ch);
        if (scale != options.scale) {
            const VideoOptions previous = options;
            options.scale = scale;
            set_backend_options(previous);
        }
    }
    if (renderer == kRendererCpu) {
        window->client_size(&cw, &ch);
        window_state().client_height = ch;
    }
    // Textures: the export and the pack live in the game's own folder.
    {
        // Gives for example "textures/tundel/dump" and "textures/tundel/replace", so the packs of
        // the three games do not mix.
        const std::string folder = std::string("textures/") +
                                   (is_krayle   ? "krayle"
                                    : is_tundel ? "tundel"
                                                : "brava") +
                                   "/";
        const VideoSettings& v = settings.video;
        TextureOptions t;
        t.dump_dir = program_path(folder + "dump");
        t.replace_dir = program_path(folder + "replace");
        t.export_textures = v.export_textures;
        t.replace_textures = v.replace_textures;
        t.pack_mb = v.texture_pack_mb;
        t.export_variants = v.export_variants;
        // The folders must be set before load_pack. A message from the pack is printed and does
        // not stop the start-up.
        board->textures.set_options(t);
        board->textures.miss_log = opt.repl_miss ? 1 : 0;
        std::string status;
        board->textures.load_pack(&status);
        if (!status.empty()) std::fprintf(stderr, "textures: %s", status.c_str());
    }
    board->attach_backend(backend.get());
    board->shadow_mode = settings.video.shadows;
    board->pictures.options.interpolate = (backend && options.interpolate) ? 1 : 0;
    return std::nullopt;
}

// Ends the start-up with 1 when no module can be bound and with 0 when the user quit meanwhile. It
// uses the board's pace mode to find the module, so configure_board must have run.
std::optional<int> Host::find_module() {
    std::string folder = program_folder();
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    PipelineCallbacks callbacks;
    callbacks.status = [this](const std::string& text) { show_status(text); };
    // Handles window messages while the search or build runs, so the window keeps responding and a
    // quit request is noticed.
    callbacks.pump = [this] { return pump_messages(); };
    std::string message;
    module_bound = find_or_build_module(folder, program_path(settings.rom), settings.version,
                                        board->pace_mode, callbacks, message);
    board->cpu->stop_on_missing = 1;
    board->cpu->interpret_missing = 1;
    if (board->sound_board && board->sound_board->core) {
        board->sound_board->core->stop_on_missing = 1;
        board->sound_board->core->interpret_missing = 1;
    }
    append_log(settings.version + " " +
               (module_bound ? "recompiled, static" : "not started, no recompiled program") + ": " +
               message + "\n");
    close_splash();
    if (!module_bound) {
        // No box after the user quit or in screenshot and autoplay runs, where nobody may be there
        // to close it. The exit code is 1 in these cases too.
        if (!window_state().quit_requested && opt.shot.empty() && !opt.autoplay) {
            // A build makes the module with the compiler folder beside it; a package brings it.
            const std::string advice =
                path_exists(program_path("compiler"))
                    ? "The program makes it with the folder \"compiler\" beside it; what went "
                      "wrong is above and in vireva.log."
                    : "The folder \"modules\" comes with the package and has to stay beside "
                      "the programs. Unpack the package again.";
            show_error(
                "The recompiled program of this version is missing or does not belong to this "
                "program:\n\n" +
                    message + "\n\n" + advice,
                MB_ICONERROR, true);
        }
        // run() skips shut_down() on this path, so the sound and the outputs are ended here.
        audio.reset();
        outputs.reset();
        return 1;
    }
    if (window_state().quit_requested) return 0;
    return std::nullopt;
}

void Host::before_loop() {
    WindowState& ws = window_state();
    loop_options = options;
    fast_boot();
    set_sound_hooks(true);
    // Drops key presses gathered during the start-up, so they do not act on the first frame.
    ws.keys_pressed.fill(0);
    begin_timer_resolution(1);
    // A matched frame count works only if presenting waits for the display, so vsync is forced on
    // whatever the setting. Simulated rates are left out, as set_up_pacing turned vsync off for
    // them.
    if (display_sync && pacing.fake_refresh_hz <= 0 && pacing.fake_swap_hz <= 0) {
        settings.video.vsync = true;
        rebuild_options();
    }
    pacing.game_frames = 0;
    pacing.pictures = 0;
    if (backend) backend->enable_gpu_timing(opt.perf);
    present_warmup();
    if (opt.perf && backend)
        start_call_timer(g_call_timer, call_log_path, opt.call_ms, backend->name());
    if (backend && opt.gl_debug) backend->set_debug_flags(*opt.gl_debug);
    // Taken after the warm-up, so the time it needed does not count as time the game has to catch
    // up.
    pacing.start_time = now_seconds();
    pacing.game_clock = 0;
    pacing.pace = opt.pace;
    fullscreen_active = settings.video.window_mode == 2;
    applied_window_mode = settings.video.window_mode;
    // The overlay: only with a back end that takes its callback, never in a screenshot run.
    if (backend && opt.shot.empty()) {
        if (backend->set_overlay_callback([this] { overlay.render(); })) {
            std::string error;
            if (overlay.init(window.get(), settings, ini_path, *devices, *controls, &error)) {
                overlay_hook.is_open = [this] { return overlay.open; };
                overlay_hook.on_message = [this](const WindowMessage& m) {
                    return overlay.on_message(m);
                };
                // The window gets the hook only after the overlay has initialised. On failure the
                // render callback is replaced by an empty one, so the back end does not draw an
                // overlay that is not ready.
                ws.game_overlay = &overlay_hook;
            } else {
                backend->set_overlay_callback(std::function<void()>());
                std::fprintf(stderr,
                             "The pause menu cannot be drawn over the game (%s): the pause "
                             "opens it in a window of its own.\n",
                             error.c_str());
            }
        }
    }
    ws.hide_cursor = settings.video.hide_mouse;
    board->clean_sky = settings.video.clean_sky ? 1 : 0;
    // Copied again because the steps above, such as the vsync change, may have rebuilt the
    // options.
    loop_options = options;
}

// The window state outlives a run, so it is reset first; otherwise a quit request from an earlier
// run in the same process would end this one.
int win_main(const std::string& command_line) {
    window_state() = WindowState{};
    Host host(command_line);
    return host.run();
}

// The one shared instance, made on first use. Tests fill it before win_main, since the hooks are
// read during the start-up.
HostTestHooks& host_test_hooks() {
    static HostTestHooks hooks;
    return hooks;
}
