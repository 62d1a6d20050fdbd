// The specialised table's handlers of opcodes 0xD0 to 0xDF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0xD0)
