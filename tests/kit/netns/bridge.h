#pragma once
// Four hosts of a test's own, h1..h4 (10.77.0.1 .. 10.77.0.4 on a /24), each a network
// namespace whose veth pair reaches one bridge in a fifth namespace. Each host's default route
// leaves through its veth, so "the address towards the outside" is its own. Broadcasts and
// multicasts stay on the bridge. The namespaces carry names unique to the process and are
// deleted with the object.

#include <functional>
#include <string>
#include <thread>

namespace netns {

class Bridge final {
public:
    Bridge() = default;
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    /// Makes the five namespaces; false with the reason (for GTEST_SKIP) when it cannot.
    bool create(std::string* reason);

    /// "10.77.0." + host.
    static std::string address(int host);

    /// Starts a thread that enters host `host` (1..4) and runs `body` there; sockets it makes
    /// belong to that host. `failure` (when given) gets why the thread could not enter.
    bool start_in(int host, std::function<void()> body, std::thread* thread, std::string* failure);
    /// start_in and join.
    bool run_in(int host, const std::function<void()>& body, std::string* failure);

private:
    std::string name(int index) const;  // 0 the bridge, 1..4 the hosts
    std::string prefix;
    int made = 0;
};

}  // namespace netns
