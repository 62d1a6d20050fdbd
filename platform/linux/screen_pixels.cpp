// A window's pixels from the X server (XGetImage), through SDL2's window-manager info.

#include "platform/screen_pixels.h"

#include "platform/window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {

bool read_screen_pixels(Window* window, std::vector<std::uint32_t>* pixels, int* width,
                        int* height) {
    // Each failure returns before the outputs are written, so they keep their old values.
    auto* w = window ? static_cast<SDL_Window*>(window->native_handle()) : nullptr;
    if (!w) return false;
    SDL_SysWMinfo info;
    // SDL fills the structure according to the version the caller puts in it.
    SDL_VERSION(&info.version);
    // A window that SDL runs on Wayland, for example, has no X11 handle and ends here.
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    // Lets the server finish the drawing requests already sent before the image is taken.
    XSync(display, False);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, info.info.x11.window, &attributes)) return false;
    XImage* image = XGetImage(display, info.info.x11.window, 0, 0, attributes.width,
                              attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    pixels->assign(std::size_t(attributes.width) * attributes.height, 0);
    for (int y = 0; y < attributes.height; ++y) {
        // XGetPixel hides the image's depth and byte order; the mask keeps the low 24 bits.
        for (int x = 0; x < attributes.width; ++x)
            (*pixels)[std::size_t(y) * attributes.width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    }
    XDestroyImage(image);
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

}  // namespace platform
