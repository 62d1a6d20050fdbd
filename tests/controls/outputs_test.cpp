// The outputs server on loopback: its lines byte for byte, change detection, the client slots,
// restarts, the modes, and clients that stop reading or go away.

#include "controls/outputs.h"

#include "platform/platform.h"
#include "platform/thread.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>

namespace {

using platform::net::Socket;

constexpr const char* kHost = "127.0.0.1";

Socket connect_client(int port, int receive_buffer = 0) {
    Socket s;
    std::string error;
    EXPECT_TRUE(platform::net::connect_tcp(kHost, std::uint16_t(port), receive_buffer, &s, &error))
        << error;
    return s;
}

// Reads until `size` bytes came, the peer closed, or nothing came for `timeout_ms`.
std::string read_bytes(const Socket& s, std::size_t size, int timeout_ms = 2000) {
    std::string got;
    char buffer[4096];
    while (got.size() < size) {
        const long n = platform::net::receive(s, buffer, std::min(sizeof buffer, size - got.size()),
                                              timeout_ms);
        if (n <= 0) break;
        got.append(buffer, std::size_t(n));
    }
    return got;
}

// Everything that has arrived, without waiting.
std::string drain(const Socket& s) {
    std::string got;
    char buffer[65536];
    long n;
    while ((n = platform::net::receive(s, buffer, sizeof buffer, 0)) > 0)
        got.append(buffer, std::size_t(n));
    return got;
}

bool closed_by_server(const Socket& s, int timeout_ms = 2000) {
    char c;
    return platform::net::receive(s, &c, 1, timeout_ms) == 0;
}

std::string value_lines(const std::array<std::int32_t, 9>& v) {
    std::string t;
    for (int i = 0; i < 9; ++i)
        t += std::string(output_names()[std::size_t(i)]) + " = " +
             std::to_string(v[std::size_t(i)]) + "\r";
    return t;
}

std::string greeting(const std::string& game, const std::array<std::int32_t, 9>& v) {
    return "mame_start = " + game + "\r" + value_lines(v);
}

// The server's steps run on the test's own thread, one pass at a time.
class OutputPasses : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.open(kOutputsNetwork, 0, "veltotest", &error)) << error;
        port = server.port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { server.close(); }

    // Connects a client and lets the server take it.
    Socket join(int receive_buffer = 0) {
        Socket s = connect_client(port, receive_buffer);
        server.run_pass(0);
        return s;
    }

    OutputServer server;
    int port = 0;
};

TEST(OutputNames, NineInIdOrder) {
    const auto& n = output_names();
    EXPECT_STREQ(n[0], "START");
    EXPECT_STREQ(n[3], "VIEW 3");
    EXPECT_STREQ(n[4], "LEFT TAIL");
    EXPECT_STREQ(n[7], "RIGHT FRONT");
    EXPECT_STREQ(n[8], "WHEEL MOTOR");
}

TEST_F(OutputPasses, GreetingByteForByte) {
    server.update({1, 0, 0, 0, 0, 0, 0, 0x80}, 0xF4);
    EXPECT_EQ(server.value(1), 1);
    EXPECT_EQ(server.value(8), 1);
    EXPECT_EQ(server.value(9), -12);
    EXPECT_EQ(server.value(0), 0);
    EXPECT_EQ(server.value(10), 0);
    Socket c = join();
    const std::string expected =
        "mame_start = veltotest\rSTART = 1\rVIEW 1 = 0\rVIEW 2 = 0\rVIEW 3 = 0\r"
        "LEFT TAIL = 0\rRIGHT TAIL = 0\rLEFT FRONT = 0\rRIGHT FRONT = 1\rWHEEL MOTOR = -12\r";
    // The update came before the pass that took the client, so its changes follow.
    EXPECT_EQ(read_bytes(c, expected.size() + 100, 200),
              expected + "START = 1\rRIGHT FRONT = 1\rWHEEL MOTOR = -12\r");
    EXPECT_EQ(server.client_count(), 1);
}

TEST_F(OutputPasses, OnlyChangesBetweenPassesAreSent) {
    Socket c = join();
    ASSERT_EQ(read_bytes(c, greeting("veltotest", {}).size()), greeting("veltotest", {}));
    server.update({0, 0, 0, 1, 0, 0, 0, 0}, 0);
    server.update({0, 0, 0, 0, 0, 0, 0, 0}, 0);  // changed and changed back: nothing
    server.run_pass(0);
    server.update({0, 0, 0, 0, 0, 0, 0, 0}, 0x7F);
    server.run_pass(0);
    server.run_pass(0);  // no change: nothing
    server.update({0, 0, 0, 0, 0, 0, 0, 0}, 0x80);
    server.run_pass(0);
    const std::string expected = "WHEEL MOTOR = 127\rWHEEL MOTOR = -128\r";
    EXPECT_EQ(read_bytes(c, expected.size() + 1, 50), expected);
}

TEST_F(OutputPasses, SixteenClientsAndAFreedSlot) {
    std::array<Socket, 16> clients;
    for (Socket& c : clients) c = join();
    for (Socket& c : clients) EXPECT_EQ(read_bytes(c, 23), "mame_start = veltotest\r");
    EXPECT_EQ(server.client_count(), 16);
    Socket extra = join();
    EXPECT_TRUE(closed_by_server(extra));  // closed at once, without a line
    EXPECT_EQ(server.client_count(), 16);

    // A client that goes away is found at a failed send; its slot takes the next client.
    clients[5].close();
    for (int i = 0; i < 4 && server.client_count() == 16; ++i) {
        server.update({}, std::uint8_t(i + 1));
        server.run_pass(0);
    }
    EXPECT_EQ(server.client_count(), 15);
    Socket late = join();
    EXPECT_EQ(read_bytes(late, 23), "mame_start = veltotest\r");
    EXPECT_EQ(server.client_count(), 16);
    Socket another = join();
    EXPECT_TRUE(closed_by_server(another));
}

TEST_F(OutputPasses, AClientThatNeverReadsIsDropped) {
    Socket stuck = join(1024);
    Socket reader = join();
    std::string expected = greeting("veltotest", {});
    std::string got;
    std::array<std::int32_t, 9> v{};
    int passes = 0;
    // Every pass changes all nine values; the one that reads takes everything.
    while (server.client_count() == 2 && passes < 1000000) {
        ++passes;
        const bool on = passes & 1;
        for (int i = 0; i < 8; ++i) v[std::size_t(i)] = on;
        v[8] = std::int8_t(passes & 0xFF);
        server.update({on, on, on, on, on, on, on, on}, std::uint8_t(passes));
        server.run_pass(0);
        expected += value_lines(v);
        got += drain(reader);
    }
    EXPECT_EQ(server.client_count(), 1);
    got += read_bytes(reader, expected.size() - got.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(OutputPasses, AClientThatClosesDoesNotEndTheProcess) {
    std::signal(SIGPIPE, SIG_DFL);  // whoever started the test may ignore it
    Socket c = join();
    // Read out, so the close is an orderly one: the server's first send still succeeds and the
    // next one meets the closed connection.
    ASSERT_EQ(read_bytes(c, greeting("veltotest", {}).size()), greeting("veltotest", {}));
    c.close();
    for (int i = 1; i <= 5; ++i) {
        server.update({}, std::uint8_t(i));
        server.run_pass(0);
    }
    EXPECT_EQ(server.client_count(), 0);
}

TEST(OutputServerModes, OffStartsNothingWhileUpdateStores) {
    auto server = OutputServer::create();
    std::string error;
    EXPECT_FALSE(server->start(kOutputsOff, 0, "veltobrava", &error));
    EXPECT_EQ(server->port(), 0);
    server->update({0, 1, 0, 0, 0, 0, 0, 2}, 0x10);
    EXPECT_EQ(server->value(1), 0);
    EXPECT_EQ(server->value(2), 1);
    EXPECT_EQ(server->value(8), 1);
    EXPECT_EQ(server->value(9), 16);
    OutputServer::destroy(std::move(server));
}

TEST(OutputServerModes, WindowMessagesAreNotAvailable) {
    OutputServer server;
    std::string error;
    EXPECT_FALSE(server.start(kOutputsWindows, 0, "veltobrava", &error));
    EXPECT_NE(error.find("not available on Linux"), std::string::npos) << error;
    EXPECT_NE(error.find("\"network\""), std::string::npos) << error;
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(server.open(kOutputsWindows, 0, "veltobrava", &error));
    error.clear();
    EXPECT_FALSE(server.start(7, 0, "veltobrava", &error));
    EXPECT_FALSE(error.empty());
}

TEST(OutputServerThread, ServesRestartsAndStops) {
    OutputServer server;
    std::string error;
    server.update({1, 0, 0, 0, 0, 0, 0, 0}, 0);
    ASSERT_TRUE(server.start(kOutputsNetwork, 0, "veltobrava", &error)) << error;
    const int first = server.port();
    Socket c = connect_client(first);
    std::array<std::int32_t, 9> v{};
    v[0] = 1;
    EXPECT_EQ(read_bytes(c, greeting("veltobrava", v).size()), greeting("veltobrava", v));
    server.update({1, 0, 0, 0, 0, 0, 0, 0}, 0xF4);
    EXPECT_EQ(read_bytes(c, 18), "WHEEL MOTOR = -12\r");

    // A restart tells the old clients the stop and closes them, then serves on the new port.
    ASSERT_TRUE(server.start(kOutputsNetwork, 0, "veltotundel", &error)) << error;
    EXPECT_EQ(read_bytes(c, 14), "mame_stop = 1\r");
    EXPECT_TRUE(closed_by_server(c));
    Socket d = connect_client(server.port());
    v[8] = -12;
    EXPECT_EQ(read_bytes(d, greeting("veltotundel", v).size()), greeting("veltotundel", v));

    // A port in use fails the start.
    OutputServer other;
    EXPECT_FALSE(other.start(kOutputsNetwork, server.port(), "x", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(other.port(), 0);

    server.stop();
    EXPECT_EQ(read_bytes(d, 14), "mame_stop = 1\r");
    EXPECT_TRUE(closed_by_server(d));
    EXPECT_EQ(server.port(), 0);
    server.stop();  // stopping a stopped server does nothing
}

TEST(OutputServerThread, AThreadThatCannotStartFailsTheStart) {
    OutputServer server;
    std::string error;
    platform::refuse_thread_starts(1);
    EXPECT_FALSE(server.start(kOutputsNetwork, 0, "veltobrava", &error));
    platform::refuse_thread_starts(0);
    EXPECT_NE(error.find("thread did not start"), std::string::npos) << error;
    EXPECT_EQ(server.port(), 0);
    ASSERT_TRUE(server.start(kOutputsNetwork, 0, "veltobrava", &error)) << error;
    EXPECT_NE(server.port(), 0);
    server.stop();
}

TEST(OutputServerThread, StopReturnsWithAClientThatNeverReads) {
    OutputServer server;
    std::string error;
    ASSERT_TRUE(server.start(kOutputsNetwork, 0, "veltobrava", &error)) << error;
    Socket stuck = connect_client(server.port(), 1024);
    Socket reader = connect_client(server.port());
    for (int i = 0; i < 100; ++i) {
        const std::uint8_t on = i & 1;
        server.update({on, on, on, on, on, on, on, on}, std::uint8_t(i));
        platform::sleep_ms(1);
        drain(reader);
    }
    server.stop();
    EXPECT_EQ(server.client_count(), 0);
}

}  // namespace
