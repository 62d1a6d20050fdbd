#pragma once
// The waiting room: the players of an online race gather in the launcher before any game
// runs. A host opens a room on the link port, the others join with its invite code (or its
// address) and send their names, and the host's list of players reaches all of them. When the
// host starts the game, every launcher starts it with its link role, and the link takes over
// the same port.
//
// One TCP connection per guest carries lines "field|field...\n": HELLO|name (guest, once),
// FULL (host, then it closes), ROSTER|game|your cabinet|1:name|2:name... and START|game. The
// room's UDP socket answers the local-network query with the room datagram.
//
// Everything runs on the caller's thread but the router check, which hands its result over by
// being joined. A mapping the router made is asked for again every half hour while the room
// stays open, as its lease runs out after an hour.

#include "platform/net.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/// Printable ASCII without '|' and ':', at most 24 characters; "Player" when nothing is left.
std::string sanitize_player_name(const std::string& text);

/// Reads the inbox's first complete line (without its "\n"); false when there is none.
bool take_line(std::string* inbox, std::string* line);

class WaitingRoom final {
public:
    /// Asks the router to forward `port` to this machine: true with the public address, else
    /// false with the reason. Closing gives the port back.
    using RouterOpen =
        std::function<bool(std::uint16_t port, std::string* public_address, std::string* error)>;
    using RouterClose = std::function<void(std::uint16_t port)>;

    WaitingRoom() = default;
    ~WaitingRoom() { close(false); }
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    /// Opens a room for `game_id` with up to `cabinets` (2..4) on `port`; with `use_router`
    /// the router check runs on a thread of its own.
    bool open(std::uint32_t port, const std::string& game_id, const std::string& player_name,
              std::int32_t cabinets, bool use_router, std::string* error);
    /// Joins the room at `host` and `port`, waiting up to 3 s for the connection.
    bool join(const std::string& host, std::uint32_t port, const std::string& player_name,
              std::string* error);
    /// One step; the launcher calls it once per frame while a room is active.
    void poll();
    /// Host: tells every guest that the game starts now.
    void start_game();
    /// Closes or leaves the room; `game_starts` keeps the router's port mapping for the link.
    void close(bool game_starts);

    bool active() const { return room_role != 0; }

    /// The router's opener and closer (the real router unless a test gives its own); none set,
    /// the router check says that players elsewhere cannot join.
    RouterOpen router_open;
    RouterClose router_close;

    struct Member {
        platform::net::Socket socket;
        std::string inbox;
        std::string name = "Player";
        std::uint32_t cabinet = 0;
        std::string peer;
    };
    struct RosterEntry {
        std::int32_t cabinet = 0;
        std::string name;
    };

    // State (the launcher and tests read it).
    std::int32_t room_role = 0;  ///< 0 none, 1 host, 2 guest
    std::string game_id;
    std::string player_name;
    std::string host_address;
    std::string status;
    std::string inbox;
    std::uint32_t port = 0;
    std::int32_t cabinets = 2;
    std::uint32_t own_cabinet = 0;
    bool starting = false;
    std::vector<Member> members;
    std::vector<RosterEntry> roster;
    std::string invite_code;
    std::atomic<bool> router_done{false};
    std::atomic<bool> port_mapped{false};

    void rebuild_roster();
    void send_roster();

private:
    void router_check(std::uint16_t port);
    void join_router();
    void poll_host();
    void poll_guest();
    void read_guest_line(const std::string& line);
    void drop_member(std::size_t index);

    platform::net::Socket listen_socket, udp_socket, host_socket;
    double last_roster_time = 0;
    bool roster_changed = false;
    std::thread router_thread;
    std::string router_message;
    std::string router_code;
    double router_renew_time = 0;  ///< when the mapping is renewed; -1 while it is
};
