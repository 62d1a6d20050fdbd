// The HTTP client against a small server on 127.0.0.1 that keeps each request and answers
// with a status and body of the test's choosing.

#include "platform/http.h"

#include "platform/net.h"
#include "tests/kit/web/fake_web.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

namespace pn = platform::net;

/// The kit's web server on 127.0.0.1 answering every request with one status and body.
struct FakeServer {
    // Answers come from status_line and body as they stand when a request arrives, so a test may
    // change them between two calls on one server.
    fakeweb::Server web;
    std::string status_line = "200 OK";
    std::string body;

    FakeServer() {
        std::string error;
        // The handler keeps a pointer to this object, so a FakeServer must stay at one address
        // while its server runs.
        web.set_handler([this](const fakeweb::Request&) {
            fakeweb::Answer a;
            a.status = status_line;
            a.body = body;
            return a;
        });
        EXPECT_TRUE(web.start(false, &error)) << error;
    }
    /// The last request as it came: method, target, headers and body.
    std::string request() const {
        const std::vector<fakeweb::Request> all = web.requests();
        if (all.empty()) return std::string();
        const fakeweb::Request& r = all.back();
        // The text is put together from the parsed parts, with the version written in here.
        // Finding HTTP/1.1 in it therefore says nothing about the version the client sent.
        return r.method + " " + r.target + " HTTP/1.1\r\n" + r.headers + "\r\n\r\n" + r.body;
    }
    std::string url(const std::string& path = "/") const { return web.url("127.0.0.1", path); }
};

struct Http : ::testing::Test {
    void SetUp() override {
        // A proxy named in the environment of whoever runs the tests could otherwise come between
        // the client and 127.0.0.1. The variables go before init() so that it can't pick them up.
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
    // rfind with position 0 can match at the very start alone, so a result of 0 means the request
    // begins with this line.
    EXPECT_EQ(server.request().rfind("POST /rooms?x=1 HTTP/1.1\r\n", 0), 0u) << server.request();
    EXPECT_NE(server.request().find("User-Agent: ZarnVireva\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("SOAPAction: \"x\"\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("X-Two: 2\r\n"), std::string::npos);
    EXPECT_EQ(server.request().substr(server.request().size() - 3), "a=b");
    EXPECT_TRUE(platform::http::request("DELETE", server.url("/r/1"), &answer, &error));
    EXPECT_EQ(server.request().rfind("DELETE /r/1 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(Http, AnOverlongAnswerIsCutNotFailed) {
    FakeServer server;
    server.body.assign(200000, 'x');
    EXPECT_TRUE(platform::http::request("GET", server.url(), &answer, &error)) << error;
    // The cut is not exact: the answer must be longer than kAnswerMax, but by 2048 bytes at most.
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
        // A failing status still hands over the body, so a caller can show what the server said.
        EXPECT_EQ(answer, "no such room");
        // The Location header rides along after the line break in the status. Following it would
        // lead to port 1 and end in another error than the 302 expected below.
        server.status_line = "302 Found\r\nLocation: http://127.0.0.1:1/";
        EXPECT_FALSE(platform::http::request("GET", server.url(), &answer, &error));
        EXPECT_EQ(error, "the answer was 302");  // not followed
    }
    pn::Socket closed;
    std::string e;
    // Port 0 lets the system choose a free port. Once the socket is closed nobody listens there,
    // so the request below has a port that should refuse it.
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
