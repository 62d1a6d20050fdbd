// The host program's hosted room: announced in both logs and listed in a lobby on 127.0.0.1
// until main stops its thread after the run.

#include "net/lobby.h"
#include "net/net.h"
#include "platform/http.h"
#include "platform/thread.h"
#include "tests/core/host_fixture.h"
#include "tests/kit/netns/bridge.h"
#include "tests/kit/web/fake_web.h"
#include "vireva/vireva.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using host_test::contains;
using namespace platform;

/// A port no one listens on now.
std::string free_port() {
    // Port 0 lets the system pick an unused port, and local_port reads back which one it gave.
    net::Socket probe;
    int code = 0;
    EXPECT_TRUE(net::listen_any(0, 1, &probe, &code));
    return std::to_string(net::local_port(probe));
}

/// A headless "--link host" run on `port` that closes its window at iteration 3.
int host_for_three_frames(const host_test::ProgramFolder& folder, const std::string& port) {
    // The hook stays installed after the run returns, so each caller resets host_test_hooks()
    // before anything else runs a host.
    host_test_hooks().on_iteration = [](const IterationRecord& r) {
        if (r.iteration == 3)
            if (auto* w = dynamic_cast<NullWindow*>(r.window)) w->push_message({WM_CLOSE});
    };
    return host_test::headless_run("--app brava --version 4.4 --rom " + folder.zip() +
                                   " --backend cpu --autoplay --no-fastboot --link host "
                                   "--link-port " +
                                   port);
}

TEST(HostRoom, AHostedRoomIsAnnouncedAndLeavesTheLobbyOnlyAfterTheStop) {
    std::string message;
    ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
    // A proxy named in the environment could take the requests meant for the lobby on 127.0.0.1.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    platform::http::init();
    host_test::ProgramFolder folder;
    net_log_forget();
    fakeweb::Server lobby;
    std::string error;
    ASSERT_TRUE(lobby.start(false, &error)) << error;
    // Written only once the lobby has started, because the file needs its URL. The name set here
    // comes back as "name=Den" in the announcement, and "upnp = 0" is why no router line may
    // appear in the network log.
    kit::write_text(folder.dir / "velto.ini",
                    "[audio]\nenabled = 0\n[network]\nupnp = 0\nname = Den\nlobby = " +
                        lobby.url("127.0.0.1", "/") + "\n");
    const std::string port = free_port();
    EXPECT_EQ(host_for_three_frames(folder, port), 0);
    host_test_hooks() = HostTestHooks{};
    // The announcement travels apart from the frame loop, so it may still be on its way when the
    // run returns.
    ASSERT_TRUE(lobby.wait_for(1, 5000));
    // The game has ended; the room stays listed until main stops the thread.
    for (const fakeweb::Request& r : lobby.requests()) EXPECT_NE(r.method, "DELETE");
    // The requests are copied after this stop, so that the DELETE it causes is among them.
    room_thread().stop();
    const std::vector<fakeweb::Request> requests = lobby.requests();
    // Guards the indexing below and makes the first and last requests two different ones; further
    // requests between them are allowed.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target,
              "POST /rooms?game=brava&port=" + port + "&cabinets=2&players=1&name=Den");
    EXPECT_EQ(requests.back().method + " " + requests.back().target, "DELETE /rooms?port=" + port);
    const std::string line = " room: port " + port;
    EXPECT_TRUE(contains(folder.log(), line)) << folder.log();
    const std::string network = kit::read_text(folder.dir / "network.log");
    EXPECT_TRUE(contains(network, line)) << network;
    EXPECT_FALSE(contains(network, "router (UPnP)")) << network;
    net_log_forget();
    use_null_windows(false);
}

// A room whose thread cannot start is played unannounced, and the network log says why.
TEST(HostRoom, ARoomThreadThatCannotStartLeavesTheRoomUnannounced) {
    std::string message;
    ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
    host_test::ProgramFolder folder;
    // No lobby is named here, so the two logs alone show whether the room was announced.
    kit::write_text(folder.dir / "velto.ini", "[audio]\nenabled = 0\n[network]\nupnp = 0\n");
    net_log_forget();
    const std::string port = free_port();
    // In force for the whole run, then set back to 0 so that later tests can start their threads.
    platform::refuse_thread_starts(1);
    EXPECT_EQ(host_for_three_frames(folder, port), 0);
    platform::refuse_thread_starts(0);
    host_test_hooks() = HostTestHooks{};
    room_thread().stop();
    const std::string network = kit::read_text(folder.dir / "network.log");
    EXPECT_TRUE(contains(network, "] link: the room is not announced: ")) << network;
    EXPECT_FALSE(contains(network, " room: port " + port)) << network;
    EXPECT_FALSE(contains(folder.log(), " room: port ")) << folder.log();
    net_log_forget();
    use_null_windows(false);
}

// An "auto" join on h2 searches the bridge for the host of its game; h1 hosts one, of the
// first game or of the second.
struct AutoJoin : ::testing::Test {
    void SetUp() override {
        std::string message;
        ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
        std::string reason;
        // A machine that cannot create the bridge skips the test instead of failing it; TearDown
        // still runs after a skip.
        if (!net.create(&reason)) GTEST_SKIP() << reason;
        net_log_forget();
    }
    void TearDown() override {
        // The hook set by join_on_h2 captures that call's locals by reference, so it must be gone
        // before another host runs.
        host_test_hooks() = HostTestHooks{};
        use_manual_clock(false);
        net_log_forget();
    }
    /// Runs the guest on h2 while h1's link hosts `game`; the guest's exit code.
    int join_on_h2(const std::string& game) {
        // Atomic because the guest's hook sets it while h1's thread reads it in its polling loop.
        std::atomic<bool> stop{false};
        std::thread h1;
        std::string failure;
        EXPECT_TRUE(net.start_in(
            1,
            [&] {
                ZarnComm link;
                std::string error;
                ASSERT_TRUE(link.start(true, "", 7782, &error)) << error;
                // Both are set before the first poll. The reply names `game`, which is how a guest
                // of brava can tell a room of tundel from its own.
                link.find_query = kRoomQuery;
                link.room_reply = room_datagram(game, 7782, 2, 1, "Hall");
                while (!stop) {
                    link.poll();
                    // This sleeps in real time, so h1 keeps answering even when the test has
                    // switched the platform clock to manual.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                link.stop_network();
            },
            &h1, &failure));
        host_test_hooks().on_iteration = [&](const IterationRecord& r) {
            // h1 is told to leave at iteration 20 and the window closes at 40, so the guest also
            // has to carry on after its host has gone and still exit with 0.
            if (r.iteration == 20) stop = true;
            if (r.iteration == 40)
                if (auto* w = dynamic_cast<NullWindow*>(r.window)) w->push_message({WM_CLOSE});
        };
        // Stays -1 if the guest never runs, which fails the callers' check for 0.
        int code = -1;
        EXPECT_TRUE(net.run_in(
            2,
            [&] {
                code = host_test::headless_run(
                    "--app brava --version 4.4 --rom " + folder.zip() +
                    " --backend cpu --autoplay --no-fastboot --link join --link-address auto "
                    "--link-port 7782");
                // SDL keeps per-thread data for a thread it did not start until told to drop it.
                SDL_TLSCleanup();
            },
            &failure))
            << failure;
        // Set again in case the guest ended before iteration 20; otherwise h1 would poll for ever
        // and the join would hang.
        stop = true;
        if (h1.joinable()) h1.join();
        return code;
    }
    std::string network_log() const { return kit::read_text(folder.dir / "network.log"); }

    netns::Bridge net;
    host_test::ProgramFolder folder;
};

TEST_F(AutoJoin, FindsTheHostOfItsGame) {
    EXPECT_EQ(join_on_h2("brava"), 0);
    const std::string log = network_log();
    EXPECT_TRUE(contains(log, "] local network: the master's game of brava is at 10.77.0.1\n"))
        << log;
    EXPECT_TRUE(contains(log, "link: the host says this game is cabinet 2 of 2")) << log;
}

TEST_F(AutoJoin, ARoomOfAnotherGameIsNotJoinedAndTheGameRunsAlone) {
    // Switched on before the start time is read, so both readings come from the same clock and the
    // 20-second search need not take 20 real seconds.
    use_manual_clock(true);
    const double start = clock_ms();
    EXPECT_EQ(join_on_h2("tundel"), 0);
    // Only a lower bound, 20 s in milliseconds, since the rest of the run may move the clock
    // further.
    EXPECT_GE(clock_ms() - start, 20000.0);
    const std::string log = network_log();
    EXPECT_TRUE(contains(log,
                         "] local network: no master's game of brava answered on UDP port 7782 "
                         "within 20 seconds - this game runs by itself\n"))
        << log;
    EXPECT_FALSE(contains(log, "master's game of brava is at")) << log;
    // The program's own log reports the same outcome in different words from network.log, so each
    // is checked separately.
    EXPECT_TRUE(contains(folder.log(),
                         " link: no first cabinet found in the network - this game runs by "
                         "itself\n"))
        << folder.log();
}

}  // namespace
