// A game's starter: starts zarn-launcher beside it on its game, passes every argument on
// unchanged, waits for it and ends with its exit code. One source, built once per game with
// the game's id and program name.
//
// The host runs in a process group of its own and dies with the starter (as if the starter's
// job ended it); the signals a terminal or a session manager sends the starter reach the
// host's whole group, so ending the starter ends the game too.

#include "platform/process.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#ifndef ZARN_STARTER_GAME
#error "ZARN_STARTER_GAME (the game id) is not defined"
#endif
#ifndef ZARN_STARTER_NAME
#error "ZARN_STARTER_NAME (the starter's program name) is not defined"
#endif

namespace {

volatile std::sig_atomic_t pending_signal = 0;

void remember(int signal) {
    pending_signal = signal;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = platform::executable_path();
    if (self.empty()) return 1;
    const std::size_t slash = self.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : self.substr(0, slash + 1);

    std::vector<std::string> host_argv = {folder + "zarn-launcher", "--app", ZARN_STARTER_GAME};
    for (int i = 1; i < argc; ++i) host_argv.emplace_back(argv[i]);

    // Signals that arrive while the host starts are kept and passed on once it runs.
    const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int s : forwarded) {
        struct sigaction action {};
        action.sa_handler = remember;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }

    platform::Process host;
    platform::Process::Options options;
    options.inherit_output = true;
    options.lower_priority = false;
    std::string error;
    if (!host.start(host_argv, platform::current_environment(), folder.empty() ? "." : folder, "",
                    options, &error)) {
        std::fprintf(stderr,
                     "zarn-launcher was not found beside this program (%s).\n\n%s starts the game "
                     "through it: unpack the whole package into one folder.\n",
                     folder.c_str(), ZARN_STARTER_NAME);
        return 1;
    }
    while (!host.wait(50)) {
        const int s = pending_signal;
        if (s != 0) {
            pending_signal = 0;
            ::kill(-host.pid(), s);
        }
    }
    return host.exit_code();
}
