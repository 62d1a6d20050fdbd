#pragma once
// The records of a performance run ("--perf"): a `FramePerf` per presenting iteration, kept in
// memory by `PerfLog` (spike reports, the exit summary, the per-frame CSV) and the rolling
// five-second line of `FpsStats`. Nothing is written while the game runs: the files are written
// at exit, so a crash loses them, but the measured run does no file output of its own.

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

/// Milliseconds of the one clock of the frame loop and every performance tool.
inline double now_ms() {
    return platform::clock_ms();
}

/// One presenting iteration of the frame loop; times in milliseconds of `now_ms`.
struct FramePerf {
    std::uint32_t frame = 0;
    float dt = 0, msg = 0, input = 0, emu = 0, cpu = 0, dsp = 0, feed = 0, ffb = 0, wait = 0;
    float present = 0, swap = 0, gpu = 0;
    double t_top = 0, t_emu = 0, t_present = 0, t_swap0 = 0, t_swap1 = 0, t_gpu_done = 0;
    std::uint32_t present_id = 0;
    float g_poly = -1, g_shadow = -1, g_overlay = -1, g_latch = -1, g_present = -1, g_upload = -1;
    float other = 0;
    float audio_ms = 0;
    std::uint32_t quads = 0, draws = 0, mode = 0;
    std::uint8_t flips = 0, clock_q4 = 4, ran = 0, late = 0;
    std::uint32_t refresh = 0;
    float phase = 0;
};

class PerfLog {
public:
    bool on = false;
    double spike_ms = 0;  ///< 0: 1.5 x the median
    std::string spike_log_path;
    std::string csv_path;
    int boot_frames = 0;
    double boot_ms = 0;
    std::string spike_text;
    std::vector<FramePerf> frames;
    std::vector<std::uint64_t> pending_spikes;
    std::uint64_t last_spike = 0;
    std::uint64_t spikes_noted = 0;
    float median_ms = 0;

    /// Stores a record, keeps the median of the recent `dt` and notes and reports spikes.
    void push_frame(const FramePerf& record);
    /// Appends the report of the spike at record `index` (the rows around it).
    void write_spike(std::uint64_t index, double limit);
    /// The exit summary into the spike log and the CSV file; nothing below 300 records.
    void summary(const char* label);
    /// The late GPU results: each sets the stored record of its present among the last 32.
    void gpu_done(std::uint32_t present_id, double ms);
    void gpu_frame(std::uint32_t present_id, const double ms[6]);

private:
    FramePerf* find_present(std::uint32_t present_id);
};

class FpsStats {
public:
    bool on = false;
    std::string log_path;
    std::string log_text;
    double last_present = 0, window_start = 0;
    double gpu_sum = 0;
    int gpu_count = 0;
    double emu_sum = 0, feed_sum = 0, present_sum = 0, cpu_sum = 0, dsp_sum = 0;
    std::uint64_t draws = 0, quads = 0;
    int frames = 0, presents = 0;
    float max_interval = 0;
    float last_emu = 0;
    std::string slow_notes;
    std::vector<float> intervals;

    void add_frame(double emu_ms, double feed_ms, std::uint64_t draws, std::uint64_t quads,
                   double cpu_ms, double dsp_ms);
    void add_gpu(double ms);
    void add_present(double present_ms);
    void report(double now);
    std::string line() const { return line_; }
    /// At exit: the collected lines appended to the log in one write.
    void write_log() const;

private:
    std::string line_;
};
