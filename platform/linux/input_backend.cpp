// The input backend over SDL: SDL joysticks are the general joysticks, SDL game controllers the
// standard pads (the first four in SDL's order).

#include "platform/input_backend.h"

#include "platform/linux/sdl_pads_private.h"
#include "platform/platform.h"
#include "platform/sdl_keys.h"

#include <SDL.h>

#include <algorithm>

namespace platform {
namespace {

constexpr Uint32 kSubsystems = SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;

// SDL's joystick axes are -32768..32767; the controls expect -10000..10000 with the centre at 0.
constexpr std::int32_t kAxisRange = 10000;

// Each sign is scaled by its own span, so both ends are reached exactly: 32767 gives 10000 and
// -32768 gives -10000. Adding about half the divisor rounds to nearest: 1 gives 0, 2 gives 1. The
// negative side is divided as a positive number, because integer division cuts towards zero.
std::int32_t scale_axis(Sint16 v) {
    if (v >= 0) return (std::int32_t(v) * kAxisRange + 16383) / 32767;
    return -((-std::int32_t(v) * kAxisRange + 16384) / 32768);
}

// Angles are hundredths of a degree, clockwise from up. The centre, and any bits that are not one
// of the eight directions, give 0xFFFFFFFF.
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

// SDL's force levels are -32767..32767 (saturations 0..0xFFFF) where the controls count
// -10000..10000.
Sint16 force_level(std::int32_t magnitude) {
    // Clamping comes first, which keeps the product within 32 bits and the result within a Sint16:
    // 5000 gives 16383, and -20000 is held to -10000 and gives -32767.
    return Sint16(std::clamp(magnitude, -10000, 10000) * 32767 / 10000);
}

// SDL ends a rumble after at most 65,535 ms; a pad's motors run until changed, so the layer
// sends a running pair again well before then.
constexpr Uint32 kRumbleMs = 0xFFFF;
constexpr std::uint64_t kRumbleRearmNs = 30ull * 1000000000ull;

// Holds two separate sets of devices: general joysticks, opened one by one and known by handle,
// and pads, opened by each listing and known by user index. A device can be in both. Force effects
// have a third numbering of their own and point back to the haptic they live on.
class SdlInputBackend final : public InputBackend {
public:
    SdlInputBackend(bool haptic) : haptic_(haptic) {}

    ~SdlInputBackend() override {
        // Devices are closed before the subsystems that own them are quit, and the haptic
        // subsystem is quit only if it was started.
        close_pads();
        for (std::size_t h = 0; h < joysticks_.size(); ++h) close_joystick(int(h));
        if (haptic_) SDL_QuitSubSystem(SDL_INIT_HAPTIC);
        SDL_QuitSubSystem(kSubsystems);
    }

    // Lists the devices and hands out the pad user indices afresh, so a pad's index may change
    // with each call. Joysticks already open keep their handles.
    std::vector<JoystickInfo> list_joysticks() override {
        // Lets SDL notice devices plugged in or pulled out since the last update, before they are
        // counted.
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
                // A user index is used up only when the open succeeds, so a controller that fails
                // leaves no gap. One beyond kMaxPads is still listed as a pad but gets no index.
                if (SDL_GameController* c = SDL_GameControllerOpen(i)) {
                    const int user = pad_count_++;
                    pads_[std::size_t(user)] = c;
                    // A pad reopened keeps the motor speeds its user index was given.
                    rumble_[std::size_t(user)].sent_ns = 0;
                    // The cleared stamp makes this send at once instead of waiting out the rearm
                    // time; a pair of zeros sends nothing.
                    keep_rumble(user);
                }
            }
            // listed_ and the returned list grow together, so a position in one is the same device
            // in the other.
            listed_.push_back(i);
            list.push_back(std::move(info));
        }
        return list;
    }

    // list_index is a position in the last listing, so before the first one every index fails. The
    // handle returned is the lowest free slot, and a closed handle's number is therefore used
    // again.
    int open_joystick(int list_index) override {
        if (list_index < 0 || list_index >= int(listed_.size())) return -1;
        SDL_Joystick* j = SDL_JoystickOpen(listed_[std::size_t(list_index)]);
        if (!j) return -1;
        auto free_slot = std::find(joysticks_.begin(), joysticks_.end(), nullptr);
        if (free_slot == joysticks_.end()) free_slot = joysticks_.insert(joysticks_.end(), nullptr);
        *free_slot = j;
        const std::size_t handle = std::size_t(free_slot - joysticks_.begin());
        // haptics_ is kept as long as joysticks_, so one handle indexes both; a new entry is null,
        // meaning not taken.
        if (haptics_.size() < joysticks_.size()) haptics_.resize(joysticks_.size(), nullptr);
        return int(handle);
    }

    // A free or unknown handle is ignored, which lets the destructor call this for every slot.
    void close_joystick(int handle) override {
        if (SDL_Joystick* j = joystick(handle)) {
            // The haptic was opened from this joystick, so it is closed while the joystick is
            // still open.
            close_haptic(handle);
            SDL_JoystickClose(j);
            joysticks_[std::size_t(handle)] = nullptr;
        }
    }

    bool joystick_caps(int handle, JoystickCaps* caps) override {
        *caps = JoystickCaps{};
        SDL_Joystick* j = joystick(handle);
        if (!j) return false;
        // Axes beyond kJoystickAxisIds are dropped. A negative count, SDL's sign of an error,
        // simply leaves the loop without a pass.
        const int axes = std::min(SDL_JoystickNumAxes(j), kJoystickAxisIds);
        for (int k = 0; k < axes; ++k) {
            // SDL's axis k is stored at k + 1, here and in read_joystick; entry 0 is not filled.
            caps->axis_present[std::size_t(k + 1)] = true;
            caps->axis_min[std::size_t(k + 1)] = -kAxisRange;
            caps->axis_max[std::size_t(k + 1)] = kAxisRange;
        }
        caps->buttons = std::clamp(SDL_JoystickNumButtons(j), 0, kJoystickMaxButtons);
        caps->hats = std::max(SDL_JoystickNumHats(j), 0);
        caps->force_feedback = haptic_ && SDL_JoystickIsHaptic(j) == SDL_TRUE;
        return true;
    }

    // The state is reset first, so a false return leaves the default state and not the previous
    // reading.
    bool read_joystick(int handle, JoystickState* state) override {
        *state = JoystickState{};
        SDL_Joystick* j = joystick(handle);
        if (!j) return false;
        SDL_JoystickUpdate();
        // A joystick that was pulled out keeps its handle until it is closed, but no longer reads.
        if (!SDL_JoystickGetAttached(j)) return false;
        const int axes = std::min(SDL_JoystickNumAxes(j), kJoystickAxisIds);
        for (int k = 0; k < axes; ++k) {
            state->axes[std::size_t(k + 1)] = scale_axis(SDL_JoystickGetAxis(j, k));
        }
        const int buttons = std::clamp(SDL_JoystickNumButtons(j), 0, kJoystickMaxButtons);
        for (int k = 0; k < buttons; ++k) {
            // A pressed button is 0x80, not 1.
            state->buttons[std::size_t(k)] = SDL_JoystickGetButton(j, k) ? 0x80 : 0;
        }
        // Only the first hat is read, even where joystick_caps counts more.
        if (SDL_JoystickNumHats(j) > 0) state->hat = hat_angle(SDL_JoystickGetHat(j, 0));
        return true;
    }

    bool read_pad(int user_index, PadState* state) override {
        *state = PadState{};
        if (user_index < 0 || user_index >= pad_count_) return false;
        SDL_GameController* c = pads_[std::size_t(user_index)];
        SDL_JoystickUpdate();
        if (!SDL_GameControllerGetAttached(c)) return false;
        // The rearm has no timer: it happens on reads. A pad that is to keep running must be read
        // at some time between the 30 s rearm mark and SDL's limit of about 65 s.
        keep_rumble(user_index);
        // The table is indexed by SDL's button number and gives the pad bit to set.
        for (int b = 0; b < int(std::size(kPadBitOfSdlButton)); ++b) {
            if (SDL_GameControllerGetButton(c, SDL_GameControllerButton(b)))
                state->buttons |= kPadBitOfSdlButton[b];
        }
        state->reports_guide = SDL_GameControllerHasButton(c, SDL_CONTROLLER_BUTTON_GUIDE);
        auto axis = [c](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(c, a); };
        // Maps 0..32767 onto 0..255, rounded to nearest: 16384 gives 128 and 32767 gives 255.
        // Negative values count as released.
        auto trigger = [&](SDL_GameControllerAxis a) {
            const int v = std::clamp(int(axis(a)), 0, 32767);
            return std::uint8_t((v * 255 + 16383) / 32767);
        };
        // SDL's Y axes point down, the pad's up: the bitwise complement maps -32768..32767 onto
        // 32767..-32768 exactly.
        state->thumb_lx = axis(SDL_CONTROLLER_AXIS_LEFTX);
        // Plain negation would not do, since 32768 does not fit in 16 bits. The price is that a
        // centred 0 reads as -1.
        state->thumb_ly = std::int16_t(~axis(SDL_CONTROLLER_AXIS_LEFTY));
        state->thumb_rx = axis(SDL_CONTROLLER_AXIS_RIGHTX);
        state->thumb_ry = std::int16_t(~axis(SDL_CONTROLLER_AXIS_RIGHTY));
        state->left_trigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
        state->right_trigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
        return true;
    }

    // Reads the key state SDL keeps, which changes only as SDL's events are pumped; nothing is
    // pumped here. A key without a scancode counts as up.
    bool key_down(int virtual_key) override {
        const int scancode = sdl_scancode_from_virtual_key(virtual_key);
        if (scancode == SDL_SCANCODE_UNKNOWN) return false;
        int count = 0;
        const Uint8* keys = SDL_GetKeyboardState(&count);
        return keys && scancode < count && keys[scancode] != 0;
    }

    // The exclusive level has no counterpart here: taking the joystick opens its haptic, where
    // it has one, and never fails; without a haptic no effect can be created.
    bool set_force_exclusive(int handle, bool exclusive) override {
        SDL_Joystick* j = joystick(handle);
        if (!j) return false;
        if (!exclusive) {
            close_haptic(handle);
        } else if (haptic_ && !haptics_[std::size_t(handle)] &&
                   SDL_JoystickIsHaptic(j) == SDL_TRUE) {
            // If the open fails the entry stays null and the call still returns true; a later call
            // tries again. An open haptic is kept, not opened twice.
            haptics_[std::size_t(handle)] = SDL_HapticOpenFromJoystick(j);
        }
        return true;
    }

    // SDL takes the strength as a percentage: 100 for on, 0 for off. A device without the feature
    // is left alone.
    void set_force_autocenter(int handle, bool on) override {
        SDL_Haptic* h = haptic(handle);
        if (h && (SDL_HapticQuery(h) & SDL_HAPTIC_AUTOCENTER))
            SDL_HapticSetAutocenter(h, on ? 100 : 0);
    }

    // Gain is 0..10000 here and 0..100 in SDL, with the remainder cut off: 7550 gives 75.
    void set_force_gain(int handle, int gain) override {
        SDL_Haptic* h = haptic(handle);
        if (h && (SDL_HapticQuery(h) & SDL_HAPTIC_GAIN))
            SDL_HapticSetGain(h, std::clamp(gain, 0, 10000) / 100);
    }

    // Needs a haptic taken by set_force_exclusive that supports the kind asked for. The axis
    // argument is not used: both kinds act along the steering axis. *effect is -1 unless the call
    // succeeds.
    std::uint32_t create_force_effect(int handle, ForceEffect kind, ForceAxis,
                                      int* effect) override {
        *effect = -1;
        SDL_Haptic* h = haptic(handle);
        const unsigned needed =
            kind == ForceEffect::constant ? SDL_HAPTIC_CONSTANT : SDL_HAPTIC_DAMPER;
        if (!h || !(SDL_HapticQuery(h) & needed)) return kForceFailed;
        Effect e;
        e.haptic = h;
        // The fields not set below must be zero, so a new effect starts at level or coefficient 0
        // and gives no force until one is set.
        SDL_zero(e.data);
        if (kind == ForceEffect::constant) {
            e.data.type = SDL_HAPTIC_CONSTANT;
            e.data.constant.direction.type = SDL_HAPTIC_STEERING_AXIS;
            e.data.constant.length = SDL_HAPTIC_INFINITY;
        } else {
            e.data.type = SDL_HAPTIC_DAMPER;
            e.data.condition.direction.type = SDL_HAPTIC_STEERING_AXIS;
            e.data.condition.length = SDL_HAPTIC_INFINITY;
        }
        e.id = SDL_HapticNewEffect(h, &e.data);
        if (e.id < 0) return kForceFailed;
        // Effect numbers are slot positions, so a released number is given out again.
        auto slot = std::find_if(effects_.begin(), effects_.end(),
                                 [](const Effect& x) { return !x.haptic; });
        if (slot == effects_.end()) slot = effects_.insert(effects_.end(), Effect{});
        *slot = e;
        *effect = int(slot - effects_.begin());
        return kForceOk;
    }

    // One run is enough, because the effect's length is infinite: it lasts until it is stopped or
    // released.
    std::uint32_t start_force_effect(int effect) override {
        Effect* e = live_effect(effect);
        return e && SDL_HapticRunEffect(e->haptic, e->id, 1) == 0 ? kForceOk : kForceFailed;
    }

    void stop_force_effect(int effect) override {
        if (Effect* e = live_effect(effect)) SDL_HapticStopEffect(e->haptic, e->id);
    }

    void release_force_effect(int effect) override {
        if (Effect* e = live_effect(effect)) {
            SDL_HapticDestroyEffect(e->haptic, e->id);
            *e = Effect{};
        }
    }

    void set_constant_force(int effect, std::int32_t magnitude) override {
        Effect* e = live_effect(effect);
        // data is a union, so its type is checked before the constant member is written.
        if (!e || e->data.type != SDL_HAPTIC_CONSTANT) return;
        e->data.constant.level = force_level(magnitude);
        SDL_HapticUpdateEffect(e->haptic, e->id, &e->data);
    }

    void set_damper(int effect, std::int32_t coefficient, std::int32_t saturation) override {
        Effect* e = live_effect(effect);
        if (!e || e->data.type != SDL_HAPTIC_DAMPER) return;
        SDL_HapticCondition& c = e->data.condition;
        // Both directions get the same values, and only the first axis is filled, as the effect
        // has a single axis.
        c.right_coeff[0] = c.left_coeff[0] = force_level(coefficient);
        // Saturation has no sign and uses the full 16 bits: 5000 gives 32767, 10000 gives 65535.
        c.right_sat[0] = c.left_sat[0] = Uint16(std::clamp(saturation, 0, 10000) * 0xFFFF / 10000);
        SDL_HapticUpdateEffect(e->haptic, e->id, &e->data);
    }

    // The pair is stored even if no pad holds this index yet; the next listing that opens one
    // sends it.
    void set_pad_rumble(int user_index, std::uint16_t low, std::uint16_t high) override {
        if (user_index < 0 || user_index >= kMaxPads) return;
        Rumble& r = rumble_[std::size_t(user_index)];
        r.low = low;
        r.high = high;
        r.sent_ns = 0;
        if (user_index < pad_count_) {
            // A pair of zeros is sent as well: this call is what stops the motors, since
            // keep_rumble skips zeros.
            SDL_GameControllerRumble(pads_[std::size_t(user_index)], low, high, kRumbleMs);
            r.sent_ns = clock_counter();
        }
    }

private:
    // data is kept because SDL is given the whole effect on every update, even when one level
    // changes.
    struct Effect {
        SDL_Haptic* haptic = nullptr;  // null = a free slot
        int id = -1;
        SDL_HapticEffect data;
    };

    // The pair a pad's motors run at, and when SDL was last given it (0 = not yet).
    struct Rumble {
        std::uint16_t low = 0, high = 0;
        std::uint64_t sent_ns = 0;
    };

    SDL_Haptic* haptic(int handle) const {
        if (!joystick(handle) || std::size_t(handle) >= haptics_.size()) return nullptr;
        return haptics_[std::size_t(handle)];
    }

    Effect* live_effect(int effect) {
        if (effect < 0 || effect >= int(effects_.size())) return nullptr;
        Effect& e = effects_[std::size_t(effect)];
        return e.haptic ? &e : nullptr;
    }

    // Closing a haptic frees its effects with it.
    void close_haptic(int handle) {
        SDL_Haptic* h = haptic(handle);
        if (!h) return;
        // Slots of this haptic are emptied with it, so their effect numbers go dead and no later
        // call hands SDL a closed haptic.
        for (Effect& e : effects_)
            if (e.haptic == h) e = Effect{};
        SDL_HapticClose(h);
        haptics_[std::size_t(handle)] = nullptr;
    }

    void keep_rumble(int user_index) {
        Rumble& r = rumble_[std::size_t(user_index)];
        // Motors at rest need no renewal: a rumble that runs out ends in the same state.
        if (r.low == 0 && r.high == 0) return;
        const std::uint64_t now = clock_counter();
        if (r.sent_ns != 0 && now - r.sent_ns < kRumbleRearmNs) return;
        SDL_GameControllerRumble(pads_[std::size_t(user_index)], r.low, r.high, kRumbleMs);
        r.sent_ns = now;
    }

    SDL_Joystick* joystick(int handle) const {
        if (handle < 0 || handle >= int(joysticks_.size())) return nullptr;
        return joysticks_[std::size_t(handle)];
    }

    // rumble_ is left as it is, so that list_joysticks can restore the speeds after reopening.
    void close_pads() {
        for (int i = 0; i < pad_count_; ++i) SDL_GameControllerClose(pads_[std::size_t(i)]);
        pads_.fill(nullptr);
        pad_count_ = 0;
    }

    bool haptic_;
    std::vector<int> listed_;               // SDL device index of each joystick of the last listing
    std::vector<SDL_Joystick*> joysticks_;  // by handle; null = free
    std::vector<SDL_Haptic*> haptics_;      // by handle; null = not taken for force output
    std::vector<Effect> effects_;           // by effect number
    std::array<Rumble, kMaxPads> rumble_{};
    std::array<SDL_GameController*, kMaxPads> pads_{};
    int pad_count_ = 0;
};

}  // namespace

// The hint is set before the subsystems start. A missing haptic subsystem is no error: the backend
// is still made, without force feedback.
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
