#include "sound/adsp_interpreter_private.h"
#include "sound/adsp_ops.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

using AdspHandler = void (*)(AdspCore*, std::uint32_t);

// Families whose operation field decides most of the work: their handlers are made for each
// value of bits 15-13 as well; every other family shares one handler per opcode.
constexpr bool specialised(int opcode) {
    return (opcode >= 0x0E && opcode <= 0x13) || (opcode >= 0x20 && opcode <= 0x2F) ||
           (opcode >= 0x50 && opcode <= 0x7F) || opcode >= 0xC0;
}
constexpr std::uint32_t canonical(std::uint32_t k) {
    return specialised(int(k >> 3)) ? k : (k & ~7u);
}

template <std::uint32_t K>
void handler(AdspCore* c, std::uint32_t op) {
    constexpr int opcode = int(K >> 3);
    // The word with bits 23-13 made known to the compiler, which then folds the unit and
    // function selection away.
    const std::uint32_t w = specialised(opcode) ? ((op & 0x1FFF) | (K << 13)) : op;
#define ADSP_OPCODE_IF(first, last, family)                \
    if constexpr (opcode >= (first) && opcode <= (last)) { \
        family(c, w);                                      \
        return;                                            \
    }
    ADSP_OPCODE_MAP(ADSP_OPCODE_IF)
#undef ADSP_OPCODE_IF
}

template <std::size_t... I>
constexpr std::array<AdspHandler, sizeof...(I)> make_table(std::index_sequence<I...>) {
    return {{&handler<canonical(std::uint32_t(I))>...}};
}
constexpr std::array<AdspHandler, 2048> kHandlers = make_table(std::make_index_sequence<2048>());

ADSP_INLINE void step(AdspCore* c) {
    const std::uint32_t pc = c->m_pc;
    c->m_ppc = pc;
    const std::uint32_t op = adsp_pm_read(c, pc);
    adsp_next_pc(c, pc);
    kHandlers[(op >> 13) & 0x7FF](c, op);
    c->m_icount -= 1;
}

}  // namespace

void adsp_interpret_word(AdspCore* core, std::uint32_t op) {
    kHandlers[(op >> 13) & 0x7FF](core, op);
}

void adsp_interpret_one(AdspCore* core) {
    step(core);
}

void adsp_interpret(AdspCore* core) {
    do {
        step(core);
    } while (core->m_icount > 0);
}
