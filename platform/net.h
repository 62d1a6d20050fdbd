#pragma once
// Network sockets. Sends never raise SIGPIPE: a peer that went away is an error like any other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
/// when the peer's buffers are full (0 when they took nothing), and -1 on an error (the peer
/// has gone; last_socket_error says how).
long send_now(const Socket& socket, const void* data, std::size_t size);

/// A blocking TCP connection to `host` (a dotted IPv4 address) and `port`. A receive buffer
/// size above 0 is set before connecting, so the connection's window starts that small.
bool connect_tcp(const std::string& host, std::uint16_t port, int receive_buffer, Socket* out,
                 std::string* error);

/// Receives what has arrived, waiting up to `timeout_ms` for the first byte: the byte count,
/// 0 when the peer has closed the connection, -1 on time-out or error.
long receive(const Socket& socket, void* data, std::size_t size, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// The link's sockets. Errors are the numbers the link's lines print (the other system's socket
// error numbers), mapped from errno by socket_error_number.

/// Socket error numbers of the link's lines.
enum : int {
    kWouldBlock = 10035,
    kNotPermitted = 10013,
    kInvalid = 10022,
    kAddressInUse = 10048,
    kNetworkUnreachable = 10051,
    kConnectionAborted = 10053,
    kConnectionReset = 10054,
    kTimedOut = 10060,
    kConnectionRefused = 10061,
    kHostUnreachable = 10065,
    kOtherError = 10107,
};

/// The link's error number of an errno value (would-block included); 0 for 0.
int socket_error_number(int errno_value);
/// The link's error number of the calling thread's last failed socket call.
int last_socket_error();

/// An IPv4 address and port, both in host order.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};
/// The dotted text of an address in host order ("127.0.0.1").
std::string dotted(std::uint32_t address);

/// A TCP listener on every local address: address reuse on, the given backlog, non-blocking.
/// False with the error number of the step that failed (a socket that cannot be made: 0).
bool listen_any(std::uint16_t port, int backlog, Socket* out, int* error);
/// A UDP socket on every local address and the port: address reuse on, non-blocking.
bool open_udp(std::uint16_t port, Socket* out);

/// Takes one pending connection from a non-blocking listener with the peer's endpoint; false
/// when none is pending.
bool accept_peer(const Socket& listener, Socket* out, Endpoint* peer);

/// Non-blocking mode, TCP_NODELAY and SO_KEEPALIVE on; false when one cannot be set.
bool set_link_socket_options(const Socket& socket);

/// Non-blocking mode and TCP_NODELAY, with SO_KEEPALIVE as asked; false when one cannot be set.
bool set_stream_options(const Socket& socket, bool keepalive);
/// connect_link with the options of set_stream_options(keepalive).
int connect_stream(const Endpoint& to, int timeout_ms, bool keepalive, Socket* out);

/// Resolves `host` with `port` as its service (IPv4, stream); false when it is not known.
bool resolve_ipv4(const std::string& host, std::uint16_t port, Endpoint* out);

/// Connects a new link socket (set_link_socket_options) to `to`, waiting up to `timeout_ms`
/// until it is writable: 0 and the socket on success, else the error number (kTimedOut when
/// the wait ran out).
int connect_link(const Endpoint& to, int timeout_ms, Socket* out);

/// A socket to wait for: readable (a listener: a connection is pending), and writable too when
/// `writable`. An error or a closed peer ends the wait as well.
struct WaitFor {
    const Socket* socket = nullptr;
    bool writable = false;
};
/// Waits up to `timeout_us` microseconds until one of the sockets is ready (ones not valid are
/// passed over); false when none became ready.
bool wait_any(const WaitFor* sockets, std::size_t count, long timeout_us);

/// Receives without waiting: the byte count, 0 when the peer closed the connection, -1 on an
/// error (last_socket_error says which; kWouldBlock when nothing has arrived).
long receive_now(const Socket& socket, void* data, std::size_t size);

/// One datagram without waiting, with its sender: the byte count, or -1 when none is there.
long receive_datagram(const Socket& socket, void* data, std::size_t size, Endpoint* from);
/// Sends one datagram to `to` without waiting; false when it was not taken.
bool send_datagram(const Socket& socket, const void* data, std::size_t size, const Endpoint& to);

// ---------------------------------------------------------------------------------------------
// This machine's addresses and the room search's sockets.

/// One IPv4 address of a network adapter.
struct Adapter {
    std::string name;     ///< the interface's name ("eth0")
    std::string address;  ///< dotted IPv4 address
    bool up = false;      ///< the interface is up and running
    bool loopback = false;
};
/// The IPv4 addresses of every adapter, in the system's order; empty when it cannot tell.
std::vector<Adapter> adapters();

/// The local address the system picks for traffic to `to`: a UDP socket is connected there
/// (nothing is sent) and its address read. Empty on any failure.
std::string source_address_for(const Endpoint& to);

/// A UDP socket bound to `address` (host order) on a port the system chooses, with broadcast
/// allowed, non-blocking.
bool open_udp_broadcast(std::uint32_t address, Socket* out);

/// Reads a dotted IPv4 address ("10.0.0.1") into host order; false when it is not one.
bool parse_dotted(const std::string& text, std::uint32_t* address);

}  // namespace platform::net
