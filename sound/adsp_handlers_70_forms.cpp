// The form handlers of the ALU and MAC with a memory read of the family at 0x70, a file of their
// own (each family's are as many as the handlers of eight opcodes).
#include "sound/adsp_handlers_private.h"

#include <array>

constexpr std::array<AdspRunHandler, 2 * 64> adsp_compute_read_forms_70 =
    adsp_handlers::form_table<adsp_handlers::ComputeReadForms<0x70>::Of, 64>();
