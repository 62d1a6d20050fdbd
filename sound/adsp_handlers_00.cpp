// The specialised table's handlers of opcodes 0x00 to 0x0F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x00)
