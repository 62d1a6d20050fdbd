// The frame loop: messages, window-mode changes, the pause menus, hotkeys, as many game frames
// as the pacing allows, and the present.

#include "core/diagnostics.h"
#include "core/host_private.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace platform;

namespace {

// Repeats one iteration until quit_requested is set: window messages come first, then window-mode
// changes and the pause menu, then hotkeys, up to three game frames, and a present or a timed
// wait. Pacing has two modes: with refreshes_per_frame above 0, frames are counted in display
// refreshes; at 0, a frame is due once real time reaches game_clock, which counts seconds from
// start_time. Key presses in the window state last one iteration, so their readers must run before
// the clear. With opt.perf on, the same steps also fill one performance record per presented
// iteration.
constexpr int vk_f(int n) {
    return VK_F1 + n - 1;
}

}  // namespace

// An iteration takes the menu path, the paused path or the running path. The first two end in
// continue and so skip finish_iteration with its title, picture and performance work. Each path
// tests quit_requested itself.
void Host::frame_loop() {
    WindowState& ws = window_state();
    for (;;) {
        ++iteration;
        IterationRecord record;
        record.iteration = iteration;
        record.window = window.get();
        record.board = board.get();
        begin_perf_iteration();
        pump_window(*window);
        if (opt.perf) perf.msg = float(now_ms() - perf.t_top);
        window_changes();
        if (pause_menu()) {
            if (ws.quit_requested) break;
            continue;
        }
        // Taken after the messages and the menu, and once only: all catch-up frames of this
        // iteration are judged against the same instant.
        const double top = now_seconds();
        const double w = top - pacing.start_time;
        record.w = w;
        // Covers F4 to F9, the end iterator being one past F9. It has to be read before the keys
        // are cleared, because present_step uses it to present a changed setting even when the
        // board has no new picture.
        const bool settings_changed =
            std::any_of(ws.keys_pressed.begin() + vk_f(4), ws.keys_pressed.begin() + vk_f(9) + 1,
                        [](std::uint8_t k) { return k != 0; });
        hotkeys();
        const bool step = ws.keys_pressed[vk_f(10)] != 0;
        pause_keys(step);
        if (ws.keys_pressed[vk_f(12)]) screenshot();
        // A press left set would act again in the next iteration; F5, for instance, would lower
        // the scale once more.
        ws.keys_pressed.fill(0);
        // game_clock stands still while paused. After a pause of more than a quarter second, the
        // first running iteration runs at most three catch-up frames and then moves the clock up
        // to w, so the rest of the lost time is dropped.
        if (paused && !step) {
            paused_present(&record);
            if (ws.quit_requested) break;
            continue;
        }
        const int n = pacing.refreshes_per_frame;
        double period = 0;
        // Called exactly once per running iteration, since each call counts one refresh. The
        // period stays 0 when display sync is off.
        const bool tick = refresh_tick(&period);
        const int frames = game_frames(top, step, tick, &record);
        // The rebase after a stall, and the bench.
        if (w - pacing.game_clock > 0.25) pacing.game_clock = w;
        // With the clock held at 0 a clock-paced frame is due in every iteration, so the bench
        // runs one after another without waiting.
        if (opt.bench) pacing.game_clock = 0;
        if (opt.perf && frames > 0) add_frame_stats();
        // A present when display sync counts refreshes, a frame ran or the present paces;
        // otherwise the wait for the next frame's time.
        const bool do_present = n > 0 || frames > 0 ||
                                (backend && (settings.video.vsync || pacing.fake_refresh_hz > 0));
        if (do_present) {
            present_step(period, settings_changed);
        } else {
            wait_until(pacing.start_time + pacing.game_clock);
        }
        record.frames = frames;
        record.presented = do_present;
        finish_iteration(&record);
        if (ws.quit_requested) break;
    }
}

void Host::paused_present(IterationRecord* record) {
    present();
    // Without a vsynced back end the present is not counted on to block, so the sleep keeps the
    // paused loop from spinning.
    if (!(backend && settings.video.vsync)) sleep_ms(10);
    record->presented = true;
    record->game_clock = pacing.game_clock;
    if (host_test_hooks().on_iteration) host_test_hooks().on_iteration(*record);
}

void Host::finish_iteration(IterationRecord* record) {
    record->game_clock = pacing.game_clock;
    const int frames = record->frames;
    if (!opt.shot.empty() && frames > 0) shot_check();
    if (opt.perf && record->presented) {
        perf.ran = std::uint8_t(std::min(frames, 255));
        record_perf(record->w);
    }
    // Counts iterations that ran frames, not the frames: an iteration that caught up with three
    // adds one to the title's figure.
    if (frames > 0) ++pacing.title_frames;
    update_title(record->w);
    if (host_test_hooks().on_iteration) host_test_hooks().on_iteration(*record);
}

void Host::begin_perf_iteration() {
    if (!opt.perf) return;
    // The input, emu and ffb times are added up over all frames of an iteration, so they have to
    // start from zero here.
    perf = FramePerf{};
    perf.t_top = now_ms();
    ++perf_iterations;
    stall_watch_tick();
}

void Host::window_changes() {
    WindowState& ws = window_state();
    if (ws.fullscreen_toggle_requested) {
        ws.fullscreen_toggle_requested = false;
        // Entering full screen uses mode 2. Leaving it goes back to the configured mode, except
        // when that is 2 as well, which would leave nothing changed; then mode 0 is used. A
        // configured mode 1 thus alternates between 2 and 1.
        const int mode = !fullscreen_active                ? 2
                         : settings.video.window_mode == 2 ? 0
                                                           : settings.video.window_mode;
        fullscreen_active = !fullscreen_active;
        apply_window_mode(*window, settings.video, mode);
    }
    // A pending width above 0 marks a resize and is cleared once handled. A new height also asks
    // for a rebuild, because the options are computed from the client height; hotkeys picks that
    // request up. A change of width alone just resizes the back end.
    if (ws.pending_width > 0) {
        if (ws.pending_height > 0 && ws.pending_height != ws.client_height) {
            ws.client_height = ws.pending_height;
            if (backend) rebuild_requested = true;
        }
        if (backend) backend->resize(ws.pending_width, ws.pending_height);
        ws.pending_width = 0;
        // Whether the display holds presents back is measured afresh after a resize, so
        // present_step's earlier verdict is dropped.
        pacing.clock_paced = false;
        pacing.fast_presents = 0;
    }
}

// Returns true when this iteration belonged to a menu, and the caller then runs no game frame. The
// overlay stays open across iterations, while the launcher delivers its result within this one
// call.
bool Host::pause_menu() {
    WindowState& ws = window_state();
    int menu_result = 0;
    bool from_launcher = false;
    if (!overlay.open) {
        bool request = false;
        // Counts only iterations with the overlay closed, so time spent in the overlay does not
        // bring the scripted pause nearer.
        ++harness.pause_at_counter;
        if (opt.pause_at > 0 && !harness.pause_at_done &&
            harness.pause_at_counter == opt.pause_at) {
            harness.pause_at_done = true;
            request = true;
        }
        const bool pressed = controls->was_pressed("pause");
        // Only the change from released to pressed counts. menu_step keeps the same flag up to
        // date, so the press that closes the overlay does not reopen it while still held.
        if (pressed && !pause_was_pressed) request = true;
        pause_was_pressed = pressed;
        if (request) {
            // No game frame will refresh sound or force feedback during the menu, so both are
            // silenced before it opens.
            audio->flush();
            controls->update_ffb(0, nullptr, false);
            if (ws.game_overlay) {
                overlay.open_overlay();
                window->show_cursor(true);
            } else {
                Picture picture = capture_picture();
                menu_result = run_pause_launcher(window.get(), settings, ini_path, *devices,
                                                 *controls, picture, opt.pause_do, opt.pause_shot);
                // Anything but restart (2) or quit (3) becomes resume (1). A 0 would tell
                // menu_step that the menu is still open, although the launcher has already
                // returned.
                if (menu_result != 2 && menu_result != 3) menu_result = 1;
                from_launcher = true;
                window->raise();
                apply_settings();
            }
        }
    }
    if (!overlay.open && !from_launcher) return false;
    menu_step(menu_result, from_launcher);
    return true;
}

// The Pause key toggles. F10 in a running game sets the pause, and frame_loop still runs one frame
// because it tests paused together with step. F10 while paused leaves the pause set, even with the
// Pause key pressed too.
void Host::pause_keys(bool step) {
    const bool pause_key = window_state().keys_pressed[VK_PAUSE] != 0;
    if (!pause_key && !(step && !paused)) return;
    if (pause_key && !step && paused) {
        paused = false;
    } else if (!paused) {
        paused = true;
        audio->flush();
        controls->update_ffb(0, nullptr, false);
    }
}

void Host::screenshot() {
    const std::string folder = program_path("screenshots");
    make_directories(folder, nullptr);
    char name[64];
    std::string path;
    // The number is not advanced after a save; the next call finds that file and moves on. The
    // search ends at 9999, whose name is used even if the file exists.
    for (;;) {
        std::snprintf(name, sizeof name, "screenshots/frame_%04d.png", screenshot_number);
        path = program_path(name);
        if (!file_exists(path) || screenshot_number >= 9999) break;
        ++screenshot_number;
    }
    save_picture_png(path);
}

// Decides whether this refresh starts a game frame. With sync off, period is left as the caller
// set it.
bool Host::refresh_tick(double* period) {
    const int n = pacing.refreshes_per_frame;
    if (n <= 0) return false;
    const double now = now_seconds();
    *period = 1.0 / (board->frame_rate * pacing.speed * n);
    // Ticks on the first call, on every nth refresh, or by time when refreshes were missed. With a
    // board rate of 30, speed 1 and n = 2, the period is 16.7 ms: every second call ticks, and so
    // does one that comes 25 ms or more after the last tick.
    const bool tick = pacing.last_tick <= 0 || pacing.tick_counter + 1 >= n ||
                      now - pacing.last_tick >= (n - 0.5) * *period;
    if (tick) {
        pacing.last_tick = now;
        pacing.tick_counter = 0;
    } else {
        ++pacing.tick_counter;
    }
    return tick;
}

// A step runs exactly one frame whatever the clock says, and display sync runs one on a tick.
// Clock pacing repeats until game_clock passes top: 30 ms behind at 50 frames a second gives two
// frames. The limit of three keeps a slow machine from falling ever further behind in this loop.
int Host::game_frames(double top, bool step, bool tick, IterationRecord* record) {
    const WindowState& ws = window_state();
    const int n = pacing.refreshes_per_frame;
    // Taken even when no frame follows, since record_perf subtracts it for presented iterations
    // without frames too.
    if (opt.perf) perf_before = board_counters();
    int frames = 0;
    const int limit = opt.bench ? 1 : 3;
    while (frames < limit && !ws.quit_requested) {
        if (step) {
            if (frames > 0) break;
        } else if (n > 0) {
            if (frames > 0 || !tick) break;
        } else if (!(top >= pacing.start_time + pacing.game_clock)) {
            // Reckoned as the wait below reckons its end: on a clock that has run for days
            // w can fall a rounding short of the game clock after that wait is over, and the
            // loop would wait for no time for ever.
            break;
        }
        bool ran = false;
        game_frame(&ran, &record->run_frame_ms);
        ++frames;
    }
    return frames;
}

// Runs before the present, so the differences cover just this iteration's game frames.
void Host::add_frame_stats() {
    const BoardCounters now = board_counters();
    fps_stats.add_frame(perf.emu, now.feed_ms - perf_before.feed_ms, now.draws - perf_before.draws,
                        now.quads - perf_before.quads, now.cpu_ms - perf_before.cpu_ms,
                        now.dsp_ms - perf_before.dsp_ms);
}

// Results are 0 to stay open, 1 to resume, 2 to restart the board and 3 to quit. The controls are
// mapped into a scratch set so that menu input does not end up in board->inputs.
void Host::menu_step(int result, bool from_launcher) {
    WindowState& ws = window_state();
    CabinetInputs scratch = neutral_input();
    controls->map_inputs(&scratch, window->has_focus());
    if (!from_launcher && overlay.open) {
        result = overlay.draw();
        if (result < 1 || result > 3) result = 0;
        const bool pressed = controls->was_pressed("pause");
        if (!overlay.capturing() && pressed && !pause_was_pressed) result = 1;
        pause_was_pressed = pressed;
        apply_settings();
    }
    if (!opt.pause_do.empty() && !from_launcher) {
        // The equality makes the scripted choice fire once, on the 120th overlay iteration; a word
        // other than attract or exit resumes.
        if (++harness.pause_do_iterations == 120) {
            result = opt.pause_do == "attract" ? 2 : opt.pause_do == "exit" ? 3 : 1;
            if (result == 2) overlay.close();
        }
    }
    // frame_loop's own clear is skipped on this path, so without this a key pressed in the menu
    // would act as a hotkey after it closes.
    ws.keys_pressed.fill(0);
    if (result == 0) {
        present();
        return;
    }
    overlay.close();
    if (result == 3) {
        ws.quit_requested = true;
        return;
    }
    controls->stop_ffb();
    controls->start_ffb(window.get());
    outputs->stop();
    start_outputs();
    if (result == 2) {
        const std::string nv = program_path(settings.nvram);
        // The current memory is written out first so that prepare_nvram works on up-to-date
        // contents, and it is loaded back before the reset so the restarted program finds the
        // result.
        board->save_nvram(nv);
        prepare_nvram(adjustments(), settings.version, nv);
        board->load_nvram(nv);
        board->reset();
        board->inputs.dip = settings.switches;
        fast_boot();
        set_sound_hooks(true);
    }
    const double now = now_seconds();
    // Drops the time spent in the menu, so no catch-up frames follow. A last_tick of 0 makes
    // refresh_tick tick at once, and the cleared present times keep the menu from being measured
    // as a present interval.
    pacing.game_clock = now - pacing.start_time;
    pacing.last_present = now;
    pacing.fast_present_time = 0;
    pacing.fast_presents = 0;
    pacing.last_tick = 0;
    fps_stats.last_present = 0;
}

void Host::hotkeys() {
    WindowState& ws = window_state();
    VideoSettings& v = settings.video;
    // Starts from the request left by window_changes, so a resize and several keys together cost
    // one rebuild.
    bool any = rebuild_requested;
    if (ws.keys_pressed[vk_f(4)]) {
        // Cycles 0, 1, 2 and back to 0; the board keeps its own copy, which has to follow.
        v.shadows = (v.shadows + 1) % 3;
        board->shadow_mode = v.shadows;
        any = true;
    }
    if (ws.keys_pressed[vk_f(5)]) {
        v.internal_scale = std::max(v.internal_scale - 1, 1);
        any = true;
    }
    if (ws.keys_pressed[vk_f(6)]) {
        v.internal_scale = std::min(v.internal_scale + 1, 8);
        any = true;
    }
    if (ws.keys_pressed[vk_f(7)]) {
        v.texture_filter = !v.texture_filter;
        any = true;
    }
    if (ws.keys_pressed[vk_f(9)]) {
        v.smooth_output = !v.smooth_output;
        any = true;
    }
    if (ws.keys_pressed[vk_f(8)]) {
        const bool was_on = v.vsync;
        v.vsync = !v.vsync;
        if (was_on && pacing.refreshes_per_frame > 0) {
            // Display sync ends for the rest of the run.
            pacing.refreshes_per_frame = 0;
            pacing.speed = 1;
            // Clock pacing takes over from this moment with no backlog of frames.
            pacing.game_clock = now_seconds() - pacing.start_time;
        }
        any = true;
    }
    if (any) {
        rebuild_options();
        rebuild_requested = false;
    }
}

void Host::game_frame(bool* ran, double* run_frame_ms) {
    WindowState& ws = window_state();
    const double frame_start = now_seconds();
    const double input_start = now_ms();
    controls->map_inputs(&board->inputs, window->has_focus());
    // Must follow the mapping, which fills the same inputs, and precede the board's frame, which
    // uses them.
    if (opt.autoplay) autoplay_script();
    const double board_start = clock_ms();
    if (opt.perf) perf.input += float(board_start - input_start);
    if (!replay_frame()) board->run_frame();
    *run_frame_ms += clock_ms() - board_start;
    ++pacing.game_frames;
    pacing.last_frame_end = now_seconds();
    if (pacing.game_frames == 1) pacing.first_frame_end = pacing.last_frame_end;
    watch_link_host();
    // A replay that has run out has already requested the quit, and the check is then skipped.
    if (!ws.quit_requested) check_stopped();
    if (opt.cpu_slow > 1) cpu_slow_spin(frame_start);
    const double ffb_start = now_ms();
    if (opt.perf) {
        perf.emu += float(ffb_start - board_start);
        perf.t_emu = ffb_start;
    }
    CarState car;
    const bool ok = board->read_car_state(car);
    // Attract mode sends no motor force, and a null car state tells the feedback code that none
    // could be read.
    controls->update_ffb(board->in_attract() ? 0 : std::int8_t(board->motor), ok ? &car : nullptr,
                         board->is_tundel != 0);
    outputs->update(board->lamps, board->motor);
    if (opt.perf) perf.ffb += float(now_ms() - ffb_start);
    // Advances by the nominal frame time, not the time taken, so lateness stays visible to the
    // catch-up loop. Under display sync present_step overwrites it.
    pacing.game_clock += 1.0 / board->frame_rate;
    *ran = true;
}

void Host::check_stopped() {
    const TmsCore& cpu_core = *board->cpu;
    const AdspCore* sound_core = board->sound_board ? board->sound_board->core.get() : nullptr;
    const bool sound_stopped = sound_core && sound_core->stopped;
    if (!cpu_core.stopped && !sound_stopped) return;
    // If both processors have stopped, the game's address is the one reported.
    const std::uint32_t address = cpu_core.stopped ? cpu_core.stopped_pc : sound_core->stopped_pc;
    const char* program = cpu_core.stopped ? "game" : "sound";
    char line[160];
    std::snprintf(line, sizeof line,
                  "%s stopped: no recompiled code for address %06X of the %s program\n",
                  settings.version.c_str(), address, program);
    append_log(line);
    char text[400];
    std::snprintf(text, sizeof text,
                  "The recompiled program has no code for address %06X of the %s program.\n\nIt "
                  "is noted in vireva.log. Please report it with that file: the module has to be "
                  "made to hold this code.",
                  address, program);
    show_error(text, MB_ICONERROR, true);
    window_state().quit_requested = true;
}

void Host::present_step(double period, bool settings_changed) {
    const bool sync = pacing.refreshes_per_frame > 0;
    if (sync) {
        const double wait_start = now_ms();
        // Needed only where the display was found not to hold presents back; otherwise the present
        // itself does the spacing.
        if (pacing.clock_paced) wait_until(pacing.last_present + period);
        pacing.last_present = now_seconds();
        // Keeps game_clock tied to real time under display sync, where the frame count follows
        // refreshes instead.
        pacing.game_clock = pacing.last_present - pacing.start_time;
        if (opt.perf) perf.wait = float(now_ms() - wait_start);
    }
    if (opt.perf) {
        perf.t_present = now_ms();
        if (backend) perf.present_id = std::uint32_t(backend->presented_frames());
    }
    const bool narrow = !board->in_race();
    if (backend) backend->set_narrow(narrow);
    if (pacing.pace == 2 && sync && backend) {
        // Presents are skipped only in performance runs (their iteration counter passes 4).
        if (!board->take_new_picture() && !settings_changed && narrow == pacing.last_narrow &&
            pacing.skipped_presents < 30 && perf_iterations >= 4) {
            pacing.last_narrow = narrow;
            // After 30 skips in a row the next unchanged picture is presented anyway, which sets
            // the count back to 0.
            ++pacing.skipped_presents;
            backend->flush();
        } else {
            pacing.last_narrow = narrow;
            pacing.skipped_presents = 0;
            ++pacing.pictures;
            present();
        }
    } else {
        ++pacing.pictures;
        present();
    }
    // Waited for the vertical blank: the display paces the presents. Where no wait is to be
    // had, the clock-paced detection below decides as it does without a pace.
    bool waited = false;
    if ((pacing.pace == 1 || pacing.pace == 2) && sync && backend) waited = wait_vblank();
    if (pacing.fake_refresh_hz > 0) {
        const double now = now_seconds();
        // Waits for the next multiple of the fake refresh. At 60 Hz and 10.004 s, 600.24 rounds up
        // to 601, which is 10.0167 s. The small addend makes a time exactly on a refresh wait for
        // the following one instead of not at all.
        wait_until(std::ceil(now * pacing.fake_refresh_hz + 0.000001) / pacing.fake_refresh_hz);
        if (pacing.fake_swap_hz > 0) {
            const double t = now_seconds();
            wait_until(std::ceil(t * pacing.fake_swap_hz + 0.000001) / pacing.fake_swap_hz);
        }
    }
    // The performance run's five-second line replaces the title.
    if (opt.perf) {
        fps_stats.add_gpu(backend ? backend->gpu_frame_ms() : -1);
        fps_stats.add_present(now_ms() - perf.t_present);
        std::string line = fps_stats.line();
        if (!line.empty() && line != perf_title_line) {
            window->set_title(title + " - " + line);
            perf_title_line = std::move(line);
        }
        perf.present = float(now_ms() - perf.t_present);
    }
    // Does the display hold the presents back? If not, the loop spaces them by the clock.
    if (sync && !pacing.clock_paced && (pacing.pace == 0 || !waited)) {
        const double t = now_seconds();
        // At a period of 16.7 ms, presents less than 12.5 ms apart are too fast. Eight in a row
        // switch to clock pacing, and one slower present starts the count again.
        if (pacing.fast_present_time > 0 && t - pacing.fast_present_time < 0.75 * period) {
            if (++pacing.fast_presents >= 8) pacing.clock_paced = true;
        } else {
            pacing.fast_presents = 0;
        }
        pacing.fast_present_time = t;
        if (pacing.window_count == 0) pacing.window_start = t;
        if (++pacing.window_count > 60) {
            // Catches a display only slightly too fast for the test above: 61 presents span 60
            // intervals, which at 16.7 ms must take at least 970 ms.
            if (t - pacing.window_start < 60 * period * 0.97) pacing.clock_paced = true;
            pacing.window_count = 0;
        }
    }
}

void Host::update_title(double w) {
    if (opt.perf || w - pacing.title_time < 1) return;
    if (!fullscreen_active) {
        char text[512];
        std::snprintf(
            text, sizeof text, "%s - %d fps  %s %dx  wheel %02X  %s%s  snd %.0fms  ffb: %s%s%s",
            title.c_str(), pacing.title_frames, backend ? backend->name() : "CPU",
            backend ? settings.video.internal_scale : 1, board->inputs.wheel,
            settings.video.vsync ? "vsync " : "", settings.video.texture_filter ? "filtered " : "",
            audio->latency_ms(), controls->ffb_status().c_str(), backend_status.empty() ? "" : "  ",
            backend_status.c_str());
        window->set_title(text);
    }
    // Reset in full screen too, where no title is set, so the first title after leaving it counts
    // about one second.
    pacing.title_frames = 0;
    pacing.title_time = w;
}

BoardCounters Host::board_counters() const {
    BoardCounters c;
    c.cpu_ms = board->cpu_ms;
    c.dsp_ms = board->sound_thread ? board->sound_ms : 0;
    c.feed_ms = board->video_ms;
    c.quads = board->quad_count;
    c.draws = board->draw_calls;
    c.flips = board->flip_count;
    c.late = board->late_pictures;
    return c;
}

void Host::record_perf(double w) {
    FramePerf& r = perf;
    const double now = now_ms();
    r.frame = perf_records++;
    // Measured from present end to present end; the first record has no predecessor and gets 0.
    r.dt = perf_present_end > 0 ? float(r.t_present + r.present - perf_present_end) : 0;
    perf_present_end = r.t_present + r.present;
    if (backend) {
        r.swap = float(backend->last_swap_ms());
        r.gpu = float(backend->gpu_frame_ms());
        backend->swap_times(&r.t_swap0, &r.t_swap1);
        // GPU times arrive later than their present, so they are filed under the id they carry,
        // not in the current record.
        int id = 0;
        double ms = 0, six[6];
        while (backend->pop_present_time(&id, &ms)) perf_log.gpu_done(std::uint32_t(id), ms);
        while (backend->pop_gpu_frame(&id, six)) perf_log.gpu_frame(std::uint32_t(id), six);
    } else {
        r.swap = -1;
        r.gpu = -1;
    }
    const BoardCounters c = board_counters();
    r.cpu = float(c.cpu_ms - perf_before.cpu_ms);
    r.dsp = float(c.dsp_ms - perf_before.dsp_ms);
    // The present's share is taken out of the video time, with a floor of 0 for when the present
    // took longer.
    r.feed = std::max(0.0f, float(c.feed_ms - perf_before.feed_ms) - r.present);
    r.quads = std::uint32_t(c.quads - perf_before.quads);
    r.draws = std::uint32_t(c.draws - perf_before.draws);
    // Compared with the previous record, not with this iteration's start, so flips during
    // iterations without a present are included. The cap fits the byte.
    r.flips = std::uint8_t(std::min<std::uint64_t>(c.flips - perf_last.flips, 255));
    r.late = std::uint8_t(std::min<std::uint64_t>(c.late - perf_last.late, 255));
    perf_last = c;
    r.clock_q4 = std::uint8_t(board->cpu_mult);
    if (board->is_tundel) {
        const std::uint32_t s = board->tundel_state_word();
        // Puts the low four bits of the preceding word above the 16 bits of the state word: 0x3
        // and 0x1234 give 0x31234. A zero address gives mode 0.
        r.mode = s ? ((board->ram_word(s - 1) & 0xF) << 16) | (board->ram_word(s) & 0xFFFF) : 0;
    } else {
        r.mode = board->ram_word(51445);
    }
    r.audio_ms = audio->latency_ms();
    // No compositor timing here: refresh and phase stay 0.
    r.other = float(now - r.t_top) - r.msg - r.input - r.emu - r.ffb - r.wait - r.present;
    // Record 0 has no valid interval and is left out.
    if (r.frame > 0) perf_log.push_frame(r);
    if (opt.perf_seconds > 0 && w > opt.perf_seconds) window_state().quit_requested = true;
}
