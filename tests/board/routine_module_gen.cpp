// Writes the blocks of a module of the kit's routine set, so that the twin's tests run the
// routine on module blocks as a game's module runs it.
//
// Usage: routine_module_gen <out.inc>

#include "tests/kit/romset/routine_set.h"
#include "tests/vireva/module_writer.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: routine_module_gen <out.inc>\n");
        return 2;
    }
    kit::RoutineSet set;
    std::vector<std::uint32_t> words;
    std::string error;
    if (!kit::routine_set_program(&set, &words, &error)) {
        std::fprintf(stderr, "routine_module_gen: %s\n", error.c_str());
        return 1;
    }
    // The loop and the routine only: the words between them are data and zeros.
    const std::vector<module_writer::CodeRange> code = {{0x100, set.after + 1},
                                                        {set.routine, set.routine_end}};
    return module_writer::write_blocks(words, code, argv[1], "the kit's routine set") ? 0 : 1;
}
