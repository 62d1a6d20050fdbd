#pragma once
// The few newer Dear ImGui calls the launcher uses, over the 1.86 library this system has.

#include <imgui.h>
#include <imgui_internal.h>

namespace imgui_compat {

/// A heading: the text, then a line.
inline void SeparatorText(const char* text) {
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

enum ChildFlags : int { ChildFlags_Borders = 1 << 0, ChildFlags_NavFlattened = 1 << 1 };

inline bool BeginChild(const char* id, const ImVec2& size, int child_flags,
                       ImGuiWindowFlags flags = 0) {
    if (child_flags & ChildFlags_NavFlattened) flags |= ImGuiWindowFlags_NavFlattened;
    return ImGui::BeginChild(id, size, (child_flags & ChildFlags_Borders) != 0, flags);
}

inline void SetNavCursorVisible(bool visible) {
    ImGui::GetCurrentContext()->NavDisableHighlight = !visible;
}

/// The pad keys the launcher feeds; 1.86 takes them as navigation inputs.
enum GamepadKey : int {
    GamepadDpadUp,
    GamepadDpadDown,
    GamepadDpadLeft,
    GamepadDpadRight,
    GamepadFaceDown,
    GamepadFaceRight
};

inline void AddKeyEvent(ImGuiIO& io, GamepadKey key, bool down) {
    static constexpr ImGuiNavInput inputs[] = {ImGuiNavInput_DpadUp,   ImGuiNavInput_DpadDown,
                                               ImGuiNavInput_DpadLeft, ImGuiNavInput_DpadRight,
                                               ImGuiNavInput_Activate, ImGuiNavInput_Cancel};
    io.NavInputs[inputs[key]] = down ? 1.0f : 0.0f;
}

/// Whether keyboard or pad navigation has just moved its focus to the last item.
inline bool NavJustMovedToLastItem() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.NavJustMovedToId != 0 && g.NavJustMovedToId == g.LastItemData.ID;
}

/// Whether the last item was drawn disabled.
inline bool ItemDisabled() {
    return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
}

}  // namespace imgui_compat
