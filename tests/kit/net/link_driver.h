#pragma once
// A linked cabinet without a game: it drives its link port through one cycle of the game's own
// program at a time (its handshakes, its message written byte by byte, the others' messages read
// byte by byte) and checks what it read. Each cycle's message names its cabinet and cycle, so a
// reader can tell a new message from an old one, a merged pair, the null and the idle message.

#include "net/net.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

struct LinkCabinet {
    /// `type` 1..3 (the three games), `cabinet` 1..4 of `cabinets`.
    LinkCabinet(int type, int cabinet, int cabinets, bool framesync = true);

    /// Opens the link: cabinet 1 hosts on `port` (0: a free one, then comm.port()), the others
    /// join 127.0.0.1:`port`.
    bool start(std::uint32_t port, std::string* error);
    /// One cycle of the game's program.
    void run_cycle();
    /// The first write of the game's program: the port knows the cabinet, nothing else moves.
    void declare();

    ZarnComm comm;
    int type, cabinet, cabinets;
    std::uint32_t dip;
    int cycle = 0;
    /// The cycles whose reads are judged: from `warmup` on (the first messages are the idle
    /// ones, and the cabinets find their pace), `judged` of them; a run goes `warmup` cycles
    /// beyond, so that the others' last judged reads still find a new message.
    int warmup = 3;
    int judged = 200;
    int cycles_to_run() const { return judged + 2 * warmup; }
    /// The interrupt line's changes, in order (line, state).
    std::vector<std::pair<int, int>> irqs;
    /// Per cabinet read: reads of a message newer than the last one read, and the others.
    std::array<int, 5> fresh{}, stale{};
    std::array<int, 5> last_cycle{-1, -1, -1, -1, -1};
    /// The first judged read that found no new message.
    std::string first_problem;

private:
    void w(std::uint8_t c, std::uint8_t d = 0);
    std::uint32_t r();
    void reads(int count);
    void read_message(int k);
    void write_own();
    void judge(int k, const std::vector<std::uint8_t>& bytes);
};

/// Brings linked cabinets to the start of a race together: each declares its role to its port
/// and sends its idle message, then reads until it has the idle messages of all others, so
/// that framesync waits for every cabinet from the first cycle on. False after `timeout_ms`.
bool meet(const std::vector<LinkCabinet*>& cabinets, int timeout_ms = 5000);

/// Polls the cabinets' links until every guest has its cabinet from the host and the host holds
/// all of them; false after `timeout_ms`.
bool link_up(const std::vector<LinkCabinet*>& cabinets, int timeout_ms = 5000);

}  // namespace kit
