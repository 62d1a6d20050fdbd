#pragma once
// A board's CPU on the blocks of a test module, missing code interpreted, as the host runs a
// game's module. Set before a twin is made: it copies the switches.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace module_blocks {

/// Binds the module at `path` (once for the process) and switches the board's core to blocks.
inline void run_on(ZarnUnit& b, const char* path) {
    std::string message;
    ASSERT_TRUE(bind_module(path, &message)) << message;
    TmsCore& c = *b.cpu;
    c.blocks_on = 1;
    c.use_module = 1;
    c.stop_on_missing = 1;
    c.interpret_missing = 1;
}

/// The module blocks a core has bound so far.
inline std::uint64_t bound(const ZarnUnit& b) {
    return b.cpu->module_bound + b.cpu->module_bound_total;
}

}  // namespace module_blocks
