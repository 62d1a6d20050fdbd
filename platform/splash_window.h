#pragma once
// A window without frame laid over a window's client area, showing one picture 1:1. It never
// takes the keyboard (the window under it keeps it) and ignores the mouse. Over the null
// window it is a picture in memory.

#include "platform/window.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class SplashWindow {
public:
    virtual ~SplashWindow() = default;
    /// The client area it covers, fixed when it was made.
    virtual void size(int* width, int* height) const = 0;
    /// Shows width x height BGRA pixels (rows top down) at once and keeps them for repaints.
    virtual void show_pixels(const std::uint8_t* bgra, int width, int height) = 0;
    /// What it shows (BGRA).
    virtual bool pixels(std::vector<std::uint8_t>* bgra, int* width, int* height) const = 0;
};

/// A splash over `owner`'s client area; null with the reason when the system refuses one.
std::unique_ptr<SplashWindow> create_splash_window(Window* owner, std::string* error);

}  // namespace platform
