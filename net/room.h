#pragma once
// Rooms of linked play: the search on the local network, the room datagram, invite codes and
// this machine's addresses.
//
// A guest broadcasts "ZARNFIND1" on the link port; each host answers with its room datagram
// "ZARNROOM1|game|port|cabinets|players|name". Across the internet a host passes its public
// address and port as an invite code: twelve symbols of a 32-letter alphabet with a check byte,
// written XXXX-XXXX-XXXX.

#include <cstdint>
#include <string>
#include <vector>

/// The discovery query a guest broadcasts.
constexpr const char* kRoomQuery = "ZARNFIND1";

/// One room: found by the search (address = the answer's sender) or this cabinet's own (empty
/// address).
struct RoomInfo {
    std::string address;
    std::int32_t port = 0;
    std::string game_id;
    std::string name;
    std::int32_t cabinets = 2;
    std::int32_t players = 1;
};

/// The answer to the query: "ZARNROOM1|game|port|cabinets|players|name", game and name cleaned.
std::string room_datagram(const std::string& game_id, std::int32_t port, std::int32_t cabinets,
                          std::int32_t players, const std::string& name);
/// Reads one answer heard from `sender`: false for anything but a room datagram with a port of
/// 1..65535. Cabinets are clamped to 2..4, players to 1..4.
bool parse_room_datagram(const std::string& datagram, const std::string& sender, RoomInfo* out);

/// Printable ASCII without '|', '#', '%', '&', '=' and '?', at most 24 characters.
std::string sanitize_room_name(const std::string& text);
/// The pieces between delimiters, empty ones included (n delimiters give n + 1 pieces).
std::vector<std::string> split(const std::string& text, char delimiter);

/// Broadcasts the query on `port` from every address of this machine (and asks 127.0.0.1) for
/// `duration_ms` of platform's clock, and lists the rooms that answered, each host once.
std::vector<RoomInfo> find_lan_rooms(std::uint16_t port, std::int32_t duration_ms);

/// The address this machine uses for outgoing traffic; empty when it has none.
std::string local_ipv4();
/// local_ipv4 first, then the IPv4 addresses of the adapters that are up (no loopback, no
/// link-local, no virtual machines' adapters), each once.
std::vector<std::string> list_local_ipv4();

/// The code of a dotted IPv4 address and a port of 1..65535; empty for anything else.
std::string make_invite_code(const std::string& address, std::int32_t port);
/// An invite code, or an address as typed ("host", "host:port"): the address and port it
/// names. The port is left as it was for an address without one. False for an empty text, a
/// code that does not check, port 0 and an address whose port is not 1..65535.
bool parse_invite_code(const std::string& text, std::string* address, std::int32_t* port);
