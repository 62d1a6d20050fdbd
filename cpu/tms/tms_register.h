#pragma once

#include <cstdint>

/// One cell of the main CPU's register file. Integer registers use only `mantissa`; a float
/// keeps its sign and 31 fraction bits in `mantissa` and its exponent in the low 8 bits of
/// `exponent` (a signed byte, -128 meaning zero).
struct TmsRegister {
    std::int32_t mantissa = 0;
    std::int32_t exponent = 0;
};

static_assert(sizeof(TmsRegister) == 8);
