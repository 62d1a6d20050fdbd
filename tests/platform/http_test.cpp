// The HTTP client against a small server on 127.0.0.1 that keeps each request and answers
// with a status and body of the test's choosing.

#include "platform/http.h"

#include "platform/net.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

namespace pn = platform::net;

struct FakeServer {
    pn::Socket listener;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::string status_line = "200 OK";
    std::string body;
    std::string request;  // the last request, written before its answer is sent
    std::uint16_t port = 0;

    FakeServer() {
        std::string error;
        EXPECT_TRUE(pn::listen_loopback(0, 4, &listener, &error)) << error;
        port = pn::local_port(listener);
        EXPECT_TRUE(platform::start_thread(
            &thread, [this] { serve(); }, &error))
            << error;
    }
    ~FakeServer() {
        stop = true;
        thread.join();
    }
    void serve() {
        while (!stop) {
            if (!pn::wait_readable(listener, 20)) continue;
            pn::Socket c;
            if (!pn::accept_connection(listener, &c)) continue;
            std::string got;
            char buffer[4096];
            // Headers, then a body of Content-Length bytes.
            while (true) {
                const long n = pn::receive(c, buffer, sizeof buffer, 2000);
                if (n <= 0) break;
                got.append(buffer, std::size_t(n));
                const std::size_t end = got.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                std::size_t length = 0;
                const std::size_t at = got.find("Content-Length: ");
                if (at != std::string::npos)
                    length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
                if (got.size() >= end + 4 + length) break;
            }
            request = got;
            const std::string answer = "HTTP/1.1 " + status_line +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            std::size_t sent = 0;
            while (sent < answer.size()) {
                const long n = pn::send_now(c, answer.data() + sent, answer.size() - sent);
                if (n < 0) break;
                if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sent += std::size_t(n);
            }
        }
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

struct Http : ::testing::Test {
    void SetUp() override {
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(v);
        platform::http::init();
    }
    std::string answer, error;
};

TEST_F(Http, SendsMethodBodyAndHeadersAndKeepsTheAnswer) {
    FakeServer server;
    server.body = "fine";
    EXPECT_TRUE(platform::http::request("POST", server.url("/rooms?x=1"), &answer, &error, "a=b",
                                        "SOAPAction: \"x\"\r\nX-Two: 2\r\n"))
        << error;
    EXPECT_EQ(answer, "fine");
    EXPECT_EQ(server.request.rfind("POST /rooms?x=1 HTTP/1.1\r\n", 0), 0u) << server.request;
    EXPECT_NE(server.request.find("User-Agent: ZarnVireva\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("SOAPAction: \"x\"\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("X-Two: 2\r\n"), std::string::npos);
    EXPECT_EQ(server.request.substr(server.request.size() - 3), "a=b");
    EXPECT_TRUE(platform::http::request("DELETE", server.url("/r/1"), &answer, &error));
    EXPECT_EQ(server.request.rfind("DELETE /r/1 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(Http, AnOverlongAnswerIsCutNotFailed) {
    FakeServer server;
    server.body.assign(200000, 'x');
    EXPECT_TRUE(platform::http::request("GET", server.url(), &answer, &error)) << error;
    EXPECT_GT(answer.size(), platform::http::kAnswerMax);
    EXPECT_LE(answer.size(), platform::http::kAnswerMax + 2048);
}

TEST_F(Http, ErrorsSayWhy) {
    {
        FakeServer server;
        server.status_line = "404 Not Found";
        server.body = "no such room";
        EXPECT_FALSE(platform::http::request("GET", server.url(), &answer, &error));
        EXPECT_EQ(error, "the answer was 404");
        EXPECT_EQ(answer, "no such room");
        server.status_line = "302 Found\r\nLocation: http://127.0.0.1:1/";
        EXPECT_FALSE(platform::http::request("GET", server.url(), &answer, &error));
        EXPECT_EQ(error, "the answer was 302");  // not followed
    }
    pn::Socket closed;
    std::string e;
    ASSERT_TRUE(pn::listen_loopback(0, 1, &closed, &e));
    const std::uint16_t port = pn::local_port(closed);
    closed.close();
    EXPECT_FALSE(platform::http::request("GET", "http://127.0.0.1:" + std::to_string(port) + "/",
                                         &answer, &error));
    EXPECT_EQ(error, "no answer");
    for (const char* url : {"ftp://x", "file:///etc/passwd", "x", ""}) {
        EXPECT_FALSE(platform::http::request("GET", url, &answer, &error)) << url;
        EXPECT_EQ(error, "not a web address") << url;
    }
}

}  // namespace
