#pragma once
// The launcher: the program's settings pages drawn with Dear ImGui, in three hosts - the
// launcher window before a game (run_launcher), the pause overlay drawn into the game window by
// the OpenGL back end (PauseOverlay), and a popup window over the paused game when the back end
// cannot draw the overlay (run_pause_launcher). `LauncherUi` holds the pages' state and draws
// one frame; the pages edit the host's `Settings` in place and mark `unsaved`.
// Everything here runs on the main thread, but for the desktop's helper programs (the folder
// dialog, the file manager): they run on a thread of their own while the frames go on.

#include "board/adjustments.h"
#include "controls/controls.h"
#include "launcher/helper_job.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The picture a pause window shows behind itself: RGBA bytes, rows top down.
struct Picture {
    std::vector<std::uint8_t> rgba;
    int width = 0, height = 0;
};

/// One widget the frame drew, kept for tests (they find widgets by label, no test hooks).
struct LoggedItem {
    std::string label;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool disabled = false;
};

class LauncherUi {
public:
    LauncherUi(Settings* settings, const std::string& ini_path, InputDevices* devices,
               Controls* controls);
    ~LauncherUi() = default;
    LauncherUi(const LauncherUi&) = delete;
    LauncherUi& operator=(const LauncherUi&) = delete;

    Settings* settings;
    std::string ini_path;
    InputDevices* devices;
    Controls* controls;
    int page = 0;
    int controls_tab = 0;          ///< the Controls page's open tab
    int controls_tab_wanted = -1;  ///< the tab to open in the next frame, -1 none
    bool in_game = false;
    int result = 0;  ///< in game: 0 stay, 1 continue, 2 return to attract, 3 exit game
    bool nav_focused = false;
    bool page_focused = false;
    bool tab_pressed = false;
    bool keyboard_busy = false;
    bool back_held = false;
    int focus_request = 1;  ///< 0 none, 1 the page list, 2 the page
    bool unsaved = false;
    bool quit = false;
    bool play = false;
    bool game_tundel = false;
    bool game_krayle = false;
    int renderer_choice = 0;
    std::string status;
    /// The game settings page: the selected version's save and its flags.
    GameSettingsPage game_page;
    int selected_device = 0;
    char ignore_edit[256] = {};
    int capture_kind = 0;  ///< 0 none, 1 key, 2 pad button or hat, 3 axis
    std::string capture_action;
    bool capture_left = true;
    float capture_rest = 0;
    double capture_start = 0;
    platform::Window* window = nullptr;
    float scale = 1.0f;
    std::uint32_t logo_texture = 0;
    int logo_width = 0, logo_height = 0;

    /// The seconds clock of captures and timed notes (tests set a manual one).
    std::function<double()> now;
    /// The folder dialog (start folder in, chosen folder out), called on the dialog's thread;
    /// it ends early once `cancel` is set.
    std::function<bool(std::string* path, const std::string& title,
                       const std::atomic<bool>& cancel)>
        choose_folder;
    /// The folder dialog while it is open: the pages wait, drawn but disabled.
    launcher_detail::HelperJob folder_dialog;
    /// The file manager's opener while it runs.
    launcher_detail::HelperJob folder_opener;
    /// Widgets drawn in the last frame.
    std::vector<LoggedItem> items;

    /// Draws one frame (inside the host's root window).
    void frame(float scale, std::uint32_t logo, int logo_w, int logo_h, platform::Window* window);
    /// Pad and keyboard navigation before the frame; true: leave the menu. Feeds Dear ImGui the
    /// pad's navigation (call between the back end's new frame and ImGui::NewFrame).
    bool menu_keys();

    /// Play: prepares the start of game 0, 1 or 2; sets `play` or `status`. A missing ROM set
    /// first opens the folder dialog where there is one; the frame that sees it answered
    /// goes on with the start.
    void play_game(int game);
    /// Opens the folder dialog on `start` beside the frames; `done` gets the answer. False
    /// when it cannot open (no dialog, or one is open).
    bool ask_folder(const std::string& start, const std::string& title,
                    launcher_detail::HelperJob::Done done);
    /// Opens `folder` in the file manager beside the frames.
    void open_folder(const std::string& folder);
    /// The waiting room's step before a game: polls an active room and, once its game starts,
    /// hands the room's link over to the settings (not saved) and runs Play for its game.
    void room_step();
    /// SAVE: in game the file gets `renderer_choice` as its renderer, the record keeps the
    /// running one.
    void save_button();
    /// The selected game (0, 1, 2) of the Game settings and DIP Switches pages.
    int selected_game() const { return game_krayle ? 2 : game_tundel ? 1 : 0; }
    void select_game(int game);
    /// Points the page record at the selected game's settings (map, version, save path).
    void bind_game_page();
    void load_game_settings();
    void write_game_settings();
    void prepare_save();
    /// "Reset keyboard + buttons to defaults (MAME)" (the ignore list's edit copy refilled).
    void reset_controls();
    void begin_capture(int kind, const std::string& action, bool left);
    /// One step of the bind capture's decisions (the modal calls it every frame).
    void capture_step(bool escape_down, bool backspace_down);
    /// An adjustment row's edit (the value the widget shows -> the stored value).
    void edit_adjustment(const AdjustmentInfo& row, std::int32_t value);

    // Shared widgets.
    bool combo(const char* label, int* value, const char* const* names, int count);
    bool combo4(const char* label, int* value, const char* const names[4]);
    bool combo5(const char* label, int* value, const char* const names[5]);
    void note(const char* label);

private:
    void nav_column(float scale, std::uint32_t logo, int logo_w, int logo_h);
    void draw_page();
    void home_page();
    void video_page();
    void audio_page();
    void outputs_page();
    void bindings_tab();
    void analog_tab();
    void ffb_tab();
    void devices_tab();
    /// The Controls page: its four tabs and the bind modal.
    void controls_page();
    void bind_modal();
    void game_tabs();
    void game_settings_page();
    void dip_page();
    void network_page();
    void about_page();
    void take_page_status();
    /// Play's second half, once the ROM set had its chance to be found.
    void start_game(int game);
};

/// The widgets of the last frame any launcher window or the overlay drew (the tests find
/// widgets by them).
const std::vector<LoggedItem>& last_frame_items();

class WaitingRoom;
/// The launcher's waiting room (one for the program; run_launcher closes it on return).
WaitingRoom& launcher_room();

/// The launcher window: 1 when left without Play, 0 when a game is to start, -1 when the window
/// could not be opened or drawn (the reason in `error`).
int run_launcher(Settings& settings, const std::string& ini_path, InputDevices& devices,
                 Controls& controls, std::string* error = nullptr);
/// The popup over the paused game: 2 return to attract, 3 exit game, else 1 (continue).
int run_pause_launcher(platform::Window* window, Settings& settings, const std::string& ini_path,
                       InputDevices& devices, Controls& controls, const Picture& picture,
                       const std::string& pause_do, const std::string& pause_shot);
/// The folder dialog of the launcher and the host's ROM check.
bool choose_folder(platform::Window* owner, std::string* path, const std::string& title,
                   const std::atomic<bool>* cancel = nullptr);

/// The in-game overlay drawn by the OpenGL back end inside its present.
class PauseOverlay final {
public:
    PauseOverlay();
    ~PauseOverlay();
    PauseOverlay(const PauseOverlay&) = delete;
    PauseOverlay& operator=(const PauseOverlay&) = delete;

    /// After the back end accepted the overlay callback, with its context current. False with
    /// the reason in `error` when the user-interface back ends cannot start.
    bool init(platform::Window* window, Settings& settings, const std::string& ini_path,
              InputDevices& devices, Controls& controls, std::string* error = nullptr);
    /// On the pause edge.
    void open_overlay();
    /// Once per host loop iteration while open: the result code (0 stay, 1, 2, 3).
    int draw();
    bool capturing() const;
    void close();
    /// The game window's message first: true when the overlay took it (only Tab).
    bool on_message(const platform::WindowMessage& message);
    /// From the back end's overlay callback.
    void render();
    void shutdown();

    std::unique_ptr<LauncherUi> ui;
    bool open = false;

private:
    struct Backends;
    std::unique_ptr<Backends> backends_;
};

/// A Dear ImGui context with the launcher's font and style and the back ends on one window; the
/// window's GL context must be current. The three hosts and the tests draw through it.
class UiContext {
public:
    static std::unique_ptr<UiContext> create(platform::Window* window, float scale,
                                             const char* glsl_version, std::string* error);
    ~UiContext();
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;

    /// The back ends' new frame, the launcher's navigation keys (when `ui` is given; its answer
    /// in `leave`), then Dear ImGui's own new frame.
    void begin_frame(LauncherUi* ui, bool* leave);
    /// Ends the frame (ImGui::Render).
    void end_frame();
    /// Draws the frame's draw data into the window: the null window's own target, or the
    /// window's frame buffer, cleared first when `clear` is set. The overlay draws into the frame
    /// buffer the back end has bound (`into_bound`).
    void draw(bool clear, bool into_bound = false);
    /// What the window shows now: RGBA rows top down.
    bool read_rgba(std::vector<std::uint8_t>* rgba, int* width, int* height);
    /// The null window's input for the next frames.
    void set_scripted_input(const platform::ScriptedUiInput& input);
    platform::Window* window() const { return window_; }

private:
    UiContext() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    platform::Window* window_ = nullptr;
};
