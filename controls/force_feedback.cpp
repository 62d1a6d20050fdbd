// Force feedback: the wheel's effects and the pads' rumble (InputDevices), the choice of the
// wheel, the game's own force each frame, the start of the modern effects, the test pulse and
// the detection of the force's direction (Controls).

#include "controls/controls.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Drives the hardware through one constant-force effect, an optional damper and the pads' motors,
// and decides on the Controls side which device gets them and who feeds them. InputDevices keeps
// the effect handles, the last values sent and the test pulse under ffb_mutex_; its methods ending
// in _locked expect that mutex to be held. Controls::start_ffb() picks a wheel and, in modern
// mode, starts the thread that sends the force; otherwise update_ffb() sends the game's own force
// each frame. The thread has to be stopped before the effects are released, and tick() must keep
// being called for a test pulse to end.
constexpr std::uint64_t kNsPerMs = 1000000;
// These lengths are added directly to platform::clock_counter(), so they are right only while that
// counter runs in nanoseconds.
constexpr std::uint64_t kPulseLength = 850 * kNsPerMs;
constexpr std::uint64_t kPulseFlip = 65 * kNsPerMs;
constexpr float kPulseForce = 0.35f;
constexpr std::uint16_t kPulseLow = 42000, kPulseHigh = 52000;

// A value from the model or the game's RAM may be NaN or infinite; its integer conversion is
// undefined, so it goes out as 0.
float finite_or_zero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

// The clock counter passed `when`, compared as a signed difference.
bool reached(std::uint64_t now, std::uint64_t when) {
    // The unsigned subtraction stays correct when the counter wraps: now = 5 and when = 2^64 - 5
    // give 10, so the time counts as reached.
    return std::int64_t(now - when) >= 0;
}

// The axis of the device named exactly `name`, else x, else extra0; 0 for none.
int steering_axis_id(const InputDevice& d, const std::string& name) {
    for (int id = 1; id <= platform::kJoystickAxisIds; ++id)
        if (d.axis_present[std::size_t(id)] && name == axis_id_name(id)) return id;
    constexpr int kX = 1, kExtra0 = 9;
    if (d.axis_present[kX]) return kX;
    if (d.axis_present[kExtra0]) return kExtra0;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InputDevices

bool InputDevices::start_ffb(int device, const std::string& axis_name, int gain,
                             std::string* error) {
    std::lock_guard lock(ffb_mutex_);
    return start_ffb_locked(device, axis_name, gain, error);
}

bool InputDevices::start_ffb_locked(int device, const std::string& axis_name, int gain,
                                    std::string* error) {
    // Releases whatever is active first, including a running test, so a failed start leaves no
    // effect behind. The caller holds ffb_mutex_; start_ffb() and test_pulse() both come through
    // here.
    stop_ffb_locked();
    if (device < 0 || device >= count()) {
        *error = "no device";
        return false;
    }
    const InputDevice& d = devices_[std::size_t(device)];
    if (d.is_xinput || d.handle < 0 || !backend_) {
        *error = "device has no force-feedback motor";
        return false;
    }
    std::vector<platform::ForceAxis> axes;
    // The order sets the preference: the axis the device itself reports for forces is tried first,
    // the steering axis second.
    if (d.ffb_axis != 0) axes.push_back({d.ffb_axis, false});
    if (const int k = steering_axis_id(d, axis_name)) axes.push_back({std::uint32_t(k), true});
    if (axes.empty()) {
        *error = "device has no axis to push on";
        return false;
    }
    if (!backend_->set_force_exclusive(d.handle, true)) {
        backend_->set_force_exclusive(d.handle, false);
        *error = "exclusive access refused (another program holds the wheel?)";
        return false;
    }
    backend_->set_force_autocenter(d.handle, false);
    // The backend's gain runs from 0 to 10000, so a setting of 75 becomes 7500.
    backend_->set_force_gain(d.handle, std::clamp(gain, 0, 100) * 100);
    backend_->set_force_autocenter(d.handle, false);

    std::uint32_t code = platform::kForceFailed;  // the reason when no effect was tried
    for (const platform::ForceAxis& axis : axes) {
        int effect = -1;
        code =
            backend_->create_force_effect(d.handle, platform::ForceEffect::constant, axis, &effect);
        // An axis that refuses the effect just passes the turn to the next one. An effect that was
        // created but won't start is released below before going on, so that it isn't left over.
        if (code != platform::kForceOk) continue;
        code = backend_->start_force_effect(effect);
        if (code == platform::kForceOk) {
            constant_force_ = effect;
            effect_axis_ = axis;
            break;
        }
        backend_->release_force_effect(effect);
    }
    // Hands back exclusive access so that other programs can use the wheel. The code in the
    // message is that of the last attempt.
    if (constant_force_ < 0) {
        backend_->set_force_exclusive(d.handle, false);
        char reason[24];
        std::snprintf(reason, sizeof reason, " (0x%08X)", unsigned(code));
        *error = std::string(d.has_motor ? "constant-force effect could not be created"
                                         : "no force-feedback motor") +
                 reason;
        return false;
    }
    ffb_device_ = device;
    // Both values lie outside what can be sent, so the first force and the first damper value
    // differ from them and go out even if they are 0.
    last_constant_force_ = 2.0f;
    last_damper_ = -1.0f;
    // The damper is optional: if it can't be created or started, damper_ stays -1, set_damper()
    // does nothing, and the start still succeeds.
    int damper = -1;
    if (backend_->create_force_effect(d.handle, platform::ForceEffect::damper, effect_axis_,
                                      &damper) == platform::kForceOk) {
        if (backend_->start_force_effect(damper) == platform::kForceOk)
            damper_ = damper;
        else
            backend_->release_force_effect(damper);
    }
    return true;
}

void InputDevices::stop_ffb() {
    std::lock_guard lock(ffb_mutex_);
    stop_ffb_locked();
}

// Works from any state, even with nothing started, since each handle is tested first. The effects
// are released before exclusive access is given up.
void InputDevices::stop_ffb_locked() {
    if (backend_) {
        if (damper_ >= 0) {
            backend_->stop_force_effect(damper_);
            backend_->release_force_effect(damper_);
        }
        if (constant_force_ >= 0) {
            // The force is set to 0 before the effect is stopped and released.
            backend_->set_constant_force(constant_force_, 0);
            backend_->stop_force_effect(constant_force_);
            backend_->release_force_effect(constant_force_);
        }
        if (ffb_device_ >= 0 && ffb_device_ < count())
            backend_->set_force_exclusive(devices_[std::size_t(ffb_device_)].handle, false);
    }
    damper_ = constant_force_ = -1;
    ffb_device_ = -1;
    // Has to come before test_device_ is cleared, because it reads that index to find the pad.
    end_pad_pulse_locked();
    test_device_ = -1;
    taken_for_test_ = false;
}

// A pad's test pulse bypasses the last pair set_rumble sent: its motors go back to 0 and the
// pair is forgotten, so the game's next pair reaches every pad again, even an unchanged one.
void InputDevices::end_pad_pulse_locked() {
    if (test_device_ < 0 || test_device_ >= count() || !backend_) return;
    const InputDevice& d = devices_[std::size_t(test_device_)];
    if (!d.is_xinput) return;
    backend_->set_pad_rumble(d.index, 0, 0);
    last_rumble_low_ = last_rumble_high_ = -1.0f;
}

void InputDevices::set_constant_force(float f) {
    std::lock_guard lock(ffb_mutex_);
    set_constant_force_locked(f);
}

void InputDevices::set_constant_force_locked(float f) {
    if (constant_force_ < 0) return;
    const float c = std::clamp(finite_or_zero(f), -1.0f, 1.0f);
    // A repeated value isn't sent again, which saves device traffic when the caller runs every few
    // milliseconds.
    if (c == last_constant_force_) return;
    last_constant_force_ = c;
    // The device scale is -10000..10000, so 0.35 is sent as 3500.
    backend_->set_constant_force(constant_force_, std::int32_t(c * 10000.0f));
}

void InputDevices::set_damper(float d) {
    std::lock_guard lock(ffb_mutex_);
    if (damper_ < 0) return;
    const float c = std::clamp(finite_or_zero(d), 0.0f, 1.0f);
    // In float 0.52 - 0.50 is 0.01999998: a step of 0.02 is taken with a hair's room.
    constexpr float kStep = 0.02f - 1e-6f;
    // A drop to 0 is sent however small it is; otherwise a last step from 0.015 to 0 would be
    // ignored and leave a little damping on the wheel.
    const bool to_zero = c == 0.0f && last_damper_ != 0.0f;
    if (std::fabs(c - last_damper_) < kStep && !to_zero) return;
    last_damper_ = c;
    const std::int32_t k = std::int32_t(c * 10000.0f);
    backend_->set_damper(damper_, k, 10000);
}

void InputDevices::set_rumble(float low, float high) {
    std::lock_guard lock(ffb_mutex_);
    low = finite_or_zero(low);
    high = finite_or_zero(high);
    // Compares the values before they are clamped; only a changed pair goes to the pads.
    if (low == last_rumble_low_ && high == last_rumble_high_) return;
    last_rumble_low_ = low;
    last_rumble_high_ = high;
    if (!backend_) return;
    const auto motor = [](float v) { return std::uint16_t(std::clamp(v, 0.0f, 1.0f) * 65535.0f); };
    for (const InputDevice& d : devices_)
        if (d.is_xinput) backend_->set_pad_rumble(d.index, motor(low), motor(high));
}

void InputDevices::stop_rumble() {
    std::lock_guard lock(ffb_mutex_);
    // Unlike set_rumble() this sends the zeros even if 0 was the last pair, and remembers them as
    // sent.
    last_rumble_low_ = last_rumble_high_ = 0.0f;
    if (!backend_) return;
    for (const InputDevice& d : devices_)
        if (d.is_xinput) backend_->set_pad_rumble(d.index, 0, 0);
}

bool InputDevices::test_pulse(int device) {
    std::lock_guard lock(ffb_mutex_);
    if (device < 0 || device >= count() || !backend_) return false;
    // Moving the test to another device first silences the pad that was being tested; for a wheel
    // this does nothing.
    if (test_device_ != device) end_pad_pulse_locked();
    const std::uint64_t now = platform::clock_counter();
    test_end_ = now + kPulseLength;
    test_next_flip_ = now + kPulseFlip;
    test_sign_ = 1.0f;
    const InputDevice& d = devices_[std::size_t(device)];
    if (d.is_xinput) {
        backend_->set_pad_rumble(d.index, kPulseLow, kPulseHigh);
    } else {
        if (constant_force_ < 0) {
            std::string error;
            // Takes the device just for the test, and tick() gives it back. The flag is set after
            // the start and test_device_ further down, because start_ffb_locked() clears both on
            // its way.
            if (!start_ffb_locked(device, "", 100, &error)) return false;
            taken_for_test_ = true;
        }
        set_constant_force_locked(kPulseForce);
    }
    test_device_ = device;
    return true;
}

// Advances the test pulse: until the end time a wheel's force changes sign about every 65 ms,
// while a pad just keeps its motors on. Both times are checked only here, so the pulse is as exact
// as the calls are frequent.
void InputDevices::tick() {
    std::lock_guard lock(ffb_mutex_);
    if (test_device_ < 0) return;
    const InputDevice& d = devices_[std::size_t(test_device_)];
    const std::uint64_t now = platform::clock_counter();
    if (!reached(now, test_end_)) {
        if (!d.is_xinput && reached(now, test_next_flip_)) {
            test_sign_ = -test_sign_;
            set_constant_force_locked(test_sign_ * kPulseForce);
            // Counted from now and not from the planned time, so a late call doesn't cause a burst
            // of flips to catch up.
            test_next_flip_ = now + kPulseFlip;
        }
        return;
    }
    if (d.is_xinput) {
        end_pad_pulse_locked();
    } else {
        set_constant_force_locked(0.0f);
        if (taken_for_test_) {
            taken_for_test_ = false;
            stop_ffb_locked();
        }
    }
    test_device_ = -1;
}

bool InputDevices::ffb_ready() const {
    std::lock_guard lock(ffb_mutex_);
    return constant_force_ >= 0;
}

int InputDevices::ffb_device() const {
    std::lock_guard lock(ffb_mutex_);
    return ffb_device_;
}

// ---------------------------------------------------------------------------------------------
// Controls

Controls::~Controls() {
    // The thread uses the devices and settings through plain pointers, so it has to end before
    // anything else goes.
    stop_ffb_thread();
    modern_.reset();
}

// Chooses one device and widens it to those with the same hardware. The device setting comes
// first, then the device with the bound steering axis, and with nothing bound the first non-XInput
// device with a motor. An empty list means none was found or the choice is an XInput pad.
std::vector<int> Controls::ffb_candidates() const {
    const InputDevices& devices = *devices_;
    const AxisBinding& steer = settings_->controls.steer_axis;
    int a = -1;
    // A device setting that names no attached device counts as empty.
    if (!settings_->ffb.device.empty()) a = devices.find(settings_->ffb.device);
    if (a < 0) {
        if (steer.bound()) {
            a = devices.find_with_axis(steer.device, steer.axis);
        } else {
            for (int i = 0; i < devices.count() && a < 0; ++i)
                if (!devices.device(i).is_xinput && devices.device(i).has_motor) a = i;
        }
    }
    std::vector<int> list;
    if (a < 0 || devices.device(a).is_xinput) return list;
    std::vector<int> family{a};
    for (int i = 0; i < devices.count(); ++i)
        if (i != a && devices.same_hardware(a, i)) family.push_back(i);
    // Two passes put the devices with a motor first and keep the others as a last resort. If
    // device 2 was chosen without a motor and its sibling 3 has one, the list is 3, 2.
    for (const bool motor : {true, false})
        for (const int i : family)
            if (devices.device(i).has_motor == motor) list.push_back(i);
    return list;
}

// Unlike start_ffb(), which also tries the candidates without a reported motor, this accepts only
// one that has it.
int Controls::ffb_device() const {
    for (const int i : ffb_candidates())
        if (devices_->device(i).has_motor) return i;
    return -1;
}

std::string Controls::start_ffb(platform::Window*) {
    // The thread goes first: it may be about to send to the effects released below.
    stop_ffb_thread();
    devices_->stop_ffb();
    ffb_device_ = -1;
    const FfbSettings& ffb = settings_->ffb;
    const AxisBinding& steer = settings_->controls.steer_axis;
    if (!ffb.enabled) return ffb_status_ = "disabled";
    const std::vector<int> candidates = ffb_candidates();
    if (candidates.empty())
        return ffb_status_ =
                   steer.bound() ? "steering device not attached" : "no wheel with a motor found";

    // Only the device that carries the bound steering axis is given that axis name; on a sibling
    // the name could belong to a different axis.
    const int s = steer.bound() ? devices_->find_with_axis(steer.device, steer.axis) : -1;
    std::string failures;
    for (const int d : candidates) {
        std::string error;
        const std::string& name = devices_->device(d).display_name;
        // The first candidate that starts is kept. The reasons of those that failed are collected
        // and shown only if none starts.
        if (!devices_->start_ffb(d, d == s ? steer.axis : std::string(), ffb.device_gain, &error)) {
            if (!failures.empty()) failures += "; ";
            failures += name + ": " + error;
            continue;
        }
        ffb_device_ = d;
        bool modern = ffb.mode == kFfbModern;
        if (modern) {
            // Created once and kept, so a restart goes on with the same model object.
            if (!modern_) modern_ = std::make_unique<ModernFfb>();
            {
                std::lock_guard lock(modern_->mutex);
                // Set before the thread starts, so that its first pass already pushes the right
                // way.
                modern_->direction_sign = ffb.invert ? 1.0f : -1.0f;
            }
            // Without its thread the game's own force drives the wheel, as in vanilla mode.
            std::string thread_error;
            modern = modern_->start(&settings_->ffb, devices_, &thread_error);
        }
        return ffb_status_ = "active on " + name + (modern ? " (modern effects)" : "");
    }
    return ffb_status_ = "no motor found (" + failures + ")";
}

void Controls::stop_ffb() {
    // The same order as in start_ffb(): the thread stops sending before its effects are released.
    stop_ffb_thread();
    devices_->stop_ffb();
    devices_->stop_rumble();
    ffb_device_ = -1;
}

void Controls::stop_ffb_thread() {
    if (modern_) modern_->stop();
}

void Controls::update_ffb(std::int8_t force, const CarState* car, bool second_game) {
    const FfbSettings& ffb = settings_->ffb;
    // A force of 63 gives 0.5. The lowest value, -128, gives slightly less than -1, which the
    // clamps further on take care of.
    float c = float(force) / 126.0f;
    const bool modern = ffb.mode == kFfbModern && modern_ && modern_->running();
    float m = 0.0f;
    if (modern) {
        // The parameters and the copy of the car are prepared before the lock, so the thread waits
        // for the model as briefly as possible.
        const FfbParams params = ffb_params(ffb);
        CarState copy = car ? *car : CarState{};
        copy.second_game = second_game ? 1 : 0;
        std::lock_guard lock(modern_->mutex);
        modern_->direction_sign = ffb.invert ? 1.0f : -1.0f;
        modern_->model.params = params;
        modern_->model.update(copy, c, steer_);
        m = modern_->rumble;
    } else {
        const int k = ffb.game_strength() * ffb.strength / 100;
        // With force 63, k = 80 and invert off, this gives 80 * 0.5 / 100 * -1 = -0.4.
        float f = float(k) * c / 100.0f * (ffb.invert ? 1.0f : -1.0f);
        f = std::clamp(f, -1.0f, 1.0f);
        if (ffb.enabled && devices_->ffb_ready()) devices_->set_constant_force(f);
        // Makes the rumble below follow the force after scaling. In modern mode c remains the
        // game's unscaled force, and m adds what the model last published.
        c = f;
    }
    if (ffb.enabled && ffb.rumble) {
        // In modern mode with c = 0.5, m = 0.2 and strength 100, e is 0.5 * 0.6 + 0.2 = 0.5, so
        // the low motor gets 0.35 and the high one 0.5.
        const float e =
            (std::fabs(c) * (modern ? 0.6f : 1.0f) + m) * float(ffb.rumble_strength) / 100.0f;
        devices_->set_rumble(std::min(0.7f * e, 1.0f), std::min(e, 1.0f));
    } else {
        devices_->set_rumble(0.0f, 0.0f);
    }
}

// Pushes the wheel one way and watches which way its axis moves. It blocks the calling thread for
// about half a second and leaves force feedback stopped whatever the outcome, so the caller has to
// start it again.
bool Controls::detect_direction(platform::Window*, bool* invert, std::string* message) {
    stop_ffb_thread();
    devices_->stop_ffb();
    const int device = ffb_device();
    if (device < 0) {
        *message = "Bind the wheel's steering axis first.";
        return false;
    }
    const AxisBinding& steer = settings_->controls.steer_axis;
    const std::string axis = steer.bound() ? steer.axis : "x";
    std::string error;
    if (!devices_->start_ffb(device, axis, settings_->ffb.device_gain, &error)) {
        *message = "Force feedback could not start: " + error;
        return false;
    }
    const int k = devices_->device(device).axis_index(axis);
    DeviceState state;
    if (k < 0 || !devices_->poll(device, &state) || std::size_t(k) >= state.axes.size()) {
        devices_->stop_ffb();
        *message = "The steering axis cannot be read.";
        return false;
    }
    const float start = state.axes[std::size_t(k)];
    float largest = 0.0f;
    // Sent without the strength and invert settings, so the result shows what the device itself
    // does with a positive force.
    devices_->set_constant_force(0.55f);
    const std::uint64_t begin = platform::clock_counter();
    while (!reached(platform::clock_counter(), begin + 450 * kNsPerMs)) {
        platform::sleep_ms(10);
        // A reading that fails tells nothing of the wheel's position.
        if (!devices_->poll(device, &state)) continue;
        // Keeps the largest distance from the start together with its sign, so a wheel that
        // springs back before the end is still detected.
        const float moved = state.axes[std::size_t(k)] - start;
        if (std::fabs(moved) > std::fabs(largest)) largest = moved;
    }
    devices_->set_constant_force(0.0f);
    devices_->stop_ffb();
    // Less than 0.03 of travel could be noise or a hand holding the wheel, so no direction is
    // drawn from it and *invert stays untouched.
    if (std::fabs(largest) < 0.03f) {
        *message = "The wheel did not move (hold it loosely, or raise the strength / device gain).";
        return false;
    }
    // An inverted axis binding turns the reading around. If the axis rises and the binding is not
    // inverted, *invert becomes true; if the binding is inverted as well, the two cancel out and
    // it becomes false.
    const bool up = largest > 0.0f;
    *invert = up != steer.inverted;
    *message = std::string("Detected: positive force moves the axis ") + (up ? "up" : "down") +
               "; direction " + (*invert ? "inverted" : "normal") + ".";
    return true;
}
