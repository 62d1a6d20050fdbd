#pragma once
// An input backend that plays what a test scripts: joysticks with their ranges, refusals and
// unplugging, pads with or without the guide button, and held keys. Tests keep a pointer to
// it after handing it to InputDevices and change the script between frames.

#include "platform/input_backend.h"

#include <array>
#include <string>
#include <vector>

namespace kit {

struct FakeJoystick {
    std::string product_name;
    bool is_pad = false;     ///< listed with the pads instead
    bool refuses = false;    ///< opening it fails
    bool tells_caps = true;  ///< false: the capabilities cannot be read
    bool attached = true;    ///< false: readings fail (unplugged)
    platform::JoystickCaps caps;
    platform::JoystickState state;

    /// Axis id 1..10 at its raw value.
    void set_axis(int id, std::int32_t raw) { state.axes[std::size_t(id)] = raw; }
    /// Button 1.. (counted from 1) down or up.
    void set_button(int n, bool down) { state.buttons[std::size_t(n - 1)] = down ? 0x80 : 0; }
};

/// A joystick with `axes` axes (ids 1..axes) over -10000..10000, `buttons` buttons and `hats`
/// hats, centred.
FakeJoystick fake_joystick(const std::string& product_name, int axes, int buttons, int hats = 0);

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

private:
    const FakeJoystick* opened(int handle) const;
    std::vector<int> handles_;  // joystick index by handle, -1 = closed
};

}  // namespace kit
