/*
 * Translates between SDL key codes and integer virtual-key codes in both directions. Letters
 * follow the active keyboard layout: the typed keycode decides on the way in, and SDL's layout
 * lookup decides on the way out. Other keys go by physical position, through one table that both
 * directions scan from the top. When the layout puts a letter on a position in the table, the
 * letter wins in both directions, so that key does not also stand for its position's code.
 */
#include "platform/sdl_keys.h"

#include <SDL.h>

namespace platform {
namespace {

struct KeyPosition {
    SDL_Scancode scancode;
    int virtual_key;
};

// Keys taken by position. The first entry of a virtual-key code is the one that code maps back
// to (the main Enter key rather than the keypad's).
constexpr KeyPosition kPositions[] = {
    {SDL_SCANCODE_1, '1'},
    {SDL_SCANCODE_2, '2'},
    {SDL_SCANCODE_3, '3'},
    {SDL_SCANCODE_4, '4'},
    {SDL_SCANCODE_5, '5'},
    {SDL_SCANCODE_6, '6'},
    {SDL_SCANCODE_7, '7'},
    {SDL_SCANCODE_8, '8'},
    {SDL_SCANCODE_9, '9'},
    {SDL_SCANCODE_0, '0'},
    {SDL_SCANCODE_F1, 112},
    {SDL_SCANCODE_F2, 113},
    {SDL_SCANCODE_F3, 114},
    {SDL_SCANCODE_F4, 115},
    {SDL_SCANCODE_F5, 116},
    {SDL_SCANCODE_F6, 117},
    {SDL_SCANCODE_F7, 118},
    {SDL_SCANCODE_F8, 119},
    {SDL_SCANCODE_F9, 120},
    {SDL_SCANCODE_F10, 121},
    {SDL_SCANCODE_F11, 122},
    {SDL_SCANCODE_F12, 123},
    {SDL_SCANCODE_F13, 124},
    {SDL_SCANCODE_F14, 125},
    {SDL_SCANCODE_F15, 126},
    {SDL_SCANCODE_F16, 127},
    {SDL_SCANCODE_F17, 128},
    {SDL_SCANCODE_F18, 129},
    {SDL_SCANCODE_F19, 130},
    {SDL_SCANCODE_F20, 131},
    {SDL_SCANCODE_F21, 132},
    {SDL_SCANCODE_F22, 133},
    {SDL_SCANCODE_F23, 134},
    {SDL_SCANCODE_F24, 135},
    {SDL_SCANCODE_LEFT, 37},
    {SDL_SCANCODE_RIGHT, 39},
    {SDL_SCANCODE_UP, 38},
    {SDL_SCANCODE_DOWN, 40},
    {SDL_SCANCODE_LCTRL, 162},
    {SDL_SCANCODE_RCTRL, 163},
    {SDL_SCANCODE_LSHIFT, 160},
    {SDL_SCANCODE_RSHIFT, 161},
    {SDL_SCANCODE_LALT, 164},
    {SDL_SCANCODE_RALT, 165},
    {SDL_SCANCODE_LGUI, 91},
    {SDL_SCANCODE_RGUI, 92},
    {SDL_SCANCODE_APPLICATION, 93},
    {SDL_SCANCODE_SPACE, 32},
    {SDL_SCANCODE_RETURN, 13},
    {SDL_SCANCODE_KP_ENTER, 13},
    {SDL_SCANCODE_TAB, 9},
    {SDL_SCANCODE_BACKSPACE, 8},
    {SDL_SCANCODE_ESCAPE, 27},
    {SDL_SCANCODE_MINUS, 189},
    {SDL_SCANCODE_EQUALS, 187},
    {SDL_SCANCODE_COMMA, 188},
    {SDL_SCANCODE_PERIOD, 190},
    {SDL_SCANCODE_SLASH, 191},
    {SDL_SCANCODE_SEMICOLON, 186},
    {SDL_SCANCODE_APOSTROPHE, 222},
    {SDL_SCANCODE_LEFTBRACKET, 219},
    {SDL_SCANCODE_RIGHTBRACKET, 221},
    {SDL_SCANCODE_BACKSLASH, 220},
    {SDL_SCANCODE_NONUSBACKSLASH, 226},
    {SDL_SCANCODE_GRAVE, 192},
    {SDL_SCANCODE_INSERT, 45},
    {SDL_SCANCODE_DELETE, 46},
    {SDL_SCANCODE_HOME, 36},
    {SDL_SCANCODE_END, 35},
    {SDL_SCANCODE_PAGEUP, 33},
    {SDL_SCANCODE_PAGEDOWN, 34},
    {SDL_SCANCODE_CAPSLOCK, 20},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144},
    {SDL_SCANCODE_SCROLLLOCK, 145},
    {SDL_SCANCODE_PAUSE, 19},
    {SDL_SCANCODE_PRINTSCREEN, 44},
    {SDL_SCANCODE_KP_0, 96},
    {SDL_SCANCODE_KP_1, 97},
    {SDL_SCANCODE_KP_2, 98},
    {SDL_SCANCODE_KP_3, 99},
    {SDL_SCANCODE_KP_4, 100},
    {SDL_SCANCODE_KP_5, 101},
    {SDL_SCANCODE_KP_6, 102},
    {SDL_SCANCODE_KP_7, 103},
    {SDL_SCANCODE_KP_8, 104},
    {SDL_SCANCODE_KP_9, 105},
    {SDL_SCANCODE_KP_PLUS, 107},
    {SDL_SCANCODE_KP_MINUS, 109},
    {SDL_SCANCODE_KP_MULTIPLY, 106},
    {SDL_SCANCODE_KP_DIVIDE, 111},
    {SDL_SCANCODE_KP_PERIOD, 110},
};

// Relies on SDL numbering the scancodes of A to Z without gaps.
bool is_letter_position(int scancode) {
    return scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z;
}

// SDL's letter keycodes are the lowercase characters whatever the Shift state, so one range is
// enough; accented letters lie outside it.
bool types_letter(SDL_Keycode key) {
    return key >= SDLK_a && key <= SDLK_z;
}

}  // namespace

int virtual_key_from_sdl(int sdl_keycode, int sdl_scancode) {
    // The typed letter comes before the position: on a French layout the key at SDL_SCANCODE_Q
    // arrives as SDLK_a and gives 'A' + 0 = 65.
    if (types_letter(sdl_keycode)) return 'A' + (sdl_keycode - SDLK_a);
    // A letter position that types no Latin letter has no code here. The French key at
    // SDL_SCANCODE_M types a comma and gives 0, since the table holds no letter positions.
    if (is_letter_position(sdl_scancode)) return 0;
    for (const KeyPosition& k : kPositions) {
        if (k.scancode == sdl_scancode) return k.virtual_key;
    }
    return 0;
}

// The result is an SDL_Scancode held in an int, with SDL_SCANCODE_UNKNOWN for a code that no key
// stands for.
int sdl_scancode_from_virtual_key(int virtual_key) {
    if (virtual_key >= 'A' && virtual_key <= 'Z') {
        const int letter = virtual_key - 'A';
        const SDL_Scancode s = SDL_GetScancodeFromKey(SDLK_a + letter);
        // SDL knows no key for the letter before it has a layout, and in layouts without Latin
        // letters; Windows then gives letters their US positions.
        return s != SDL_SCANCODE_UNKNOWN ? s : SDL_SCANCODE_A + letter;
    }
    for (const KeyPosition& k : kPositions) {
        // The first row with the code settles the answer, so the order of rows matters: 13 stops
        // at SDL_SCANCODE_RETURN and never reaches the keypad row.
        if (k.virtual_key != virtual_key) continue;
        // A position whose key types a letter in this layout is that letter's key.
        return types_letter(SDL_GetKeyFromScancode(k.scancode)) ? SDL_SCANCODE_UNKNOWN : k.scancode;
    }
    return SDL_SCANCODE_UNKNOWN;
}

}  // namespace platform
