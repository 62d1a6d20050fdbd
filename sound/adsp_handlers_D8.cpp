// The specialised table's handlers of opcodes 0xD8 to 0xDF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0xD8)
