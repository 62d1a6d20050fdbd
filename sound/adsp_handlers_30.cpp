// The specialised table's handlers of opcodes 0x30 to 0x3F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x30)
