/*
 * Collects the timings of a measured run in memory and turns them into text. `push_frame` appends
 * each record, refreshes a running median and queues slow records until enough later ones exist
 * for `write_spike` to print the rows around them into `spike_text`. GPU times arrive after their
 * record was stored and are patched in through `find_present`. `summary` works on the stored
 * records and writes the spike log and the CSV. `FpsStats` is independent of that: its `add_`
 * methods sum up a window, `add_present` closes it through `report` after five seconds, and
 * `write_log` puts the gathered lines on disk.
 */
#include "core/perf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// The first records (the start of the run) never count in the statistics.
constexpr std::size_t kSettle = 240;
// Tested before a report is added, so the text can pass these 8 MiB by one report; later spikes
// are still counted but not printed.
constexpr std::size_t kSpikeTextLimit = 0x800000;

void append_format(std::string* text, const char* pattern, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, pattern);
    const int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    // `vsnprintf` returns the length the full text would have had, so it is cut to the 1023
    // characters the buffer really holds; a negative result (a format error) appends nothing.
    if (n > 0) text->append(buffer, std::min<std::size_t>(std::size_t(n), sizeof buffer - 1));
}

// Both parts must hold: 0x204 and 0x214 count as in the race, 0x205 (low digit 5) and 0x004 (bit
// 0x200 clear) do not.
bool in_race(std::uint32_t mode) {
    return (mode & 0xF) == 4 && (mode & 0x200) != 0;
}

}  // namespace

void PerfLog::push_frame(const FramePerf& record) {
    if (!on) return;
    frames.push_back(record);
    const std::size_t n = frames.size();
    if (n < kSettle) return;
    // The window is the last 240 records, refreshed at every 120th record. While the median is
    // still zero it is retried with each record, because the automatic limit would be zero too.
    if (n % 120 == 0 || !(median_ms > 0)) {
        std::vector<float> recent(kSettle);
        for (std::size_t i = 0; i < kSettle; ++i) recent[i] = frames[n - kSettle + i].dt;
        // A partial ordering is enough: it puts the element of rank 120, the upper of the two
        // middle ones, in its sorted place.
        std::nth_element(recent.begin(), recent.begin() + 120, recent.end());
        median_ms = recent[120];
    }
    const double limit = spike_ms > 0 ? spike_ms : 1.5 * median_ms;
    // `n` is a count and `last_spike` an index, so the gap between two noted spikes is at least 8
    // records: after index 300 the next can be 308 (309 - 300 = 9). Slow records in between do not
    // move `last_spike`, so a long slow stretch is noted again every 8 records.
    if (record.dt > limit && n - last_spike > 8) {
        pending_spikes.push_back(n - 1);
        last_spike = n - 1;
        ++spikes_noted;
    }
    // A spike waits here until six records follow it, which are the last rows of its report.
    // Indices are queued in rising order, so looking at the front is enough.
    while (!pending_spikes.empty() && n - 1 >= pending_spikes.front() + 6) {
        write_spike(pending_spikes.front(), limit);
        pending_spikes.erase(pending_spikes.begin());
    }
}

// `index` must name a stored record. The rows run from 8 before it to 6 after it, cut at both ends
// of the list: index 300 prints 292 to 306 and marks 300 with '>'.
void PerfLog::write_spike(std::uint64_t index, double limit) {
    if (spike_log_path.empty() || spike_text.size() > kSpikeTextLimit) return;
    const FramePerf& s = frames[index];
    append_format(&spike_text, "spike: frame %u took %.2f ms (limit %.2f, median %.2f)\n", s.frame,
                  double(s.dt), limit, double(median_ms));
    spike_text +=
        "    frame      dt |   msg input |   emu =  cpu +  dsp + feed |  ffb  wait | present "
        "(swap)   gpu | other | audio quads draws mode  flip clk ran\n";
    // The indices are unsigned; without the test, index 5 would wrap to a huge start instead of 0.
    const std::uint64_t first = index >= 8 ? index - 8 : 0;
    for (std::uint64_t i = first; i <= index + 6 && i < frames.size(); ++i) {
        const FramePerf& r = frames[i];
        append_format(&spike_text,
                      " %c %7u %6.2f | %5.2f %5.2f | %5.2f  %5.2f  %5.2f  %5.2f | %4.2f %5.2f | "
                      "%6.2f  %5.2f %5.2f | %5.2f | %5.0f %5u %5u %5X %4u %3.2g %3u\n",
                      i == index ? '>' : ' ', r.frame, double(r.dt), double(r.msg), double(r.input),
                      double(r.emu), double(r.cpu), double(r.dsp), double(r.feed), double(r.ffb),
                      double(r.wait), double(r.present), double(r.swap), double(r.gpu),
                      double(r.other), double(r.audio_ms), r.quads, r.draws, r.mode & 0xFFFFF,
                      unsigned(r.flips), r.clock_q4 * 0.25, unsigned(r.ran));
    }
    spike_text += "\n";
}

void PerfLog::summary(const char* label) {
    // With 300 records at least 60 remain after the first 240 are dropped, so `m` is never zero in
    // the divisions below.
    if (!on || frames.size() < 300) return;
    const std::size_t m = frames.size() - kSettle;
    std::vector<float> s;
    s.reserve(m);
    for (std::size_t i = kSettle; i < frames.size(); ++i) s.push_back(frames[i].dt);
    std::sort(s.begin(), s.end());
    // The rank is cut to a whole index and held inside the list: with 60 values the median is
    // `s[30]`, and p99 (59.4) and p99.9 (59.94) are both `s[59]`.
    auto at = [&](double q) { return double(s[std::min(std::size_t(double(m) * q), m - 1)]); };
    const double median = at(0.5), p99 = at(0.99), p999 = at(0.999), max = s.back();
    std::size_t over125 = 0, over15 = 0, over2 = 0;
    for (float v : s) {
        // The counts are cumulative: a frame of 2.1 times the median adds to all three.
        over125 += v > 1.25 * median;
        over15 += v > 1.5 * median;
        over2 += v > 2 * median;
    }
    // Display frames per game picture.
    unsigned per_picture[8] = {};
    // `j` counts records up to and including the one with a flip: flips of 0, 0, 1 give one
    // picture in slot 3. Slot 7 takes all longer runs, and records after the last flip are not
    // counted.
    unsigned j = 0;
    for (std::size_t k = kSettle; k < frames.size(); ++k) {
        ++j;
        if (frames[k].flips != 0) {
            ++per_picture[std::min(j, 7u)];
            j = 0;
        }
    }
    // Refreshes per presented frame, and per game picture in the race.
    unsigned refreshes[5] = {}, race_refreshes[8] = {};
    // Leaving the race clears this, so the first flip after re-entry just sets the reference and
    // the time spent outside is not taken for one long picture.
    bool race_flip_seen = false;
    std::uint32_t last_flip_refresh = 0;
    for (std::size_t k = kSettle; k + 1 < frames.size(); ++k) {
        const FramePerf& a = frames[k];
        const FramePerf& b = frames[k + 1];
        // A zero `refresh` is taken as no reading; a difference against it would land in the
        // highest slot.
        if (a.refresh == 0 || b.refresh == 0) continue;
        ++refreshes[std::min<std::uint32_t>(b.refresh - a.refresh, 4)];
        if (!in_race(b.mode)) {
            race_flip_seen = false;
        } else if (b.flips != 0) {
            if (race_flip_seen)
                ++race_refreshes[std::min<std::uint32_t>(b.refresh - last_flip_refresh, 7)];
            race_flip_seen = true;
            last_flip_refresh = b.refresh;
        }
    }
    // Game pictures in the race, and the late ones.
    unsigned race_frames = 0, race_runs[5] = {}, c = 0, late = 0;
    for (std::size_t k = kSettle; k < frames.size(); ++k) {
        const FramePerf& r = frames[k];
        // Added before the race test, so this total covers the whole run after the settling
        // records, not just the race.
        late += r.late;
        if (!in_race(r.mode)) {
            c = 0;
            continue;
        }
        ++race_frames;
        ++c;
        if (r.flips != 0) {
            ++race_runs[std::min(c, 4u)];
            c = 0;
        }
    }
    if (!spike_log_path.empty()) {
        // Append mode keeps the reports of earlier runs; spikes and summary go out in a single
        // write.
        if (std::FILE* f = std::fopen(spike_log_path.c_str(), "ab")) {
            std::string out = spike_text;
            append_format(&out,
                          "== %s: %zu frames | median %.2f ms, p99 %.2f, p99.9 %.2f, max %.2f | "
                          "over 1.25x median: %zu, 1.5x: %zu, 2x: %zu | spikes logged %zu\n",
                          label, m, median, p99, p999, max, over125, over15, over2,
                          std::size_t(spikes_noted));
            out += "   phase avg / max ms:";
            struct Phase {
                const char* name;
                // A pointer to member lets one loop compute the average and peak of each phase; a
                // new phase needs just another table row.
                float FramePerf::*field;
            };
            static constexpr Phase phases[] = {
                {"messages", &FramePerf::msg},  {"input", &FramePerf::input},
                {"main cpu", &FramePerf::cpu},  {"sound dsp", &FramePerf::dsp},
                {"gpu feed", &FramePerf::feed}, {"ffb/outputs", &FramePerf::ffb},
                {"wait", &FramePerf::wait},     {"present", &FramePerf::present},
                {"other", &FramePerf::other},
            };
            for (const Phase& p : phases) {
                double sum = 0, peak = 0;
                for (std::size_t k = kSettle; k < frames.size(); ++k) {
                    sum += frames[k].*p.field;
                    peak = std::max(peak, double(frames[k].*p.field));
                }
                append_format(&out, " %s %.2f/%.2f |", p.name, sum / double(m), peak);
            }
            append_format(&out,
                          "\n   display frames per game picture: 1:%u 2:%u 3:%u 4:%u 5:%u 6:%u "
                          "7+:%u\n",
                          per_picture[1], per_picture[2], per_picture[3], per_picture[4],
                          per_picture[5], per_picture[6], per_picture[7]);
            append_format(&out,
                          "   in the race (%u frames): 1:%u 2:%u 3:%u 4+:%u | game pictures late "
                          "for lack of host time: %u\n",
                          race_frames, race_runs[1], race_runs[2], race_runs[3], race_runs[4],
                          late);
            if (boot_frames != 0)
                append_format(&out,
                              "   fast boot: %d frames in %.2f s (%.2f ms per frame, behind the "
                              "loading picture)\n",
                              boot_frames, boot_ms / 1000, boot_ms / boot_frames);
            append_format(&out,
                          "   on the display: refreshes per presented frame 0:%u 1:%u 2:%u 3:%u "
                          "4+:%u | refreshes per game picture in the race 1:%u 2:%u 3:%u 4:%u "
                          "5:%u 6+:%u\n\n",
                          refreshes[0], refreshes[1], refreshes[2], refreshes[3], refreshes[4],
                          race_refreshes[1], race_refreshes[2], race_refreshes[3],
                          race_refreshes[4], race_refreshes[5],
                          race_refreshes[6] + race_refreshes[7]);
            std::fwrite(out.data(), 1, out.size(), f);
            std::fclose(f);
        }
    }
    if (!csv_path.empty()) {
        // Unlike the log, the CSV is replaced on each run, and it holds the first 240 records too.
        // The heading and the format below must keep the same 36 columns in the same order; `mode`
        // is hexadecimal.
        if (std::FILE* f = std::fopen(csv_path.c_str(), "wb")) {
            std::fputs(
                "frame,dt,msg,input,emu,cpu,dsp,feed,ffb,wait,present,swap,gpu,other,audio_ms,"
                "quads,draws,mode,flips,clock_q4,ran,late,refresh,phase,g_poly,g_shadow,g_overlay,"
                "g_latch,g_present,g_upload,t_top,t_emu,t_present,t_swap0,t_swap1,t_gpu_done\n",
                f);
            for (const FramePerf& r : frames)
                std::fprintf(f,
                             "%u,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                             "%.1f,%u,%u,%X,%u,%u,%u,%u,%u,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                             "%.3f,%.3f,%.3f,%.3f,%.3f\n",
                             r.frame, double(r.dt), double(r.msg), double(r.input), double(r.emu),
                             double(r.cpu), double(r.dsp), double(r.feed), double(r.ffb),
                             double(r.wait), double(r.present), double(r.swap), double(r.gpu),
                             double(r.other), double(r.audio_ms), r.quads, r.draws, r.mode,
                             unsigned(r.flips), unsigned(r.clock_q4), unsigned(r.ran),
                             unsigned(r.late), r.refresh, double(r.phase), double(r.g_poly),
                             double(r.g_shadow), double(r.g_overlay), double(r.g_latch),
                             double(r.g_present), double(r.g_upload), r.t_top, r.t_emu, r.t_present,
                             r.t_swap0, r.t_swap1, r.t_gpu_done);
            std::fclose(f);
        }
    }
}

// Searches from the newest record back, and gives null when the present is not among the last 32,
// in which case the late result is dropped. The pointer goes into `frames`, so it is valid only
// until the next `push_frame` can move the storage.
FramePerf* PerfLog::find_present(std::uint32_t present_id) {
    const std::size_t n = frames.size();
    for (std::size_t k = 0; k < 32 && k < n; ++k)
        if (frames[n - 1 - k].present_id == present_id) return &frames[n - 1 - k];
    return nullptr;
}

void PerfLog::gpu_done(std::uint32_t present_id, double ms) {
    if (FramePerf* r = find_present(present_id)) r->t_gpu_done = ms;
}

void PerfLog::gpu_frame(std::uint32_t present_id, const double ms[6]) {
    FramePerf* r = find_present(present_id);
    if (!r) return;
    // The order of this list decides which of the six values belongs to which field. Records whose
    // result never arrives keep -1 there, which tells them from a measured zero.
    float* categories[6] = {&r->g_poly,  &r->g_shadow,  &r->g_overlay,
                            &r->g_latch, &r->g_present, &r->g_upload};
    double sum = 0;
    for (int i = 0; i < 6; ++i) {
        *categories[i] = float(ms[i]);
        sum += ms[i];
    }
    r->gpu = float(sum);
}

void FpsStats::add_frame(double emu_ms, double feed_ms, std::uint64_t draw_count,
                         std::uint64_t quad_count, double cpu_ms, double dsp_ms) {
    if (!on) return;
    emu_sum += emu_ms;
    feed_sum += feed_ms;
    draws += draw_count;
    quads += quad_count;
    cpu_sum += cpu_ms;
    dsp_sum += dsp_ms;
    ++frames;
    // Kept for `add_present`, which names it in the note on a slow interval; it is the value of
    // the latest `add_frame` call.
    last_emu = float(emu_ms);
}

void FpsStats::add_gpu(double ms) {
    // Negative times are left out of both sum and count, so they cannot pull the average down.
    if (!on || ms < 0) return;
    gpu_sum += ms;
    ++gpu_count;
}

void FpsStats::add_present(double present_ms) {
    if (!on) return;
    const double now = now_ms();
    // The first present has nothing to measure against and just sets `last_present`.
    if (last_present > 0) {
        const float interval = float(now - last_present);
        intervals.push_back(interval);
        // Six notes at most keep the line of a window with many slow frames short.
        if (interval > 24 && slow_notes.size() < 6) {
            append_format(&slow_notes, "[%.1f ms: emu %.1f present %.1f]", double(interval),
                          double(last_emu), present_ms);
            slow_notes += ' ';
        }
        max_interval = std::max(max_interval, interval);
    }
    present_sum += present_ms;
    ++presents;
    last_present = now;
    if (now - window_start > 5000) report(now);
}

void FpsStats::report(double now) {
    // Reached when the first present finds the window start still at 0. The window starts now, and
    // the sums already taken stay for its first line.
    if (intervals.empty()) {
        window_start = now;
        return;
    }
    std::vector<float> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    double total = 0;
    for (float v : sorted) total += v;
    // The slowest hundredth and thousandth, but at least one interval each: 300 intervals give 3
    // and 1. Three intervals adding up to 60 ms average 20, shown as a 1% low of 50 fps.
    const std::size_t b = std::max<std::size_t>(1, n / 100), c = std::max<std::size_t>(1, n / 1000);
    double l1 = 0, l01 = 0;
    for (std::size_t i = 0; i < b; ++i) l1 += sorted[n - 1 - i];
    for (std::size_t i = 0; i < c; ++i) l01 += sorted[n - 1 - i];
    const double f = frames > 0 ? frames : 0;
    auto per_frame = [f](double v) { return f > 0 ? v / f : 0.0; };
    char text[512];
    // The rate comes from the intervals themselves: 300 of them adding up to 5000 ms give 60 fps.
    // A GPU time of -1 means that no result came in during the window.
    std::snprintf(text, sizeof text,
                  "fps %.1f | frame avg %.2f ms max %.2f | 1%% low %.1f fps 0.1%% low %.1f fps | "
                  "emu %.2f ms (cpu %.2f dsp %.2f gpu feed %.2f) present %.2f ms | gpu %.2f ms | "
                  "draws/frame %.1f quads/frame %.0f",
                  double(n) * 1000 / total, total / double(n), double(max_interval),
                  1000 / (l1 / double(b)), 1000 / (l01 / double(c)), per_frame(emu_sum),
                  per_frame(cpu_sum), per_frame(dsp_sum), per_frame(feed_sum),
                  presents > 0 ? present_sum / presents : 0.0,
                  gpu_count > 0 ? gpu_sum / gpu_count : -1.0, per_frame(double(draws)),
                  per_frame(double(quads)));
    line_ = text;
    if (!slow_notes.empty()) {
        line_ += " | slow frames: " + slow_notes;
        slow_notes.clear();
    }
    if (!log_path.empty()) log_text += line_ + "\n";
    intervals.clear();
    // `last_present` is not reset with these, so the interval that spans the report counts in the
    // next window.
    gpu_sum = emu_sum = feed_sum = present_sum = cpu_sum = dsp_sum = 0;
    gpu_count = frames = presents = 0;
    draws = quads = 0;
    max_interval = 0;
    window_start = now;
}

void FpsStats::write_log() const {
    if (log_path.empty() || log_text.empty()) return;
    if (std::FILE* f = std::fopen(log_path.c_str(), "ab")) {
        std::fwrite(log_text.data(), 1, log_text.size(), f);
        std::fclose(f);
    }
}
