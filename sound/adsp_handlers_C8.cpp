// The specialised table's handlers of opcodes 0xC8 to 0xCF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0xC8)
