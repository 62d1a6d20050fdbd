// The specialised table's handlers of opcodes 0x70 to 0x77.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0x70)
