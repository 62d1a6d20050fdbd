// Once a frame: devices, keys and bindings into the board's cabinet inputs.

#include "board/zarn_unit.h"
#include "controls/controls.h"
#include "controls/controls_private.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns device readings and bound actions into the switch words, gear, wheel and pedal values of
// CabinetInputs. map_inputs polls the devices first, because the axis helpers work from the
// states_ it fills, then evaluates switches, menu actions, buttons and gear ahead of the analog
// controls. Keyboard values ramp up and down in key_analog_step and compete with the device
// values, the stronger one winning. menu_nav reads the same states_, so it shows the devices as of
// the last map_inputs call.
struct ActionBit {
    const char* action;
    std::uint16_t bit;
};

// In evaluation order.
constexpr ActionBit kSwitchActions[] = {
    {"coin1", 0x0001}, {"coin2", 0x0002},    {"start", 0x0004}, {"service", 0x0040},
    {"test", 0x0010},  {"vol_down", 0x0100}, {"vol_up", 0x0200}};
constexpr const char* kMenuActions[] = {"pause", "menu_accept", "menu_back"};
constexpr ActionBit kButtonActions[] = {
    {"radio", 0x0002}, {"view1", 0x0010}, {"view2", 0x0020}, {"view3", 0x0040}};
constexpr const char* kGearActions[] = {"gear1",   "gear2",    "gear3",     "gear4",
                                        "neutral", "shift_up", "shift_down"};
enum { kNeutral = 4, kShiftUp = 5, kShiftDown = 6 };

// Keyboard steering spans the wheel's 112 steps either side of the centre.
constexpr int kWheelSpan = 112;
constexpr int kPedalSpan = 255;
// The pads' own dead zone on the left stick, where no steering binding applies.
constexpr float kPadStickDeadZone = 0.12f;
constexpr float kMenuStick = 0.6f;

// Rescales what lies beyond the dead zone d, so the output leaves 0 without a jump and still
// reaches 1: v = 0.5 with d = 0.1 gives 0.4 / 0.9 = 0.44. With d = 1, inputs within -1..1 return
// before the division by zero.
float shape(float v, float d) {
    const float a = std::fabs(v);
    if (a <= d) return 0.0f;
    return std::copysign(std::min((a - d) / (1.0f - d), 1.0f), v);
}

// The stick of every pad that has the axis, by the given rule.
template <typename F>
void for_each_pad_axis(const InputDevices& devices, const std::vector<DeviceState>& states,
                       const char* axis, F&& f) {
    for (int i = 0; i < devices.count() && std::size_t(i) < states.size(); ++i) {
        const InputDevice& d = devices.device(i);
        if (!d.is_xinput) continue;
        const int k = d.axis_index(axis);
        const DeviceState& s = states[std::size_t(i)];
        if (k >= 0 && std::size_t(k) < s.axes.size()) f(s.axes[std::size_t(k)]);
    }
}

}  // namespace

float key_analog_step(KeyAnalogState& state, const KeyAnalog& k, int x, bool minus, bool plus,
                      bool is_signed) {
    // The largest value that still changes the output: with x = 112 and sensitivity 50 it is 224,
    // and 50 * 224 / 100 = 112. Letting value grow further would delay the return after the key is
    // released.
    const float limit = float(x) * 100.0f / float(std::max(k.sensitivity, 1));
    // Both keys together cancel out before the clamp, and the value then holds its place, since
    // centring waits until neither is down.
    if (minus || plus) {
        if (minus) state.value -= float(k.key_delta);
        if (plus) state.value += float(k.key_delta);
        state.moving = true;
    }
    state.value = std::clamp(state.value, is_signed ? -limit : 0.0f, limit);
    // The step back stops at 0 instead of crossing it: value 10 with center_delta 15 gives 0, not
    // -5.
    if (!minus && !plus && state.moving) {
        if (state.value > 0)
            state.value = std::max(state.value - float(k.center_delta), 0.0f);
        else if (state.value < 0)
            state.value = std::min(state.value + float(k.center_delta), 0.0f);
        if (state.value == 0) state.moving = false;
    }
    const float out = std::clamp(float(k.sensitivity) * state.value / 100.0f,
                                 is_signed ? -float(x) : 0.0f, float(x));
    return out / float(x);
}

Controls::Controls(Settings* settings, InputDevices* devices)
    : settings_(settings), devices_(devices) {}

void Controls::map_inputs(CabinetInputs* out, bool window_in_front) {
    const int count = devices_->count();
    states_.resize(std::size_t(count));
    state_ok_.resize(std::size_t(count));
    for (int i = 0; i < count; ++i)
        state_ok_[std::size_t(i)] = devices_->poll(i, &states_[std::size_t(i)]) ? 1 : 0;
    pressed_.clear();

    // Bits are active low: coin1 alone gives 0xFFFE, and in the button word below radio alone
    // gives 0x007D.
    std::uint16_t switches = 0xFFFF;
    for (const ActionBit& a : kSwitchActions)
        if (poll_action(a.action, window_in_front)) switches &= std::uint16_t(~a.bit);
    for (const char* a : kMenuActions) poll_action(a, window_in_front);
    std::uint16_t buttons = 0x007F;
    for (const ActionBit& a : kButtonActions)
        if (poll_action(a.action, window_in_front)) buttons &= std::uint16_t(~a.bit);

    update_gear(window_in_front);

    const ControlSettings& c = settings_->controls;
    const float k_steer = key_analog_step(steer_key_, c.steer_analog, kWheelSpan,
                                          poll_action("steer_left", window_in_front),
                                          poll_action("steer_right", window_in_front), true);
    const float k_accel = key_analog_step(accel_key_, c.accel_analog, kPedalSpan, false,
                                          poll_action("accel", window_in_front), false);
    const float k_brake = key_analog_step(brake_key_, c.brake_analog, kPedalSpan, false,
                                          poll_action("brake", window_in_front), false);

    float steering = steering_from_devices();
    // The larger deflection wins and the two are not added; on a tie the device value stays.
    if (std::fabs(k_steer) > std::fabs(steering)) steering = k_steer;
    const float accel = std::max(k_accel, pedal_from_devices(c.accel_axis, "rt"));
    const float brake = std::max(k_brake, pedal_from_devices(c.brake_axis, "lt"));

    steer_ = std::clamp(steering, -1.0f, 1.0f);
    accel_ = std::clamp(accel, 0.0f, 1.0f);
    brake_ = std::clamp(brake, 0.0f, 1.0f);

    out->switches = switches;
    out->buttons = buttons;
    out->dip = settings_->switches;
    out->gear = gear_;
    // Puts the centre at 128 and the ends at 16 and 240; a steer_ of 0.5 gives 184.
    out->wheel = std::uint8_t(std::clamp(std::lroundf(steer_ * 112.0f + 128.0f), 16L, 240L));
    out->accel = std::uint8_t(std::lroundf(accel_ * 255.0f));
    out->brake = std::uint8_t(std::lroundf(brake_ * 255.0f));
}

void Controls::update_gear(bool window_in_front) {
    const int shifter = settings_->controls.shifter;
    // A changed shifter type starts from neutral. gear_actions_before_ is kept, so a key held
    // across the change does not count as fresh.
    if (shifter != shifter_type_) {
        gear_ = 0;
        shifter_type_ = shifter;
    }
    std::array<bool, std::size(kGearActions)> down{};
    std::array<bool, std::size(kGearActions)> fresh{};  // down now, not before
    // Polls the whole table whatever the shifter type, which keeps gear_actions_before_ current
    // for a later change of type.
    for (std::size_t a = 0; a < down.size(); ++a) {
        down[a] = poll_action(kGearActions[a], window_in_front);
        fresh[a] = down[a] && !gear_actions_before_[a];
    }
    switch (shifter) {
        case kShifterSticky:
            for (int n = 1; n <= 4; ++n)
                if (fresh[std::size_t(n - 1)]) gear_ = n;
            if (fresh[kNeutral]) gear_ = 0;
            break;
        case kShifterToggling:
            // Pressing the engaged gear again drops to neutral; pressing another goes straight to
            // it.
            for (int n = 1; n <= 4; ++n)
                if (fresh[std::size_t(n - 1)]) gear_ = gear_ == n ? 0 : n;
            break;
        case kShifterSequential:
            if (fresh[kShiftUp]) gear_ = std::min(gear_ + 1, 4);
            if (fresh[kShiftDown]) gear_ = std::max(gear_ - 1, 0);
            break;
        case kShifterHPattern:
            // Rebuilt from the keys held now, so letting go means neutral. With several held, the
            // highest gear wins.
            gear_ = 0;
            for (int n = 1; n <= 4; ++n)
                if (down[std::size_t(n - 1)]) gear_ = n;
            break;
        default:
            break;
    }
    gear_actions_before_ = down;
}

float Controls::steering_from_devices() const {
    const ControlSettings& c = settings_->controls;
    bool found = false;
    float v = read_axis(c.steer_axis, &found);
    // A bound axis that can be read decides alone, even at rest; the pads' sticks count only
    // without one.
    if (found) {
        if (c.steer_axis.inverted) v = -v;
        // steer_range works as a percentage of the travel: at 50, a shaped 0.4 becomes 0.8, and a
        // shaped 0.5 is already full lock.
        const float s =
            shape(v, float(c.steer_deadzone) / 100.0f) * 100.0f / float(std::max(c.steer_range, 1));
        return std::clamp(s, -1.0f, 1.0f);
    }
    float steering = 0.0f;
    for_each_pad_axis(*devices_, states_, "lx", [&](float lx) {
        const float s = shape(lx, kPadStickDeadZone);
        if (std::fabs(s) > std::fabs(steering)) steering = s;
    });
    return steering;
}

float Controls::pedal_from_devices(const AxisBinding& binding, const char* trigger) const {
    bool found = false;
    float v = read_axis(binding, &found);
    if (found) {
        if (binding.inverted) v = -v;
        // A half axis uses the positive side alone, a full one maps -1..1 to 0..1: v = 0.5 gives
        // 0.5 or 0.75. Inversion comes first, so it also selects which half counts.
        const float p = binding.half ? std::max(v, 0.0f) : (v + 1.0f) * 0.5f;
        return shape(p, float(settings_->controls.pedal_deadzone) / 100.0f);
    }
    float value = 0.0f;
    for_each_pad_axis(*devices_, states_, trigger,
                      [&](float t) { value = std::max(value, (t + 1.0f) * 0.5f); });
    return value;
}

MenuNav Controls::menu_nav() const {
    MenuNav nav;
    for (int i = 0; i < devices_->count() && std::size_t(i) < states_.size(); ++i) {
        const DeviceState& s = states_[std::size_t(i)];
        nav.up |= hat_within(s.hat, 0);
        nav.right |= hat_within(s.hat, 9000);
        nav.down |= hat_within(s.hat, 18000);
        nav.left |= hat_within(s.hat, 27000);
    }
    // Hats count on any device, sticks on pads alone. In the ly test below, negative means up
    // because poll flips the sign.
    for_each_pad_axis(*devices_, states_, "lx", [&](float lx) {
        nav.left |= lx < -kMenuStick;
        nav.right |= lx > kMenuStick;
    });
    for_each_pad_axis(*devices_, states_, "ly", [&](float ly) {
        nav.up |= ly < -kMenuStick;
        nav.down |= ly > kMenuStick;
    });
    nav.accept = was_pressed("menu_accept");
    nav.back = was_pressed("menu_back");
    return nav;
}

bool Controls::has_device(const std::string& name) const {
    return devices_->find(name) >= 0;
}
