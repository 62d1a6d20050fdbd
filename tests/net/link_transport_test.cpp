// The link transport against raw peers and against itself, all on 127.0.0.1.

#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace linkkit;
using platform::net::Socket;

// Port 0 asks for a free port, so no test depends on a fixed one; port() tells which was taken.
struct Host {
    ZarnComm z;
    explicit Host(int cabinets = 2) {
        z.cabinets_setting = cabinets;
        std::string error;
        EXPECT_TRUE(z.start(true, "", 0, &error)) << error;
    }
    std::uint32_t port() const { return z.port(); }
};

// A raw guest that the host has taken in, with its control packet read.
struct Guest {
    Socket s;
    LinkPacket control;
};

// Takes in one guest at a time, so cabinet numbers follow the order of the calls. The control
// packet is consumed here, and the next bytes a test reads are therefore relayed messages or frame
// signals. Failures are only recorded, and the Guest is returned regardless.
Guest join(Host& h) {
    Guest g;
    g.s = raw_peer(h.port());
    // Reading the count after raw_peer has connected still works, because the host takes the guest
    // in only once it is polled.
    const std::size_t before = h.z.connection_count();
    EXPECT_TRUE(poll_until({&h.z}, [&] { return h.z.connection_count() > before; }));
    EXPECT_TRUE(read_exact(g.s, g.control.bytes.data(), kLinkPacketBytes));
    return g;
}

TEST(LinkTransport, HostGivesCabinetsAndTurnsAwayAFullHouse) {
    LogFolder log;
    Host h(2);
    EXPECT_EQ(log.count("link: this game hosts on TCP port " + std::to_string(h.port()) +
                        " (found on the local network: yes)"),
              1);
    Guest a = join(h);
    // The control packet carries its kind 0xFE in byte 0, the number given to the guest in byte 1
    // and the size of the room in byte 2.
    EXPECT_EQ(a.control.bytes[0], 0xFE);
    EXPECT_EQ(a.control.bytes[1], 2);
    EXPECT_EQ(a.control.bytes[2], 2);
    EXPECT_EQ(log.count("link: the game at 127.0.0.1 has joined as cabinet 2 of 2"), 1);
    // The system completes a TCP connection before the host accepts it, so raw_peer can connect
    // even though the guest is then turned away.
    Socket b = raw_peer(h.port());
    ASSERT_TRUE(poll_until({&h.z}, [&] {
        return log.count("link: 127.0.0.1 turned away - all 2 cabinets are taken") == 1;
    }));
    char byte;
    EXPECT_EQ(platform::net::receive(b, &byte, 1, 2000), 0);  // closed
    EXPECT_EQ(h.z.connection_count(), 1u);
}

TEST(LinkTransport, FourCabinetsRelayAndAFreedNumberIsGivenAgain) {
    LogFolder log;
    Host h(4);
    Guest g2 = join(h), g3 = join(h), g4 = join(h);
    EXPECT_EQ(g2.control.bytes[1], 2);
    EXPECT_EQ(g3.control.bytes[1], 3);
    EXPECT_EQ(g4.control.bytes[1], 4);
    EXPECT_EQ(g4.control.bytes[2], 4);

    // A guest's game message reaches the host and the other guests, not itself.
    const LinkPacket p = packet(3, 9, 0x33);
    ASSERT_TRUE(send_all_bytes(g2.s, p.bytes.data(), kLinkPacketBytes));
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in == 1; }));
    EXPECT_EQ(h.z.received.size(), 1u);
    for (Socket* s : {&g3.s, &g4.s}) {
        LinkPacket got;
        ASSERT_TRUE(read_exact(*s, got.bytes.data(), kLinkPacketBytes));
        EXPECT_EQ(got.bytes, p.bytes);
    }
    char byte;
    // Here -1 means that nothing came within 100 ms; a closed connection would give 0.
    EXPECT_EQ(platform::net::receive(g2.s, &byte, 1, 100), -1);

    g3.s.close();
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.connection_count() == 2; }));
    // Cabinet 3 sent nothing and was handed one relayed packet. The 1 in is thus the host's total
    // over its guests, and neither the relayed copy nor the control packet counts as out.
    EXPECT_EQ(log.count("link: the connection to cabinet 3 has ended after 1 packets in, 0 "
                        "out: 0 closed by the other side"),
              1);
    // Cabinets 2 and 4 are still linked, so the newcomer fills the gap at 3.
    Guest again = join(h);
    EXPECT_EQ(again.control.bytes[1], 3);
}

// The host takes from a guest only the guests' game messages; the number it gave that guest
// does not filter them.
TEST(LinkTransport, HostDropsKindsNoGuestSends) {
    Host h(3);
    Guest g2 = join(h), g3 = join(h);
    // The unwanted kinds go first and a good message follows on the same stream. TCP keeps the
    // order, so once the good one is counted the four before it have been handled, and packets_in
    // of exactly 1 shows they were not counted.
    for (std::uint8_t kind : {1, 0xFF, 0x07, 0xFE}) {
        const LinkPacket p = packet(kind);
        ASSERT_TRUE(send_all_bytes(g2.s, p.bytes.data(), kLinkPacketBytes));
    }
    const LinkPacket mine = packet(3, 9, 0x44);
    ASSERT_TRUE(send_all_bytes(g2.s, mine.bytes.data(), kLinkPacketBytes));
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in >= 1; }));
    EXPECT_EQ(h.z.packets_in, 1u);
    ASSERT_EQ(h.z.received.size(), 1u);
    EXPECT_EQ(h.z.received.front().kind(), 3);
    LinkPacket got;
    ASSERT_TRUE(read_exact(g3.s, got.bytes.data(), kLinkPacketBytes));
    EXPECT_EQ(got.bytes, mine.bytes);
    char byte;
    EXPECT_EQ(platform::net::receive(g3.s, &byte, 1, 100), -1);
}

TEST(LinkTransport, OverlongGameMessagesAreDroppedAndCounted) {
    Host h(3);
    Guest g2 = join(h), g3 = join(h);
    // 766 is the longest length kept, and 0 is valid. The two overlong packets come first, so they
    // have been dealt with by the time the third good one is counted. They add to queue_drops but
    // not to packets_in.
    for (std::uint16_t length : {767, 65535, 766, 0, 1}) {
        const LinkPacket p = packet(2, length, 0x55);
        ASSERT_TRUE(send_all_bytes(g2.s, p.bytes.data(), kLinkPacketBytes));
    }
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in == 3; }));
    EXPECT_EQ(h.z.queue_drops, 2u);
    ASSERT_EQ(h.z.received.size(), 3u);
    EXPECT_EQ(h.z.received[0].length(), 766);
    EXPECT_EQ(h.z.received[1].length(), 0);
    EXPECT_EQ(h.z.received[2].length(), 1);
    // Only the three kept ones are relayed.
    std::vector<std::uint8_t> relayed(3 * kLinkPacketBytes);
    ASSERT_TRUE(read_exact(g3.s, relayed.data(), relayed.size()));
    char byte;
    EXPECT_EQ(platform::net::receive(g3.s, &byte, 1, 100), -1);
}

TEST(LinkTransport, PacketsAreCutFromTheStreamWhereverItSplits) {
    Host h(2);
    Guest g = join(h);
    std::vector<std::uint8_t> two(2 * kLinkPacketBytes);
    for (int k = 0; k < 2; ++k) {
        const LinkPacket p = packet(2, 9, std::uint8_t(k + 1));
        std::copy(p.bytes.begin(), p.bytes.end(), two.begin() + k * 768);
    }
    // 1000 bytes are one packet of 768 and the first 232 bytes of the second, which have to wait
    // in receive_bytes for the other 536.
    ASSERT_TRUE(send_all_bytes(g.s, two.data(), 1000));
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in == 1; }));
    EXPECT_EQ(h.z.connections[0].receive_bytes.size(), 232u);
    ASSERT_TRUE(send_all_bytes(g.s, two.data() + 1000, two.size() - 1000));
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in == 2; }));
    // The second packet was filled with 2, so its tail was joined to the right beginning.
    EXPECT_EQ(h.z.received[1].bytes[1], 2);
    EXPECT_TRUE(h.z.connections[0].receive_bytes.empty());
}

// A peer that sends without pause holds neither the frame nor unbounded memory.
TEST(LinkTransport, FloodIsReadInBoundedStepsAndKeepsTheNewestPackets) {
    Host h(2);
    Guest g = join(h);
    std::atomic<bool> stop{false}, sent{false};
    std::thread writer;
    std::string error;
    // Up to the join below only EXPECTs may be used: an ASSERT would return while the thread is
    // joinable, and the destructor of std::thread would end the program.
    ASSERT_TRUE(platform::start_thread(
        &writer,
        [&] {
            // 4 MiB rounded down to whole packets: 4194304 / 768 gives 5461 packets, each of kind
            // 2 and length 9.
            std::vector<std::uint8_t> block((4 << 20) / kLinkPacketBytes * kLinkPacketBytes);
            for (std::size_t at = 0; at < block.size(); at += kLinkPacketBytes) {
                block[at] = 2;
                block[at + 767] = 9;
            }
            std::size_t done = 0;
            while (done < block.size() && !stop) {
                const long n =
                    platform::net::send_now(g.s, block.data() + done, block.size() - done);
                if (n < 0) break;
                // 0 means that the socket takes nothing at the moment, which is no failure; the
                // writer sleeps and tries the same bytes again.
                if (n == 0) real_sleep_ms(1);
                done += std::size_t(n);
            }
            sent = true;
        },
        &error))
        << error;
    // The pause lets the writer fill the socket buffers, so the single poll below meets more than
    // a few packets.
    real_sleep_ms(200);
    h.z.poll();
    // Packets already cut and bytes still waiting are added up, since together they are what one
    // poll took from the socket.
    EXPECT_LE(h.z.packets_in * kLinkPacketBytes + h.z.connections[0].receive_bytes.size(),
              kConnectionBytesMax);
    EXPECT_GT(h.z.packets_in, 0u);
    std::uint64_t polls = 1;
    // Runs until the writer is done and all 5461 packets are counted. The limit on polls keeps a
    // lost packet from hanging the test.
    while (!sent || h.z.packets_in < (4u << 20) / kLinkPacketBytes) {
        h.z.poll();
        ++polls;
        EXPECT_LE(h.z.received.size(), kReceivedMax);
        if (polls > 100000) break;
        if (h.z.packets_in == 0) real_sleep_ms(1);
    }
    // Needed when the loop gave up early: the writer might otherwise go on retrying a full socket,
    // and join would not return.
    stop = true;
    writer.join();
    EXPECT_EQ(h.z.received.size(), kReceivedMax);
    // Every packet beyond the kReceivedMax still queued has been counted as a drop.
    EXPECT_EQ(h.z.queue_drops, h.z.packets_in - kReceivedMax);
}

TEST(LinkTransport, GuestRetriesWithALineEveryTenAttemptsAndConnectsOnceHosted) {
    LogFolder log;
    // On the manual clock the one-second retry interval passes only when the test advances it, so
    // the attempts can be counted exactly.
    platform::use_manual_clock(true);
    const std::uint32_t port = free_port();
    ZarnComm guest;
    std::string error;
    ASSERT_TRUE(guest.start(false, "127.0.0.1", port, &error));
    EXPECT_EQ(
        log.count("link: this game joins the host's game at 127.0.0.1:" + std::to_string(port)), 1);
    const std::string refused =
        "link: the host's game at 127.0.0.1:" + std::to_string(port) + " is not reached (attempt ";
    const std::string text =
        "): 10061 refused: the PC there answers, but nothing listens on that port";
    guest.poll();
    guest.poll();  // within the second: no new attempt
    EXPECT_EQ(log.count(refused), 1);
    EXPECT_EQ(log.count(refused + "1" + text), 1);
    // Each step is one second in nanoseconds and brings one attempt. Attempts 2 to 10 stay silent
    // and 11 logs again, so two lines exist after eleven attempts.
    for (int attempt = 2; attempt <= 11; ++attempt) {
        platform::advance_manual_clock(1000000000);
        guest.poll();
    }
    EXPECT_EQ(log.count(refused), 2);
    EXPECT_EQ(log.count(refused + "11" + text), 1);

    ZarnComm host;
    ASSERT_TRUE(host.start(true, "", port, &error)) << error;
    platform::advance_manual_clock(1000000000);
    guest.poll();
    EXPECT_EQ(guest.connection_count(), 1u);
    EXPECT_EQ(log.count("link: connected to the host's game at 127.0.0.1:" + std::to_string(port) +
                        " (attempt 12)"),
              1);
    // Both ends are polled, since the host has to accept and send its control packet before the
    // guest can learn its number.
    ASSERT_TRUE(poll_until({&host, &guest}, [&] { return guest.host_cabinet == 2; }));
    EXPECT_EQ(guest.host_cabinets, 2);
    EXPECT_EQ(log.count("link: the host says this game is cabinet 2 of 2"), 1);
    // The clock setting is shared by the whole program, so the tests that follow need the real one
    // back.
    platform::use_manual_clock(false);
}

TEST(LinkTransport, UnknownAddressIsRetriedQuietly) {
    LogFolder log;
    ZarnComm guest;
    std::string error;
    // The start succeeds although the name cannot be resolved (.invalid is a reserved top-level
    // domain); the lookup fails later, within an attempt made by poll.
    ASSERT_TRUE(guest.start(false, "no-such-host.invalid", 7770, &error));
    guest.poll();
    EXPECT_EQ(log.count("link: the address no-such-host.invalid is not known (attempt 1)"), 1);
}

TEST(LinkTransport, FullAcceptQueueTimesOut) {
    LogFolder log;
    // A listener that never takes its connections, its queue filled.
    Socket listener;
    int code = 0;
    ASSERT_TRUE(platform::net::listen_any(0, 0, &listener, &code));
    const std::uint16_t port = platform::net::local_port(listener);
    std::vector<Socket> queued;
    platform::net::Endpoint to{0x7F000001, port};
    // Connects until one attempt times out, which shows that the queue is full. The sockets are
    // kept in queued, because closing them could change what the listener does with the next
    // connection.
    for (int k = 0; k < 8; ++k) {
        Socket s;
        const int e = platform::net::connect_link(to, 250, &s);
        if (e == platform::net::kTimedOut) break;
        ASSERT_EQ(e, 0);
        queued.push_back(std::move(s));
    }
    ZarnComm guest;
    std::string error;
    ASSERT_TRUE(guest.start(false, "127.0.0.1", port, &error));
    guest.poll();
    EXPECT_EQ(log.count("(attempt 1): 10060 no answer (timed out)"), 1) << log.text();
}

TEST(LinkTransport, HeldPortLeavesLinkedPlayOff) {
    LogFolder log;
    Socket held;
    int code = 0;
    ASSERT_TRUE(platform::net::listen_any(0, 1, &held, &code));
    const std::uint16_t port = platform::net::local_port(held);
    ZarnComm host;
    std::string error;
    EXPECT_FALSE(host.start(true, "", port, &error));
    // The error is a fragment without a full stop, worded to fit into this sentence.
    EXPECT_EQ("Linked play is off: " + error + ".",
              "Linked play is off: port " + std::to_string(port) + " cannot be opened (in use?).");
    EXPECT_EQ(host.role(), 0);
    EXPECT_EQ(log.count("link: NOT hosting - TCP port " + std::to_string(port) +
                        " cannot be listened on: 10048 the port is in use by another program"),
              1);
}

// Sends never raise SIGPIPE: a guest gone mid-send ends its connection, not the program.
TEST(LinkTransport, PeerResetMidSendEndsOnlyTheConnection) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    // With SIGPIPE ignored or handled from the start, a send that raises it would go unnoticed and
    // the test would prove nothing.
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    LogFolder log;
    Host h(2);
    Guest g = join(h);
    // These four calls, in this order, bring the host to the state in which writing 0xC8 sends a
    // frame signal; the slow peer test prepares its host the same way.
    h.z.set_linktype(1);
    h.z.reset();
    h.z.flags_w(0x20u << 24);
    h.z.data_w(0xC0u << 24);
    // A guest that has closed: the first send draws its reset, the next fails with a broken
    // pipe, which raises SIGPIPE unless the send says otherwise.
    g.s.close();
    real_sleep_ms(50);
    // One send is not enough to notice the loss, so up to four are made, with 10 ms between them
    // for the peer's reset to arrive.
    for (int k = 0; k < 4 && h.z.connection_count() > 0; ++k) {
        h.z.data_w(0xC8u << 24);  // the frame signal goes out without a network step
        real_sleep_ms(10);
    }
    // Checked again so that the transport cannot pass by changing the signal's handling for the
    // whole program.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    EXPECT_EQ(h.z.connection_count(), 0u);

    Guest g2 = join(h);
    // Lingering switched on with a time of 0 makes close send a reset instead of the usual orderly
    // end, which gives the host the 10054 case.
    const linger reset_on_close{1, 0};
    setsockopt(g2.s.fd(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    g2.s.close();
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.connection_count() == 0; }));
    EXPECT_EQ(log.count(": 10054 connection ended by the other side (reset)"), 1) << log.text();
}

TEST(LinkTransport, DiscoveryQueryGetsTheRoomReplyOthersNothing) {
    Host h(2);
    h.z.find_query = "ZARNFIND1";
    h.z.room_reply = "ROOM brava";
    Socket client;
    ASSERT_TRUE(platform::net::open_udp(0, &client));
    const platform::net::Endpoint to{0x7F000001, std::uint16_t(h.port())};
    // Sends one datagram, then polls the host and looks for the answer for up to 300 ms. An empty
    // result means that no reply came.
    const auto ask = [&](const std::string& query) {
        platform::net::send_datagram(client, query.data(), query.size(), to);
        std::string answer;
        poll_until(
            {&h.z},
            [&] {
                char buffer[128];
                platform::net::Endpoint from;
                const long n =
                    platform::net::receive_datagram(client, buffer, sizeof buffer, &from);
                if (n > 0) answer.assign(buffer, std::size_t(n));
                return n > 0;
            },
            300);
        return answer;
    };
    EXPECT_EQ(ask("ZARNFIND1"), "ROOM brava");
    // The query has to match in full: a shorter one, a longer one and one with another last
    // character get no answer.
    EXPECT_EQ(ask("ZARNFIND"), "");
    EXPECT_EQ(ask("ZARNFIND12"), "");
    EXPECT_EQ(ask("ZARNFIND2"), "");
}

// The test delays run on the link's clock, here the manual one.
TEST(LinkTransport, LagAndBurstHoldPacketsBack) {
    platform::use_manual_clock(true);
    for (const char* variable : {"ZARNCOMM_LAG", "ZARNCOMM_BURST"}) {
        // Character 9 is the first after "ZARNCOMM_", L for the lag and B for the burst. The
        // variable is set only while the Host is built, so the second round runs without the lag.
        setenv(variable, variable[9] == 'L' ? "100" : "50", 1);
        Host h(2);
        unsetenv(variable);
        Guest g = join(h);
        const LinkPacket p = packet(2);
        ASSERT_TRUE(send_all_bytes(g.s, p.bytes.data(), kLinkPacketBytes));
        ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in == 1; }));
        // The manual clock stands still between advances, so this is still the moment at which the
        // packet was taken in.
        const double arrived = steady_seconds();
        // Lag holds a packet for 100 ms from its arrival. Burst holds it until the next multiple
        // of 50 ms: arrival at 12.34 s gives (246 + 1) * 0.05 = 12.35 s.
        const double due =
            variable[9] == 'L' ? arrived + 0.1 : (std::floor(arrived / 0.05) + 1) * 0.05;
        const auto ns = [](double s) { return std::uint64_t(s * 1e9); };
        // Stops 1000 ns before the due time, and the 2000 ns added later end 1000 ns after it. The
        // margin absorbs rounding in the floating-point seconds.
        platform::advance_manual_clock(ns(due - arrived) - 1000);
        h.z.poll();
        EXPECT_TRUE(h.z.received.empty()) << variable;
        platform::advance_manual_clock(2000);
        h.z.poll();
        EXPECT_EQ(h.z.received.size(), 1u) << variable;
    }
    platform::use_manual_clock(false);
}

TEST(LinkTransport, StatisticsEveryTenSeconds) {
    LogFolder log;
    platform::use_manual_clock(true);
    Host h(2);
    Guest g = join(h);
    const LinkPacket p = packet(2);
    ASSERT_TRUE(send_all_bytes(g.s, p.bytes.data(), kLinkPacketBytes));
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.packets_in == 1; }));
    platform::advance_manual_clock(9'000'000'000);
    h.z.poll();
    EXPECT_EQ(log.count("link: the last 10 seconds"), 0);
    platform::advance_manual_clock(1'000'000'000);
    h.z.poll();
    // A single packet has no pause before it, hence 0 ms. The control packet sent on joining is
    // not counted as out, and cabinet 0 is reported because this test never sets up the game's
    // side of the link.
    EXPECT_EQ(log.count("link: the last 10 seconds - 1 packets in (0 of them the master's frame "
                        "signal), 0 out, longest pause between arriving packets 0 ms, 0 "
                        "outgoing packets dropped because the other side did not take them; "
                        "the game read 0 packets and 0 times none, 0 wait, 0 were read "
                        "together with the next, 0 were dropped; cabinet 0, link state 000"),
              1)
        << log.text();
    platform::use_manual_clock(false);
}

// A guest that takes nothing: at most 64 packets wait for it, the oldest not yet begun go, and
// what it finally reads is whole packets in order.
TEST(LinkTransport, SlowPeerLosesOldPacketsNeverTheOneBeingSent) {
    Host h(2);
    Socket slow;
    std::string error;
    ASSERT_TRUE(
        platform::net::connect_tcp("127.0.0.1", std::uint16_t(h.port()), 4096, &slow, &error));
    ASSERT_TRUE(poll_until({&h.z}, [&] { return h.z.connection_count() == 1; }));
    h.z.set_linktype(1);
    h.z.reset();
    h.z.flags_w(0x20u << 24);
    h.z.data_w(0xC0u << 24);
    const int sent = 10000;
    // Each signal carries its number: the low byte fills the packet and byte 2 holds the high
    // byte. For 9999, which is 0x270F, byte 2 is 0x27 and the bytes after it are 0x0F.
    for (int k = 0; k < sent; ++k) {
        h.z.staging.bytes.fill(std::uint8_t(k));
        h.z.staging.bytes[2] = std::uint8_t(k >> 8);
        h.z.data_w(0xC8u << 24);
    }
    EXPECT_GT(h.z.send_drops, 0u);
    EXPECT_LE(h.z.connections[0].send_bytes.size(), kConnectionBytesMax);
    // Drain: the control packet, then frame signals with increasing numbers.
    int last = -1, packets = 0;
    LinkPacket got;
    ASSERT_TRUE(read_exact(slow, got.bytes.data(), kLinkPacketBytes));
    EXPECT_EQ(got.kind(), 0xFE);
    for (;;) {
        // Polling between the reads lets the host pass on waiting packets as the peer makes room;
        // 300 ms without a whole packet ends the drain.
        h.z.poll();
        if (!read_exact(slow, got.bytes.data(), kLinkPacketBytes, 300)) break;
        ASSERT_EQ(got.kind(), 0xFF);
        const int k = got.bytes[2] << 8 | got.bytes[3];
        // Bytes 3 and 700 lie far apart but were filled with the same value, so a packet put
        // together from two different ones would show here.
        EXPECT_EQ(got.bytes[3], got.bytes[700]);
        EXPECT_GT(k, last);
        last = k;
        ++packets;
    }
    // The newest signal must survive, because old packets are dropped to make room for new ones.
    EXPECT_EQ(last, sent - 1);
    // Each signal either arrived or was counted as dropped, so none vanished unnoticed.
    EXPECT_EQ(std::uint64_t(packets) + h.z.send_drops, std::uint64_t(sent));
}

}  // namespace
