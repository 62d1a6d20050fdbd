// Presentation and the small operations the loop, the module search and the board are handed:
// the picture into the window (a back end, or the CPU picture), video options, picture capture
// and PNG files, the fast boot, the present warm-up, the sound hooks and the settings-apply step.

#include "board/video/board_video.h"
#include "core/diagnostics.h"
#include "core/host_private.h"
#include "platform/thread.h"
#include "resources/resources.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

using namespace platform;

double now_seconds() {
    return double(clock_counter()) / double(clock_frequency());
}

// Returns at once when `t` has passed. Otherwise it sleeps for the larger part and spins for the
// rest, since a sleep may overrun: with 10 ms left it sleeps 8 (8.5 rounded down) and spins about
// 2.
void wait_until(double t) {
    const double remaining = t - now_seconds();
    if (remaining <= 0) return;
    if (remaining > 0.002) sleep_ms(std::floor((remaining - 0.0015) * 1000.0));
    spin_until(std::uint64_t(std::ceil(t * double(clock_frequency()))));
    // The count is rounded up from t, yet its seconds can still come out a rounding below t.
    while (now_seconds() < t) spin_until(clock_counter() + 1);
}

// Supersampling raises the internal scale just as far as the window can use. With scale 4, factor
// 2 and a window 1080 high, `need` is 6, so the result is 6 rather than 8. Without supersampling,
// at scale 1 or with no window height the plain scale is returned.
int effective_scale(const VideoSettings& video, int margin, int client_height) {
    const int s = video.internal_scale, m = video.supersampling, h = client_height;
    if (m <= 1 || s <= 1 || h <= 0) return s;
    // Twice the window height divided by 400, rounded up: 2160 / 400 gives 6.
    const int need = (2 * h + 399) / 400;
    int e = std::min(std::min(s * m, 16), std::max(s, need));
    // The window needs no more than the plain scale, or the cap of 16 was reached. Past this point
    // the scale is lowered while the picture with both margins would be wider than 16384, but not
    // below the plain scale.
    if (e <= s) return e;
    while (std::int64_t(512 + 2 * margin) * e > 16384 && e > s) --e;
    return e;
}

VideoOptions build_video_options(const VideoSettings& v, int client_height) {
    VideoOptions o;
    o.margin = widescreen_margin(v);
    // The margin has to be set before this, because it widens the picture whose width limits the
    // scale.
    o.scale = effective_scale(v, o.margin, client_height);
    o.vsync = v.vsync;
    o.texture_filter = v.texture_filter;
    o.look = v.look;
    o.look_strength = float(v.look_strength) / 100.0f;
    o.smooth_output = v.smooth_output;
    o.integer_scale = v.integer_scale;
    // Aspect 3 fills the window; `gdi_geometry` then ignores the ratio set on the next line.
    o.keep_aspect = v.aspect != 3;
    o.aspect = v.aspect == 1 ? 16.0f / 9.0f : v.aspect == 2 ? 21.0f / 9.0f : 4.0f / 3.0f;
    o.shadow_strength = float(v.shadow_strength) / 100.0f;
    // The setting counts in tenths, 15 meaning 1.5, while the strengths are percentages.
    o.shadow_softness = float(v.shadow_softness) / 10.0f;
    o.frame_ahead_limit = v.frame_ahead_limit;
    o.interpolate = v.interpolate;
    return o;
}

namespace {

// Has to compare each field that `build_video_options` sets: `rebuild_options` ignores a change in
// a field missing here. Exact comparison of the floats works because equal settings go through the
// same arithmetic.
bool same_options(const VideoOptions& a, const VideoOptions& b) {
    return a.scale == b.scale && a.vsync == b.vsync && a.texture_filter == b.texture_filter &&
           a.margin == b.margin && a.look == b.look && a.look_strength == b.look_strength &&
           a.smooth_output == b.smooth_output && a.integer_scale == b.integer_scale &&
           a.keep_aspect == b.keep_aspect && a.aspect == b.aspect &&
           a.shadow_strength == b.shadow_strength && a.shadow_softness == b.shadow_softness &&
           a.frame_ahead_limit == b.frame_ahead_limit && a.interpolate == b.interpolate;
}

}  // namespace

// Centres the largest picture of the wanted ratio in the window. A 1920x1080 window at 4:3 gives
// 1440x1080 at x 240; with whole steps of a 384-line picture the factor 2.81 drops to 2, giving
// 1024x768 at 448, 156. `ch` must not be zero.
PictureRect gdi_geometry(int cw, int ch, int h, const VideoOptions& o) {
    PictureRect r;
    if (o.keep_aspect) {
        const double a = o.aspect;
        if (double(cw) / double(ch) > a) {
            r.dw = a * ch;
            r.dh = ch;
        } else {
            r.dw = cw;
            r.dh = cw / a;
        }
        if (o.integer_scale && h > 0) {
            const double k = std::floor(r.dh / h);
            // The factor is at least 1, so in a window lower than the picture `y` turns negative
            // and the edges are cut off: 384 lines in 300 give -42. If the width does not fit, the
            // picture is fitted to it without whole steps.
            r.dh = std::max(k, 1.0) * h;
            r.dw = r.dh * a;
            if (cw < r.dw) {
                r.dw = cw;
                r.dh = cw / a;
            }
        }
    } else {
        r.dw = cw;
        r.dh = ch;
    }
    r.x = int((cw - r.dw) * 0.5);
    r.y = int((ch - r.dh) * 0.5);
    return r;
}

void Host::present() {
    int cw = 0, ch = 0;
    window->client_size(&cw, &ch);
    if (backend) {
        board->present();
        // Asked after each present, so a failed back end ends the run soon after the picture that
        // met the failure.
        check_backend_lost();
    } else
        gdi_present(cw, ch);
}

void Host::gdi_present(int cw, int ch) {
    // A window without area has nothing to show, and `gdi_geometry` would divide by its height.
    if (cw <= 0 || ch <= 0) return;
    // The frame buffer has rows of 512 words; the clamp keeps the copy inside a row. The rows are
    // then packed, so the stride handed to the window is `w`.
    const int w = std::clamp(board->visible_width, 0, 512);
    const int h = std::clamp(board->visible_height, 0, 512);
    cpu.pixels.resize(std::size_t(w) * std::size_t(h));
    for (int row = 0; row < h; ++row)
        std::copy_n(board->frame_buffer.data() + std::size_t(row) * 512, w,
                    cpu.pixels.data() + std::size_t(row) * std::size_t(w));
    const PictureRect r = gdi_geometry(cw, ch, h, cpu.options);
    window->present_pixels(cpu.pixels.data(), w, h, w, r.x, r.y, int(r.dw), int(r.dh),
                           cpu.options.smooth_output);
}

// `width` and `height` come in as the wanted size and go out as the size really written, so
// callers must use the changed values. `channels` is 3 or 4; a fourth byte is set to opaque
// whatever the source holds.
std::vector<std::uint8_t> picture_bytes(const PictureSource& s, int* width, int* height,
                                        int channels) {
    // Never past the source's own size: a readback smaller than the picture gives what it holds.
    const int w = std::min(*width, s.width), h = std::min(*height, s.height);
    *width = std::max(w, 0);
    *height = std::max(h, 0);
    std::vector<std::uint8_t> out(std::size_t(*width) * std::size_t(*height) * channels);
    // A readback holds bytes R, G, B, A from the low end; the frame buffer 0x00RRGGBB.
    const int red = s.readback ? 0 : 16, blue = s.readback ? 16 : 0;
    std::uint8_t* to = out.data();
    for (int y = 0; y < *height; ++y) {
        // Steps by the source's stride, not by the output width, so a narrower output takes the
        // left part of each row.
        const std::uint32_t* from = s.words + std::size_t(y) * std::size_t(s.stride);
        for (int x = 0; x < *width; ++x, to += channels) {
            to[0] = std::uint8_t(from[x] >> red);
            to[1] = std::uint8_t(from[x] >> 8);
            to[2] = std::uint8_t(from[x] >> blue);
            if (channels == 4) to[3] = 255;
        }
    }
    return out;
}

namespace {

/// The picture's source: the back end's readback, or the board's frame buffer.
bool picture_source(IVideoBackend* backend, const ZarnUnit& board,
                    std::vector<std::uint32_t>* words, PictureSource* s) {
    if (backend) {
        int w = 0, h = 0;
        // `s` points into `words` afterwards, so the caller has to keep that vector alive and
        // unchanged while it uses the source.
        if (!backend->readback(*words, &w, &h)) return false;
        s->words = words->data();
        s->stride = w;
        s->width = w;
        // Counts just the rows the words can fill: 153600 words at width 512 make 300 rows even if
        // 384 are reported.
        s->height = std::min<std::int64_t>(h, std::int64_t(words->size()) / std::max(w, 1));
        s->readback = true;
    } else {
        s->words = board.frame_buffer.data();
        s->stride = 512;
        s->width = 512;
        s->height = 512;
        s->readback = false;
    }
    return true;
}

}  // namespace

Picture Host::capture_picture() {
    Picture p;
    std::vector<std::uint32_t> words;
    PictureSource s;
    // A failed readback returns the picture as constructed; there is no separate error.
    if (!picture_source(backend.get(), *board, &words, &s)) return p;
    p.width = backend ? s.width : std::clamp(board->visible_width, 0, 512);
    p.height =
        backend ? board->visible_height * options.scale : std::clamp(board->visible_height, 0, 512);
    p.rgba = picture_bytes(s, &p.width, &p.height, 4);
    return p;
}

bool Host::save_picture_png(const std::string& path) {
    std::vector<std::uint32_t> words;
    PictureSource s;
    if (!picture_source(backend.get(), *board, &words, &s)) return false;
    // The back end's picture includes the margin on both sides, hence twice the margin before
    // scaling. `picture_bytes` lowers both sizes if the readback is smaller.
    int width = backend ? options.scale * (board->visible_width + 2 * margin)
                        : std::clamp(board->visible_width, 0, 512);
    int height =
        backend ? options.scale * board->visible_height : std::clamp(board->visible_height, 0, 512);
    const std::vector<std::uint8_t> rgb = picture_bytes(s, &width, &height, 3);
    std::vector<std::uint8_t> png;
    if (width <= 0 || height <= 0 || !encode_png(width, height, rgb.data(), &png, nullptr, 3) ||
        png.empty())
        return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // The file is buffered, so a full disk may show up only when it is closed; both results count,
    // and the file is closed even after a short write.
    return std::fclose(f) == 0 && written;
}

double Host::timed_present(std::string* text) {
    const double t0 = clock_ms();
    present();
    const double ms = clock_ms() - t0;
    char part[32];
    std::snprintf(part, sizeof part, " %.1f", ms);
    *text += part;
    return ms;
}

void Host::fast_boot() {
    if (!settings.fast_boot) return;
    if (opt.shot.empty()) show_splash(window.get(), "LOADING ...", is_tundel, is_krayle);
    // Detached so that the unpaced frames do not push sound into the output. They are not attached
    // again here; that is left to the caller.
    set_sound_hooks(false);
    board->fast_boot = 1;
    const double boot_start = now_ms();
    int frames = 0;
    for (int i = 0; i < 6000 && !window_state().quit_requested; ++i) {
        // The neutral input replaces the whole structure, so the switches have to be put back
        // before each frame.
        board->inputs = neutral_input();
        board->inputs.dip = settings.switches;
        board->run_frame();
        ++frames;
        // Without the tundel flag the loop runs at least 402 frames before flips can end it; with
        // it, more than 50 flips are enough. The 6000 frames bound a boot that never gets there.
        if ((is_tundel || i > 400) && board->flip_count > 50) break;
        // Handling messages now and then keeps the window responding, and lets a quit request
        // reach the loop condition.
        if (i % 45 == 0) pump_window(*window);
    }
    perf_log.boot_frames = frames;
    perf_log.boot_ms = now_ms() - boot_start;
    board->latch_page();
    audio->flush();
    if (backend) backend->set_narrow(!board->in_race());
    // Presented while the splash is still open, so the window already has its picture when the
    // splash goes.
    present();
    close_splash();
    window->raise();
}

namespace {

/// A manual-reset event of the warm-up's threads.
struct WarmupEvent {
    // Waiting tests `set` under the lock, so a signal given before the wait starts is not lost,
    // and a spurious wake-up does not end the wait. Nothing clears the flag: a new event is needed
    // for each use.
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;

    void signal() {
        {
            std::lock_guard<std::mutex> hold(lock);
            set = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return set; });
    }
    void wait_at_most(int ms) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return set; });
    }
};

/// Starts one warm-up thread; a start the system refuses is noted in the text and the warm-up
/// goes on without that thread.
bool start_warmup_thread(std::thread* thread, std::function<void()> body, std::string* text) {
    std::string error;
    if (start_thread(thread, std::move(body), &error)) return true;
    *text += " | no thread (" + error + ")";
    return false;
}

void join(std::thread& thread) {
    // Joining a thread that never started would throw; this is what lets kind 3 join all three
    // waiters although some may have been refused.
    if (thread.joinable()) thread.join();
}

}  // namespace

void Host::present_warmup() {
    if (!backend || !warmup_on) return;
    std::string text;
    const int kind = opt.warmup_kind;
    if (kind == 0) {
        // The limit is 2.6 refresh periods but at least 25 ms: 43.3 ms at 60 Hz, 25 at 144 Hz.
        // Rates below 30 count as 30, which also avoids a division by zero.
        const double threshold = std::max(25.0, 2600.0 / std::max(pacing.display_hz, 30.0));
        for (int i = 0; i < 4; ++i) timed_present(&text);
        int clean = 0;
        // Ends after two clean rounds in a row, or after six in any case; a slow round starts the
        // count again. The four presents before it are logged but not judged.
        for (int round = 0; round < 6 && clean < 2; ++round) {
            WarmupEvent event;
            std::thread waiter;
            const bool started = start_warmup_thread(
                &waiter, [&] { event.wait(); }, &text);
            double worst = 0;
            for (int i = 0; i < 3; ++i) worst = std::max(worst, timed_present(&text));
            // The signal must come before the join, which would otherwise wait forever, and the
            // join before the round ends, because the thread uses the local event.
            event.signal();
            if (started) join(waiter);
            if (worst < threshold) {
                text += " | clean";
                ++clean;
            } else {
                text += " | reaction";
                clean = 0;
            }
        }
    } else if (kind == 1) {
        std::thread empty;
        if (start_warmup_thread(
                &empty, [] {}, &text))
            join(empty);
        for (int i = 0; i < 6; ++i) timed_present(&text);
    } else if (kind == 2) {
        // A short-lived helper signals the event; the warm-up waits for it a second at most.
        WarmupEvent event;
        std::thread helper;
        if (start_warmup_thread(
                &helper, [&] { event.signal(); }, &text)) {
            event.wait_at_most(1000);
            // Needed even when the wait timed out: the helper still refers to the event, which is
            // destroyed at the end of this branch.
            join(helper);
        }
        for (int i = 0; i < 6; ++i) timed_present(&text);
    } else if (kind == 3) {
        WarmupEvent event;
        // Three threads stay blocked on one event during the presents; the single signal releases
        // them together.
        std::thread waiters[3];
        for (std::thread& t : waiters)
            start_warmup_thread(
                &t, [&] { event.wait(); }, &text);
        for (int i = 0; i < 6; ++i) timed_present(&text);
        event.signal();
        for (std::thread& t : waiters) join(t);
    } else {
        for (int i = 0; i < 6; ++i) timed_present(&text);
    }
    if (!opt.warmup_log.empty()) {
        if (std::FILE* f = std::fopen(opt.warmup_log.c_str(), "ab")) {
            std::fprintf(f, "warm-up kind %d:%s\n", kind, text.c_str());
            std::fclose(f);
        }
    }
}

// The hooks capture this object, so they must be cleared before it goes away. Switching on without
// active sound clears them as well.
void Host::set_sound_hooks(bool on) {
    if (on && sound_active) {
        board->audio_sink = [this](const std::int16_t* samples, std::int32_t count, double rate) {
            pacing.samples += std::uint64_t(std::max(count, 0));
            pacing.sample_rate = rate;
            // The sound is pushed at the rate scaled by the pacing speed, 32000 at 1.01 becoming
            // 32320, while `pacing.sample_rate` keeps the unscaled one.
            audio->push(samples, count, rate * pacing.speed);
        };
        board->audio_active_sink = [this](bool active) {
            if (!active) audio->flush();
        };
    } else {
        board->audio_sink = nullptr;
        board->audio_active_sink = nullptr;
    }
}

VideoOptions rebuilt_video_options(const VideoSettings& video, int client_height,
                                   const VideoOptions& at_start) {
    VideoOptions o = build_video_options(video, client_height);
    // These four stay as they were at the start of the loop, whatever the settings now say; the
    // other options follow the settings.
    o.margin = at_start.margin;
    o.aspect = at_start.aspect;
    o.keep_aspect = at_start.keep_aspect;
    o.interpolate = at_start.interpolate;
    return o;
}

void Host::rebuild_options() {
    VideoSettings v = settings.video;
    v.renderer = renderer;
    VideoOptions o = rebuilt_video_options(v, window_state().client_height, loop_options);
    // Pacing by whole display refreshes relies on vsync, so the setting is overruled unless one of
    // the simulated rates is in use.
    if (pacing.refreshes_per_frame > 0 && pacing.fake_refresh_hz <= 0 && pacing.fake_swap_hz <= 0)
        o.vsync = true;
    // Options that were refused once are not tried again until the settings lead to different
    // ones; otherwise each call would repeat the failure and its log line.
    if (same_options(o, options) || (refused_options && same_options(o, *refused_options))) return;
    const VideoOptions previous = options;
    options = o;
    if (backend)
        set_backend_options(previous);
    else
        cpu.options = options;
}

void Host::set_backend_options(const VideoOptions& previous) {
    std::string error;
    if (backend->set_options(options, &error)) {
        refused_options.reset();
        return;
    }
    // The copy has to be taken before the page geometry is put back, because the message below
    // names both the refused scale and the one in use.
    refused_options = options;
    keep_page_geometry(&options, previous);
    backend_status = "Video pages at scale " + std::to_string(refused_options->scale) +
                     " unavailable (" + error + ") - using scale " + std::to_string(options.scale);
    append_log(settings.version + " " + backend_status + "\n");
}

void Host::check_backend_lost() {
    std::string error;
    if (!backend || backend_lost || !backend->lost(&error)) return;
    // Set before the error is shown, so a further present returns early instead of reporting the
    // loss again.
    backend_lost = true;
    append_log(settings.version + " video back end lost: " + error + "\n");
    show_error("Video backend failed:\n" + error, MB_ICONERROR, true);
    window_state().quit_requested = true;
}

void Host::apply_settings() {
    rebuild_options();
    board->hud_spread = hud_factor(settings.video.hud);
    board->shadow_mode = settings.video.shadows;
    board->clean_sky = settings.video.clean_sky ? 1 : 0;
    board->inputs.dip = settings.switches;
    // An override of 0 counts as given; -1 stands for an absent option and leaves the mode from
    // the start.
    board->pace_mode = opt.pace_override >= 0 ? opt.pace_override : start_pace_mode;
    audio->set_volume(float(settings.volume) / 100.0f);
    audio->set_latency_ms(settings.latency_ms);
    window_state().hide_cursor = settings.video.hide_mouse;
    // The mode is applied on a change alone, so altering the volume, for example, does not set up
    // the window again.
    if (settings.video.window_mode != applied_window_mode) {
        applied_window_mode = settings.video.window_mode;
        fullscreen_active = applied_window_mode == 2;
        apply_window_mode(*window, settings.video, applied_window_mode);
    }
}

void Host::show_status(const std::string& text) {
    // A screenshot run shows no splash, here as in `fast_boot`.
    if (!opt.shot.empty()) return;
    if (splash_open())
        set_splash_text(text);
    else
        show_splash(window.get(), text, is_tundel, is_krayle);
}

bool Host::pump_messages() {
    pump_window(*window);
    return !window_state().quit_requested;
}

bool window_icon(int app_id, std::vector<std::uint8_t>* rgba, int* width, int* height) {
    std::string own = "ICON1";
    // Replaces the digit in "ICON1": id 0 gives ICON1, 2 gives ICON3, and ids outside 0 to 3 take
    // the nearest end. If that resource is absent or cannot be decoded, the loop falls back to
    // ICON1.
    own[4] = char('1' + std::clamp(app_id, 0, 3));
    for (const std::string& name : {own, std::string("ICON1")}) {
        const std::span<const std::uint8_t> png = find_resource(name);
        if (!png.empty() && decode_png(png.data(), png.size(), width, height, rgba, nullptr))
            return true;
    }
    return false;
}
