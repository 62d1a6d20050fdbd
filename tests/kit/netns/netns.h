#pragma once
// A network of a test's own: the body runs on a new thread that leaves the machine's network
// namespace for a fresh one (only its loopback, brought up), where broadcasts and any address
// reach nothing outside. Shell commands the body runs (`ip ...`) act inside it, since a child
// takes the namespace of the thread that starts it. The namespace ends with the thread.

#include "platform/thread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace netns {

/// The inode of a network namespace link ("/proc/1/ns/net"); 0 when it cannot be read.
inline ino_t namespace_inode(const char* path) {
    struct stat s {};
    return ::stat(path, &s) == 0 ? s.st_ino : 0;
}

/// Runs `body` in a new network namespace. False with the reason (for GTEST_SKIP) when no
/// namespace can be made: not root, no `ip`, or the kernel refuses.
inline bool run_isolated(const std::function<void()>& body, std::string* reason) {
    if (::geteuid() != 0) {
        *reason = "network namespaces need root";
        return false;
    }
    if (std::system("ip -V >/dev/null 2>&1") != 0) {
        *reason = "the `ip` command (iproute2) is not installed";
        return false;
    }
    std::string failure;
    std::thread thread;
    std::string error;
    const bool started = platform::start_thread(
        &thread,
        [&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
                return;
            }
            const ino_t own = namespace_inode("/proc/thread-self/ns/net");
            if (own == 0 || own == namespace_inode("/proc/1/ns/net")) {
                failure = "the thread is still in the machine's network namespace";
                return;
            }
            if (std::system("ip link set lo up") != 0) {
                failure = "the namespace's loopback cannot be brought up";
                return;
            }
            body();
        },
        &error);
    if (!started) {
        *reason = "no thread: " + error;
        return false;
    }
    thread.join();
    *reason = failure;
    return failure.empty();
}

}  // namespace netns
