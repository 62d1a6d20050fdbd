/*
 * Stands in for the game's side of a linked cabinet: it plays the fixed sequence of port writes
 * and reads of one game cycle and counts whether the messages read are new. link_up comes first,
 * meet then has each cabinet declare itself and waits for the others' first messages, and
 * run_cycle is called once per cycle afterwards. The cycle counter ties it together: write_own
 * puts it into the outgoing message, and judge compares the number found in an incoming one with
 * last_cycle to count it as fresh or stale.
 */
#include "tests/kit/net/link_driver.h"

#include <chrono>
#include <thread>

namespace kit {
namespace {

// Packs c into bits 31-24 and d into bits 23-16, so word(0x10, 0x5A) is 0x105A0000. read_message
// takes its byte from the same bits 23-16.
constexpr std::uint32_t word(std::uint8_t c, std::uint8_t d) {
    return std::uint32_t(c) << 24 | std::uint32_t(d) << 16;
}

}  // namespace

// Two of the callbacks hold `this`, so the object must stay at one address while the port can call
// them. The DIP value carries the cabinet count less one from bit 3 up: four cabinets give 0x18.
LinkCabinet::LinkCabinet(int type_, int cabinet_, int cabinets_, bool framesync)
    : type(type_), cabinet(cabinet_), cabinets(cabinets_), dip(std::uint32_t(cabinets_ - 1) << 3) {
    comm.set_callables(
        [] { return 0u; },
        [this](std::int32_t line, std::int32_t state) { irqs.emplace_back(line, state); },
        [this] { return dip; });
    comm.framesync_setting = framesync;
    comm.cabinets_setting = cabinets;
    comm.set_linktype(std::uint8_t(type));
    comm.reset();
    comm.flags_w(word(0x20, 0));
}

bool LinkCabinet::start(std::uint32_t port, std::string* error) {
    return comm.start(cabinet == 1, "127.0.0.1", port, error);
}

void LinkCabinet::w(std::uint8_t c, std::uint8_t d) {
    comm.data_w(word(c, d));
}

std::uint32_t LinkCabinet::r() {
    return comm.data_r();
}

void LinkCabinet::reads(int count) {
    for (int k = 0; k < count; ++k) r();
}

// The byte transfer: each byte is read twice, until the port leaves the reading state.
void LinkCabinet::read_message(int k) {
    std::vector<std::uint8_t> bytes;
    // Sampled once before the first read; a different state ends the message. If the state never
    // changes, the loop stops after 3072 reads, which keeps 1536 bytes.
    const std::uint16_t state = comm.linkstate;
    for (int n = 0; n < 4 * 768 && comm.linkstate == state; ++n) {
        const std::uint32_t v = r();
        if (n % 2 == 0) bytes.push_back(std::uint8_t(v >> 16));
    }
    judge(k, bytes);
}

// Builds this cabinet's message for the current cycle and writes it byte by byte. For types 1 and
// 2, cabinet 2 in cycle 5 sends 00 03 FF FC, then 02 00 05 58 00 01, then the sum 00 60.
void LinkCabinet::write_own() {
    std::vector<std::uint8_t> m;
    if (type == 3) {
        m.assign(40, 0);
        m[0] = std::uint8_t(cabinet);
        m[1] = std::uint8_t(cycle >> 8);
        m[2] = std::uint8_t(cycle);
    } else {
        // One record of three words: cabinet, cycle, a check byte and a one.
        const std::uint8_t data[6] = {std::uint8_t(cabinet),
                                      std::uint8_t(cycle >> 8),
                                      std::uint8_t(cycle),
                                      std::uint8_t(cabinet ^ 0x5A),
                                      0,
                                      1};
        // The word count 3 and its complement. The sum below covers the six data bytes, not these
        // four.
        m = {0x00, 0x03, 0xFF, 0xFC};
        std::uint16_t sum = 0;
        for (std::uint8_t b : data) {
            m.push_back(b);
            sum = std::uint16_t(sum + b);
        }
        m.push_back(std::uint8_t(sum >> 8));
        m.push_back(std::uint8_t(sum));
    }
    for (std::uint8_t b : m) w(0x00, b);
}

void LinkCabinet::judge(int k, const std::vector<std::uint8_t>& bytes) {
    // run_cycle also reads the slots of cabinets that are not in the set, and those reads must not
    // count. With the defaults, cycles 3 to 202 are judged.
    if (k > cabinets || cycle < warmup || cycle >= warmup + judged) return;
    // Stays -1 when no usable record is found. That is never above last_cycle, which also starts
    // at -1, so such a read counts as stale.
    int newest = -1;
    if (type == 3) {
        if (bytes.size() >= 3 && bytes[0] == k) newest = bytes[1] << 8 | bytes[2];
    } else if (bytes.size() >= 4) {
        // The count of data words, two bytes each. With n = 6 the data ends at byte 16 and records
        // are tried at 4 and 10; the last match wins, so a merged pair yields its later record.
        const int n = bytes[0] << 8 | bytes[1];
        // Records of other messages merged in front (the idle message's) are passed over.
        for (int at = 4; at + 6 <= 4 + 2 * n && at + 6 <= int(bytes.size()); at += 6) {
            if (bytes[at] == k && bytes[at + 3] == (k ^ 0x5A))
                newest = bytes[at + 1] << 8 | bytes[at + 2];
        }
    }
    // The message carries 16 bits of the cycle, so this comparison holds for runs of up to 65536
    // cycles.
    if (newest > last_cycle[k]) {
        ++fresh[k];
        last_cycle[k] = newest;
    } else {
        ++stale[k];
        if (first_problem.empty())
            first_problem = "cabinet " + std::to_string(cabinet) + " cycle " +
                            std::to_string(cycle) + " read cabinet " + std::to_string(k) +
                            ": newest " + std::to_string(newest) + " after " +
                            std::to_string(last_cycle[k]);
    }
}

// One script per type and role. The order of writes and reads is the protocol itself: the
// cabinets' scripts interlock, so moving a step in one needs the matching change in the others.
void LinkCabinet::run_cycle() {
    if (type == 1 && cabinet == 1) {
        w(0xC8);  // the frame signal
        w(0xC4);
        w(0xC0);
        w(0xC0);
        write_own();
        r();  // sends it
        w(0x00);
        read_message(2);
        r();
    } else if (type == 1) {
        w(0x31);
        w(0x30);
        w(0x32);
        read_message(1);
        r();
        write_own();
        r();  // sends it
        w(0x30);
    } else if (type == 2 && cabinet == 1) {
        r();
        w(0x11);
        r();
        for (int k = 0; k < 8; ++k) {
            w(0x00);
            r();
        }
        w(0x10, 0x5A);
        write_own();
        reads(2);  // the second sends it
        w(0x11);
        w(0x10);
        read_message(2);
        w(0x10, 0x00);
        read_message(3);
        w(0x10, 0x00);
        read_message(4);
        w(0x10);
    } else if (type == 2) {
        // Cabinets 2, 3 and 4 get 0x22, 0x44 and 0x88; the high half alone, 0x20, 0x40 or 0x80, is
        // the code that declare writes.
        const std::uint8_t h = std::uint8_t(0x11 << (cabinet - 1));
        const std::uint8_t g = std::uint8_t(h & 0xF0);
        w(h);
        for (int k = 0; k < 9; ++k) w(0x00);
        w(h);
        w(g);
        // Messages go round in ascending order, so a cabinet writes its own right after reading
        // its predecessor's. Cabinet 3 reads 1 and 2, writes, then reads 4; cabinet 4 writes last
        // and leaves the loop.
        for (int k = 1; k <= 4; ++k) {
            if (k == cabinet) continue;
            read_message(k);
            if (k == cabinet - 1) {
                w(g, 0x5A);
                write_own();
                reads(2);  // the second sends it
                if (cabinet == 4) break;
            }
            if (k == 4) break;
            reads(2);
            w(g);
        }
        w(g);
    } else if (cabinet == 1) {
        w(0x80, 0xAA);
        w(0x80, 0x5F);
        // Type 3 runs in descending order, 4 to 1, so cabinet 1 reads all the others before it
        // writes.
        for (int k = 4; k >= 2; --k) {
            reads(2);
            read_message(k);
            reads(2);
        }
        w(0x90, 0xFF);
        write_own();  // the 40th byte sends it
        w(0x80, 0xFF);
        w(0x80, 0x85);
        w(0x80, 0x2A);
    } else {
        const std::uint8_t f = std::uint8_t(0x88 >> (cabinet - 1));
        const std::uint8_t k_code = std::uint8_t(f & 0xF0);
        w(f);
        w(k_code);
        w(0x00);
        // The cabinets after this one, highest first, then its own message, then those before.
        for (int k = 4; k > cabinet; --k) {
            reads(2);
            read_message(k);
            reads(2);
        }
        w(0x10, 0xFF);
        write_own();
        w(0x00, 0xFF);
        for (int k = cabinet - 1; k >= 1; --k) {
            if (k != cabinet - 1) reads(2);
            read_message(k);
            reads(2);
        }
        w(k_code);
        w(k_code);
        w(k_code);
    }
    // Advanced last, so that the message written and the reads judged in one pass share a number.
    ++cycle;
}

// The row is the type and the column the cabinet; column 0 is filler because cabinets count from
// 1, and type 1 has codes for two cabinets only.
void LinkCabinet::declare() {
    static constexpr std::uint8_t kCodes[3][5] = {
        {0, 0xC0, 0x30, 0, 0}, {0, 0x10, 0x20, 0x40, 0x80}, {0, 0x80, 0x40, 0x20, 0x10}};
    w(kCodes[type - 1][cabinet]);
}

// link_up and the wait below each get the full timeout, so a failing call can take about twice
// `timeout_ms`.
bool meet(const std::vector<LinkCabinet*>& cabinets, int timeout_ms) {
    if (!link_up(cabinets, timeout_ms)) return false;
    for (LinkCabinet* c : cabinets) c->declare();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (LinkCabinet* c : cabinets) {
            // Done for every cabinet in each round, even once `all` is false, because the others
            // can only receive what this port passes on.
            c->comm.data_r();  // the port's exchange with the network
            for (int k = 1; k <= c->cabinets; ++k)
                all = all && (k == c->cabinet || c->comm.arrived[k - 1]);
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The list must hold the whole set, host included: the host is ready when its connections equal
// the list's size less one, a guest when it has been given its host's cabinet number.
bool link_up(const std::vector<LinkCabinet*>& cabinets, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (LinkCabinet* c : cabinets) {
            c->comm.poll();
            if (c->cabinet == 1)
                all = all && c->comm.connection_count() == cabinets.size() - 1;
            else
                all = all && c->comm.host_cabinet != 0;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace kit
