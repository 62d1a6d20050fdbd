// The specialised table's handlers of opcodes 0x20 to 0x2F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x20)
