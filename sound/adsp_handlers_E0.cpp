// The specialised table's handlers of opcodes 0xE0 to 0xE7 (eight opcodes a file: the
// memory-reading families' handlers are among the largest).
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0xE0)
