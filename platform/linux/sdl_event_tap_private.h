#pragma once
// The SDL2 window's event tap: the Dear ImGui binding sees every event of one window before the
// window turns it into a message.

#include <SDL.h>

#include <functional>

namespace platform::detail {

/// Installs (or, with an empty function, removes) the tap of the window with this SDL id.
void set_sdl_event_tap(Uint32 window_id, std::function<void(const SDL_Event&)> tap);

}  // namespace platform::detail
