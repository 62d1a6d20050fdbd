// The link's network: a host's listener and discovery socket, a guest's connection attempts,
// receiving, cutting and relaying packets, the test delays and the statistics lines.

#include "net/net.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace net = platform::net;

namespace {

constexpr int kListenBacklog = 4;
constexpr std::size_t kReceiveChunk = 1536;
// A poll answers at most this many datagrams, so a flood of queries cannot hold up the frame;
// later ones are taken by the next polls.
constexpr int kDiscoveryPerPoll = 8;
constexpr std::size_t kDiscoveryBytes = 64;
constexpr double kConnectEvery = 1.0;
constexpr int kConnectWaitMs = 250;
// The statistics line says "the last 10 seconds" in fixed words, so that text has to change
// together with this value.
constexpr double kStatsEvery = 10.0;

// Reads a delay given in milliseconds and returns seconds: "30" gives 0.03. An unset variable, or
// text that atof cannot read as a number, gives 0, which leaves that delay off.
double env_seconds(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) / 1000.0 : 0.0;
}

}  // namespace

// Both counts become double before the division, which keeps the fraction of a second.
double steady_seconds() {
    return double(platform::clock_counter()) / double(platform::clock_frequency());
}

// Ends any earlier session first, then sets up the new role. A host that cannot listen returns
// false with role_ still 0, so poll does nothing. A guest returns true without having connected:
// the attempts are made later, by poll. `error` is written only when hosting fails and must then
// point to a string.
bool ZarnComm::start(bool host, const std::string& address, std::uint32_t port,
                     std::string* error) {
    stop_network();
    address_ = address;
    port_ = port;
    if (host) {
        int code = 0;
        if (!net::listen_any(std::uint16_t(port), kListenBacklog, &listen_socket, &code)) {
            if (code == 0) {
                *error = "no socket";
                return false;
            }
            net_log("link: NOT hosting - TCP port %u cannot be listened on: %s", port,
                    socket_error_text(code).c_str());
            *error = "port " + std::to_string(port) + " cannot be opened (in use?)";
            return false;
        }
        // Port 0 takes a free port; discovery and the lines use the one taken.
        port_ = net::local_port(listen_socket);
        // The result is not checked because hosting works without discovery: answer_discovery
        // tests the socket before each use, and guests can still join by address.
        net::open_udp(std::uint16_t(port_), &udp_socket);
    }
    role_ = host ? 1 : 2;
    // Zero lets the first poll try to connect at once instead of waiting out an interval left from
    // an earlier session.
    next_connect_time = 0;
    connect_attempts = 0;
    lag = env_seconds("ZARNCOMM_LAG");
    burst = env_seconds("ZARNCOMM_BURST");
    delayed.clear();
    if (host)
        net_log("link: this game hosts on TCP port %u (found on the local network: %s)", port_,
                udp_socket.valid() ? "yes" : "no, UDP port not free");
    else
        net_log("link: this game joins the host's game at %s:%u", address_.c_str(), port_);
    return true;
}

// Also run by the destructor and at the head of start. The queues are emptied with the connections
// so that messages of the old session are not read in the next one, and role_ 0 turns poll into a
// no-op.
void ZarnComm::stop_network() {
    connections.clear();
    listen_socket.close();
    udp_socket.close();
    received.clear();
    for (auto& q : cabinet_queues) q.clear();
    delayed.clear();
    role_ = 0;
    link_up = {0, 0};
}

// One step of the network, run by each sync. Guests are accepted before the receive loop because
// adding to `connections` may move its elements, and link_up is set last so that it reflects
// connections dropped in this same step.
void ZarnComm::poll() {
    if (role_ == 0) return;
    if (role_ == 1) {
        answer_discovery();
        accept_guests();
    } else if (connections.empty()) {
        try_connect();
    }
    for (std::size_t i = 0; i < connections.size();) {
        int error = 0;
        // Packets that arrived complete before the connection ended have already been handled when
        // this returns false.
        const bool ended = !receive_from(connections[i], &error);
        if (ended) {
            const std::string peer = role_ == 1
                                         ? "cabinet " + std::to_string(connections[i].cabinet)
                                         : std::string("the host's game");
            net_log("link: the connection to %s has ended after %llu packets in, %llu out: %s",
                    peer.c_str(), static_cast<unsigned long long>(packets_in),
                    static_cast<unsigned long long>(packets_out), socket_error_text(error).c_str());
            // Erasing moves the next connection into slot i, so the loop continues without
            // advancing i.
            drop_connection(i);
            continue;
        }
        ++i;
    }
    release_delayed();
    report_statistics();
    const std::uint8_t up = connections.empty() ? 0 : 2;
    // Both entries get the same value, and sync and next_message go on only when both are 2. One
    // connection is enough, so a host is up with its first guest.
    link_up = {up, up};
}

void ZarnComm::answer_discovery() {
    for (int n = 0; n < kDiscoveryPerPoll && udp_socket.valid(); ++n) {
        std::uint8_t datagram[kDiscoveryBytes];
        net::Endpoint from;
        const long size = net::receive_datagram(udp_socket, datagram, sizeof datagram, &from);
        if (size < 0) break;
        // The sizes are compared first, so memcmp stays within the bytes received. An empty
        // room_reply keeps the host silent.
        if (!room_reply.empty() && std::size_t(size) == find_query.size() &&
            std::memcmp(datagram, find_query.data(), find_query.size()) == 0)
            net::send_datagram(udp_socket, room_reply.data(), room_reply.size(), from);
    }
}

void ZarnComm::accept_guests() {
    // The host is cabinet 1, so this allows one to three guests whatever the setting says.
    const int n = std::clamp(cabinets_setting, 2, 4);
    net::Socket socket;
    net::Endpoint peer;
    while (net::accept_peer(listen_socket, &socket, &peer)) {
        int cabinet_given = 0;
        // Gives the lowest free number: with 2 and 4 taken the guest becomes 3. A guest that comes
        // back can therefore get its old number again once that connection has been dropped.
        for (int k = 2; k <= n && cabinet_given == 0; ++k) {
            const bool taken = std::any_of(connections.begin(), connections.end(),
                                           [k](const LinkConnection& c) { return c.cabinet == k; });
            if (!taken) cabinet_given = k;
        }
        const std::string who = net::dotted(peer.address);
        if (cabinet_given == 0) {
            net_log("link: %s turned away - all %d cabinets are taken", who.c_str(), n);
            socket.close();
            continue;
        }
        net_log("link: the game at %s has joined as cabinet %d of %d", who.c_str(), cabinet_given,
                n);
        net::set_link_socket_options(socket);
        LinkConnection& c = connections.emplace_back();
        c.socket = std::move(socket);
        c.cabinet = cabinet_given;
        // Tells the guest its place: kind 0xFE, then its cabinet number, then the number of
        // cabinets. The guest's handle_packet stores the two values in host_cabinet and
        // host_cabinets.
        LinkPacket control;
        control.bytes[0] = 0xFE;
        control.bytes[1] = std::uint8_t(cabinet_given);
        control.bytes[2] = std::uint8_t(n);
        send_to(c, control.bytes.data(), kLinkPacketBytes);
        trace("ZARN_COMM: a guest has joined as cabinet %d (%d guests)\n", cabinet_given,
              int(connections.size()));
    }
}

void ZarnComm::try_connect() {
    const double now = steady_seconds();
    if (now < next_connect_time) return;
    // Set before the attempt, so failures of either kind below are also spaced by the interval,
    // counted from the start of the attempt.
    next_connect_time = now + kConnectEvery;
    net::Endpoint host;
    if (!net::resolve_ipv4(address_, std::uint16_t(port_), &host)) {
        // Logs attempts 1, 11, 21 and so on. The increment comes before the line is written, so
        // the number shown counts from 1.
        if (connect_attempts++ % 10 == 0)
            net_log("link: the address %s is not known (attempt %d)", address_.c_str(),
                    connect_attempts);
        return;
    }
    net::Socket socket;
    const int error = net::connect_link(host, kConnectWaitMs, &socket);
    if (error == 0) {
        LinkConnection& c = connections.emplace_back();
        c.socket = std::move(socket);
        c.cabinet = 1;
        trace("ZARN_COMM: joined %s:%u\n", address_.c_str(), port_);
        net_log("link: connected to the host's game at %s:%u (attempt %d)", address_.c_str(), port_,
                connect_attempts + 1);
        connect_attempts = 0;
        return;
    }
    if (connect_attempts++ % 10 == 0)
        net_log("link: the host's game at %s:%u is not reached (attempt %d): %s", address_.c_str(),
                port_, connect_attempts, socket_error_text(error).c_str());
}

// Reads what is waiting, retries unsent bytes, then cuts the byte stream into packets. `c` must be
// an element of `connections`, since its index is worked out from its address. Returns false when
// the connection is over, with *error 0 if the peer closed it; the caller does the dropping.
bool ZarnComm::receive_from(LinkConnection& c, int* error) {
    // A peer that sends without pause is read up to a bound per step: the rest waits in the
    // socket, and the frame goes on.
    bool open = true;
    std::size_t taken = 0;
    while (taken < kConnectionBytesMax) {
        std::uint8_t chunk[kReceiveChunk];
        const long n =
            net::receive_now(c.socket, chunk, std::min(sizeof chunk, kConnectionBytesMax - taken));
        if (n > 0) {
            c.receive_bytes.insert(c.receive_bytes.end(), chunk, chunk + n);
            taken += std::size_t(n);
            continue;
        }
        if (n == 0) {
            *error = 0;
            open = false;
        } else if (const int e = net::last_socket_error(); e != net::kWouldBlock) {
            *error = e;
            open = false;
        }
        break;
    }
    // With no new data this only pushes out what an earlier send left queued; without it, those
    // bytes would wait for the next packet to this peer.
    if (open && !c.send_bytes.empty() && !send_to(c, nullptr, 0)) {
        *error = net::last_socket_error();
        open = false;
    }
    std::size_t cut = 0;
    const std::size_t index = std::size_t(&c - connections.data());
    // TCP keeps no packet borders, so a read may end inside a packet. Only full packets are cut;
    // with two and a half packets buffered, two are handled and the half stays for the next call.
    while (c.receive_bytes.size() - cut >= kLinkPacketBytes) {
        LinkPacket packet;
        std::memcpy(packet.bytes.data(), c.receive_bytes.data() + cut, kLinkPacketBytes);
        cut += kLinkPacketBytes;
        handle_packet(index, packet);
    }
    connections[index].receive_bytes.erase(
        connections[index].receive_bytes.begin(),
        connections[index].receive_bytes.begin() + std::ptrdiff_t(cut));
    return open;
}

// Sorts one packet: control packets are used up here, refused ones are dropped before they are
// counted or relayed, and the rest are kept for the game. A host also passes them on to its other
// guests, which have no connection to each other.
void ZarnComm::handle_packet(std::size_t index, const LinkPacket& packet) {
    const std::uint8_t kind = packet.kind();
    if (kind == 0xFE) {
        if (role_ == 2) {
            if (packet.bytes[1] != host_cabinet || packet.bytes[2] != host_cabinets)
                net_log("link: the host says this game is cabinet %d of %d", packet.bytes[1],
                        packet.bytes[2]);
            host_cabinet = packet.bytes[1];
            host_cabinets = packet.bytes[2];
        }
        return;
    }
    // A guest sends only its game messages: the host's own kinds (cabinet 1, the master's frame
    // signal) and anything else from a guest go nowhere.
    if (role_ == 1 && (kind < 2 || kind > 4)) return;
    // A game message longer than a packet can carry would be read past its buffer.
    if (kind >= 1 && kind <= 4 && packet.length() > kLinkMessageMax) {
        ++queue_drops;
        return;
    }
    const double now = steady_seconds();
    if (lag > 0 || burst > 0) {
        double due = now + lag;
        // Holds packets until the next multiple of burst, so they come out in groups. With now
        // 10.00, lag 0.03 and burst 0.05, 10.03 / 0.05 is 200.6, so the packet is due at 201 *
        // 0.05 = 10.05.
        if (burst > 0) due = (std::floor((now + lag) / burst) + 1) * burst;
        delayed.push_back({due, packet});
    } else {
        keep_received(packet);
    }
    ++packets_in;
    // last_arrival is 0 until the first packet of a connection period, so the idle time before it
    // is not taken for a pause.
    if (last_arrival > 0 && now - last_arrival > longest_pause) longest_pause = now - last_arrival;
    last_arrival = now;
    if (kind == 0xFF) ++frame_signals;
    if (role_ == 1) {
        // The relay is not held back by the test delays, which affect only what this game reads. A
        // failed send erases nothing here, because receive_from is still using its index into
        // `connections`.
        for (std::size_t k = 0; k < connections.size(); ++k)
            if (k != index) send_to(connections[k], packet.bytes.data(), kLinkPacketBytes);
    }
}

void ZarnComm::keep_received(const LinkPacket& packet) {
    received.push_back(packet);
    // A game that stops reading keeps only the newest packets.
    if (received.size() > kReceivedMax) {
        received.pop_front();
        ++queue_drops;
    }
}

void ZarnComm::release_delayed() {
    const double now = steady_seconds();
    // Looking at the front is enough: lag and burst stay fixed during a session and the clock does
    // not run back, so due times never decrease along the queue.
    while (!delayed.empty() && delayed.front().due <= now) {
        keep_received(delayed.front().packet);
        delayed.pop_front();
    }
}

void ZarnComm::wait_for_traffic(double seconds) const {
    // Asleep in the system, the thread is woken the moment a packet arrives; a thread spinning on
    // its checks keeps its core only as long as the scheduler lets it, and on a busy machine it
    // waits a whole time slice of another program before it sees what has arrived.
    std::array<net::WaitFor, 8> sockets;
    std::size_t n = 0;
    sockets[n++] = {&listen_socket, false};
    sockets[n++] = {&udp_socket, false};
    for (const LinkConnection& c : connections)
        if (n < sockets.size()) sockets[n++] = {&c.socket, !c.send_bytes.empty()};
    // Seconds become microseconds: 0.001 gives 1000. The clamp turns the negative rest that
    // next_message can pass at its deadline into a wait of 0.
    net::wait_any(sockets.data(), n, long(std::clamp(seconds, 0.0, 1.0) * 1e6));
}

void ZarnComm::report_statistics() {
    if (connections.empty()) {
        next_stats_time = 0;
        last_arrival = 0;
        return;
    }
    const double now = steady_seconds();
    // A next_stats_time of 0 marks a new period: the first call logs nothing and only sets the
    // starting values, so the first line comes about ten seconds later.
    if (next_stats_time != 0 && now < next_stats_time) return;
    if (next_stats_time != 0) {
        std::size_t waiting = 0;
        for (const auto& q : cabinet_queues) waiting += q.size();
        net_log(
            "link: the last 10 seconds - %llu packets in (%llu of them the master's frame "
            "signal), %llu out, longest pause between arriving packets %d ms, %llu outgoing "
            "packets dropped because the other side did not take them; the game read %llu "
            "packets and %llu times none, %llu wait, %llu were read together with the next, "
            "%llu were dropped; cabinet %d, link state %03X",
            static_cast<unsigned long long>(packets_in - in_at_stats),
            static_cast<unsigned long long>(frame_signals),
            static_cast<unsigned long long>(packets_out - out_at_stats), int(longest_pause * 1000),
            static_cast<unsigned long long>(send_drops),
            static_cast<unsigned long long>(game_reads),
            static_cast<unsigned long long>(game_nones), static_cast<unsigned long long>(waiting),
            static_cast<unsigned long long>(merged), static_cast<unsigned long long>(queue_drops),
            int(cabinet), unsigned(linkstate));
    }
    // The packet totals run on, because poll reports them when a connection ends; the line shows
    // their difference from these marks. The other counters start again at 0.
    in_at_stats = packets_in;
    out_at_stats = packets_out;
    game_reads = game_nones = queue_drops = merged = send_drops = frame_signals = 0;
    longest_pause = 0;
    next_stats_time = now + kStatsEvery;
}

// Queues the bytes, then sends as much as the socket takes now; the rest waits in send_bytes. Null
// data with length 0 only retries the queue. Returns false on a socket error and leaves the
// dropping to the caller.
bool ZarnComm::send_to(LinkConnection& c, const std::uint8_t* data, std::size_t length) {
    if (length) c.send_bytes.insert(c.send_bytes.end(), data, data + length);
    // A peer that does not read would otherwise make the queue grow without end. Whole packets are
    // removed, so the peer still finds its packet borders.
    while (c.send_bytes.size() > kConnectionBytesMax) {
        // The packet being sent stays whole; the oldest one not yet begun goes.
        const std::size_t drop = c.send_offset != 0 ? kLinkPacketBytes : 0;
        c.send_bytes.erase(c.send_bytes.begin() + std::ptrdiff_t(drop),
                           c.send_bytes.begin() + std::ptrdiff_t(drop + kLinkPacketBytes));
        ++send_drops;
    }
    while (c.send_offset < c.send_bytes.size()) {
        const long n = net::send_now(c.socket, c.send_bytes.data() + c.send_offset,
                                     c.send_bytes.size() - c.send_offset);
        if (n < 0) return false;
        if (n == 0) break;
        c.send_offset += std::uint64_t(n);
    }
    // Only fully sent packets leave the queue. If two and a half have gone out, two are erased and
    // send_offset becomes half a packet, so between calls it stays below one packet and always
    // refers to the first.
    const std::size_t whole = std::size_t(c.send_offset / kLinkPacketBytes) * kLinkPacketBytes;
    c.send_bytes.erase(c.send_bytes.begin(), c.send_bytes.begin() + std::ptrdiff_t(whole));
    c.send_offset -= whole;
    return true;
}

// Sends the staged packet to each connection, so `staging` must be filled first, as sync does.
// packets_out rises by one per call, however many guests there are; relayed and control packets
// are not in it.
void ZarnComm::send_all(std::size_t count) {
    for (std::size_t i = 0; i < connections.size();) {
        if (!send_to(connections[i], staging.bytes.data(), count)) {
            drop_connection(i);
            continue;
        }
        ++i;
    }
    ++packets_out;
}

// Later connections move down one index, so callers must not advance past `index`. Their cabinet
// numbers are stored in the elements and do not change.
void ZarnComm::drop_connection(std::size_t index) {
    trace("ZARN_COMM: a connection has ended\n");
    connections.erase(connections.begin() + std::ptrdiff_t(index));
}
