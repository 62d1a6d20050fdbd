// The specialised table's handlers of opcodes 0x10 to 0x1F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x10)
