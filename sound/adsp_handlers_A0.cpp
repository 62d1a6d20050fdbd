// The specialised table's handlers of opcodes 0xA0 to 0xAF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0xA0)
