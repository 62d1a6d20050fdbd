/*
 * Stands in for real input devices behind the platform's input calls, answering from scripted
 * joysticks, pads and keys and logging the force and rumble requests it gets. A joystick handle is
 * an index into `handles_`, and an effect number is an index into `effects_`, so create or open
 * must come before the calls that use the result. Constant forces feed back into the input: their
 * magnitude turns the wheel axis by elapsed clock time, and the next read shows it. Accepted
 * requests become text lines in `calls_`, while misuse such as a dead effect goes to `faults_`.
 * `mutex_` guards this state; the gate has its own mutex so that a call can wait in it without
 * blocking the rest.
 */
#include "tests/kit/input/fake_input_backend.h"

#include "platform/platform.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>

namespace kit {

FakeJoystick fake_joystick(const std::string& product_name, int axes, int buttons, int hats) {
    FakeJoystick j;
    j.product_name = product_name;
    // Axis ids count from 1, so slot 0 keeps its default and is not marked present here.
    for (int id = 1; id <= axes; ++id) {
        j.caps.axis_present[std::size_t(id)] = true;
        j.caps.axis_min[std::size_t(id)] = -10000;
        j.caps.axis_max[std::size_t(id)] = 10000;
    }
    j.caps.buttons = buttons;
    j.caps.hats = hats;
    return j;
}

// `wheel_speed` is in axis units per millisecond at magnitude 10000, on the axis with id 1, whose
// range is -10000 to 10000.
FakeJoystick fake_wheel(const std::string& product_name, double wheel_speed) {
    FakeJoystick j = fake_joystick(product_name, 3, 12);
    j.caps.force_feedback = true;
    j.caps.ffb_axis = 0x01000102;
    j.force.wheel_axis = 1;
    j.force.wheel_speed = wheel_speed;
    return j;
}

// A closed handle keeps its slot with -1 in it, so the size of `handles_` would count too many.
int FakeInputBackend::open_count() const {
    std::lock_guard lock(mutex_);
    return int(std::count_if(handles_.begin(), handles_.end(), [](int j) { return j >= 0; }));
}

// The first match wins when two joysticks share a name; an unknown name trips the assert.
FakeJoystick& FakeInputBackend::joystick(const std::string& product_name) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(joysticks.begin(), joysticks.end(),
                           [&](const FakeJoystick& j) { return j.product_name == product_name; });
    assert(it != joysticks.end());
    return *it;
}

// The order matters: a position in this list is the index that `open_joystick` takes.
std::vector<platform::JoystickInfo> FakeInputBackend::list_joysticks() {
    std::lock_guard lock(mutex_);
    std::vector<platform::JoystickInfo> list;
    for (const FakeJoystick& j : joysticks) list.push_back({j.product_name, j.is_pad});
    return list;
}

// Handles are not reused. Opening index 2 twice on a new backend gives handles 0 and 1, and
// closing 0 leaves 1 working. An index outside the list or a joystick set to refuse gives -1.
int FakeInputBackend::open_joystick(int list_index) {
    std::lock_guard lock(mutex_);
    if (list_index < 0 || list_index >= int(joysticks.size())) return -1;
    if (joysticks[std::size_t(list_index)].refuses) return -1;
    handles_.push_back(list_index);
    return int(handles_.size()) - 1;
}

void FakeInputBackend::close_joystick(int handle) {
    std::lock_guard lock(mutex_);
    assert(opened(handle));
    // Effects made through this handle stay live, since they hold the joystick's index and not the
    // handle.
    handles_[std::size_t(handle)] = -1;
}

// Takes no lock itself, so the caller must hold `mutex_`. Null means out of range or closed.
const FakeJoystick* FakeInputBackend::opened(int handle) const {
    if (handle < 0 || handle >= int(handles_.size()) || handles_[std::size_t(handle)] < 0)
        return nullptr;
    return &joysticks[std::size_t(handles_[std::size_t(handle)])];
}

bool FakeInputBackend::joystick_caps(int handle, platform::JoystickCaps* caps) {
    std::lock_guard lock(mutex_);
    const FakeJoystick* j = opened(handle);
    if (!j || !j->tells_caps) return false;
    *caps = j->caps;
    return true;
}

bool FakeInputBackend::read_joystick(int handle, platform::JoystickState* state) {
    std::lock_guard lock(mutex_);
    // Must come before the copy below, so that the state includes the turning up to this moment.
    move_wheels();
    const FakeJoystick* j = opened(handle);
    // A detached joystick keeps its handle; reads work again once `attached` is set back.
    if (!j || !j->attached) return false;
    *state = j->state;
    return true;
}

bool FakeInputBackend::read_pad(int user_index, platform::PadState* state) {
    std::lock_guard lock(mutex_);
    if (user_index < 0 || user_index >= platform::kMaxPads) return false;
    const FakePad& p = pads[std::size_t(user_index)];
    if (!p.connected) return false;
    *state = p.state;
    return true;
}

bool FakeInputBackend::key_down(int virtual_key) {
    std::lock_guard lock(mutex_);
    // Codes outside 1 to 255 read as not pressed.
    return virtual_key > 0 && virtual_key < 256 && keys[std::size_t(virtual_key)];
}

// The joystick index of an open handle, -1 when closed or when the script has dropped it.
int FakeInputBackend::joystick_of(int handle) const {
    if (handle < 0 || handle >= int(handles_.size())) return -1;
    const int j = handles_[std::size_t(handle)];
    return j >= 0 && j < int(joysticks.size()) ? j : -1;
}

void FakeInputBackend::record(std::string line) {
    // The hook goes first because the line is moved away below; it runs under the caller's lock,
    // before `calls_` holds the line.
    if (hook_) hook_(line);
    calls_.push_back(std::move(line));
}

// Released effects keep their slot with `live` false, so a late call on an old number is caught
// here as a fault and cannot reach a newer effect.
FakeInputBackend::Effect* FakeInputBackend::effect_for(int effect, const char* call) {
    if (effect < 0 || effect >= int(effects_.size()) || !effects_[std::size_t(effect)].live) {
        faults_.push_back(std::string(call) + " on effect " + std::to_string(effect) +
                          ", which does not exist");
        return nullptr;
    }
    return &effects_[std::size_t(effect)];
}

// The constant forces running now have turned their wheels since the last move.
void FakeInputBackend::move_wheels() {
    const std::uint64_t now = platform::clock_counter();
    // A zero `wheel_time_` means there was no earlier move, so the first call turns nothing. The
    // division treats the clock as counting nanoseconds.
    const double ms = wheel_time_ ? double(now - wheel_time_) / 1e6 : 0.0;
    wheel_time_ = now;
    // NAN marks a wheel whose position has not yet been taken from its axis.
    if (wheel_position_.size() < joysticks.size()) wheel_position_.resize(joysticks.size(), NAN);
    for (const Effect& e : effects_) {
        // A stopped effect is still live but has magnitude 0, so it adds nothing.
        if (!e.live || e.kind != platform::ForceEffect::constant) continue;
        if (e.joystick >= int(joysticks.size())) continue;
        FakeJoystick& j = joysticks[std::size_t(e.joystick)];
        const int axis = j.force.wheel_axis;
        if (axis < 1 || axis > platform::kJoystickAxisIds) continue;
        double& position = wheel_position_[std::size_t(e.joystick)];
        if (std::isnan(position)) position = j.state.axes[std::size_t(axis)];
        // At magnitude 5000, speed 20 and 10 ms this adds 0.5 * 20 * 10 = 100 units; a negative
        // magnitude turns the other way. Keeping the position as a double saves the fractions that
        // rounding at each frequent poll would lose.
        position += double(e.magnitude) / 10000.0 * j.force.wheel_speed * ms;
        position = std::clamp(position, double(j.caps.axis_min[std::size_t(axis)]),
                              double(j.caps.axis_max[std::size_t(axis)]));
        j.state.axes[std::size_t(axis)] = std::int32_t(std::lround(position));
    }
}

bool FakeInputBackend::set_force_exclusive(int handle, bool exclusive) {
    std::lock_guard lock(mutex_);
    const int j = joystick_of(handle);
    if (j < 0) {
        faults_.push_back("exclusive level of a joystick that is not open");
        return false;
    }
    const FakeJoystick& joy = joysticks[std::size_t(j)];
    // Only the exclusive level can be refused; the refusal is still logged.
    const bool refused = exclusive && joy.force.refuses_exclusive;
    record((exclusive ? "exclusive " : "shared ") + joy.product_name + (refused ? " refused" : ""));
    return !refused;
}

void FakeInputBackend::set_force_autocenter(int handle, bool on) {
    std::lock_guard lock(mutex_);
    const int j = joystick_of(handle);
    if (j >= 0)
        record("autocenter " + joysticks[std::size_t(j)].product_name + (on ? " on" : " off"));
}

void FakeInputBackend::set_force_gain(int handle, int gain) {
    std::lock_guard lock(mutex_);
    const int j = joystick_of(handle);
    if (j >= 0)
        record("gain " + joysticks[std::size_t(j)].product_name + " " + std::to_string(gain));
}

std::uint32_t FakeInputBackend::create_force_effect(int handle, platform::ForceEffect kind,
                                                    platform::ForceAxis axis, int* effect) {
    std::lock_guard lock(mutex_);
    *effect = -1;
    // `effect` already holds -1 here, so the failing paths below leave the caller no usable
    // number.
    const int j = joystick_of(handle);
    if (j < 0) {
        faults_.push_back("effect on a joystick that is not open");
        return platform::kForceFailed;
    }
    const FakeJoystick& joy = joysticks[std::size_t(j)];
    const bool constant = kind == platform::ForceEffect::constant;
    char where[40];
    if (axis.by_axis_id)
        std::snprintf(where, sizeof where, " axis id %u", unsigned(axis.id));
    else
        std::snprintf(where, sizeof where, " axis 0x%X", unsigned(axis.id));
    std::string line =
        std::string("create ") + (constant ? "constant " : "damper ") + joy.product_name + where;
    // A joystick without force output refuses as the system does.
    const bool motor = joy.caps.force_feedback || joy.caps.ffb_axis != 0;
    // A missing motor outranks the scripted results and fails both kinds. Otherwise a constant
    // force takes `create_code`, where 0 means success, and a damper fails only if told to.
    std::uint32_t code = !motor                     ? platform::kForceFailed
                         : constant                 ? joy.force.create_code
                         : joy.force.refuses_damper ? platform::kForceFailed
                                                    : 0u;
    if (code != 0) {
        record(line + " refused");
        return code;
    }
    record(line);
    // The new effect starts with magnitude 0, so it turns nothing until `set_constant_force`.
    effects_.push_back({j, kind, true, 0});
    *effect = int(effects_.size()) - 1;
    return platform::kForceOk;
}

namespace {

const char* kind_name(platform::ForceEffect kind) {
    return kind == platform::ForceEffect::constant ? "constant" : "damper";
}

}  // namespace

std::uint32_t FakeInputBackend::start_force_effect(int effect) {
    std::lock_guard lock(mutex_);
    Effect* e = effect_for(effect, "start");
    if (!e) return platform::kForceFailed;
    const std::uint32_t code = e->kind == platform::ForceEffect::constant
                                   ? joysticks[std::size_t(e->joystick)].force.start_code
                                   : 0u;
    record(std::string("start ") + kind_name(e->kind) + (code ? " refused" : ""));
    return code;
}

void FakeInputBackend::stop_force_effect(int effect) {
    std::lock_guard lock(mutex_);
    // Applies the old magnitude for the time up to now; zeroing it first would lose that turning.
    // The effect stays live and can be started again.
    move_wheels();
    if (Effect* e = effect_for(effect, "stop")) {
        e->magnitude = 0;
        record(std::string("stop ") + kind_name(e->kind));
    }
}

void FakeInputBackend::release_force_effect(int effect) {
    std::lock_guard lock(mutex_);
    // Has to run while the effect is live, as `move_wheels` skips released ones.
    move_wheels();
    if (Effect* e = effect_for(effect, "release")) {
        record(std::string("release ") + kind_name(e->kind));
        e->live = false;
    }
}

void FakeInputBackend::set_constant_force(int effect, std::int32_t magnitude) {
    // Passed before `mutex_` is taken, so a gate that blocks here leaves other threads able to
    // read the joystick.
    pass_gate("constant");
    std::lock_guard lock(mutex_);
    // The time since the last move belongs to the previous magnitude, so it is settled before the
    // new one is stored.
    move_wheels();
    Effect* e = effect_for(effect, "constant force");
    if (!e) return;
    if (e->kind != platform::ForceEffect::constant) {
        faults_.push_back("constant force on a damper");
        return;
    }
    e->magnitude = magnitude;
    record("constant " + std::to_string(magnitude));
}

// Dampers are logged but do not act on the wheel position.
void FakeInputBackend::set_damper(int effect, std::int32_t coefficient, std::int32_t saturation) {
    pass_gate("damper");
    std::lock_guard lock(mutex_);
    Effect* e = effect_for(effect, "damper");
    if (!e) return;
    if (e->kind != platform::ForceEffect::damper) {
        faults_.push_back("damper on a constant force");
        return;
    }
    record("damper " + std::to_string(coefficient) + " " + std::to_string(saturation));
}

void FakeInputBackend::set_pad_rumble(int user_index, std::uint16_t low, std::uint16_t high) {
    std::lock_guard lock(mutex_);
    record("rumble " + std::to_string(user_index) + " " + std::to_string(low) + " " +
           std::to_string(high));
}

std::vector<std::string> FakeInputBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Clears the log alone; faults and live effects carry on.
void FakeInputBackend::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Rebuilds the magnitudes from the log, so `clear_calls` empties this too. The prefix must be at
// the start of the line: "constant -2500" gives -2500, while "create constant ..." and "start
// constant" are passed over.
std::vector<std::int32_t> FakeInputBackend::constant_forces() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int32_t> out;
    for (const std::string& c : calls_)
        if (c.rfind("constant ", 0) == 0) out.push_back(std::stoi(c.substr(9)));
    return out;
}

std::vector<std::string> FakeInputBackend::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

int FakeInputBackend::live_effects() const {
    std::lock_guard lock(mutex_);
    return int(
        std::count_if(effects_.begin(), effects_.end(), [](const Effect& e) { return e.live; }));
}

void FakeInputBackend::on_call(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void FakeInputBackend::gate_force_calls(std::function<void(const char* call)> gate) {
    std::lock_guard lock(gate_mutex_);
    gate_ = std::move(gate);
}

void FakeInputBackend::pass_gate(const char* call) {
    std::function<void(const char*)> gate;
    {
        std::lock_guard lock(gate_mutex_);
        // Copied so that the gate runs with no lock held: while one call waits in it, another
        // thread can install a new gate, and the waiting call finishes with the old one.
        gate = gate_;
    }
    if (gate) gate(call);
}

}  // namespace kit
