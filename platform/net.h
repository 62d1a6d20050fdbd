#pragma once
// Network sockets. Sends never raise SIGPIPE: a peer that went away is an error like any other.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::net {

/// An owned socket; closed when destroyed.
class Socket final {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return fd_ >= 0; }
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

/// A TCP listener on 127.0.0.1 (never on other addresses): address reuse on, the given backlog,
/// non-blocking. Port 0 takes any free port; local_port tells which.
bool listen_loopback(std::uint16_t port, int backlog, Socket* out, std::string* error);

/// The local port a socket is bound to, 0 when it is not.
std::uint16_t local_port(const Socket& socket);
/// The local IPv4 address a socket is bound to, dotted ("127.0.0.1"); empty when unknown.
std::string local_address(const Socket& socket);

/// Waits up to `timeout_ms` until the socket can be read (for a listener: a connection is
/// pending). False on time-out.
bool wait_readable(const Socket& socket, int timeout_ms);

/// Takes one pending connection from a non-blocking listener; false when none is pending.
bool accept_connection(const Socket& listener, Socket* out);

/// Sends without ever blocking: the number of bytes the system took, which is less than `size`
/// when the peer's buffers are full, and -1 on an error (the peer has gone).
long send_now(const Socket& socket, const void* data, std::size_t size);

/// A blocking TCP connection to `host` (a dotted IPv4 address) and `port`. A receive buffer
/// size above 0 is set before connecting, so the connection's window starts that small.
bool connect_tcp(const std::string& host, std::uint16_t port, int receive_buffer, Socket* out,
                 std::string* error);

/// Receives what has arrived, waiting up to `timeout_ms` for the first byte: the byte count,
/// 0 when the peer has closed the connection, -1 on time-out or error.
long receive(const Socket& socket, void* data, std::size_t size, int timeout_ms);

}  // namespace platform::net
