#pragma once
// The host program: the body of the program's entry (start-up, frame loop, presentation,
// shut-down) as a function of its command line, so tests run whole start-ups in-process; and
// the pure rules of pacing, presentation and the scripted runs it is made of.

#include "board/zarn_unit.h"
#include "core/options.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "video/video_backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// Runs the program on one command line (the text after the program's name); the exit code.
int win_main(const std::string& command_line);

// ---------------------------------------------------------------------------------------------
// Rules, each a plain function

/// The cabinet at rest: every switch and button released, wheel centred, pedals up.
CabinetInputs neutral_input();

/// The board's HUD placement factor of the [video] hud setting: 1.0, 0.25, 0.5, 0.75 for 1-4,
/// else 0.
float hud_factor(int hud);

/// The draw-distance percentage as the board's distance with the distance fade.
int draw_distance_units(int percent);

/// Display sync from the display's reported rate (Hz, an integer) and the board's rate.
struct DisplaySync {
    double display_hz = 60;
    int refreshes_per_frame = 0;  ///< 0: display sync off
    double speed = 1;
    /// The refreshes per game frame nearest the rate and the speed they would need, also when
    /// that speed is too far from 1 for display sync (0 and 1 without a rate).
    int nearest_refreshes = 0;
    double nearest_speed = 1;
};
/// `reported_hz` above 1 is used (59, 119, ... read as the 1000/1001 rates); a fake rate above 0
/// replaces it.
DisplaySync display_sync_setup(int reported_hz, double fake_refresh_hz, double board_rate);

/// The render scale with supersampling for a client height.
int effective_scale(const VideoSettings& video, int margin, int client_height);
/// The back ends' options from the video settings.
VideoOptions build_video_options(const VideoSettings& video, int client_height);
/// The options again after a settings change: what the run started with keeps the margin, the
/// aspect and page 2 of the pictures in between (a preset may have cleared the setting while the
/// board still latches them from page 2).
VideoOptions rebuilt_video_options(const VideoSettings& video, int client_height,
                                   const VideoOptions& at_start);

/// Where the CPU renderer's picture (h rows) goes in a cw x ch client area.
struct PictureRect {
    double dw = 0, dh = 0;
    int x = 0, y = 0;
};
PictureRect gdi_geometry(int cw, int ch, int h, const VideoOptions& options);

/// A picture's source words: a back end's readback (bytes R, G, B, A from the low end) or the
/// board's frame buffer (0x00RRGGBB).
struct PictureSource {
    const std::uint32_t* words = nullptr;
    int stride = 0, width = 0, height = 0;
    bool readback = false;
};
/// The picture's bytes (3 channels RGB, 4 RGBA with alpha 255) for width x height pixels, both
/// cut to the source's size first (the sizes taken are returned in them).
std::vector<std::uint8_t> picture_bytes(const PictureSource& source, int* width, int* height,
                                        int channels);

/// The file of picture `index` of a screenshot run: the path itself for a single picture,
/// otherwise the file name cut at its last '.' (or kept whole without one) + "_%03d.png".
std::string shot_file_name(const std::string& path, int sequence, int index);

/// True while n <= frame < n + 6.
inline bool autoplay_window(int n, int frame) {
    return n <= frame && frame < n + 6;
}

/// The autoplay script's inputs of scripted frame `frame` (from 1): coins, start, throttle,
/// "--press" and "--menu-wheel".
void script_inputs(int frame, const Options& options, CabinetInputs* inputs);
/// "--poke": hexadecimal address=value pairs separated by ',', up to the first malformed one.
std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_pokes(const std::string& text);
/// The first and second game's autopilot: steers by the car's lateral position `v`.
void steer_by_lateral(float v, float* previous, float* smooth, std::uint8_t* wheel,
                      std::uint8_t* accelerator);

// ---------------------------------------------------------------------------------------------
// Seams for tests

/// What one loop iteration did (tests watch the pacing through it).
struct IterationRecord {
    platform::Window* window = nullptr;
    const ZarnUnit* board = nullptr;
    std::uint64_t iteration = 0;
    int frames = 0;           ///< game frames run
    double run_frame_ms = 0;  ///< time spent in the board's frames (the rest is the host's)
    bool presented = false;
    double w = 0;           ///< seconds since the loop started, taken before the frames
    double game_clock = 0;  ///< after the iteration
};

struct HostTestHooks {
    std::function<void(const IterationRecord&)> on_iteration;
    /// Makes the video back end of a renderer (1 OpenGL, 2 Vulkan) in place of the real ones.
    std::function<std::unique_ptr<IVideoBackend>(int renderer)> make_backend;
    /// Makes the input devices' backend in place of the system's (a scripted one).
    std::function<std::unique_ptr<platform::InputBackend>()> make_input_backend;
};
HostTestHooks& host_test_hooks();
