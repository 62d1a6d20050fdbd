// The three games' state machines of the link port. Each is a table of its states: what a data
// write does there (control byte c, data byte d) and what a data read returns and does.
//
// The first game links two cabinets (master 1, slave 2) and drives the main CPU's interrupt
// line 2 with the master's frame signal; the second and third link up to four and pass the
// messages around in cabinet order.

#include "net/link_private.h"

#include <array>
#include <cstdio>
#include <string>

namespace {

using Row = ZarnComm::Machines::Row;

// Trace lines naming the own cabinet and the one read ("read-2.1"), and the own one ("send-2").
const char* read_line(int own, int k) {
    // The sixteen strings are built on the first call and live until the program ends, so the
    // returned c_str() pointers stay valid for whoever keeps them. The %02x and %u are left in
    // place on purpose: the result is a format string, to be filled with the byte and a number
    // when the line is traced.
    static const std::array<std::string, 16> lines = [] {
        std::array<std::string, 16> l;
        for (int a = 1; a <= 4; ++a)
            for (int b = 1; b <= 4; ++b)
                l[(a - 1) * 4 + b - 1] = "ZARN_COMM: read-" + std::to_string(a) + "." +
                                         std::to_string(b) + " %02x.@ %u\n";
        return l;
    }();
    // Masking with 3 keeps the index within 0 to 15 even for a cabinet not declared yet. Own
    // cabinet 2 reading cabinet 1 gives 1 * 4 + 0 = 4, the "read-2.1" line; an own cabinet of 0
    // wraps to the lines of cabinet 4.
    return lines[((own - 1) & 3) * 4 + ((k - 1) & 3)].c_str();
}
const char* send_line(int own) {
    static constexpr const char* kLines[4] = {
        "ZARN_COMM: send-1 %02x @ %u\n", "ZARN_COMM: send-2 %02x @ %u\n",
        "ZARN_COMM: send-3 %02x @ %u\n", "ZARN_COMM: send-4 %02x @ %u\n"};
    // The same wrap as in read_line: cabinets 1 to 4 take entries 0 to 3, and 0 lands on the last
    // one instead of before the array.
    return kLines[(own - 1) & 3];
}

// The first game's lines carry no cabinet number, so they are passed straight to transfer() and
// store_own() and need no lookup by cabinet.
constexpr const char* kBravaRead = "ZARN_COMM: read %02x.@ %u\n";
constexpr const char* kBravaSend = "ZARN_COMM: send %02x @ %u\n";

// Second game: a slave's handshake code H (its go code G is H & 0xF0).
constexpr std::uint8_t kTundelHandshake[5] = {0, 0, 0x22, 0x44, 0x88};
// Third game: a slave's first code F (its step code K is F & 0xF0).
constexpr std::uint8_t kKrayleFirst[5] = {0, 0, 0x44, 0x22, 0x11};
// Third game, cabinet 4 ready to write its message: the one such state that answers 0 where
// the others answer 0x00FF0000. Kept as it is known.
constexpr std::uint32_t kKrayleCabinet4Ready = 0;

std::uint8_t h(const ZarnComm& z) {
    // Entries 0 and 1 are fillers, because only the slave rows ask for this code. A cabinet above
    // 4 falls back to entry 0 so the table is not read past its end. Cabinet 3 gives 0x44.
    return kTundelHandshake[z.cabinet <= 4 ? z.cabinet : 0];
}
std::uint8_t g(const ZarnComm& z) {
    // Keeps the high nibble only: cabinet 2 has H 0x22 and G 0x20, cabinet 4 has 0x88 and 0x80.
    // The two must differ, since the slave rows tell "same state" from "go on" by which of them
    // arrives.
    return std::uint8_t(h(z) & 0xF0);
}
std::uint8_t f(const ZarnComm& z) {
    // The codes run the other way round from the second game's: cabinet 2 has 0x44 here and
    // cabinet 4 has 0x11. They must agree with the nibbles in declare(), which picks the cabinet
    // from the first of these codes.
    return kKrayleFirst[z.cabinet <= 4 ? z.cabinet : 0];
}
std::uint8_t k_code(const ZarnComm& z) {
    // Cabinet 2 gives 0x40, cabinet 3 0x20 and cabinet 4 0x10. The handshake rows accept F only in
    // their first state and K in the later ones.
    return std::uint8_t(f(z) & 0xF0);
}
// The state of the own cabinet with the given low byte.
std::uint16_t at(const ZarnComm& z, int low) {
    // The high byte of a state is the cabinet, so cabinet 3 with low byte 0x10 gives 0x310. This
    // lets the three slaves share one handler; it needs the cabinet declared, or the result names
    // a state that no table has.
    return std::uint16_t(z.cabinet << 8 | low);
}

}  // namespace

// Both reads return the same value; only the second one changes the state. The value is handed in,
// not worked out after the change, so the game sees the old state's answer on the read that leaves
// it. A read_start of 0 means the next state has no message to read, and start_read is skipped.
std::uint32_t ZarnComm::Machines::two_reads(ZarnComm& z, std::uint32_t value, std::uint16_t next,
                                            int read_start) {
    if (z.second_read()) {
        z.set_linkstate(next);
        if (read_start) z.start_read(read_start);
    }
    return value;
}

// Shared exit of the slave states that wait for G between two messages. The caller judges from its
// count of reads whether G came in time. When it did not, the slave drops back to its handshake
// state, for example 0x300 for cabinet 3, and nothing of the next message is started.
void ZarnComm::Machines::read_or_restart(ZarnComm& z, bool go_on, std::uint16_t next, int k) {
    if (!go_on) {
        z.set_linkstate(at(z, 0x00));
        return;
    }
    z.set_linkstate(next);
    // The count belongs to the state being left. It is cleared before the next message begins, so
    // that old reads do not count towards the new state.
    z.step = 0;
    z.start_read(k);
}

std::uint32_t ZarnComm::Machines::game_read(ZarnComm& z, int k, std::uint16_t next) {
    // The second game is given the bit of the cabinet being read, so k = 3 makes 0x01000000 << 2 =
    // 0x04000000. The third game gets 0x01000000 whichever cabinet it reads.
    const std::uint32_t strobe = z.linktype_ == 3 ? 0x01000000u : 0x01000000u << (k - 1);
    return z.transfer(k, next, strobe, read_line(z.cabinet, k));
}

void ZarnComm::Machines::game_store(ZarnComm& z, std::uint8_t d) {
    // Only the second and third games come through here; the trace line therefore names the
    // sending cabinet.
    z.store_own(d, send_line(z.cabinet));
}

// The third game marks the end of its message by length and not by a read, so the state must
// change from inside the write that stores the last byte.
void ZarnComm::Machines::krayle_store(ZarnComm& z, std::uint8_t d) {
    game_store(z, d);
    // The check comes after the store, so it sees the position already moved on: with the first
    // byte at position 1, forty bytes leave it at 41. Cabinets count from 1 but link_pos from 0,
    // hence the minus one.
    if (z.link_pos[z.cabinet - 1] == 41) {
        // The rows made by OWN are numbered in sequence, s for ready, s + 1 for writing and s + 2
        // for closing. Adding one therefore reaches the closing state in every cabinet, for
        // example 0x221 to 0x222. Renumbering those rows would break this. The state is moved
        // first, then sync() runs.
        z.set_linkstate(std::uint16_t(z.linkstate + 1));
        z.sync();
    }
}

// Answers by the number of linked cabinets, in two parts. The first two reads give the kFirst
// value, later ones the kSecond value: with three cabinets that is 0x008E0000 twice and then
// 0x01280000 until the slave leaves the state. It relies on step being 0 on entry, which the ninth
// write of the state before sees to.
std::uint32_t ZarnComm::Machines::identity(ZarnComm& z) {
    static constexpr std::uint32_t kFirst[5] = {0, 0, 0x00C60000, 0x008E0000, 0x001E0000};
    static constexpr std::uint32_t kSecond[5] = {0, 0, 0x010C0000, 0x01280000, 0x01C30000};
    // Used as an index into tables of five entries, so the count has to lie within 0 to 4. Counts
    // of 0 and 1 answer 0.
    const int n = z.cabinet_count();
    // Step stops at 2 and is not counted further, so extra reads cannot wrap it round to the first
    // value.
    if (z.step < 2) {
        ++z.step;
        return kFirst[n];
    }
    return kSecond[n];
}

// The master goes 0x100 to 0x103 on control bytes, writes its message there, reads the slave's in
// 0x105 and returns to 0x100 from 0x106. The slave goes 0x200 to 0x202, reads the master's message
// in 0x203 and writes its own in 0x205. A null write entry ignores the write and a null read entry
// answers 0. The table is static, so the returned pointer and the rows behind it stay valid.
const Row* ZarnComm::Machines::brava_rows(std::size_t* count) {
// The own message written in s; the read after it sends it and moves to s + 1.
#define OWN_MESSAGE(s)                                                                   \
    {                                                                                    \
        s, [](auto& z, [[maybe_unused]] auto c, auto d) { z.store_own(d, kBravaSend); }, \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                              \
                z.set_linkstate(s + 1);                                                  \
                z.sync();                                                                \
                return 0;                                                                \
            }                                                                            \
    }
    static constexpr Row kRows[] = {
        {0x100,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Control bytes other than the awaited one leave the state as it is, so the game may
             // repeat or mix in others without losing its place. The other guarded writes of this
             // table work the same way.
             if (c == 0xC4) z.set_linkstate(0x101);
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x01000000; }},
        {0x101,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             if (c == 0xC0) z.set_linkstate(0x102);
         },
         nullptr},
        {0x102,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // The same 0xC0 that led here from 0x101 has to be written a second time; one write
             // cannot pass both states, because write() runs a single row per call.
             if (c != 0xC0) return;
             z.set_linkstate(0x103);
             // Slots count from 0, so this is cabinet 1's. Position and length are set back before
             // the first byte of the new message is stored in 0x103; otherwise it would carry on
             // from the previous message's count.
             z.link_pos[0] = 1;
             z.m_link_length[0] = 1;
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x02000000; }},
        OWN_MESSAGE(0x103),
        {0x104,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // The control byte is not looked at: whatever write follows the sending read turns
             // the master round to reading. Slot 1 is cabinet 2, and its position is reset before
             // next_message() is asked for that slot.
             z.set_linkstate(0x105);
             z.step = 0;
             z.link_pos[1] = 1;
             z.next_message(1);
         },
         nullptr},
        {0x105, nullptr,
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             // The state to enter afterwards is handed to transfer() along with the strobe, so the
             // handler itself does not set 0x106.
             return z.transfer(2, 0x106, 0x02000000, kBravaRead);
         }},
        {0x106,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { z.set_linkstate(0x100); },
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             // A read ends the cycle just as a write does, so the master gets back to 0x100
             // whichever of the two the game does first.
             z.set_linkstate(0x100);
             return 0x02000000;
         }},
        {0x200,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             if (c != 0x31) return;
             z.set_linkstate(0x201);
             // The signal waits in this flag until the game writes 0x31, and clearing it here
             // gives one raise of the line per signal. The flag is cleared even when no interrupt
             // callback is set, so an old signal is not delivered later.
             if (z.frame_signal) {
                 if (z.set_irq) z.set_irq(2, 1);
                 z.frame_signal = false;
             }
         },
         nullptr},
        {0x201,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             if (c != 0x30) return;
             z.set_linkstate(0x202);
             // Second half of the interrupt: the line raised on 0x31 is dropped on 0x30. It is
             // dropped whether or not it had been raised in this cycle.
             if (z.set_irq) z.set_irq(2, 0);
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x04000000; }},
        {0x202,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             if (c != 0x32) return;
             z.set_linkstate(0x203);
             // Prepares slot 0, the master's message, before 0x203 starts handing it out: step and
             // position must be reset ahead of next_message().
             z.step = 0;
             z.link_pos[0] = 1;
             z.next_message(0);
         },
         nullptr},
        {0x203,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Lets the game cut the reading short. Without this entry the slave could leave 0x203
             // only through transfer().
             if (c == 0x30) z.set_linkstate(0x204);
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             return z.transfer(1, 0x204, 0x04000000, kBravaRead);
         }},
        {0x204, nullptr,
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             // Here a read, not a control byte, opens the slave's own message. Position and length
             // of slot 1 are reset before 0x205 stores its first byte.
             z.set_linkstate(0x205);
             z.link_pos[1] = 1;
             z.m_link_length[1] = 1;
             return 0x04000000;
         }},
        OWN_MESSAGE(0x205),
        {0x206,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Closes the slave's cycle; back in 0x200 it waits for the next 0x31.
             if (c == 0x30) z.set_linkstate(0x200);
         },
         nullptr},
    };
#undef OWN_MESSAGE
    *count = std::size(kRows);
    return kRows;
}

// Each slave first takes H, then nine writes in base + 1, whose reads swap between 0x01FF0000 on
// an even step and 0x00FF0000 on an odd one. H again leaves the identity reads, and G starts
// reading cabinet 1 in low byte 0x10. From there messages go in rising order. Cabinet 2 runs
// 0x210, 0x211, its own in 0x220, then 0x221, 0x230, 0x231, 0x240, 0x241 and back to 0x200. The
// macros take state numbers as constants because the handlers capture nothing, as a plain function
// pointer requires.
const Row* ZarnComm::Machines::tundel_rows(std::size_t* count) {
    // Rows the three slaves share: handshake H, go code G, the state's cabinet in its high byte.
#define SLAVE_HANDSHAKE(base)                                                      \
    {base,                                                                         \
     [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {               \
         if (c != h(z)) return;                                                    \
         z.set_linkstate(at(z, 0x01));                                             \
         z.step = 0;                                                               \
     },                                                                            \
     []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x00FF0000; }},        \
        {base + 1,                                                                 \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {           \
             z.trace("ZARN_COMM: sync-%d step-%u\n", z.cabinet, unsigned(z.step)); \
             if (++z.step == 9) {                                                  \
                 z.set_linkstate(at(z, 0x02));                                     \
                 z.step = 0;                                                       \
             }                                                                     \
         },                                                                        \
         []([[maybe_unused]] auto& z) -> std::uint32_t {                           \
             return (z.step & 1) ? 0x00FF0000u : 0x01FF0000u;                      \
         }},                                                                       \
        {base + 2,                                                                 \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {           \
             if (c == h(z)) z.set_linkstate(at(z, 0x03));                          \
         },                                                                        \
         []([[maybe_unused]] auto& z) -> std::uint32_t { return identity(z); }},   \
    {                                                                              \
        base + 3,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {        \
                if (c != g(z)) return;                                             \
                z.set_linkstate(at(z, 0x10));                                      \
                z.step = 0;                                                        \
                z.start_read(1);                                                   \
            },                                                                     \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x005A0000; }   \
    }
// A slave reading cabinet k in state s, then waiting for H in s to move to s + 1.
#define SLAVE_READ(s, k)                                                                     \
    {                                                                                        \
        s,                                                                                   \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {                  \
                if (c != h(z)) return;                                                       \
                z.set_linkstate(s + 1);                                                      \
                z.step = 0;                                                                  \
            },                                                                               \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return game_read(z, k, s + 1); } \
    }
// A slave after reading cabinet k-1 (value `before` until the second read): G with the count
// past 1 goes on to read cabinet k in state `next`, G too early starts the cycle again.
#define SLAVE_AFTER(s, k, next, before)                                     \
    {                                                                       \
        s,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { \
                if (c == g(z)) read_or_restart(z, z.step > 1, next, k);     \
            },                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                 \
                ++z.step;                                                   \
                return z.step > 1 ? 0x005A0000u : std::uint32_t(before);    \
            }                                                               \
    }
// A slave ready to write its own message: H counts one, G with 0x5A begins it in `next`.
#define SLAVE_READY(s, before, next)                                        \
    {                                                                       \
        s,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { \
                if (c == h(z)) {                                            \
                    z.step = 1;                                             \
                } else if (c == g(z) && d == 0x5A) {                        \
                    z.set_linkstate(next);                                  \
                    z.begin_own();                                          \
                    z.step = 0;                                             \
                }                                                           \
            },                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                 \
                return z.step > 0 ? std::uint32_t(before) : 0x00FF0000u;    \
            }                                                               \
    }
// A slave writing its message; the second read sends it and answers the presence by count.
#define SLAVE_WRITE(s, n2, n3, n4)                                                              \
    {                                                                                           \
        s, [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { game_store(z, d); }, \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                                     \
                if (z.step == 0) {                                                              \
                    z.step = 1;                                                                 \
                    return 0x00FF0000;                                                          \
                }                                                                               \
                z.set_linkstate(s + 1);                                                         \
                z.step = 0;                                                                     \
                z.sync();                                                                       \
                static constexpr std::uint32_t kByCount[5] = {0, 0, n2, n3, n4};                \
                return kByCount[z.cabinet_count()];                                             \
            }                                                                                   \
    }
// A slave after its message: G at count 2 reads cabinet k in `next`, else back to the start.
#define SLAVE_SENT(s, k, next)                                              \
    {                                                                       \
        s,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { \
                if (c == g(z)) read_or_restart(z, z.step == 2, next, k);    \
            },                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                 \
                ++z.step;                                                   \
                return 0x005A0000;                                          \
            }                                                               \
    }
// A slave's last state: G ends the cycle.
#define SLAVE_LAST(s, value)                                                \
    {                                                                       \
        s,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { \
                if (c == g(z)) z.set_linkstate(at(z, 0x00));                \
            },                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return value; } \
    }
// Used by cabinets 2 and 3, whose cycle ends with reading cabinet 4: the first read answers that
// cabinet's bit, 0x08, and later ones 0. Step is only a "told already" flag here. Cabinet 4 ends
// with its own message instead and uses SLAVE_LAST.
#define SLAVE_LAST_READ(s)                                                  \
    {                                                                       \
        s,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { \
                if (c == g(z)) z.set_linkstate(at(z, 0x00));                \
            },                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                 \
                if (z.step != 0) return 0;                                  \
                z.step = 1;                                                 \
                return 0x08FF0000;                                          \
            }                                                               \
    }

    // The master: the read after a cabinet's message (0x121, 0x131) answers that cabinet's
    // bit with 0xFF once, then 0x5A; 0x10 with 0xA5 always returns to the start.
#define MASTER_READ(s, k, next)                                                             \
    {                                                                                       \
        s,                                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {                 \
                if (c == 0x10 && d == 0xA5)                                                 \
                    z.set_linkstate(0x100);                                                 \
                else if (c == 0x11)                                                         \
                    z.set_linkstate(next);                                                  \
            },                                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return game_read(z, k, next); } \
    }
// With d other than 0xA5, 0x10 goes on even if the bit has not been read yet. In 0x121 the first
// read gives 0x02FF0000 and the next ones 0x005A0000; 0x10 with 0x5A then enters 0x130 and starts
// reading cabinet 3. Step is cleared before start_read so that the next cabinet's bit can be told
// in its turn.
#define MASTER_AFTER(s, bit, next, k)                                       \
    {                                                                       \
        s,                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { \
                if (c != 0x10) return;                                      \
                if (d == 0xA5) {                                            \
                    z.set_linkstate(0x100);                                 \
                } else {                                                    \
                    z.set_linkstate(next);                                  \
                    z.step = 0;                                             \
                    z.start_read(k);                                        \
                }                                                           \
            },                                                              \
            []([[maybe_unused]] auto& z) -> std::uint32_t {                 \
                if (z.step != 0) return 0x005A0000;                         \
                z.step = 1;                                                 \
                return bit;                                                 \
            }                                                               \
    }

    // Order in the table does not matter, since row() finds states by number, but each number must
    // be unique and below 0x500. SLAVE_WRITE takes the answers for two, three and four cabinets:
    // for cabinet 2 among four it is 0x0D, the bits 1 + 4 + 8 of the other cabinets without its
    // own 2. Every slave has the full path for four cabinets, whatever the count.
    static constexpr Row kRows[] = {
        {0x100,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // 0x11 is also the code that declares cabinet 1, so the very write that declares the
             // master already carries it from 0x100 to 0x101.
             if (c != 0x11) return;
             z.set_linkstate(0x101);
             z.step = 0;
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return z.cabinet_bits(); }},
        {0x101, [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { ++z.step; },
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             // Indexed by the number of writes so far; entry 0 is a filler. With the cabinets'
             // bits 1, 2, 4 and 8 in the top byte, steps 1 to 4 test the pairs 3 and 4, 1 and 4, 1
             // and 2, 2 and 3, and steps 5 to 8 test cabinets 1 to 4 singly.
             static constexpr std::uint32_t kMasks[9] = {0,          0x0C000000, 0x09000000,
                                                         0x03000000, 0x06000000, 0x01000000,
                                                         0x02000000, 0x04000000, 0x08000000};
             z.trace("ZARN_COMM: sync-1 step-%u\n", unsigned(z.step));
             // No write has been counted yet, so there is no step to answer for.
             if (z.step == 0) return 0x00FF0000;
             // Writes are counted without a limit. This guard must come before the table is used,
             // whose last entry is 8.
             if (z.step > 8) return 0;
             // The change of state hangs on reading at exactly step 8, not on the eighth write.
             // The mask is still applied afterwards, so this read gives its own answer and only
             // the next one comes from 0x102.
             if (z.step == 8) z.set_linkstate(0x102);
             // The masks cover the top byte only, so whatever cabinet_bits() has below it is
             // removed.
             return z.cabinet_bits() & kMasks[z.step];
         }},
        {0x102,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // The data byte decides: 0xA5 starts over and 0x5A opens the master's message. With
             // another value the state holds and the game can write again.
             if (c != 0x10) return;
             if (d == 0xA5) {
                 z.set_linkstate(0x100);
             } else if (d == 0x5A) {
                 z.set_linkstate(0x110);
                 // Must run before the first data write in 0x110, where each write is stored as a
                 // message byte whatever its control byte.
                 z.begin_own();
                 z.step = 0;
             }
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return z.cabinet_bits(); }},
        {0x110, [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { game_store(z, d); },
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             // The first read leaves the message open and answers 0x00FF0000. The second one
             // closes it: the state changes, sync() runs, and the presence bits are the answer.
             if (!z.second_read()) return 0x00FF0000;
             z.set_linkstate(0x111);
             z.sync();
             return z.cabinet_bits();
         }},
        {0x111,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // 0x11 sets step as a flag, after which reads answer 0x005A0000 instead of the
             // presence bits. 0x10 goes on to cabinet 2's message whether or not the flag was set,
             // and clears it for the reading that follows.
             if (c == 0x11) {
                 z.step = 1;
             } else if (c == 0x10) {
                 z.set_linkstate(0x120);
                 z.step = 0;
                 z.start_read(2);
             }
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             return z.step > 0 ? 0x005A0000u : z.cabinet_bits();
         }},
        MASTER_READ(0x120, 2, 0x121),
        MASTER_AFTER(0x121, 0x02FF0000u, 0x130, 3),
        MASTER_READ(0x130, 3, 0x131),
        MASTER_AFTER(0x131, 0x04FF0000u, 0x140, 4),
        MASTER_READ(0x140, 4, 0x141),
        {0x141,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Cabinet 4 is the last one read, so 0x10 ends the cycle here with any data byte;
             // there is no further message to choose.
             if (c == 0x10) z.set_linkstate(0x100);
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t {
             // As in the states after cabinets 2 and 3, the bit is answered once, but the reads
             // after it give 0 and not 0x005A0000.
             if (z.step != 0) return 0;
             z.step = 1;
             return 0x08FF0000;
         }},

        SLAVE_HANDSHAKE(0x200),
        SLAVE_READ(0x210, 1),
        SLAVE_READY(0x211, 0x01FF0000u, 0x220),
        SLAVE_WRITE(0x220, 0x01FF0000u, 0x05FF0000u, 0x0DFF0000u),
        SLAVE_SENT(0x221, 3, 0x230),
        SLAVE_READ(0x230, 3),
        SLAVE_AFTER(0x231, 4, 0x240, 0x04FF0000u),
        SLAVE_READ(0x240, 4),
        SLAVE_LAST_READ(0x241),

        SLAVE_HANDSHAKE(0x300),
        SLAVE_READ(0x310, 1),
        SLAVE_AFTER(0x311, 2, 0x320, 0x01FF0000u),
        SLAVE_READ(0x320, 2),
        SLAVE_READY(0x321, 0x02FF0000u, 0x330),
        SLAVE_WRITE(0x330, 0x03FF0000u, 0x03FF0000u, 0x0BFF0000u),
        SLAVE_SENT(0x331, 4, 0x340),
        SLAVE_READ(0x340, 4),
        SLAVE_LAST_READ(0x341),

        SLAVE_HANDSHAKE(0x400),
        SLAVE_READ(0x410, 1),
        SLAVE_AFTER(0x411, 2, 0x420, 0x01FF0000u),
        SLAVE_READ(0x420, 2),
        SLAVE_AFTER(0x421, 3, 0x430, 0x02FF0000u),
        SLAVE_READ(0x430, 3),
        SLAVE_READY(0x431, 0x04FF0000u, 0x440),
        SLAVE_WRITE(0x440, 0x03FF0000u, 0x07FF0000u, 0x07FF0000u),
        SLAVE_LAST(0x441, 0x00FF0000u),
    };
#undef SLAVE_HANDSHAKE
#undef SLAVE_READ
#undef SLAVE_AFTER
#undef SLAVE_READY
#undef SLAVE_WRITE
#undef SLAVE_SENT
#undef SLAVE_LAST
#undef SLAVE_LAST_READ
#undef MASTER_READ
#undef MASTER_AFTER
    *count = std::size(kRows);
    // The rows have static storage, so the pointers into them that row() keeps stay good for the
    // whole run.
    return kRows;
}

// The third game passes messages from cabinet 4 down to 1. CABINET makes three states: s waits for
// two reads, s + 1 reads the message, and s + 2 waits for two more. READ_THEN leaves out the first
// wait, because the closing write of OWN has already started that reading. So cabinet 2 goes 0x240
// to 0x242, 0x230 to 0x232, its own in 0x220 to 0x222, then 0x211 and 0x212, and ends in 0x203,
// the second half of its handshake.
const Row* ZarnComm::Machines::krayle_rows(std::size_t* count) {
// Two reads answering `value`, the second moving to `next` and starting to read cabinet k.
#define TWO(s, value, next, k)                                                                     \
    {                                                                                              \
        s, nullptr,                                                                                \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return two_reads(z, value, next, k); } \
    }
// Reading cabinet k's message in s, then s + 1.
#define READ(s, k)                                                                           \
    {                                                                                        \
        s, nullptr,                                                                          \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return game_read(z, k, s + 1); } \
    }
// Cabinet k's message read in s, then two reads answering 0x01FF0000 before `back`.
#define READ_THEN(s, k, back) READ(s, k), TWO(s + 1, 0x01FF0000u, back, 0)
// Two reads answering 0x00FF0000 start reading cabinet k in s + 1; READ_THEN from there.
#define CABINET(s, k, back) TWO(s, 0x00FF0000u, s + 1, k), READ_THEN(s + 1, k, back)
// The own message: framed by c = `open` with 0xFF before it, 40 bytes, then `close` with 0xFF.
#define OWN(s, open, ready_read, close, after, k)                                               \
    {s,                                                                                         \
     [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {                            \
         if (c != open || d != 0xFF) return;                                                    \
         z.set_linkstate(s + 1);                                                                \
         z.begin_own();                                                                         \
     },                                                                                         \
     []([[maybe_unused]] auto& z) -> std::uint32_t { return ready_read; }},                     \
        {s + 1,                                                                                 \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) { krayle_store(z, d); }, \
         nullptr},                                                                              \
    {                                                                                           \
        s + 2,                                                                                  \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {                     \
                if (c != close || d != 0xFF) return;                                            \
                z.set_linkstate(after);                                                         \
                if (k) {                                                                        \
                    z.step = 0;                                                                 \
                    z.start_read(k);                                                            \
                }                                                                               \
            },                                                                                  \
            nullptr                                                                             \
    }
// A slave's handshake: F, K, then 0x00 to its first read in `first`; after its cycle K, K, K.
#define HANDSHAKE(base, first)                                                   \
    {base,                                                                       \
     [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {             \
         if (c == f(z)) z.set_linkstate(base + 1);                               \
     },                                                                          \
     nullptr},                                                                   \
        {base + 1,                                                               \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {         \
             if (c == k_code(z)) z.set_linkstate(base + 2);                      \
         },                                                                      \
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x00AA0000; }},  \
        {base + 2,                                                               \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {         \
             if (c != 0x00) return;                                              \
             z.set_linkstate(first);                                             \
             z.step = 0;                                                         \
         },                                                                      \
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x005F0000; }},  \
        {base + 3,                                                               \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {         \
             if (c == k_code(z)) z.set_linkstate(base + 4);                      \
         },                                                                      \
         nullptr},                                                               \
        {base + 4,                                                               \
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {         \
             if (c != k_code(z)) return;                                         \
             z.set_linkstate(base + 5);                                          \
             z.step = 0;                                                         \
         },                                                                      \
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x00850000; }},  \
    {                                                                            \
        base + 5,                                                                \
            [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {      \
                if (c == k_code(z)) z.set_linkstate(base);                       \
            },                                                                   \
            []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x002A0000; } \
    }

    // CABINET and OWN each fill three numbers from their first, so a row placed by hand must keep
    // clear of them. The chain is read through the last arguments: the master's 0x140 leads to
    // 0x130, 0x120 and 0x110, and its OWN goes on to 0x150. Its k is 0 there, as no message is
    // left to read after the master's own.
    static constexpr Row kRows[] = {
        {0x100,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Both bytes must match. The data bytes the master writes, 0xAA and 0x5F here and
             // 0x85 and 0x2A after its message, are the ones a slave's reads return in bits 16 to
             // 23 during its own handshake.
             if (c == 0x80 && d == 0xAA) z.set_linkstate(0x101);
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x07000000; }},
        {0x101,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Entry to the cycle: cabinet 4 comes first, so the state jumps to 0x140. No
             // start_read is needed yet, since that state's second read does it; step is cleared
             // for the reads about to be counted.
             if (c != 0x80 || d != 0x5F) return;
             z.set_linkstate(0x140);
             z.step = 0;
         },
         nullptr},
        OWN(0x110, 0x90, 0x00FF0000u, 0x80, 0x150, 0),
        CABINET(0x120, 2, 0x110),
        CABINET(0x130, 3, 0x120),
        CABINET(0x140, 4, 0x130),
        {0x150,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             // Second half of the master's handshake, after its message is closed with 0x80 and
             // 0xFF. The cycle comes back to 0x100 only through 0x85 and then 0x2A, in this order.
             if (c == 0x80 && d == 0x85) z.set_linkstate(0x151);
         },
         []([[maybe_unused]] auto& z) -> std::uint32_t { return 0x07000000; }},
        {0x151,
         [](auto& z, [[maybe_unused]] auto c, [[maybe_unused]] auto d) {
             if (c == 0x80 && d == 0x2A) z.set_linkstate(0x100);
         },
         nullptr},

        HANDSHAKE(0x200, 0x240),
        READ_THEN(0x211, 1, 0x203),
        OWN(0x220, 0x10, 0x00FF0000u, 0x00, 0x211, 1),
        CABINET(0x230, 3, 0x220),
        CABINET(0x240, 4, 0x230),

        HANDSHAKE(0x300, 0x340),
        CABINET(0x310, 1, 0x303),
        READ_THEN(0x321, 2, 0x310),
        OWN(0x330, 0x10, 0x00FF0000u, 0x00, 0x321, 2),
        CABINET(0x340, 4, 0x330),

        HANDSHAKE(0x400, 0x440),
        CABINET(0x410, 1, 0x403),
        CABINET(0x420, 2, 0x410),
        READ_THEN(0x431, 3, 0x420),
        OWN(0x440, 0x10, kKrayleCabinet4Ready, 0x00, 0x431, 3),
    };
#undef CABINET
#undef READ_THEN
#undef TWO
#undef READ
#undef OWN
#undef HANDSHAKE
    *count = std::size(kRows);
    return kRows;
}

// Finds the handlers for a game and state. A null result means that the state has no row, as with
// state 0 before the cabinet is declared; both callers test for it and also for a null handler
// within the row.
const ZarnComm::Machines::Row* ZarnComm::Machines::row(std::uint8_t linktype, std::uint16_t state) {
    // Every state of the three tables, found by its number.
    static const auto index = [] {
        std::array<std::array<const Row*, 0x500>, 3> table{};
        // The order has to follow the link type numbers, since type 1 is looked up at index 0,
        // type 2 at 1 and type 3 at 2.
        const Row* (*const lists[3])(std::size_t*) = {brava_rows, tundel_rows, krayle_rows};
        for (int t = 0; t < 3; ++t) {
            std::size_t count = 0;
            const Row* rows = lists[t](&count);
            // States are stored without a range check, so each row's number must stay below 0x500.
            // If two rows had the same number, the later one would win.
            for (std::size_t r = 0; r < count; ++r) table[t][rows[r].state] = &rows[r];
        }
        return table;
    }();
    // Tested before the table is touched: linktype - 1 would be no valid index for 0. Type 2 with
    // state 0x121 passes and reads index[1][0x121].
    if (linktype < 1 || linktype > 3 || state >= 0x500) return nullptr;
    return index[linktype - 1][state];
}

// Picks the cabinet from the first control byte while the state is still 0. A nibble that matches
// nothing changes nothing, so a later write gets the same chance.
void ZarnComm::Machines::declare(ZarnComm& z, std::uint8_t c) {
    // Which control nibble declares which cabinet.
    static constexpr std::uint8_t kTundel[4] = {0x10, 0x20, 0x40, 0x80};
    // The mirror image of the second game's codes, so one byte can mean different cabinets: 0x22
    // declares cabinet 2 in the second game and cabinet 3 in the third.
    static constexpr std::uint8_t kKrayle[4] = {0x80, 0x40, 0x20, 0x10};
    const std::uint8_t* codes = z.linktype_ == 2 ? kTundel : kKrayle;
    for (int k = 1; k <= 4; ++k) {
        // Only the high nibble counts here. The low one is left to the first row of the new state,
        // which compares the whole byte.
        if ((c & 0xF0) != codes[k - 1]) continue;
        z.cabinet = std::uint8_t(k);
        // The cabinet number becomes the high byte, so cabinet 3 begins at 0x300, the first state
        // of its rows. The cabinet is set before it because the rows' handlers work out their
        // codes from it.
        z.set_linkstate(std::uint16_t(k << 8));
        if (k == 1)
            z.trace("ZARN_COMM: we are cab 1 - MASTER.\n");
        else
            z.trace("ZARN_COMM: we are cab %d - SLAVE.\n", k);
        return;
    }
}

// Handles a data write in two stages: first what holds in any state, namely declaring the cabinet
// and the first game's interrupt line, then the current state's row. The row is looked up last, so
// the write that declares a cabinet is also its first step: in the third game 0x80 with 0xAA
// declares the master and at once moves it from 0x100 to 0x101.
void ZarnComm::Machines::write(ZarnComm& z, std::uint8_t c, std::uint8_t d) {
    if (z.linktype_ == 1) {
        // The role is chosen once. After that a byte with the other cabinet's nibble is only data
        // for the current state's row.
        if (z.linkstate == 0) {
            if ((c & 0xF0) == 0xC0) {
                z.cabinet = 1;
                z.set_linkstate(0x100);
                z.trace("ZARN_COMM: we are cab-1 MASTER.\n");
            } else if ((c & 0xF0) == 0x30) {
                z.cabinet = 2;
                z.set_linkstate(0x200);
                z.trace("ZARN_COMM: we are cab-2 SLAVE.\n");
            }
        }
        // Tested outside the states, so the signal goes out wherever the master stands in its
        // cycle.
        if (c == 0xC8) {
            // The master's frame signal: the slave raises its interrupt line with it.
            z.trace("ZARN_COMM: raise VSYNC.\n");
            // This two-byte mark is written into the staging packet before send_all() sends a full
            // packet of kLinkPacketBytes.
            z.staging.bytes[0] = 0xFF;
            z.staging.bytes[1] = 0x01;
            z.send_all(kLinkPacketBytes);
            // Starts the cycle over from any state, even in the middle of a message. The row of
            // 0x100 then sees 0xC8 and ignores it, since it waits for 0xC4.
            z.linkstate = 0x100;
        }
        // Bit 3 is the level of the line: 0xC8 gives 1 and raises it, while 0xC0 and 0xC4 give 0
        // and drop it. The slave's codes 0x30 to 0x32 have bit 7 clear and are kept out, since its
        // rows drive the line themselves.
        if ((c & 0x80) && z.set_irq) z.set_irq(2, (c >> 3) & 1);
    } else if (z.linkstate == 0) {
        declare(z, c);
    }
    // Uses linkstate as it is now, after any change made above. A state without a row, or a row
    // without a write handler, lets the write pass without effect.
    if (const Row* r = row(z.linktype_, z.linkstate); r && r->write) r->write(z, c, d);
}

// Answers a data read: a network step first, except in states that move message bytes, then the
// current state's read handler. Reads are part of the protocol here, since many handlers count
// them, change the state or send the message, so an extra read is not harmless.
std::uint32_t ZarnComm::Machines::read(ZarnComm& z) {
    const std::uint16_t s = z.linkstate;
    const std::uint8_t low = std::uint8_t(s);
    bool quiet = false;  // the byte transfer and the own message run no network step
    switch (z.linktype_) {
        case 1:
            // The states where the first game's own message is written or the other cabinet's is
            // read, for master and slave in turn.
            quiet = s == 0x103 || s == 0x105 || s == 0x203 || s == 0x205;
            break;
        case 2:
            // In the second game the low bytes 0x10 to 0x40 are message states for every cabinet,
            // own or read, so the high byte need not be looked at: 0x220 is cabinet 2 writing and
            // 0x320 cabinet 3 reading.
            quiet = low == 0x10 || low == 0x20 || low == 0x30 || low == 0x40;
            break;
        default:
            // With the switch value at 0 the read gives 0 before any network step or handler, so
            // states that advance by reads stay where they are.
            if (z.dip() == 0) return 0;
            // One higher than in the second game, because each group of the third game starts with
            // a waiting or ready state and moves its bytes in the next: 0x120 waits, 0x121 reads
            // cabinet 2.
            quiet = low == 0x11 || low == 0x21 || low == 0x31 || low == 0x41;
            break;
    }
    if (!quiet) z.sync();
    // Looked up from z.linkstate and not from the copy s, so that a state changed during sync() is
    // answered by its own row.
    const Row* r = row(z.linktype_, z.linkstate);
    return r && r->read ? r->read(z) : 0;
}
