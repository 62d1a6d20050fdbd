#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::net {
namespace {

bool fail(std::string* error, const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

sockaddr_in ipv4_address(in_addr_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

}  // namespace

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
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail(error, "cannot set address reuse");
    }
    const sockaddr_in a = ipv4_address(htonl(INADDR_LOOPBACK), port);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return fail(error, ("cannot bind port " + std::to_string(port)).c_str());
    }
    if (::listen(s.fd(), backlog) != 0) return fail(error, "cannot listen");
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(error, "cannot make the listener non-blocking");
    }
    *out = std::move(s);
    return true;
}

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

bool wait_readable(const Socket& socket, int timeout_ms) {
    pollfd p{socket.fd(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

bool accept_connection(const Socket& listener, Socket* out) {
    int fd;
    do fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    *out = Socket(fd);
    return true;
}

long send_now(const Socket& socket, const void* data, std::size_t size) {
    ssize_t n;
    do n = ::send(socket.fd(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return long(n);
}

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

long receive(const Socket& socket, void* data, std::size_t size, int timeout_ms) {
    if (!wait_readable(socket, timeout_ms)) return -1;
    ssize_t n;
    do n = ::recv(socket.fd(), data, size, 0);
    while (n < 0 && errno == EINTR);
    return long(n);
}

}  // namespace platform::net
