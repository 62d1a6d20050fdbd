#pragma once
// What the display server shows of a window's client area, for tests of back ends that present
// on their own (a Vulkan swapchain): read back from the X server.

#include <cstdint>
#include <vector>

namespace platform {

class Window;

/// The client area as the X server holds it now, 0x00RRGGBB words, rows top down. False for
/// the null window or without an X11 display.
bool read_screen_pixels(Window* window, std::vector<std::uint32_t>* pixels, int* width,
                        int* height);

}  // namespace platform
