// The specialised table's handlers of opcodes 0x40 to 0x4F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x40)
