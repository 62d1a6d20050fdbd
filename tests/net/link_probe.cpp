// link_probe: one linked cabinet in a process of its own, for the tests that run two to four of
// them. It drives its port as the game of --type does for --cycles judged cycles and exits 0
// when all but one in twenty judged reads found a new message of every other cabinet (with
// --lenient: when it ran its cycles at all), else 1; 2 when the link could not be made. A
// cabinet process that a loaded machine holds back past the framesync wait (a quarter second)
// misses a cycle; the cabinets on threads of one process are held to every cycle.
//
//   link_probe --type T --cabinet C --cabinets N --port P [--port-file F] [--log-folder D]
//              [--cycles K] [--lenient]
//
// Cabinet 1 hosts on P (0: a free port, written into F); the others join 127.0.0.1:P.

#include "platform/platform.h"
#include "tests/kit/net/link_driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* option(int argc, char** argv, const char* name, const char* fallback) {
    for (int k = 1; k + 1 < argc; ++k)
        if (std::strcmp(argv[k], name) == 0) return argv[k + 1];
    return fallback;
}

bool flag(int argc, char** argv, const char* name) {
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], name) == 0) return true;
    return false;
}

using Clock = std::chrono::steady_clock;

// Waits for the link, then for the idle messages of all others (see kit::meet).
bool meet_others(kit::LinkCabinet& c, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool declared = false;
    while (Clock::now() < end) {
        c.comm.poll();
        const bool linked = c.cabinet == 1
                                ? c.comm.connection_count() == std::size_t(c.cabinets - 1)
                                : c.comm.host_cabinet != 0;
        if (linked && !declared) {
            c.declare();
            declared = true;
        }
        if (declared) {
            c.comm.data_r();
            bool all = true;
            for (int k = 1; k <= c.cabinets; ++k)
                all = all && (k == c.cabinet || c.comm.arrived[k - 1]);
            if (all) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int type = std::atoi(option(argc, argv, "--type", "2"));
    const int cabinet = std::atoi(option(argc, argv, "--cabinet", "1"));
    const int cabinets = std::atoi(option(argc, argv, "--cabinets", "2"));
    const std::uint32_t port = std::uint32_t(std::atoi(option(argc, argv, "--port", "0")));
    const std::string port_file = option(argc, argv, "--port-file", "");
    const std::string folder = option(argc, argv, "--log-folder", "");
    const bool lenient = flag(argc, argv, "--lenient");
    if (!folder.empty()) platform::set_program_folder(folder);

    kit::LinkCabinet c(type, cabinet, cabinets);
    c.judged = std::atoi(option(argc, argv, "--cycles", "200"));
    std::string error;
    if (!c.start(port, &error)) {
        std::fprintf(stderr, "link_probe: %s\n", error.c_str());
        return 2;
    }
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%u\n", c.comm.port());
            std::fclose(f);
            std::rename(tmp.c_str(), port_file.c_str());
        }
    }
    if (!meet_others(c, 20000)) {
        std::fprintf(stderr, "link_probe: cabinet %d did not meet the others\n", cabinet);
        return 2;
    }
    for (int n = 0; n < c.cycles_to_run(); ++n) c.run_cycle();
    // The host relays until the guests have gone.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (cabinet == 1 && c.comm.connection_count() > 0 && Clock::now() < end) {
        c.comm.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool fine = true;
    for (int k = 1; k <= cabinets; ++k) {
        if (k == cabinet) continue;
        if (c.fresh[k] < c.judged - c.judged / 20) fine = false;
        std::printf("cabinet %d read %d: %d new, %d old\n", cabinet, k, c.fresh[k], c.stale[k]);
    }
    if (!fine) std::printf("%s\n", c.first_problem.c_str());
    return fine || lenient ? 0 : 1;
}
