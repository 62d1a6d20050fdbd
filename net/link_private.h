#pragma once
// The three games' state machines of the link port, as tables of (state, write, read).

#include "net/net.h"

struct ZarnComm::Machines {
    /// A data write in the row's state, with its control byte c and data byte d.
    using Write = void (*)(ZarnComm& z, std::uint8_t c, std::uint8_t d);
    /// A data read in the row's state: the value the game gets.
    using Read = std::uint32_t (*)(ZarnComm& z);
    /// A state of a machine; a null write changes nothing, a null read returns 0.
    struct Row {
        std::uint16_t state;
        Write write;
        Read read;
    };

    static void write(ZarnComm& z, std::uint8_t c, std::uint8_t d);
    static void declare(ZarnComm& z, std::uint8_t c);
    /// Two reads answering `value`; the second moves to `next` and starts reading cabinet
    /// `read_start` (0: none).
    static std::uint32_t two_reads(ZarnComm& z, std::uint32_t value, std::uint16_t next,
                                   int read_start);
    /// A slave's go code: with `go_on` it moves to `next` and starts reading cabinet k, else
    /// its cycle starts again.
    static void read_or_restart(ZarnComm& z, bool go_on, std::uint16_t next, int k);
    /// The byte transfer of cabinet k's message in the second and third games.
    static std::uint32_t game_read(ZarnComm& z, int k, std::uint16_t next);
    static void game_store(ZarnComm& z, std::uint8_t d);
    /// Third game: the own message is 40 bytes; the write of the last moves on and sends it.
    static void krayle_store(ZarnComm& z, std::uint8_t d);
    /// Second game: a slave's identity answer for the cabinet count.
    static std::uint32_t identity(ZarnComm& z);
    static const Row* brava_rows(std::size_t* count);
    static const Row* tundel_rows(std::size_t* count);
    static const Row* krayle_rows(std::size_t* count);
    static std::uint32_t read(ZarnComm& z);
    /// The row of `state` in the table of `linktype` (1..3), null when the table has none.
    static const Row* row(std::uint8_t linktype, std::uint16_t state);
};
