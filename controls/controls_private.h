#pragma once
// Shared inside the controls library.

#include <cstdint>

/// The hat lies within 45 degrees of `direction` along the shorter arc; never when centred.
bool hat_within(std::int32_t hat, int direction);
