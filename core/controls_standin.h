#pragma once
// InputDevices, Controls and OutputServer as the host calls them. This stand-in has no devices
// and no keys: each frame's cabinet inputs are those of a cabinet at rest (the DIP word and
// gear stay), no force is sent and nothing is published. The controls replace it behind the
// same calls.

#include "board/zarn_unit.h"
#include "core/car_state_standin.h"
#include "core/settings/settings.h"
#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/// One input device, as "devices.txt" lists it.
struct InputDevice {
    std::string name;
    bool xinput = false;
    std::vector<std::string> axis_names;
    int buttons = 0;
    bool has_motor = false;
    int same_product = 1;
};

class InputDevices final {
public:
    bool init(platform::Window* /*window*/, const std::string& /*ignore*/,
              bool /*allow_duplicates*/) {
        devices.clear();
        return true;
    }
    void release() { devices.clear(); }

    std::vector<InputDevice> devices;
};

class Controls final {
public:
    Controls(Settings& /*settings*/, InputDevices& /*devices*/) {}

    bool start_ffb(std::string* status, platform::Window* /*window*/) {
        *status = ffb_status_ = "off";
        return false;
    }
    void stop_ffb() {}
    void map_inputs(CabinetInputs& inputs, bool /*window_in_front*/) {
        inputs.switches = 0xFFFF;
        inputs.buttons = 0x007F;
        inputs.wheel = 0x80;
        inputs.accel = 0;
        inputs.brake = 0;
    }
    bool was_pressed(const char* /*action*/) const { return false; }
    void update_ffb(int /*force*/, const CarState* /*car*/, bool /*second_game*/) {}
    const std::string& ffb_status() const { return ffb_status_; }

private:
    std::string ffb_status_ = "off";
};

class OutputServer final {
public:
    bool start(const OutputSettings& /*outputs*/) { return false; }
    void stop() {}
    void update(const std::array<std::uint8_t, 8>& /*lamps*/, std::uint8_t /*motor*/) {}
};
