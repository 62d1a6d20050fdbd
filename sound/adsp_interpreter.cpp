#include "sound/adsp_interpreter_private.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

template <std::size_t... I>
constexpr std::array<AdspHandler, sizeof...(I)> make_table(std::index_sequence<I...>) {
    return {{&AdspHandlerOf<adsp_canonical(std::uint32_t(I))>::run...}};
}

}  // namespace

// Declared extern in the private header, so this definition has external linkage.
constexpr std::array<AdspHandler, 2048> adsp_handler_table =
    make_table(std::make_index_sequence<2048>());

void adsp_interpret(AdspCore* core) {
    // adsp_interpret_one, with the bus, the handler table and the program counter held in
    // registers: a handler sees m_pc and m_ppc in the record as the single step leaves them, and
    // the counter is read back from it after each handler.
    AdspBus* const bus = core->m_bus;
    const AdspHandler* const table = adsp_handler_table.data();
    std::uint32_t pc = core->m_pc;
    for (;;) {
        core->m_ppc = pc;
        const std::uint32_t* const page = bus->pm_pages[(pc >> 8) & 0x3F];
        const std::uint32_t op = page ? page[pc & 0xFF] : bus->pm_read(bus->context, pc & 0x3FFF);
        if (pc != core->m_loop) [[likely]]
            core->m_pc = pc + 1;
        else
            adsp_next_pc(core, pc);
        table[(op >> 13) & 0x7FF](core, op);
        if (--core->m_icount <= 0) return;
        pc = core->m_pc;
    }
}
