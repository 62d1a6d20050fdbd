// Writes the blocks of a module of one of the kit's routine sets, so that the second-run tests
// run the routine on module blocks as a game's module runs it.
//
// Usage: routine_module_gen <out.inc> [--projection]
//   --projection: the set whose routine projects its objects in projection loops.

#include "tests/kit/romset/routine_set.h"
#include "tests/vireva/module_writer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: routine_module_gen <out.inc> [--projection]\n");
        return 2;
    }
    const bool projection = argc > 2 && std::strcmp(argv[2], "--projection") == 0;
    std::vector<std::uint32_t> words;
    std::string error;
    std::uint32_t after = 0, routine = 0, routine_end = 0;
    bool made = false;
    if (projection) {
        kit::ProjectionSet set;
        made = kit::projection_set_program(&set, &words, &error);
        after = set.after;
        routine = set.routine;
        routine_end = set.routine_end;
    } else {
        kit::RoutineSet set;
        made = kit::routine_set_program(&set, &words, &error);
        after = set.after;
        routine = set.routine;
        routine_end = set.routine_end;
    }
    if (!made) {
        std::fprintf(stderr, "routine_module_gen: %s\n", error.c_str());
        return 1;
    }
    // The loop and the routine only: the words between them are data and zeros.
    const std::vector<module_writer::CodeRange> code = {{0x100, after + 1}, {routine, routine_end}};
    return module_writer::write_blocks(words, code, argv[1], "a routine set of the kit") ? 0 : 1;
}
