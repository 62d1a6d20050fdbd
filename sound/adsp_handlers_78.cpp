// The specialised table's handlers of opcodes 0x78 to 0x7F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0x78)
