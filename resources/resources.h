#pragma once
// The program's own pictures, compiled in and found by their resource names: the window icons
// "ICON1" (no game chosen) to "ICON4" (the third game), and what the launcher and the splash add.

#include <cstdint>
#include <span>
#include <string_view>

/// The bytes of a resource (a PNG file), empty when there is none of that name.
std::span<const std::uint8_t> find_resource(std::string_view name);
