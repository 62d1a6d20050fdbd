// The link port's state machines, driven from their tables without a network: the link is
// marked up and packets are put straight into the receive queue where a test needs them.

#include "net/net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// These tests drive ZarnComm as a game would, by writing and reading 32-bit words whose top byte
// is a control byte and whose next byte is data, and they check the state, the returned word and
// the packets produced. Port sets up one ZarnComm with recording callbacks. The tables put it
// straight into a state and make a single access, while the later tests walk whole cycles, message
// queues and merging. Role and state belong together: the high byte of a state is the cabinet
// number, and a role is declared by the first data write after flags with bit 0x20.
constexpr std::uint32_t word(std::uint8_t c, std::uint8_t d = 0) {
    return std::uint32_t(c) << 24 | std::uint32_t(d) << 16;
}

// DIP words for a cabinet count (bits 3-4 hold count - 1).
constexpr std::uint32_t dip_for(int cabinets) {
    // Two, three and four cabinets give 0x08, 0x10 and 0x18. One cabinet gives 0, the same as
    // switches that are all off.
    return std::uint32_t(cabinets - 1) << 3;
}

// One link port with its surroundings. The callbacks hold `this`, so a Port must not be copied or
// moved: the copy's ZarnComm would still write to the first object's vectors.
struct Port {
    ZarnComm z;
    std::vector<std::string> lines;
    std::vector<std::pair<int, int>> irqs;
    // Asked for through a callback at the time of use, so a test can change it after construction
    // or between two accesses.
    std::uint32_t dip = dip_for(2);

    explicit Port(std::uint8_t type, bool up = false) {
        z.set_trace([this](const std::string& l) { lines.push_back(l); });
        // The first callback's fixed value is what appears after the '@' in the trace lines.
        z.set_callables(
            [] { return 0x00012345u; },
            [this](std::int32_t line, std::int32_t state) { irqs.emplace_back(line, state); },
            [this] { return dip; });
        z.set_linktype(type);
        z.reset();
        // Data writes are ignored until the flags carry bit 0x20, so without this no test could
        // declare a role.
        z.flags_w(word(0x20));
        // Marks the link as up without any socket, so accesses run the packet exchange; with `up`
        // false only the state machine moves.
        if (up) z.link_up = {2, 2};
        // Drops the trace of the setup itself, so that tests can compare the list from its first
        // line.
        lines.clear();
    }
    void w(std::uint8_t c, std::uint8_t d = 0) { z.data_w(word(c, d)); }
    // Reading is not passive: it can advance the state or step and, with the link up, run the
    // exchange.
    std::uint32_t r() { return z.data_r(); }
    // A game message of cabinet `kind` into the receive queue.
    void arrive(std::uint8_t kind, const std::vector<std::uint8_t>& message, int length = -1) {
        // The message starts at byte 1 behind the kind byte, and the length counts that byte: 40
        // message bytes give 41. A length passed in replaces the true one, to play a peer that
        // sends a wrong one.
        LinkPacket p;
        p.bytes[0] = kind;
        for (std::size_t k = 0; k < message.size(); ++k) p.bytes[1 + k] = message[k];
        p.set_length(std::uint16_t(length >= 0 ? length : int(message.size()) + 1));
        // Goes into the common receive queue; it is sorted into the cabinet's own queue by a later
        // access or by next_message.
        z.received.push_back(p);
    }
};

// A framed message of the first and second games: n words of data.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& data) {
    // The frame is the word count, its complement, the data and a 16-bit byte sum, high bytes
    // first. {0xAB, 0xCD} becomes 00 01 FF FE AB CD 01 78. With the kind byte in front, n words
    // make a packet of 2n + 7. The data must have an even size, as an odd last byte would be
    // summed but not counted.
    const std::uint16_t n = std::uint16_t(data.size() / 2);
    std::vector<std::uint8_t> m = {std::uint8_t(n >> 8), std::uint8_t(n), std::uint8_t(~n >> 8),
                                   std::uint8_t(~n)};
    std::uint16_t sum = 0;
    for (std::uint8_t b : data) {
        m.push_back(b);
        sum = std::uint16_t(sum + b);
    }
    m.push_back(std::uint8_t(sum >> 8));
    m.push_back(std::uint8_t(sum));
    return m;
}

// One access in a given state, and what the table says comes of it.
struct Step {
    // The link type: 1, 2 and 3 in the Brava, Tundel and Krayle tables.
    std::uint8_t type;
    int cabinets;
    // The cabinet number in the high byte and its phase in the low one, so 0x203 is cabinet 2 in
    // phase 3.
    std::uint16_t state;
    std::uint8_t step;
    bool write;
    // The two upper bytes of the word written; reads leave them at 0.
    std::uint8_t c, d;
    std::uint32_t value;  // read: the value returned
    std::uint16_t next;   // the state afterwards
    int step_after;       // -1: not checked
};

class PortTable : public ::testing::TestWithParam<Step> {};

// The state is forced instead of reached, so each row stands alone and a failure points to one
// transition. The link stays down, which keeps packets out of the result.
TEST_P(PortTable, AccessDoesWhatItsRowSays) {
    const Step& s = GetParam();
    Port p(s.type);
    p.dip = dip_for(s.cabinets);
    // Must agree with the state's high byte, because a forced state skips the write that would
    // have declared the role.
    p.z.cabinet = std::uint8_t(s.state >> 8);
    p.z.linkstate = s.state;
    p.z.step = s.step;
    if (s.write) {
        p.w(s.c, s.d);
    } else {
        EXPECT_EQ(p.r(), s.value);
    }
    EXPECT_EQ(p.z.linkstate, s.next);
    if (s.step_after >= 0) {
        EXPECT_EQ(p.z.step, s.step_after);
    }
}

constexpr bool W = true, R = false;

// Rows often come in pairs, one access that moves on and one that must not: in 0x100 a write of
// 0xC4 leads to 0x101 while 0xC0 stays. The row at 0x104 starts with step 3 to show that entering
// 0x105 clears it. The last one expects 0x207 to read 0 and stay put.
INSTANTIATE_TEST_SUITE_P(Brava, PortTable,
                         ::testing::Values(Step{1, 2, 0x100, 0, W, 0xC4, 0, 0, 0x101, -1},
                                           Step{1, 2, 0x100, 0, W, 0xC0, 0, 0, 0x100, -1},
                                           Step{1, 2, 0x100, 0, R, 0, 0, 0x01000000, 0x100, -1},
                                           Step{1, 2, 0x101, 0, W, 0xC0, 0, 0, 0x102, -1},
                                           Step{1, 2, 0x102, 0, R, 0, 0, 0x02000000, 0x102, -1},
                                           Step{1, 2, 0x102, 0, W, 0xC0, 0, 0, 0x103, -1},
                                           Step{1, 2, 0x103, 0, R, 0, 0, 0, 0x104, -1},
                                           Step{1, 2, 0x104, 3, W, 0x00, 0, 0, 0x105, 0},
                                           Step{1, 2, 0x106, 0, R, 0, 0, 0x02000000, 0x100, -1},
                                           Step{1, 2, 0x106, 0, W, 0x12, 0, 0, 0x100, -1},
                                           Step{1, 2, 0x200, 0, W, 0x31, 0, 0, 0x201, -1},
                                           Step{1, 2, 0x200, 0, W, 0x30, 0, 0, 0x200, -1},
                                           Step{1, 2, 0x201, 0, R, 0, 0, 0x04000000, 0x201, -1},
                                           Step{1, 2, 0x201, 0, W, 0x30, 0, 0, 0x202, -1},
                                           Step{1, 2, 0x202, 1, W, 0x32, 0, 0, 0x203, 0},
                                           Step{1, 2, 0x203, 0, W, 0x30, 0, 0, 0x204, -1},
                                           Step{1, 2, 0x204, 0, R, 0, 0, 0x04000000, 0x205, -1},
                                           Step{1, 2, 0x205, 0, R, 0, 0, 0, 0x206, -1},
                                           Step{1, 2, 0x206, 0, W, 0x30, 0, 0, 0x200, -1},
                                           Step{1, 2, 0x207, 0, R, 0, 0, 0, 0x207, -1}));

// The same read can depend on the DIP count: in 0x220 at step 1 the top byte is 0x00, 0x01, 0x05
// or 0x0D for one to four cabinets. The data byte matters as well: in 0x211 at step 1, 0x5A leads
// to 0x220 but 0x5B changes nothing, and in 0x102 a 0xA5 goes back to 0x100.
INSTANTIATE_TEST_SUITE_P(
    Tundel, PortTable,
    ::testing::Values(Step{2, 3, 0x100, 0, R, 0, 0, 0x06000000, 0x100, -1},
                      Step{2, 4, 0x100, 5, W, 0x11, 0, 0, 0x101, 0},
                      Step{2, 3, 0x101, 0, R, 0, 0, 0x00FF0000, 0x101, -1},
                      Step{2, 3, 0x101, 9, R, 0, 0, 0, 0x101, -1},
                      Step{2, 3, 0x101, 4, W, 0x77, 0, 0, 0x101, 5},
                      Step{2, 2, 0x102, 0, W, 0x10, 0xA5, 0, 0x100, -1},
                      Step{2, 2, 0x102, 3, W, 0x10, 0x5A, 0, 0x110, 0},
                      Step{2, 2, 0x102, 0, W, 0x10, 0x11, 0, 0x102, -1},
                      Step{2, 2, 0x110, 0, R, 0, 0, 0x00FF0000, 0x110, 1},
                      Step{2, 2, 0x110, 1, R, 0, 0, 0x02000000, 0x111, 0},
                      Step{2, 2, 0x111, 1, R, 0, 0, 0x005A0000, 0x111, -1},
                      Step{2, 2, 0x111, 0, R, 0, 0, 0x02000000, 0x111, -1},
                      Step{2, 2, 0x111, 0, W, 0x11, 0, 0, 0x111, 1},
                      Step{2, 2, 0x111, 1, W, 0x10, 0, 0, 0x120, 0},
                      Step{2, 2, 0x120, 0, W, 0x10, 0xA5, 0, 0x100, -1},
                      Step{2, 2, 0x120, 0, W, 0x11, 0, 0, 0x121, -1},
                      Step{2, 2, 0x121, 0, R, 0, 0, 0x02FF0000, 0x121, 1},
                      Step{2, 2, 0x121, 1, R, 0, 0, 0x005A0000, 0x121, -1},
                      Step{2, 2, 0x121, 1, W, 0x10, 0xA5, 0, 0x100, -1},
                      Step{2, 2, 0x121, 1, W, 0x10, 0x00, 0, 0x130, 0},
                      Step{2, 2, 0x131, 0, R, 0, 0, 0x04FF0000, 0x131, 1},
                      Step{2, 2, 0x131, 1, W, 0x10, 0x01, 0, 0x140, 0},
                      Step{2, 2, 0x140, 0, W, 0x10, 0xA5, 0, 0x100, -1},
                      Step{2, 2, 0x141, 0, R, 0, 0, 0x08FF0000, 0x141, 1},
                      Step{2, 2, 0x141, 1, R, 0, 0, 0, 0x141, -1},
                      Step{2, 2, 0x141, 0, W, 0x10, 0, 0, 0x100, -1},
                      // Slaves: handshake, their own message, and G at the wrong count.
                      Step{2, 2, 0x200, 0, R, 0, 0, 0x00FF0000, 0x200, -1},
                      Step{2, 2, 0x200, 4, W, 0x22, 0, 0, 0x201, 0},
                      Step{2, 2, 0x201, 3, R, 0, 0, 0x00FF0000, 0x201, -1},
                      Step{2, 2, 0x201, 2, R, 0, 0, 0x01FF0000, 0x201, -1},
                      Step{2, 2, 0x201, 8, W, 0x00, 0, 0, 0x202, 0},
                      Step{2, 2, 0x201, 7, W, 0x00, 0, 0, 0x201, 8},
                      Step{2, 2, 0x202, 0, W, 0x22, 0, 0, 0x203, -1},
                      Step{2, 2, 0x203, 0, R, 0, 0, 0x005A0000, 0x203, -1},
                      Step{2, 2, 0x203, 5, W, 0x20, 0, 0, 0x210, 0},
                      Step{2, 2, 0x210, 3, W, 0x22, 0, 0, 0x211, 0},
                      Step{2, 2, 0x211, 0, R, 0, 0, 0x00FF0000, 0x211, -1},
                      Step{2, 2, 0x211, 1, R, 0, 0, 0x01FF0000, 0x211, -1},
                      Step{2, 2, 0x211, 0, W, 0x22, 0, 0, 0x211, 1},
                      Step{2, 2, 0x211, 1, W, 0x20, 0x5A, 0, 0x220, 0},
                      Step{2, 2, 0x211, 1, W, 0x20, 0x5B, 0, 0x211, 1},
                      Step{2, 2, 0x220, 0, R, 0, 0, 0x00FF0000, 0x220, 1},
                      Step{2, 2, 0x220, 1, R, 0, 0, 0x01FF0000, 0x221, 0},
                      Step{2, 3, 0x220, 1, R, 0, 0, 0x05FF0000, 0x221, 0},
                      Step{2, 4, 0x220, 1, R, 0, 0, 0x0DFF0000, 0x221, 0},
                      Step{2, 1, 0x220, 1, R, 0, 0, 0, 0x221, 0},
                      Step{2, 2, 0x221, 0, R, 0, 0, 0x005A0000, 0x221, 1},
                      Step{2, 2, 0x221, 2, W, 0x20, 0, 0, 0x230, 0},
                      Step{2, 2, 0x221, 1, W, 0x20, 0, 0, 0x200, -1},
                      Step{2, 2, 0x231, 0, R, 0, 0, 0x04FF0000, 0x231, 1},
                      Step{2, 2, 0x231, 1, R, 0, 0, 0x005A0000, 0x231, 2},
                      Step{2, 2, 0x231, 2, W, 0x20, 0, 0, 0x240, 0},
                      Step{2, 2, 0x231, 1, W, 0x20, 0, 0, 0x200, -1},
                      Step{2, 2, 0x241, 0, R, 0, 0, 0x08FF0000, 0x241, 1},
                      Step{2, 2, 0x241, 0, W, 0x20, 0, 0, 0x200, -1},
                      Step{2, 2, 0x300, 0, W, 0x44, 0, 0, 0x301, 0},
                      Step{2, 2, 0x303, 0, W, 0x40, 0, 0, 0x310, 0},
                      Step{2, 2, 0x311, 1, R, 0, 0, 0x005A0000, 0x311, 2},
                      Step{2, 2, 0x311, 0, R, 0, 0, 0x01FF0000, 0x311, 1},
                      Step{2, 2, 0x311, 2, W, 0x40, 0, 0, 0x320, 0},
                      Step{2, 2, 0x311, 1, W, 0x40, 0, 0, 0x300, -1},
                      Step{2, 2, 0x321, 1, W, 0x40, 0x5A, 0, 0x330, 0},
                      Step{2, 2, 0x321, 1, R, 0, 0, 0x02FF0000, 0x321, -1},
                      Step{2, 3, 0x330, 1, R, 0, 0, 0x03FF0000, 0x331, 0},
                      Step{2, 4, 0x330, 1, R, 0, 0, 0x0BFF0000, 0x331, 0},
                      Step{2, 2, 0x331, 2, W, 0x40, 0, 0, 0x340, 0},
                      Step{2, 2, 0x341, 0, W, 0x40, 0, 0, 0x300, -1},
                      Step{2, 2, 0x400, 0, W, 0x88, 0, 0, 0x401, 0},
                      Step{2, 2, 0x403, 0, W, 0x80, 0, 0, 0x410, 0},
                      Step{2, 2, 0x421, 2, W, 0x80, 0, 0, 0x430, 0},
                      Step{2, 2, 0x421, 0, R, 0, 0, 0x02FF0000, 0x421, 1},
                      Step{2, 2, 0x431, 1, W, 0x80, 0x5A, 0, 0x440, 0},
                      Step{2, 2, 0x431, 1, R, 0, 0, 0x04FF0000, 0x431, -1},
                      Step{2, 2, 0x440, 1, R, 0, 0, 0x03FF0000, 0x441, 0},
                      Step{2, 3, 0x440, 1, R, 0, 0, 0x07FF0000, 0x441, 0},
                      Step{2, 2, 0x441, 0, R, 0, 0, 0x00FF0000, 0x441, -1},
                      Step{2, 2, 0x441, 0, W, 0x80, 0, 0, 0x400, -1}));

// The phases count down. Cabinet 1 goes from 0x101 to 0x140, then by way of 0x142, 0x132 and 0x122
// to 0x110, and from 0x112 on to 0x150. Phases that match the cabinet's own number (0x112, 0x222,
// 0x332, 0x442) are left by a write, the others by the second read, at step 1.
INSTANTIATE_TEST_SUITE_P(Krayle, PortTable,
                         ::testing::Values(Step{3, 2, 0x100, 0, R, 0, 0, 0x07000000, 0x100, -1},
                                           Step{3, 2, 0x100, 0, W, 0x80, 0xAA, 0, 0x101, -1},
                                           Step{3, 2, 0x100, 0, W, 0x80, 0xAB, 0, 0x100, -1},
                                           Step{3, 2, 0x101, 3, W, 0x80, 0x5F, 0, 0x140, 0},
                                           Step{3, 2, 0x110, 0, R, 0, 0, 0x00FF0000, 0x110, -1},
                                           Step{3, 2, 0x110, 0, W, 0x90, 0xFF, 0, 0x111, -1},
                                           Step{3, 2, 0x112, 0, W, 0x80, 0xFF, 0, 0x150, -1},
                                           Step{3, 2, 0x120, 0, R, 0, 0, 0x00FF0000, 0x120, 1},
                                           Step{3, 2, 0x120, 1, R, 0, 0, 0x00FF0000, 0x121, 0},
                                           Step{3, 2, 0x122, 1, R, 0, 0, 0x01FF0000, 0x110, 0},
                                           Step{3, 2, 0x132, 1, R, 0, 0, 0x01FF0000, 0x120, 0},
                                           Step{3, 2, 0x142, 1, R, 0, 0, 0x01FF0000, 0x130, 0},
                                           Step{3, 2, 0x150, 0, R, 0, 0, 0x07000000, 0x150, -1},
                                           Step{3, 2, 0x150, 0, W, 0x80, 0x85, 0, 0x151, -1},
                                           Step{3, 2, 0x151, 0, W, 0x80, 0x2A, 0, 0x100, -1},
                                           Step{3, 2, 0x200, 0, W, 0x44, 0, 0, 0x201, -1},
                                           Step{3, 2, 0x201, 0, R, 0, 0, 0x00AA0000, 0x201, -1},
                                           Step{3, 2, 0x201, 0, W, 0x40, 0, 0, 0x202, -1},
                                           Step{3, 2, 0x202, 0, R, 0, 0, 0x005F0000, 0x202, -1},
                                           Step{3, 2, 0x202, 2, W, 0x00, 0, 0, 0x240, 0},
                                           Step{3, 2, 0x203, 0, W, 0x40, 0, 0, 0x204, -1},
                                           Step{3, 2, 0x204, 0, R, 0, 0, 0x00850000, 0x204, -1},
                                           Step{3, 2, 0x204, 0, W, 0x40, 0, 0, 0x205, 0},
                                           Step{3, 2, 0x205, 0, R, 0, 0, 0x002A0000, 0x205, -1},
                                           Step{3, 2, 0x205, 0, W, 0x40, 0, 0, 0x200, -1},
                                           Step{3, 2, 0x212, 1, R, 0, 0, 0x01FF0000, 0x203, 0},
                                           Step{3, 2, 0x220, 0, W, 0x10, 0xFF, 0, 0x221, -1},
                                           Step{3, 2, 0x222, 0, W, 0x00, 0xFF, 0, 0x211, 0},
                                           Step{3, 2, 0x232, 1, R, 0, 0, 0x01FF0000, 0x220, 0},
                                           Step{3, 2, 0x242, 1, R, 0, 0, 0x01FF0000, 0x230, 0},
                                           Step{3, 2, 0x300, 0, W, 0x22, 0, 0, 0x301, -1},
                                           Step{3, 2, 0x302, 0, W, 0x00, 0, 0, 0x340, 0},
                                           Step{3, 2, 0x312, 1, R, 0, 0, 0x01FF0000, 0x303, 0},
                                           Step{3, 2, 0x322, 1, R, 0, 0, 0x01FF0000, 0x310, 0},
                                           Step{3, 2, 0x332, 0, W, 0x00, 0xFF, 0, 0x321, 0},
                                           Step{3, 2, 0x342, 1, R, 0, 0, 0x01FF0000, 0x330, 0},
                                           Step{3, 2, 0x400, 0, W, 0x11, 0, 0, 0x401, -1},
                                           Step{3, 2, 0x401, 0, W, 0x10, 0, 0, 0x402, -1},
                                           Step{3, 2, 0x402, 0, W, 0x00, 0, 0, 0x440, 0},
                                           Step{3, 2, 0x405, 0, W, 0x10, 0, 0, 0x400, -1},
                                           Step{3, 2, 0x412, 1, R, 0, 0, 0x01FF0000, 0x403, 0},
                                           Step{3, 2, 0x422, 1, R, 0, 0, 0x01FF0000, 0x410, 0},
                                           Step{3, 2, 0x432, 1, R, 0, 0, 0x01FF0000, 0x420, 0},
                                           Step{3, 2, 0x440, 0, R, 0, 0, 0, 0x440, -1},
                                           Step{3, 2, 0x440, 0, W, 0x10, 0xFF, 0, 0x441, -1},
                                           Step{3, 2, 0x442, 0, W, 0x00, 0xFF, 0, 0x431, 0}));

TEST(LinkPort, NothingBeforeTheRoleAndTheFirstReadingFlags) {
    Port p(1);
    EXPECT_EQ(p.r(), 0u);
    ZarnComm& z = p.z;
    // The constructor has already set bit 0x20; clearing it here makes the port deaf to data
    // writes again, so the write of 0xC0 below declares no role.
    z.flags_w(word(0x00));
    p.w(0xC0);  // ignored: no flags write with bit 0x20 since the reset
    EXPECT_EQ(z.linkstate, 0);
    z.flags_w(word(0x60));
    p.w(0xC0);
    EXPECT_EQ(z.cabinet, 1);
    EXPECT_EQ(z.linkstate, 0x100);
    // A reset forgets the role as well as the state, so it has to be declared again.
    z.reset();
    EXPECT_EQ(z.linkstate, 0);
    EXPECT_EQ(z.cabinet, 0);
}

// Compares whole strings, line ends included. Lines about a change of state or role come before
// the line of the access that caused them.
TEST(LinkPort, TracesAreExact) {
    Port p(1);
    p.z.flags_w(word(0x60));
    p.w(0x30, 0x00);
    EXPECT_EQ(p.r(), 0u);
    const std::vector<std::string> expected = {
        "ZARN_COMM: we are WRITING.\n",     "flags_w: 60000000 @ 00012345.\n",
        "ZARN_COMM: linkstate 0 to 200.\n", "ZARN_COMM: we are cab-2 SLAVE.\n",
        "data_w : 30000000 @ 00012345.\n",  "data_r : 00000000 @ 00012345.\n",
    };
    EXPECT_EQ(p.lines, expected);
    // The second link type words its role line differently: "cab 3 - SLAVE" against "cab-2 SLAVE".
    Port q(2);
    q.w(0x40);
    q.z.set_linktype(7);
    EXPECT_EQ(q.lines[1], "ZARN_COMM: we are cab 3 - SLAVE.\n");
    EXPECT_EQ(q.lines.back(), "ZARN_COMM-set_linktype: unknown linktype 7\n");
    // An unknown type is only reported; the one set before stays in force.
    EXPECT_EQ(q.z.linktype(), 2);
}

// The first game's master: the whole cycle, reading the slave's null message.
TEST(LinkPort, BravaMasterCycleReadsEachByteTwiceWithItsStrobe) {
    Port p(1, true);
    ZarnComm& z = p.z;
    p.w(0xC0);
    p.w(0xC4);
    p.w(0xC0);
    p.w(0xC0);
    ASSERT_EQ(z.linkstate, 0x103);
    // One data byte goes out per write: 8 framed bytes and the kind byte make the length of 9
    // checked below.
    for (std::uint8_t b : framed({0xAB, 0xCD})) p.w(0x00, b);
    EXPECT_EQ(z.m_link_length[0], 9);
    EXPECT_EQ(p.r(), 0u);  // 0x103 -> 0x104 and the message goes out
    // Sending empties the cabinet's own buffer, so the next cycle starts a new message.
    EXPECT_EQ(z.m_link_length[0], 0);
    EXPECT_EQ(z.packets_out, 1u);
    EXPECT_EQ(z.staging.length(), 9);
    EXPECT_EQ(z.staging.bytes[0], 1);
    p.w(0x00);
    ASSERT_EQ(z.linkstate, 0x105);
    EXPECT_EQ(z.game_nones, 1u);  // nothing of cabinet 2 waits: the null message
    // The frame of one zero word, the same bytes framed({0, 0}) gives.
    const std::uint8_t null_message[8] = {0x00, 0x01, 0xFF, 0xFE, 0, 0, 0, 0};
    for (int pos = 1; pos <= 8; ++pos) {
        // Bit 0x02000000 is set at odd positions and clear at even ones, so the four zero bytes at
        // the end can still be told apart. Position 3 reads as 0x02FF0000 twice, position 4 as
        // 0x00FE0000 twice.
        const std::uint32_t strobe = (pos & 1) ? 0x02000000 : 0;
        const std::uint32_t v = std::uint32_t(null_message[pos - 1]) << 16 | strobe;
        EXPECT_EQ(p.r(), v) << pos;
        EXPECT_EQ(p.r(), v) << pos;
    }
    EXPECT_EQ(z.linkstate, 0x106);
}

TEST(LinkPort, BravaFrameSignalAndSlaveInterrupt) {
    Port master(1, true);
    master.w(0xC0);
    master.w(0xC4);
    master.w(0xC0);
    ASSERT_EQ(master.z.linkstate, 0x102);
    master.w(0xC8);
    EXPECT_EQ(master.z.linkstate, 0x100);
    EXPECT_EQ(master.z.staging.bytes[0], 0xFF);
    EXPECT_EQ(master.z.staging.bytes[1], 0x01);
    EXPECT_EQ(master.z.packets_out, 1u);
    ASSERT_FALSE(master.irqs.empty());
    EXPECT_EQ(master.irqs.back(), std::make_pair(2, 1));

    Port slave(1, true);
    slave.w(0x30);
    LinkPacket signal;
    signal.bytes[0] = 0xFF;
    signal.bytes[1] = 0x01;
    slave.z.received.push_back(signal);
    EXPECT_EQ(slave.r(), 0u);  // the read runs the exchange
    EXPECT_TRUE(slave.z.frame_signal);
    slave.w(0x31);
    // Comparing the whole list shows that the arrival alone raised nothing: the signal waits in
    // frame_signal until the slave writes 0x31, which raises the line and uses it up. The next
    // 0x30 lowers it.
    EXPECT_EQ(slave.irqs, (std::vector<std::pair<int, int>>{{2, 1}}));
    EXPECT_FALSE(slave.z.frame_signal);
    slave.w(0x30);
    EXPECT_EQ(slave.irqs.back(), std::make_pair(2, 0));
}

TEST(LinkPort, TundelMasterPresencePollingAndIdentityAnswer) {
    Port p(2);
    p.dip = dip_for(3);
    p.w(0x10);
    ASSERT_EQ(p.z.linkstate, 0x100);
    p.w(0x11);
    EXPECT_EQ(p.r(), 0x00FF0000u);
    // What the master reads after each of eight writes with three cabinets; the rounds end in
    // 0x102.
    const std::uint32_t expected[8] = {0x04000000, 0,          0x02000000, 0x06000000,
                                       0,          0x02000000, 0x04000000, 0};
    for (int k = 0; k < 8; ++k) {
        p.w(0x00);
        EXPECT_EQ(p.r(), expected[k]) << k;
    }
    EXPECT_EQ(p.z.linkstate, 0x102);

    Port s(2);
    s.w(0x20);
    // Jumps over the handshake. The slave's answer holds two data bytes, C6 and 0C, each read
    // twice, with 0x01 in the top byte for the second.
    s.z.linkstate = 0x202;
    EXPECT_EQ(s.r(), 0x00C60000u);
    EXPECT_EQ(s.r(), 0x00C60000u);
    EXPECT_EQ(s.r(), 0x010C0000u);
    EXPECT_EQ(s.r(), 0x010C0000u);
}

TEST(LinkPort, KrayleWithDipZeroReadsNothingAndRunsNoExchange) {
    Port p(3, true);
    p.w(0x80);
    p.arrive(2, std::vector<std::uint8_t>(40, 7));
    // With no DIP bits set the read returns 0 and leaves the packet in the receive queue. Once two
    // cabinets are set, the same read returns its state's value and moves the packet to cabinet
    // 2's queue, index 1.
    p.dip = 0;
    EXPECT_EQ(p.r(), 0u);
    EXPECT_EQ(p.z.received.size(), 1u);
    p.dip = dip_for(2);
    EXPECT_EQ(p.r(), 0x07000000u);
    EXPECT_TRUE(p.z.received.empty());
    EXPECT_EQ(p.z.cabinet_queues[1].size(), 1u);
}

TEST(LinkPort, KrayleOwnMessageIsFortyBytes) {
    Port p(3, true);
    p.w(0x80);
    p.z.linkstate = 0x110;
    p.w(0x90, 0xFF);
    // The 40th byte completes the message, sends it without a further access and moves on to
    // 0x112. The packet is 41 long with its kind byte, so byte 40 is the last one.
    for (int k = 1; k <= 40; ++k) p.w(0x00, std::uint8_t(k));
    EXPECT_EQ(p.z.linkstate, 0x112);
    EXPECT_EQ(p.z.packets_out, 1u);
    EXPECT_EQ(p.z.staging.length(), 41);
    EXPECT_EQ(p.z.staging.bytes[40], 40);
    p.w(0x00, 0x99);  // a 41st byte is not stored
    EXPECT_EQ(p.z.buffers[0][41], 0);
    EXPECT_EQ(p.z.linkstate, 0x112);
    // No cabinet of the second or third game drives the interrupt line or sends the signal.
    EXPECT_TRUE(p.irqs.empty());
    EXPECT_NE(p.z.staging.bytes[0], 0xFF);
}

TEST(LinkPort, OwnMessageStopsAtTheLastByteAPacketCarries) {
    Port p(1);
    p.w(0xC0);
    // State, position and length are set by hand to the start of an own message, with index 0 kept
    // for the kind byte.
    p.z.linkstate = 0x103;
    p.z.link_pos[0] = 1;
    p.z.m_link_length[0] = 1;
    for (int k = 0; k < 1000; ++k) p.w(0x00, 0x5A);
    // Of the 1000 writes 765 are stored, at indexes 1 to 765, and the other 235 leave no trace.
    // Without the stop they would run on past what a packet can hold.
    EXPECT_EQ(p.z.m_link_length[0], 766);
    EXPECT_EQ(p.z.buffers[0][765], 0x5A);
    EXPECT_EQ(p.z.buffers[0][766], 0);
    EXPECT_EQ(p.z.buffers[0][767], 0);
}

// Received lengths are the peer's: 0 and 1 end the read after its first byte.
TEST(LinkPort, ShortReceivedLengthsEndTheRead) {
    // A length of 2 is a proper one-byte message. 0 and 1 claim less than the byte that is read
    // anyway and must end the same way, not run on because a position has already passed the
    // length.
    for (int length : {0, 1, 2}) {
        Port p(1, true);
        p.w(0xC0);
        p.arrive(2, {0x11, 0x22}, length);
        p.z.linkstate = 0x104;
        p.w(0x00);
        ASSERT_EQ(p.z.linkstate, 0x105);
        EXPECT_EQ(p.z.m_link_length[1], length);
        EXPECT_EQ(p.r(), 0x00110000u | 0x02000000u);
        EXPECT_EQ(p.z.linkstate, 0x105);
        EXPECT_EQ(p.r(), 0x00110000u | 0x02000000u);
        // It takes two reads because each byte is returned twice; 0x22 is never seen.
        EXPECT_EQ(p.z.linkstate, 0x106) << length;
    }
}

// Messages waiting for one cabinet are joined into one frame while the words fit. The rows stand
// on both sides of each limit: type 1 joins 140 + 140 = 280 words but not 281, type 2 joins 88 +
// 89 = 177 but not 178.
TEST(LinkPort, QueuedMessagesMergeUpToTheGamesLimit) {
    struct Case {
        std::uint8_t type;
        std::size_t words1, words2;
        bool merges;
    };
    for (const Case& c :
         {Case{1, 6, 6, true}, Case{2, 6, 6, true}, Case{1, 140, 140, true},
          Case{1, 140, 141, false}, Case{2, 88, 89, true}, Case{2, 89, 89, false}}) {
        Port p(c.type, true);
        p.z.cabinet = 1;
        std::vector<std::uint8_t> a(c.words1 * 2, 1), b(c.words2 * 2, 2);
        p.arrive(2, framed(a));
        p.arrive(2, framed(b));
        p.z.link_pos[1] = 1;
        p.z.next_message(1);
        // The word count of the message now in the buffer, high byte first behind the kind byte.
        const std::uint16_t n = std::uint16_t(p.z.buffers[1][1] << 8 | p.z.buffers[1][2]);
        if (c.merges) {
            EXPECT_EQ(n, c.words1 + c.words2);
            EXPECT_EQ(p.z.merged, 1u);
            // Two frames become one with a single header and checksum, so 280 words give 567 and
            // not the sum of both lengths.
            EXPECT_EQ(p.z.m_link_length[1], 2 * n + 7);
            EXPECT_TRUE(p.z.cabinet_queues[1].empty());
            EXPECT_FALSE(p.z.arrived[1]);
        } else {
            // Too long together: the first message is delivered alone, the second keeps its place
            // in the queue, and arrived[1] still says that one is waiting.
            EXPECT_EQ(n, c.words1);
            EXPECT_EQ(p.z.cabinet_queues[1].size(), 1u);
            EXPECT_TRUE(p.z.arrived[1]);
        }
    }
}

TEST(LinkPort, BadlyFramedMessagesAreNeverMerged) {
    LinkPacket good;
    const std::vector<std::uint8_t> m = framed({1, 2, 3, 4});
    std::copy(m.begin(), m.end(), good.bytes.begin() + 1);
    good.set_length(std::uint16_t(m.size() + 1));
    LinkPacket other = good;
    EXPECT_TRUE(ZarnComm::merge_messages(good, &other, 560));
    // Both messages hold two words, so the joined one has four and a length of 15; each alone is
    // 11.
    EXPECT_EQ(other.length(), 2 * 4 + 7);
    for (int breakage = 0; breakage < 4; ++breakage) {
        LinkPacket bad = good, target = good;
        // Byte 0 is the kind, 1 to 4 the count and its complement, 5 to 8 the data and 9 to 10 the
        // sum. Each round breaks one thing in an otherwise good packet.
        if (breakage == 0) bad.bytes[9] ^= 1;    // checksum
        if (breakage == 1) bad.bytes[4] ^= 1;    // complement
        if (breakage == 2) bad.set_length(8);    // below 9
        if (breakage == 3) bad.set_length(767);  // beyond a packet
        EXPECT_FALSE(ZarnComm::merge_messages(bad, &target, 560)) << breakage;
        // A refused merge must leave the target's bytes as they were, since that message is still
        // to be delivered.
        EXPECT_EQ(target.bytes, good.bytes);
    }
}

TEST(LinkPort, NewestOnlyInTheThirdGameAndQueueBound) {
    Port p(3, true);
    p.w(0x80);
    for (int k = 0; k < 3; ++k) p.arrive(2, std::vector<std::uint8_t>(40, std::uint8_t(k)));
    p.z.next_message(1);
    // Of the messages filled with 0, 1 and 2 only the newest is handed over; the two older ones
    // count as drops.
    EXPECT_EQ(p.z.buffers[1][1], 2);
    EXPECT_EQ(p.z.queue_drops, 2u);
    // Nothing new: the previous message is read again.
    p.z.next_message(1);
    EXPECT_EQ(p.z.buffers[1][1], 2);
    EXPECT_EQ(p.z.game_nones, 1u);

    Port q(1, true);
    q.w(0xC0);
    // One message more than the queue holds, numbered in the first data byte, which lies at packet
    // index 5.
    for (int k = 0; k < 241; ++k) q.arrive(2, framed({std::uint8_t(k), 0}));
    EXPECT_EQ(q.r(), 0x01000000u);
    EXPECT_EQ(q.z.cabinet_queues[1].size(), 240u);
    // Message 0 is gone and message 1 leads, so a full queue loses its oldest entry and keeps the
    // order of the rest.
    EXPECT_EQ(q.z.cabinet_queues[1].front().bytes[5], 1);
    EXPECT_EQ(q.z.queue_drops, 1u);
}

// Sending needs both the link and a role: the packet's first byte is the cabinet number, which
// isn't known before the write of 0x20.
TEST(LinkPort, IdleMessageIsSentOnceTheRoleIsDeclared) {
    Port p(2, true);
    p.r();
    EXPECT_EQ(p.z.packets_out, 0u);  // no role yet
    p.w(0x20);
    p.r();
    EXPECT_EQ(p.z.packets_out, 1u);
    // The kind byte and 18 message bytes, so index 18 below is the last one.
    EXPECT_EQ(p.z.staging.length(), 19);
    EXPECT_EQ(p.z.staging.bytes[0], 2);
    EXPECT_EQ(p.z.staging.bytes[18], 0x93);
    p.r();
    // A second read in the same state sends nothing more, so a game that keeps reading while idle
    // doesn't flood its peers.
    EXPECT_EQ(p.z.packets_out, 1u);
}

}  // namespace
