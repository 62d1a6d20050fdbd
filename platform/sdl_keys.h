#pragma once
// Keys in Windows terms. The controls and the window events name keys by Windows virtual-key
// codes (the codes the key-name table and the settings use); this is the one table that turns
// SDL's keys into those codes and back.
//
// Letters follow the keyboard layout, as Windows letter codes do: 'A' is the key that types "a"
// in the current layout. Every other key is taken by its position (SDL scancode).

namespace platform {

/// The virtual-key code of a key SDL reports by its keycode and scancode (SDL_Keycode and
/// SDL_Scancode values), 0 when the key has none. A key at a letter position that types no letter
/// in the current layout has no code.
int virtual_key_from_sdl(int sdl_keycode, int sdl_scancode);

/// The SDL scancode of the key that gives the virtual-key code in the current layout, 0
/// (SDL_SCANCODE_UNKNOWN) when no key does. Letters SDL finds no key for (no video subsystem yet,
/// a layout without Latin letters) are taken at their US positions.
int sdl_scancode_from_virtual_key(int virtual_key);

}  // namespace platform
