#pragma once
// What the link tests share: a network log in a temporary folder, raw peers on 127.0.0.1 that
// speak the link's packets by hand, and polling until something has happened.

#include "net/net.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <chrono>
#include <string>
#include <thread>

namespace linkkit {

/// The network log goes to a temporary folder while the object lives.
struct LogFolder {
    kit::TempDir dir;
    LogFolder() {
        platform::set_program_folder(dir.path());
        net_log_forget();
    }
    ~LogFolder() {
        platform::set_program_folder("");
        net_log_forget();
    }
    std::string text() const { return kit::read_text(dir / "network.log"); }
    /// Lines of the log whose message (after the stem) contains `needle`.
    int count(const std::string& needle) const {
        const std::string t = text();
        int n = 0;
        for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }
};

inline void real_sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/// A plain TCP client of the link on 127.0.0.1.
inline platform::net::Socket raw_peer(std::uint32_t port) {
    platform::net::Socket s;
    std::string error;
    platform::net::connect_tcp("127.0.0.1", std::uint16_t(port), 0, &s, &error);
    return s;
}

/// Reads exactly `size` bytes, giving up after `timeout_ms` without progress.
inline bool read_exact(const platform::net::Socket& s, void* data, std::size_t size,
                       int timeout_ms = 2000) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    while (got < size) {
        const long n = platform::net::receive(s, p + got, size - got, timeout_ms);
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return true;
}

inline bool send_all_bytes(const platform::net::Socket& s, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    for (int spins = 0; sent < size && spins < 20000; ++spins) {
        const long n = platform::net::send_now(s, p + sent, size - sent);
        if (n < 0) return false;
        if (n == 0) real_sleep_ms(1);
        sent += std::size_t(n);
    }
    return sent == size;
}

/// A packet of `kind` with the length field `length` and its message bytes all `fill`.
inline LinkPacket packet(std::uint8_t kind, std::uint16_t length = 9, std::uint8_t fill = 0) {
    LinkPacket p;
    p.bytes.fill(fill);
    p.bytes[0] = kind;
    p.set_length(length);
    return p;
}

/// Polls the link (and any others) until `done` holds, at most `timeout_ms` of real time.
template <typename Done>
bool poll_until(std::initializer_list<ZarnComm*> links, Done done, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        for (ZarnComm* l : links) l->poll();
        if (done()) return true;
        real_sleep_ms(1);
    }
    return false;
}

/// A port on 127.0.0.1 where nothing listens (taken and given back).
inline std::uint32_t free_port() {
    platform::net::Socket s;
    std::string error;
    platform::net::listen_loopback(0, 1, &s, &error);
    return platform::net::local_port(s);
}

}  // namespace linkkit
