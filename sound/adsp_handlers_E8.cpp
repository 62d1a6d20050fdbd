// The specialised table's handlers of opcodes 0xE8 to 0xEF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0xE8)
