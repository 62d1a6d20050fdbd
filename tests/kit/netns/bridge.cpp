/*
 * Builds a small network out of Linux namespaces with the `ip` command and runs test code inside
 * its hosts. create makes the bridge namespace and then the four hosts, and must succeed before
 * start_in or run_in can enter one. The prefix and the count of namespaces made are the shared
 * state: names are derived from the prefix, and the destructor deletes as many as were counted.
 */
#include "tests/kit/netns/bridge.h"

#include "platform/thread.h"
#include "tests/kit/netns/netns.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace netns {
namespace {

// Tells apart several bridges of one process, which share the process id in their prefix.
std::atomic<int> serial{0};

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::string Bridge::address(int host) {
    std::string text = "10.77.0.";
    text += std::to_string(host);
    return text;
}

std::string Bridge::name(int index) const {
    std::string text = prefix;
    if (index == 0) {
        text += "br";
    } else {
        text += 'h';
        text += std::to_string(index);
    }
    return text;
}

// Call it once per object: a second call would replace the prefix and the count, and the
// destructor would no longer find the first set.
bool Bridge::create(std::string* reason) {
    if (::geteuid() != 0) {
        *reason = "network namespaces need root";
        return false;
    }
    if (!shell("ip -V")) {
        *reason = "the `ip` command (iproute2) is not installed";
        return false;
    }
    prefix = "zk" + std::to_string(::getpid()) + "n" + std::to_string(serial++);
    const std::string br = name(0);
    bool ok = shell("ip netns add " + br);
    made = ok ? 1 : 0;
    // With snooping off the bridge floods multicasts to all ports instead of learning group
    // members first.
    ok = ok && shell("ip -n " + br + " link add br0 type bridge mcast_snooping 0") &&
         shell("ip -n " + br + " link set br0 up");
    for (int h = 1; ok && h <= 4; ++h) {
        const std::string host = name(h);
        ok = shell("ip netns add " + host);
        // Counted as soon as the namespace exists, so that a failure in a later step still leaves
        // it to the destructor.
        if (ok) made = h + 1;
        std::string port = "p";
        port += std::to_string(h);
        ok = ok &&
             shell("ip -n " + br + " link add " + port + " type veth peer name eth0 netns " +
                   host) &&
             shell("ip -n " + br + " link set " + port + " master br0 up") &&
             shell("ip -n " + host + " link set lo up") &&
             shell("ip -n " + host + " addr add " + address(h) + "/24 dev eth0") &&
             shell("ip -n " + host + " link set eth0 up") &&
             shell("ip -n " + host + " route add default dev eth0");
    }
    if (!ok) *reason = "the test's network namespaces cannot be made (ip netns)";
    return ok;
}

Bridge::~Bridge() {
    for (int i = 0; i < made; ++i) shell("ip netns del " + name(i));
}

// The thread writes through `failure`, so the string must outlive it and be read only after the
// join.
bool Bridge::start_in(int host, std::function<void()> body, std::thread* thread,
                      std::string* failure) {
    const std::string path = "/var/run/netns/" + name(host);
    std::string error;
    return platform::start_thread(
        thread,
        [path, body = std::move(body), failure] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            // setns moves only the calling thread, hence thread-self: /proc/self would show the
            // main thread's namespace.
            const ino_t own = namespace_inode("/proc/thread-self/ns/net");
            // Nothing runs unless this thread has left the machine's network.
            if (!entered || own == 0 || own == namespace_inode("/proc/1/ns/net")) {
                if (failure) *failure = "cannot enter " + path + ": " + std::strerror(errno);
                return;
            }
            body();
        },
        &error);
}

// `failure` must come in empty, since text left in it from before makes a successful run return
// false.
bool Bridge::run_in(int host, const std::function<void()>& body, std::string* failure) {
    std::thread thread;
    if (!start_in(host, body, &thread, failure)) return false;
    thread.join();
    return failure == nullptr || failure->empty();
}

}  // namespace netns
