// The host program's linked play: a headless guest run against a host on a test thread, a
// guest without a host, and a host whose port is taken.

#include "net/net.h"
#include "tests/core/host_fixture.h"
#include "tests/net/link_kit.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using host_test::contains;
using namespace platform;

// Each test gets a program folder of its own, while the windows, the clock, the hooks and the
// network log are process-wide. SetUp and TearDown therefore both reset what a test may change.
class HostLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string message;
        ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
    }
    void SetUp() override {
        use_null_windows(true);
        use_headless_message_boxes(true);
        clear_shown_message_boxes();
        net_log_forget();
        host_test_hooks() = HostTestHooks{};
    }
    void TearDown() override {
        // The hooks may hold lambdas that refer to a finished test's local variables, so they must
        // go before the next run.
        host_test_hooks() = HostTestHooks{};
        use_null_windows(false);
        use_manual_clock(false);
        net_log_forget();
    }
    /// Closes the game window at iteration `n`, so that a run that goes on ends.
    void close_at(std::uint64_t n, std::function<void(const IterationRecord&)> each = {}) {
        // The hook outlives this call, so it takes `n` and `each` by value. `each` runs before the
        // close, so it still sees iteration `n`.
        host_test_hooks().on_iteration = [n, each](const IterationRecord& r) {
            if (each) each(r);
            if (r.iteration == n)
                if (auto* w = dynamic_cast<NullWindow*>(r.window)) w->push_message({WM_CLOSE});
        };
    }
    int run(const std::string& link) {
        return win_main("--app brava --version 4.4 --rom " + folder.zip() +
                        " --backend cpu --autoplay --no-fastboot " + link);
    }
    std::string network_log() const { return kit::read_text(folder.dir / "network.log"); }

    // Built before SetUp and removed after TearDown, so the logs a test reads hold its own runs
    // only.
    host_test::ProgramFolder folder;
};

// The host lives on the relay thread while the guest run blocks this one. The guest's DIP words
// are noted at iteration 10, the host stops after iteration 20, and the guest must then end by
// itself.
TEST_F(HostLink, GuestEndsWhenItsHostHasGone) {
    ZarnComm host;
    std::string error;
    // Port 0 leaves the choice of a port open; the guest is given the one host.port() reports.
    ASSERT_TRUE(host.start(true, "", 0, &error)) << error;
    std::atomic<bool> close_host{false};
    std::thread relay;
    ASSERT_TRUE(start_thread(
        &relay,
        [&] {
            while (!close_host) {
                host.poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Stopped on the thread that polls, after its last poll, so the two calls cannot
            // overlap.
            host.stop_network();
        },
        &error));
    // The board's DIP word and the game's last read of it, while the host is there.
    std::uint32_t dip = 0, game_dip = 0;
    // Iteration 100000 is only a backstop for a guest that misses the loss of its host.
    close_at(100000, [&](const IterationRecord& r) {
        if (r.iteration == 10) {
            dip = r.board->inputs.dip;
            game_dip = r.board->ram[folder.layout.dip];
        }
        if (r.iteration == 20) close_host = true;
    });
    const int code =
        run("--link join --link-address 127.0.0.1 --link-port " + std::to_string(host.port()));
    // Set again for a run that ended before iteration 20; without it the relay would loop on and
    // the join would never return.
    close_host = true;
    relay.join();
    EXPECT_EQ(code, 0);
    const std::string log = network_log();
    EXPECT_TRUE(contains(log,
                         "] link: 4.4 starts as cabinet 2 of 2 (slave); settings: "
                         "steady_cadence "))
        << log;
    EXPECT_TRUE(contains(log, "link: the host says this game is cabinet 2 of 2")) << log;
    // The first game's default word 0xF9BF as a linked slave: bit 0 set, bit 2 cleared.
    EXPECT_EQ(dip, 0xF9BBu);
    EXPECT_EQ(game_dip & 0xFFFF, 0xF9BBu);
    EXPECT_TRUE(contains(log, "link: the host is gone - this game ends (\"Host disconnected\")"))
        << log;
    EXPECT_TRUE(contains(log, "link: the game ends - joined, cabinet 2, 0 connected at the end"))
        << log;
    EXPECT_TRUE(shown_message_boxes().empty());
    EXPECT_TRUE(contains(folder.log(),
                         "4.4 link: joined a room, cabinet 2, 0 connected at the "
                         "end, packets in "))
        << folder.log();
}

TEST_F(HostLink, GuestWithoutHostStartsAfterFifteenSeconds) {
    // On the manual clock the fifteen seconds need not pass in real time.
    use_manual_clock(true);
    const std::uint32_t port = linkkit::free_port();
    close_at(5);
    EXPECT_EQ(run("--link join --link-address 127.0.0.1 --link-port " + std::to_string(port)), 0);
    const std::string log = network_log();
    EXPECT_TRUE(contains(log, "link: the host's game at 127.0.0.1:" + std::to_string(port) +
                                  " has not answered within 15 seconds - this game starts "
                                  "anyway and keeps trying"))
        << log;
    EXPECT_TRUE(contains(log, "is not reached (attempt 11): 10061")) << log;
    // A host that never answered must not be reported as one that left.
    EXPECT_FALSE(contains(log, "the host is gone")) << log;
}

TEST_F(HostLink, TakenPortLeavesTheGameUnlinked) {
    net::Socket held;
    int code = 0;
    // The socket stays open until the test ends, so the run below finds its port taken.
    ASSERT_TRUE(net::listen_any(0, 1, &held, &code));
    const std::string port = std::to_string(net::local_port(held));
    close_at(3);
    // The failed link is no failed start: the game runs unlinked until iteration 3 closes it, and
    // the exit code is 0.
    EXPECT_EQ(run("--link host --link-port " + port), 0);
    const std::vector<ShownBox> boxes = shown_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Linked play is off: port " + port + " cannot be opened (in use?).");
    EXPECT_FALSE(contains(folder.log(), " link: hosted")) << folder.log();
}

}  // namespace
