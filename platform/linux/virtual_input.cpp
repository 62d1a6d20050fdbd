/*
 * Creates virtual joysticks and game controllers inside SDL and feeds them axis, button and hat
 * values. Attaching starts the SDL subsystems, describes the device, then registers and opens it;
 * detach serves as the teardown, the cleanup after a failed attach and the destructor's work. The
 * setters do nothing while no device is open. SDL hands rumble to a callback that receives the
 * object's address, so the object must not move while attached.
 */
#include "platform/input_backend.h"
#include "platform/linux/sdl_pads_private.h"

#include <SDL.h>

#include <bit>

namespace platform {
namespace {

constexpr Uint32 kSubsystems = SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;

SDL_Joystick* as_joystick(void* p) {
    return static_cast<SDL_Joystick*>(p);
}

}  // namespace

VirtualInputDevice::~VirtualInputDevice() {
    detach();
}

bool VirtualInputDevice::attach_joystick(const std::string& name, int axes, int buttons, int hats,
                                         std::string* error) {
    return attach(name, false, false, axes, buttons, hats, error);
}

bool VirtualInputDevice::attach_pad(const std::string& name, bool has_guide, std::string* error) {
    return attach(name, true, has_guide, SDL_CONTROLLER_AXIS_MAX, 0, 0, error);
}

bool VirtualInputDevice::attach(const std::string& name, bool pad, bool has_guide, int axes,
                                int buttons, int hats, std::string* error) {
    detach();
    // Without this hint SDL drops joystick events while the application lacks keyboard focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(kSubsystems) != 0) {
        if (error) *error = SDL_GetError();
        return false;
    }
    // SDL counts subsystem starts, so this flag makes detach give back exactly the one start that
    // succeeded.
    subsystem_ = true;
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = pad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    desc.naxes = Uint16(axes);
    desc.nhats = Uint16(hats);
    desc.name = name.c_str();
    desc.userdata = this;
    desc.Rumble = &VirtualInputDevice::on_rumble;
    if (pad) {
        // SDL maps the controller's buttons onto the joystick's in button order, skipping the
        // ones the mask leaves out.
        button_mask_ = (1u << std::size(kPadBitOfSdlButton)) - 1;
        // The 15 table entries give mask 0x7FFF; without the guide button, bit 5 is cleared,
        // leaving 0x7FDF and 14 buttons.
        if (!has_guide) button_mask_ &= ~(1u << SDL_CONTROLLER_BUTTON_GUIDE);
        desc.button_mask = button_mask_;
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        buttons = std::popcount(button_mask_);
    }
    desc.nbuttons = Uint16(buttons);
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0 || !(joystick_ = SDL_JoystickOpen(index))) {
        // The message is copied before detach, whose own SDL calls could replace it.
        if (error) *error = SDL_GetError();
        detach();
        return false;
    }
    // Puts the triggers at rest, which is -32768 on the joystick axis; an axis value of 0 would
    // read as half pressed.
    if (pad) set_pad_axes(0, 0, 0, 0, 0, 0);
    return true;
}

int VirtualInputDevice::on_rumble(void* self, std::uint16_t low, std::uint16_t high) {
    static_cast<VirtualInputDevice*>(self)->rumbles_.emplace_back(low, high);
    return 0;
}

void VirtualInputDevice::detach() {
    if (joystick_) {
        const SDL_JoystickID id = SDL_JoystickInstanceID(as_joystick(joystick_));
        // SDL_JoystickDetachVirtual wants a device index, which shifts as devices come and go, so
        // the current one is found through the lasting instance id.
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
        SDL_JoystickClose(as_joystick(joystick_));
        joystick_ = nullptr;
    }
    if (subsystem_) SDL_QuitSubSystem(kSubsystems);
    subsystem_ = false;
    button_mask_ = 0;
    rumbles_.clear();
}

void VirtualInputDevice::set_axis(int axis, std::int16_t value) {
    if (joystick_) SDL_JoystickSetVirtualAxis(as_joystick(joystick_), axis, value);
}

void VirtualInputDevice::set_button(int button, bool down) {
    if (joystick_) SDL_JoystickSetVirtualButton(as_joystick(joystick_), button, down ? 1 : 0);
}

void VirtualInputDevice::set_hat(int hat, std::uint8_t bits) {
    if (joystick_) SDL_JoystickSetVirtualHat(as_joystick(joystick_), hat, bits);
}

// Joystick buttons are numbered without gaps: with the guide left out, Start is button 5 rather
// than 6. A plain joystick has mask 0, so nothing is set.
void VirtualInputDevice::set_pad_buttons(std::uint16_t pad_bits) {
    int joystick_button = 0;
    for (unsigned b = 0; b < std::size(kPadBitOfSdlButton); ++b) {
        if (!(button_mask_ & (1u << b))) continue;
        set_button(joystick_button++, (pad_bits & kPadBitOfSdlButton[b]) != 0);
    }
}

void VirtualInputDevice::set_pad_axes(std::int16_t lx, std::int16_t ly, std::int16_t rx,
                                      std::int16_t ry, std::int16_t left_trigger,
                                      std::int16_t right_trigger) {
    // A controller's trigger comes from the full range of its joystick axis.
    auto trigger = [](std::int16_t v) {
        const int t = v < 0 ? 0 : v;
        // Stretches 0..32767 over the whole axis: 0 gives -32768, 16384 gives 0, and 32767 needs
        // the extra 1 to reach 32767. Negative input counts as 0.
        return std::int16_t(t * 2 - 32768 + (t == 32767 ? 1 : 0));
    };
    set_axis(SDL_CONTROLLER_AXIS_LEFTX, lx);
    set_axis(SDL_CONTROLLER_AXIS_LEFTY, ly);
    set_axis(SDL_CONTROLLER_AXIS_RIGHTX, rx);
    set_axis(SDL_CONTROLLER_AXIS_RIGHTY, ry);
    set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger(left_trigger));
    set_axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger(right_trigger));
}

}  // namespace platform
