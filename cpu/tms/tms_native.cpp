// Native replacements of game routines. None is built yet: every request declines, so the
// slice loop runs the game's own code at the hooked address in the same pass.

#include "cpu/tms/tms_core.h"

bool TmsCore::run_native(int /*kind*/) { return false; }
