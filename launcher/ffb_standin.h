#pragma once
// The force-feedback calls the Force feedback tab makes, as far as they are not in the controls
// yet: the device force feedback would use, the direction detection, the test pulses and their
// tick. Force feedback replaces these behind the same calls.

#include "controls/controls.h"
#include "platform/platform.h"

#include <string>

namespace ffb_standin {

/// The device force feedback runs on, -1 for none.
inline int ffb_device(const InputDevices& devices) {
    return devices.ffb_device();
}
/// Pushes the wheel and watches the steering axis; false with the reason (nothing to push here).
inline bool detect_direction(InputDevices& /*devices*/, platform::Window* /*window*/,
                             bool* /*invert*/, std::string* message) {
    *message = "No wheel with a motor found.";
    return false;
}
/// Starts a short test pulse on the device (none can be started here).
inline bool test_pulse(InputDevices& /*devices*/, int /*device*/) {
    return false;
}
/// Runs and ends the test pulses.
inline void tick(InputDevices& /*devices*/) {}

}  // namespace ffb_standin
