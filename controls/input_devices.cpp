// The device list: joysticks first, then the pads; unique names; readings scaled to -1..1.

#include "controls/controls.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Builds one list of open joysticks and connected pads through a platform backend and turns their
// raw readings into a common form. init creates the backend on first use, then calls refresh,
// which closes the old list, opens and names the joysticks, and appends the pads. The other
// lookups and poll work on positions in that list, so a position kept across a refresh may mean
// another device afterwards. The axis names and button count settled there fix the size of the
// state that poll fills in.
constexpr const char* kAxisNames[] = {"none", "x",       "y",       "z",      "rx",    "ry",
                                      "rz",   "slider0", "slider1", "extra0", "extra1"};
static_assert(std::size(kAxisNames) == platform::kJoystickAxisIds + 1);

// The order must match the values array in poll, which fills the axes by position.
constexpr const char* kPadAxisNames[] = {"lx", "ly", "rx", "ry", "lt", "rt"};

// Pad buttons 1..11 by their pad bits.
constexpr std::uint16_t kPadButtonBits[] = {platform::kPadA,
                                            platform::kPadB,
                                            platform::kPadX,
                                            platform::kPadY,
                                            platform::kPadLeftShoulder,
                                            platform::kPadRightShoulder,
                                            platform::kPadBack,
                                            platform::kPadStart,
                                            platform::kPadLeftThumb,
                                            platform::kPadRightThumb,
                                            platform::kPadGuide};
constexpr int kPadButtons = int(std::size(kPadButtonBits));
static_assert(kPadButtons == 11);

constexpr std::int32_t kDefaultRange = 10000;

char lower(char c) {
    return char(std::tolower(static_cast<unsigned char>(c)));
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

// Whether `needle` occurs in `haystack`, in any case.
bool contains_nocase(const std::string& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return lower(a) == lower(b); }) != haystack.end();
}

// The 16-bit range is lopsided, so each sign has its own divisor: -32768 gives exactly -1 and
// 32767 exactly 1.
float stick(std::int16_t v) {
    return v < 0 ? float(v) / 32768.0f : float(v) / 32767.0f;
}

}  // namespace

bool equals_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string trim_blanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Commas split the list, and an entry may match anywhere in the product name: "pad, wheel" ignores
// "Racing Wheel". Empty entries are skipped, because an empty needle would be found in every name.
bool is_ignored(const std::string& product_name, const std::string& ignore_list) {
    std::size_t start = 0;
    while (start <= ignore_list.size()) {
        std::size_t end = ignore_list.find(',', start);
        if (end == std::string::npos) end = ignore_list.size();
        const std::string entry = trim_blanks(ignore_list.substr(start, end - start));
        if (!entry.empty() && contains_nocase(product_name, entry)) return true;
        start = end + 1;
    }
    return false;
}

const char* axis_id_name(int id) {
    if (id < 0 || id > platform::kJoystickAxisIds) return nullptr;
    return kAxisNames[id];
}

int InputDevice::axis_index(const std::string& name) const {
    for (std::size_t k = 0; k < axis_names.size(); ++k)
        if (equals_nocase(axis_names[k], name)) return int(k);
    return -1;
}

InputDevices::InputDevices() = default;

InputDevices::InputDevices(std::unique_ptr<platform::InputBackend> backend)
    : backend_(std::move(backend)), backend_tried_(true) {}

InputDevices::~InputDevices() {
    release();
}

bool InputDevices::init(const std::string& ignore_list, bool allow_duplicates) {
    ignore_list_ = ignore_list;
    allow_duplicates_ = allow_duplicates;
    // A failed creation also leaves the flag set, so later calls do not try again. A backend
    // handed to the constructor counts as the one attempt.
    if (!backend_tried_) {
        backend_tried_ = true;
        backend_ = platform::create_input_backend(&backend_error_);
    }
    // Runs after the ignore list is stored, since add_device reads it. Without a backend the
    // device list ends up empty and init still returns true.
    refresh();
    return true;
}

void InputDevices::close_devices() {
    stop_ffb();
    for (const InputDevice& d : devices_)
        if (d.handle >= 0 && backend_) backend_->close_joystick(d.handle);
    devices_.clear();
}

// The backend stays: it holds no more than the system's device support, which the next init
// uses again.
void InputDevices::release() {
    close_devices();
}

void InputDevices::refresh() {
    close_devices();
    if (!backend_) return;
    const std::vector<platform::JoystickInfo> list = backend_->list_joysticks();
    for (std::size_t i = 0; i < list.size(); ++i) add_device(int(i), list[i]);
    name_devices();
    // For a joystick, index is its list position; for a pad it is the user slot that poll hands to
    // read_pad. With two joysticks and a pad in slot 0, that pad sits at position 2 but has index
    // 0.
    for (std::size_t i = 0; i < devices_.size(); ++i) devices_[i].index = std::int32_t(i);

    for (int user = 0; user < platform::kMaxPads; ++user) {
        platform::PadState pad;
        if (!backend_->read_pad(user, &pad)) continue;
        InputDevice d;
        d.display_name = "XInput";
        d.is_xinput = 1;
        d.index = user;
        d.has_motor = true;
        d.axis_names.assign(std::begin(kPadAxisNames), std::end(kPadAxisNames));
        d.button_count = kPadButtons;
        d.has_pov = true;
        devices_.push_back(std::move(d));
    }
}

void InputDevices::add_device(int list_index, const platform::JoystickInfo& info) {
    if (is_ignored(info.product_name, ignore_list_)) return;
    if (info.is_pad) return;  // listed with the pads
    InputDevice d;
    d.handle = backend_->open_joystick(list_index);
    if (d.handle < 0) return;
    d.product_name = trim_blanks(info.product_name);
    if (d.product_name.empty()) d.product_name = "device";
    d.display_name = d.product_name;

    platform::JoystickCaps caps;
    // A failed query may have filled part of caps, so it is put back to the defaults.
    if (!backend_->joystick_caps(d.handle, &caps)) caps = platform::JoystickCaps{};
    for (int id = 1; id <= platform::kJoystickAxisIds; ++id) {
        const std::size_t i = std::size_t(id);
        if (!caps.axis_present[i]) continue;
        d.axis_present[i] = 1;
        // Slots are packed in id order and taken before the name is pushed, so slot and name index
        // agree: a device with x, y and rz (ids 1, 2 and 6) gets slots 0, 1 and 2.
        d.axis_slot[i] = std::int32_t(d.axis_names.size());
        d.axis_names.push_back(kAxisNames[id]);
        const bool sound_range = caps.axis_max[i] > caps.axis_min[i];
        d.axis_min[i] = sound_range ? caps.axis_min[i] : -kDefaultRange;
        d.axis_max[i] = sound_range ? caps.axis_max[i] : kDefaultRange;
    }
    d.button_count = std::clamp(caps.buttons, 0, platform::kJoystickMaxButtons);
    d.has_pov = caps.hats > 0;
    d.ffb_axis = caps.ffb_axis;
    d.has_motor = caps.force_feedback || caps.ffb_axis != 0;
    devices_.push_back(std::move(d));
}

// Joysticks of one product get their axis and button counts in the name, and a number from
// the second on, so a binding names one of them.
void InputDevices::name_devices() {
    for (InputDevice& d : devices_) {
        d.same_product_count = 0;
        for (const InputDevice& other : devices_)
            if (&other != &d && equals_nocase(other.product_name, d.product_name))
                ++d.same_product_count;
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        InputDevice& d = devices_[i];
        // Two "Wheel" devices with 3 axes and 12 buttons become "Wheel [A3 B12]" and "Wheel [A3
        // B12] #2". The buffer cuts the text at 39 characters, but the number is added afterwards
        // and so survives the cut.
        if (d.same_product_count > 0) {
            char name[40];
            std::snprintf(name, sizeof name, "%s [A%zu B%d]", d.product_name.c_str(),
                          d.axis_names.size(), int(d.button_count));
            d.display_name = name;
        }
        // Counts this device plus the earlier ones with the same name, numbered or not. A third
        // equal device matches the first exactly and the second by its " #" prefix, so it becomes
        // #3.
        int n = 1;
        for (std::size_t j = 0; j < i; ++j) {
            const std::string& earlier = devices_[j].display_name;
            if (equals_nocase(earlier, d.display_name) ||
                starts_with_nocase(earlier, d.display_name + " #"))
                ++n;
        }
        if (n > 1) d.display_name += " #" + std::to_string(n);
    }
}

bool InputDevices::poll(int index, DeviceState* state) {
    if (index < 0 || index >= count()) return false;
    const InputDevice& d = devices_[std::size_t(index)];
    state->axes.assign(d.axis_names.size(), 0.0f);
    state->buttons.assign(std::size_t(d.button_count), 0);
    state->hat = -1;
    if (!backend_) return false;

    if (d.is_xinput) {
        platform::PadState pad;
        if (!backend_->read_pad(d.index, &pad)) return false;
        // Up is negative, as on the joysticks.
        const float values[] = {stick(pad.thumb_lx),
                                -stick(pad.thumb_ly),
                                stick(pad.thumb_rx),
                                -stick(pad.thumb_ry),
                                float(pad.left_trigger) / 255.0f * 2.0f - 1.0f,
                                float(pad.right_trigger) / 255.0f * 2.0f - 1.0f};
        // Triggers arrive as 0..255 and are stretched to -1..1, so a released trigger reads -1,
        // not 0. pedal_from_devices undoes this with (t + 1) * 0.5.
        std::copy_n(values, std::min(state->axes.size(), std::size(values)), state->axes.begin());
        if (!pad.reports_guide) pad.buttons &= std::uint16_t(~platform::kPadGuide);
        const int buttons = std::min(kPadButtons, int(d.button_count));
        for (int k = 0; k < buttons; ++k)
            state->buttons[std::size_t(k)] = (pad.buttons & kPadButtonBits[k]) ? 1 : 0;
        // The first match wins, so up and right together give 0. With no direction held, hat keeps
        // the -1 set above.
        if (pad.buttons & platform::kPadDpadUp)
            state->hat = 0;
        else if (pad.buttons & platform::kPadDpadRight)
            state->hat = 9000;
        else if (pad.buttons & platform::kPadDpadDown)
            state->hat = 18000;
        else if (pad.buttons & platform::kPadDpadLeft)
            state->hat = 27000;
        return true;
    }

    if (d.handle < 0) return false;
    platform::JoystickState raw;
    if (!backend_->read_joystick(d.handle, &raw)) return false;
    for (int id = 1; id <= platform::kJoystickAxisIds; ++id) {
        const std::size_t i = std::size_t(id);
        if (!d.axis_present[i]) continue;
        // A raw 750 in the range 0..1000 gives 0.75 * 2 - 1 = 0.5. The sums are done in double
        // because max - min may not fit in 32 bits.
        const double min = d.axis_min[i], max = d.axis_max[i];
        double v = max > min ? (double(raw.axes[i]) - min) / (max - min) * 2.0 - 1.0 : 0.0;
        v = std::clamp(v, -1.0, 1.0);
        const std::size_t slot = std::size_t(d.axis_slot[i]);
        if (slot < state->axes.size()) state->axes[slot] = float(v);
    }
    for (std::size_t k = 0; k < state->buttons.size(); ++k)
        state->buttons[k] = (raw.buttons[k] & 0x80) ? 1 : 0;
    // A low word of 0xFFFF marks a centred hat, whatever the upper half holds.
    state->hat = (raw.hat & 0xFFFF) == 0xFFFF ? -1 : std::int32_t(raw.hat);
    return true;
}

// Two passes, so a display name on a later device beats a product name on an earlier one. A bare
// product name gives the first device of that product.
int InputDevices::find(const std::string& name) const {
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (equals_nocase(devices_[i].display_name, name)) return int(i);
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (equals_nocase(devices_[i].product_name, name)) return int(i);
    return -1;
}

// Several devices may share a product name while differing in their axes, so the product pass
// takes the first one that has the axis. A display name match is returned without that test, and
// if nothing has the axis the plain lookup decides.
int InputDevices::find_with_axis(const std::string& device, const std::string& axis) const {
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (equals_nocase(devices_[i].display_name, device)) return int(i);
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (equals_nocase(devices_[i].product_name, device) && devices_[i].axis_index(axis) >= 0)
            return int(i);
    return find(device);
}

// Compares product names, so two separate units of one product count as the same hardware. A pad
// on either side gives false.
bool InputDevices::same_hardware(int a, int b) const {
    if (a < 0 || b < 0 || a >= count() || b >= count()) return false;
    const InputDevice& x = devices_[std::size_t(a)];
    const InputDevice& y = devices_[std::size_t(b)];
    return !x.is_xinput && !y.is_xinput && !x.product_name.empty() &&
           equals_nocase(x.product_name, y.product_name);
}

bool InputDevices::key_down(int virtual_key) {
    return backend_ && virtual_key > 0 && backend_->key_down(virtual_key);
}
