#pragma once
// The fixture module's program, shared by the generator that writes the module's blocks, the
// tests that run it and the benchmark: where it lies and how it is placed in RAM.

#include "tests/kit/tms/tms_assembler.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace fixture {

inline constexpr std::uint32_t kOrigin = 0x100;

/// Assembles the program file at `path`.
inline bool assemble_file(const std::string& path, kit::TmsProgram* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    return kit::assemble_tms(source, kOrigin, out, error);
}

/// Places the program at its origin, the reset vector at 0 and INT0's vector (word 1) at the
/// label "ISR" when the program has one. `ram` covers page 0 at least.
inline void place(const kit::TmsProgram& program, std::uint32_t* ram) {
    for (std::size_t i = 0; i < program.words.size(); ++i) ram[kOrigin + i] = program.words[i];
    ram[0] = kOrigin;
    const auto isr = program.labels.find("ISR");
    if (isr != program.labels.end()) ram[1] = isr->second;
}

}  // namespace fixture
