// The specialised table's handlers of opcodes 0xF8 to 0xFF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0xF8)
