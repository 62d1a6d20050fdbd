// The specialised table's handlers of opcodes 0x00 to 0x0F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>

ADSP_INSTANTIATE_OPCODES_16(0x00)

namespace {

template <std::size_t I, std::uint32_t Mode>
struct MoveForm {
    static constexpr AdspRunHandler handler() {
        return &AdspRunFormOf<0x0D << 3, std::uint32_t(I) | Mode>::run;
    }
};
// The unconditional forms serve only the conditional shift.
template <std::size_t I, std::uint32_t Mode>
struct ShiftForm {
    static constexpr AdspRunHandler handler() {
        constexpr std::uint32_t k = 0x0E * 8 + std::uint32_t(I / 8);
        constexpr std::uint32_t form = (k >> 3) == 0x0E ? I % 8 : I % 4;
        return &AdspRunFormOf<k, form | Mode>::run;
    }
};

}  // namespace

constexpr std::array<AdspRunHandler, 2 * 256> adsp_move_forms =
    adsp_handlers::form_table<MoveForm, 256>();
constexpr std::array<AdspRunHandler, 2 * 192> adsp_shift_forms =
    adsp_handlers::form_table<ShiftForm, 192>();
