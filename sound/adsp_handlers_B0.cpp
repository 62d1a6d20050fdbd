// The specialised table's handlers of opcodes 0xB0 to 0xBF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0xB0)
