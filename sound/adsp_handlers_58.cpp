// The specialised table's handlers of opcodes 0x58 to 0x5F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0x58)
