/*
 * Finds rooms on the local network and converts an address and port to and from a short invite
 * code. find_lan_rooms sends a query from a socket per local address, gathers the replies for a
 * fixed time and reads them with parse_room_datagram, the counterpart of room_datagram. Text
 * fields pass through sanitize_room_name on both sides, so a name cannot add a separator.
 * make_invite_code and parse_invite_code share the alphabet and the check byte, so a change to
 * either must suit both.
 */
#include "net/room.h"
#include "platform/net.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>

namespace {

// A symbol's position is its 5-bit value. I, L, O and U are absent; parse_invite_code reads the
// first three as 1, 1 and 0.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Rolling hash modulo 256 that exposes typing errors. With a first byte of 10, the first step
// gives 31 * 90 + 10 = 2800, which is kept as 240. Because 31 is odd, changing any single byte
// always changes the result.
std::uint8_t check_byte(const std::uint8_t (&bytes)[6]) {
    unsigned h = 90;
    for (std::uint8_t v : bytes) h = (31 * h + v) & 0xFF;
    return std::uint8_t(h);
}

/// A decimal number of at most ten digits, nothing else; false otherwise.
bool read_number(const std::string& text, std::int64_t* out) {
    if (text.empty() || text.size() > 10) return false;
    // Ten digits can exceed 32 bits, so the sum is 64-bit and callers check the range before
    // narrowing.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

/// A port field: 1..65535, else 0.
std::int32_t read_port(const std::string& text) {
    std::int64_t value = 0;
    if (!read_number(text, &value) || value < 1 || value > 65535) return 0;
    return std::int32_t(value);
}

/// A count field: the leading number (negative and missing count as 0), clamped.
std::int32_t read_count(const std::string& text, std::int32_t low, std::int32_t high) {
    std::int64_t value = 0;
    // The ten-digit limit keeps the sum from overflowing. "-3" stops at the sign with 0, which the
    // clamp then raises to low.
    for (std::size_t i = 0; i < text.size() && i < 10 && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return std::int32_t(std::clamp<std::int64_t>(value, low, high));
}

// Matches case-sensitively anywhere in the adapter name.
bool virtual_adapter(const std::string& name) {
    static const char* const kSkipped[] = {"Hyper-V",    "vEthernet", "WSL",
                                           "VirtualBox", "VMware",    "Loopback"};
    for (const char* s : kSkipped)
        if (name.find(s) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string sanitize_room_name(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The limit counts kept characters, not the ones dropped below.
        if (out.size() >= 24) break;
        // Bytes above 0x7E are dropped whether char is signed or not: as negative values they fall
        // below 0x20.
        if (c < 0x20 || c > 0x7E) continue;
        if (c == '|' || c == '#' || c == '%' || c == '&' || c == '=' || c == '?') continue;
        out += c;
    }
    return out;
}

// Empty pieces are kept, so field positions stay fixed: "a||b" gives three pieces, and empty text
// gives one empty piece.
std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == delimiter)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

std::string room_datagram(const std::string& game_id, std::int32_t port, std::int32_t cabinets,
                          std::int32_t players, const std::string& name) {
    // At most 95 bytes with both names at 24 characters, which fits the receive buffer in
    // find_lan_rooms.
    return "ZARNROOM1|" + sanitize_room_name(game_id) + "|" + std::to_string(port) + "|" +
           std::to_string(cabinets) + "|" + std::to_string(players) + "|" +
           sanitize_room_name(name);
}

bool parse_room_datagram(const std::string& datagram, const std::string& sender, RoomInfo* out) {
    const std::vector<std::string> f = split(datagram, '|');
    // Extra fields after the sixth are ignored. On any false return, out is untouched.
    if (f.size() < 6 || f[0] != "ZARNROOM1") return false;
    // A port the link cannot use (0, or one that would wrap past 65535) names no room.
    const std::int32_t port = read_port(f[2]);
    if (port == 0) return false;
    // The address comes from the datagram's sender, not from its text.
    out->address = sender;
    out->game_id = sanitize_room_name(f[1]);
    out->port = port;
    // Counts out of range are pulled in rather than refused: 9 cabinets become 4, and 0 players
    // become 1.
    out->cabinets = read_count(f[3], 2, 4);
    out->players = read_count(f[4], 1, 4);
    out->name = sanitize_room_name(f[5]);
    return true;
}

std::string local_ipv4() {
    platform::net::Endpoint documentation;
    // This target lies in a block reserved for documentation; only the source address chosen for
    // it matters.
    platform::net::parse_dotted("192.0.2.1", &documentation.address);
    documentation.port = 53;
    const std::string address = platform::net::source_address_for(documentation);
    return address == "0.0.0.0" ? std::string() : address;
}

std::vector<std::string> list_local_ipv4() {
    std::vector<std::string> list;
    const std::string own = local_ipv4();
    // The address from local_ipv4 comes first and skips the adapter filters below; the duplicate
    // check keeps it from being listed again.
    if (!own.empty()) list.push_back(own);
    for (const platform::net::Adapter& a : platform::net::adapters()) {
        if (!a.up || a.loopback || virtual_adapter(a.name)) continue;
        // Link-local addresses, which a system assigns itself when it gets none from the network,
        // are left out.
        if (a.address.rfind("169.254.", 0) == 0 || a.address == "0.0.0.0") continue;
        if (std::find(list.begin(), list.end(), a.address) == list.end()) list.push_back(a.address);
    }
    return list;
}

// Blocks for the whole duration_ms, even once rooms have answered, unless no socket could be
// opened.
std::vector<RoomInfo> find_lan_rooms(std::uint16_t port, std::int32_t duration_ms) {
    namespace pn = platform::net;
    const std::vector<std::string> own = list_local_ipv4();
    std::vector<std::string> addresses = own;
    addresses.push_back("127.0.0.1");
    std::vector<pn::Socket> sockets;
    std::vector<bool> to_loopback;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::uint32_t a = 0;
        pn::Socket s;
        if (!pn::parse_dotted(addresses[i], &a) || !pn::open_udp_broadcast(a, &s)) continue;
        sockets.push_back(std::move(s));
        // Compares the position in addresses, not in sockets, because addresses that fail to open
        // are skipped.
        to_loopback.push_back(i + 1 == addresses.size());
    }
    std::vector<RoomInfo> heard;
    if (sockets.empty()) return heard;
    // The last socket of the list asks 127.0.0.1, every other one broadcasts.
    to_loopback.back() = true;

    pn::Endpoint broadcast{0xFFFFFFFFu, port}, loopback{0x7F000001u, port};
    const double start = platform::clock_ms();
    // Far enough in the past that the first pass sends at once.
    double last_send = -1e300;
    while (platform::clock_ms() - start < duration_ms) {
        const double now = platform::clock_ms();
        // Repeating the query makes up for lost datagrams; a search of 1000 ms sends at most four
        // rounds.
        if (now - last_send >= 250) {
            last_send = now;
            for (std::size_t i = 0; i < sockets.size(); ++i)
                pn::send_datagram(sockets[i], kRoomQuery, 9, to_loopback[i] ? loopback : broadcast);
        }
        bool any = false;
        for (pn::Socket& s : sockets) {
            char buffer[256];
            pn::Endpoint from;
            const long n = pn::receive_datagram(s, buffer, 255, &from);
            if (n < 0) continue;
            // Set even for datagrams that turn out not to be rooms, so queued input is drained
            // without sleeping.
            any = true;
            RoomInfo room;
            if (!parse_room_datagram(std::string(buffer, std::size_t(n)), pn::dotted(from.address),
                                     &room))
                continue;
            // Each query round can bring the same answer again. The first one heard is kept, so
            // later player counts do not replace it.
            const bool known = std::any_of(heard.begin(), heard.end(), [&](const RoomInfo& r) {
                return r.address == room.address && r.port == room.port;
            });
            if (!known) heard.push_back(std::move(room));
        }
        if (!any) platform::sleep_ms(10);
    }

    // A host on this machine answers through several addresses: list it once.
    std::vector<RoomInfo> result;
    for (const RoomInfo& room : heard) {
        const bool here = room.address == "127.0.0.1" ||
                          std::find(own.begin(), own.end(), room.address) != own.end();
        if (here) {
            // Local rooms are matched by port alone: port 7000 heard through two of this machine's
            // addresses is listed once, while a second local room on 7001 stays. Rooms on other
            // machines are not merged.
            const bool listed = std::any_of(result.begin(), result.end(), [&](const RoomInfo& r) {
                const bool r_here = r.address == "127.0.0.1" ||
                                    std::find(own.begin(), own.end(), r.address) != own.end();
                return r_here && r.port == room.port;
            });
            if (listed) continue;
        }
        result.push_back(room);
    }
    return result;
}

// Packs four address bytes, two port bytes and the check byte into 56 bits, high byte first; port
// 7000 becomes 27 and 88. Returns an empty string for an unreadable address or a port out of
// range.
std::string make_invite_code(const std::string& address, std::int32_t port) {
    std::uint32_t a = 0;
    if (!platform::net::parse_dotted(address, &a) || port < 1 || port > 65535) return {};
    const std::uint8_t bytes[6] = {std::uint8_t(a >> 24),   std::uint8_t(a >> 16),
                                   std::uint8_t(a >> 8),    std::uint8_t(a),
                                   std::uint8_t(port >> 8), std::uint8_t(port)};
    std::uint64_t w = 0;
    for (std::uint8_t b : bytes) w = w << 8 | b;
    w = w << 8 | check_byte(bytes);
    std::string code;
    for (int k = 0; k < 12; ++k) {
        // Twelve symbols hold 60 bits, so the top four are zero. The first shift, 55, leaves a
        // single bit, and the first symbol is therefore 0 or 1; the last shift is 0.
        code += kAlphabet[(w >> (55 - 5 * k)) & 31];
        if (k == 3 || k == 7) code += '-';
    }
    return code;
}

// Accepts an invite code or a typed address. Twelve alphabet symbols commit the text to being a
// code: if it then fails a check, it is refused and not retried as an address.
bool parse_invite_code(const std::string& text, std::string* address, std::int32_t* port) {
    std::string cleaned;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') cleaned += c;
    if (cleaned.empty()) return false;

    std::uint64_t w = 0;
    int symbols = 0;
    bool outside = false;
    for (char c : cleaned) {
        if (c == '-') continue;
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        // The bound of 32 keeps the string's terminating zero out of the search.
        const char* at = std::find(kAlphabet, kAlphabet + 32, c);
        if (at == kAlphabet + 32) {
            outside = true;
            break;
        }
        // Symbols past the twelfth are counted but not shifted in, so longer text fails the length
        // test below and is treated as an address.
        if (++symbols <= 12) w = w << 5 | std::uint64_t(at - kAlphabet);
    }
    if (!outside && symbols == 12) {
        // A code fills only 56 of the 60 bits; a first symbol of 2 would already set bit 56.
        if (w >> 56) return false;
        std::uint8_t bytes[6];
        for (int i = 0; i < 6; ++i) bytes[i] = std::uint8_t(w >> (48 - 8 * i));
        if (check_byte(bytes) != std::uint8_t(w)) return false;
        const std::int32_t code_port = std::int32_t((w >> 8) & 0xFFFF);
        if (code_port == 0) return false;
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        *address = dotted;
        *port = code_port;
        return true;
    }

    // An address as typed; exactly one ':' gives its port.
    const std::size_t colon = cleaned.find(':');
    // With two or more colons the whole text is kept as the address.
    if (colon != std::string::npos && cleaned.find(':', colon + 1) == std::string::npos) {
        const std::int32_t typed = read_port(cleaned.substr(colon + 1));
        if (typed == 0) return false;
        *address = cleaned.substr(0, colon);
        *port = typed;
        // ":7000" returns false, although both outputs have been written by then.
        return !address->empty();
    }
    *address = cleaned;
    // port keeps the caller's value here, so it must hold a default beforehand. The address text
    // itself is not checked.
    return true;
}
