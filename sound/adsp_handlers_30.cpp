// The specialised table's handlers of opcodes 0x30 to 0x3F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>
#include <utility>

ADSP_INSTANTIATE_OPCODES_16(0x30)

namespace {

// Group 3 loads never run in a run.
template <std::size_t I>
constexpr AdspRunHandler load_form() {
    constexpr std::uint32_t opcode = 0x30 + std::uint32_t(I / 16);
    if constexpr (adsp_load_family(opcode))
        return &AdspRunFormOf<opcode * 8, std::uint32_t(I % 16)>::run;
    else
        return nullptr;
}
template <std::size_t... I>
constexpr std::array<AdspRunHandler, sizeof...(I)> load_forms(std::index_sequence<I...>) {
    return {{load_form<I>()...}};
}

}  // namespace

constexpr std::array<AdspRunHandler, 512> adsp_load_forms =
    load_forms(std::make_index_sequence<512>());
