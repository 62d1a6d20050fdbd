// The specialised table's handlers of opcodes 0x60 to 0x6F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>

ADSP_INSTANTIATE_OPCODES_16(0x60)

namespace {

// The families at 0x50, 0x60 and 0x70, 64 table indices each.
template <std::size_t I, std::uint32_t Mode>
struct ComputeReadForm {
    static constexpr AdspRunHandler handler() {
        return &AdspRunFormOf<std::uint32_t((0x50 + 0x10 * (I / 64)) * 8 + I % 64), 1 | Mode>::run;
    }
};

}  // namespace

constexpr std::array<AdspRunHandler, 2 * 192> adsp_compute_read_forms =
    adsp_handlers::form_table<ComputeReadForm, 192>();
