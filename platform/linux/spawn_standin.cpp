// A helper program's run through posix_spawnp with a pipe (see spawn_standin_private.h).

#include "platform/linux/spawn_standin_private.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::detail {

bool run_and_read(const std::vector<std::string>& argv, std::string* output, int* status) {
    if (argv.empty()) return false;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they were added: the write end must become
    // standard output before the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call; the list must end with a
    // null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this write end, read would never report end of file, even after the
    // child has exited.
    close(pipe_fds[1]);
    if (started != 0) {
        close(pipe_fds[0]);
        return false;
    }
    output->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        // Output past the limit is still read and dropped, so the child does not block on a full
        // pipe.
        if (n > 0) {
            // Only the first line matters to the callers; keep the read bounded.
            if (output->size() < 65536) output->append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(pipe_fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // After a signal there is no exit code: status stays untouched, though output is already
    // filled.
    if (!WIFEXITED(wstatus)) return false;
    *status = WEXITSTATUS(wstatus);
    return true;
}

}  // namespace platform::detail
