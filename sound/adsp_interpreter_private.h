#pragma once
// The host's fast interpreter: the shared instruction semantics dispatched through a table of
// handlers specialised at compile time by bits 23-13 of the word (the opcode and, for the
// computing families, the function code), so each handler is the family with its function
// already chosen. Module code runs the same semantics through adsp_execute_op.

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"

#include <array>
#include <cstdint>

/// One handler of the specialised table: runs the word `op` (m_pc already advanced).
using AdspHandler = void (*)(AdspCore* core, std::uint32_t op);
/// The specialised handlers by bits 23-13 of the word.
extern const std::array<AdspHandler, 2048> adsp_handler_table;

/// Families whose operation field decides most of the work: their handlers are made for each
/// value of bits 15-13 as well; every other family shares one handler per opcode.
constexpr bool adsp_specialised(std::uint32_t opcode) {
    return (opcode >= 0x0E && opcode <= 0x13) || (opcode >= 0x20 && opcode <= 0x2F) ||
           (opcode >= 0x50 && opcode <= 0x7F) || opcode >= 0xC0;
}
/// The table index whose handler serves index `k` (bits 23-13 of the word).
constexpr std::uint32_t adsp_canonical(std::uint32_t k) {
    return adsp_specialised(k >> 3) ? k : (k & ~7u);
}

/// The handler of table index K. Only the class is declared here: its `run` is defined and
/// explicitly instantiated in the adsp_handlers_*.cpp files, a few opcodes each, so no single
/// translation unit compiles the whole table. An index that another one serves has no handler.
template <std::uint32_t K, bool Own = adsp_canonical(K) == K>
struct AdspHandlerOf;
template <std::uint32_t K>
struct AdspHandlerOf<K, true> {
    static void run(AdspCore* core, std::uint32_t op);
};
template <std::uint32_t K>
struct AdspHandlerOf<K, false> {};

/// Runs one word already fetched, as adsp_execute_op does, through the specialised table.
ADSP_INLINE void adsp_interpret_word(AdspCore* core, std::uint32_t op) {
    adsp_handler_table[(op >> 13) & 0x7FF](core, op);
}
/// One interpreted instruction at `pc`, which is m_pc, on the core's bus `bus` (without the
/// profile count), one cycle; gives the cycles left. A loop passes the bus it holds in a
/// register: handlers never change the core's bus pointer.
ADSP_INLINE std::int32_t adsp_interpret_at(AdspCore* core, const AdspBus* bus, std::uint32_t pc) {
    core->m_ppc = pc;
    // adsp_pm_read with the page and offset taken from the unmasked address directly.
    const std::uint32_t* page = bus->pm_pages[(pc >> 8) & 0x3F];
    const std::uint32_t op = page ? page[pc & 0xFF] : bus->pm_read(bus->context, pc & 0x3FFF);
    adsp_next_pc(core, pc);
    adsp_interpret_word(core, op);
    const std::int32_t left = core->m_icount - 1;
    core->m_icount = left;
    return left;
}
/// One interpreted instruction at m_pc (without the profile count), one cycle; gives the
/// cycles left.
ADSP_INLINE std::int32_t adsp_interpret_one(AdspCore* core) {
    return adsp_interpret_at(core, core->m_bus, core->m_pc);
}
/// Interprets until the budget in m_icount is spent, at least one instruction.
void adsp_interpret(AdspCore* core);
