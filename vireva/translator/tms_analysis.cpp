// The run-time code analysis of a core that translates.

#include "vireva/translator/tms_translator.h"

namespace tms_translator {

void analyse_code(TmsCore&) {}

}  // namespace tms_translator
