#pragma once
// Call timing: every driver call of the video back ends goes through `timed_call` (or a
// `GlFunction`, which does the same). In performance runs a timed call is measured and counted,
// the slowest one is remembered and each slow call gets a line in an in-memory log, written out
// at exit; the host's stall watcher reads from its own thread which driver call and which
// back-end operation are in progress and how many pictures were presented. Outside performance
// runs a timed call costs one test of `enabled`.

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

/// The record of one timed call, on the caller's stack. `name` is null when the call is not
/// timed.
struct TimedCallRecord {
    const char* name = nullptr;
    double start = 0.0;
    std::uint64_t args[6] = {};
    int count = 0;
};

/// The phase, object and data size of a back-end operation, as saved by the one it encloses.
struct PhaseScope {
    const char* phase;
    std::int64_t object;
    std::int64_t data_bytes;
};

/// The process-wide timing state (one instance, `g_call_timer`). All texts designated here are
/// string literals that live for the whole run; "" stands for none. Only `presents`,
/// `backend_name`, `phase` and `current_call` are read from another thread.
struct CallTimer {
    bool enabled = false;
    double threshold_ms = 2.0;
    std::FILE* log_file = nullptr;
    std::string text;
    double start_ms = 0.0;
    std::atomic<std::uint32_t> presents{0};
    std::atomic<const char*> backend_name{""};
    std::atomic<const char*> phase{""};
    std::atomic<const char*> current_call{""};
    std::int64_t object = 0;
    std::int64_t data_bytes = 0;
    std::uint64_t calls = 0;
    std::uint64_t slow_calls = 0;
    double slowest_ms = 0.0;
    const char* slowest_name = "";

    /// Beyond this size of `text` slow-call lines are dropped (the counts go on).
    static constexpr std::size_t kTextLimit = 16777216;

    /// Counts a slow call and, while the log is open and not full, appends its line.
    void log_slow_call(const char* name, double ms, const std::uint64_t* args, int count);
    /// The completion of a timed call (also when an exception leaves the driver call).
    void finish_call(const TimedCallRecord& record);
    /// Puts a saved phase back.
    void restore_phase(const PhaseScope& saved) {
        phase.store(saved.phase, std::memory_order_relaxed);
        object = saved.object;
        data_bytes = saved.data_bytes;
    }
    /// Back to the state at program start (tests); closes nothing.
    void reset();
};

extern CallTimer g_call_timer;

/// Opens the timer: without a path nothing happens; the log is opened for appending when not
/// yet open (failure leaves the timer off, silently); then the threshold, the start time,
/// `enabled` and the back end's name are set and the heading line is written at once.
void start_call_timer(CallTimer& timer, const std::string& log_path, double threshold_ms,
                      const char* backend_name);
/// Closes the timer at exit: writes the gathered lines in one write and the summary line,
/// closes the file, clears `log_file` and `enabled`. Nothing when no log is open.
void stop_call_timer(CallTimer& timer);

/// Names the back-end operation in progress for as long as it lives, and puts the enclosing
/// operation's phase back on every way out.
class ScopedPhase {
public:
    ScopedPhase(const char* phase, std::int64_t object, std::int64_t data_bytes)
        : saved_{g_call_timer.phase.load(std::memory_order_relaxed), g_call_timer.object,
                 g_call_timer.data_bytes} {
        g_call_timer.phase.store(phase, std::memory_order_relaxed);
        g_call_timer.object = object;
        g_call_timer.data_bytes = data_bytes;
    }
    ~ScopedPhase() { g_call_timer.restore_phase(saved_); }
    ScopedPhase(const ScopedPhase&) = delete;
    ScopedPhase& operator=(const ScopedPhase&) = delete;

private:
    PhaseScope saved_;
};

namespace call_timer_detail {

// Arguments widened as their type says: signed with sign, unsigned and enumerations with zeros,
// bool as 0 or 1, pointers and handles by value.
template <typename T>
std::uint64_t widen(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
        using U = std::make_unsigned_t<std::underlying_type_t<T>>;
        return static_cast<std::uint64_t>(static_cast<U>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
        return 0;
    }
}

struct Finisher {
    const TimedCallRecord& record;
    ~Finisher() { g_call_timer.finish_call(record); }
};

}  // namespace call_timer_detail

/// Calls `function` with `args`, timed under `name` (the driver function's name).
template <typename F, typename... A>
inline decltype(auto) timed_call(const char* name, F function, A... args) {
    if (!g_call_timer.enabled) [[likely]]
        return function(args...);
    TimedCallRecord record;
    record.name = name;
    const std::uint64_t widened[] = {call_timer_detail::widen(args)..., 0};
    record.count = static_cast<int>(sizeof...(A) < 6 ? sizeof...(A) : 6);
    for (int i = 0; i < record.count; ++i) record.args[i] = widened[i];
    g_call_timer.current_call.store(name, std::memory_order_relaxed);
    record.start = platform::clock_ms();
    call_timer_detail::Finisher finisher{record};
    return function(args...);
}

/// The Vulkan back end's timed call: the same steps.
template <typename F, typename... A>
inline decltype(auto) vk_timed_call(const char* name, F function, A... args) {
    return timed_call(name, function, args...);
}

/// One driver function loaded by name: its entry point (null until loaded) and its name,
/// which is also the name it is timed under.
template <typename Signature>
struct GlFunction;

template <typename R, typename... P>
struct GlFunction<R(P...)> {
    using Entry = R (*)(P...);
    Entry entry = nullptr;
    const char* name = "";

    template <typename... A>
    R operator()(A... args) const {
        return timed_call(name, entry, static_cast<P>(args)...);
    }
};
