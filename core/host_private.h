#pragma once
// The host program's run: every long-lived object of one run as a member of `Host`, built by
// the start-up, driven by the frame loop and released by the shut-down in the order the
// members are declared (last first).

#include "board/game_support.h"
#include "board/zarn_unit.h"
#include "controls/controls.h"
#include "controls/outputs.h"
#include "core/autopilot.h"
#include "core/host.h"
#include "core/options.h"
#include "core/perf.h"
#include "cpu/callable.h"
#include "launcher/launcher.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "sound/audio_out.h"
#include "video/video_backend.h"
#include "window/game_window.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The pacing state of the frame loop.
struct FramePacing {
    double display_hz = 60;
    int refreshes_per_frame = 0;
    double speed = 1;
    double fake_refresh_hz = 0, fake_swap_hz = 0;
    double start_time = 0;
    double game_clock = 0;
    int tick_counter = 0;
    double last_tick = 0;
    double last_present = 0;
    bool clock_paced = false;
    int fast_presents = 0;
    double fast_present_time = 0;
    int window_count = 0;
    double window_start = 0;
    std::uint64_t game_frames = 0;
    std::uint64_t pictures = 0;
    double first_frame_end = 0, last_frame_end = 0;
    std::uint64_t samples = 0;
    double sample_rate = 0;
    int title_frames = 0;
    double title_time = 0;
    int pace = 0;
    int skipped_presents = 0;
    bool last_narrow = false;
};

/// The board's cumulative counters that the performance record takes the growth of.
struct BoardCounters {
    double cpu_ms = 0, dsp_ms = 0, feed_ms = 0;
    std::uint64_t quads = 0, draws = 0, flips = 0, late = 0;
};

/// The CPU renderer's presenter: the window, a copy of the options and its pixel buffer.
struct CpuPresenter {
    platform::Window* window = nullptr;
    VideoOptions options;
    std::vector<std::uint32_t> pixels;
};

/// The scripted runs' state (autoplay, screenshots, pause scripts, replay).
struct HarnessState {
    int autoplay_frame = 0;
    int shot_counter = 0;
    int pause_at_counter = 0;
    bool pause_at_done = false;
    int pause_do_iterations = 0;
    std::FILE* replay = nullptr;
    bool replay_opened = false;
    bool track_done_first = false;
    bool track_hook_installed = false;
    InplaceFunction<bool()> kept_hook;       ///< the CPU's hook before the second game's track hook
    float steer_prev = 0, steer_smooth = 0;  ///< the first and second game's autopilot
    Autopilot autopilot;                     ///< the third game's
    ~HarnessState() {
        if (replay) std::fclose(replay);
    }
};

double now_seconds();
/// Sleeps to 1.5 ms before `t`, then spins to it (on the manual clock: moves it to `t`).
void wait_until(double t);
/// The window icon of a game (resource "ICON" + (app id + 1), else "ICON1") as RGBA.
bool window_icon(int app_id, std::vector<std::uint8_t>* rgba, int* width, int* height);

class Host {
public:
    explicit Host(const std::string& command_line);
    ~Host();

    /// The whole run; the exit code.
    int run();

    // --- Start-up (startup.cpp): a value ends the run with that exit code ---
    std::optional<int> start();
    /// velto.ini with the command line's options over it, the game the command line names.
    std::optional<int> read_settings();
    /// Whether the launcher opens before the game.
    bool launcher_wanted() const;
    void make_controls();
    /// The chosen version's game: its DIP word, rubber band, save and titles.
    void take_game_identity();
    /// The stall watcher and the vertical-blank log of a performance run.
    void start_perf_tools();
    /// The input devices, force feedback and the outputs server.
    void start_input_and_outputs();
    /// Fake rates and display sync.
    void set_up_pacing();
    void start_audio();
    std::optional<int> rom_check();
    /// The per-game ROM paths from the ROM folder, and the running game's.
    void use_rom_folder();
    /// The ROM folder "." when the game's set lies beside the program and the chosen path
    /// holds none.
    void prefer_rom_beside_program();
    /// Writes the ROM folder into velto.ini, beside what the file holds (not this run's options).
    void save_rom_folder();
    /// Runs the launcher window on the settings of velto.ini; an exit code when the run ends.
    std::optional<int> launcher();
    std::optional<int> list_devices();
    std::optional<int> make_board();
    void configure_board();
    std::optional<int> make_window(bool again);
    std::optional<int> choose_backend();
    std::optional<int> find_module();
    void before_loop();
    void show_error(const std::string& text, unsigned icon, bool owned);

    // --- Linked play (link.cpp) ---
    /// Starts the link in `mode` (1 host, 2 join) and sets the DIP word for the cabinet.
    void start_link(int mode);
    /// A guest without an address: searches the local network for up to 20 s for a host of
    /// this game and takes its address; false (and the lines saying so) when none answered.
    bool find_link_host();
    /// The link's game id: "brava", "tundel" or "krayle".
    const char* link_game_id() const;
    /// A joined game ends when its host has gone.
    void watch_link_host();
    /// The run's link line for "vireva.log" (empty without a link); writes the network log's.
    std::string link_exit_line() const;

    // --- Frame loop (frame_loop.cpp) ---
    void frame_loop();
    /// The performance record's start and the stall watcher's tick.
    void begin_perf_iteration();
    /// The fullscreen toggle and a new client size.
    void window_changes();
    /// Pause requests and the menu: true when the menu took this iteration.
    bool pause_menu();
    /// Pause toggles the pause; the single step pauses a running game.
    void pause_keys(bool step);
    /// F12: the next free numbered file in "screenshots".
    void screenshot();
    /// Display sync's refresh count: whether this refresh starts a game frame, and its period.
    bool refresh_tick(double* period);
    /// As many game frames as the pacing allows now; their count.
    int game_frames(double top, bool step, bool tick, IterationRecord* record);
    void add_frame_stats();
    /// A paused iteration: the picture presented again, without game frames.
    void paused_present(IterationRecord* record);
    /// After the present: the screenshot run, the performance record, the title, the test
    /// hook.
    void finish_iteration(IterationRecord* record);
    /// The menu step; false when the loop ends.
    void menu_step(int result, bool from_launcher);
    void hotkeys();
    void game_frame(bool* ran, double* run_frame_ms);
    void check_stopped();
    void present_step(double period, bool settings_changed);
    void update_title(double w);
    BoardCounters board_counters() const;
    /// The recording point of a performance run: the record filled and stored.
    void record_perf(double w);

    // --- Presentation (present.cpp) ---
    void present();
    void gdi_present(int cw, int ch);
    Picture capture_picture();
    bool save_picture_png(const std::string& path);
    double timed_present(std::string* text);
    void fast_boot();
    void present_warmup();
    void set_sound_hooks(bool on);
    void apply_settings();
    /// The board video's corrections from the settings and options (before the reset).
    void configure_board_video(ZarnUnit& b) const;
    void show_status(const std::string& text);
    bool pump_messages();
    /// Options from the settings with the run's renderer, margin and aspect; handed on when they
    /// differ from those in force.
    void rebuild_options();
    /// Hands `options` to the back end. A page rebuild it could not make is reported in the
    /// title and "vireva.log"; the back end then keeps the geometry of `previous`, and so does
    /// `options`.
    void set_backend_options(const VideoOptions& previous);
    /// A back end that can no longer show pictures: its message box, a "vireva.log" line, and
    /// the game ends.
    void check_backend_lost();

    // --- Scripted runs (harness.cpp) ---
    void autoplay_script();
    /// The second game's "--track": hooks where it reads its course, once in a run.
    void install_track_hook();
    bool track_hook();
    /// True when the replay drove this frame (false: the board runs its own frame).
    bool replay_frame();
    void shot_check();
    void cpu_slow_spin(double frame_start);

    // --- Shut-down (shutdown.cpp) ---
    void exit_reports();
    void shut_down();
    /// The outputs server in the mode the settings choose (none for mode 0).
    void start_outputs();
    void append_log(const std::string& text) const;
    /// The running game's adjustments in the settings.
    const AdjustmentMap& adjustments();

    // --- State: the start-up values ---
    Options opt;
    std::string ini_path;
    int app_id = 0;
    bool play_named = false;
    bool first_run = false;
    bool show_launcher_now = false;
    bool is_tundel = false, is_krayle = false;
    std::string caption;
    std::string title;  ///< caption + " (PC)"
    int renderer = 0;
    int margin = 0;
    int start_pace_mode = 0;
    bool native_rate_run = false;
    bool sound_active = false;
    bool module_bound = false;
    std::string backend_status;
    bool warmup_on = true;
    bool backend_started = false;  ///< init succeeded and shutdown has not run
    int link_run_mode = 0;         ///< the link that runs: 0 none, 1 host, 2 join
    int link_cabinet = 0;          ///< this cabinet's number in it
    bool link_host_seen = false;   ///< a joined game has been connected to its host

    // --- Objects, released last first ---
    Settings settings;
    PerfLog perf_log;
    FpsStats fps_stats;
    std::unique_ptr<InputDevices> devices;
    std::unique_ptr<Controls> controls;
    std::unique_ptr<ZarnUnit> board;
    std::unique_ptr<platform::Window> window;
    std::unique_ptr<IVideoBackend> backend;
    CpuPresenter cpu;
    std::unique_ptr<OutputServer> outputs;
    std::unique_ptr<AudioOut> audio;
    FramePacing pacing;
    HarnessState harness;
    PauseOverlay overlay;
    OverlayHook overlay_hook;

    // --- Loop state ---
    VideoOptions options;  ///< in force
    /// The last options the back end could not build pages for (not asked again).
    std::optional<VideoOptions> refused_options;
    bool backend_lost = false;  ///< reported once
    VideoOptions loop_options;  ///< when the loop started (margin, aspect, keep_aspect stay)
    bool paused = false;
    bool fullscreen_active = false;
    bool pause_was_pressed = false;
    bool rebuild_requested = false;
    bool display_sync = false;
    int applied_window_mode = 0;
    std::uint64_t iteration = 0;
    bool host_seen = false;
    int screenshot_number = 1;

    // --- The performance run's state ---
    std::string call_log_path;
    FramePerf perf;                  ///< the iteration's record
    std::uint32_t perf_records = 0;  ///< recorded iterations
    std::uint64_t perf_iterations = 0;
    double perf_present_end = 0;  ///< end of the last recorded present (0: none)
    BoardCounters perf_before;    ///< before the iteration's game frames
    BoardCounters perf_last;      ///< at the last recording point
    std::string perf_title_line;  ///< the five-second line in the title
};
