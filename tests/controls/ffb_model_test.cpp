// The modern effect model: parameters from the settings, the per-frame events of each car-state
// change, the step's synthesis, and one pass of its thread on the scripted force output.

#include "controls/controls.h"
#include "tests/kit/input/fake_input_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// A car in a race at full speed fraction, leaning so that side pushes are positive.
CarState racing_car() {
    CarState c;
    c.valid = 1;
    // Full speed is 290, which gives a speed fraction of 1.
    c.speed = 290.0f;
    c.side_sign = -1.0f;
    return c;
}

// The model after a first, event-free state.
FfbModel model_at(const CarState& first) {
    FfbModel m;
    // The first valid state has nothing to be compared with, so it raises no event and becomes the
    // base for the next update.
    m.update(first, 0.0f, 0.0f);
    return m;
}

TEST(FfbParams, TheSettingsInPercentAndDurationScales) {
    FfbSettings f;
    const FfbParams d = ffb_params(f);
    EXPECT_FLOAT_EQ(d.gain, 1.0f);
    EXPECT_FLOAT_EQ(d.centering, 0.8f);
    EXPECT_FLOAT_EQ(d.rough, 0.3f);  // the rough-ground strength
    EXPECT_FLOAT_EQ(d.engine_ms_idle, 130.0f);
    EXPECT_FLOAT_EQ(d.impact_scale, 1.0f);
    EXPECT_FLOAT_EQ(d.landing_scale, 1.0f);
    f.offroad = 150;
    // Durations are limited before they become scales. 10 ms is raised to 30 and divided by the
    // default 290, and 2000 ms is cut to 1500 and divided by 255. 660 ms is within its range and
    // gives 2.
    f.impact_ms = 10;
    f.kerb_ms = 2000;
    f.landing_ms = 660;
    const FfbParams p = ffb_params(f);
    EXPECT_FLOAT_EQ(p.rough, 1.5f);
    EXPECT_FLOAT_EQ(p.impact_scale, 30.0f / 290.0f);
    EXPECT_FLOAT_EQ(p.kerb_scale, 1500.0f / 255.0f);
    EXPECT_FLOAT_EQ(p.landing_scale, 2.0f);
    // The model's own defaults are separate from those of the settings: centering is 0.35 here and
    // 0.8 above.
    const FfbParams c = FfbModel::default_params();
    EXPECT_FLOAT_EQ(c.centering, 0.35f);
    EXPECT_FLOAT_EQ(c.engine, 0.25f);
}

TEST(FfbModelUpdate, SpeedFractionAndSlipAngle) {
    CarState c = racing_car();
    c.speed = 350.0f;
    c.heading = 3.0f;
    c.steer_angle = 1.5f;
    c.travel_angle = 1.0f;  // the sum is 3.5
    FfbModel m = model_at(c);
    // 350 / 290 is about 1.207, so the fraction is cut at 1.2.
    EXPECT_FLOAT_EQ(m.speed_fraction(), 1.2f);
    // The angle is the negated sum brought into one turn: -3.5 + 6.2832 = 2.7832.
    EXPECT_NEAR(m.slip_angle(), 2.7832f, 1e-4f);
    // A car this slow gets no slip angle, whatever its heading is.
    c.speed = 3.9f;
    m.update(c, 0.0f, 0.0f);
    EXPECT_EQ(m.slip_angle(), 0.0f);
}

TEST(FfbModelUpdate, AligningFallsOffWithTheSlipAngleNotWithTheGain) {
    CarState c = racing_car();
    c.speed = 170.0f;
    c.heading = -1.0f;  // phi = 1.0: falloff 0.75
    FfbModel m;
    // The expected values below contain no factor of 0.5, so the gain must not enter the aligning
    // target.
    m.params.gain = 0.5f;
    m.update(c, 0.0f, 0.0f);
    EXPECT_NEAR(m.aligning_target(), -std::tanh(1.0f / 0.22f) * 0.75f * 0.6f, 1e-5f);
    // The smaller angle gives the stronger pull here: about -0.53, against -0.45 with the falloff.
    c.heading = -0.3f;  // below 0.5: no falloff
    m.update(c, 0.0f, 0.0f);
    EXPECT_NEAR(m.aligning_target(), -std::tanh(0.3f / 0.22f) * 0.6f, 1e-5f);
}

// A slip-angle sum from game RAM that is huge or no number: the angle is still found at once.
TEST(FfbModelUpdate, HugeAndNonFiniteAnglesWrap) {
    const struct {
        // Headings that are not finite must give exactly 0; huge finite ones may give any angle
        // within half a turn.
        float heading;
        bool zero;
    } cases[] = {
        {134217728.0f, false},  // 2^27: subtracting 2pi changes nothing in float
        {1.0e30f, false},
        {std::numeric_limits<float>::infinity(), true},
        {-std::numeric_limits<float>::infinity(), true},
        {std::numeric_limits<float>::quiet_NaN(), true},
    };
    for (const auto& c : cases) {
        CarState car = racing_car();
        car.heading = c.heading;
        FfbModel m = model_at(racing_car());
        m.update(car, 0.0f, 0.0f);
        const float phi = m.slip_angle();
        EXPECT_TRUE(std::isfinite(phi)) << c.heading;
        EXPECT_LE(std::fabs(phi), 3.1416f) << c.heading;
        if (c.zero) {
            EXPECT_EQ(phi, 0.0f) << c.heading;
        }
        // The force is checked as well, since one non-finite term would spoil the whole sum.
        EXPECT_TRUE(std::isfinite(m.step(0.004f)));
    }
}

TEST(FfbModelUpdate, RepeatedStatesWeighTheNextChange) {
    // A wheel bump of 8: its pulse is min(8 r / 80, 0.35).
    CarState a = racing_car();
    CarState b = a;
    b.wheel_a[1] = 8.0f;
    FfbModel direct = model_at(a);
    direct.update(b, 0.0f, 0.0f);
    // 8 * 2 / 80 = 0.2, below the limit of 0.35.
    EXPECT_NEAR(direct.pulses()[0].amplitude, 0.2f, 1e-6f);  // r = 2

    FfbModel repeated = model_at(a);
    // The same state again counts as a repeat. A change after one repeat is weighed with r = 1
    // instead of 2, which halves the pulse to 0.1, and the count then starts again from 0.
    repeated.update(a, 0.0f, 0.0f);
    EXPECT_EQ(repeated.repeat_count(), 1);
    repeated.update(b, 0.0f, 0.0f);
    EXPECT_NEAR(repeated.pulses()[0].amplitude, 0.1f, 1e-6f);  // r = 1
    EXPECT_EQ(repeated.repeat_count(), 0);
}

TEST(FfbModelUpdate, TheFirstValidStateAfterARaceEndsGivesNoEvents) {
    CarState a = racing_car();
    FfbModel m = model_at(a);
    // A default state is not valid. It drops the previous state, so the next valid one has nothing
    // to differ from.
    m.update(CarState{}, 0.0f, 0.0f);
    EXPECT_FALSE(m.have_previous());
    EXPECT_EQ(m.speed_fraction(), 0.0f);
    CarState b = a;
    // Counters, hits, a wheel, the wreck flag and the heading change together, and none of them
    // may leave a pulse, kick or push.
    for (std::uint32_t& counter : b.event_counters) counter = 7;
    b.hit_count = 3;
    b.wheel_a[2] = 100.0f;
    b.wrecked = 1;
    b.heading = 2.0f;
    m.update(b, 0.0f, 0.0f);
    EXPECT_TRUE(m.have_previous());
    EXPECT_EQ(m.next_pulse(), 0);
    EXPECT_EQ(m.kick(), 0.0f);
    EXPECT_EQ(m.push(), 0.0f);
}

TEST(FfbModelUpdate, EachEventCounterDrivesItsPushAndPulse) {
    struct Case {
        int counter;
        float push, amplitude, frequency, decay;
    };
    // object 0.5 with scale 2, collision 1.5 with scale 4; at full speed a = 1.
    const Case cases[] = {
        {3, 0.4f, 0.325f, 11.0f, 6.0f},   {4, 1.2f, 0.975f, 12.0f, 2.75f},
        {1, 0.35f, 0.26f, 14.0f, 7.5f},   {0, 0.13f, 0.15f, 18.0f, 8.0f},
        {2, 0.975f, 0.675f, 12.0f, 3.5f},  // the wall
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        // A fresh model for each case, so that the pulse lands in slot 0 and the push starts from
        // 0.
        FfbModel m;
        // Object and collision get different strengths and scales, so using one in place of the
        // other would change the expected numbers.
        m.params.object = 0.5f;
        m.params.object_scale = 2.0f;
        m.params.collision = 1.5f;
        m.params.collision_scale = 4.0f;
        CarState car = racing_car();
        // Stores the counters, so that the increment below is seen as one new event.
        m.update(car, 0.0f, 0.0f);
        car.event_counters[c.counter] += 1;
        m.update(car, 0.0f, 0.0f);
        EXPECT_NEAR(m.push(), c.push, 1e-6f);
        ASSERT_EQ(m.next_pulse(), 1);
        const FfbPulse& p = m.pulses()[0];
        EXPECT_NEAR(p.amplitude, c.amplitude, 1e-6f);
        EXPECT_NEAR(p.frequency, c.frequency, 1e-5f);
        EXPECT_NEAR(p.decay, c.decay, 1e-6f);

        // The other side pushes the other way.
        car.side_sign = 1.0f;
        car.event_counters[c.counter] += 1;
        m.update(car, 0.0f, 0.0f);
        const bool wall = c.counter == 2;  // its cooldown of 0.3 s holds it back
        // Pushes add up and no step has run to let them decay, so an equal push to the other side
        // brings 0.4 back to 0. No time has passed for the wall's cooldown either, so its first
        // push stays and no second pulse is added.
        EXPECT_NEAR(m.push(), wall ? c.push : 0.0f, 1e-6f);
        EXPECT_EQ(m.next_pulse(), wall ? 1 : 2);
    }
}

TEST(FfbModelUpdate, SpinDirectionHoldsBelowItsThreshold) {
    CarState c = racing_car();
    FfbModel m = model_at(c);
    c.spinning = 1;
    c.spin_rate = -0.1f;
    c.heading = 0.01f;
    m.update(c, 0.0f, 0.0f);
    EXPECT_EQ(m.spin_direction(), -1.0f);
    EXPECT_NEAR(m.kick(), -0.35f, 1e-6f);  // the spin's start
    // 0.1 * 4.5 + 0.35 = 0.8, just under the limit of 0.85.
    EXPECT_NEAR(m.spin_target(), -std::min(0.1f * 4.5f + 0.35f, 0.85f), 1e-6f);
    // The rate is positive now but too small to turn the direction round, so it stays at -1 until
    // the spin ends.
    c.spin_rate = 0.002f;
    c.heading = 0.02f;
    m.update(c, 0.0f, 0.0f);
    EXPECT_EQ(m.spin_direction(), -1.0f);
    c.spinning = 0;
    c.heading = 0.03f;
    m.update(c, 0.0f, 0.0f);
    EXPECT_EQ(m.spin_direction(), 0.0f);
}

TEST(FfbModelPulses, TooSmallIgnoredLargeCappedOldestOverwritten) {
    FfbModel m;
    // Amplitudes this small take no slot, so next_pulse stays at 0.
    m.add_pulse(0.009f, 20.0f, 7.0f);
    EXPECT_EQ(m.next_pulse(), 0);
    EXPECT_EQ(m.pulses()[0].amplitude, 0.0f);
    m.add_pulse(1.7f, 20.0f, 7.0f);  // at s = 0
    EXPECT_EQ(m.pulses()[0].amplitude, 1.0f);
    // At standstill the frequency is scaled by 0.55: 20 becomes 11 here, and 40 becomes 22 below.
    EXPECT_FLOAT_EQ(m.pulses()[0].frequency, 11.0f);
    // One pulse is already stored, and five more bring the index back to 0, so there are six
    // slots. The next pulse replaces the oldest, in slot 0, and leaves slot 1 alone.
    for (int k = 0; k < 5; ++k) m.add_pulse(0.1f, 10.0f, 1.0f);
    EXPECT_EQ(m.next_pulse(), 0);
    m.add_pulse(0.5f, 40.0f, 3.0f);
    EXPECT_EQ(m.pulses()[0].amplitude, 0.5f);
    EXPECT_FLOAT_EQ(m.pulses()[0].frequency, 22.0f);
    EXPECT_EQ(m.pulses()[1].amplitude, 0.1f);
}

TEST(FfbModelStep, OutsideARaceTheGamesForceTimesMenu) {
    FfbModel m;
    m.params.menu = 0.8f;
    m.update(CarState{}, 0.5f, 0.3f);
    m.add_pulse(0.5f, 10.0f, 1.0f);
    // 0.5 * 0.8 = 0.4. The pulse added before this step plays no part in the force and is cleared
    // by it.
    EXPECT_NEAR(m.step(0.004f), 0.4f, 1e-6f);
    EXPECT_EQ(m.rumble, 0.0f);
    EXPECT_EQ(m.damper, 0.0f);
    EXPECT_EQ(m.pulses()[0].amplitude, 0.0f);
}

TEST(FfbModelStep, TheThirdGamesOwnForceIsSoftlyLimited) {
    CarState c = racing_car();
    c.third_game = 1;
    // The two models differ only in the game's force, so subtracting their steps leaves its share
    // alone.
    FfbModel with = model_at(c), without = model_at(c);
    with.update(c, 0.9f, 0.0f);
    without.update(c, 0.0f, 0.0f);
    const float added = with.step(0.004f) - without.step(0.004f);
    // Up to 0.6 the force passes unchanged, and the 0.3 above that is squeezed to 0.2 * tanh(0.3 /
    // 0.2), giving about 0.781 in place of 0.9.
    EXPECT_NEAR(added, 0.6f + 0.2f * std::tanh(1.5f), 1e-5f);
    EXPECT_NEAR(0.6f + 0.2f * std::tanh(1.5f), 0.781f, 1e-3f);
}

TEST(FfbModelStep, AKickDecaysToATenthAndThenToZero) {
    FfbModel m = model_at(racing_car());
    m.set_kick(0.9f, 8.0f);
    float t = 0.0f;
    // At a decay of 8 per second a tenth is reached after ln(10) / 8 = 0.2878 s, which is 72 steps
    // of 4 ms.
    while (t < 0.2878f) {
        m.step(0.004f);
        t += 0.004f;
    }
    EXPECT_NEAR(m.kick(), 0.09f, 0.002f);
    float last = m.kick();
    // Exponential decay alone would not reach 0 in reasonable time; the model drops a kick to 0
    // once it falls below 0.002. The loop keeps the last value before that, and the checks below
    // show that it was still at least 0.002 and that one more step would have taken it under.
    while (m.kick() != 0.0f) {
        last = m.kick();
        m.step(0.004f);
    }
    EXPECT_GE(last, 0.002f);
    EXPECT_LT(last * std::exp(-8.0f * 0.004f), 0.002f);
}

TEST(FfbModelStep, EnginePeriodFollowsTheRevs) {
    CarState c = racing_car();
    c.aux_2 = 25.0f;  // half revs: (60 - 130) / 2 + 130 = 95 ms
    FfbModel m = model_at(c);
    const double before = m.engine_phase();
    m.step(0.01f);
    // A period of 95 ms is about 10.5 turns per second, so 10 ms advance the phase by about 0.66
    // radians.
    EXPECT_NEAR(m.engine_phase() - before, 1000.0 / 95.0 * 2.0 * M_PI * 0.01, 1e-6);
}

// Puts one scripted wheel behind the input devices for passes of the force thread's work, called
// directly so that the test chooses the elapsed time. The devices own the backend, and the plain
// pointer to it is valid only as long as they live.
class ModernPass : public ::testing::Test {
protected:
    ModernPass() {
        auto backend = std::make_unique<kit::FakeInputBackend>();
        fake = backend.get();
        fake->joysticks = {kit::fake_wheel("Wheel")};
        devices = std::make_unique<InputDevices>(std::move(backend));
        devices->init("", false);
    }

    kit::FakeInputBackend* fake;
    std::unique_ptr<InputDevices> devices;
    FfbSettings settings;
    ModernFfb ffb;
};

TEST_F(ModernPass, AStalledPassStepsAtMost50Ms) {
    CarState c = racing_car();
    c.aux_2 = 50.0f;
    ffb.model.update(c, 0.0f, 0.0f);
    ffb.model.set_kick(0.5f, 4.0f);
    // Copied before the pass, so both models start alike: the copy steps 0.05 s, and the pass has
    // to arrive at the same state although it is told 0.2 s.
    FfbModel expected = ffb.model;
    const float force = expected.step(0.05f);
    ffb.pass(0.2, settings, *devices);  // no effect: nothing is sent
    EXPECT_EQ(ffb.model.kick(), expected.kick());
    EXPECT_EQ(ffb.model.engine_phase(), expected.engine_phase());
    EXPECT_EQ(ffb.rumble, expected.rumble);
    // There was a force to send, so the empty call list comes from the effect not having been
    // started.
    EXPECT_NE(force, 0.0f);
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(ModernPass, TheGamesStrengthScalesAndTheDirectionSignsTheForce) {
    std::string error;
    ASSERT_TRUE(devices->start_ffb(0, "", 100, &error)) << error;
    // The game's force of 0.5 is scaled by the strength in percent and sent in units of 10000. 300
    // percent would be 1.5 and is cut to 1, 100 percent with a negative sign gives -5000, and 40
    // percent gives 2000.
    const struct {
        int game_strength;
        float sign;
        std::int32_t sent;
    } cases[] = {{300, 1.0f, 10000}, {100, -1.0f, -5000}, {40, 1.0f, 2000}};
    for (const auto& c : cases) {
        settings.strength_brava = c.game_strength;
        ffb.direction_sign = c.sign;
        ffb.model.update(CarState{}, 0.5f, 0.0f);  // outside a race: the game's force, menu 1
        // Drops earlier calls, so that the list compared below holds this pass's force alone.
        fake->clear_calls();
        ffb.pass(0.004, settings, *devices);
        EXPECT_EQ(fake->constant_forces(), std::vector<std::int32_t>{c.sent}) << c.game_strength;
    }
    // Disabled: nothing goes out.
    settings.enabled = false;
    // The new force differs from the last one sent, so the silence cannot come from an unchanged
    // value.
    ffb.model.update(CarState{}, -0.5f, 0.0f);
    fake->clear_calls();
    ffb.pass(0.004, settings, *devices);
    EXPECT_TRUE(fake->calls().empty());
}

}  // namespace
