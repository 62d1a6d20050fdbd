/*
 * Runs the room over line-based TCP from a polled loop: the host accepts guests, numbers them and
 * sends out the player list, while a guest reads the host's lines into its own state. room_role
 * picks the half that poll() runs; open(), join() and close() change it. Received bytes collect in
 * an inbox, take_line() cuts complete lines from it, and those are acted on before a lost
 * connection is. The router check runs on a second thread, whose strings are read only once
 * router_done is set and the thread is joined.
 */
#include "net/waiting_room.h"

#include "net/net.h"
#include "net/room.h"
#include "net/upnp.h"
#include "platform/thread.h"

#include <algorithm>
#include <cstring>

namespace pn = platform::net;

namespace {

// Checked after each chunk of up to 512 bytes, so an inbox can reach 8704 bytes before its
// connection is given up.
constexpr std::size_t kInboxMax = 8192;

// The match is exact. open() does not check its game against this list, so guests ignore the lines
// of a room opened under another id.
bool known_game(const std::string& id) {
    return id == "brava" || id == "tundel" || id == "krayle";
}

/// A small decimal number (at most four digits); -1 for anything else.
int small_number(const std::string& text) {
    // Four digits keep the value at 9999 or less, so the sum below cannot overflow. Signs and
    // blanks are refused too, which leaves -1 free to mean "not a number".
    if (text.empty() || text.size() > 4) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

/// Appends what has arrived; false when the peer closed or failed, or the inbox overflowed.
bool recv_text(const pn::Socket& socket, std::string* inbox) {
    char buffer[512];
    for (;;) {
        const long n = pn::receive_now(socket, buffer, sizeof buffer);
        if (n == 0) return false;
        // "Would block" only means that everything waiting has been read, so the connection still
        // counts as open. Text read before a close or an error stays in the inbox for the caller.
        if (n < 0) return pn::last_socket_error() == pn::kWouldBlock && inbox->size() <= kInboxMax;
        inbox->append(buffer, std::size_t(n));
        if (inbox->size() > kInboxMax) return false;
    }
}

// A partial send counts as failure, because the unsent rest of the line is not kept for a later
// try.
bool send_line(const pn::Socket& socket, const std::string& text) {
    const std::string line = text + "\n";
    return pn::send_now(socket, line.data(), line.size()) == long(line.size());
}

}  // namespace

std::string sanitize_player_name(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 24) break;
        // Dropping '|' and ':' keeps a name from splitting a ROSTER entry, and dropping control
        // characters keeps "\n" from ending the line early. Bytes above 0x7E fail one of the two
        // range tests whether char is signed or not.
        if (c < 0x20 || c > 0x7E || c == '|' || c == ':') continue;
        out += c;
    }
    return out.empty() ? "Player" : out;
}

bool take_line(std::string* inbox, std::string* line) {
    const std::size_t end = inbox->find('\n');
    if (end == std::string::npos) return false;
    *line = inbox->substr(0, end);
    // The "\n" goes too: "A\nB" yields "A" and leaves "B" until its own line end arrives.
    inbox->erase(0, end + 1);
    return true;
}

bool WaitingRoom::open(std::uint32_t port_, const std::string& game_id_,
                       const std::string& player_name_, std::int32_t cabinets_, bool use_router,
                       std::string* error) {
    // Ends any earlier room first, which also joins its router thread, so the fields reset below
    // are not shared with a running check.
    close(false);
    int code = 0;
    // The range test must come before the cast: 65536 would become 0, which asks for any free
    // port.
    if (port_ > 65535 || !pn::listen_any(std::uint16_t(port_), 4, &listen_socket, &code)) {
        *error = "port " + std::to_string(port_) + " cannot be opened (in use?)";
        net_log("waiting room: NOT opened - TCP port %u cannot be listened on: %s", port_,
                socket_error_text(code).c_str());
        listen_socket.close();
        return false;
    }
    if (port_ == 0) port_ = pn::local_port(listen_socket);  // tests: any free port
    // A UDP port that is taken does not fail the room. It is then just not found on the local
    // network, and poll_host() skips the queries.
    const bool found = pn::open_udp(std::uint16_t(port_), &udp_socket);
    room_role = 1;
    port = port_;
    game_id = game_id_;
    player_name = sanitize_player_name(player_name_);
    // The host counts as one cabinet, so a room holds one to three guests; a request for 7 becomes
    // 4.
    cabinets = std::clamp(cabinets_, 2, 4);
    own_cabinet = 1;
    starting = false;
    status.clear();
    invite_code.clear();
    router_done = false;
    port_mapped = false;
    router_renew_time = 0;
    std::string addresses;
    for (const std::string& a : list_local_ipv4()) addresses += (addresses.empty() ? "" : ", ") + a;
    net_log(
        "waiting room: opened for %s (up to %d cabinets) on TCP port %u, host \"%s\"; this PC's "
        "addresses: %s; found on the local network: %s",
        game_id.c_str(), cabinets, port, player_name.c_str(),
        addresses.empty() ? "none" : addresses.c_str(), found ? "yes" : "no (UDP port not free)");
    if (use_router) {
        std::string thread_error;
        const std::uint16_t p = std::uint16_t(port);
        // The thread uses this object, so it has to be joined before the object goes away; close()
        // does that. If the thread cannot start, poll_host() has nothing to join, so the status is
        // set here.
        if (!platform::start_thread(
                &router_thread, [this, p] { router_check(p); }, &thread_error)) {
            status = "Players elsewhere cannot join: the router check cannot start (" +
                     thread_error + ").";
            router_done = false;
        }
    }
    rebuild_roster();
    return true;
}

// Runs on router_thread. The preset error is what the player sees when no router_open is set.
void WaitingRoom::router_check(std::uint16_t port_) {
    std::string address, error = "the router cannot be asked in this build";
    const bool mapped = router_open && router_open(port_, &address, &error);
    port_mapped = mapped;
    router_code = mapped ? make_invite_code(address, port_) : std::string();
    router_message = mapped ? std::string() : "Players elsewhere cannot join: " + error + ".";
    // Must stay the last write: poll_host() takes it as the sign that the message and code are
    // complete.
    router_done = true;
}

void WaitingRoom::join_router() {
    // Joining a thread that never started or was already joined would throw. Otherwise this blocks
    // until the check has ended.
    if (router_thread.joinable()) router_thread.join();
}

bool WaitingRoom::join(const std::string& host, std::uint32_t port_,
                       const std::string& player_name_, std::string* error) {
    // An earlier room is given up even if the join below then fails.
    close(false);
    const std::string name = sanitize_player_name(player_name_);
    net_log("waiting room: joining %s:%u as \"%s\" (this PC: %s)", host.c_str(), port_,
            name.c_str(), local_ipv4().c_str());
    const std::string where = host + ":" + std::to_string(port_);
    pn::Endpoint to;
    if (port_ == 0 || port_ > 65535 || !pn::resolve_ipv4(host, std::uint16_t(port_), &to)) {
        *error = "the address " + host + " is not known";
        net_log("waiting room: NOT joined - the address is not known (name not resolved)");
        return false;
    }
    // Blocks the caller for up to 3000 ms; the room's fields are set only after the connection
    // stands.
    const int code = pn::connect_stream(to, 3000, false, &host_socket);
    if (code != 0) {
        if (code == pn::kConnectionRefused)
            *error = "the PC at " + where +
                     " answers, but no room is open there (the host has to open the room first)";
        else if (code == pn::kTimedOut)
            *error = "no answer from " + where +
                     " (the room is not open, or the host's router or firewall does not let the "
                     "port through)";
        else
            *error = "no room answers at " + where + " (error " + std::to_string(code) + ")";
        net_log("waiting room: NOT joined - %s", socket_error_text(code).c_str());
        return false;
    }
    room_role = 2;
    host_address = host;
    port = port_;
    player_name = name;
    // Cabinet 0 makes read_guest_line() refuse a START until a ROSTER has assigned a cabinet, and
    // the empty game id lets the first valid ROSTER decide the game.
    own_cabinet = 0;
    starting = false;
    game_id.clear();
    roster.clear();
    inbox.clear();
    status = "Connected. Waiting for the host's list...";
    net_log("waiting room: connected to %s:%u, waiting for the host's list", host.c_str(), port);
    // Until this line is read, the host lists the guest under the default name "Player".
    send_line(host_socket, "HELLO|" + player_name);
    return true;
}

void WaitingRoom::poll() {
    if (room_role == 1) poll_host();
    if (room_role == 2) poll_guest();
}

void WaitingRoom::poll_host() {
    // router_done stays true after the join, so joinable() is what makes each result count once.
    // The join hardly waits, as setting the flag is the thread's last step.
    if (router_done && router_thread.joinable()) {
        router_thread.join();
        const bool renewal = router_renew_time < 0;
        status = router_message;
        invite_code = router_code;
        if (!invite_code.empty() && !renewal)
            net_log("waiting room: invite code %s", invite_code.c_str());
        // Without a mapping the time becomes 0, which the test below takes as nothing to renew.
        router_renew_time = port_mapped ? steady_seconds() + kUpnpRenewSeconds : 0;
    }
    // The router's lease runs out unless renewed while the room stays open.
    if (router_renew_time > 0 && steady_seconds() >= router_renew_time &&
        !router_thread.joinable()) {
        // -1 fails the "> 0" test, so no second renewal starts meanwhile, and it tells the result
        // step above not to log the invite code again.
        router_renew_time = -1;
        // Cleared before the thread starts; a leftover true would make the next poll join a check
        // that is still running and hold up the frame.
        router_done = false;
        std::string thread_error;
        const std::uint16_t p = std::uint16_t(port);
        if (!platform::start_thread(
                &router_thread, [this, p] { router_check(p); }, &thread_error))
            router_renew_time = steady_seconds() + kUpnpRenewSeconds;
    }
    if (udp_socket.valid()) {
        // At most eight datagrams are handled per poll, so a burst of queries cannot hold up the
        // launcher's frame.
        for (int i = 0; i < 8; ++i) {
            char buffer[64];
            pn::Endpoint from;
            const long n = pn::receive_datagram(udp_socket, buffer, sizeof buffer, &from);
            if (n < 0) break;
            if (std::string(buffer, std::size_t(n)) != kRoomQuery) continue;
            const std::string reply = room_datagram(game_id, std::int32_t(port), cabinets,
                                                    std::int32_t(roster.size()), player_name);
            pn::send_datagram(udp_socket, reply.data(), reply.size(), from);
        }
    }
    pn::Socket accepted;
    pn::Endpoint peer;
    while (pn::accept_peer(listen_socket, &accepted, &peer)) {
        pn::set_stream_options(accepted, false);
        const std::string who = pn::dotted(peer.address);
        std::uint32_t cabinet = 0;
        // Takes the lowest free number from 2 up: with cabinets 2 and 4 taken in a room for four,
        // the newcomer gets 3. Guests already in the room keep theirs.
        for (std::uint32_t c = 2; c <= std::uint32_t(cabinets) && cabinet == 0; ++c)
            if (std::none_of(members.begin(), members.end(),
                             [c](const Member& m) { return m.cabinet == c; }))
                cabinet = c;
        if (cabinet == 0) {
            net_log("waiting room: %s turned away - the room is full", who.c_str());
            send_line(accepted, "FULL");
            accepted.close();
            continue;
        }
        net_log("waiting room: %s has connected, cabinet %u", who.c_str(), cabinet);
        Member m;
        m.socket = std::move(accepted);
        m.cabinet = cabinet;
        m.peer = who;
        members.push_back(std::move(m));
        rebuild_roster();
    }
    for (std::size_t i = 0; i < members.size();) {
        Member& m = members[i];
        // The result is only acted on after the line loop, so a HELLO that arrived just before the
        // connection ended is still read.
        const bool open = recv_text(m.socket, &m.inbox);
        std::string line;
        while (take_line(&m.inbox, &line)) {
            const std::vector<std::string> f = split(line, '|');
            if (f.size() >= 2 && f[0] == "HELLO") {
                m.name = sanitize_player_name(f[1]);
                rebuild_roster();
                net_log("waiting room: cabinet %u is \"%s\"", m.cabinet, m.name.c_str());
            }
        }
        if (!open) {
            net_log("waiting room: cabinet %u (\"%s\") has left or was cut off", m.cabinet,
                    m.name.c_str());
            // Erasing moves the next member into slot i, so i is not advanced, and m must not be
            // used after this call.
            drop_member(i);
            continue;
        }
        ++i;
    }
    // The list goes out at once after a change and otherwise about every two seconds; a failed
    // send is also how send_roster() notices a guest that is gone.
    if (roster_changed || steady_seconds() - last_roster_time > 2.0) send_roster();
}

void WaitingRoom::read_guest_line(const std::string& line) {
    const std::vector<std::string> f = split(line, '|');
    // The host's lines decide which game this launcher plays and as which cabinet: a line for
    // a game that is not one of the three, another game than the room's, or a cabinet that is
    // no guest's is not acted on.
    const bool game_ok = f.size() >= 2 && known_game(f[1]) && (game_id.empty() || game_id == f[1]);
    if (f.size() >= 3 && f[0] == "ROSTER") {
        const int cabinet = small_number(f[2]);
        // For "ROSTER|brava|2|1:Ann|2:Bob" the cabinet is 2 and the entries are 1 Ann and 2 Bob. A
        // bad header drops the whole line, a bad entry only itself.
        if (!game_ok || cabinet < 2 || cabinet > 4) return;
        std::vector<RosterEntry> entries;
        for (std::size_t i = 3; i < f.size() && entries.size() < 4; ++i) {
            const std::size_t colon = f[i].find(':');
            if (colon == std::string::npos) continue;
            const int c = small_number(f[i].substr(0, colon));
            if (c < 1 || c > 4) continue;
            entries.push_back({c, sanitize_player_name(f[i].substr(colon + 1))});
        }
        // Compared before the old values are overwritten, so the regular repeats of the list do
        // not fill the log. A changed name alone does not count.
        const bool changed =
            entries.size() != roster.size() || std::uint32_t(cabinet) != own_cabinet;
        game_id = f[1];
        own_cabinet = std::uint32_t(cabinet);
        roster = std::move(entries);
        status = "In the room. The host starts the game.";
        if (changed)
            net_log("waiting room: in the room for %s as cabinet %u, %d in it", game_id.c_str(),
                    own_cabinet, int(roster.size()));
    } else if (f.size() >= 2 && f[0] == "START") {
        if (!game_ok || own_cabinet < 2 || own_cabinet > 4) return;
        game_id = f[1];
        starting = true;
        net_log(
            "waiting room: the host starts %s - this launcher starts it as cabinet %u, "
            "joining %s:%u",
            game_id.c_str(), own_cabinet, host_address.c_str(), port);
    } else if (!f.empty() && f[0] == "FULL") {
        net_log("waiting room: turned away - the room is full");
        // Sets the role to 0, which ends the line loop in poll_guest() and keeps it from replacing
        // the status below.
        close(false);
        status = "The room is full.";
    }
}

void WaitingRoom::poll_guest() {
    const bool open = recv_text(host_socket, &inbox);
    std::string line;
    while (room_role == 2 && take_line(&inbox, &line)) read_guest_line(line);
    if (room_role != 2) return;
    // Once START has been read, the end of the connection is expected and leaves the room's state
    // as it is.
    if (!open && !starting) {
        net_log(
            "waiting room: the connection to the host has ended (the host closed the room, or it "
            "was cut off)");
        close(false);
        status = "The host has closed the room.";
    }
}

void WaitingRoom::drop_member(std::size_t index) {
    members.erase(members.begin() + std::ptrdiff_t(index));
    rebuild_roster();
}

void WaitingRoom::rebuild_roster() {
    roster.clear();
    roster.push_back({1, player_name});
    for (const Member& m : members) roster.push_back({std::int32_t(m.cabinet), m.name});
    // Members stand in order of arrival: if cabinet 2 leaves and is filled again, the new guest
    // comes after cabinet 3 until sorted.
    std::stable_sort(roster.begin(), roster.end(), [](const RosterEntry& a, const RosterEntry& b) {
        return a.cabinet < b.cabinet;
    });
    roster_changed = true;
}

void WaitingRoom::send_roster() {
    for (std::size_t i = 0; i < members.size();) {
        Member& m = members[i];
        // The line is built per guest because its third field is the receiver's own cabinet.
        std::string line = "ROSTER|" + game_id + "|" + std::to_string(m.cabinet);
        for (const RosterEntry& e : roster) {
            line += '|';
            line += std::to_string(e.cabinet);
            line += ':';
            line += e.name;
        }
        if (!send_line(m.socket, line)) {
            net_log("waiting room: cabinet %u (\"%s\") is gone - the list could not be sent: %s",
                    m.cabinet, m.name.c_str(), socket_error_text(pn::last_socket_error()).c_str());
            // This also rebuilds the roster, so guests later in the loop already get the list
            // without the lost one.
            drop_member(i);
            continue;
        }
        ++i;
    }
    last_roster_time = steady_seconds();
    roster_changed = false;
}

// Leaves the room and its port open; the link can take the port over only after close(), called
// with true to keep the router's mapping.
void WaitingRoom::start_game() {
    if (room_role != 1) return;
    for (const Member& m : members) send_line(m.socket, "START|" + game_id);
    starting = true;
    net_log("waiting room: this host starts %s for %d cabinets", game_id.c_str(),
            int(roster.size()));
}

void WaitingRoom::close(bool game_starts) {
    if (room_role != 0)
        net_log("waiting room: %s%s", room_role == 1 ? "closed by this host" : "left",
                starting ? " (the game starts)" : "");
    // Must come before port_mapped is read, since a check still running may yet make a mapping
    // that has to be given back.
    join_router();
    if (room_role == 1 && port_mapped && !game_starts && router_close)
        router_close(std::uint16_t(port));
    port_mapped = false;
    members.clear();
    listen_socket.close();
    udp_socket.close();
    host_socket.close();
    // The game id, own cabinet, port, status and starting flag are kept, so they can still be read
    // after the room has closed.
    room_role = 0;
    roster.clear();
    inbox.clear();
}
