#pragma once
// The pad bit of each SDL game-controller button, shared by the backend and the virtual pads.

#include "platform/input_backend.h"

#include <SDL.h>

#include <cstdint>

namespace platform {

/// Indexed by SDL_GameControllerButton, A to the d-pad's right.
inline constexpr std::uint16_t kPadBitOfSdlButton[] = {
    kPadA,
    kPadB,
    kPadX,
    kPadY,
    kPadBack,
    kPadGuide,
    kPadStart,
    kPadLeftThumb,
    kPadRightThumb,
    kPadLeftShoulder,
    kPadRightShoulder,
    kPadDpadUp,
    kPadDpadDown,
    kPadDpadLeft,
    kPadDpadRight,
};
static_assert(std::size(kPadBitOfSdlButton) == SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1);
static_assert(SDL_CONTROLLER_BUTTON_GUIDE == 5 && SDL_CONTROLLER_BUTTON_DPAD_UP == 11);

}  // namespace platform
