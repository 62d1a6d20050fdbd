// The specialised table's handlers of opcodes 0x68 to 0x6F.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0x68)
