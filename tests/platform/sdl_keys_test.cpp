/*
 * Checks the translation between virtual-key codes and SDL's keys in both directions. One table
 * drives a round trip: a code gives a scancode, SDL's layout gives what that key types, and the
 * two together must give the code back. Further cases feed in pairs that a US layout would not
 * produce, where the typed letter decides. The fixture starts and stops SDL's video part around
 * each of its tests, because the layout comes from there; the last test needs that part to be off.
 */
#include "platform/platform.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <set>

namespace {

struct KeyRow {
    // Used to label a failure; the functions under test never see it.
    const char* name;  // the settings' key name
    // A Windows virtual-key code. Letters and digits are their own ASCII codes, so 'A' is 65,
    // while keypad digits have separate codes from 96 on. Left and right modifiers differ too: 162
    // and 163 for the two control keys.
    int virtual_key;
    SDL_Scancode scancode;  // the key of a US layout
};

// Every key the settings can name, with its code and where a US keyboard has it.
const KeyRow kKeys[] = {
    {"A", 'A', SDL_SCANCODE_A},
    {"B", 'B', SDL_SCANCODE_B},
    {"C", 'C', SDL_SCANCODE_C},
    {"D", 'D', SDL_SCANCODE_D},
    {"E", 'E', SDL_SCANCODE_E},
    {"F", 'F', SDL_SCANCODE_F},
    {"G", 'G', SDL_SCANCODE_G},
    {"H", 'H', SDL_SCANCODE_H},
    {"I", 'I', SDL_SCANCODE_I},
    {"J", 'J', SDL_SCANCODE_J},
    {"K", 'K', SDL_SCANCODE_K},
    {"L", 'L', SDL_SCANCODE_L},
    {"M", 'M', SDL_SCANCODE_M},
    {"N", 'N', SDL_SCANCODE_N},
    {"O", 'O', SDL_SCANCODE_O},
    {"P", 'P', SDL_SCANCODE_P},
    {"Q", 'Q', SDL_SCANCODE_Q},
    {"R", 'R', SDL_SCANCODE_R},
    {"S", 'S', SDL_SCANCODE_S},
    {"T", 'T', SDL_SCANCODE_T},
    {"U", 'U', SDL_SCANCODE_U},
    {"V", 'V', SDL_SCANCODE_V},
    {"W", 'W', SDL_SCANCODE_W},
    {"X", 'X', SDL_SCANCODE_X},
    {"Y", 'Y', SDL_SCANCODE_Y},
    {"Z", 'Z', SDL_SCANCODE_Z},
    {"0", '0', SDL_SCANCODE_0},
    {"1", '1', SDL_SCANCODE_1},
    {"2", '2', SDL_SCANCODE_2},
    {"3", '3', SDL_SCANCODE_3},
    {"4", '4', SDL_SCANCODE_4},
    {"5", '5', SDL_SCANCODE_5},
    {"6", '6', SDL_SCANCODE_6},
    {"7", '7', SDL_SCANCODE_7},
    {"8", '8', SDL_SCANCODE_8},
    {"9", '9', SDL_SCANCODE_9},
    {"F1", 112, SDL_SCANCODE_F1},
    {"F2", 113, SDL_SCANCODE_F2},
    {"F3", 114, SDL_SCANCODE_F3},
    {"F4", 115, SDL_SCANCODE_F4},
    {"F5", 116, SDL_SCANCODE_F5},
    {"F6", 117, SDL_SCANCODE_F6},
    {"F7", 118, SDL_SCANCODE_F7},
    {"F8", 119, SDL_SCANCODE_F8},
    {"F9", 120, SDL_SCANCODE_F9},
    {"F10", 121, SDL_SCANCODE_F10},
    {"F11", 122, SDL_SCANCODE_F11},
    {"F12", 123, SDL_SCANCODE_F12},
    {"LEFT", 37, SDL_SCANCODE_LEFT},
    {"RIGHT", 39, SDL_SCANCODE_RIGHT},
    {"UP", 38, SDL_SCANCODE_UP},
    {"DOWN", 40, SDL_SCANCODE_DOWN},
    {"LCONTROL", 162, SDL_SCANCODE_LCTRL},
    {"RCONTROL", 163, SDL_SCANCODE_RCTRL},
    {"LSHIFT", 160, SDL_SCANCODE_LSHIFT},
    {"RSHIFT", 161, SDL_SCANCODE_RSHIFT},
    {"LALT", 164, SDL_SCANCODE_LALT},
    {"RALT", 165, SDL_SCANCODE_RALT},
    {"SPACE", 32, SDL_SCANCODE_SPACE},
    {"ENTER", 13, SDL_SCANCODE_RETURN},
    {"TAB", 9, SDL_SCANCODE_TAB},
    {"BACKSPACE", 8, SDL_SCANCODE_BACKSPACE},
    {"MINUS", 189, SDL_SCANCODE_MINUS},
    {"EQUALS", 187, SDL_SCANCODE_EQUALS},
    {"COMMA", 188, SDL_SCANCODE_COMMA},
    {"STOP", 190, SDL_SCANCODE_PERIOD},
    {"SLASH", 191, SDL_SCANCODE_SLASH},
    {"COLON", 186, SDL_SCANCODE_SEMICOLON},
    {"QUOTE", 222, SDL_SCANCODE_APOSTROPHE},
    {"OPENBRACE", 219, SDL_SCANCODE_LEFTBRACKET},
    {"CLOSEBRACE", 221, SDL_SCANCODE_RIGHTBRACKET},
    {"BACKSLASH", 220, SDL_SCANCODE_BACKSLASH},
    {"TILDE", 192, SDL_SCANCODE_GRAVE},
    {"INSERT", 45, SDL_SCANCODE_INSERT},
    {"DEL", 46, SDL_SCANCODE_DELETE},
    {"HOME", 36, SDL_SCANCODE_HOME},
    {"END", 35, SDL_SCANCODE_END},
    {"PGUP", 33, SDL_SCANCODE_PAGEUP},
    {"PGDN", 34, SDL_SCANCODE_PAGEDOWN},
    {"CAPSLOCK", 20, SDL_SCANCODE_CAPSLOCK},
    {"0_PAD", 96, SDL_SCANCODE_KP_0},
    {"1_PAD", 97, SDL_SCANCODE_KP_1},
    {"2_PAD", 98, SDL_SCANCODE_KP_2},
    {"3_PAD", 99, SDL_SCANCODE_KP_3},
    {"4_PAD", 100, SDL_SCANCODE_KP_4},
    {"5_PAD", 101, SDL_SCANCODE_KP_5},
    {"6_PAD", 102, SDL_SCANCODE_KP_6},
    {"7_PAD", 103, SDL_SCANCODE_KP_7},
    {"8_PAD", 104, SDL_SCANCODE_KP_8},
    {"9_PAD", 105, SDL_SCANCODE_KP_9},
    {"PLUS_PAD", 107, SDL_SCANCODE_KP_PLUS},
    {"MINUS_PAD", 109, SDL_SCANCODE_KP_MINUS},
    {"ASTERISK", 106, SDL_SCANCODE_KP_MULTIPLY},
    {"SLASH_PAD", 111, SDL_SCANCODE_KP_DIVIDE},
    {"DEL_PAD", 110, SDL_SCANCODE_KP_PERIOD},
};
// Stops the build when a row is lost or added unnoticed; a new key means raising this number as
// well.
static_assert(std::size(kKeys) == 95);

// SDL with its dummy video driver, which gives the keyboard SDL's default (US) layout.
class SdlKeys : public ::testing::Test {
protected:
    // The hint comes first because SDL chooses its video driver while the video part starts. The
    // dummy driver needs no display.
    void SetUp() override {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    // Balances SetUp. If video stayed on, the test without video would fail at its first check.
    void TearDown() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};

TEST_F(SdlKeys, EveryKeyNameReachesItsKeyAndComesBack) {
    // Collects the codes to show that they are distinct: two rows with one code would leave the
    // set smaller than the table.
    std::set<int> codes;
    for (const KeyRow& k : kKeys) {
        SCOPED_TRACE(k.name);
        codes.insert(k.virtual_key);
        EXPECT_EQ(platform::sdl_scancode_from_virtual_key(k.virtual_key), k.scancode);
        // What SDL's layout says this key types, as a key event would carry it. For the first row,
        // 65 gives SDL_SCANCODE_A, that types SDLK_a, and the pair gives 65 again.
        const SDL_Keycode typed = SDL_GetKeyFromScancode(k.scancode);
        EXPECT_EQ(platform::virtual_key_from_sdl(typed, k.scancode), k.virtual_key);
    }
    EXPECT_EQ(codes.size(), std::size(kKeys));
}

TEST_F(SdlKeys, LettersFollowWhatTheKeyTypes) {
    // A layout with A and Q swapped: the key at the Q position types "a" and is 'A'.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_a, SDL_SCANCODE_Q), 'A');
    // The other half of the swap, so that neither letter is right by chance.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_q, SDL_SCANCODE_A), 'Q');
    // A letter position that types no letter has no code; a letter typed elsewhere keeps its own.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_COMMA, SDL_SCANCODE_M), 0);
    // By position this key would be COLON, 186. The letter it types wins.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_m, SDL_SCANCODE_SEMICOLON), 'M');
    // The keypad's Enter is Enter; Enter maps back to the main key.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER), 13);
    // Escape has no row in the table but does have a code, so the translation reaches beyond the
    // keys that the settings can name.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE), 27);
    // 0 stands for no key in both directions: an unknown key gives 0, and 0 gives the unknown
    // scancode.
    EXPECT_EQ(platform::virtual_key_from_sdl(SDLK_UNKNOWN, SDL_SCANCODE_UNKNOWN), 0);
    EXPECT_EQ(platform::sdl_scancode_from_virtual_key(0), SDL_SCANCODE_UNKNOWN);
    // A code without a key of its own gives the unknown scancode too, not a neighbouring key.
    EXPECT_EQ(platform::sdl_scancode_from_virtual_key(255), SDL_SCANCODE_UNKNOWN);
}

// A plain TEST, without the fixture, so nothing here starts SDL's video part.
TEST(SdlKeysWithoutVideo, LettersTakeTheirUsPositions) {
    // With video on, the letters could be answered from SDL's layout and the case without one
    // would go untested.
    ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_EQ(platform::sdl_scancode_from_virtual_key('A'), SDL_SCANCODE_A);
    EXPECT_EQ(platform::sdl_scancode_from_virtual_key('Z'), SDL_SCANCODE_Z);
    // A key that is not a letter must be found without video as well.
    EXPECT_EQ(platform::sdl_scancode_from_virtual_key(160), SDL_SCANCODE_LSHIFT);
}

}  // namespace
