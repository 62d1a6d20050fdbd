#include "tests/kit/input/fake_input_backend.h"

#include <algorithm>
#include <cassert>

namespace kit {

FakeJoystick fake_joystick(const std::string& product_name, int axes, int buttons, int hats) {
    FakeJoystick j;
    j.product_name = product_name;
    for (int id = 1; id <= axes; ++id) {
        j.caps.axis_present[std::size_t(id)] = true;
        j.caps.axis_min[std::size_t(id)] = -10000;
        j.caps.axis_max[std::size_t(id)] = 10000;
    }
    j.caps.buttons = buttons;
    j.caps.hats = hats;
    return j;
}

int FakeInputBackend::open_count() const {
    return int(std::count_if(handles_.begin(), handles_.end(), [](int j) { return j >= 0; }));
}

FakeJoystick& FakeInputBackend::joystick(const std::string& product_name) {
    auto it = std::find_if(joysticks.begin(), joysticks.end(),
                           [&](const FakeJoystick& j) { return j.product_name == product_name; });
    assert(it != joysticks.end());
    return *it;
}

std::vector<platform::JoystickInfo> FakeInputBackend::list_joysticks() {
    std::vector<platform::JoystickInfo> list;
    for (const FakeJoystick& j : joysticks) list.push_back({j.product_name, j.is_pad});
    return list;
}

int FakeInputBackend::open_joystick(int list_index) {
    if (list_index < 0 || list_index >= int(joysticks.size())) return -1;
    if (joysticks[std::size_t(list_index)].refuses) return -1;
    handles_.push_back(list_index);
    return int(handles_.size()) - 1;
}

void FakeInputBackend::close_joystick(int handle) {
    assert(opened(handle));
    handles_[std::size_t(handle)] = -1;
}

const FakeJoystick* FakeInputBackend::opened(int handle) const {
    if (handle < 0 || handle >= int(handles_.size()) || handles_[std::size_t(handle)] < 0)
        return nullptr;
    return &joysticks[std::size_t(handles_[std::size_t(handle)])];
}

bool FakeInputBackend::joystick_caps(int handle, platform::JoystickCaps* caps) {
    const FakeJoystick* j = opened(handle);
    if (!j || !j->tells_caps) return false;
    *caps = j->caps;
    return true;
}

bool FakeInputBackend::read_joystick(int handle, platform::JoystickState* state) {
    const FakeJoystick* j = opened(handle);
    if (!j || !j->attached) return false;
    *state = j->state;
    return true;
}

bool FakeInputBackend::read_pad(int user_index, platform::PadState* state) {
    if (user_index < 0 || user_index >= platform::kMaxPads) return false;
    const FakePad& p = pads[std::size_t(user_index)];
    if (!p.connected) return false;
    *state = p.state;
    return true;
}

bool FakeInputBackend::key_down(int virtual_key) {
    return virtual_key > 0 && virtual_key < 256 && keys[std::size_t(virtual_key)];
}

}  // namespace kit
