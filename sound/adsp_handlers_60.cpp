// The specialised table's handlers of opcodes 0x60 to 0x6F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>
#include <utility>

ADSP_INSTANTIATE_OPCODES_16(0x60)

namespace {

// The families at 0x50, 0x60 and 0x70, 64 table indices each.
template <std::size_t... I>
constexpr std::array<AdspRunHandler, sizeof...(I)> compute_read_forms(std::index_sequence<I...>) {
    return {{&AdspRunFormOf<std::uint32_t((0x50 + 0x10 * (I / 64)) * 8 + I % 64), 1>::run...}};
}

}  // namespace

constexpr std::array<AdspRunHandler, 192> adsp_compute_read_forms =
    compute_read_forms(std::make_index_sequence<192>());
