#pragma once
// Web fakes for the lobby and the router: an HTTP server that keeps every request and answers
// as the test says, and an internet gateway device (an SSDP responder, its description and its
// SOAP control) on top of it. Both run on a thread of their own; sockets belong to the network
// namespace of the thread that starts them.

#include "platform/net.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeweb {

struct Request {
    std::string method;
    std::string target;  ///< path and query
    std::string headers;
    std::string body;
};

struct Answer {
    std::string status = "200 OK";
    std::string body;
};

class Server {
public:
    using Handler = std::function<Answer(const Request&)>;
    Server() = default;
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Listens on 127.0.0.1 (`any_address` false) or on every address of the namespace, on a
    /// free port. Without a handler every request gets 200 and an empty body.
    bool start(bool any_address, std::string* error);
    void stop();
    void set_handler(Handler handler);

    std::uint16_t port() const { return port_; }
    /// "http://" + host + ":" + port + path.
    std::string url(const std::string& host, const std::string& path) const;
    std::vector<Request> requests() const;
    /// Waits up to `timeout_ms` (real time) until `count` requests have come.
    bool wait_for(std::size_t count, int timeout_ms) const;

private:
    void serve();
    void answer_one(platform::net::Socket& connection);

    platform::net::Socket listener;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::uint16_t port_ = 0;
    mutable std::mutex lock;
    Handler handler;
    std::vector<Request> kept;
};

/// An internet gateway device at one address of a bridge host.
class Igd {
public:
    Igd() = default;
    ~Igd() { stop(); }

    /// What it does; set before start.
    std::string address;          ///< its own address (the SSDP answers' sender)
    bool answers_target1 = true;  ///< answers a search for InternetGatewayDevice:1
    bool answers_target2 = true;  ///< ... and for :2
    bool names_device = true;     ///< the answer mentions the device type
    std::string location_header = "LOCATION:";
    std::string location;     ///< empty: its own description
    std::string description;  ///< empty: one WANIPConnection:1 at /ctl
    std::string public_address = "203.0.113.7";
    std::string add_fault;        ///< a SOAP fault body AddPortMapping answers with 500
    bool permanent_only = false;  ///< AddPortMapping with a lease other than 0: fault 725

    bool start(std::string* error);
    void stop();

    /// The SOAP actions posted so far, in order ("AddPortMapping", ...).
    std::vector<std::string> actions() const;
    /// The mapped ports with their leases.
    std::map<int, int> mappings() const;
    /// The last body of an action.
    std::string last_body(const std::string& action) const;
    std::string description_url() const { return web.url(address, "/desc.xml"); }
    std::uint16_t web_port() const { return web.port(); }
    /// Datagrams the SSDP responder has seen.
    int searches() const { return searches_seen.load(); }

private:
    Answer answer(const Request& request);
    void respond();

    Server web;
    platform::net::Socket ssdp;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> searches_seen{0};
    mutable std::mutex lock;
    std::vector<std::string> actions_;
    std::map<int, int> mappings_;
    std::map<std::string, std::string> bodies;
};

/// The body of a SOAP fault with an error code and description.
std::string soap_fault(const std::string& code, const std::string& description);

}  // namespace fakeweb
