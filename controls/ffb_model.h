#pragma once
// The modern force-feedback effects: a model of the wheel force computed from the player car's
// state. Its per-frame half (update, on the frame thread) compares each new car state with the
// one before and sets targets, kicks and pulses; its step (every 4 ms, on the force-feedback
// thread) smooths them and synthesises the force, the damper and the rumble amount.

#include "board/game_support.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct FfbSettings;
class InputDevices;

/// The model's 25 parameters: strengths as fractions of each effect's default, the engine's
/// pulse periods in ms, and the scales that divide the one-off effects' decay rates.
struct FfbParams {
    float gain = 1.0f;
    float aligning = 1.0f;
    float centering = 0.35f;
    float menu = 1.0f;
    float impact = 1.0f;
    float rough = 1.0f;
    float object = 1.0f;
    float standstill = 1.0f;
    float engine_ms_idle = 130.0f;
    float engine_ms_max = 60.0f;
    float kerb = 1.0f;
    float bump = 1.0f;
    float collision = 1.0f;
    float spin = 1.0f;
    float landing = 1.0f;
    float engine = 0.25f;
    float skid = 1.0f;
    float air = 1.0f;
    float understeer = 1.0f;
    float impact_scale = 1.0f;
    float kerb_scale = 1.0f;
    float bump_scale = 1.0f;
    float collision_scale = 1.0f;
    float object_scale = 1.0f;
    float landing_scale = 1.0f;
};
static_assert(sizeof(FfbParams) == 25 * sizeof(float));

/// The parameters the settings ask for (the section "ffb_modern"); gain is always 1.
FfbParams ffb_params(const FfbSettings& settings);

/// One timed vibration: a sine of decaying amplitude.
struct FfbPulse {
    float amplitude = 0.0f;
    float frequency = 25.0f;  ///< Hz
    float phase = 0.0f;
    float decay = 8.0f;  ///< per second
};

/// The effect model. Not thread-safe by itself: ModernFfb's mutex guards it.
class FfbModel final {
public:
    static FfbParams default_params() { return FfbParams{}; }

    /// Once per game frame: the car (a reset one outside a race), the game's own force -1..1 and
    /// the steering input -1..1.
    void update(const CarState& car, float game_force, float steer);
    /// Advances the model by dt seconds; the force -1..1.
    float step(float dt);
    void add_pulse(float amplitude, float frequency, float decay);

    FfbParams params;

    // Outputs of the last step.
    float damper = 0.0f;  ///< 0..1
    float rumble = 0.0f;  ///< 0..1
    float force_minus_game_force = 0.0f;

    // State, readable by tests.
    float speed_fraction() const { return s_; }
    float slip_angle() const { return slip_; }
    float aligning_target() const { return aligning_target_; }
    float spin_target() const { return spin_target_; }
    float spin_direction() const { return spin_dir_; }
    float kick() const { return kick_; }
    float kick_rate() const { return kick_rate_; }
    float push() const { return push_; }
    float tug() const { return tug_; }
    float sideways_target() const { return sideways_target_; }
    int repeat_count() const { return repeat_; }
    double engine_phase() const { return engine_phase_; }
    bool have_previous() const { return have_previous_; }
    bool rough_ground() const { return rough_; }
    const CarState& current() const { return current_; }
    const std::array<FfbPulse, 6>& pulses() const { return pulses_; }
    int next_pulse() const { return next_pulse_; }
    /// Sets the kick directly (the decay tests).
    void set_kick(float kick, float rate) {
        kick_ = kick;
        kick_rate_ = rate;
    }

private:
    void derive_events(const CarState& car, float phi, float r, float a);
    void third_game_events(const CarState& car, float r, float a);

    CarState current_, previous_;
    bool have_previous_ = false;
    int repeat_ = 0;

    float game_force_ = 0.0f, steer_input_ = 0.0f;
    float s_ = 0.0f;
    float aligning_target_ = 0.0f, aligning_smoothed_ = 0.0f;
    float slip_ = 0.0f, previous_slip_ = 0.0f;
    float kick_ = 0.0f, kick_rate_ = 12.0f;
    float spin_target_ = 0.0f, spin_smoothed_ = 0.0f, spin_dir_ = 0.0f;
    float push_ = 0.0f, push_rate_ = 16.0f;
    float tug_ = 0.0f, tug_rate_ = 10.0f;
    // Cooldowns in seconds.
    float bump_timer_ = 0.0f, third_bump_timer_ = 0.0f, third_skid_timer_ = 0.0f;
    float collision_timer_ = 0.0f, hit_timer_ = 0.0f, third_impact_timer_ = 0.0f;
    float tumble_smoothed_ = 0.0f;
    double tumble_phase_ = 0.0;
    float steer_smoothed_ = 0.0f;
    bool rough_ = false;
    float surface_amplitude_ = 0.0f, surface_frequency_ = 20.0f;
    double surface_phase_ = 0.0;
    float slide_amplitude_ = 0.0f;
    double slide_phase_ = 0.0;
    float engine_amplitude_ = 0.0f;
    double engine_phase_ = 0.0;
    float air_ = 0.0f;
    float sideways_target_ = 0.0f, sideways_smoothed_ = 0.0f;
    float third_skid_target_ = 0.0f, third_skid_smoothed_ = 0.0f;
    float pull_input_ = 0.0f, pull_term_ = 0.0f;
    float surface_c_ = 0.0f, surface_d_ = 0.0f;
    float alternating_sign_ = 1.0f;
    std::array<FfbPulse, 6> pulses_{};
    int next_pulse_ = 0;
};

/// The model with its mutex and its thread, owned by Controls from the first modern start on.
class ModernFfb final {
public:
    ModernFfb() = default;
    ~ModernFfb();
    ModernFfb(const ModernFfb&) = delete;
    ModernFfb& operator=(const ModernFfb&) = delete;

    /// Sets the running flag and starts the thread over the settings and devices; false with
    /// the system's reason when no thread starts (the flag is then clear).
    bool start(const FfbSettings* settings, InputDevices* devices, std::string* error);
    /// Clears the running flag and joins the thread; nothing when none runs.
    void stop();
    bool running() const { return running_.load(); }
    bool joinable() const { return thread_.joinable(); }

    /// One pass of the thread after dt seconds (at most 0.05 are used): the step under the
    /// mutex, then the damper and the force sent to the devices outside it.
    void pass(double dt, const FfbSettings& settings, InputDevices& devices);

    std::mutex mutex;  ///< guards model, direction_sign and rumble
    FfbModel model;
    /// +1 when the "invert" setting is on, -1 when off.
    float direction_sign = 1.0f;
    /// The model's rumble amount as the thread last published it.
    float rumble = 0.0f;

private:
    void run(const FfbSettings* settings, InputDevices* devices);

    std::thread thread_;
    std::atomic<bool> running_{false};
};
