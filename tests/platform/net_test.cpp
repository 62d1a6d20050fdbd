// Sockets on loopback.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using platform::net::Socket;

struct Pair {
    Socket listener, client, server;
};

Pair connected_pair(int receive_buffer = 0) {
    Pair p;
    std::string error;
    EXPECT_TRUE(platform::net::listen_loopback(0, 4, &p.listener, &error)) << error;
    const std::uint16_t port = platform::net::local_port(p.listener);
    EXPECT_GT(port, 0);
    EXPECT_FALSE(platform::net::accept_connection(p.listener, &p.server));  // nothing pending
    EXPECT_TRUE(platform::net::connect_tcp("127.0.0.1", port, receive_buffer, &p.client, &error))
        << error;
    EXPECT_TRUE(platform::net::wait_readable(p.listener, 1000));
    EXPECT_TRUE(platform::net::accept_connection(p.listener, &p.server));
    return p;
}

TEST(Net, ListensOnLoopbackOnly) {
    Socket s;
    std::string error;
    ASSERT_TRUE(platform::net::listen_loopback(0, 4, &s, &error)) << error;
    EXPECT_EQ(platform::net::local_address(s), "127.0.0.1");
    EXPECT_FALSE(platform::net::wait_readable(s, 0));
    // The port is taken while it listens.
    Socket again;
    EXPECT_FALSE(platform::net::listen_loopback(platform::net::local_port(s), 4, &again, &error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    EXPECT_FALSE(again.valid());
}

TEST(Net, SendAndReceive) {
    Pair p = connected_pair();
    EXPECT_EQ(platform::net::send_now(p.server, "hello\r", 6), 6);
    char buffer[16];
    EXPECT_EQ(platform::net::receive(p.client, buffer, sizeof buffer, 1000), 6);
    EXPECT_EQ(std::string(buffer, 6), "hello\r");
    EXPECT_EQ(platform::net::receive(p.client, buffer, sizeof buffer, 0), -1);  // nothing yet
    p.server.close();
    EXPECT_EQ(platform::net::receive(p.client, buffer, sizeof buffer, 1000), 0);

    Socket s;
    std::string error;
    EXPECT_FALSE(platform::net::connect_tcp("localhost", 1, 0, &s, &error));  // not an address
    EXPECT_FALSE(error.empty());
}

TEST(Net, WaitAnyEndsWithTheFirstReadySocket) {
    using platform::net::WaitFor;
    Pair p = connected_pair();
    const Socket none;
    // Nothing to read: the wait runs out; the socket that is not valid is passed over.
    const WaitFor reads[] = {{&none, false}, {&p.client, false}, {&p.listener, false}};
    EXPECT_FALSE(platform::net::wait_any(reads, 3, 20000));
    // A connected socket with room to send is ready when asked to be writable.
    const WaitFor write[] = {{&p.server, true}};
    EXPECT_TRUE(platform::net::wait_any(write, 1, 20000));
    // Bytes sent to one of them end the wait before its time-out.
    EXPECT_EQ(platform::net::send_now(p.server, "x", 1), 1);
    EXPECT_TRUE(platform::net::wait_any(reads, 3, 10000000));
}

TEST(Net, SendsNeverBlockNorRaiseSigpipe) {
    // A peer that never reads: the sends fill the buffers, then take less or nothing.
    Pair p = connected_pair(1024);
    const std::string block(4096, 'x');
    long sent = 0, last = 0;
    for (int i = 0; i < 100000; ++i) {
        last = platform::net::send_now(p.server, block.data(), block.size());
        if (last != long(block.size())) break;
        sent += last;
    }
    EXPECT_GE(last, 0);
    EXPECT_LT(last, long(block.size()));
    EXPECT_GT(sent, 0);

    // A peer that went away: an error, and the process lives on (also where SIGPIPE is not
    // ignored, as it may be by whoever started the test).
    std::signal(SIGPIPE, SIG_DFL);
    Pair q = connected_pair();
    q.client.close();
    long r = 0;
    for (int i = 0; i < 10 && r >= 0; ++i) r = platform::net::send_now(q.server, "x\r", 2);
    EXPECT_EQ(r, -1);
}

}  // namespace
