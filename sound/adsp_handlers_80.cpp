// The specialised table's handlers of opcodes 0x80 to 0x8F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x80)
