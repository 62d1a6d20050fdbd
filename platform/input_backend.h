#pragma once
// Game controllers and the keyboard, as the controls read them: controllers in two families,
// general joysticks (wheels, pedals, shifters: axes by id, buttons, a hat) and up to four
// standard pads, and the keyboard's key state in virtual-key codes. The backend reports raw
// readings; naming, scaling and every rule of the device list belong to the controls.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// One joystick of a listing.
struct JoystickInfo {
    std::string product_name;  ///< as the device reports it, blanks and all
    /// The device is one of the standard pads; the controls list it as a pad instead.
    bool is_pad = false;
};

/// Axis ids are 1..10 ("x", "y", "z", "rx", "ry", "rz", "slider0", "slider1", "extra0",
/// "extra1"); index 0 and 11 of the arrays stay unused.
inline constexpr int kJoystickAxisIds = 10;
inline constexpr int kJoystickMaxButtons = 128;

/// What an opened joystick offers.
struct JoystickCaps {
    /// Per axis id: the axis exists, with its raw range (a range whose maximum is not above its
    /// minimum is the device's fault; the controls then read the axis over -10000..10000).
    std::array<bool, 12> axis_present{};
    std::array<std::int32_t, 12> axis_min{};
    std::array<std::int32_t, 12> axis_max{};
    int buttons = 0;  ///< at most 128
    int hats = 0;
    bool force_feedback = false;  ///< the device can produce forces
    /// The object type word of the first axis that reports a force actuator, 0 when none.
    std::uint32_t ffb_axis = 0;
};

/// One raw reading of a joystick.
struct JoystickState {
    std::array<std::int32_t, 12> axes{};                      ///< by axis id
    std::array<std::uint8_t, kJoystickMaxButtons> buttons{};  ///< top bit set while down
    /// The first hat in hundredths of a degree clockwise from up, low 16 bits 0xFFFF centred.
    std::uint32_t hat = 0xFFFFFFFF;
};

/// Button bits of a standard pad.
enum : std::uint16_t {
    kPadDpadUp = 0x0001,
    kPadDpadDown = 0x0002,
    kPadDpadLeft = 0x0004,
    kPadDpadRight = 0x0008,
    kPadStart = 0x0010,
    kPadBack = 0x0020,
    kPadLeftThumb = 0x0040,
    kPadRightThumb = 0x0080,
    kPadLeftShoulder = 0x0100,
    kPadRightShoulder = 0x0200,
    kPadGuide = 0x0400,
    kPadA = 0x1000,
    kPadB = 0x2000,
    kPadX = 0x4000,
    kPadY = 0x8000,
};

/// One raw reading of a standard pad: sticks -32768..32767 with up positive, triggers 0..255.
struct PadState {
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t thumb_lx = 0;
    std::int16_t thumb_ly = 0;
    std::int16_t thumb_rx = 0;
    std::int16_t thumb_ry = 0;
    /// The reading can report the guide button; when false its bit means nothing.
    bool reports_guide = false;
};

inline constexpr int kMaxPads = 4;

// Force output. Codes are the system's result words: 0 success, anything else the reason
// (messages print it as "0x%08X").
inline constexpr std::uint32_t kForceOk = 0;
inline constexpr std::uint32_t kForceFailed = 0x80004005;

enum class ForceEffect { constant, damper };

/// The axis an effect pushes on: the force actuator's object type word, or an axis id 1..10.
/// Wheels here have one force axis, the steering axis, and every effect pushes there.
struct ForceAxis {
    std::uint32_t id = 0;
    bool by_axis_id = false;
};

class InputBackend {
public:
    virtual ~InputBackend() = default;

    /// The joysticks attached now, pads among them, in a stable order. Pads are given their
    /// user indices 0..3 here, in the same order; a fifth pad gets none. Handles from
    /// open_joystick stay valid across listings until closed.
    virtual std::vector<JoystickInfo> list_joysticks() = 0;
    /// Opens joystick `list_index` of the last listing for reading: a handle >= 0, or -1 when
    /// the device refuses.
    virtual int open_joystick(int list_index) = 0;
    virtual void close_joystick(int handle) = 0;
    /// False when the device tells nothing (the caps then stay zero).
    virtual bool joystick_caps(int handle, JoystickCaps* caps) = 0;
    /// One reading; false when the device is gone or does not answer.
    virtual bool read_joystick(int handle, JoystickState* state) = 0;
    /// One reading of the pad at `user_index` (0..3); false when none is connected there.
    virtual bool read_pad(int user_index, PadState* state) = 0;
    /// The key is held now. SDL knows keys only while one of the program's windows has the
    /// keyboard focus.
    virtual bool key_down(int virtual_key) = 0;

    // Force output of an opened joystick. Effects are numbered by the backend; every call on
    // an effect comes between its creation and its release.

    /// Takes the joystick's force output for this program alone (true), or shares it again;
    /// false when refused.
    virtual bool set_force_exclusive(int handle, bool exclusive) = 0;
    /// The device's own centring spring on or off, where the device has one.
    virtual void set_force_autocenter(int handle, bool on) = 0;
    /// The device's overall strength, 0..10000, where the device has one.
    virtual void set_force_gain(int handle, int gain) = 0;
    /// Creates a resting effect of infinite length on the axis: kForceOk and its number in
    /// `effect`, or the reason it cannot.
    virtual std::uint32_t create_force_effect(int handle, ForceEffect kind, ForceAxis axis,
                                              int* effect) = 0;
    /// Starts the effect once (it runs until stopped).
    virtual std::uint32_t start_force_effect(int effect) = 0;
    virtual void stop_force_effect(int effect) = 0;
    virtual void release_force_effect(int effect) = 0;
    /// A constant force's magnitude, -10000..10000.
    virtual void set_constant_force(int effect, std::int32_t magnitude) = 0;
    /// A damper's coefficient in both directions and its saturation, 0..10000 each; no offset,
    /// no dead band.
    virtual void set_damper(int effect, std::int32_t coefficient, std::int32_t saturation) = 0;
    /// Both rumble motors of the pad at `user_index` (0..3), 0..65535 each. The motors keep
    /// their speeds until the next call, also across listings.
    virtual void set_pad_rumble(int user_index, std::uint16_t low, std::uint16_t high) = 0;
};

/// The backend over SDL's joystick and game-controller subsystems. Readings update SDL's
/// joystick state themselves and continue while the program's window is behind, so they need
/// neither a window nor an event loop. Null with the reason when SDL cannot start them.
std::unique_ptr<InputBackend> create_input_backend(std::string* error);

/// A virtual device in SDL's joystick list (tests, and trying the controls without hardware).
class VirtualInputDevice final {
public:
    VirtualInputDevice() = default;
    ~VirtualInputDevice();
    VirtualInputDevice(const VirtualInputDevice&) = delete;
    VirtualInputDevice& operator=(const VirtualInputDevice&) = delete;

    /// A general joystick with SDL axes, buttons and hats.
    bool attach_joystick(const std::string& name, int axes, int buttons, int hats,
                         std::string* error);
    /// A standard pad, with or without its guide button.
    bool attach_pad(const std::string& name, bool has_guide, std::string* error);
    /// Removes it from the list; readings of it fail from now on.
    void detach();

    /// Joystick inputs: an SDL axis value -32768..32767, a button, a hat in SDL's bits (1 up,
    /// 2 right, 4 down, 8 left).
    void set_axis(int axis, std::int16_t value);
    void set_button(int button, bool down);
    void set_hat(int hat, std::uint8_t bits);
    /// Pad inputs by their pad bits (kPad*), sticks with SDL's sign (down positive) and
    /// triggers 0..32767.
    void set_pad_buttons(std::uint16_t pad_bits);
    void set_pad_axes(std::int16_t lx, std::int16_t ly, std::int16_t rx, std::int16_t ry,
                      std::int16_t left_trigger, std::int16_t right_trigger);

    /// Every pair of motor speeds SDL has handed the device (low, high), oldest first.
    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& rumbles() const { return rumbles_; }

private:
    bool attach(const std::string& name, bool pad, bool has_guide, int axes, int buttons, int hats,
                std::string* error);

    static int on_rumble(void* self, std::uint16_t low, std::uint16_t high);

    void* joystick_ = nullptr;  // SDL_Joystick
    std::vector<std::pair<std::uint16_t, std::uint16_t>> rumbles_;
    std::uint32_t button_mask_ = 0;
    bool subsystem_ = false;
};

}  // namespace platform
