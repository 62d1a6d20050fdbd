/*
 * Wraps ImGui controls for the launcher: check boxes, sliders and buttons pass their label to
 * ui.note right after they are drawn, and an edited check box or slider also sets ui.unsaved. The
 * shared variants run the plain ones on a local copy.
 */
#include "launcher/launcher_private.h"

namespace launcher_detail {

namespace {
void set_width(float width) {
    // Zero or a negative width leaves ImGui's own width in place.
    if (width > 0) ImGui::SetNextItemWidth(width);
}
}  // namespace

bool check(LauncherUi& ui, const char* label, bool* value) {
    const bool changed = ImGui::Checkbox(label, value);
    ui.note(label);
    if (changed) ui.unsaved = true;
    return changed;
}

bool check_shared(LauncherUi& ui, const char* label, SharedValue<bool>& value) {
    bool copy = value;
    const bool changed = check(ui, label, &copy);
    // Written back only after an edit, so an idle frame never stores to the shared value.
    if (changed) value = copy;
    return changed;
}

bool slider(LauncherUi& ui, const char* label, int* value, int min, int max, const char* format,
            float width) {
    set_width(width);
    const bool changed = ImGui::SliderInt(label, value, min, max, format);
    ui.note(label);
    if (changed) ui.unsaved = true;
    return changed;
}

bool slider_shared(LauncherUi& ui, const char* label, SharedValue<int>& value, int min, int max,
                   const char* format, float width) {
    int copy = value;
    const bool changed = slider(ui, label, &copy, min, max, format, width);
    if (changed) value = copy;
    return changed;
}

bool button(LauncherUi& ui, const char* label, const ImVec2& size) {
    const bool pressed = ImGui::Button(label, size);
    ui.note(label);
    return pressed;
}

void dip_bit(LauncherUi& ui, const char* label, std::uint16_t& word, std::uint16_t mask,
             const char* set, const char* clear) {
    // Index 0 is the cleared state and 1 the set state, matching index below.
    const char* const names[2] = {clear, set};
    int index = (word & mask) ? 1 : 0;
    ImGui::SetNextItemWidth(220);
    if (ui.combo(label, &index, names, 2))
        word = std::uint16_t(index ? (word | mask) : (word & ~mask));
}

}  // namespace launcher_detail
