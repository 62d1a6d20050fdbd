// The waiting room on 127.0.0.1: rooms against launchers' rooms and against raw peers that
// speak the room's lines by hand.

#include "net/waiting_room.h"

#include "net/room.h"
#include "tests/kit/netns/netns.h"
#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using namespace linkkit;
using platform::net::Socket;

/// Polls every room until `done` holds or two seconds have passed.
template <typename Done>
bool step_until(std::initializer_list<WaitingRoom*> rooms, Done done, int ms = 2000) {
    // A round sleeps 2 ms, so ms / 2 rounds make up the time: 1000 of them for the default. The
    // sleep is a real one, so this also works while the manual clock stands still.
    for (int i = 0; i < ms / 2; ++i) {
        // Host and guests take turns on this one thread, so a room left out of the list makes no
        // progress while the others wait for it.
        for (WaitingRoom* r : rooms) r->poll();
        if (done()) return true;
        real_sleep_ms(2);
    }
    return false;
}

/// One line from a raw peer's socket, reading byte by byte; empty after a time-out.
std::string read_line(const Socket& s) {
    // Reading single bytes takes nothing beyond the newline, so the next call begins at the next
    // line. A time-out in the middle of a line returns the part read so far.
    std::string line;
    char c;
    while (read_exact(s, &c, 1) && c != '\n') line += c;
    return line;
}

// Keeps the roster's own order and does not sort, so tests can check the order as well as the
// numbers.
std::vector<std::int32_t> cabinets_of(const WaitingRoom& r) {
    std::vector<std::int32_t> out;
    for (const auto& e : r.roster) out.push_back(e.cabinet);
    return out;
}

struct Room : ::testing::Test {
    LogFolder log;
    WaitingRoom host;
    std::string error;
    // Port 0 lets the system choose, so tests read host.port afterwards. The false keeps the
    // router out of these rooms.
    void open(const char* game, int cabinets) {
        ASSERT_TRUE(host.open(0, game, "Hostess", cabinets, false, &error)) << error;
        ASSERT_NE(host.port, 0u);
    }
    // A successful join means no more than a connection: the cabinet and the roster arrive later,
    // through poll. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    std::unique_ptr<WaitingRoom> guest(const char* name) {
        auto g = std::make_unique<WaitingRoom>();
        EXPECT_TRUE(g->join("127.0.0.1", host.port, name, &error)) << error;
        return g;
    }
};

TEST_F(Room, TheFirstGameAdmitsOneGuestAndTurnsTheNextAway) {
    open("brava", 2);
    auto a = guest("Ann");
    ASSERT_TRUE(step_until({&host, a.get()}, [&] { return a->own_cabinet == 2; }));
    auto b = guest("Bob");
    // Bob's join itself succeeds. He is turned away once the host is polled, which is why both
    // rooms have to be stepped.
    ASSERT_TRUE(step_until({&host, b.get()}, [&] { return !b->active(); }));
    EXPECT_EQ(b->status, "The room is full.");
    EXPECT_TRUE(a->active());
    EXPECT_EQ(log.count("turned away - the room is full"), 2);
}

TEST_F(Room, CabinetsAreFilledInOrderAndAFreedOneIsGivenAgain) {
    open("tundel", 4);
    // The three join in the order written, which decides who gets cabinet 2, 3 and 4.
    auto g2 = guest("Two"), g3 = guest("Three"), g4 = guest("Four");
    ASSERT_TRUE(step_until({&host, g2.get(), g3.get(), g4.get()}, [&] {
        return g2->roster.size() == 4 && g3->roster.size() == 4 && g4->roster.size() == 4;
    }));
    EXPECT_EQ(g2->own_cabinet, 2u);
    EXPECT_EQ(g3->own_cabinet, 3u);
    EXPECT_EQ(g4->own_cabinet, 4u);
    // The host is entry 0 with cabinet 1, so index 2 is cabinet 3.
    EXPECT_EQ(g3->roster[2].name, "Three");
    EXPECT_EQ(g2->game_id, "tundel");
    g3->close(false);
    ASSERT_TRUE(step_until({&host, g2.get(), g4.get()}, [&] { return g4->roster.size() == 3; }));
    // The others keep their numbers when cabinet 3 falls free; nobody moves up, and the gap is
    // what the next guest is given.
    EXPECT_EQ(cabinets_of(*g4), (std::vector<std::int32_t>{1, 2, 4}));
    auto g5 = guest("Five");
    ASSERT_TRUE(step_until({&host, g5.get()}, [&] { return g5->own_cabinet != 0; }));
    EXPECT_EQ(g5->own_cabinet, 3u);
}

TEST_F(Room, TheListLineOfARoomOfThreeAndNamesCleanedOnBothSides) {
    open("tundel", 4);
    auto g2 = guest("Zed");
    ASSERT_TRUE(step_until({&host, g2.get()}, [&] {
        return host.roster.size() == 2 && host.roster[1].name == "Zed";
    }));
    // A raw guest whose name has the separators in it, sent unclean.
    Socket raw = raw_peer(host.port);
    // 15 is the length with the newline. The host takes the name up to the next separator, so "Ma"
    // is left, whereas a real guest cleans its name before sending and arrives as "MaryJo".
    ASSERT_TRUE(send_all_bytes(raw, "HELLO|Ma|ry:Jo\n", 15));
    ASSERT_TRUE(step_until({&host},
                           [&] { return host.roster.size() == 3 && host.roster[2].name == "Ma"; }));
    std::string line;
    // Lists sent before the roster was complete are still waiting in the socket, so up to five
    // lines are read to get to the one looked for.
    for (int i = 0; i < 5 && line != "ROSTER|tundel|3|1:Hostess|2:Zed|3:Ma"; ++i)
        line = read_line(raw);
    EXPECT_EQ(line, "ROSTER|tundel|3|1:Hostess|2:Zed|3:Ma");
    EXPECT_EQ(sanitize_player_name("Ma|ry:Jo"), "MaryJo");
    EXPECT_EQ(sanitize_player_name("|:|"), "Player");
    EXPECT_EQ(sanitize_player_name(std::string(30, 'x')), std::string(24, 'x'));
    auto g4 = guest("Ma|ry:Jo");
    ASSERT_TRUE(step_until({&host, g4.get()}, [&] { return host.roster.size() == 4; }));
    // A guest can be on the roster before its name has arrived, hence the second wait. Its result
    // is dropped because the check below shows the wrong name if there is one.
    step_until({&host}, [&] { return host.roster[3].name == "MaryJo"; });
    EXPECT_EQ(host.roster[3].name, "MaryJo");
}

TEST_F(Room, TheListIsSentAgainEveryTwoSeconds) {
    open("krayle", 4);
    Socket raw = raw_peer(host.port);
    // The members are the guests without the host, so one member makes a roster of two. This peer
    // has sent no HELLO and is listed as "Player".
    ASSERT_TRUE(step_until({&host}, [&] { return host.members.size() == 1; }));
    EXPECT_EQ(read_line(raw), "ROSTER|krayle|2|1:Hostess|2:Player");
    platform::use_manual_clock(true);
    host.poll();
    // 2.1 seconds in nanoseconds, just past the interval. Nothing else has changed in the room, so
    // the second list can come only from the time that passed.
    platform::advance_manual_clock(2100000000ull);
    host.poll();
    // The clock is shared by the whole program, so it goes back to real time before the test ends.
    platform::use_manual_clock(false);
    EXPECT_EQ(read_line(raw), "ROSTER|krayle|2|1:Hostess|2:Player");
}

TEST_F(Room, JoinsWithoutARoomSayWhy) {
    // Nothing listens on this port, so the connection is refused at once. That is reported
    // differently from the silence tested further down.
    const std::uint32_t port = free_port();
    WaitingRoom g;
    EXPECT_FALSE(g.join("127.0.0.1", port, "Ann", &error));
    EXPECT_EQ(error, "the PC at 127.0.0.1:" + std::to_string(port) +
                         " answers, but no room is open there (the host has to open the room "
                         "first)");
    // A listener that never takes its connections: once its queue is full the next connect
    // waits unanswered.
    Socket full;
    ASSERT_TRUE(platform::net::listen_loopback(0, 0, &full, &error)) << error;
    const std::uint16_t p = platform::net::local_port(full);
    std::vector<Socket> queued;
    // Connects until one attempt gets no answer within 200 ms, which shows that the queue is full.
    // The sockets are kept in the vector so that they stay open during the join.
    for (int i = 0; i < 4; ++i) {
        platform::net::Endpoint to{0x7F000001u, p};
        Socket s;
        if (platform::net::connect_stream(to, 200, false, &s) != 0) break;
        queued.push_back(std::move(s));
    }
    EXPECT_FALSE(g.join("127.0.0.1", p, "Ann", &error));
    EXPECT_EQ(error, "no answer from 127.0.0.1:" + std::to_string(p) +
                         " (the room is not open, or the host's router or firewall does not let "
                         "the port through)");
    EXPECT_FALSE(g.active());
}

// A name look-up asks the resolver, which may leave the machine: only in a network of the
// test's own.
TEST_F(Room, AnUnknownNameSaysSo) {
    std::string reason;
    // Starts as true, so that false proves the join ran and failed. The .invalid ending is
    // reserved and never resolves.
    bool joined = true;
    if (!netns::run_isolated(
            [&] {
                WaitingRoom g;
                joined = g.join("no-such-host.invalid", 7770, "Ann", &error);
            },
            &reason))
        GTEST_SKIP() << reason;
    EXPECT_FALSE(joined);
    EXPECT_EQ(error, "the address no-such-host.invalid is not known");
}

TEST_F(Room, AGuestSeesTheHostGoAndTheStartComes) {
    open("tundel", 4);
    auto g = guest("Ann");
    auto h = guest("Bo");
    ASSERT_TRUE(step_until({&host, g.get(), h.get()},
                           [&] { return g->roster.size() == 3 && h->roster.size() == 3; }));
    host.start_game();
    // The host is not polled here, so start_game itself must have sent the start line.
    ASSERT_TRUE(step_until({g.get()}, [&] { return g->starting; }));
    EXPECT_EQ(g->game_id, "tundel");
    g->close(true);
    host.close(true);
    // The link takes the port over at once.
    ZarnComm link;
    // The link listens on the port the room has just used, which works only if close has given it
    // up.
    EXPECT_TRUE(link.start(true, "", host.port, &error)) << error;
    link.stop_network();
    // A guest that got no start sees its host go.
    open("tundel", 4);
    auto late = guest("Cy");
    ASSERT_TRUE(step_until({&host, late.get()}, [&] { return late->own_cabinet == 2; }));
    // Closed without a start, the guest finds the connection gone and has to explain it in its
    // status.
    host.close(false);
    ASSERT_TRUE(step_until({late.get()}, [&] { return !late->active(); }));
    EXPECT_EQ(late->status, "The host has closed the room.");
}

// A raw host that sends the guest lines of its choosing.
struct RawHost : Room {
    Socket listener, connection;
    std::unique_ptr<WaitingRoom> g;
    void SetUp() override {
        ASSERT_TRUE(platform::net::listen_loopback(0, 4, &listener, &error)) << error;
        g = std::make_unique<WaitingRoom>();
        // The system completes the connection from the listener's queue, so join returns before
        // the test accepts it and one thread is enough for both ends.
        ASSERT_TRUE(g->join("127.0.0.1", platform::net::local_port(listener), "Ann", &error));
        ASSERT_TRUE(platform::net::wait_readable(listener, 2000));
        ASSERT_TRUE(platform::net::accept_connection(listener, &connection));
        EXPECT_EQ(read_line(connection), "HELLO|Ann");
    }
    void say(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_TRUE(send_all_bytes(connection, l.data(), l.size()));
        // Gives the line time to cross the loopback, since the guest is polled just once.
        real_sleep_ms(20);
        g->poll();
    }
};

TEST_F(RawHost, ListsAndStartsOfAnotherGameOrCabinetAreIgnored) {
    say("ROSTER|pong|2|1:H|2:Ann");
    EXPECT_EQ(g->own_cabinet, 0u);
    // The third field is the receiver's own cabinet. 1 is the host's and 5 is beyond the four a
    // room can have, so both lists are dropped whole.
    say("ROSTER|tundel|1|1:H|2:Ann");
    say("ROSTER|tundel|5|1:H|2:Ann");
    EXPECT_EQ(g->own_cabinet, 0u);
    say("START|tundel");  // no cabinet yet
    EXPECT_FALSE(g->starting);
    // Bad entries are left out while the list is kept: cabinets 0 and 5 do not exist, and the
    // second 4 and second 2 are duplicates. That leaves 1, 3, 2, 4 in the order sent, and the
    // control character is cleaned out of "Ann".
    say("ROSTER|tundel|3|0:Zero|1:H|5:Five|3:A\x01nn|2:x|4:y|4:z|2:w");
    EXPECT_EQ(g->own_cabinet, 3u);
    ASSERT_EQ(g->roster.size(), 4u);
    EXPECT_EQ(cabinets_of(*g), (std::vector<std::int32_t>{1, 3, 2, 4}));
    EXPECT_EQ(g->roster[1].name, "Ann");
    say("ROSTER|krayle|2|1:H|2:Ann");  // the room's game does not change
    EXPECT_EQ(g->own_cabinet, 3u);
    EXPECT_EQ(g->game_id, "tundel");
    say("START|krayle");
    EXPECT_FALSE(g->starting);
    say("START|tundel");
    EXPECT_TRUE(g->starting);
}

TEST_F(RawHost, AnOverlongLineCutsTheHostOff) {
    say(std::string(9000, 'x'));
    EXPECT_FALSE(g->active());
}

TEST_F(Room, ClosingGivesTheRouterPortBackStartingKeepsIt) {
    for (const bool starts : {false, true}) {
        int closed = 0;
        host.router_open = [](std::uint16_t, std::string* address, std::string*) {
            *address = "192.0.2.10";
            return true;
        };
        host.router_close = [&](std::uint16_t) { ++closed; };
        ASSERT_TRUE(host.open(7770, "tundel", "H", 4, true, &error)) << error;
        ASSERT_TRUE(step_until({&host}, [&] { return !host.invite_code.empty(); }));
        EXPECT_EQ(host.invite_code, "1G00-0851-WPJY");
        EXPECT_TRUE(host.port_mapped);
        if (starts) host.start_game();
        host.close(starts);
        // The same room object is opened again for the second pass, with the counter back at 0.
        EXPECT_EQ(closed, starts ? 0 : 1);
    }
    // Without a function to ask, the attempt still has to end, with a reason in the status and the
    // room open for the local network.
    host.router_open = nullptr;
    ASSERT_TRUE(host.open(7770, "tundel", "H", 4, true, &error)) << error;
    ASSERT_TRUE(step_until({&host}, [&] { return host.router_done && !host.status.empty(); }));
    EXPECT_EQ(host.status.rfind("Players elsewhere cannot join: ", 0), 0u);
}

TEST_F(Room, AnOpenRoomRenewsItsMappingEveryHalfHour) {
    std::atomic<int> asked{0};
    host.router_open = [&](std::uint16_t, std::string* address, std::string*) {
        ++asked;
        *address = "192.0.2.10";
        return true;
    };
    // Switched before the room opens, so that the first mapping is timed by the manual clock as
    // well.
    platform::use_manual_clock(true);
    ASSERT_TRUE(host.open(7770, "tundel", "H", 4, true, &error)) << error;
    EXPECT_TRUE(step_until({&host}, [&] { return !host.invite_code.empty(); }));
    // One second short of the half hour: 100 ms of polling must bring no second request. The
    // single second added next makes it 1800 and sets off the renewal.
    platform::advance_manual_clock(1799ull * 1000000000ull);
    EXPECT_FALSE(step_until(
        {&host}, [&] { return asked > 1; }, 100));
    platform::advance_manual_clock(1000000000ull);
    // The renewal's half hour counts from the poll that takes its answer: take it before the
    // clock moves on.
    EXPECT_TRUE(step_until({&host}, [&] { return asked == 2 && host.router_done; }));
    host.poll();
    platform::advance_manual_clock(1800ull * 1000000000ull);
    EXPECT_TRUE(step_until({&host}, [&] { return asked == 3 && host.router_done; }));
    host.poll();
    platform::use_manual_clock(false);
    EXPECT_EQ(host.invite_code, "1G00-0851-WPJY");
    // Renewals that bring the same address do not announce the code again.
    EXPECT_EQ(log.count("waiting room: invite code"), 1);
    host.close(false);
}

TEST_F(Room, TheRoomAnswersTheQueryWithItsDatagram) {
    open("tundel", 3);
    Socket udp;
    ASSERT_TRUE(platform::net::open_udp(0, &udp));
    const platform::net::Endpoint to{0x7F000001u, std::uint16_t(host.port)};
    // The query goes by UDP to the same port number the room has for its TCP connections.
    ASSERT_TRUE(platform::net::send_datagram(udp, kRoomQuery, 9, to));
    char buffer[256];
    platform::net::Endpoint from;
    long n = -1;
    // The condition does the receiving and leaves the length in n, which the check below reads; n
    // stays at or below 0 if no answer came.
    step_until({&host},
               [&] { return (n = platform::net::receive_datagram(udp, buffer, 255, &from)) > 0; });
    ASSERT_GT(n, 0);
    // After the game and the port come the three cabinets and the one player present, the host.
    EXPECT_EQ(std::string(buffer, std::size_t(n)),
              "ZARNROOM1|tundel|" + std::to_string(host.port) + "|3|1|Hostess");
}

}  // namespace
