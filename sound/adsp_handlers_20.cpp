// The specialised table's handlers of opcodes 0x20 to 0x2F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>

ADSP_INSTANTIATE_OPCODES_16(0x20)

namespace {

template <std::size_t I, std::uint32_t Mode>
struct ComputeForm {
    static constexpr AdspRunHandler handler() {
        return &AdspRunFormOf<0x20 * 8 + std::uint32_t(I / 2),
                              std::uint32_t(I % 2) * 4 | Mode>::run;
    }
};

}  // namespace

constexpr std::array<AdspRunHandler, 2 * 128> adsp_compute_forms =
    adsp_handlers::form_table<ComputeForm, 128>();
