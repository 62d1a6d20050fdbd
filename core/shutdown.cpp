// The end of a run: the exit reports into "vireva.log", then every part stopped in order and
// the NVRAM saved with the game adjustments.

#include "core/diagnostics.h"
#include "core/host_private.h"
#include "cpu/tms/tms_core.h"
#include "video/call_timer.h"

#include <cstdio>
#include <string>

// Writes the closing reports of a run to a log and then stops its parts one after another.
// exit_reports collects counters from the pacing, the processor core and the sound core, formats
// them and hands each finished text to append_log. That method opens and closes the file for each
// text, so a report already written does not depend on later steps, and a log that cannot be
// opened is skipped silently. shut_down stops the overlay, controls and sound before it saves the
// NVRAM and closes the back end.
void Host::append_log(const std::string& text) const {
    if (std::FILE* f = std::fopen(program_path("vireva.log").c_str(), "a")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

namespace {

// Formats twice: the first pass only measures, the second writes into a string of that size. For
// "%d" with 42, n is 2 and the second pass may use 3 bytes, the last being the string's own
// terminator. A failed measurement gives an empty string. Arguments travel as C varargs, so pass
// c_str() and cast integers to the exact type of the pattern.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(std::size_t(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace

void Host::exit_reports() {
    window_state().game_overlay = nullptr;
    // The performance files.
    const std::string label =
        format("%s %dx, draw distance %d%%, %s%s", backend ? backend->name() : "CPU",
               settings.video.internal_scale, settings.video.draw_distance,
               pacing.refreshes_per_frame > 0 ? "display sync"
               : settings.video.vsync         ? "vsync"
                                              : "no vsync",
               opt.bench ? ", bench" : "");
    perf_log.summary(label.c_str());
    // The vblank log is stopped before its times are written; they go beside the performance file,
    // so "run.csv" gives "run.csv.vblank".
    if (!opt.perf_csv.empty()) {
        stop_vblank_log();
        write_vblank_times(opt.perf_csv + ".vblank");
    }
    // The watcher thread reads g_call_timer, so it has to be joined before the call timer is
    // stopped.
    stop_stall_watch();
    stop_call_timer(g_call_timer);
    const FramePacing& p = pacing;
    const char* version = settings.version.c_str();
    if (board && board->pictures.options.interpolate)
        append_log(board->pictures.exit_lines(version));
    // Measured from the end of the first frame to the end of the last, so N frames span N - 1
    // intervals: 601 frames in 10 s print as 60.00 a second.
    const double t = p.last_frame_end - p.first_frame_end;
    if (p.game_frames > 1 && t > 0) {
        const char* pacing_text =
            p.refreshes_per_frame > 0
                ? (p.clock_paced ? "paced by the clock" : "paced by the buffer swap")
                : (settings.video.vsync ? "vsync" : "no vsync");
        append_log(format(
            "%s pace: %llu game frames in %.1f s = %.2f a second (the machine: %.2f), %llu "
            "pictures; sound: %llu samples at %.0f Hz = %.1f s; display %.2f Hz, display sync %s "
            "(1 game frame per %d refreshes, speed %.3f), %s\n",
            version, static_cast<unsigned long long>(p.game_frames), t,
            double(p.game_frames - 1) / t, board->frame_rate,
            static_cast<unsigned long long>(p.pictures), static_cast<unsigned long long>(p.samples),
            p.sample_rate, p.sample_rate > 0 ? double(p.samples) / p.sample_rate : 0.0,
            p.display_hz, p.refreshes_per_frame > 0 ? "on" : "off", p.refreshes_per_frame, p.speed,
            pacing_text));
    }
    const TmsCore& c = *board->cpu;
    const AdspCore* sound = board->sound_board ? board->sound_board->core.get() : nullptr;
    // The number has to match the wording chosen below: interpreted instructions with
    // interpret_missing, otherwise blocks made. Without a sound board it is 0.
    const std::uint64_t sound_count = !sound                ? 0
                                      : c.interpret_missing ? sound->m_interpreted_in_blocks
                                                            : sound->m_blocks_made;
    if (c.module_bound + c.module_bound_total != 0) {
        // stop_on_missing is tested first and decides the wording when both flags are set.
        const char* kind = c.stop_on_missing     ? "missing in the module"
                           : c.interpret_missing ? "missing in the module (interpreted)"
                                                 : "translated at run time";
        std::string text = format(
            "%s session: %llu blocks %s, %llu taken from the module; sound program: %llu %s",
            version, static_cast<unsigned long long>(c.runtime_missing), kind,
            static_cast<unsigned long long>(c.module_bound + c.module_bound_total),
            static_cast<unsigned long long>(sound_count),
            c.interpret_missing ? "instructions interpreted" : "blocks translated at run time");
        if (c.missing_count > 0) {
            text += "; missing at";
            // The cap of 16 only shortens the list of addresses; the total number of missing
            // blocks is already in the text.
            for (std::uint32_t i = 0; i < c.missing_count && i < 16; ++i)
                text += format(" %06X", c.missing_pcs[i]);
        }
        text += "\n";
        text += link_exit_line();
        if (c.interpret_missing) {
            text += format(
                "%s module checked against the program in memory: %u words of code, %u without "
                "a block of the module",
                version, c.coverage.code_words, c.coverage.missing_words);
            for (std::uint32_t i = 0; i < c.coverage.missing_words && i < 8; ++i)
                text += format(" %06X", c.coverage.first_missing[i]);
            if (c.coverage.changed_words > 0) {
                text += format(
                    "; of the words the settings changed, %u (numbers in tables inside the code, "
                    "or code of a setting the module was not made for):",
                    c.coverage.changed_words);
                for (std::uint32_t i = 0; i < c.coverage.changed_words && i < 8; ++i)
                    text += format(" %06X", c.coverage.first_changed[i]);
            }
            text += "\n";
        }
        append_log(text);
    }
}

// Adjustments are kept per game, so the version is first mapped to its game.
const AdjustmentMap& Host::adjustments() {
    return settings.game(game_of_version(settings.version)).adjustments;
}

void Host::start_outputs() {
    // Mode 0 means no outputs. A failed start is only reported on stderr, and the run goes on.
    if (settings.outputs.mode == 0) return;
    std::string error;
    if (!outputs->start(settings.outputs.mode, settings.outputs.port, settings.outputs.game_name,
                        &error))
        std::fprintf(stderr, "outputs: %s\n", error.c_str());
}

void Host::shut_down() {
    // The callback is emptied before the overlay shuts down, so the back end has nothing left to
    // call into it.
    if (backend) backend->set_overlay_callback(std::function<void()>());
    overlay.shutdown();
    controls->stop_ffb();
    outputs->stop();
    audio->stop();
    if (board->textures.active())
        board->textures.dump_pass(board->texture_ram.data(), board->palette_rgb.data(), true);
    const std::string nv = program_path(settings.nvram);
    // The order matters: prepare_nvram works on the file just saved, and saving second would
    // overwrite the adjustments.
    board->save_nvram(nv);
    prepare_nvram(adjustments(), settings.version, nv);
    if (backend) backend->shutdown();
    backend_started = false;
    devices->release();
    platform::end_timer_resolution(1);
}
