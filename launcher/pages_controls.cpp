// The Controls page's four tabs and the bind modal.

#include "launcher/launcher_logic.h"
#include "launcher/launcher_private.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace launcher;
using namespace launcher_detail;

namespace {

// Uses find rather than operator[], because looking up an unbound action while drawing must not
// add an empty entry to the settings that get saved. An unbound action gives an empty string.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// One row for an effect that has both a strength and a length: the percent slider with its help on
// the left, the duration in milliseconds on the right. Both values are edited in place.
void ms_slider(LauncherUi& ui, const char* label, int* strength, int* ms, const char* help) {
    // The duration field has the same "##ms" name in every row; the label pushed here keeps their
    // ImGui ids apart, so dragging one does not affect another.
    ImGui::PushID(label);
    slider(ui, label, strength, kEffectRange.min, kEffectRange.max, "%d%%", 300);
    help_marker(help);
    ImGui::SameLine(520);
    ImGui::SetNextItemWidth(130);
    // The flag also limits values typed after a double-click. The clamp below catches a value that
    // was already out of range when the row was drawn, and does so without marking the settings as
    // changed.
    if (ImGui::DragInt("##ms", ms, 2.0f, kEffectMsRange.min, kEffectMsRange.max, "%d ms",
                       ImGuiSliderFlags_AlwaysClamp))
        ui.unsaved = true;
    ui.note(label);
    *ms = clamp_to(*ms, kEffectMsRange);
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "How long the effect lasts, in milliseconds: the time until it has faded to a "
            "tenth. Drag, or double-click to type.");
    ImGui::PopID();
}

}  // namespace

// Shows each binding as a button. A click only starts a capture through begin_capture, with kind 1
// for a key, 2 for a controller button and 3 for an axis; bind_modal then runs that capture over
// the following frames.
void LauncherUi::bindings_tab() {
    ControlSettings& c = settings->controls;
    imgui_compat::SeparatorText("Wheel, pedals and sticks");
    ImGui::TextWrapped(
        "Move the control when asked: the axis and its direction are learnt. A pedal also learns "
        "whether it rests at one end of its axis or at the centre (a combined-pedal axis, where "
        "it covers one half). Unbound controls fall back to every device's default.");
    struct AxisRow {
        const char* name;
        const char* label;
        // Points into the live settings, so clearing a row takes effect at once without copying
        // back.
        AxisBinding* binding;
        float value;
    };
    // Steering runs from -1 to 1 and is moved to the bar's 0 to 1: full left gives 0, centre 0.5,
    // full right 1. The pedals are passed on unchanged. Without controls the bars show centred
    // steering and released pedals.
    const AxisRow rows[3] = {
        {"steer", "Steering", &c.steer_axis, controls ? (controls->steer() + 1) / 2 : 0.5f},
        {"accel", "Accelerator", &c.accel_axis, controls ? controls->accel() : 0},
        {"brake", "Brake", &c.brake_axis, controls ? controls->brake() : 0}};
    for (const AxisRow& row : rows) {
        // Rows can show identical text, for instance when two axes are unbound, and all have a
        // "Clear" button, so each needs its own id scope.
        ImGui::PushID(row.name);
        ImGui::Text("%-12s", row.label);
        ImGui::SameLine(120);
        const std::string text = axis_binding_text(*row.binding) + "##a";
        // The row name becomes the action that bind_modal compares with "steer" and "accel" to
        // choose its prompt, so the names must match there.
        if (button(*this, text.c_str(), ImVec2(420, 0))) begin_capture(3, row.name, true);
        ImGui::SameLine();
        if (ImGui::SmallButton("Clear")) {
            *row.binding = AxisBinding{};
            unsaved = true;
        }
        note((std::string("Clear##") + row.name).c_str());
        ImGui::SameLine();
        ImGui::ProgressBar(row.value, ImVec2(140, 0), "");
        ImGui::PopID();
    }
    imgui_compat::SeparatorText("Keys and buttons");
    ImGui::TextWrapped(
        "Bind a keyboard key and/or a controller button per action. Controller buttons are tied "
        "to the device that pressed them (name + button), so a button on the wheel and the same "
        "number on a shifter never mix.");
    static const char* const kShifters[4] = {"Buttons (sticky)", "Buttons (toggling)", "Sequential",
                                             "H-Pattern"};
    ImGui::SetNextItemWidth(260);
    // Changes c.shifter before the table below asks for its actions, so the rows follow a new
    // shifter type in the same frame.
    combo4("Shifter type", &c.shifter, kShifters);
    help_marker(
        "Sticky: a gear button keeps that gear until another (or Neutral) is pressed.\n"
        "Toggling: pressing the engaged gear again returns to neutral.\n"
        "Sequential: shift up / down buttons or paddles.\n"
        "H-Pattern: for a real shifter - a gear is engaged only while its button is held, "
        "neutral otherwise.");
    ImGui::SameLine();
    const int gear = controls ? controls->gear() : 0;
    if (gear == 0)
        ImGui::TextDisabled("  current gear: N");
    else
        ImGui::TextDisabled("  current gear: %d", gear);
    const auto& table = action_table();
    // EndTable may be called only if this returns true, which is why it sits inside the block.
    if (ImGui::BeginTable(
            "bind", 4,
            ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch, 2);
        ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthStretch, 2);
        ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthStretch, 3);
        // A narrow column without a title; it holds the star that lights up for a pressed action.
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 10);
        ImGui::TableHeadersRow();
        std::string group;
        for (int index : listed_actions(c.shifter)) {
            const ActionDef& a = table[std::size_t(index)];
            // A heading is added whenever the group differs from the row before, so the actions of
            // a group must follow each other in the list or their heading appears twice.
            if (group != a.group) {
                group = a.group;
                ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
                ImGui::TableSetColumnIndex(0);
                ImGui::TextDisabled("%s", a.group);
            }
            // Different actions can show the same button text, such as the same key, so the
            // action's key separates their ids. The "##k" and "##p" suffixes, which ImGui does not
            // display, do the same for the two buttons within a row.
            ImGui::PushID(a.key);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextUnformatted(a.label);
            ImGui::TableSetColumnIndex(1);
            const std::string key_text = key_display_name(lookup(c.keys, a.key)) + "##k";
            if (ImGui::Button(key_text.c_str(), ImVec2(150, 0))) begin_capture(1, a.key, true);
            note((std::string(a.key) + "##k").c_str());
            // A negative index means no clash. Otherwise it names one other action that shares a
            // binding; this is only a notice, and the binding stays allowed.
            const int other = also_bound(*settings, index);
            if (other >= 0) {
                ImGui::SameLine();
                ImGui::TextColored(ImVec4(1.0f, 0.7f, 0.2f, 1.0f), "also: %s",
                                   table[std::size_t(other)].label);
            }
            ImGui::TableSetColumnIndex(2);
            const std::string pad = lookup(c.pads, a.key);
            const std::string pad_text = pad_binding_text(pad) + "##p";
            if (ImGui::Button(pad_text.c_str(), ImVec2(260, 0))) begin_capture(2, a.key, true);
            note((std::string(a.key) + "##p").c_str());
            // Marks a binding whose device cannot be found now, including when no device name can
            // be read from it. The binding itself is kept, so it works again once the device
            // returns. Unbound actions get no mark.
            if (!pad.empty()) {
                const std::string device = pad_binding_device(pad);
                if (device.empty() || !controls || !controls->has_device(device)) {
                    ImGui::SameLine();
                    ImGui::TextDisabled("(not attached)");
                }
            }
            ImGui::TableSetColumnIndex(3);
            // Lets the user check a binding by pressing it, without leaving the page.
            if (controls && controls->was_pressed(a.key))
                ImGui::TextColored(ImVec4(0.3f, 1.0f, 0.3f, 1.0f), "*");
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::Spacing();
    if (button(*this, "Reset keyboard + buttons to defaults (MAME)")) reset_controls();
}

// Edits the keyboard's steering and pedal model, then the deadzones and range of real axes, and
// ends with live bars on which the result can be watched.
void LauncherUi::analog_tab() {
    ControlSettings& c = settings->controls;
    ImGui::TextWrapped(
        "Keyboard steering and pedals use MAME's analog-input model: each frame a held key adds "
        "'key delta' to an accumulator, the reported value is the accumulator times "
        "'sensitivity', and a released key returns by 'centre delta' per frame. Defaults are the "
        "Velto Brava driver's (sensitivity 25, key delta 20).");
    struct Group {
        const char* label;
        // Points into the live settings; the sliders and the reset button both write through it.
        KeyAnalog* analog;
    };
    const Group groups[3] = {{"Steering", &c.steer_analog},
                             {"Accelerator", &c.accel_analog},
                             {"Brake", &c.brake_analog}};
    for (const Group& g : groups) {
        // The three groups use the same slider labels, so without this scope their sliders would
        // share ids.
        ImGui::PushID(g.label);
        imgui_compat::SeparatorText(g.label);
        slider(*this, "Sensitivity", &g.analog->sensitivity, kSensitivityRange.min,
               kSensitivityRange.max, "%d%%", 260);
        slider(*this, "Key delta", &g.analog->key_delta, kKeyDeltaRange.min, kKeyDeltaRange.max,
               "%d", 260);
        slider(*this, "Centre delta", &g.analog->center_delta, kCentreDeltaRange.min,
               kCentreDeltaRange.max, "%d", 260);
        ImGui::PopID();
    }
    if (button(*this, "MAME defaults")) {
        // Gives all three groups the same values. The sliders above were already drawn in this
        // frame, so they show the new numbers from the next one. The change is marked unsaved by
        // hand because a button does not edit a value itself.
        for (const Group& g : groups) *g.analog = KeyAnalog{25, 20, 20};
        unsaved = true;
    }
    imgui_compat::SeparatorText("Wheel / stick axis");
    slider(*this, "Steering deadzone", &c.steer_deadzone, kDeadzoneRange.min, kDeadzoneRange.max,
           "%d%%", 260);
    slider(*this, "Steering range (full lock at)", &c.steer_range, kSteerRangeRange.min,
           kSteerRangeRange.max, "%d%%", 260);
    help_marker(
        "Percent of the wheel's travel that gives full lock. Lower it if the wheel base rotation "
        "is larger than you want to use.");
    slider(*this, "Pedal deadzone", &c.pedal_deadzone, kDeadzoneRange.min, kDeadzoneRange.max,
           "%d%%", 260);
    check(*this, "Read keyboard and controllers when the window is in the background",
          &c.background_input);
    imgui_compat::SeparatorText("Monitor");
    // Uses the same mapping as on the bindings tab: steering from -1 to 1 becomes 0 to 1, with the
    // middle shown when there are no controls.
    ImGui::ProgressBar(controls ? (controls->steer() + 1) / 2 : 0.5f, ImVec2(300, 0), "steer");
    ImGui::ProgressBar(controls ? controls->accel() : 0, ImVec2(300, 0), "accelerator");
    ImGui::ProgressBar(controls ? controls->brake() : 0, ImVec2(300, 0), "brake");
}

// Sets up the motor output: mode, device, strength per game, direction and the effects of the
// modern mode, then rumble for XInput pads. The test and detect buttons leave their outcome in
// `status`, which is shown near the bottom of the tab.
void LauncherUi::ffb_tab() {
    FfbSettings& f = settings->ffb;
    ImGui::TextWrapped(
        "The game computes the force (a position servo with damping, up to +/-126) and the host "
        "carries it to the wheel as a constant force along the steering axis. The axis is taken "
        "from the steering binding, or the wheel's x axis.");
    check_shared(*this, "Force feedback", f.enabled);
    static const char* const kModes[2] = {"Vanilla (the game's own force only)",
                                          "Modern (adds effects from the game's car state)"};
    combo("Mode", &f.mode, kModes, 2);
    help_marker(
        "Vanilla is the arcade's position servo. Modern keeps that force and adds surface, kerb, "
        "bump, collision, spin-out, jump and tyre effects read from the game's physics while you "
        "drive. Takes effect at the next start of the game.");
    const char* kAuto = "Auto (steering device, else first wheel with a motor)";
    // An empty device name stands for automatic choice. A chosen device that is not attached is
    // still shown here by its stored name, although it is missing from the list.
    if (ImGui::BeginCombo("Device", f.device.empty() ? kAuto : f.device.c_str())) {
        if (ImGui::Selectable(kAuto, f.device.empty())) {
            f.device.clear();
            unsaved = true;
        }
        // The null test sits in the loop condition, so without devices only the automatic entry is
        // offered.
        for (int i = 0; devices && i < devices->count(); ++i) {
            const InputDevice& d = devices->device(i);
            // Only wheels and sticks with a motor can be chosen; XInput pads are handled by the
            // rumble section below.
            if (d.is_xinput || !d.has_motor) continue;
            if (ImGui::Selectable(d.display_name.c_str(), d.display_name == f.device)) {
                // Stored by name and not by index, because an index may point to another device
                // after the list is rebuilt.
                f.device = d.display_name;
                unsaved = true;
            }
        }
        ImGui::EndCombo();
    }
    note("Device");
    // The device that would be driven right now, which with the automatic choice can differ from
    // what the list shows; -1 means none. The pulse button below uses the same index.
    const int used = controls ? controls->ffb_device() : -1;
    if (used >= 0 && used < devices->count())
        ImGui::TextDisabled("Will use: %s", devices->device(used).display_name.c_str());
    else
        ImGui::TextDisabled("Will use: %s", "no wheel with a motor found");
    imgui_compat::SeparatorText("Strength");
    // Each game has its own strength, all three within the same range.
    slider_shared(*this, "Velto Brava", f.strength_brava, kFfbStrengthRange.min,
                  kFfbStrengthRange.max, "%d%%", 300);
    slider_shared(*this, "Velto Tundel", f.strength_tundel, kFfbStrengthRange.min,
                  kFfbStrengthRange.max, "%d%%", 300);
    slider_shared(*this, "Krayle", f.strength_krayle, kFfbStrengthRange.min, kFfbStrengthRange.max,
                  "%d%%", 300);
    help_marker(
        "Strength of everything sent to the wheel in that game: the game's force, and in Modern "
        "mode every effect below. The wheel's own driver strength still applies on top.");
    check(*this, "Invert direction", &f.invert);
    ImGui::SameLine();
    if (button(*this, "Detect direction") && controls) {
        // Detection works on a copy, so a failed attempt leaves the setting as it was. The message
        // is shown either way.
        bool invert = f.invert;
        std::string message;
        if (controls->detect_direction(window, &invert, &message)) {
            f.invert = invert;
            unsaved = true;
        }
        status = message;
    }
    help_marker(
        "Briefly pushes the wheel and watches which way the steering axis moves, then sets the "
        "direction. Keep your hands off the wheel.");
    help_marker("Turn on if the wheel pulls away from the road instead of towards it.");
    if (button(*this, "Test wheel (short pulse)", ImVec2(220, 0))) {
        if (used >= 0 && devices && devices->test_pulse(used))
            status = "Test pulse sent to " + devices->device(used).display_name;
        else
            status = "No wheel with a motor found.";
    }
    // Reads the mode just chosen above, so the section appears or disappears in the same frame.
    if (f.mode == kFfbModern) {
        imgui_compat::SeparatorText("Modern effects");
        if (ImGui::CollapsingHeader("Effect strengths", ImGuiTreeNodeFlags_DefaultOpen)) {
            // A row for effects that have a strength but no length; those with both use ms_slider.
            // The two share one percent range and slider width, so the rows line up.
            auto effect = [&](const char* label, int* value, const char* help) {
                slider(*this, label, value, kEffectRange.min, kEffectRange.max, "%d%%", 300);
                help_marker(help);
            };
            effect("Self-aligning torque", &f.aligning,
                   "The core of the model: the front tyres' force from the game's physics. "
                   "Resists you in corners, gets light when the tyres give up, and throws the "
                   "wheel into counter-steer in slides, spins and after hits. In Krayle: the "
                   "game's own steering force, which centres the wheel there.");
            effect("Self-centring", &f.centering,
                   "A light centring force that grows with speed (the aligning torque already "
                   "centres the wheel while the car grips).");
            effect("Menu effects", &f.menu,
                   "Strength of the arcade's own force outside a race (selection screens, "
                   "results). In a race the force comes from the car state only; the attract "
                   "mode has no force.");
            // The second pointer is the effect's length in milliseconds. Strength and length are
            // separate settings, so a strength of 0 leaves the chosen length stored.
            ms_slider(*this, "Impact kick", &f.impact, &f.impact_ms,
                      "Directional kick when the car's direction changes abruptly: a hit from "
                      "the left jerks the wheel left, a car spinning right throws the wheel to "
                      "the left.");
            effect("Off-road surface", &f.offroad,
                   "Grass, dirt and gravel beside the road: a coarse rumble that gets stronger "
                   "and faster with speed.");
            ms_slider(*this, "Roadside objects", &f.object, &f.object_ms,
                      "Running into signs, posts, lamps, bushes, barrels, barriers, cones and "
                      "animals: a knock and a push from the side the object stood on.");
            effect("Standstill resistance", &f.standstill,
                   "Weight of the wheel while the car stands or crawls: a smooth resistance "
                   "against turning (the wheel's own damper effect) and a soft pull to the "
                   "centre. Fades out by about 20 mph.");
            ms_slider(*this, "Kerb tug", &f.kerb, &f.kerb_ms,
                      "A sideways tug when a wheel drops off the edge of the road.");
            ms_slider(*this, "Bumps", &f.bump, &f.bump_ms, "Bumps, road seams and rails.");
            ms_slider(*this, "Collisions", &f.collision, &f.collision_ms,
                      "Other cars hitting the car from any side (also from behind), walls, trees "
                      "and poles.");
            effect("Spin-out", &f.spin,
                   "The wheel is thrown to one side while the car spins out, and torn from side "
                   "to side while it somersaults.");
            ms_slider(*this, "Landing", &f.landing, &f.landing_ms,
                      "A thump when the car touches down after a jump.");
            effect("Engine", &f.engine, "Vibration that follows the engine revs.");
            // The engine has two lengths instead of one, for the two ends of its rev range. They
            // are milliseconds with a range of their own and not percentages, hence the plain
            // sliders.
            slider(*this, "Engine pulse at idle", &f.engine_ms_idle, kEngineMsRange.min,
                   kEngineMsRange.max, "%d ms", 300);
            help_marker(
                "Time between two engine pulses at idle. Larger = coarser, slower throb; smaller "
                "= finer buzz.");
            slider(*this, "Engine pulse at full revs", &f.engine_ms_max, kEngineMsRange.min,
                   kEngineMsRange.max, "%d ms", 300);
            help_marker(
                "Time between two engine pulses at the rev limit. The pulse moves between the "
                "two values with the revs.");
            effect("Tyre rattle", &f.skid, "Vibration while the tyres slide.");
            effect("Air time lightness", &f.air, "The wheel goes light while the car is airborne.");
            effect("Understeer lightness", &f.understeer,
                   "The wheel lightens when the tyres lose grip.");
            if (button(*this, "Reset effect strengths and lengths")) {
                // Changes the values behind rows that were already drawn, so the sliders follow in
                // the next frame.
                reset_modern_effects(f);
                unsaved = true;
            }
        }
    }
    imgui_compat::SeparatorText("Gamepad rumble");
    check(*this, "Rumble on XInput pads", &f.rumble);
    slider(*this, "Rumble strength", &f.rumble_strength, kRumbleRange.min, kRumbleRange.max, "%d%%",
           300);
    ImGui::Spacing();
    if (button(*this, "Test rumble (short pulse)", ImVec2(220, 0))) {
        std::string sent;
        // Stops at the first pad that accepts the pulse, because `sent` is then no longer empty.
        // If pad 0 has no motor or refuses, pad 1 is tried; a wheel is passed over even if it has
        // a motor.
        for (int i = 0; devices && i < devices->count() && sent.empty(); ++i) {
            const InputDevice& d = devices->device(i);
            if (d.is_xinput && d.has_motor && devices->test_pulse(i)) sent = d.display_name;
        }
        status = sent.empty() ? "No XInput pad connected." : "Rumble pulse sent to " + sent;
    }
    if (!status.empty()) ImGui::TextDisabled("%s", status.c_str());
    // Runs once per frame while this tab is drawn, after the buttons above have had their chance
    // to start a pulse.
    if (devices) devices->tick();
}

// Lists the attached devices and shows live input for the selected one. The buttons that rebuild
// the list come before the count is read, so the table never runs on a count from before the
// rebuild.
void LauncherUi::devices_tab() {
    ImGui::TextWrapped(
        "Every attached controller is read at once, alongside the keyboard. A wheel base that "
        "Linux lists as two devices (one steers, the other carries what is plugged into the "
        "wheel) is shown with both, told apart by their axis and button counts. Bind the "
        "steering by turning the wheel: the device that moves is taken, and the motor is found "
        "on whichever of the two has it.");
    if (button(*this, "Refresh devices") && devices) devices->refresh();
    ImGui::SetNextItemWidth(260);
    // Returns true for every edit, so the setting follows the typing, but the device list changes
    // only with "Apply". The text is limited to the size of ignore_edit, one byte of which is
    // taken by the terminator.
    if (ImGui::InputText("Ignore (names, comma separated)", ignore_edit, sizeof ignore_edit)) {
        settings->controls.ignore_devices = ignore_edit;
        unsaved = true;
    }
    note("Ignore (names, comma separated)");
    ImGui::SameLine();
    if (button(*this, "Apply") && devices) {
        // The old devices are let go before the list is built again with the new names, the same
        // order launcher_window uses at its start.
        devices->release();
        devices->init(settings->controls.ignore_devices,
                      settings->controls.allow_duplicate_devices);
    }
    // Stays 0 without devices, which keeps the loop and the live view below from touching a null
    // pointer.
    const int count = devices ? devices->count() : 0;
    if (ImGui::BeginTable(
            "devs", 6,
            ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("Device", ImGuiTableColumnFlags_WidthStretch, 3);
        for (const char* name : {"API", "Axes", "Buttons", "Motor", "Part of"})
            ImGui::TableSetupColumn(name);
        ImGui::TableHeadersRow();
        for (int i = 0; i < count; ++i) {
            const InputDevice& d = devices->device(i);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // Two devices can have the same display name, so the index keeps their rows apart.
            ImGui::PushID(i);
            // The selectable spans all columns, so a click anywhere in the row picks the device.
            if (ImGui::Selectable(d.display_name.c_str(), i == selected_device,
                                  ImGuiSelectableFlags_SpanAllColumns))
                selected_device = i;
            note(d.display_name.c_str());
            ImGui::PopID();
            ImGui::TableSetColumnIndex(1);
            ImGui::TextUnformatted(d.is_xinput ? "XInput" : "DirectInput");
            ImGui::TableSetColumnIndex(2);
            ImGui::Text("%zu", d.axis_names.size());
            ImGui::TableSetColumnIndex(3);
            // Twelve buttons and a hat are shown as "12 + hat".
            ImGui::Text("%d%s", d.button_count, d.has_pov ? " + hat" : "");
            ImGui::TableSetColumnIndex(4);
            ImGui::TextUnformatted(d.has_motor ? (d.is_xinput ? "rumble" : "force feedback") : "-");
            ImGui::TableSetColumnIndex(5);
            // The count covers the other devices of the same product and leaves out this one,
            // hence the 1 added: a wheel base listed twice has a count of 1 and shows "(2
            // devices)".
            if (d.same_product_count > 0)
                ImGui::Text("%s (%d devices)", d.product_name.c_str(), d.same_product_count + 1);
            else
                ImGui::TextDisabled("-");
        }
        ImGui::EndTable();
    }
    if (count == 0) ImGui::TextDisabled("No controller found. The keyboard always works.");
    // The selection is an index kept between frames, while the list may have become shorter since.
    // It is checked against both the devices and their states, because the same index is used in
    // each.
    if (controls && selected_device >= 0 && selected_device < count &&
        std::size_t(selected_device) < controls->states().size()) {
        const InputDevice& d = devices->device(selected_device);
        const DeviceState& s = controls->states()[std::size_t(selected_device)];
        imgui_compat::SeparatorText("Live input");
        // Stops at the shorter of the two lists, so an axis without a name or without a value is
        // left out.
        for (std::size_t a = 0; a < d.axis_names.size() && a < s.axes.size(); ++a) {
            char overlay[64];
            std::snprintf(overlay, sizeof overlay, "%s %+.2f", d.axis_names[a].c_str(), s.axes[a]);
            // Moves an axis from -1 to 1 onto the bar's 0 to 1: -0.5 fills a quarter, and a
            // centred axis half.
            ImGui::ProgressBar((s.axes[a] + 1) / 2, ImVec2(260, 0), overlay);
        }
        std::string down;
        // Buttons are numbered from 1 for the user, so index 0 appears as "1". All that are held
        // are listed, separated by spaces.
        for (std::size_t b = 0; b < s.buttons.size(); ++b)
            if (s.buttons[b]) down += std::to_string(b + 1) + " ";
        ImGui::Text("Buttons down: %s", down.empty() ? "-" : down.c_str());
    }
}

// Shows the prompt for a running capture and advances it by one step per frame. With kind 0 there
// is nothing to bind and the popup is not drawn, so it disappears as soon as the capture ends.
void LauncherUi::bind_modal() {
    if (capture_kind == 0) return;
    // Repeated on every frame of the capture, which keeps the popup open for as long as
    // capture_kind is set.
    ImGui::OpenPopup("Bind input");
    // The pivot of 0.5 places the popup's middle on the centre of the viewport. The height of 0 in
    // the size below lets ImGui fit it to the text.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(520, 0));
    // EndPopup must be called only after this returned true, so the early return skips it, along
    // with the capture step for that frame.
    if (!ImGui::BeginPopupModal("Bind input", nullptr,
                                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    const char* note_text =
        "Every attached controller is listened to. The first axis that moves clearly is bound; "
        "its direction is learnt.";
    if (capture_kind == 3) {
        // Steering asks for one side at a time, and capture_left says which one. Any axis action
        // other than "steer" and "accel" is treated as the brake.
        if (capture_action == "steer")
            ImGui::TextWrapped("Turn the wheel (or move the stick) all the way to the %s.",
                               capture_left ? "LEFT" : "RIGHT");
        else if (capture_action == "accel")
            ImGui::TextWrapped("Press the ACCELERATOR pedal (or trigger) fully.");
        else
            ImGui::TextWrapped("Press the BRAKE pedal (or trigger) fully.");
        ImGui::TextDisabled("%s", note_text);
    } else if (capture_kind == 1) {
        ImGui::Text("Press the key for \"%s\".", capture_action.c_str());
    } else {
        ImGui::Text("Press a button (or hat direction) on any controller for \"%s\".",
                    capture_action.c_str());
    }
    ImGui::TextDisabled("Backspace clears the binding, Esc cancels.");
    ImGui::Spacing();
    // The bar is full when t reaches 15: 7.5 fills half, and later values stay at full. It only
    // displays the time; whether the capture goes on is decided in capture_step.
    const double t = now() - capture_start;
    ImGui::ProgressBar(float(std::clamp(t / 15.0, 0.0, 1.0)), ImVec2(-1, 6), "");
    note("Bind input");
    // Both keys are read from the input devices and not from ImGui. Without devices they count as
    // not pressed.
    const bool escape = devices && devices->key_down(platform::VK_ESCAPE);
    // 0x08 is the virtual-key code of Backspace.
    const bool backspace = devices && devices->key_down(0x08);
    // Comes after the prompt because it may end the capture and change the fields the text above
    // was built from. EndPopup still has to follow, whatever the step decides.
    capture_step(escape, backspace);
    ImGui::EndPopup();
}
