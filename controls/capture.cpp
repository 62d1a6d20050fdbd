// Bind capture: what the user pressed or moved since the dialog opened.

#include "controls/controls.h"

#include <algorithm>
#include <cmath>

namespace {

// An axis must move further than this (of the -1..1 range) from its rest to be taken.
constexpr float kAxisCaptureThreshold = 0.45f;
// A pedal resting this close to the middle of its axis uses the upper half only.
constexpr float kHalfAxisRest = 0.3f;

// Backspace has a row in key_table, so capture_key has to exclude it by code or it would be
// reported like other keys.
constexpr int kBackspace = 8;
constexpr int kEscape = 27;

const char* hat_word(std::int32_t hat) {
    // Each direction covers a quarter turn, with up wrapping past 0: 31500 and 4499 are both up,
    // 4500 is right. A centred hat (-1) would also read as up, so callers must rule it out first.
    if (hat < 4500 || hat > 31499) return "up";
    if (hat < 13500) return "right";
    if (hat < 22500) return "down";
    return "left";
}

}  // namespace

void Controls::capture_baseline() {
    const int count = devices_->count();
    // Entries go by device position, so the baseline only fits the list it was taken from.
    baseline_.assign(std::size_t(count), DeviceState{});
    baseline_ok_.assign(std::size_t(count), 0);
    for (int i = 0; i < count; ++i)
        baseline_ok_[std::size_t(i)] = devices_->poll(i, &baseline_[std::size_t(i)]) ? 1 : 0;
}

const DeviceState* Controls::baseline_of(int device) const {
    // A negative index turns into a huge unsigned one and fails the bound, giving null like a
    // device that was not read.
    const std::size_t i = std::size_t(device);
    return i < baseline_.size() && baseline_ok_[i] ? &baseline_[i] : nullptr;
}

bool Controls::read_fresh(int device, DeviceState* state) {
    *state = DeviceState{};
    return devices_->poll(device, state);
}

std::string Controls::capture_key() {
    std::string result;
    // The loop has no early exit, so every key's previous state is refreshed. If A and B go down
    // together, A is returned and B is noted as held, so it is not reported on the next call.
    for (const KeyName& k : key_table()) {
        const bool down = devices_->key_down(k.code);
        std::uint8_t& before = capture_keys_down_[std::size_t(k.code) & 0xFF];
        if (down && !before && k.code != kBackspace && k.code != kEscape && result.empty())
            result = k.name;
        before = down ? 1 : 0;
    }
    return result;
}

bool Controls::capture_button(std::string* binding, std::string* description) {
    for (int i = 0; i < devices_->count(); ++i) {
        DeviceState now;
        if (!read_fresh(i, &now)) continue;
        const DeviceState* base = baseline_of(i);
        const std::string& name = devices_->device(i).display_name;
        for (std::size_t k = 0; k < now.buttons.size(); ++k) {
            // A device without a baseline has nothing to compare with, so whatever it holds now is
            // taken as new.
            const bool held_before = base && k < base->buttons.size() && base->buttons[k];
            if (!now.buttons[k] || held_before) continue;
            *binding = name + " | " + std::to_string(k + 1);
            *description = name + " button " + std::to_string(k + 1);
            return true;
        }
        // The hat must have been centred at the baseline; moving from right to down does not
        // count.
        if (now.hat != -1 && (!base || base->hat == -1)) {
            const char* word = hat_word(now.hat);
            *binding = name + " | pov " + word;
            *description = name + " hat " + word;
            return true;
        }
    }
    return false;
}

bool Controls::capture_axis(int kind, bool toward_left, AxisBinding* out, float* value) {
    *value = 0.0f;
    float best = kAxisCaptureThreshold;
    int device = -1;
    std::size_t axis = 0;
    DeviceState now;
    float moved_to = 0.0f;
    for (int i = 0; i < devices_->count(); ++i) {
        const DeviceState* base = baseline_of(i);
        // Unlike for buttons, a device without a baseline is skipped, because a movement needs a
        // rest position to be measured from.
        if (!read_fresh(i, &now) || !base) continue;
        const std::size_t axes = std::min(now.axes.size(), base->axes.size());
        for (std::size_t k = 0; k < axes; ++k) {
            const float d = std::fabs(now.axes[k] - base->axes[k]);
            if (d > best) {
                best = d;
                device = i;
                axis = k;
                moved_to = now.axes[k];
            }
        }
    }
    if (device < 0) return false;

    // The latest position; the first reading's when the device stops answering.
    const float b = baseline_of(device)->axes[axis];
    // The device is read again because now holds whichever device the loop polled last.
    const float n = read_fresh(device, &now) && axis < now.axes.size() ? now.axes[axis] : moved_to;
    *value = n;
    const float delta = n - b;
    const InputDevice& d = devices_->device(device);
    *out = AxisBinding{d.display_name, d.axis_names[axis], false, false};
    if (kind != 0) {
        // A pedal resting at 0 and pressed to -0.8 becomes half and inverted; one going from 1 to
        // -1 is inverted only.
        out->half = std::fabs(b) < kHalfAxisRest;
        out->inverted = delta < 0;
    } else {
        // Steering takes left as the falling direction, so a rise when left was asked for marks
        // the axis inverted.
        out->inverted = toward_left ? delta > 0 : delta < 0;
    }
    return true;
}
