/*
 * Keeps one hosted room reachable and listed for as long as it runs. RoomThread owns the thread
 * and the stop flag; the body, announce_room, opens the port, logs the addresses, then counts
 * passes of about a second to time the lobby's and the router's renewals. The lobby functions each
 * make one HTTP request and keep nothing between calls. The threads share only the atomic flag,
 * and the body undoes its work after seeing it set.
 */
#include "net/lobby.h"

#include "net/net.h"
#include "net/upnp.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "platform/thread.h"

#include <cstdio>

namespace {

constexpr int kRenewPasses = 300;  // one pass a second

void append_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

/// Sleeps one pass (a second of platform's clock), looking at `stop` ten times.
void sleep_pass(const std::atomic<bool>& stop) {
    for (int i = 0; i < 10 && !stop.load(); ++i) platform::sleep_ms(100);
}

}  // namespace

std::string lobby_base(const std::string& lobby) {
    std::string base = lobby;
    while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
    return base;
}

std::string lobby_register_url(const std::string& lobby, const RoomInfo& room) {
    // Cleaning comes before escaping: sanitize_room_name removes '%', so the other order would
    // turn the "%20" of a blank into "20". It also removes '&', '=', '?' and '#', which would
    // split or end the query.
    return lobby_base(lobby) +
           "/rooms?game=" + url_escape_spaces(sanitize_room_name(room.game_id)) +
           "&port=" + std::to_string(room.port) + "&cabinets=" + std::to_string(room.cabinets) +
           "&players=" + std::to_string(room.players) +
           "&name=" + url_escape_spaces(sanitize_room_name(room.name));
}

bool lobby_register(const std::string& lobby, const RoomInfo& room, std::string* error) {
    std::string answer;
    return platform::http::request("POST", lobby_register_url(lobby, room), &answer, error);
}

bool lobby_unregister(const std::string& lobby, const RoomInfo& room, std::string* error) {
    std::string answer;
    return platform::http::request(
        "DELETE", lobby_base(lobby) + "/rooms?port=" + std::to_string(room.port), &answer, error);
}

void announce_room(const RoomAnnouncement& a, const std::atomic<bool>& stop) {
    const std::uint16_t port = std::uint16_t(a.room.port);
    const RoomAnnouncement::RouterMap open = a.router_open ? a.router_open : upnp_open_port;
    const RoomAnnouncement::RouterMap renew = a.router_renew ? a.router_renew : upnp_add_mapping;
    const std::function<void(std::uint16_t)> close =
        a.router_close ? a.router_close : upnp_close_port;
    std::string line = a.version + " room: port " + std::to_string(a.room.port);
    bool mapped = false;
    if (a.router) {
        std::string public_address, error;
        mapped = open(port, &public_address, &error);
        if (mapped) {
            line += ", opened on the router";
            if (!public_address.empty())
                line += " (" + public_address + ", invite code " +
                        make_invite_code(public_address, a.room.port) + ")";
        } else {
            line += ", not opened on the router: " + error;
        }
    }
    const std::string local = local_ipv4();
    if (!local.empty())
        line += "; on the local network " + local + " (invite code " +
                make_invite_code(local, a.room.port) + ")";
    append_line(a.log_path, line + "\n");
    // Passed through "%s" because the line holds text from outside, where a '%' would be read as a
    // format.
    net_log("%s", line.c_str());
    // With neither lobby nor router nothing needs renewing or undoing, so the thread ends here;
    // running() still says true until stop() joins it.
    if (a.lobby.empty() && !a.router) return;
    for (long pass = 0; !stop.load(); ++pass) {
        // Pass 0 registers, passes 300, 600 and so on renew. Only a failure of pass 0 is logged; a
        // later one is tried again 300 passes on.
        if (!a.lobby.empty() && pass % kRenewPasses == 0) {
            std::string error;
            if (!lobby_register(a.lobby, a.room, &error) && pass == 0)
                append_line(a.log_path,
                            a.version + " room: not listed in the lobby: " + error + "\n");
        }
        // The router's lease runs out unless renewed: a program that dies leaves no port open.
        if (mapped && pass > 0 && pass % kUpnpRenewSeconds == 0) {
            std::string public_address, error;
            if (!renew(port, &public_address, &error))
                net_log("router (UPnP): port %d NOT renewed: %s", int(port), error.c_str());
        }
        sleep_pass(stop);
    }
    if (!a.lobby.empty()) {
        std::string error;
        lobby_unregister(a.lobby, a.room, &error);
    }
    if (a.router) close(port);
}

bool RoomThread::start(RoomAnnouncement announcement, std::string* error) {
    stop();  // the room of a game that ran before in this process has ended with it
    // Cleared only after stop() has joined the old thread, which could otherwise miss its end and
    // run on. The lambda reaches the flag through `this`, so the RoomThread must outlive the
    // thread.
    room_stop = false;
    return platform::start_thread(
        &thread, [this, a = std::move(announcement)] { announce_room(a, room_stop); }, error);
}

void RoomThread::stop() {
    // May be called repeatedly or with no thread started, as joinable() is then false. The wait
    // covers a request in progress and the closing calls.
    room_stop.exchange(true);
    if (thread.joinable()) thread.join();
}

RoomThread& room_thread() {
    static RoomThread* holder = new RoomThread;
    return *holder;
}
