// The input backend over SDL: SDL joysticks are the general joysticks, SDL game controllers the
// standard pads (the first four in SDL's order).

#include "platform/input_backend.h"

#include "platform/linux/sdl_pads_private.h"
#include "platform/sdl_keys.h"

#include <SDL.h>

#include <algorithm>

namespace platform {
namespace {

constexpr Uint32 kSubsystems = SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;

// SDL's joystick axes are -32768..32767; the controls expect -10000..10000 with the centre at 0.
constexpr std::int32_t kAxisRange = 10000;

std::int32_t scale_axis(Sint16 v) {
    if (v >= 0) return (std::int32_t(v) * kAxisRange + 16383) / 32767;
    return -((-std::int32_t(v) * kAxisRange + 16384) / 32768);
}

std::uint32_t hat_angle(Uint8 bits) {
    switch (bits) {
        case SDL_HAT_UP:
            return 0;
        case SDL_HAT_RIGHTUP:
            return 4500;
        case SDL_HAT_RIGHT:
            return 9000;
        case SDL_HAT_RIGHTDOWN:
            return 13500;
        case SDL_HAT_DOWN:
            return 18000;
        case SDL_HAT_LEFTDOWN:
            return 22500;
        case SDL_HAT_LEFT:
            return 27000;
        case SDL_HAT_LEFTUP:
            return 31500;
        default:
            return 0xFFFFFFFF;
    }
}

class SdlInputBackend final : public InputBackend {
public:
    SdlInputBackend(bool haptic) : haptic_(haptic) {}

    ~SdlInputBackend() override {
        close_pads();
        for (SDL_Joystick* j : joysticks_) {
            if (j) SDL_JoystickClose(j);
        }
        if (haptic_) SDL_QuitSubSystem(SDL_INIT_HAPTIC);
        SDL_QuitSubSystem(kSubsystems);
    }

    std::vector<JoystickInfo> list_joysticks() override {
        SDL_JoystickUpdate();
        close_pads();
        listed_.clear();
        std::vector<JoystickInfo> list;
        const int count = SDL_NumJoysticks();
        for (int i = 0; i < count; ++i) {
            JoystickInfo info;
            const char* name = SDL_JoystickNameForIndex(i);
            info.product_name = name ? name : "";
            info.is_pad = SDL_IsGameController(i);
            if (info.is_pad && pad_count_ < kMaxPads) {
                if (SDL_GameController* c = SDL_GameControllerOpen(i)) pads_[pad_count_++] = c;
            }
            listed_.push_back(i);
            list.push_back(std::move(info));
        }
        return list;
    }

    int open_joystick(int list_index) override {
        if (list_index < 0 || list_index >= int(listed_.size())) return -1;
        SDL_Joystick* j = SDL_JoystickOpen(listed_[std::size_t(list_index)]);
        if (!j) return -1;
        auto free_slot = std::find(joysticks_.begin(), joysticks_.end(), nullptr);
        if (free_slot == joysticks_.end()) free_slot = joysticks_.insert(joysticks_.end(), nullptr);
        *free_slot = j;
        return int(free_slot - joysticks_.begin());
    }

    void close_joystick(int handle) override {
        if (SDL_Joystick* j = joystick(handle)) {
            SDL_JoystickClose(j);
            joysticks_[std::size_t(handle)] = nullptr;
        }
    }

    bool joystick_caps(int handle, JoystickCaps* caps) override {
        *caps = JoystickCaps{};
        SDL_Joystick* j = joystick(handle);
        if (!j) return false;
        const int axes = std::min(SDL_JoystickNumAxes(j), kJoystickAxisIds);
        for (int k = 0; k < axes; ++k) {
            caps->axis_present[std::size_t(k + 1)] = true;
            caps->axis_min[std::size_t(k + 1)] = -kAxisRange;
            caps->axis_max[std::size_t(k + 1)] = kAxisRange;
        }
        caps->buttons = std::clamp(SDL_JoystickNumButtons(j), 0, kJoystickMaxButtons);
        caps->hats = std::max(SDL_JoystickNumHats(j), 0);
        caps->force_feedback = haptic_ && SDL_JoystickIsHaptic(j) == SDL_TRUE;
        return true;
    }

    bool read_joystick(int handle, JoystickState* state) override {
        *state = JoystickState{};
        SDL_Joystick* j = joystick(handle);
        if (!j) return false;
        SDL_JoystickUpdate();
        if (!SDL_JoystickGetAttached(j)) return false;
        const int axes = std::min(SDL_JoystickNumAxes(j), kJoystickAxisIds);
        for (int k = 0; k < axes; ++k) {
            state->axes[std::size_t(k + 1)] = scale_axis(SDL_JoystickGetAxis(j, k));
        }
        const int buttons = std::clamp(SDL_JoystickNumButtons(j), 0, kJoystickMaxButtons);
        for (int k = 0; k < buttons; ++k) {
            state->buttons[std::size_t(k)] = SDL_JoystickGetButton(j, k) ? 0x80 : 0;
        }
        if (SDL_JoystickNumHats(j) > 0) state->hat = hat_angle(SDL_JoystickGetHat(j, 0));
        return true;
    }

    bool read_pad(int user_index, PadState* state) override {
        *state = PadState{};
        if (user_index < 0 || user_index >= pad_count_) return false;
        SDL_GameController* c = pads_[std::size_t(user_index)];
        SDL_JoystickUpdate();
        if (!SDL_GameControllerGetAttached(c)) return false;
        for (int b = 0; b < int(std::size(kPadBitOfSdlButton)); ++b) {
            if (SDL_GameControllerGetButton(c, SDL_GameControllerButton(b)))
                state->buttons |= kPadBitOfSdlButton[b];
        }
        state->reports_guide = SDL_GameControllerHasButton(c, SDL_CONTROLLER_BUTTON_GUIDE);
        auto axis = [c](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(c, a); };
        auto trigger = [&](SDL_GameControllerAxis a) {
            const int v = std::clamp(int(axis(a)), 0, 32767);
            return std::uint8_t((v * 255 + 16383) / 32767);
        };
        // SDL's Y axes point down, the pad's up: the bitwise complement maps -32768..32767 onto
        // 32767..-32768 exactly.
        state->thumb_lx = axis(SDL_CONTROLLER_AXIS_LEFTX);
        state->thumb_ly = std::int16_t(~axis(SDL_CONTROLLER_AXIS_LEFTY));
        state->thumb_rx = axis(SDL_CONTROLLER_AXIS_RIGHTX);
        state->thumb_ry = std::int16_t(~axis(SDL_CONTROLLER_AXIS_RIGHTY));
        state->left_trigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
        state->right_trigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
        return true;
    }

    bool key_down(int virtual_key) override {
        const int scancode = sdl_scancode_from_virtual_key(virtual_key);
        if (scancode == SDL_SCANCODE_UNKNOWN) return false;
        int count = 0;
        const Uint8* keys = SDL_GetKeyboardState(&count);
        return keys && scancode < count && keys[scancode] != 0;
    }

private:
    SDL_Joystick* joystick(int handle) const {
        if (handle < 0 || handle >= int(joysticks_.size())) return nullptr;
        return joysticks_[std::size_t(handle)];
    }

    void close_pads() {
        for (int i = 0; i < pad_count_; ++i) SDL_GameControllerClose(pads_[std::size_t(i)]);
        pads_.fill(nullptr);
        pad_count_ = 0;
    }

    bool haptic_;
    std::vector<int> listed_;               // SDL device index of each joystick of the last listing
    std::vector<SDL_Joystick*> joysticks_;  // by handle; null = free
    std::array<SDL_GameController*, kMaxPads> pads_{};
    int pad_count_ = 0;
};

}  // namespace

std::unique_ptr<InputBackend> create_input_backend(std::string* error) {
    // SDL drops controller input while none of the program's windows is in front; the controls
    // read controllers in any case.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(kSubsystems) != 0) {
        if (error) *error = std::string("cannot start SDL's joystick support: ") + SDL_GetError();
        return nullptr;
    }
    // Without force support devices simply report no motor.
    const bool haptic = SDL_InitSubSystem(SDL_INIT_HAPTIC) == 0;
    return std::make_unique<SdlInputBackend>(haptic);
}

}  // namespace platform
