#pragma once
// The room announcement of a hosting cabinet: a thread that asks the router to pass the link's
// port on (when the user wants it), writes one line naming the room's addresses and invite
// codes into the program's log and the network log, registers the room with the lobby web
// service and renews it every 300 seconds, and at the end removes it from the lobby and closes
// the router's port again.
//
// The lobby's two requests: POST base/rooms?game=..&port=..&cabinets=..&players=..&name=..
// registers or renews, DELETE base/rooms?port=.. removes. The program never reads the lobby.

#include "net/room.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

/// What the thread needs, its own copy.
struct RoomAnnouncement {
    RoomInfo room;         ///< this cabinet's room (address empty)
    bool router = false;   ///< ask the router to open the port
    std::string lobby;     ///< base address of the lobby service; empty: none
    std::string log_path;  ///< the program's log file
    std::string version;   ///< the start of every line the thread writes into that file

    /// The router's calls: opening (with its log lines), renewing and closing a mapping. Empty,
    /// the real router's (upnp_open_port, upnp_add_mapping, upnp_close_port).
    using RouterMap =
        std::function<bool(std::uint16_t port, std::string* public_address, std::string* error)>;
    RouterMap router_open, router_renew;
    std::function<void(std::uint16_t port)> router_close;
};

/// The lobby's address without every trailing '/' and blank.
std::string lobby_base(const std::string& lobby);
/// The registration's URL (also the renewal's).
std::string lobby_register_url(const std::string& lobby, const RoomInfo& room);
/// Registers or renews the room; false with the request's error.
bool lobby_register(const std::string& lobby, const RoomInfo& room, std::string* error);
/// Removes the room from the lobby.
bool lobby_unregister(const std::string& lobby, const RoomInfo& room, std::string* error);

/// The thread's body: announces, then renews until `stop` is set, then ends the room.
void announce_room(const RoomAnnouncement& announcement, const std::atomic<bool>& stop);

/// Holds the announcement thread of a hosted room.
class RoomThread final {
public:
    RoomThread() = default;
    ~RoomThread() { stop(); }
    RoomThread(const RoomThread&) = delete;
    RoomThread& operator=(const RoomThread&) = delete;

    /// Starts announcing, after ending the announcement of an earlier game; false with the
    /// reason when the thread cannot start.
    bool start(RoomAnnouncement announcement, std::string* error);
    /// Tells the thread to end and waits until it has removed the room and closed the port.
    void stop();
    bool running() const { return thread.joinable(); }

private:
    std::thread thread;
    std::atomic<bool> room_stop{false};
};

/// The program's one holder. It is never destroyed (ending it is network work, which belongs
/// to the program's end, not to static destructors): main stops it after the host returns.
RoomThread& room_thread();
