#pragma once
// A second-game ROM set whose program calls a small drawing routine in a loop: the routine
// counts its calls, reads the converter and the link port, queues one polygon and reads the
// trigger. A projection loop above it (never run) lets the reset find the routine.

#include <cstdint>
#include <string>

namespace kit {

struct RoutineSet {
    std::string zip;
    std::string version = "tundel-2.5";
    std::uint32_t routine = 0x3F00;
    std::uint32_t main = 0;   ///< the loop's CALL
    std::uint32_t after = 0;  ///< the instruction after it: the routine's return address
};

/// Writes the set into `dir`; false with the reason when the program does not assemble.
bool write_routine_set(const std::string& dir, RoutineSet* out, std::string* error);

}  // namespace kit
