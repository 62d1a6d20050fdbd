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
    const AdspBus* const bus = core->m_bus;
    while (adsp_interpret_at(core, bus, core->m_pc) > 0) {
    }
}
