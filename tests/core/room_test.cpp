// The host program's hosted room: announced in both logs and listed in a lobby on 127.0.0.1
// until main stops its thread after the run.

#include "net/lobby.h"
#include "net/net.h"
#include "platform/http.h"
#include "tests/core/host_fixture.h"
#include "tests/kit/web/fake_web.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using host_test::contains;
using namespace platform;

TEST(HostRoom, AHostedRoomIsAnnouncedAndLeavesTheLobbyOnlyAfterTheStop) {
    std::string message;
    ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    platform::http::init();
    host_test::ProgramFolder folder;
    net_log_forget();
    fakeweb::Server lobby;
    std::string error;
    ASSERT_TRUE(lobby.start(false, &error)) << error;
    kit::write_text(folder.dir / "velto.ini",
                    "[audio]\nenabled = 0\n[network]\nupnp = 0\nname = Den\nlobby = " +
                        lobby.url("127.0.0.1", "/") + "\n");
    net::Socket probe;
    int code = 0;
    ASSERT_TRUE(net::listen_any(0, 1, &probe, &code));
    const std::string port = std::to_string(net::local_port(probe));
    probe.close();
    host_test_hooks().on_iteration = [](const IterationRecord& r) {
        if (r.iteration == 3)
            if (auto* w = dynamic_cast<NullWindow*>(r.window)) w->push_message({WM_CLOSE});
    };
    EXPECT_EQ(host_test::headless_run("--app brava --version 4.4 --rom " + folder.zip() +
                                      " --backend cpu --autoplay --no-fastboot --link host "
                                      "--link-port " +
                                      port),
              0);
    host_test_hooks() = HostTestHooks{};
    ASSERT_TRUE(lobby.wait_for(1, 5000));
    // The game has ended; the room stays listed until main stops the thread.
    for (const fakeweb::Request& r : lobby.requests()) EXPECT_NE(r.method, "DELETE");
    room_thread().stop();
    const std::vector<fakeweb::Request> requests = lobby.requests();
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

}  // namespace
