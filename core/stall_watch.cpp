// The stall watcher: a thread that wakes when the frame loop has not come round for the
// threshold, takes the frame loop's stack and writes it with the call and back-end phase in
// progress, the other threads' stacks and the threads and modules that appeared since the last
// look, into the call log.

#include "core/diagnostics.h"
#include "core/perf.h"
#include "video/call_timer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

// Finds out where the frame loop is stuck by sampling its stack from a second thread. The frame
// loop calls stall_watch_tick each time round, which stores the time and arms a one-shot timer;
// when the loop is late the watcher wakes, lets StallPass decide and writes a sample to the log.
// start_stall_watch must run on the frame loop's own thread, because it records the caller as the
// thread to sample. stop_stall_watch joins the watcher before it releases the timer and the log,
// which both threads share.
constexpr int kStackMax = 48;

// There is no lock: running and last_tick_ms are atomic, the settings are filled in before the
// watcher starts, and the stacks and known sets belong to the watcher alone.
struct StallWatch {
    std::atomic<bool> running{false};
    std::FILE* log = nullptr;
    double stall_ms = 28;
    double watch_start_ms = 0;
    platform::ThreadId frame_thread = 0;
    platform::ThreadId watcher_thread = 0;
    int flags = 0;
    std::uint32_t stall_from = 0;
    std::unique_ptr<platform::OneShotTimer> timer;
    std::thread thread;
    // 0 means no tick yet, which StallPass::decide does not count as a stall.
    std::atomic<double> last_tick_ms{0};
    bool symbols_ready = false;
    std::uint64_t frame_stack[kStackMax] = {};
    std::uint64_t other_stack[kStackMax] = {};
    std::uint64_t census_stack[kStackMax] = {};
    std::set<platform::ThreadId> known_threads;
    std::set<std::pair<std::string, std::uint64_t>> known_modules;
    // The tick's THREADAT list, read at its first call.
    bool threadat_read = false;
    std::vector<int> threadat;
    int thread_ms = 100;
};

StallWatch& watch() {
    static StallWatch w;
    return w;
}

// An answer later than this leaves the stack empty.
constexpr double kSampleTimeoutMs = 50;

// Relaxed order is enough, as the number is used by itself and guards no other data.
std::uint32_t presents() {
    return g_call_timer.presents.load(std::memory_order_relaxed);
}

double since_start_s() {
    return (now_ms() - watch().watch_start_ms) / 1000;
}

// Tries again at the next call if loading failed, since only success sets the flag.
void ensure_symbols() {
    StallWatch& w = watch();
    if (w.symbols_ready) return;
    std::string error;
    w.symbols_ready = platform::stacks_init(&error);
}

void write_stack(const char* header, const std::uint64_t* addresses, int count, int max) {
    std::FILE* f = watch().log;
    std::fprintf(f, "%s\n", header);
    for (int i = 0; i < count && i < max; ++i)
        std::fprintf(f, "      %2d  %s\n", i, platform::symbol_name(addresses[i]).c_str());
}

int sample(platform::ThreadId thread, std::uint64_t* addresses) {
    return platform::sample_thread_stack(thread, addresses, kStackMax, kSampleTimeoutMs);
}

void list_new_threads_and_modules(bool at_start) {
    StallWatch& w = watch();
    for (platform::ThreadId t : platform::list_threads()) {
        // The insert doubles as the test: it fails for a thread already known, so each is logged
        // once.
        if (!w.known_threads.insert(t).second) continue;
        // No start address here: the thread's name stands for it.
        const std::string start = platform::thread_name(t);
        std::fprintf(w.log, "%s thread %5lu  start %s%s\n",
                     at_start ? "   at start:" : "NEW THREAD:", static_cast<unsigned long>(t),
                     start.c_str(),
                     t == w.frame_thread     ? "   (frame loop)"
                     : t == w.watcher_thread ? "   (this watcher)"
                                             : "");
        if (at_start) continue;
        std::fprintf(w.log, "            ...appeared at t %.3f s, frame %u\n", since_start_s(),
                     presents());
        // Flag 0x04 adds up to three stacks, 3 ms apart, to show what a new thread does as it gets
        // going.
        if (!(w.flags & 0x04)) continue;
        ensure_symbols();
        // A thread that has ended stops the sampling; one that is starting up still blocks
        // signals and shows an empty stack.
        for (int i = 0; i < 3 && !platform::thread_name(t).empty(); ++i) {
            const int n = sample(t, w.census_stack);
            write_stack("            ...its stack:", w.census_stack, n, 30);
            platform::sleep_ms(3);
        }
    }
    for (const platform::LoadedModule& m : platform::list_modules()) {
        // The insert comes before the at_start test, so modules present at the start are
        // remembered without being logged. The key includes the base, so a file loaded again at
        // another address counts as new.
        if (!w.known_modules.insert({m.path, m.base}).second || at_start) continue;
        std::fprintf(w.log, "NEW MODULE: %s at t %.3f s, frame %u\n",
                     m.path.empty() ? "?" : m.path.c_str(), since_start_s(), presents());
    }
    std::fflush(w.log);
}

const char* or_none(const char* text) {
    return text && *text ? text : "(none)";
}

void take_sample(double now, int number) {
    StallWatch& w = watch();
    // Call, phase and back end are read before symbols are loaded and the stack is taken, as both
    // take time and the loop may move on meanwhile.
    const char* call = g_call_timer.current_call.load(std::memory_order_relaxed);
    const char* phase = g_call_timer.phase.load(std::memory_order_relaxed);
    const char* backend = g_call_timer.backend_name.load(std::memory_order_relaxed);
    ensure_symbols();
    const int n = sample(w.frame_thread, w.frame_stack);
    char header[512];
    std::snprintf(header, sizeof header,
                  "STALL: frame %u, t %.3f s: the frame loop has not come round for %.1f ms "
                  "(sample %d) | %s call in progress: %s | phase: %s",
                  presents(), since_start_s(), now - w.last_tick_ms.load(), number,
                  backend ? backend : "", or_none(call), or_none(phase));
    write_stack(header, w.frame_stack, n, kStackMax);
    // Other threads are sampled only in the first sample of a stall, because each may take up to
    // kSampleTimeoutMs and would delay the later samples of the frame loop.
    if (number == 1) {
        for (platform::ThreadId t : platform::list_threads()) {
            if (t == w.watcher_thread || t == w.frame_thread) continue;
            const int count = sample(t, w.other_stack);
            char line[256];
            std::snprintf(line, sizeof line,
                          "   other thread %lu (start %s):", static_cast<unsigned long>(t),
                          platform::thread_name(t).c_str());
            write_stack(line, w.other_stack, count, 14);
        }
        list_new_threads_and_modules(false);
    }
    std::fflush(w.log);
}

void stall_watch_thread() {
    StallWatch& w = watch();
    w.watcher_thread = platform::current_thread_id();
    // Flag 0x01 loads the symbols in advance, so the first stall does not have to wait for them.
    if (w.flags & 0x01) ensure_symbols();
    w.known_threads.clear();
    w.known_modules.clear();
    // With flag 0x20 the sets stay empty, so a later census reports every thread and module it
    // finds as new.
    if (!(w.flags & 0x20)) list_new_threads_and_modules(true);
    double last_census = now_ms();
    StallPass pass;
    while (w.running.load()) {
        // Flag 0x08 polls every 2 ms. Otherwise a stall in progress is looked at again after 10
        // ms, and outside a stall the watcher waits for the timer.
        w.timer->wait((w.flags & 0x08) ? 2 : pass.in_stall() ? 10 : -1);
        // Checked again because stop_stall_watch wakes the timer just to end this loop; a sample
        // then would be pointless.
        if (!w.running.load()) break;
        const double now = now_ms();
        if ((w.flags & 0x08) && now - last_census > ((w.flags & 0x04) ? 15 : 250)) {
            list_new_threads_and_modules(false);
            last_census = now;
        }
        if (!pass.decide(now, w.last_tick_ms.load(), w.stall_ms, presents(), w.stall_from))
            continue;
        // The number is one ahead because sampled() counts afterwards. It gets the time from
        // before the sampling, so the spacing runs from start to start.
        take_sample(now, pass.samples() + 1);
        pass.sampled(now);
    }
    w.known_threads.clear();
    w.known_modules.clear();
}

int env_number(const char* name) {
    const char* v = diagnostics_getenv(name);
    return v ? std::atoi(v) : 0;
}

}  // namespace

bool StallPass::decide(double now, double last_tick, double stall_ms, std::uint32_t presents,
                       std::uint32_t stall_from) {
    // The 1.5 ms margin accepts a timer that fires slightly early: with a threshold of 28, a wake
    // at 26.5 counts. Refusing it would send the watcher back to waiting and lose the stall.
    if (!(last_tick > 0 && now - last_tick >= stall_ms - 1.5 && presents >= stall_from)) {
        in_stall_ = false;
        return false;
    }
    in_stall_ = true;
    // The last tick's time identifies the stall. It stays the same while the loop is stuck, and a
    // new value restarts the count, with last_sample_ms_ at 0 so that the first sample is due at
    // once.
    if (last_tick != stall_id_) {
        stall_id_ = last_tick;
        samples_ = 0;
        last_sample_ms_ = 0;
    } else if (samples_ >= 6) {
        // Asleep until the frame loop comes round and stalls anew.
        in_stall_ = false;
        return false;
    }
    // Slightly below the 10 ms wait, so a wake that comes a little early still takes its sample.
    return now - last_sample_ms_ >= 9;
}

void StallPass::sampled(double now) {
    ++samples_;
    last_sample_ms_ = now;
}

// "120,300" gives 120 and 300. Null or empty text gives no entries, but an empty item counts as 0,
// so "120," gives 120 and 0.
std::vector<int> threadat_frames(const char* text) {
    std::vector<int> out;
    if (!text || !*text) return out;
    const char* p = text;
    for (;;) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

void start_stall_watch(const std::string& path, double stall_ms) {
    StallWatch& w = watch();
    // A second start while running is ignored, and an empty path leaves the watch off.
    if (w.running.load() || path.empty()) return;
    w.log = std::fopen(path.c_str(), "ab");
    if (!w.log) return;
    w.stall_ms = stall_ms;
    w.watch_start_ms = now_ms();
    w.frame_thread = platform::current_thread_id();
    // Cleared so that a tick left from an earlier watch cannot look like a stall.
    w.last_tick_ms.store(0);
    std::fprintf(w.log,
                 "== stall watch: stack of the frame loop when a frame takes more than %.0f ms\n",
                 stall_ms);
    std::fflush(w.log);
    w.threadat_read = false;
    w.flags = env_number("STALLWATCH");
    w.stall_from = std::uint32_t(env_number("STALLFROM"));
    w.timer = std::make_unique<platform::OneShotTimer>();
    // Set before the thread starts, since the watcher's loop would end at once if it found it
    // false.
    w.running.store(true);
    std::string error;
    if (!w.timer->valid() || !platform::start_thread(&w.thread, stall_watch_thread, &error)) {
        w.running.store(false);
        w.timer.reset();
        std::fclose(w.log);
        w.log = nullptr;
    }
}

void stall_watch_tick() {
    StallWatch& w = watch();
    if (!w.threadat_read) {
        w.threadat_read = true;
        w.threadat = threadat_frames(diagnostics_getenv("THREADAT"));
        if (const char* ms = diagnostics_getenv("THREADMS")) w.thread_ms = std::atoi(ms);
    }
    const std::uint32_t now_presents = presents();
    // Works without the watch running, as it comes before that test. At a listed frame it starts a
    // thread that only sleeps, which a census can then report as new.
    for (int at : w.threadat) {
        if (std::uint32_t(at) != now_presents) continue;
        const int ms = w.thread_ms;
        std::thread t;
        std::string error;
        // The sleep time is captured by value because the detached thread outlives this call.
        if (platform::start_thread(
                &t, [ms] { platform::sleep_ms(ms); }, &error))
            t.detach();
    }
    if (!w.running.load()) return;
    // The time is stored before the timer is armed, so a watcher woken by it sees this tick and
    // not the one before.
    w.last_tick_ms.store(now_ms());
    // Flag 0x40 leaves the timer unarmed; stalls are then noticed only through the polling of flag
    // 0x08.
    if (!(w.flags & 0x40)) w.timer->arm(w.stall_ms);
}

void stop_stall_watch() {
    StallWatch& w = watch();
    if (!w.running.load()) return;
    // The order is needed: clear the flag, wake the watcher, then join it. Only after the join may
    // the timer and the log go, as the watcher uses both until it ends.
    w.running.store(false);
    w.timer->arm(0);
    if (w.thread.joinable()) w.thread.join();
    w.timer.reset();
    std::fputs("\n", w.log);
    std::fclose(w.log);
    w.log = nullptr;
}
