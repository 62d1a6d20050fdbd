// The specialised table's handlers of opcodes 0x50 to 0x57.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0x50)
