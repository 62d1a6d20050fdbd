#pragma once
// Programs of the kinds of native game routines, written with each kind's word count and the
// cycles the interpreter takes for them, so that a test can run the program's code and the
// native routine on the same state and compare. The matrix transpose and matrix product are not
// among them.

#include "tests/kit/tms/tms_assembler.h"

#include <cstdint>
#include <string>

namespace kit {

/// Direct addresses (in the data page) the scheduler routines name.
struct NativeRoutineWords {
    std::uint32_t free_list = 0x40;  ///< "process: new": the free-list head
    std::uint32_t active = 0x41;     ///< "process: new": the active-list head
    std::uint32_t current = 0x42;    ///< the sleeps: the current process record
};

/// True for the kinds the kit writes (1, 2, 5, 6 and 7).
bool kit_has_native_routine(int kind);
/// Assembles kind's routine at `origin`; false with the assembler's message.
bool native_routine(int kind, std::uint32_t origin, const NativeRoutineWords& words,
                    TmsProgram* out, std::string* error);

}  // namespace kit
