#pragma once
// A second-game ROM set whose program calls a small drawing routine in a loop: the routine
// counts its calls, reads the converter and the link port, queues one polygon and reads the
// trigger. A projection loop above it (never run) lets the reset find the routine.

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

struct RoutineSet {
    std::string zip;
    std::string version = "tundel-2.5";
    std::uint32_t routine = 0x3F00;
    std::uint32_t main = 0;         ///< the loop's CALL
    std::uint32_t after = 0;        ///< the instruction after it: the routine's return address
    std::uint32_t routine_end = 0;  ///< the first word after the routine
};

/// The program words of the set (the loop's code lies at 0x100 up to `after`, the routine's at
/// `routine` up to `routine_end`); false with the reason when the program does not assemble.
bool routine_set_program(RoutineSet* out, std::vector<std::uint32_t>* program, std::string* error);
/// Writes the set into `dir`; false with the reason when the program does not assemble.
bool write_routine_set(const std::string& dir, RoutineSet* out, std::string* error);

}  // namespace kit

namespace kit {

/// A second-game ROM set whose drawing routine projects the points of `objects` objects in
/// projection loops of the game's own form (RPTB; ASH -4, IR1; CMPI #imm, IR1; MPYF3
/// *+AR2(IR1) reading the depth table; points written at AR3) and queues one polygon per object
/// whose corners are its four points, named by IR0 + AR4/AR5/AR2/AR3 when the trigger is read.
/// The test poses each object before a picture by writing its points into `model`.
struct ProjectionSet {
    std::string zip;
    std::string version = "tundel-2.5";
    std::uint32_t routine = 0x3F00;
    std::uint32_t main = 0, after = 0;
    std::uint32_t routine_end = 0;  ///< the first word after the routine
    int objects = 2;
    /// Object i's four points (x, y, z as TMS floats) lie at model + 12 i; they project to the
    /// screen at (x s + 256, y s + 200), s = the depth table's value (`scale`).
    std::uint32_t model = 0x5000;
    std::uint32_t output = 0x6000;  ///< the loops' points: object i at output + 12 i
    double scale = 0.5;
};

/// The program words of the set, laid out as the routine set's.
bool projection_set_program(ProjectionSet* out, std::vector<std::uint32_t>* program,
                            std::string* error);
bool write_projection_set(const std::string& dir, ProjectionSet* out, std::string* error);

}  // namespace kit
