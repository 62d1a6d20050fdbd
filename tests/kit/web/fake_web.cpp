/*
 * Plays two fake network peers for tests on background threads: a small HTTP server, and a router
 * found by SSDP and driven by SOAP posts. The server's thread takes one connection at a time,
 * reads a whole request, records it, and sends back what the handler makes of it. The router
 * installs its own handler on such a server and adds a second thread for multicast searches, whose
 * replies point clients to the description the server hands out. Handlers, kept requests and
 * router state are shared with the test's thread under a mutex. Router settings are read without
 * it, so they must be set before start.
 */
#include "tests/kit/web/fake_web.h"

#include "platform/thread.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace fakeweb {
namespace pn = platform::net;

namespace {

// Empty when either mark is missing, which looks the same as an empty value. With
// "<NewExternalPort>80</NewExternalPort>", the opening tag and "<" as marks, the result is "80".
std::string between(const std::string& text, const std::string& a, const std::string& b) {
    const std::size_t at = text.find(a);
    if (at == std::string::npos) return std::string();
    const std::size_t end = text.find(b, at + a.size());
    return end == std::string::npos ? std::string()
                                    : text.substr(at + a.size(), end - at - a.size());
}

// Matches the header name in any case; 15 is the length of "content-length:", and strtoul skips
// the space after it. Without the header the result is 0, so a GET is complete at its blank line.
std::size_t content_length(const std::string& headers) {
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t end = headers.find("\r\n", at);
        // The caller cuts the text before the blank line, so the last header has no line end of
        // its own.
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(at, end - at);
        if (::strncasecmp(line.c_str(), "content-length:", 15) == 0)
            return std::strtoul(line.c_str() + 15, nullptr, 10);
        at = end + 2;
    }
    return 0;
}

}  // namespace

std::string soap_fault(const std::string& code, const std::string& description) {
    return "<?xml version=\"1.0\"?><s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode>"
           "<faultstring>UPnPError</faultstring><detail><UPnPError><errorCode>" +
           code + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

bool Server::start(bool any_address, std::string* error) {
    int code = 0;
    // Port 0 lets the system pick a free port, so parallel tests do not collide; the number is
    // read back below for the URLs.
    const bool listening = any_address ? pn::listen_any(0, 8, &listener, &code)
                                       : pn::listen_loopback(0, 8, &listener, error);
    if (!listening) {
        if (any_address) *error = "cannot listen (" + std::to_string(code) + ")";
        return false;
    }
    port_ = pn::local_port(listener);
    // Must be cleared before the thread starts: after an earlier stop the flag is still set and
    // the loop would end at once.
    stopping = false;
    return platform::start_thread(
        &thread, [this] { serve(); }, error);
}

void Server::stop() {
    stopping = true;
    // Joined before the listener closes, because the thread uses that socket until it sees the
    // flag. The joinable test lets the destructor call this again, or without a start.
    if (thread.joinable()) thread.join();
    listener.close();
}

void Server::set_handler(Handler h) {
    std::lock_guard<std::mutex> hold(lock);
    handler = std::move(h);
}

std::string Server::url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
}

std::vector<Request> Server::requests() const {
    std::lock_guard<std::mutex> hold(lock);
    return kept;
}

bool Server::wait_for(std::size_t count, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (requests().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a request that came during the final sleep, and gives a timeout of 0 a
    // single check.
    return requests().size() >= count;
}

void Server::serve() {
    while (!stopping) {
        // The short wait bounds how long an idle thread takes to notice the stop flag.
        if (!pn::wait_readable(listener, 20)) continue;
        pn::Socket connection;
        if (pn::accept_connection(listener, &connection)) answer_one(connection);
    }
}

void Server::answer_one(pn::Socket& connection) {
    std::string got;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    // A request can arrive in pieces, so reading goes on until head and body are both there. With
    // the blank line found at 50 and a length of 10, that takes 50 + 4 + 10 = 64 bytes.
    for (;;) {
        const long n = pn::receive(connection, buffer, sizeof buffer, 2000);
        // A connection that ends or stalls before its request is complete is dropped, neither
        // recorded nor answered.
        if (n <= 0) return;
        got.append(buffer, std::size_t(n));
        head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos &&
            got.size() >= head_end + 4 + content_length(got.substr(0, head_end)))
            break;
    }
    Request request;
    const std::size_t line_end = got.find("\r\n");
    const std::string first = got.substr(0, line_end);
    const std::size_t blank = first.find(' ');
    request.method = first.substr(0, blank);
    // The target lies between the first and last blank: in "GET /a HTTP/1.1" these are at 3 and 6,
    // leaving two characters, "/a".
    request.target = first.substr(blank + 1, first.rfind(' ') - blank - 1);
    request.headers = got.substr(line_end + 2, head_end - line_end - 2);
    request.body = got.substr(head_end + 4);
    Handler h;
    {
        // Recorded before the reply goes out, so a client that has its answer can rely on the
        // request being listed. The handler is copied and runs outside the lock, so it may itself
        // call requests() or set_handler().
        std::lock_guard<std::mutex> hold(lock);
        kept.push_back(request);
        h = handler;
    }
    const Answer a = h ? h(request) : Answer{};
    const std::string reply = "HTTP/1.1 " + a.status +
                              "\r\nContent-Length: " + std::to_string(a.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + a.body;
    for (std::size_t sent = 0; sent < reply.size();) {
        const long n = pn::send_now(connection, reply.data() + sent, reply.size() - sent);
        if (n < 0) return;
        // Nothing was taken this time; pause briefly and offer the same bytes again.
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sent += std::size_t(n);
    }
}

bool Igd::start(std::string* error) {
    // Installed before the server starts, so that no early request gets the default empty answer.
    web.set_handler([this](const Request& r) { return answer(r); });
    if (!web.start(true, error)) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ssdp = pn::Socket(fd);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(1900);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    // Joins the SSDP group on the interface that has this address, so the address must already
    // exist there.
    group.imr_interface.s_addr = inet_addr(address.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        *error = "the SSDP responder cannot listen";
        return false;
    }
    stopping = false;
    return platform::start_thread(
        &thread, [this] { respond(); }, error);
}

void Igd::stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
    ssdp.close();
    web.stop();
}

void Igd::respond() {
    while (!stopping) {
        if (!pn::wait_readable(ssdp, 20)) continue;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const long n = ::recvfrom(ssdp.fd(), buffer, sizeof buffer, 0,
                                  reinterpret_cast<sockaddr*>(&from), &size);
        if (n <= 0) continue;
        // Counted before the target is checked, so searches left unanswered count too.
        ++searches_seen;
        const std::string search(buffer, std::size_t(n));
        const std::string target = between(search, "\r\nST: ", "\r\n");
        const bool one = target == "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        const bool two = target == "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
        if (!(one && answers_target1) && !(two && answers_target2)) continue;
        const std::string st = names_device ? target : "upnp:rootdevice";
        const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                                  "\r\nUSN: uuid:fake::" + st + "\r\n" + location_header + " " +
                                  (location.empty() ? description_url() : location) +
                                  "\r\nSERVER: fake/1.0\r\n\r\n";
        ::sendto(ssdp.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 size);
    }
}

// Runs on the web server's thread. A GET for any path returns the description; other methods are
// taken as SOAP actions.
Answer Igd::answer(const Request& r) {
    Answer a;
    if (r.method == "GET") {
        a.body = description.empty()
                     ? "<root><device><deviceType>urn:schemas-upnp-org:device:"
                       "InternetGatewayDevice:1</deviceType><serviceList><service><serviceType>"
                       "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>"
                       "/ctl</controlURL></service></serviceList></device></root>"
                     : description;
        return a;
    }
    // The action name ends the quoted SOAPAction value, after the "#".
    const std::string action = between(r.headers, "#", "\"");
    std::lock_guard<std::mutex> hold(lock);
    // Noted before any fault is decided, so refused actions show up as well.
    actions_.push_back(action);
    bodies[action] = r.body;
    const int port = std::atoi(between(r.body, "<NewExternalPort>", "<").c_str());
    if (action == "AddPortMapping") {
        const int lease = std::atoi(between(r.body, "<NewLeaseDuration>", "<").c_str());
        // A set add_fault wins over the lease rule. With permanent_only, a lease of 3600 gets
        // fault 725 and stores nothing, while a retry with 0 is accepted.
        if (!add_fault.empty() || (permanent_only && lease != 0)) {
            a.status = "500 Internal Server Error";
            a.body =
                add_fault.empty() ? soap_fault("725", "OnlyPermanentLeasesSupported") : add_fault;
            return a;
        }
        mappings_[port] = lease;
    } else if (action == "GetExternalIPAddress") {
        a.body = "<NewExternalIPAddress>" + public_address + "</NewExternalIPAddress>";
    } else if (action == "DeletePortMapping") {
        // Deleting a port that is not mapped still answers 200.
        mappings_.erase(port);
    }
    return a;
}

std::vector<std::string> Igd::actions() const {
    std::lock_guard<std::mutex> hold(lock);
    return actions_;
}

std::map<int, int> Igd::mappings() const {
    std::lock_guard<std::mutex> hold(lock);
    return mappings_;
}

std::string Igd::last_body(const std::string& action) const {
    std::lock_guard<std::mutex> hold(lock);
    const auto it = bodies.find(action);
    return it == bodies.end() ? std::string() : it->second;
}

}  // namespace fakeweb
