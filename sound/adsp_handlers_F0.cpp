// The specialised table's handlers of opcodes 0xF0 to 0xFF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0xF0)
