// The specialised table's handlers of opcodes 0x30 to 0x3F.
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>

ADSP_INSTANTIATE_OPCODES_16(0x30)

namespace {

// Group 3 loads run in a run only into the registers adsp_run_group3_load names.
template <std::size_t I, std::uint32_t Mode>
struct LoadForm {
    static constexpr AdspRunHandler handler() {
        constexpr std::uint32_t opcode = 0x30 + std::uint32_t(I / 16);
        if constexpr (adsp_load_family(opcode) ||
                      (adsp_group3_load_family(opcode) && adsp_run_group3_load(I % 16)))
            return &AdspRunFormOf<opcode * 8, std::uint32_t(I % 16) | Mode>::run;
        else
            return nullptr;
    }
};

}  // namespace

constexpr std::array<AdspRunHandler, 2 * 512> adsp_load_forms =
    adsp_handlers::form_table<LoadForm, 512>();
