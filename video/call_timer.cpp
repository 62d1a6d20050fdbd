/*
 * Measures driver calls and keeps a log of the slow ones. start_call_timer opens the log and sets
 * `enabled`; from then on finish_call runs at the end of each timed call, updates the totals and
 * hands calls at or over the threshold to log_slow_call. Their lines gather in `text`, so no file
 * is written while the run goes on, and stop_call_timer writes them out with the summary. The
 * totals have no lock; the atomics serve the reading thread.
 */
#include "video/call_timer.h"

#include "platform/platform.h"

#include <cstring>

CallTimer g_call_timer;

void CallTimer::log_slow_call(const char* name, double ms, const std::uint64_t* args, int count) {
    ++slow_calls;
    if (!log_file || text.size() > kTextLimit) return;
    char line[400];
    // The time of the call's start, in seconds since the timer was started: with now at 5250 ms, a
    // 50 ms call and a start at 1000 ms this gives 4.2.
    const double t = (platform::clock_ms() - ms - start_ms) / 1000.0;
    int n = std::snprintf(line, sizeof line,
                          "frame %6u  t %8.3f s  %-28s %7.2f ms  phase %-10s object %lld  data "
                          "%lld bytes  args(",
                          presents.load(std::memory_order_relaxed), t, name, ms,
                          phase.load(std::memory_order_relaxed), static_cast<long long>(object),
                          static_cast<long long>(data_bytes));
    if (n < 0) return;
    // snprintf returns the length the text would have had, so a cut line is limited to the 399
    // characters really stored.
    std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
    // An argument takes at most 18 characters (comma, blank, 16 hex digits), so one begun below
    // 360 fits whole.
    for (int i = 0; i < count && used < 360; ++i) {
        n = std::snprintf(line + used, sizeof line - used, i == 0 ? "%llX" : ", %llX",
                          static_cast<unsigned long long>(args[i]));
        if (n < 0) break;
        used = std::min(used + static_cast<std::size_t>(n), sizeof line - 1);
    }
    text.append(line, used);
    text += ")\n";
}

void CallTimer::finish_call(const TimedCallRecord& record) {
    if (!record.name) return;
    const double ms = platform::clock_ms() - record.start;
    current_call.store("", std::memory_order_relaxed);
    ++calls;
    if (ms > slowest_ms) {
        slowest_ms = ms;
        slowest_name = record.name;
    }
    if (ms >= threshold_ms) log_slow_call(record.name, ms, record.args, record.count);
}

void CallTimer::reset() {
    enabled = false;
    threshold_ms = 2.0;
    log_file = nullptr;
    text.clear();
    start_ms = 0.0;
    presents.store(0);
    backend_name.store("");
    phase.store("");
    current_call.store("");
    object = 0;
    data_bytes = 0;
    calls = 0;
    slow_calls = 0;
    slowest_ms = 0.0;
    slowest_name = "";
}

void start_call_timer(CallTimer& timer, const std::string& log_path, double threshold_ms,
                      const char* backend_name) {
    if (log_path.empty()) return;
    // A second start keeps the open file and adds another heading; the totals run on.
    if (!timer.log_file) {
        timer.log_file = std::fopen(log_path.c_str(), "ab");
        if (!timer.log_file) return;
    }
    timer.threshold_ms = threshold_ms;
    timer.start_ms = platform::clock_ms();
    timer.enabled = true;
    timer.backend_name.store(backend_name ? backend_name : "", std::memory_order_seq_cst);
    std::fprintf(timer.log_file, "== %s calls of %.1f ms and more\n", timer.backend_name.load(),
                 threshold_ms);
    std::fflush(timer.log_file);
    if (timer.text.capacity() < 1048576) timer.text.reserve(1048576);
}

void stop_call_timer(CallTimer& timer) {
    if (!timer.log_file) return;
    if (!timer.text.empty()) std::fwrite(timer.text.data(), 1, timer.text.size(), timer.log_file);
    timer.text.clear();
    std::fprintf(timer.log_file, "== %llu calls timed, %llu of them slow; slowest: %s %.2f ms\n\n",
                 static_cast<unsigned long long>(timer.calls),
                 static_cast<unsigned long long>(timer.slow_calls), timer.slowest_name,
                 timer.slowest_ms);
    std::fclose(timer.log_file);
    timer.log_file = nullptr;
    timer.enabled = false;
}
