// The specialised table's handlers of opcodes 0xC0 to 0xCF.
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_16(0xC0)
