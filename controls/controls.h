#pragma once
// The controls: the game controllers the program reads, the bindings of the 25 actions with the
// key names of the settings file, the per-frame mapping into the board's cabinet inputs, the
// launcher's bind capture and force feedback. The outputs server has its own header
// (controls/outputs.h).

#include "controls/ffb_model.h"
#include "platform/input_backend.h"
#include "settings/settings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CabinetInputs;
namespace platform {
class Window;
}

// ---------------------------------------------------------------------------------------------
// Input devices

/// One reading of one device.
struct DeviceState {
    std::vector<float> axes;            ///< one per axis name, -1..1
    std::vector<std::uint8_t> buttons;  ///< one per button, 0 or 1
    std::int32_t hat = -1;  ///< hundredths of a degree clockwise from up, -1 centred or absent
};

/// One game controller of the list.
struct InputDevice {
    /// The name shown and stored in bindings; unique except for the pads, all named "XInput".
    std::string display_name;
    /// The trimmed product name ("device" when nothing remains); empty for a pad.
    std::string product_name;
    std::uint32_t is_xinput = 0;  ///< 1 for a standard pad
    /// The pad's user index 0..3; for a joystick its position in the list.
    std::int32_t index = 0;
    bool has_motor = false;  ///< can produce forces (pads: rumble)
    std::vector<std::string> axis_names;
    std::int32_t button_count = 0;  ///< at most 128; pads 11
    bool has_pov = false;
    /// Other joysticks of the list with the same product name (any case).
    std::int32_t same_product_count = 0;
    int handle = -1;  ///< the backend's handle, -1 for a pad
    /// By axis id 1..10: present, raw range, position in axis_names.
    std::array<std::uint8_t, 12> axis_present{};
    std::array<std::int32_t, 12> axis_min{};
    std::array<std::int32_t, 12> axis_max{};
    std::array<std::int32_t, 12> axis_slot{};
    std::uint32_t ffb_axis = 0;  ///< object type word of the first force actuator axis, 0 none

    /// Position of the axis name (any case) in axis_names, -1 when absent.
    int axis_index(const std::string& name) const;
};

/// The name of joystick axis id 1..10 ("x" .. "extra1"), "none" for 0, null for others.
const char* axis_id_name(int id);

/// Every attached joystick (wheels, pedals, shifters) and then every connected pad, each with a
/// unique name the settings refer to it by. One for the whole run, on the main thread.
class InputDevices final {
public:
    /// The system's devices: the backend starts at the first init.
    InputDevices();
    /// Devices of the given backend (tests' scripted devices).
    explicit InputDevices(std::unique_ptr<platform::InputBackend> backend);
    ~InputDevices();
    InputDevices(const InputDevices&) = delete;
    InputDevices& operator=(const InputDevices&) = delete;

    /// Keeps the ignore list and the flag, starts the backend the first time (a failure leaves
    /// only the keyboard unread and no devices), then refresh(). Always true.
    bool init(const std::string& ignore_list, bool allow_duplicates);
    /// Rebuilds the whole list; stops force feedback first.
    void refresh();
    /// Stops force feedback, closes every device and empties the list; init may follow.
    void release();

    /// One reading of device `index` into `state` (reset first for a valid index).
    bool poll(int index, DeviceState* state);
    int count() const { return int(devices_.size()); }
    /// The caller keeps the index within 0..count()-1.
    const InputDevice& device(int index) const { return devices_[std::size_t(index)]; }
    /// First device whose display name, else first whose product name is `name` (any case).
    int find(const std::string& name) const;
    /// First device with that display name; else the first of that product name that has the
    /// axis; else find(device).
    int find_with_axis(const std::string& device, const std::string& axis) const;
    /// Two joysticks of one product (a non-empty name, any case).
    bool same_hardware(int a, int b) const;

    /// The key with this virtual-key code is held now.
    bool key_down(int virtual_key);

    // Force feedback: a constant force and a damper on one wheel, the pads' rumble, and the
    // launcher's test pulse. The effects may be driven from the force-feedback thread as well
    // as the frame thread: one lock covers them and their bookkeeping, and a send after they
    // are released does nothing.

    /// Takes the wheel, turns its own centring off and creates the effects on it (stopping
    /// what ran before); false with the reason when it cannot.
    bool start_ffb(int device, const std::string& axis_name, int gain, std::string* error);
    /// Releases the effects and gives the wheel back; a running test pulse ends with it, a pad's
    /// with both its motors at 0.
    void stop_ffb();
    /// The constant force -1..1, sent when it changed.
    void set_constant_force(float f);
    /// The damper 0..1, sent in steps of 0.02 or when it drops to 0.
    void set_damper(float d);
    /// Both rumble motors of every pad, 0..1 each, sent when the pair changed.
    void set_rumble(float low, float high);
    /// Both rumble motors of every pad to 0, sent whatever was sent before.
    void stop_rumble();
    /// Starts an 850 ms test pulse on the device; tick() runs it.
    bool test_pulse(int device);
    /// Once a frame while a test pulse runs.
    void tick();
    /// A constant-force effect exists.
    bool ffb_ready() const;
    int ffb_device() const;

    /// Why the system's devices could not be read, empty when they can.
    const std::string& backend_error() const { return backend_error_; }
    const std::string& ignore_list() const { return ignore_list_; }
    bool allow_duplicates() const { return allow_duplicates_; }

private:
    void close_devices();
    void add_device(int list_index, const platform::JoystickInfo& info);
    void name_devices();

    // With ffb_mutex_ held.
    bool start_ffb_locked(int device, const std::string& axis_name, int gain, std::string* error);
    void stop_ffb_locked();
    void end_pad_pulse_locked();
    void set_constant_force_locked(float f);

    std::unique_ptr<platform::InputBackend> backend_;
    bool backend_tried_ = false;
    std::string backend_error_;
    std::vector<InputDevice> devices_;
    std::string ignore_list_;
    bool allow_duplicates_ = false;  // kept; nothing reads it yet

    // Force-feedback state, under ffb_mutex_.
    mutable std::mutex ffb_mutex_;
    int ffb_device_ = -1;
    int constant_force_ = -1;  // the backend's effect numbers, -1 none
    int damper_ = -1;
    platform::ForceAxis effect_axis_;
    float last_constant_force_ = 2.0f;  // no force takes it, so the first is always sent
    float last_damper_ = -1.0f;
    float last_rumble_low_ = -1.0f, last_rumble_high_ = -1.0f;
    int test_device_ = -1;
    std::uint64_t test_end_ = 0, test_next_flip_ = 0;  // clock counter
    float test_sign_ = 1.0f;
    bool taken_for_test_ = false;  // force feedback was started for the test alone
};

/// Same length and the same bytes after lower-casing each.
bool equals_nocase(const std::string& a, const std::string& b);
/// The product name holds an entry of the comma-separated list (entries trimmed, empty ones
/// skipped), compared in any case.
bool is_ignored(const std::string& product_name, const std::string& ignore_list);
/// Without leading and trailing blanks and tabs.
std::string trim_blanks(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Key names and bindings

struct KeyName {
    const char* name;     ///< the settings' name ("A", "F1", "LCONTROL", "0_PAD", ...)
    int code;             ///< Windows virtual-key code, the key id everywhere
    const char* display;  ///< the launcher's text
};

/// The 95 keys in search order: letters, digits, F-keys, named keys.
const std::vector<KeyName>& key_table();
/// The code of a key name (any case, "KEYCODE_" prefix allowed); 0 for none or unknown.
int key_code(const std::string& name);
/// The display text of a key name; "-" when unbound; an unknown name as given.
std::string key_display_name(const std::string& name);

/// "device | input": both parts trimmed and non-empty.
bool split_binding(const std::string& text, std::string* device, std::string* input);
/// 0, 9000, 18000, 27000 for "pov up", "pov right", "pov down", "pov left" (any case), else -1.
int pov_direction(const std::string& input);
/// The launcher's text of a controller binding.
std::string pad_binding_text(const std::string& text);
/// The launcher's text of an axis binding.
std::string axis_binding_text(const AxisBinding& binding);

/// The keyboard analog model's running value of one control.
struct KeyAnalogState {
    float value = 0.0f;
    bool moving = false;
};

/// One frame of the keyboard analog model: -1..1 when `is_signed`, else 0..1.
float key_analog_step(KeyAnalogState& state, const KeyAnalog& k, int x, bool minus, bool plus,
                      bool is_signed);

struct MenuNav {
    bool up = false, down = false, left = false, right = false, accept = false, back = false;
};

/// The controls of the running program: one per run, on the main thread.
class Controls final {
public:
    Controls(Settings* settings, InputDevices* devices);
    /// Stops the force-feedback thread first.
    ~Controls();
    Controls(const Controls&) = delete;
    Controls& operator=(const Controls&) = delete;

    /// Reads every device and the keyboard and writes the board's record for this frame.
    void map_inputs(CabinetInputs* out, bool window_in_front);
    /// Whether the action is down now (recorded in the frame's pressed list when it is).
    bool poll_action(const std::string& name, bool window_in_front);
    /// The action was down in the last mapping.
    bool was_pressed(const std::string& name) const;
    /// The controller binding text is held on some matching device.
    bool pad_binding_down(const std::string& text) const;
    /// The bound axis' value -1..1 as read in the last mapping; 0 and `found` false when the
    /// binding, its device or its axis is absent, or the device did not answer that reading.
    float read_axis(const AxisBinding& binding, bool* found) const;
    /// Launcher navigation from the last mapping.
    MenuNav menu_nav() const;
    /// A device of that name is attached.
    bool has_device(const std::string& name) const;

    // Bind capture: a baseline when the dialog opens, then one capture per frame.
    void capture_baseline();
    /// The first newly pressed key's name in table order, empty for none (never Backspace or
    /// Escape).
    std::string capture_key();
    /// A newly pressed button or hat direction as binding and description texts.
    bool capture_button(std::string* binding, std::string* description);
    /// The axis moved furthest (over 0.45) from its baseline; kind 0 steering, else a pedal.
    bool capture_axis(int kind, bool toward_left, AxisBinding* out, float* value);

    // Force feedback.

    /// Device indices in the order force feedback tries them.
    std::vector<int> ffb_candidates() const;
    /// The first candidate with a motor, -1 when none.
    int ffb_device() const;
    /// (Re)starts force feedback and returns the status text, also kept in ffb_status(). The
    /// window would set the wheel's cooperative level elsewhere; here none is needed.
    std::string start_ffb(platform::Window* window = nullptr);
    /// Stops the thread and the effects and the pads' rumble.
    void stop_ffb();
    /// Clears the model thread's running flag and joins it (nothing when none runs).
    void stop_ffb_thread();
    /// Once a game frame, after the board's frame: the game's wheel-motor byte (0 in attract
    /// mode), the car or none, and whether the second game runs.
    void update_ffb(std::int8_t force, const CarState* car, bool second_game);
    /// Finds which way a positive force turns the bound wheel; false with the reason.
    bool detect_direction(platform::Window* window, bool* invert, std::string* message);
    /// The status text of the last start; "off" before the first.
    const std::string& ffb_status() const { return ffb_status_; }
    /// The modern effects, null before the first modern start.
    ModernFfb* modern_ffb() { return modern_.get(); }

    const std::vector<DeviceState>& states() const { return states_; }
    const std::vector<std::string>& pressed() const { return pressed_; }
    float steer() const { return steer_; }
    float accel() const { return accel_; }
    float brake() const { return brake_; }
    int gear() const { return gear_; }

private:
    void update_gear(bool window_in_front);
    float steering_from_devices() const;
    float pedal_from_devices(const AxisBinding& binding, const char* trigger) const;
    const DeviceState* baseline_of(int device) const;
    bool read_fresh(int device, DeviceState* state);

    Settings* settings_;
    InputDevices* devices_;
    std::vector<DeviceState> states_;
    std::vector<std::uint8_t> state_ok_;  // the reading of states_[i] succeeded
    std::vector<std::string> pressed_;

    KeyAnalogState steer_key_, accel_key_, brake_key_;
    int gear_ = 0;
    int shifter_type_ = 0;  // the shifter setting the gear belongs to
    // Down in the previous frame: gear1..gear4, neutral, shift_up, shift_down.
    std::array<bool, 7> gear_actions_before_{};
    float steer_ = 0.0f, accel_ = 0.0f, brake_ = 0.0f;

    std::vector<DeviceState> baseline_;
    std::vector<std::uint8_t> baseline_ok_;
    std::array<std::uint8_t, 256> capture_keys_down_{};  // per virtual-key code, at the last call

    int ffb_device_ = -1;  // the device force feedback runs on
    std::string ffb_status_ = "off";
    std::unique_ptr<ModernFfb> modern_;
};
