// The room announcement and the lobby's requests, against a web server on 127.0.0.1 that keeps
// what it is sent.

#include "net/lobby.h"

#include "net/net.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "tests/kit/web/fake_web.h"
#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace {

// Each test gets its own log folder, web server and announcement. SetUp fills in a room that uses
// the lobby, and a test changes the announcement before handing it over, for example clearing the
// lobby address to leave only the router's part.
struct Lobby : ::testing::Test {
    linkkit::LogFolder log;
    fakeweb::Server web;
    RoomAnnouncement a;

    void SetUp() override {
        // HTTP libraries commonly take a proxy from these variables, which would send the requests
        // past the local server. They are removed before the HTTP layer is initialised.
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(v);
        platform::http::init();
        std::string error;
        ASSERT_TRUE(web.start(false, &error)) << error;
        a.room.port = 7770;
        a.room.game_id = "brava";
        a.room.name = "My Room";
        a.room.cabinets = 2;
        a.room.players = 1;
        a.log_path = log.dir / "vireva.log";
        a.version = "brava-4.4";
        // The address carries a tail of slashes and spaces, so the tests that register a room also
        // depend on it being cut: the request must arrive as /rooms and not behind extra slashes.
        a.lobby = web.url("127.0.0.1", "/ /");
    }
    std::string vireva_log() const { return kit::read_text(log.dir / "vireva.log"); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const fakeweb::Request& r : web.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST(LobbyTexts, TheBaseLosesItsTailAndTheRoomItsUnsafeCharacters) {
    // Only the end is trimmed: the slashes after the scheme and the path /lobby stay. An address
    // made of nothing else becomes empty.
    EXPECT_EQ(lobby_base("http://x:1/ /"), "http://x:1");
    EXPECT_EQ(lobby_base("http://x/lobby/ // "), "http://x/lobby");
    EXPECT_EQ(lobby_base("/ "), "");
    RoomInfo room;
    room.port = 7771;
    room.game_id = "tundel";
    room.cabinets = 4;
    room.players = 1;
    struct Case {
        std::string name, sent;
    };
    // Separators and line breaks are dropped, while a space is kept and encoded: "a&b=c?d%e f"
    // loses four characters and is sent as abcde%20f. A name of 30 letters is cut to 24.
    for (const Case& c :
         {Case{"Red|Car#1", "RedCar1"}, Case{std::string(30, 'n'), std::string(24, 'n')},
          Case{"a&b=c?d%e f", "abcde%20f"}, Case{"x\r\ny", "xy"}}) {
        room.name = c.name;
        EXPECT_EQ(lobby_register_url("http://l/", room),
                  "http://l/rooms?game=tundel&port=7771&cabinets=4&players=1&name=" + c.sent);
    }
}

TEST_F(Lobby, WithoutRouterAndLobbyOneLineInBothLogsAndTheThreadEnds) {
    a.lobby.clear();
    std::atomic<bool> stop{false};
    // This runs on the test's own thread and stop is never set, so the call has to end because
    // there is nothing to renew; otherwise the test would hang here.
    announce_room(a, stop);  // returns by itself
    // The local address depends on the machine, so the expected line is built from it. Without
    // one, the line ends after the port.
    const std::string local = local_ipv4();
    std::string line = "brava-4.4 room: port 7770";
    if (!local.empty())
        line += "; on the local network " + local + " (invite code " +
                make_invite_code(local, 7770) + ")";
    EXPECT_EQ(vireva_log(), line + "\n");
    // The network log puts a time and a bracketed stem before the message, hence the search from
    // the closing bracket. The room's own log, compared above, holds the bare line.
    EXPECT_EQ(log.count("] " + line + "\n"), 1);
    EXPECT_TRUE(web.requests().empty());
}

TEST_F(Lobby, RegistersThenUnregistersBeforeTheStopReturns) {
    RoomThread holder;
    std::string error;
    ASSERT_TRUE(holder.start(a, &error)) << error;
    // Stopping before the registration has arrived could leave no POST to check, so the test waits
    // up to five seconds for it.
    ASSERT_TRUE(web.wait_for(1, 5000));
    holder.stop();
    EXPECT_FALSE(holder.running());
    // There is no wait between stop() and this check: the DELETE must already have reached the
    // server when stop() returns.
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "POST /rooms?game=brava&port=7770&cabinets=2&players=1&name=My%20Room",
                             "DELETE /rooms?port=7770"}));
    EXPECT_TRUE(web.requests()[0].body.empty());
    EXPECT_EQ(vireva_log().find("not listed"), std::string::npos);
}

// A lobby down at the start: one line says so; the renewal 300 seconds later, by the manual
// clock, finds it back.
TEST_F(Lobby, ALobbyDownAtTheStartIsTriedAgainAtTheRenewal) {
    std::mutex lock;
    std::vector<double> at;
    web.set_handler([&](const fakeweb::Request& r) {
        std::lock_guard<std::mutex> hold(lock);
        if (r.method == "POST") at.push_back(platform::clock_ms());
        fakeweb::Answer answer;
        // The time is added before this check, so a size of 1 means the first POST. Later ones get
        // the default answer.
        if (at.size() == 1) answer.status = "503 Service Unavailable";
        return answer;
    });
    // The manual clock is on before the thread starts, so all the recorded times come from it and
    // the gaps can be compared exactly.
    platform::use_manual_clock(true);
    RoomThread holder;
    std::string error;
    ASSERT_TRUE(holder.start(a, &error)) << error;
    // Three requests are the failed registration and two renewals. The result is asserted only
    // after the thread has stopped and the clock is back, because a failing ASSERT leaves the test
    // at once.
    const bool renewed = web.wait_for(3, 20000);  // real time; passes run at once
    holder.stop();
    platform::use_manual_clock(false);
    ASSERT_TRUE(renewed);
    ASSERT_GE(at.size(), 3u);
    EXPECT_DOUBLE_EQ(at[1] - at[0], 300000.0);
    EXPECT_DOUBLE_EQ(at[2] - at[1], 300000.0);
    // The whole text is compared, so the later successful renewals must add no line of their own.
    EXPECT_EQ(vireva_log(),
              "brava-4.4 room: port 7770" +
                  std::string(local_ipv4().empty() ? "" : "; on the local network ") +
                  (local_ipv4().empty() ? ""
                                        : local_ipv4() + " (invite code " +
                                              make_invite_code(local_ipv4(), 7770) + ")") +
                  "\nbrava-4.4 room: not listed in the lobby: the answer was 503\n");
    EXPECT_EQ(targets().back(), "DELETE /rooms?port=7770");
}

TEST_F(Lobby, AThreadThatCannotStartSaysWhy) {
    RoomThread holder;
    std::string error;
    // The next thread start is made to fail. The holder must then report that it is not running,
    // and stop() must return without sending a DELETE for a room that was never registered.
    platform::refuse_thread_starts(1);
    EXPECT_FALSE(holder.start(a, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(holder.running());
    holder.stop();
    EXPECT_TRUE(web.requests().empty());
}

// The router's calls, kept with the manual clock's time of each.
struct FakeRouter {
    std::mutex lock;
    std::vector<std::pair<std::string, double>> calls;
    bool opens = true;

    void keep(const char* what) {
        std::lock_guard<std::mutex> hold(lock);
        calls.emplace_back(what, platform::clock_ms());
    }
    // The lock is needed because the test polls this count while the room's thread is still adding
    // calls.
    int count(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const auto& c : calls) n += c.first == what;
        return n;
    }
    // The callbacks keep a pointer to this object, so it must outlive the thread that calls them.
    // The tests declare the router before the holder, which is therefore destroyed first.
    void into(RoomAnnouncement* a) {
        a->router = true;
        // Both texts are filled in whatever the result, so the log line shows whether the caller
        // picks the address after a success and the error after a refusal.
        a->router_open = [this](std::uint16_t, std::string* address, std::string* error) {
            keep("open");
            *address = "203.0.113.7";
            *error = "the router refused to open port 7770 (718 ConflictInMappingEntry)";
            return opens;
        };
        a->router_renew = [this](std::uint16_t, std::string*, std::string*) {
            keep("renew");
            return true;
        };
        a->router_close = [this](std::uint16_t) { keep("close"); };
    }
};

TEST_F(Lobby, AMappedPortIsRenewedEveryHalfHourAndClosedAtTheEnd) {
    a.lobby.clear();
    FakeRouter router;
    router.into(&a);
    platform::use_manual_clock(true);
    RoomThread holder;
    std::string error;
    ASSERT_TRUE(holder.start(a, &error)) << error;
    // The pause is in real time because the clock is manual. The loop ends at the second renewal,
    // or after 5000 passes if none comes.
    for (int i = 0; i < 5000 && router.count("renew") < 2; ++i) linkkit::real_sleep_ms(1);
    EXPECT_EQ(router.count("close"), 0);
    holder.stop();
    platform::use_manual_clock(false);
    // The thread has ended, so the list is read without the lock. The least is open, two renewals
    // and close; more renewals may fit in before the stop, which is why close is looked for at the
    // end.
    ASSERT_GE(router.calls.size(), 4u);
    EXPECT_EQ(router.calls[0].first, "open");
    EXPECT_EQ(router.calls[1].first, "renew");
    EXPECT_DOUBLE_EQ(router.calls[1].second - router.calls[0].second, 1800000.0);
    EXPECT_EQ(router.calls[2].first, "renew");
    EXPECT_DOUBLE_EQ(router.calls[2].second - router.calls[1].second, 1800000.0);
    EXPECT_EQ(router.calls.back().first, "close");
    EXPECT_EQ(router.count("close"), 1);
    // Searching backwards from position 0 can match only at the very start, so this checks how the
    // log begins and leaves the rest open.
    EXPECT_EQ(vireva_log().rfind("brava-4.4 room: port 7770, opened on the router (203.0.113.7, "
                                 "invite code " +
                                     make_invite_code("203.0.113.7", 7770) + ")",
                                 0),
              0u)
        << vireva_log();
}

TEST_F(Lobby, ARefusedPortIsNamedNeverRenewedAndStillClosed) {
    a.lobby.clear();
    FakeRouter router;
    router.opens = false;
    router.into(&a);
    platform::use_manual_clock(true);
    RoomThread holder;
    std::string error;
    ASSERT_TRUE(holder.start(a, &error)) << error;
    const double start = platform::clock_ms();
    // The wait aims for 4000000 ms on the manual clock, past two renewal times of 1800000 ms each,
    // so a renewal of the refused port would show.
    for (int i = 0; i < 5000 && platform::clock_ms() - start < 4000000.0; ++i)
        linkkit::real_sleep_ms(1);
    holder.stop();
    platform::use_manual_clock(false);
    EXPECT_EQ(router.count("renew"), 0);
    // The port is closed once even though opening it reported failure.
    EXPECT_EQ(router.count("close"), 1);
    EXPECT_EQ(vireva_log().rfind("brava-4.4 room: port 7770, not opened on the router: the router "
                                 "refused to open port 7770 (718 ConflictInMappingEntry)",
                                 0),
              0u)
        << vireva_log();
}

}  // namespace
