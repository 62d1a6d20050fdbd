/*
 * Wraps IPv4 TCP and UDP sockets, name lookup and the adapter list. Addresses and ports in an
 * Endpoint are in host byte order and are converted only at the system calls. Functions that open
 * a socket first close *out, set up a local Socket and move it out after the last step, so a
 * failure leaves *out closed and leaks no descriptor. Some report failure as text built from
 * errno, others as one of the numbers socket_error_number gives.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::net {
namespace {

// The text comes from errno, so this has to follow the failing call before another system call can
// change it. It returns false so that a caller can return its result directly.
bool fail(std::string* error, const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// The address must already be in network byte order; the port is in host order and is converted
// here.
sockaddr_in ipv4_address(in_addr_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

}  // namespace

// Takes over the descriptor and leaves the other at -1, so just one Socket closes it. Without the
// self check, moving a socket onto itself would close it.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool listen_loopback(std::uint16_t port, int backlog, Socket* out, std::string* error) {
    out->close();
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(error, "cannot create a socket");
    const int on = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail(error, "cannot set address reuse");
    }
    const sockaddr_in a = ipv4_address(htonl(INADDR_LOOPBACK), port);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return fail(error, ("cannot bind port " + std::to_string(port)).c_str());
    }
    if (::listen(s.fd(), backlog) != 0) return fail(error, "cannot listen");
    // With a non-blocking listener, accept_connection returns false at once when nobody is
    // waiting.
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(error, "cannot make the listener non-blocking");
    }
    *out = std::move(s);
    return true;
}

// After binding port 0 this gives the port the kernel chose; 0 means failure.
std::uint16_t local_port(const Socket& socket) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (!socket.valid() || ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

std::string local_address(const Socket& socket) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    char text[INET_ADDRSTRLEN] = {};
    if (!socket.valid() ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text))
        return {};
    return text;
}

// A hang-up or socket error also counts as readable, so the following read is what reports it. A
// negative timeout waits without limit.
bool wait_readable(const Socket& socket, int timeout_ms) {
    pollfd p{socket.fd(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Waits on the first 16 usable sockets and does not say which is ready. A timeout and an
// interrupting signal both give false, and with no usable socket the call is just a sleep.
bool wait_any(const WaitFor* sockets, std::size_t count, long timeout_us) {
    constexpr std::size_t kMost = 16;
    pollfd p[kMost];
    nfds_t n = 0;
    for (std::size_t k = 0; k < count && n < kMost; ++k) {
        if (!sockets[k].socket || !sockets[k].socket->valid()) continue;
        const short events = short(POLLIN | (sockets[k].writable ? POLLOUT : 0));
        p[n++] = pollfd{sockets[k].socket->fd(), events, 0};
    }
    // Splits microseconds into seconds and nanoseconds: 1500000 gives 1 s and 500000000 ns.
    timespec wait{time_t(timeout_us / 1000000), long(timeout_us % 1000000) * 1000};
    const int r = ::ppoll(p, n, &wait, nullptr);
    return r > 0;
}

// On Linux the new socket does not inherit the listener's non-blocking mode, so it starts out
// blocking.
bool accept_connection(const Socket& listener, Socket* out) {
    int fd;
    do fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    *out = Socket(fd);
    return true;
}

// Returns the bytes taken, which may be fewer than size, 0 when the send buffer is full, and -1 on
// failure. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
// that would end the process.
long send_now(const Socket& socket, const void* data, std::size_t size) {
    ssize_t n;
    do n = ::send(socket.fd(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return long(n);
}

// Takes a numeric address only, looks up no names, and blocks until the connection is made or
// fails.
bool connect_tcp(const std::string& host, std::uint16_t port, int receive_buffer, Socket* out,
                 std::string* error) {
    out->close();
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        if (error) *error = "not an IPv4 address: " + host;
        return false;
    }
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(error, "cannot create a socket");
    // Set before connecting, because TCP settles its window scale during the handshake.
    if (receive_buffer > 0 &&
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
        return fail(error, "cannot set the receive buffer");
    }
    const sockaddr_in a = ipv4_address(address.s_addr, port);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return fail(error, ("cannot connect to " + host + ":" + std::to_string(port)).c_str());
    *out = std::move(s);
    return true;
}

// Returns -1 on timeout or error, and 0 when the peer has closed its side.
long receive(const Socket& socket, void* data, std::size_t size, int timeout_ms) {
    if (!wait_readable(socket, timeout_ms)) return -1;
    ssize_t n;
    do n = ::recv(socket.fd(), data, size, 0);
    while (n < 0 && errno == EINTR);
    return long(n);
}

int socket_error_number(int e) {
    switch (e) {
        case 0:
            return 0;
        // On Linux EWOULDBLOCK has the same value, and two equal case labels do not compile, hence
        // the condition.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return kWouldBlock;
        case EACCES:
        case EPERM:
            return kNotPermitted;
        case EINVAL:
            return kInvalid;
        case EADDRINUSE:
            return kAddressInUse;
        case ENETUNREACH:
            return kNetworkUnreachable;
        case ECONNABORTED:
            return kConnectionAborted;
        case ECONNRESET:
        // Writing to a connection that is already gone counts as a reset.
        case EPIPE:
            return kConnectionReset;
        case ETIMEDOUT:
            return kTimedOut;
        case ECONNREFUSED:
            return kConnectionRefused;
        case EHOSTUNREACH:
            return kHostUnreachable;
        default:
            return kOtherError;
    }
}

int last_socket_error() {
    return socket_error_number(errno);
}

std::string dotted(std::uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

namespace {

// Reads the flags first so that the others set on the descriptor are kept.
bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool bind_any(int fd, std::uint16_t port) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
    const sockaddr_in a = ipv4_address(htonl(INADDR_ANY), port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

bool listen_any(std::uint16_t port, int backlog, Socket* out, int* error) {
    out->close();
    *error = 0;
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return false;
    // The chain stops at the first step that fails, so errno still belongs to that step when it is
    // read.
    if (!bind_any(s.fd(), port) || ::listen(s.fd(), backlog) != 0 || !set_nonblocking(s.fd())) {
        *error = last_socket_error();
        return false;
    }
    *out = std::move(s);
    return true;
}

bool open_udp(std::uint16_t port, Socket* out) {
    out->close();
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || !bind_any(s.fd(), port) || !set_nonblocking(s.fd())) return false;
    *out = std::move(s);
    return true;
}

bool accept_peer(const Socket& listener, Socket* out, Endpoint* peer) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int fd;
    do fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    *out = Socket(fd);
    peer->address = ntohl(a.sin_addr.s_addr);
    peer->port = ntohs(a.sin_port);
    return true;
}

// Every option is tried even after one has failed, because "&& ok" comes last; the result is true
// only if all were set. TCP_NODELAY sends small writes without holding them back to be joined.
bool set_stream_options(const Socket& socket, bool keepalive) {
    const int on = 1;
    bool ok = set_nonblocking(socket.fd());
    ok = ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 && ok;
    if (keepalive)
        ok = ::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 && ok;
    return ok;
}

bool set_link_socket_options(const Socket& socket) {
    return set_stream_options(socket, true);
}

// Takes the first address found and leaves *out alone on failure. The lookup may block on the name
// service.
bool resolve_ipv4(const std::string& host, std::uint16_t port, Endpoint* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out->address = ntohl(a->sin_addr.s_addr);
    out->port = ntohs(a->sin_port);
    ::freeaddrinfo(found);
    return true;
}

int connect_link(const Endpoint& to, int timeout_ms, Socket* out) {
    return connect_stream(to, timeout_ms, true, out);
}

// Connects with a time limit: the socket is made non-blocking, the connect is started, and poll
// waits for it to finish. Returns 0 or an error number; the socket handed out stays non-blocking.
int connect_stream(const Endpoint& to, int timeout_ms, bool keepalive, Socket* out) {
    out->close();
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return last_socket_error();
    set_stream_options(s, keepalive);
    const sockaddr_in a = ipv4_address(htonl(to.address), to.port);
    // EINPROGRESS only means the handshake is under way.
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS)
        return last_socket_error();
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r == 0) return kTimedOut;
    if (r < 0) return last_socket_error();
    // The socket becomes writable when the attempt ends, well or badly, so SO_ERROR is what tells
    // the two apart.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        return last_socket_error();
    if (pending != 0) return socket_error_number(pending);
    *out = std::move(s);
    return 0;
}

// On -1 errno is left for last_socket_error, which gives kWouldBlock if there was simply no data.
// 0 means the peer has closed its side.
long receive_now(const Socket& socket, void* data, std::size_t size) {
    ssize_t n;
    do n = ::recv(socket.fd(), data, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return long(n);
}

// Here 0 is an empty datagram, not a closed peer. A datagram longer than size loses its tail.
// *from is written only on success.
long receive_datagram(const Socket& socket, void* data, std::size_t size, Endpoint* from) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ssize_t n;
    do
        n = ::recvfrom(socket.fd(), data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                       &length);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    from->address = ntohl(a.sin_addr.s_addr);
    from->port = ntohs(a.sin_port);
    return long(n);
}

bool send_datagram(const Socket& socket, const void* data, std::size_t size, const Endpoint& to) {
    const sockaddr_in a = ipv4_address(htonl(to.address), to.port);
    ssize_t n;
    do
        n = ::sendto(socket.fd(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&a), sizeof a);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(size);
}

// Gives one entry per IPv4 address, so an interface with two addresses appears twice and one
// without any is left out.
std::vector<Adapter> adapters() {
    std::vector<Adapter> list;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return list;
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
        // getifaddrs may give an entry with no address at all, so the pointer is tested before the
        // family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        Adapter adapter;
        adapter.name = a->ifa_name ? a->ifa_name : "";
        adapter.address = dotted(ntohl(in->sin_addr.s_addr));
        adapter.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        adapter.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        list.push_back(std::move(adapter));
    }
    ::freeifaddrs(all);
    return list;
}

// Connecting a UDP socket sends nothing; it makes the kernel pick a route, and with it the local
// address that local_address then reads.
std::string source_address_for(const Endpoint& to) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return std::string();
    const sockaddr_in a = ipv4_address(htonl(to.address), to.port);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return std::string();
    return local_address(s);
}

bool open_udp_broadcast(std::uint32_t address, Socket* out) {
    out->close();
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!s.valid() || ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return false;
    // address is the local address to send from, and port 0 lets the kernel choose a port.
    const sockaddr_in a = ipv4_address(htonl(address), 0);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        !set_nonblocking(s.fd()))
        return false;
    *out = std::move(s);
    return true;
}

// Accepts exactly four decimal parts with nothing before or after, and writes *address only on
// success. Leading zeros stay decimal: "010" is ten.
bool parse_dotted(const std::string& text, std::uint32_t* address) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::uint32_t part = 0;
        std::size_t digits = 0;
        // Reading goes on to a fourth digit so that "1234" is seen as too long and refused;
        // stopping there also keeps part from overflowing.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + std::uint32_t(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || part > 255) return false;
        value = value << 8 | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *address = value;
    return true;
}

}  // namespace platform::net
