// The specialised table's handlers of opcodes 0x90 to 0x9F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0x90)
