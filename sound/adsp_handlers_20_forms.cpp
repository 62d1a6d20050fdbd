// The form handlers of the ALU and MAC of the family at 0x20, a file of their own (they are as
// many as the handlers of its sixteen opcodes).
#include "sound/adsp_handlers_private.h"

#include <array>
#include <cstddef>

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
