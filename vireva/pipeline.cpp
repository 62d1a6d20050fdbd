// The production pipeline: the recompiler, the compilers in parallel and the link, each a child
// process in its own process group with its output in a log of the work folder.

#include "platform/platform.h"
#include "vireva/module_search.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr const char* kTitle = "Virevailing the game from your ROMs\n";
constexpr const char* kTriple = "x86_64-linux-gnu";
constexpr std::size_t kLogQuote = 400;

bool same_name(const std::string& entry, const std::string& name) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(entry[i])) !=
            std::toupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

/// The host's environment with `set` replacing entries of the same names (compared without
/// regard to case, as the tools' own platforms do), appended in order.
std::vector<std::string> make_environment(
    const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (const std::string& e : platform::current_environment()) {
        const bool replaced = std::any_of(set.begin(), set.end(),
                                          [&](const auto& v) { return same_name(e, v.first); });
        if (!replaced) env.push_back(e);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

std::string first_of_file(const std::string& path, std::size_t n) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!platform::read_file(path, &bytes, &error, std::uint64_t(1) << 30)) return "";
    return std::string(bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

constexpr const char* kNoSpace = "No space left on device";

/// Why a tool that ended with `code` failed for a cause that passes (the disk full, the tool
/// killed), or "" for a failure of its own. `silent_is_full`: a tool that writes a message on
/// every failure of its own (the compiler) and wrote none could not write.
std::string passing_cause(int code, const std::string& log, bool silent_is_full) {
    if (code >= 128) return "was ended by signal " + std::to_string(code - 128);
    if (log.find(kNoSpace) != std::string::npos || (silent_is_full && log.empty()))
        return "failed: the disk is full";
    return "";
}

/// The state of one run: the children that run and whether the user gave up.
class Run {
public:
    Run(const PipelineCallbacks& callbacks, std::string work)
        : callbacks_(callbacks), work_(std::move(work)) {}

    void status(const std::string& text) const {
        if (callbacks_.status) callbacks_.status(text);
    }

    /// The child, or null with `error` set.
    std::unique_ptr<platform::Process> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env,
                                             const std::string& log, std::string& error) {
        auto p = std::make_unique<platform::Process>();
        if (!p->start(argv, env, work_, work_ + "/" + log, &error)) return nullptr;
        return p;
    }

    /// Ends every running child with everything it started, then gives them time to go.
    void stop_children(const std::vector<platform::Process*>& running) {
        for (platform::Process* p : running) {
            if (p) p->kill_group();
        }
        platform::sleep_ms(200);
    }

    /// True when the user gives up now or gave up during a wait.
    bool asks_to_stop() {
        if (!given_up_ && callbacks_.pump && !callbacks_.pump()) given_up_ = true;
        return given_up_;
    }

    /// Waits for one child in 50 ms steps, pumping between them; true when it ended with 0 and
    /// the user did not give up.
    bool wait(platform::Process& p) {
        while (!p.wait(50)) {
            if (given_up_) continue;
            if (asks_to_stop()) stop_children({&p});
        }
        return p.exit_code() == 0 && !given_up_;
    }

    /// After a wait or a time-out: when the user gave up, ends the children, removes the work
    /// folder and says so.
    bool cancelled(const std::vector<platform::Process*>& running, std::string& message) {
        if (!asks_to_stop()) return false;
        stop_children(running);
        platform::remove_tree(work_);
        message = "given up";
        return true;
    }

private:
    const PipelineCallbacks& callbacks_;
    std::string work_;
    bool given_up_ = false;
};

}  // namespace

std::int32_t recompile_module(const ModuleTools& tools, const std::string& rom_zip,
                              const std::string& version, std::int32_t pace_mode,
                              const std::string& keep_path, const std::string& work_folder,
                              const std::string& compiler_cache, const PipelineCallbacks& callbacks,
                              std::string& message) {
    auto fail = [&](const std::string& text) {
        message = text + " (see " + work_folder + ")";
        return 2;
    };
    // A cause that passes: nothing is kept, and the next start tries again.
    auto passing = [&](const std::string& text) {
        platform::remove_tree(work_folder);
        message = text;
        return 3;
    };
    std::string error;
    auto start_failed = [&](const std::string& text) {
        if (error.find(kNoSpace) != std::string::npos) return passing(text + ": the disk is full");
        return fail(text);
    };
    platform::remove_tree(work_folder);
    if (!platform::make_directories(work_folder, &error)) return passing(error);
    Run run(callbacks, work_folder);

    const int processors = std::max(1, platform::processor_count());
    const std::size_t parallel = processors > 2 ? static_cast<std::size_t>(processors - 1) : 1;
    const int parts = std::clamp(processors, 8, 24);
    run.status(std::string(kTitle) + "reading the program");

    const char* play = std::getenv("VELTO_VIREVA_PLAY");
    const bool autoplay = play && play[0] == '1';
    std::vector<std::pair<std::string, std::string>> vars = {
        {"DEFAULT_NV", "1"},
        {"NORASTER", "1"},
        {"STEADY", std::to_string(pace_mode)},
        {"VIREVA_OUT", work_folder + "/p"},
        {"VIREVA_NAME", version},
        {"VIREVA_PARTS", std::to_string(parts)},
        {"VIREVA_ARVO_PARTS", "2"},
    };
    if (autoplay) vars.emplace_back("AUTOPILOT", "1");
    std::vector<std::string> argv = {
        tools.recompiler,          "--rom", rom_zip, "--ver", version, "--frames",
        autoplay ? "4000" : "1200"};
    if (autoplay) argv.push_back("--autoplay");

    auto recompiler = run.start(argv, make_environment(vars), "recompile.log", error);
    if (!recompiler) return start_failed("the recompiler could not be started");
    if (!run.wait(*recompiler)) {
        if (run.cancelled({}, message)) return 1;
        const std::string cause = passing_cause(
            recompiler->exit_code(), first_of_file(work_folder + "/recompile.log", 1 << 16), false);
        if (!cause.empty()) return passing("the recompiler " + cause);
        return fail("the recompiler failed");
    }

    std::vector<std::string> sources = platform::list_files(work_folder, "p_", ".cpp");
    if (sources.empty()) return fail("the recompiler wrote nothing");
    sources.push_back(tools.sources + "/compat/velto_rc_module.cpp");

    const std::vector<std::string> compiler_env = make_environment({
        {"ZIG_GLOBAL_CACHE_DIR", compiler_cache},
        {"ZIG_LOCAL_CACHE_DIR", work_folder + "/zig-local"},
    });
    std::vector<std::string> objects;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        objects.push_back(work_folder + "/o_" + std::to_string(n) + ".o");
    }
    std::vector<std::unique_ptr<platform::Process>> running(sources.size());
    std::size_t next = 0, finished = 0, active = 0;
    auto active_list = [&] {
        std::vector<platform::Process*> list;
        for (auto& p : running) {
            if (p && p->running()) list.push_back(p.get());
        }
        return list;
    };
    while (finished < sources.size()) {
        while (next < sources.size() && active < parallel) {
            const std::string log = "cc_" + std::to_string(next) + ".log";
            running[next] = run.start({tools.compiler, "c++", "-c", "-O2", "-target", kTriple,
                                       "-std=c++20", "-Wno-invalid-offsetof", "-fno-sanitize=all",
                                       "-I", tools.sources, "-o", objects[next], sources[next]},
                                      compiler_env, log, error);
            if (!running[next]) {
                run.stop_children(active_list());
                return start_failed("the compiler could not be started");
            }
            ++next;
            ++active;
        }
        char text[160];
        std::snprintf(text, sizeof text, "%scompiling, %zu of %zu", kTitle, finished,
                      sources.size());
        run.status(text);
        std::vector<platform::Process*> all;
        for (auto& p : running) all.push_back(p.get());
        const int ended = platform::wait_any(all, 50);
        if (ended < 0) {
            if (run.cancelled(active_list(), message)) return 1;
            continue;
        }
        platform::Process& p = *running[static_cast<std::size_t>(ended)];
        const int code = p.exit_code();
        running[static_cast<std::size_t>(ended)].reset();
        --active;
        if (code != 0) {
            run.stop_children(active_list());
            const std::string log = work_folder + "/cc_" + std::to_string(ended) + ".log";
            const std::string& source = sources[static_cast<std::size_t>(ended)];
            const std::string quote = first_of_file(log, kLogQuote);
            const std::string cause = passing_cause(code, quote, true);
            if (!cause.empty()) return passing("compiling " + source + " " + cause);
            return fail("compiling " + source + " failed: " + quote);
        }
        ++finished;
    }

    run.status(std::string(kTitle) + "linking");
    const std::string linked = work_folder + "/module.so";
    std::vector<std::string> link = {tools.compiler, "c++", "-shared", "-target",
                                     kTriple,        "-o",  linked};
    link.insert(link.end(), objects.begin(), objects.end());
    auto linker = run.start(link, compiler_env, "link.log", error);
    if (!linker) return start_failed("the linker could not be started");
    if (!run.wait(*linker)) {
        if (run.cancelled({}, message)) return 1;
        const std::string quote = first_of_file(work_folder + "/link.log", kLogQuote);
        const std::string cause = passing_cause(linker->exit_code(), quote, true);
        if (!cause.empty()) return passing("linking " + cause);
        return fail("linking failed: " + quote);
    }
    if (!platform::move_file(linked, keep_path, &error)) {
        if (error == kNoSpace) return passing("the module could not be kept: the disk is full");
        return fail("the module could not be kept at " + keep_path + " (" + error + ")");
    }
    platform::remove_tree(work_folder);
    message = "made " + keep_path;
    return 0;
}
