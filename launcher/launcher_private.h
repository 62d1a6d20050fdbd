#pragma once
// What the launcher's files share: the compatibility calls, the style, fonts, textures.

#include "launcher/imgui_compat.h"
#include "launcher/launcher.h"

#include <cstdint>
#include <string>

namespace launcher_detail {

inline const ImVec4 kWarnColour{1.0f, 0.8f, 0.3f, 1.0f};
inline const ImVec4 kGreenText{0.55f, 0.9f, 0.55f, 1.0f};

/// SameLine, then "(?)" with a wrapped tooltip.
void help_marker(const char* text);
/// Keyboard and gamepad navigation, no ini file, DejaVu Sans at 16 x scale (FreeType), else the
/// default font at 15 x scale.
void load_ui_font(float scale);
void apply_ui_style();
/// A picture resource as a linear, clamped RGBA texture; 0 when missing or undecodable. Needs a
/// current GL context.
std::uint32_t load_png_texture(const char* name, int* width, int* height);
std::uint32_t texture_from_rgba(const std::uint8_t* rgba, int width, int height);
void delete_texture(std::uint32_t texture);
/// The logo resource of a game (0, 1, 2; -1: none chosen).
const char* logo_resource(int game);
/// The text in the disabled colour.
void disabled_text(const char* text);

}  // namespace launcher_detail

namespace launcher_detail {

/// Widgets that log themselves and mark `unsaved` on a change. A width of 0 keeps the default.
bool check(LauncherUi& ui, const char* label, bool* value);
bool check_shared(LauncherUi& ui, const char* label, SharedValue<bool>& value);
bool slider(LauncherUi& ui, const char* label, int* value, int min, int max, const char* format,
            float width = 0);
bool slider_shared(LauncherUi& ui, const char* label, SharedValue<int>& value, int min, int max,
                   const char* format, float width = 0);
bool button(LauncherUi& ui, const char* label, const ImVec2& size = ImVec2(0, 0));
/// A 16-bit DIP bit as a two-item combo: `set` shown when the bit is 1.
void dip_bit(LauncherUi& ui, const char* label, std::uint16_t& word, std::uint16_t mask,
             const char* set, const char* clear);

}  // namespace launcher_detail
