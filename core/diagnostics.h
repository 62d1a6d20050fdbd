#pragma once
// The host's diagnostics: the splash window over the game window, the desktop shortcut, the
// stall watcher of performance runs and the vertical-blank logger and wait.

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Environment

/// The environment as the diagnostics read it: getenv, unless a test put its own values in
/// place (setenv is not safe while other threads run).
const char* diagnostics_getenv(const char* name);
/// Tests: these values stand for the environment (an empty map restores getenv).
void set_diagnostics_environment(std::map<std::string, std::string> values);

// ---------------------------------------------------------------------------------------------
// Splash

/// A picture in blue, green, red, alpha order (alpha 255), rows top down; width 0: none.
struct SplashPicture {
    std::vector<std::uint8_t> bgra;
    int width = 0, height = 0;
};

/// The splash's picture of a cw x ch client area: the picture covering it with its aspect
/// kept, the text's lines at the bottom. BGRA, rows top down.
std::vector<std::uint8_t> paint_splash(const SplashPicture& picture, const std::string& text,
                                       int cw, int ch);
/// The background of a picture kind (0 first game, 1 second, 2 third) from the resources.
SplashPicture splash_background(int kind);

/// Opens the splash (again) over the game window's client area.
void show_splash(platform::Window* game_window, const std::string& text, bool is_tundel,
                 bool is_krayle);
/// Replaces the text and paints at once (nothing when it is unchanged).
void set_splash_text(const std::string& text);
void close_splash();
bool splash_open();
/// What the splash shows now (tests); false without a splash.
bool splash_pixels(std::vector<std::uint8_t>* bgra, int* width, int* height);
/// Paints made since the process started (tests).
int splash_paint_count();

// ---------------------------------------------------------------------------------------------
// Desktop shortcut

/// The starter program of a game title beside the host ("Velto Tundel" -> "velto-tundel").
std::string starter_name(const std::string& title);
/// Makes the desktop's link to the game's starter (with an app id, when it is beside the
/// host) or to the host itself; false with the reason when no link was written.
bool create_desktop_shortcut(const std::string& title, int app_id, std::string* error = nullptr);
/// Whether the user has a desktop folder a link could go to.
bool desktop_folder_exists();

// ---------------------------------------------------------------------------------------------
// Stall watcher

/// The watcher's decision of one pass: whether to take a sample now.
class StallPass {
public:
    /// `stall_ms` the threshold; a pass at `now` with the frame loop's last tick at `last_tick`
    /// (0: none yet) and `presents` against `stall_from`.
    bool decide(double now, double last_tick, double stall_ms, std::uint32_t presents,
                std::uint32_t stall_from);
    /// After a sample was taken at `now`.
    void sampled(double now);
    bool in_stall() const { return in_stall_; }
    int samples() const { return samples_; }

private:
    double stall_id_ = -1;
    int samples_ = 0;
    double last_sample_ms_ = 0;
    bool in_stall_ = false;
};

/// Starts the watcher on the calling (frame-loop) thread's behalf; nothing when it runs or the
/// path is empty; a log that cannot be opened leaves it off.
void start_stall_watch(const std::string& path, double stall_ms);
/// The frame loop's tick, at the top of every iteration of a performance run.
void stall_watch_tick();
void stop_stall_watch();
/// The present numbers of THREADAT ("5,,7": 5, 0, 7).
std::vector<int> threadat_frames(const char* text);

// ---------------------------------------------------------------------------------------------
// Vertical blank

bool start_vblank_log();
void stop_vblank_log();
/// Writes the logged times; nothing when the logger never started.
void write_vblank_times(const std::string& path);
/// Waits for the next vertical blank after a present; false when there is none to wait for.
bool wait_vblank();
struct VblankWaitState {
    bool tried = false;
    bool ready = false;
};
const VblankWaitState& vblank_wait_state();
