// Invite codes, the room datagram and names as tables; the search on the local network in a
// network namespace of the test's own.

#include "net/net.h"
#include "net/room.h"
#include "net/waiting_room.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "tests/kit/netns/bridge.h"
#include "tests/kit/netns/netns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

// These tests pin down how a host is named, announced and found. The table cases push text through
// the invite code, name and datagram functions and compare the results, with no network involved.
// The LanSearch tests run find_lan_rooms inside network namespaces, store what it returned in
// locals outside the lambda and check it there, and they skip when the namespace or bridge can't
// be set up. A host must be listening before the search starts and must be served until it ends:
// Answerer does that with its own thread, the bridge test with polling loops.
TEST(InviteCode, RoundTripsInEveryTypedForm) {
    const std::string code = make_invite_code("192.0.2.10", 7770);
    EXPECT_EQ(code, "1G00-0851-WPJY");
    std::string lower = code;
    for (char& c : lower) c = char(std::tolower(c));
    std::string sloppy = code;  // 'O' for '0' and 'l' for '1', dashes gone, blanks around
    for (char& c : sloppy) c = c == '0' ? 'O' : c == '1' ? 'l' : c;
    sloppy.erase(std::remove(sloppy.begin(), sloppy.end(), '-'), sloppy.end());
    for (const std::string& typed :
         {code, lower, " " + sloppy + "\r\n", std::string("1G00 0851\tWPJY")}) {
        std::string address;
        // Starts at a value no typed form yields, so a parser that returned true without storing
        // the port would be caught.
        std::int32_t port = 1;
        EXPECT_TRUE(parse_invite_code(typed, &address, &port)) << typed;
        EXPECT_EQ(address, "192.0.2.10") << typed;
        EXPECT_EQ(port, 7770) << typed;
    }
}

TEST(InviteCode, EveryChangedSymbolFails) {
    // I, L, O and U are not in the alphabet, so a typed 'O' or 'l' can stand for 0 or 1 without
    // clashing with a real symbol.
    static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    const std::string code = "1G00-0851-WPJY";
    int changes = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '-') continue;
        for (int k = 0; k < 32; ++k) {
            if (kAlphabet[k] == code[i]) continue;
            std::string changed = code;
            changed[i] = kAlphabet[k];
            std::string address = "unchanged";
            std::int32_t port = 5;
            EXPECT_FALSE(parse_invite_code(changed, &address, &port)) << changed;
            ++changes;
        }
    }
    // 12 symbols with 31 wrong values each make 372, which proves the loops skipped only the two
    // dashes and the unchanged symbols.
    EXPECT_EQ(changes, 372);
}

// A refusal is the empty string. The rows step just outside each limit: port 0 and 65536, an octet
// of 256, three and five octets, a host name and no address at all.
TEST(InviteCode, MakeRefusesWhatIsNoAddressAndPort) {
    for (const auto& [address, port] :
         std::initializer_list<std::pair<const char*, int>>{{"192.0.2.10", 0},
                                                            {"192.0.2.10", 65536},
                                                            {"192.0.2.256", 7770},
                                                            {"192.0.2", 7770},
                                                            {"host", 7770},
                                                            {"1.2.3.4.5", 7770},
                                                            {"", 7770}})
        EXPECT_EQ(make_invite_code(address, port), "") << address << ":" << port;
    // The largest address and port still encode, into 12 symbols and 2 dashes.
    EXPECT_EQ(make_invite_code("255.255.255.255", 65535).size(), 14u);
}

// The parser takes plain addresses as well as codes. Rows that fail only need the false result,
// since address and port are compared only where `ok` is set.
TEST(InviteCode, AddressesAsTyped) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        std::int32_t port;
    };
    const Case cases[] = {
        {"192.168.1.20:7780", true, "192.168.1.20", 7780},
        {"192.168.1.20", true, "192.168.1.20", 1234},  // port left as it was
        {"host:7780", true, "host", 7780},
        {"host:0", false, "", 0},
        {"host:70000", false, "", 0},
        {"host:7780x", false, "", 0},
        {"host:99999999999", false, "", 0},
        {"host:", false, "", 0},
        {":7780", false, "", 0},
        {"fe80::1", true, "fe80::1", 1234},  // several ':' is taken whole
        {"", false, "", 0},
        {" \t\r\n", false, "", 0},
        {"2G00-0851-WPJY", false, "", 0},  // top bits set
        {"my.host.example", true, "my.host.example", 1234},
    };
    for (const Case& c : cases) {
        std::string address;
        // Text without a port must leave this value alone, which is why those rows expect 1234.
        std::int32_t port = 1234;
        EXPECT_EQ(parse_invite_code(c.text, &address, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(InviteCode, PortZeroCodeIsFalse) {
    // A code that checks but names port 0: built by hand from the encoder's layout.
    const std::string with_port_1 = make_invite_code("10.0.0.1", 1);
    ASSERT_FALSE(with_port_1.empty());
    std::string address;
    std::int32_t port = 0;
    EXPECT_TRUE(parse_invite_code(with_port_1, &address, &port));
    EXPECT_EQ(port, 1);
    // No valid code for port 0 comes from make_invite_code; walk every check byte instead.
    static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    int accepted = 0;
    // Trying all 256 check bytes avoids repeating the checksum formula here: whichever one fits
    // this address with port 0, the parser still has to refuse it.
    for (unsigned h = 0; h < 256; ++h) {
        // The address sits in bits 24 to 55, the port in bits 8 to 23 and the check in the low 8.
        // 0x0A000001 is 10.0.0.1.
        const std::uint64_t w = (std::uint64_t(0x0A000001) << 24) | h;  // port 0
        std::string text;
        // Twelve symbols hold 60 bits for a 56-bit value, so the first carries bit 55 alone and
        // can only be '0' or '1'. The shift runs from 55 at k = 0 down to 0 at k = 11.
        for (int k = 0; k < 12; ++k) text += kAlphabet[(w >> (55 - 5 * k)) & 31];
        accepted += parse_invite_code(text, &address, &port);
    }
    EXPECT_EQ(accepted, 0);
}

TEST(RoomDatagram, NamesAreCleanedAndCut) {
    // Removed characters leave the blanks around them, hence the double spaces, and the cut comes
    // after removal: the result is exactly 24 characters long.
    EXPECT_EQ(sanitize_room_name("Arcade | Hall # One & Two and more"), "Arcade  Hall  One  Two a");
    // The literal is split after \x7f because a following 'e' is a hex digit and would be read as
    // part of the escape.
    EXPECT_EQ(sanitize_room_name("a%b=c?d\x01\x7f"
                                 "e\xc3\xa9"),
              "abcde");
    EXPECT_EQ(room_datagram("tundel", 7770, 4, 1, "Arcade"), "ZARNROOM1|tundel|7770|4|1|Arcade");
    // The name is cleaned while the datagram is built, so a '|' typed into it can't add a field
    // and shift what the receiver reads.
    EXPECT_EQ(room_datagram("brava", 7770, 2, 1, "a|b"), "ZARNROOM1|brava|7770|2|1|ab");
    // Empty fields are kept, the trailing one too, so a field's index doesn't depend on whether
    // the fields before it are filled.
    EXPECT_EQ(split("a||b|", '|'), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split("", '|').size(), 1u);
}

// A bad port, tag or field count drops the whole answer, while odd counts are only pulled into
// range: cabinets to 2..4 and players to 1..4, so 9 and 0 become 4 and 1, and text that is no
// number gives the minimum. Fields after the name are ignored.
TEST(RoomDatagram, AnswersAreReadWithTheirLimits) {
    struct Case {
        const char* datagram;
        bool listed;
        std::int32_t port, cabinets, players;
    };
    const Case cases[] = {
        {"ZARNROOM1|tundel|7770|9|0|A", true, 7770, 4, 1},
        {"ZARNROOM1|tundel|7770|1|7|A", true, 7770, 2, 4},
        {"ZARNROOM1|tundel|65535|3|2|A|extra", true, 65535, 3, 2},
        {"ZARNROOM1|tundel|1|-3|x|A", true, 1, 2, 1},
        {"ZARNROOM1|tundel|0|4|1|A", false, 0, 0, 0},
        {"ZARNROOM1|tundel|70000|4|1|A", false, 0, 0, 0},  // would wrap to 4464
        {"ZARNROOM1|tundel|4294967297|4|1|A", false, 0, 0, 0},
        {"ZARNROOM1|tundel|77x|4|1|A", false, 0, 0, 0},
        {"ZARNROOM1|tundel|7770|4|1", false, 0, 0, 0},
        {"ZARNROOM2|tundel|7770|4|1|A", false, 0, 0, 0},
        {"ZARNFIND1", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        RoomInfo room;
        EXPECT_EQ(parse_room_datagram(c.datagram, "10.77.0.1", &room), c.listed) << c.datagram;
        if (!c.listed) continue;
        // The datagram carries no address; the room takes the one passed in beside it.
        EXPECT_EQ(room.address, "10.77.0.1");
        EXPECT_EQ(room.game_id, "tundel");
        EXPECT_EQ(room.name, "A");
        EXPECT_EQ(room.port, c.port) << c.datagram;
        EXPECT_EQ(room.cabinets, c.cabinets) << c.datagram;
        EXPECT_EQ(room.players, c.players) << c.datagram;
    }
}

// A host answering the query on `port` until told to stop, as the link and the room do.
struct Answerer {
    platform::net::Socket udp;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::uint16_t port = 0;

    // The socket is bound before the thread starts, so a query sent right after a true result
    // already has a port to arrive at. The reply is captured by value because the argument may be
    // gone while the thread runs; `this` is captured too, so the object must stay where it is.
    bool start(std::uint16_t at, const std::string& reply) {
        port = at;
        if (!platform::net::open_udp(at, &udp)) return false;
        std::string error;
        return platform::start_thread(
            &thread,
            [this, reply] {
                while (!stop) {
                    char buffer[64];
                    platform::net::Endpoint from;
                    const long n =
                        platform::net::receive_datagram(udp, buffer, sizeof buffer, &from);
                    // The length is tested first so that the string is built only from bytes that
                    // were received; anything else, or nothing, costs a 2 ms sleep instead of a
                    // busy loop.
                    if (n == 9 && std::string(buffer, 9) == kRoomQuery)
                        platform::net::send_datagram(udp, reply.data(), reply.size(), from);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            },
            &error);
    }
    // The thread uses `udp` and `stop`, so it has to end before the members go. It isn't joinable
    // if the port could not be opened.
    ~Answerer() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

TEST(LanSearch, AHostOnThisMachineIsListedOnceThroughLoopbackAndItsAddress) {
    std::string reason;
    std::vector<RoomInfo> rooms;
    std::string own;
    bool answered = false;
    const bool ran = netns::run_isolated(
        [&] {
            // One machine with a LAN address and a default route through it.
            if (std::system("ip link add zr0 type veth peer name zr1 && "
                            "ip addr add 10.77.0.1/24 dev zr0 && ip link set zr0 up && "
                            "ip link set zr1 up && ip route add default dev zr0") != 0)
                return;
            own = local_ipv4();
            // Lives to the end of the lambda, so it answers for the whole 700 ms search.
            Answerer host;
            answered = host.start(7779, room_datagram("brava", 7779, 2, 1, "Hall"));
            if (answered) rooms = find_lan_rooms(7779, 700);
        },
        &reason);
    if (!ran) GTEST_SKIP() << reason;
    EXPECT_EQ(own, "10.77.0.1");
    ASSERT_TRUE(answered);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].port, 7779);
    EXPECT_EQ(rooms[0].game_id, "brava");
    EXPECT_EQ(rooms[0].name, "Hall");
}

TEST(LanSearch, NothingAnswersWithinTheTimeOnTheManualClock) {
    std::string reason;
    // Begins with one entry, so an empty list afterwards shows that the search replaced it.
    std::vector<RoomInfo> rooms{RoomInfo{}};
    double spent = 0;
    const bool ran = netns::run_isolated(
        [&] {
            platform::use_manual_clock(true);
            // Nothing in this test advances the manual clock, so the time measured has to come
            // from the search's own waiting; it may overshoot the 20000 ms by less than 100.
            const double start = platform::clock_ms();
            rooms = find_lan_rooms(7779, 20000);
            spent = platform::clock_ms() - start;
            platform::use_manual_clock(false);
        },
        &reason);
    if (!ran) GTEST_SKIP() << reason;
    EXPECT_TRUE(rooms.empty());
    EXPECT_GE(spent, 20000);
    EXPECT_LT(spent, 20100);
}

// h1 hosts a linked game of the first game, h3 a waiting room of the second; h2, itself in a
// waiting room, searches and lists each once, its own room too.
TEST(LanSearch, HostsOnTheBridgeAreFoundEachOnce) {
    netns::Bridge net;
    std::string reason, failure;
    if (!net.create(&reason)) GTEST_SKIP() << reason;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::thread h1, h3;
    ASSERT_TRUE(net.start_in(
        1,
        [&] {
            ZarnComm link;
            std::string error;
            ASSERT_TRUE(link.start(true, "", 7781, &error)) << error;
            link.find_query = kRoomQuery;
            link.room_reply = room_datagram("brava", 7781, 2, 1, "Hall");
            // Counted only once the link has started, so the searcher can't ask before this host
            // is able to answer.
            ++ready;
            while (!stop) {
                link.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        },
        &h1, &failure));
    ASSERT_TRUE(net.start_in(
        3,
        [&] {
            WaitingRoom room;
            std::string error;
            ASSERT_TRUE(room.open(7781, "tundel", "Bo", 4, false, &error)) << error;
            ++ready;
            while (!stop) {
                room.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        },
        &h3, &failure));
    std::vector<RoomInfo> rooms;
    EXPECT_TRUE(net.run_in(
        2,
        [&] {
            WaitingRoom own;
            std::string error;
            ASSERT_TRUE(own.open(7781, "krayle", "Cy", 4, false, &error)) << error;
            std::atomic<bool> searched{false};
            // The search gets its own thread because this host's room answers only while poll() is
            // called, which the loop below does until the search is over.
            std::thread search;
            ASSERT_TRUE(platform::start_thread(
                &search,
                [&] {
                    // Waits about 5 s at most for both hosts, then searches anyway, so a host that
                    // failed to start gives a failed check and not a hang.
                    for (int i = 0; ready < 2 && i < 2500; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    rooms = find_lan_rooms(7781, 700);
                    searched = true;
                },
                &error));
            while (!searched) {
                own.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            search.join();
        },
        &failure))
        << failure;
    // Both host loops run until this is set, so it must come before the joins.
    stop = true;
    h1.join();
    h3.join();
    EXPECT_TRUE(failure.empty()) << failure;
    std::map<std::string, std::string> found;  // game -> address
    for (const RoomInfo& r : rooms) {
        EXPECT_EQ(found.count(r.game_id), 0u) << r.game_id << " listed twice";
        found[r.game_id] = r.address;
        EXPECT_EQ(r.port, 7781);
    }
    EXPECT_EQ(rooms.size(), 3u);
    EXPECT_EQ(found["brava"], "10.77.0.1");
    EXPECT_EQ(found["tundel"], "10.77.0.3");
    // The searcher's own room can answer over loopback or over the bridge address, and either may
    // be the one listed.
    EXPECT_TRUE(found["krayle"] == "10.77.0.2" || found["krayle"] == "127.0.0.1")
        << found["krayle"];
}

}  // namespace
