// The specialised table's handlers of opcodes 0x70 to 0x7F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x70)
