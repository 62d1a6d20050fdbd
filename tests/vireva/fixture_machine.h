#pragma once
// The fixture program in a test machine, with the data block it reads, and the core reset.
// Tests that include this define ZARN_FIXTURE_ASM, the program file's path.

#include "tests/vireva/fixture_program.h"
#include "tests/vireva/module_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vtest {

inline void load_fixture(Machine& m) {
    std::string error;
    ASSERT_TRUE(fixture::assemble_file(ZARN_FIXTURE_ASM, &m.program, &error)) << error;
    fixture::place(m.program, m.ram.data());
    for (std::uint32_t i = 0; i < 4096; ++i) m.ram[0x2000 + i] = (i * 0x01010101u) ^ 0x40000000u;
    m.c().reset();
}

}  // namespace vtest
