// The specialised table's handlers of opcodes 0x20 to 0x2F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>
#include <utility>

ADSP_INSTANTIATE_OPCODES_16(0x20)

namespace {

template <std::size_t... I>
constexpr std::array<AdspRunHandler, sizeof...(I)> compute_forms(std::index_sequence<I...>) {
    return {{&AdspRunFormOf<0x20 * 8 + std::uint32_t(I / 2), std::uint32_t(I % 2) * 4>::run...}};
}

}  // namespace

constexpr std::array<AdspRunHandler, 128> adsp_compute_forms =
    compute_forms(std::make_index_sequence<128>());
