// The environment seam, the desktop shortcut, and the vertical-blank logger and wait.

#include "core/diagnostics.h"

#include "core/perf.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Built on first use, so it is ready even for a caller that runs during static initialisation.
std::mutex& environment_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& environment_override() {
    static std::map<std::string, std::string> values;
    return values;
}

}  // namespace

// Once a test has set values, a name missing from them reads as unset; the real environment is not
// asked. A returned override pointer lasts only until the next set_diagnostics_environment().
const char* diagnostics_getenv(const char* name) {
    std::lock_guard<std::mutex> lock(environment_mutex());
    std::map<std::string, std::string>& values = environment_override();
    if (values.empty()) return std::getenv(name);
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
}

void set_diagnostics_environment(std::map<std::string, std::string> values) {
    std::lock_guard<std::mutex> lock(environment_mutex());
    environment_override() = std::move(values);
}

// ---------------------------------------------------------------------------------------------
// Desktop shortcut

std::string starter_name(const std::string& title) {
    std::string out;
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 127 can be.
    for (char c : title) out += c == ' ' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool desktop_folder_exists() {
    std::string folder;
    return platform::known_folder(platform::KnownFolder::desktop, &folder);
}

bool create_desktop_shortcut(const std::string& title, int app_id, std::string* error) {
    std::string target = platform::program_folder();
    if (!target.empty() && target.back() != '/') target += '/';
    const std::string candidate = target + starter_name(title);
    // Emptied to mean that no starter is chosen yet; without an app id or an executable starter,
    // the link goes to the host itself.
    target.clear();
    if (app_id != 0 && platform::is_executable(candidate)) target = candidate;
    if (target.empty()) target = platform::executable_path();
    platform::ShortcutDesc desc;
    if (!platform::known_folder(platform::KnownFolder::desktop, &desc.folder)) {
        if (error) *error = "there is no desktop folder";
        return false;
    }
    desc.title = title;
    desc.target = target;
    const std::size_t slash = target.find_last_of('/');
    desc.working_dir = slash == std::string::npos ? target : target.substr(0, slash);
    // The icon is a picture named after the target, such as "velto-tundel.png" beside
    // "velto-tundel". Without one, desc.icon stays as it was built.
    if (platform::file_exists(target + ".png")) desc.icon = target + ".png";
    return platform::create_shortcut(desc, error);
}

// ---------------------------------------------------------------------------------------------
// Vertical blank

namespace {

// The mutex guards times alone, which the logger thread appends to while a writer may copy it.
// running is atomic because the thread polls it without the lock.
struct VblankLog {
    std::atomic<bool> running{false};
    bool started = false;
    std::mutex mutex;
    std::vector<double> times;
    std::thread thread;
};

VblankLog& vblank_log() {
    static VblankLog log;
    return log;
}

VblankWaitState& wait_state() {
    static VblankWaitState state;
    return state;
}

}  // namespace

bool start_vblank_log() {
    VblankLog& log = vblank_log();
    if (log.running.load()) return true;
    if (!platform::vblank_open()) return false;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // Room for about 18 minutes at 60 Hz before an append has to move the list.
        log.times.reserve(65536);
    }
    // Set before the thread starts, or its loop could find false and end at once; a failed start
    // has to take it back below.
    log.running.store(true);
    std::string error;
    const bool ok = platform::start_thread(
        &log.thread,
        [&log] {
            while (log.running.load()) {
                if (platform::vblank_wait()) {
                    // Stamped before taking the lock, so that waiting for a writer does not shift
                    // the time.
                    const double t = now_ms();
                    std::lock_guard<std::mutex> lock(log.mutex);
                    log.times.push_back(t);
                } else {
                    // A failed wait may return at once; the pause keeps the loop from spinning.
                    platform::sleep_ms(1);
                }
            }
        },
        &error);
    if (!ok) {
        log.running.store(false);
        return false;
    }
    log.started = true;
    return true;
}

void stop_vblank_log() {
    VblankLog& log = vblank_log();
    // The exchange lets just one caller go on to the join. The times and started stay, so the log
    // can still be written afterwards, and a later start appends to it.
    if (!log.running.exchange(false)) return;
    if (log.thread.joinable()) log.thread.join();
}

void write_vblank_times(const std::string& path) {
    VblankLog& log = vblank_log();
    // A logger that never ran leaves no file (an empty one would read as a display that never
    // refreshed).
    if (!log.started) return;
    // The copy keeps the lock short: the logger is not held up while the file is written.
    std::vector<double> copy;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        copy = log.times;
    }
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        for (double t : copy) std::fprintf(f, "%.3f\n", t);
        std::fclose(f);
    }
}

// The display is opened on the first call only, and a failure is remembered: later calls return
// false at once without trying again. The state has no lock, so calls belong on one thread.
bool wait_vblank() {
    VblankWaitState& s = wait_state();
    if (!s.tried) {
        s.tried = true;
        s.ready = platform::vblank_open();
    }
    return s.ready && platform::vblank_wait();
}

const VblankWaitState& vblank_wait_state() {
    return wait_state();
}
