// The modern effect model: the per-frame events from the car state, the 4 ms step that
// synthesises the force, and the thread that sends it.

#include "controls/controls.h"
#include "platform/platform.h"
#include "platform/thread.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns the car's state into a wheel force in two halves that meet in FfbModel's fields. update()
// compares each new state with the stored one and leaves behind targets, fading kicks and
// vibration pulses; step() eases towards the targets, fades the rest and sums it all into one
// force, a damper and a rumble amount. ModernFfb::run() measures the time between passes, and
// pass() takes the step under the mutex and then sends the results. The model locks nothing
// itself, so once the thread runs, update() and changes to params need ModernFfb::mutex held.
constexpr float kTwoPi = 6.28318530718f;
constexpr double kTwoPiD = 6.283185307179586;
// The per-frame timers count the board's frames, 58 a second.
constexpr float kFrameSeconds = 1.0f / 58.0f;
// The thread's pass; a stalled thread does not jump the smoothing by more than this.
constexpr double kPassMs = 4.0;
constexpr double kLongestStep = 0.05;

// A NaN comes out as NaN, because both comparisons with it are false; InputDevices turns such a
// value into 0 before sending it.
float clampf(float x, float lo, float hi) {
    return std::min(std::max(x, lo), hi);
}

// +1 above 0, else -1.
float sgn(float x) {
    return x > 0.0f ? 1.0f : -1.0f;
}

// The angle in -pi..pi. Game RAM can hold any sum, even a huge or infinite one: subtracting 2pi
// in a loop would change nothing there, so the remainder is taken instead, and a sum that is no
// number gives 0.
float wrap(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return std::remainder(x, kTwoPi);
}

bool is_kerb_edge(std::uint32_t surface) {
    return surface == 768 || surface == 816;
}

// Whether the game advanced: a paused or repeated frame leaves all of these as they were.
bool same_frame(const CarState& a, const CarState& b) {
    // The comparison is exact on purpose: these are copies of the same game values, so a repeated
    // frame matches to the bit and the smallest real change counts as a new frame.
    return a.speed == b.speed && a.heading == b.heading && a.travel_angle == b.travel_angle &&
           a.wheel_a[1] == b.wheel_a[1] &&
           std::equal(std::begin(a.event_counters), std::end(a.event_counters),
                      std::begin(b.event_counters)) &&
           a.spinning == b.spinning && a.hit_count == b.hit_count && a.wrecked == b.wrecked;
}

float strength(int percent) {
    return float(percent) / 100.0f;
}

// Gives the factor by which a one-off effect's decay rate is divided. With a default of 290 ms, a
// setting of 580 gives 2, so a rate of 8 per second becomes 4 and the effect lasts twice as long.
// Settings outside 30 to 1500 ms are clamped, which also keeps the divisor above zero.
float duration_scale(int ms, float default_ms) {
    return float(std::clamp(ms, 30, 1500)) / default_ms;
}

}  // namespace

FfbParams ffb_params(const FfbSettings& f) {
    FfbParams p;
    p.gain = 1.0f;
    p.aligning = strength(f.aligning);
    p.centering = strength(f.centering);
    p.menu = strength(f.menu);
    p.impact = strength(f.impact);
    p.rough = strength(f.offroad);
    p.object = strength(f.object);
    p.standstill = strength(f.standstill);
    p.engine_ms_idle = float(f.engine_ms_idle);
    p.engine_ms_max = float(f.engine_ms_max);
    p.kerb = strength(f.kerb);
    p.bump = strength(f.bump);
    p.collision = strength(f.collision);
    p.spin = strength(f.spin);
    p.landing = strength(f.landing);
    p.engine = strength(f.engine);
    p.skid = strength(f.skid);
    p.air = strength(f.air);
    p.understeer = strength(f.understeer);
    p.impact_scale = duration_scale(f.impact_ms, 290.0f);
    p.kerb_scale = duration_scale(f.kerb_ms, 255.0f);
    p.bump_scale = duration_scale(f.bump_ms, 190.0f);
    p.collision_scale = duration_scale(f.collision_ms, 190.0f);
    p.object_scale = duration_scale(f.object_ms, 190.0f);
    p.landing_scale = duration_scale(f.landing_ms, 330.0f);
    return p;
}

// ---------------------------------------------------------------------------------------------
// The per-frame update

void FfbModel::add_pulse(float amplitude, float frequency, float decay) {
    // Pulses too weak to feel are dropped here so that they don't use up one of the six slots.
    if (amplitude < 0.01f) return;
    // The slots form a ring: a seventh pulse overwrites the oldest one even if it is still
    // sounding.
    FfbPulse& p = pulses_[std::size_t(next_pulse_)];
    next_pulse_ = (next_pulse_ + 1) % int(pulses_.size());
    p.amplitude = std::min(amplitude, 1.0f);
    // Slower cars get slower vibrations, from 55% of the nominal frequency at rest to 100% at s_ =
    // 1. At s_ = 0.5 a 20 Hz pulse runs at 0.775 * 20 = 15.5 Hz. The value is fixed when the pulse
    // starts.
    p.frequency = (0.45f * std::min(s_, 1.0f) + 0.55f) * frequency;
    p.phase = 0.0f;
    p.decay = decay;
}

void FfbModel::update(const CarState& car, float game_force, float steer) {
    game_force_ = game_force;
    steer_input_ = steer;
    // Without a valid car the stored state is forgotten, so the first valid frame afterwards is
    // just recorded and not compared with a state from before the gap, which would set off false
    // hits and bumps.
    if (!car.valid) {
        have_previous_ = false;
        current_ = CarState{};
        current_.second_game = car.second_game;
        s_ = aligning_target_ = slip_ = previous_slip_ = 0.0f;
        repeat_ = 0;
        return;
    }
    repeat_ += 1;
    // These cooldowns run on repeated frames too, so they have to be counted down before the early
    // return below. third_impact_timer_ is missing here because step() counts it down in real
    // time.
    for (float* t :
         {&bump_timer_, &third_skid_timer_, &third_bump_timer_, &collision_timer_, &hit_timer_})
        *t -= kFrameSeconds;
    if (have_previous_ && same_frame(car, previous_)) return;

    // repeat_ is the number of updates since the last distinct frame, this one included. The
    // factor r brings a change to a common rate of two updates per game frame: a wheel movement of
    // 10 counts as 20 after one update, 10 after two and 5 after four or more.
    const int n = std::clamp(repeat_, 1, 4);
    repeat_ = 0;
    const float r = 2.0f / float(n);
    current_ = car;
    s_ = clampf(car.speed / 290.0f, 0.0f, 1.2f);
    // The speed weight of most events: 0.15 at rest, 0.575 at speed 145 (s_ = 0.5) and 1 from
    // speed 290 up.
    const float a = std::min(s_, 1.0f) * 0.85f + 0.15f;

    // Below speed 4 the slip is held at 0, since the direction of travel of a nearly standing car
    // says little about how it slides.
    const float phi =
        car.speed < 4.0f ? 0.0f : -wrap(car.heading + car.steer_angle - car.travel_angle);
    slip_ = phi;

    const float abs_phi = std::fabs(phi);
    // Full strength up to 0.5 rad of slip, then falling by half per radian: 0.75 at 1.0 rad, and
    // no lower than 0.55, which is reached at 1.4 rad.
    const float falloff = abs_phi <= 0.5f ? 1.0f : std::max(1.0f - (abs_phi - 0.5f) * 0.5f, 0.55f);
    const float u = clampf((car.slide - 0.35f) / 0.65f, 0.0f, 1.0f);
    const float v = clampf(car.speed / 170.0f, 0.0f, 1.0f);
    const float sign_phi = phi >= 0.0f ? 1.0f : -1.0f;
    // The force works against the sign of the slip and saturates quickly. With phi = 0.22, speed
    // 170 or more, slide below 0.35 and full strength, it is -tanh(1) * 0.6, about -0.46. Sliding
    // takes away up to 55% of it through params.understeer.
    aligning_target_ = -sign_phi * tanhf(abs_phi / 0.22f) * falloff *
                       (1.0f - 0.55f * u * params.understeer) * (0.88f * v + 0.12f) * 0.6f *
                       params.aligning;

    if (car.spinning) {
        // A spin rate near zero keeps the last direction, so the force doesn't flicker between the
        // sides as the rate passes through 0. A spin that starts that slowly has direction 0, and
        // so no force, until the rate grows.
        if (std::fabs(car.spin_rate) > 0.004f) spin_dir_ = car.spin_rate >= 0.0f ? 1.0f : -1.0f;
    } else {
        spin_dir_ = 0.0f;
    }
    spin_target_ =
        std::min(std::fabs(car.spin_rate) * 4.5f + 0.35f, 0.85f) * spin_dir_ * params.spin;
    // step() goes on smoothing towards these targets, so setting them to 0 fades the forces out
    // instead of cutting them. It has to come after both targets are computed above.
    if (car.spinning || car.wrecked) aligning_target_ = 0.0f;
    if (car.wrecked) spin_target_ = 0.0f;

    // Surface values of 767 and below leave the flag as it was.
    if (car.surface > 767) rough_ = !is_kerb_edge(car.surface);
    if (!car.third_game || !car.third_flag) third_skid_target_ = 0.0f;
    // A negative surface_amplitude means the car state carries no surface table values, so there
    // is no pull; step() makes the same test.
    pull_input_ = car.surface_amplitude >= 0.0f ? car.surface_d_diff : 0.0f;

    // The events read previous_ and previous_slip_, so both are replaced only after this call. The
    // first valid frame has nothing to compare with and just fills them.
    if (have_previous_) derive_events(car, phi, r, a);

    previous_ = current_;
    previous_slip_ = phi;
    have_previous_ = true;
}

namespace {

// One event counter and what its change sets off.
struct CounterEvent {
    // Index into CarState::event_counters.
    int counter;
    bool collision;  // scaled by the collision strength, else the roadside objects'
    // push and pulse are fractions before the strength setting and speed weight are applied;
    // frequency is in Hz and decay per second, later divided by the duration scale.
    float push, pulse, frequency, decay;
};

// In the order they are handled; counter 2, the wall, comes last and has a cooldown.
constexpr CounterEvent kCounterEvents[] = {
    {3, false, 0.8f, 0.65f, 11.0f, 12.0f},
    {4, true, 0.8f, 0.65f, 12.0f, 11.0f},
    {1, false, 0.7f, 0.52f, 14.0f, 15.0f},
    {0, false, 0.26f, 0.3f, 18.0f, 16.0f},
};
constexpr CounterEvent kWallEvent = {2, true, 0.65f, 0.45f, 12.0f, 14.0f};

}  // namespace

// Compares car with previous_ and starts the one-off effects. kick_ and tug_ are single values
// that a later event in the same call may replace, while push_ adds up and pulses take slots in
// the ring, so the order of the blocks matters.
void FfbModel::derive_events(const CarState& car, float phi, float r, float a) {
    const CarState& prev = previous_;
    const FfbParams& p = params;

    // Impact kick: the slip angle jumped.
    const float d = wrap(phi - previous_slip_);
    // The threshold uses the change scaled by r, while the size uses the raw change. With d = 0.1
    // and r = 1 the kick is (0.1 - 0.04) * 3 = 0.18 before the speed weight and strength; the cap
    // of 0.9 is reached at d = 0.34. Spins are left out on both frames, because there the slip
    // angle swings by itself.
    if (std::fabs(d) * r > 0.06f && car.speed > 15.0f && !car.spinning && !prev.spinning) {
        kick_ = (d > 0.0f ? -1.0f : 1.0f) * std::min((std::fabs(d) - 0.04f) * 3.0f, 0.9f) * a *
                p.impact;
        kick_rate_ = 8.0f / p.impact_scale;
    }

    // Kerb tug: from a kerb edge onto other ground.
    if (prev.surface > 767 && car.surface > 767 && is_kerb_edge(prev.surface) &&
        !is_kerb_edge(car.surface)) {
        tug_ = (car.side_sign < 0.0f ? 1.0f : -1.0f) * p.kerb * 0.32f * a;
        tug_rate_ = 9.0f / p.kerb_scale;
    }

    // Another car hit this one.
    const bool hit = car.hit_count != prev.hit_count;
    if (hit && hit_timer_ <= 0.0f) {
        // A closing speed of 30 gives 0.5 * 0.5 + 0.35 = 0.6, and 60 or more gives 0.85, each
        // times the collision strength.
        const float h = (clampf(car.hit_closing / 60.0f, 0.0f, 1.0f) * 0.5f + 0.35f) * p.collision;
        add_pulse(0.8f * h, 13.0f, 9.0f / p.collision_scale);
        if (car.hit_along < -0.4f) add_pulse(0.7f * h, 7.0f, 6.0f / p.collision_scale);
        if (!car.spinning && std::fabs(car.hit_turn) > 0.0005f) {
            kick_ = (std::min(1.5f * car.hit_across, 1.0f) * 0.55f + 0.25f) * sgn(car.hit_turn) * h;
            kick_rate_ = 8.0f / p.collision_scale;
        }
        // At 58 updates a second this blocks further hits for seven updates.
        hit_timer_ = 0.12f;
    }

    if (car.impact_word > prev.impact_word && !hit)
        add_pulse((std::min(float(car.impact_word), 10.0f) * 0.04f + 0.08f) * p.bump * a, 28.0f,
                  9.0f / p.bump_scale);

    // Wheel bumps.
    float m = 0.0f;
    // The largest change among entries 1 to 4; entry 0 is not read.
    for (int k = 1; k <= 4; ++k) m = std::max(m, std::fabs(car.wheel_a[k] - prev.wheel_a[k]) * r);
    if (m > 6.0f && !car.front_off && !car.rear_off && bump_timer_ <= 0.0f && !car.wrecked) {
        add_pulse(std::min(m / 80.0f, 0.35f) * p.bump * a, 34.0f, 12.0f / p.bump_scale);
        bump_timer_ = 0.15f;
    }

    // Roadside objects and walls.
    const float side = car.side_sign < 0.0f ? 1.0f : -1.0f;
    // Pushes add up when several counters change in one frame, and step() limits the sum to 0.7 on
    // output. The decay rate isn't summed: the last event handled sets it.
    const auto counter_event = [&](const CounterEvent& e) {
        const float k = e.collision ? p.collision : p.object;
        const float scale = e.collision ? p.collision_scale : p.object_scale;
        push_ += k * side * e.push * a;
        push_rate_ = 16.0f / scale;
        add_pulse(e.pulse * k * a, e.frequency, e.decay / scale);
    };
    // Tests for any difference instead of an increase, so a counter that wraps or is reset counts
    // as an event as well.
    const auto changed = [&](int c) { return car.event_counters[c] != prev.event_counters[c]; };
    for (const CounterEvent& e : kCounterEvents)
        if (changed(e.counter)) counter_event(e);
    bool wall = false;
    // A change during the cooldown is dropped and leaves wall false, so the deceleration thump
    // below can still answer it.
    if (changed(kWallEvent.counter) && collision_timer_ <= 0.0f) {
        counter_event(kWallEvent);
        collision_timer_ = 0.3f;
        wall = true;
    }

    if (!car.third_game) {
        sideways_target_ = 0.0f;
        if (!car.front_off && !car.spinning && !car.wrecked && !prev.front_off) {
            const float q =
                clampf(((car.wheel_b[2] - prev.wheel_b[2]) - (car.wheel_b[1] - prev.wheel_b[1])) *
                           r * 0.25f,
                       -1.0f, 1.0f);
            sideways_target_ =
                clampf(p.bump * 1.5f * q * (std::min(s_, 1.0f) * 0.7f + 0.3f), -0.5f, 0.5f);
        }
    } else {
        third_game_events(car, r, a);
    }

    // Deceleration thump: the car lost speed without another event to show for it.
    const float dv = prev.speed - car.speed;
    // Counter 2 is left out on purpose: the wall flag stands for it, and is set only if the wall
    // event was really played.
    const bool objects_unchanged = !changed(0) && !changed(1) && !changed(3) && !changed(4) && !hit;
    if (dv * r > 5.0f && (car.impact_word > 0 || car.spinning || dv * r > 10.0f) &&
        objects_unchanged && !wall)
        add_pulse(std::min(dv / 50.0f + 0.2f, 0.6f) * p.collision, 14.0f,
                  14.0f / p.collision_scale);

    // Restarting the phase at 0 makes each tumble begin with a push to the positive side.
    if (car.wrecked && !prev.wrecked) {
        add_pulse(0.8f * p.collision, 12.0f, 8.0f / p.collision_scale);
        tumble_phase_ = 0.0;
    } else if (!car.wrecked && prev.wrecked) {
        add_pulse(0.9f * p.landing, 16.0f, 6.0f / p.landing_scale);
    }

    // Comes late so that the start of a spin replaces a kick set earlier in this frame. spin_dir_
    // was already brought up to date by update().
    if (car.spinning && !prev.spinning && spin_dir_ != 0.0f) {
        kick_rate_ = 10.0f;
        kick_ = spin_dir_ * 0.35f * p.spin;
    }

    if ((prev.front_off || prev.rear_off) && !car.front_off && !car.rear_off)
        add_pulse((0.5f * s_ + 0.35f) * p.landing, 20.0f, 7.0f / p.landing_scale);
}

// The third game's counterpart of the sideways block in derive_events(), with its own bumps,
// impacts and skids. It shares hit_timer_ with the car-to-car hit, so a hit played just before in
// the same frame silences the impact here.
void FfbModel::third_game_events(const CarState& car, float r, float a) {
    const CarState& prev = previous_;
    const FfbParams& p = params;
    sideways_target_ = 0.0f;
    const float dl = (car.wheel_b[1] - prev.wheel_b[1]) * r;
    const float dr = (car.wheel_b[2] - prev.wheel_b[2]) * r;
    const float m = std::max(std::fabs(dl), std::fabs(dr));

    // One fifth comes from the standing difference of entries 1 and 2, four fifths from how fast
    // it changes. A difference of 13 with a change of 4.5 gives 0.1 + 0.4 = 0.5; at rest and full
    // strength that is 0.5 * 2.5 * 0.3 = 0.375.
    if (!(car.front_off && car.rear_off) && !car.wrecked)
        sideways_target_ =
            clampf((clampf((car.wheel_b[2] - car.wheel_b[1]) / 26.0f, -1.0f, 1.0f) * 0.2f +
                    clampf((dr - dl) / 9.0f, -1.0f, 1.0f) * 0.8f) *
                       p.bump * 2.5f * (std::min(s_, 1.0f) * 0.7f + 0.3f),
                   -0.85f, 0.85f);

    // Entries 3 and 4 get a turn only while 1 and 2 are quiet. Both cases share one cooldown, so
    // while it runs neither starts a bump.
    if (m <= 2.2f || third_bump_timer_ > 0.0f) {
        const float b = std::max(std::fabs(car.wheel_b[3] - prev.wheel_b[3]),
                                 std::fabs(car.wheel_b[4] - prev.wheel_b[4])) *
                        r;
        if (b > 4.0f && third_bump_timer_ <= 0.0f) {
            add_pulse(clampf(b / 30.0f, 0.1f, 0.5f) * p.bump * a, 26.0f, 12.0f / p.bump_scale);
            third_bump_timer_ = 0.07f;
        }
    } else {
        float x = std::fabs(dl) - std::fabs(dr);
        // When both sides move about equally there is no side to kick towards, so successive bumps
        // alternate and don't pull the wheel one way.
        if (std::fabs(x) < 0.6f) {
            alternating_sign_ = -alternating_sign_;
            x = alternating_sign_;
        }
        const float amp = std::min(2.0f * p.bump * clampf(m / 12.0f, 0.18f, 0.85f) * a, 0.9f);
        // A stronger kick that is still fading is left alone; the pulse below is added in either
        // case.
        if (std::fabs(kick_) < amp) {
            kick_ = sgn(x) * amp;
            kick_rate_ = 13.0f / p.bump_scale;
        }
        add_pulse(0.6f * amp, 22.0f, 11.0f / p.bump_scale);
        third_bump_timer_ = 0.07f;
    }

    const float v = car.third_a, w = car.third_b;
    const float side2 = v > 0.0f ? -1.0f : 1.0f;
    // Both tests ask for a large value that has also just grown, so a steady high value fires once
    // and not on every frame.
    const bool swerve = std::fabs(v) > 3.5f && std::fabs(v) - std::fabs(prev.third_a) > 2.0f;
    const bool crash = w < -3.5f && w - prev.third_b < -2.5f;
    if ((swerve || crash) && hit_timer_ <= 0.0f) {
        // For a swerve with v = 6 alone, q is 0.2, then 0.55 * 0.2 + 0.45 = 0.56, and amp is 0.896
        // at full strength.
        float q = std::max(crash ? -w / 10.0f : 0.0f, std::fabs(v) / 30.0f);
        q = clampf(0.55f * q + 0.45f, 0.0f, 1.0f);
        const float amp = std::min(1.6f * p.collision * q, 0.95f);
        add_pulse(0.5f * amp, 16.0f, 10.0f / p.collision_scale);
        // With hardly any sideways part there is no direction for a kick, so a second, slower
        // pulse takes its place.
        if (std::fabs(v) > 2.0f) {
            kick_ = side2 * amp;
            kick_rate_ = 4.0f / p.collision_scale;
        } else {
            add_pulse(0.5f * amp, 9.0f, 7.0f / p.collision_scale);
        }
        // For this long step() cuts the sideways force and the surface vibration to a fifth, so
        // that the impact stands out.
        third_impact_timer_ = 0.33f;
        hit_timer_ = 0.18f;
    }

    third_skid_target_ = 0.0f;
    if (car.third_flag && std::fabs(v) > 3.0f) {
        third_skid_target_ = p.collision * side2 * clampf(std::fabs(v) / 45.0f, 0.08f, 0.4f);
        // The target holds a steady sideways force for as long as the skid lasts, while this
        // cooldown spaces out the pulses that roughen it.
        if (third_skid_timer_ <= 0.0f) {
            add_pulse(p.collision * clampf(std::fabs(v) / 80.0f + 0.1f, 0.0f, 0.35f) * a, 31.0f,
                      16.0f);
            third_skid_timer_ = 0.09f;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The step

float FfbModel::step(float dt) {
    const FfbParams& p = params;
    const float g = p.gain;
    const float s = s_;
    const CarState& car = current_;
    // Exponential smoothing, which gives the same curve whatever the step length. With dt = 0.004
    // and tau = 0.012 a step closes 1 - exp(-1/3), about 28%, of the gap.
    const auto smooth = [dt](float& x, float target, float tau) {
        x += (1.0f - std::exp(-dt / tau)) * (target - x);
    };
    const auto decay = [dt](float& x, float rate) { x *= std::exp(-rate * dt); };

    float force = 0.0f;
    float R = 0.0f;
    // Clears what is left of the last drive so that it can't leak into the next one. The steering
    // filter jumps to the current input instead, so it starts without a lag.
    if (!car.valid) {
        steer_smoothed_ = steer_input_;
        for (float* x : {&air_,
                         &slide_amplitude_,
                         &engine_amplitude_,
                         &surface_amplitude_,
                         &aligning_smoothed_,
                         &damper,
                         &tumble_smoothed_,
                         &spin_dir_,
                         &push_,
                         &kick_,
                         &tug_,
                         &sideways_target_,
                         &sideways_smoothed_,
                         &surface_c_,
                         &surface_d_,
                         &pull_input_,
                         &pull_term_,
                         &third_skid_target_,
                         &third_skid_smoothed_,
                         &spin_target_,
                         &spin_smoothed_})
            *x = 0.0f;
        for (FfbPulse& pulse : pulses_) pulse.amplitude = 0.0f;
        force = game_force_ * p.menu;
    } else {
        smooth(aligning_smoothed_, aligning_target_, 0.012f);
        smooth(steer_smoothed_, steer_input_, 0.03f);

        const float st = clampf(car.speed / 40.0f, 0.0f, 1.0f);
        const float v = clampf(car.speed / 170.0f, 0.0f, 1.0f);
        // Damping for a standing car: 0.55 at rest with full strength, falling to 0 at speed 40.
        const float damper_base = clampf((1.0f - st) * 0.55f * p.standstill, 0.0f, 1.0f);
        const float centring = -(0.3f * v + 0.04f) * steer_input_ * p.centering -
                               0.16f * (1.0f - st) * p.standstill * steer_smoothed_;

        if (car.front_off)
            smooth(air_, 1.0f, 0.08f);
        else
            smooth(air_, 0.0f, 0.03f);
        // At most 0.9, so a tenth of the aligning and centring force remains even with the front
        // wheels off the ground.
        const float L = std::min(std::min(p.air, 1.0f) * air_, 0.9f);

        float base = aligning_smoothed_ + centring;
        if (!car.wrecked) {
            base = base * g * (1.0f - L);
        } else {
            base = 0.0f;
            tumble_phase_ += 21.362830044410593 * double(dt);  // 3.4 turns a second
        }
        // A square wave: the sign of the sine swaps the push between 0.8 and -0.8 about every
        // 0.147 s, and the smoothing below rounds its edges.
        const float tumble_target =
            car.wrecked ? (std::sin(tumble_phase_) < 0.0 ? -0.8f : 0.8f) * p.spin : 0.0f;
        smooth(tumble_smoothed_, tumble_target, 0.022f);

        decay(kick_, kick_rate_);
        // An exponential decay doesn't reach 0 by itself, so the small remainder is cut off here.
        if (std::fabs(kick_) < 0.002f) kick_ = 0.0f;
        const float kc = clampf(kick_, -0.9f, 0.9f);

        // Builds up quickly and lets go slowly: 35 ms while the force grows, 250 ms while it
        // shrinks.
        smooth(spin_smoothed_, spin_target_,
               std::fabs(spin_target_) > std::fabs(spin_smoothed_) ? 0.035f : 0.25f);

        decay(push_, push_rate_);
        if (std::fabs(push_) < 0.002f) push_ = 0.0f;
        const float pc = clampf(push_, -0.7f, 0.7f);

        float F = g * (pc + spin_smoothed_ + kc + tumble_smoothed_) + base;

        // Surface vibration: the first two games by the rough-ground flag, the third by the
        // game's own surface table.
        const float sf = std::min(s, 1.0f) * 0.85f + 0.15f;
        // Fades the surface vibration in between standstill and s = 0.04, about speed 11.6, so a
        // standing car doesn't shake.
        const float moving = clampf(s / 0.04f, 0.0f, 1.0f);
        float amp0, frequency, c_target, d_target;
        if (car.surface_amplitude < 0.0f) {
            const bool rumbles = rough_ && !car.wrecked && !(car.front_off && car.rear_off);
            amp0 = rumbles ? (car.surface == 800 ? 0.42f : 0.33f) * sf * moving : 0.0f;
            frequency = 12.0f * s + 5.0f;
            c_target = d_target = 0.0f;
        } else {
            amp0 = !car.wrecked ? car.surface_amplitude * sf * moving * 1.6f : 0.0f;
            frequency = std::max((0.7f * s + 0.3f) * car.surface_frequency, 5.0f);
            c_target = car.surface_c;
            d_target = car.surface_d_mean;
        }
        smooth(surface_c_, c_target, 0.08f);
        smooth(surface_d_, d_target, 0.15f);
        smooth(third_skid_smoothed_, third_skid_target_, 0.05f);
        smooth(pull_term_, pull_input_ * 0.16f * clampf(s / 0.15f, 0.0f, 1.0f) * p.rough, 0.12f);
        smooth(sideways_smoothed_, sideways_target_, 0.035f);

        third_impact_timer_ = std::max(third_impact_timer_ - dt, 0.0f);
        const float w = third_impact_timer_ > 0.0f ? 0.2f : 1.0f;
        F += (w * sideways_smoothed_ + pull_term_ + third_skid_smoothed_) * g;

        // The stronger of the ground's drag and the standstill damping wins; they are not added.
        // set_damper() limits the result to 0..1.
        damper = std::max(surface_d_ * 0.5f * clampf(s / 0.1f, 0.0f, 1.0f) * p.rough, damper_base);

        smooth(surface_amplitude_, w * amp0 * p.rough, 0.06f);
        surface_frequency_ = frequency;

        float slide_target =
            car.slide > 0.25f ? (0.12f * car.slide + 0.1f) * car.slide * p.skid : 0.0f;
        if (s < 0.05f) slide_target = 0.0f;
        smooth(slide_amplitude_, slide_target, 0.05f);

        // The phase is accumulated rather than computed from the time, so a change of frequency
        // bends the wave without a jump. It grows without being wrapped, which is why the phases
        // are doubles.
        surface_phase_ += double(frequency) * kTwoPiD * double(dt);
        slide_phase_ += 232.4778563656447 * double(dt);  // 37 Hz
        const float e = clampf(car.aux_2 / 50.0f, 0.0f, 1.0f);
        // Halfway (e = 0.5) between 130 ms and 60 ms the period is 95 ms, about 10.5 Hz. The lower
        // limit also keeps the division below away from zero.
        const float period =
            clampf((p.engine_ms_max - p.engine_ms_idle) * e + p.engine_ms_idle, 2.0f, 500.0f);
        engine_phase_ += double(1000.0f / period) * kTwoPiD * double(dt);
        smooth(engine_amplitude_, (0.04f * e + 0.008f) * p.engine, 0.15f);

        const float x = float(std::sin(surface_phase_));
        // A second, slower sine varies the depth between 0.70 and 1.0, so the vibration sounds
        // less regular.
        float y =
            (float(std::sin(0.29 * surface_phase_ + 0.7)) * 0.15f + 0.85f) * x * surface_amplitude_;
        // Blends towards a squarer wave as surface_c_ grows: the fourth root lifts a sine value of
        // 0.0625 to 0.5 and leaves 1 at 1.
        if (surface_c_ > 0.01f)
            y = sgn(x) * std::pow(std::fabs(x), 0.25f) * surface_amplitude_ * surface_c_ +
                (1.0f - surface_c_) * y;

        // Halving for spinning == 1 applies to the vibrations alone; F joins at full size.
        const float V = (float(std::sin(slide_phase_)) * slide_amplitude_ + y +
                         float(std::sin(engine_phase_)) * engine_amplitude_) *
                            g * (car.spinning == 1 ? 0.5f : 1.0f) +
                        F;

        decay(tug_, tug_rate_);
        if (std::fabs(tug_) < 0.002f) tug_ = 0.0f;
        const float tc = clampf(tug_, -0.45f, 0.45f);

        R = 0.5f * std::fabs(kick_) + 0.5f * std::fabs(tug_) + 0.5f * std::fabs(push_) +
            0.6f * std::fabs(tumble_smoothed_) +
            (std::fabs(surface_amplitude_) + slide_amplitude_ + engine_amplitude_) * g;

        float P = 0.0f;
        for (FfbPulse& pulse : pulses_) {
            // A pulse of 0.65 with a decay of 12 per second falls below this limit after about 0.4
            // s, and its slot then stays silent until add_pulse() reuses it.
            if (pulse.amplitude >= 0.005f) {
                pulse.phase += pulse.frequency * kTwoPi * dt;
                P += sinf(pulse.phase) * pulse.amplitude;
                R += pulse.amplitude * g;
                pulse.amplitude *= std::exp(-pulse.decay * dt);
            } else {
                pulse.amplitude = 0.0f;
            }
        }
        force = clampf(P, -0.6f, 0.6f) * g + g * tc + V;

        // The third game's own force, softly limited, on top.
        if (car.third_game) {
            float q = game_force_ * p.aligning;
            // Up to 0.6 the force passes unchanged; above that it bends towards 0.8. An input of
            // 0.8 becomes tanh(1) * 0.2 + 0.6, about 0.75.
            if (std::fabs(q) > 0.6f)
                q = sgn(q) * (tanhf((std::fabs(q) - 0.6f) / 0.2f) * 0.2f + 0.6f);
            force += q * g;
        }
    }
    force_minus_game_force = force - game_force_;
    rumble = clampf(R, 0.0f, 1.0f);
    return clampf(force, -1.0f, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// The thread

ModernFfb::~ModernFfb() {
    // The thread uses the members of this object, and destroying a std::thread that is still
    // joinable ends the program, so it is joined first.
    stop();
}

bool ModernFfb::start(const FfbSettings* settings, InputDevices* devices, std::string* error) {
    stop();
    // Set before the thread exists, because run() leaves its loop as soon as it reads false. The
    // settings and devices are captured as pointers and must outlive the thread.
    running_.store(true);
    if (platform::start_thread(
            &thread_, [this, settings, devices] { run(settings, devices); }, error))
        return true;
    running_.store(false);
    return false;
}

void ModernFfb::stop() {
    running_.store(false);
    // Don't call this with the mutex held: the thread may be waiting for it in pass(), and the
    // join would then never return.
    if (thread_.joinable()) thread_.join();
}

void ModernFfb::pass(double dt, const FfbSettings& settings, InputDevices& devices) {
    float f, d, sign;
    {
        std::lock_guard lock(mutex);
        f = model.step(float(std::min(dt, kLongestStep)));
        d = model.damper;
        rumble = model.rumble;
        sign = direction_sign;
    }
    // Sent unlocked: the devices take their own lock, and a release since the test makes the
    // sends do nothing.
    if (settings.enabled && devices.ffb_ready()) {
        // The product of two percentages: 80 and 50 give k = 40, so a model force of 0.5 goes out
        // as 0.2. The damper has no direction and leaves out the sign.
        const int k = settings.game_strength() * settings.strength / 100;
        devices.set_damper(std::min(float(k) / 100.0f, 1.0f) * d);
        devices.set_constant_force(clampf(float(k) * f * sign / 100.0f, -1.0f, 1.0f));
    }
}

void ModernFfb::run(const FfbSettings* settings, InputDevices* devices) {
    const double frequency = double(platform::clock_frequency());
    std::uint64_t last = platform::clock_counter();
    while (running_.load()) {
        const std::uint64_t now = platform::clock_counter();
        // The time is measured and not assumed to be 4 ms, so a sleep that overruns makes the next
        // step longer and the effects keep their real duration.
        pass(double(now - last) / frequency, *settings, *devices);
        last = now;
        platform::sleep_ms(kPassMs);
    }
}
