// Writes the block table of the fixture module: the blocks of an assembled program, cut as the
// host's block scanner cuts them, each a C++ function made of the interpreter's own
// instruction handlers, with a range entry for every block.
//
// Usage: fixture_gen <program.asm> <out.inc>

#include "tests/vireva/fixture_program.h"
#include "tests/vireva/module_writer.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fixture_gen <program.asm> <out.inc>\n");
        return 2;
    }
    kit::TmsProgram program;
    std::string error;
    if (!fixture::assemble_file(argv[1], &program, &error)) {
        std::fprintf(stderr, "fixture_gen: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::uint32_t> ram(4096 * 2, 0);
    fixture::place(program, ram.data());
    const std::uint32_t begin = fixture::kOrigin;
    const std::uint32_t end = begin + static_cast<std::uint32_t>(program.words.size());
    return module_writer::write_blocks(ram, begin, end, argv[2], argv[1]) ? 0 : 1;
}
