// Inline recipes of the main CPU's data instructions.

#include "vireva/translator/tms_translator.h"

namespace tms_translator {

bool emit_inline_op(BlockEmitter&, std::uint32_t, TmsHandler) {
    return false;
}

}  // namespace tms_translator
