#pragma once
// An input backend that plays what a test scripts: joysticks with their ranges, refusals and
// unplugging, pads with or without the guide button, and held keys. Tests keep a pointer to
// it after handing it to InputDevices and change the script between frames.
//
// Its joysticks also have force output: every force call is recorded as a line of text, each
// step can be refused, and a simulated wheel moves an axis with the constant force over the
// platform clock. A call on an effect that does not exist (never created, or released) is a
// fault the tests check. The force calls may come from another thread: every member function
// takes the backend's lock, and tests script the joysticks while no other thread runs.

#include "platform/input_backend.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kit {

/// A joystick's force output: what it refuses, and the simulated wheel.
struct FakeForce {
    bool refuses_exclusive = false;
    std::uint32_t create_code = 0;  ///< non-zero: creating a constant force fails with it
    std::uint32_t start_code = 0;   ///< non-zero: starting a constant force fails with it
    bool refuses_damper = false;    ///< creating a damper fails
    /// The axis id the constant force turns, 0 for a wheel that does not move.
    int wheel_axis = 0;
    /// Raw axis units a millisecond at full force; negative when a positive force turns it down.
    double wheel_speed = 0;
};

struct FakeJoystick {
    std::string product_name;
    bool is_pad = false;     ///< listed with the pads instead
    bool refuses = false;    ///< opening it fails
    bool tells_caps = true;  ///< false: the capabilities cannot be read
    bool attached = true;    ///< false: readings fail (unplugged)
    platform::JoystickCaps caps;
    platform::JoystickState state;
    FakeForce force;

    /// Axis id 1..10 at its raw value.
    void set_axis(int id, std::int32_t raw) { state.axes[std::size_t(id)] = raw; }
    /// Button 1.. (counted from 1) down or up.
    void set_button(int n, bool down) { state.buttons[std::size_t(n - 1)] = down ? 0x80 : 0; }
};

/// A joystick with `axes` axes (ids 1..axes) over -10000..10000, `buttons` buttons and `hats`
/// hats, centred.
FakeJoystick fake_joystick(const std::string& product_name, int axes, int buttons, int hats = 0);
/// A wheel with a motor: axes x, y, z, 12 buttons, its first axis reporting the force actuator
/// (type word 0x01000102), turning x at `wheel_speed` (0: it does not move).
FakeJoystick fake_wheel(const std::string& product_name, double wheel_speed = 0);

struct FakePad {
    bool connected = false;
    platform::PadState state;  ///< reports_guide starts true
    FakePad() { state.reports_guide = true; }
};

class FakeInputBackend final : public platform::InputBackend {
public:
    std::vector<FakeJoystick> joysticks;  ///< the listing, in order
    std::array<FakePad, platform::kMaxPads> pads;
    std::array<bool, 256> keys{};  ///< held, by virtual-key code

    /// Joysticks opened and not closed.
    int open_count() const;
    /// The joystick `FakeJoystick` of the name (the first), for scripting.
    FakeJoystick& joystick(const std::string& product_name);

    std::vector<platform::JoystickInfo> list_joysticks() override;
    int open_joystick(int list_index) override;
    void close_joystick(int handle) override;
    bool joystick_caps(int handle, platform::JoystickCaps* caps) override;
    bool read_joystick(int handle, platform::JoystickState* state) override;
    bool read_pad(int user_index, platform::PadState* state) override;
    bool key_down(int virtual_key) override;

    bool set_force_exclusive(int handle, bool exclusive) override;
    void set_force_autocenter(int handle, bool on) override;
    void set_force_gain(int handle, int gain) override;
    std::uint32_t create_force_effect(int handle, platform::ForceEffect kind,
                                      platform::ForceAxis axis, int* effect) override;
    std::uint32_t start_force_effect(int effect) override;
    void stop_force_effect(int effect) override;
    void release_force_effect(int effect) override;
    void set_constant_force(int effect, std::int32_t magnitude) override;
    void set_damper(int effect, std::int32_t coefficient, std::int32_t saturation) override;
    void set_pad_rumble(int user_index, std::uint16_t low, std::uint16_t high) override;

    /// The force calls so far, one line each: "exclusive Wheel", "shared Wheel", "autocenter
    /// Wheel off", "gain Wheel 10000", "create constant Wheel axis 0x1000102" (an axis id:
    /// "axis id 1"), "start constant", "constant 3500", "damper 5000 10000", "stop damper",
    /// "release damper", "rumble 0 42000 52000"; refused ones end in " refused".
    std::vector<std::string> calls() const;
    void clear_calls();
    /// The magnitudes sent to constant forces, in order.
    std::vector<std::int32_t> constant_forces() const;
    /// Calls on effects that do not exist, as lines.
    std::vector<std::string> faults() const;
    /// Effects created and not released.
    int live_effects() const;
    /// Runs with each recorded line while the backend's lock is held (it must not call back).
    void on_call(std::function<void(const std::string&)> hook);
    /// Runs at the entry of every force parameter call ("constant" or "damper"), on the caller's
    /// thread and before the backend takes its own lock, so a test can hold one thread inside the
    /// call while another goes on.
    void gate_force_calls(std::function<void(const char* call)> gate);

private:
    struct Effect {
        int joystick = -1;
        platform::ForceEffect kind = platform::ForceEffect::constant;
        bool live = false;
        std::int32_t magnitude = 0;
    };

    const FakeJoystick* opened(int handle) const;
    int joystick_of(int handle) const;
    void record(std::string line);
    Effect* effect_for(int effect, const char* call);
    void move_wheels();

    mutable std::recursive_mutex mutex_;
    std::vector<int> handles_;  // joystick index by handle, -1 = closed
    std::vector<Effect> effects_;
    std::vector<std::string> calls_;
    std::vector<std::string> faults_;
    std::vector<double> wheel_position_;  // by joystick index, raw units
    std::uint64_t wheel_time_ = 0;        // clock counter of the last move
    std::function<void(const std::string&)> hook_;
    std::mutex gate_mutex_;  // guards gate_ only, never held while it runs
    std::function<void(const char*)> gate_;

    void pass_gate(const char* call);
};

}  // namespace kit
