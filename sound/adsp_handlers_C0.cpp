// The specialised table's handlers of opcodes 0xC0 to 0xC7 (eight opcodes a file: the
// memory-reading families' handlers are among the largest).
#include "sound/adsp_handlers_private.h"

ADSP_INSTANTIATE_OPCODES_8(0xC0)
