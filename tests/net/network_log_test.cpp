// The network log: its lines, its cut at the first use, its tail, and threads writing at once.

#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace linkkit;

// Only text ended by a line feed counts as a line: "a\nb" gives just "a", and an empty line gives
// an empty string. A last line without its line feed therefore shows up as a missing one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    return lines;
}

TEST(NetworkLog, LineHasTheTimeTheStemAndTheMessage) {
    LogFolder log;
    net_log("link: %s %d", "hello", 42);
    const std::vector<std::string> lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[test_net_network_log\] )"
                             R"(link: hello 42)")))
        << lines[0];
    EXPECT_EQ(log.text().back(), '\n');
    EXPECT_EQ(log.text().find('\r'), std::string::npos);
    // A long message is cut to 1023 characters.
    net_log("%s", std::string(3000, 'x').c_str());
    // Together these two counts fix the cut at exactly 1023 characters, with the line feed added
    // after the cut and not lost to it.
    EXPECT_EQ(log.count(std::string(1023, 'x') + "\n"), 1);
    EXPECT_EQ(log.count(std::string(1024, 'x')), 0);
}

TEST(NetworkLog, FirstUseCutsOnlyALogOverItsLimit) {
    struct Case {
        std::size_t size;
        bool line_feeds;
        bool cut;
    };
    // The first two sizes lie on either side of the limit: 300000 is left alone and 300001 is cut.
    // The third has no line feed at which the kept part could begin.
    for (const Case& c :
         {Case{300000, true, false}, Case{300001, true, true}, Case{400000, false, true}}) {
        LogFolder log;
        std::string text;
        while (text.size() < c.size) text += std::string(99, 'a') + (c.line_feeds ? '\n' : 'b');
        // The loop adds blocks of 100, so 300001 first grows to 300100 and is trimmed here to the
        // exact size.
        text.resize(c.size);
        kit::write_text(log.dir / "network.log", text);
        std::string expected = text;
        if (c.cut) {
            // The last 100000 characters are kept, less the broken line at their start. For 300001
            // that part begins at index 200001, its first line feed is at 200099, and 99901
            // characters remain. Without line feeds all 100000 stay.
            expected = text.substr(text.size() - 100000);
            if (const std::size_t lf = expected.find('\n'); lf != std::string::npos)
                expected.erase(0, lf + 1);
        }
        net_log("link: more");
        const std::string after = log.text();
        EXPECT_TRUE(after.compare(0, expected.size(), expected) == 0) << c.size;
        EXPECT_EQ(log.count("link: more"), 1);
        // The new line takes 58 characters, so the limit of 80 leaves no room for a second line or
        // a notice about the cut.
        EXPECT_LE(after.size() - expected.size(), 80u);
        if (c.cut) {
            EXPECT_LE(expected.size(), 100000u);
        }
        // During the run the log only grows.
        net_log("link: again");
        EXPECT_TRUE(log.text().compare(0, after.size(), after) == 0);
    }
}

TEST(NetworkLog, TailBeginsWithAWholeLine) {
    LogFolder log;
    EXPECT_EQ(net_log_tail(16000), "");  // no log yet
    std::string text;
    for (int k = 0; text.size() < 10000; ++k) text += "line " + std::to_string(k) + "\n";
    kit::write_text(log.dir / "network.log", text);
    // A log shorter than the requested size comes back whole, its first line included.
    EXPECT_EQ(net_log_tail(16000), text);
    while (text.size() < 40000) text += "more text of a line\n";
    kit::write_text(log.dir / "network.log", text);
    const std::string tail = net_log_tail(16000);
    EXPECT_LE(tail.size(), 16000u);
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    // The character just before the tail is a line feed, so the tail starts on a line boundary.
    // The index is valid because the text has at least 40000 characters and the tail at most
    // 16000.
    EXPECT_EQ(text[text.size() - tail.size() - 1], '\n');
    // No line feed in the part read: it is kept whole.
    kit::write_text(log.dir / "network.log", std::string(20000, 'z'));
    EXPECT_EQ(net_log_tail(16000), std::string(16000, 'z'));
}

TEST(NetworkLog, LogFollowsTheProgramFolderAtItsFirstUse) {
    LogFolder first;
    net_log("link: one");
    kit::TempDir other;
    platform::set_program_folder(other.path());
    net_log("link: two");  // the path was fixed at the first use
    EXPECT_EQ(first.count("link: two"), 1);
    // Forgetting makes the next message count as a first use again, so it goes to the folder set
    // above.
    net_log_forget();
    net_log("link: three");
    EXPECT_EQ(kit::read_text(other / "network.log").find("link: three") != std::string::npos, true);
}

TEST(NetworkLog, SocketErrorTexts) {
    EXPECT_EQ(socket_error_text(10061),
              "10061 refused: the PC there answers, but nothing listens on that port");
    // A number without a text of its own still gets a general one.
    EXPECT_EQ(socket_error_text(10022), "10022 Windows socket error");
    EXPECT_EQ(socket_error_text(0), "0 closed by the other side");
    EXPECT_EQ(socket_error_text(10054), "10054 connection ended by the other side (reset)");
    // errno values arrive under the numbers the texts are written for.
    using namespace platform::net;
    EXPECT_EQ(socket_error_number(ECONNREFUSED), 10061);
    EXPECT_EQ(socket_error_number(ETIMEDOUT), 10060);
    EXPECT_EQ(socket_error_number(ECONNRESET), 10054);
    // Some errno values share a number: a broken pipe reads as a reset, and EPERM below reads the
    // same as EACCES.
    EXPECT_EQ(socket_error_number(EPIPE), 10054);
    EXPECT_EQ(socket_error_number(EACCES), 10013);
    EXPECT_EQ(socket_error_number(EPERM), 10013);
    EXPECT_EQ(socket_error_number(EADDRINUSE), 10048);
    EXPECT_EQ(socket_error_number(ENETUNREACH), 10051);
    EXPECT_EQ(socket_error_number(ECONNABORTED), 10053);
    EXPECT_EQ(socket_error_number(EHOSTUNREACH), 10065);
}

TEST(NetworkLog, ThreadsWriteWholeLines) {
    LogFolder log;
    std::vector<std::thread> threads(8);
    for (int t = 0; t < 8; ++t) {
        std::string error;
        // This test logs nothing before the threads start, so the first use of the log also falls
        // to them, possibly to several at once.
        ASSERT_TRUE(platform::start_thread(
            &threads[t],
            [t] {
                for (int k = 0; k < 200; ++k) net_log("link: thread %d line %d of a test", t, k);
            },
            &error));
    }
    for (std::thread& t : threads) t.join();
    const std::vector<std::string> lines = lines_of(log.text());
    // Eight threads with 200 lines each make 1600. A lost line or two run together change the
    // count, while pieces mixed within lines fail the pattern below, whose first 23 characters are
    // the time.
    ASSERT_EQ(lines.size(), 1600u);
    const std::regex whole(R"(.{23} \[test_net_network_log\] link: thread \d line \d+ of a test)");
    for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
