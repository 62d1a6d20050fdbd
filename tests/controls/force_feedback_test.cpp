// Force feedback on the scripted devices' force output: the choice of the wheel, a start's calls
// and refusals, the game's own force, damper and rumble steps, the test pulse and the direction
// detection on a simulated wheel.

#include "platform/platform.h"
#include "platform/thread.h"
#include "tests/controls/controls_fixture.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Drives the force feedback of the controls and the device list against a scripted backend that
// writes each call as a text line, so that tests compare whole call sequences. A test puts
// joysticks in with attach, changes settings, calls start_ffb, update_ffb or test_pulse, and then
// reads the recorded lines. Calls pile up until clear_calls, so a test clears them just before the
// step it measures. Tests of pulses and direction detection switch to a manual clock, which
// TearDown switches back. TearDown drops the controls before it releases the devices, and reads
// the backend's faults last, so that faults made while releasing count too.
class Ffb : public ControlsFixture {
protected:
    Ffb() { settings.ffb.mode = kFfbVanilla; }

    void TearDown() override {
        controls.reset();
        devices->release();  // the fake lives as long as the devices
        EXPECT_EQ(fake->faults(), Lines{});
        platform::use_manual_clock(false);
    }

    // Stops and releases while the old joysticks are still in the backend, so that their effects
    // and handles are closed on the devices they belong to; only then is the list replaced and
    // read again. Clearing the calls last hides all of this from the test.
    void attach(std::vector<kit::FakeJoystick> joysticks) {
        controls->stop_ffb();
        devices->release();
        fake->joysticks = std::move(joysticks);
        refresh();
        fake->clear_calls();
    }

    // Only writes the setting and looks nothing up, so the device or axis named may be missing; it
    // takes effect when the candidates are next worked out.
    void bind_steering(const std::string& device, const std::string& axis, bool inverted = false) {
        settings.controls.steer_axis = {device, axis, inverted, false};
    }

    // Backend lines starting with `prefix`.
    Lines calls_starting(const std::string& prefix) const {
        Lines out;
        // rfind with position 0 matches at the start of the line only, so the prefix "constant"
        // finds "constant 0" but not "create constant" or "start constant".
        for (const std::string& c : fake->calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
};

// The calls of a start that meets no refusal, in order. The constant force is created and running
// before the damper is tried, so a wheel that refuses the damper still has its force. The axis
// given is the wheel's own actuator; a wheel whose ffb_axis is 0 is called with "axis id" and a
// number instead.
const Lines kStartCalls = {"exclusive Wheel",
                           "autocenter Wheel off",
                           "gain Wheel 10000",
                           "autocenter Wheel off",
                           "create constant Wheel axis 0x1000102",
                           "start constant",
                           "create damper Wheel axis 0x1000102",
                           "start damper"};

TEST_F(Ffb, StartTakesTheWheelInOrderAndStopGivesItBack) {
    EXPECT_EQ(controls->ffb_status(), "off");
    attach({kit::fake_wheel("Wheel")});
    EXPECT_EQ(controls->start_ffb(), "active on Wheel");
    EXPECT_EQ(controls->ffb_status(), "active on Wheel");
    EXPECT_EQ(fake->calls(), kStartCalls);
    EXPECT_TRUE(devices->ffb_ready());
    EXPECT_EQ(devices->ffb_device(), 0);

    // A stop runs the start backwards: damper first, then the constant force, which is set to 0
    // before it is stopped, and the shared level last, once no effect is left.
    fake->clear_calls();
    controls->stop_ffb();
    EXPECT_EQ(fake->calls(), (Lines{"stop damper", "release damper", "constant 0", "stop constant",
                                    "release constant", "shared Wheel"}));
    EXPECT_FALSE(devices->ffb_ready());
    EXPECT_EQ(devices->ffb_device(), -1);

    // The gain is the device gain in hundredths, clamped; a start stops what ran before.
    settings.ffb.device_gain = 40;
    controls->start_ffb();
    fake->clear_calls();
    // The second start finds effects running. It releases both and creates both anew, so two stay
    // alive and not four.
    controls->start_ffb();
    EXPECT_EQ(calls_starting("gain"), Lines{"gain Wheel 4000"});
    EXPECT_EQ(calls_starting("release"), (Lines{"release damper", "release constant"}));
    EXPECT_EQ(fake->live_effects(), 2);
    std::string error;
    // Goes past the settings to the device list itself: a gain of 250 is held at 100 and sent as
    // 10000.
    fake->clear_calls();
    ASSERT_TRUE(devices->start_ffb(0, "", 250, &error)) << error;
    EXPECT_EQ(calls_starting("gain"), Lines{"gain Wheel 10000"});
}

// Each case breaks one thing in an otherwise working wheel and expects three results: the status
// text, the closing backend calls and no effect left alive. Where exclusive access was asked for,
// the calls end with the shared level. A wheel without an axis is turned down before any call is
// made.
TEST_F(Ffb, EachRefusalIsReportedAndTheWheelGivenBack) {
    struct Case {
        const char* what;
        void (*script)(kit::FakeJoystick&);
        const char* status;
        Lines tail;  // the last backend calls
    };
    const Case cases[] = {
        {"exclusive level refused",
         [](kit::FakeJoystick& j) { j.force.refuses_exclusive = true; },
         "no motor found (Wheel: exclusive access refused (another program holds the wheel?))",
         {"exclusive Wheel refused", "shared Wheel"}},
        {"effect creation refused with a code",
         [](kit::FakeJoystick& j) { j.force.create_code = 0x80040205; },
         "no motor found (Wheel: constant-force effect could not be created (0x80040205))",
         {"create constant Wheel axis 0x1000102 refused", "create constant Wheel axis id 1 refused",
          "shared Wheel"}},
        {"start refused",
         [](kit::FakeJoystick& j) { j.force.start_code = 0x8007001E; },
         "no motor found (Wheel: constant-force effect could not be created (0x8007001E))",
         {"start constant refused", "release constant", "shared Wheel"}},
        {"no motor at all",
         [](kit::FakeJoystick& j) {
             // Both fields have to go, since either one alone makes a device count as having a
             // motor. With ffb_axis at 0 there is no actuator to try, so the only creation attempt
             // is the one by axis id.
             j.caps.force_feedback = false;
             j.caps.ffb_axis = 0;
         },
         "no motor found (Wheel: no force-feedback motor (0x80004005))",
         {"create constant Wheel axis id 1 refused", "shared Wheel"}},
        {"no axis",
         [](kit::FakeJoystick& j) { j = kit::fake_joystick("Wheel", 0, 4); },
         "no motor found (Wheel: device has no axis to push on)",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kit::FakeJoystick wheel = kit::fake_wheel("Wheel");
        c.script(wheel);
        attach({wheel});
        // The binding makes the wheel a candidate even in the cases that take its motor away;
        // without it those cases would report that no wheel was found, and not the reason of the
        // refusal.
        bind_steering("Wheel", "x");
        EXPECT_EQ(controls->start_ffb(), c.status);
        const Lines calls = fake->calls();
        // Must stop the test here if there are fewer calls than expected, because the next line
        // steps back from the end by the length of the tail. An empty tail compares nothing.
        ASSERT_GE(calls.size(), c.tail.size());
        EXPECT_EQ(Lines(calls.end() - std::ptrdiff_t(c.tail.size()), calls.end()), c.tail);
        EXPECT_FALSE(devices->ffb_ready());
        EXPECT_EQ(fake->live_effects(), 0);
    }
}

TEST_F(Ffb, AMissingDamperIsNoError) {
    kit::FakeJoystick wheel = kit::fake_wheel("Wheel");
    wheel.force.refuses_damper = true;
    attach({wheel});
    EXPECT_EQ(controls->start_ffb(), "active on Wheel");
    EXPECT_EQ(fake->calls().back(), "create damper Wheel axis 0x1000102 refused");
    fake->clear_calls();
    devices->set_damper(0.5f);
    devices->set_constant_force(0.25f);
    EXPECT_EQ(fake->calls(), Lines{"constant 2500"});
}

// The candidates come from the device setting if it names an attached device, else from the
// steering binding, else from the joysticks with a motor. A device setting that names nothing
// falls through to the next rule, but a binding to a missing device ends the search, so that no
// other wheel is pushed by surprise. In the last case the binding names device 0, which has no
// motor; device 2 is the same product with one, so the order is 2, then 0.
TEST_F(Ffb, TheWheelIsChosenByTheSettingsTheBindingAndTheMotor) {
    auto no_motor = [](const char* name) { return kit::fake_joystick(name, 3, 12); };
    struct Case {
        const char* what;
        std::vector<kit::FakeJoystick> joysticks;
        const char* device_setting;
        AxisBinding steer;
        std::vector<int> candidates;
        const char* status;
    };
    const Case cases[] = {
        {"nothing attached", {}, "", {}, {}, "no wheel with a motor found"},
        {"the first joystick with a motor",
         {no_motor("Pedals"), kit::fake_wheel("Wheel")},
         "",
         {},
         {1},
         "active on Wheel"},
        {"the device setting",
         {kit::fake_wheel("Wheel A"), kit::fake_wheel("Wheel B")},
         "wheel b",
         {},
         {1},
         "active on Wheel B"},
        {"a device setting naming no attached device falls back to the binding",
         {kit::fake_wheel("Wheel A"), kit::fake_wheel("Wheel B")},
         "Nope",
         {"Wheel B", "x", false, false},
         {1},
         "active on Wheel B"},
        {"a device setting naming no attached device without a binding",
         {no_motor("Pedals"), kit::fake_wheel("Wheel")},
         "Nope",
         {},
         {1},
         "active on Wheel"},
        {"a binding on a device that is not attached tries no other",
         {kit::fake_wheel("Wheel")},
         "",
         {"Ghost", "x", false, false},
         {},
         "steering device not attached"},
        {"one product's devices: motors first",
         {no_motor("Base"), kit::fake_wheel("Other"), kit::fake_wheel("Base")},
         "",
         {"Base [A3 B12]", "x", false, false},
         {2, 0},
         "active on Base [A3 B12] #2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach(c.joysticks);
        settings.ffb.device = c.device_setting;
        settings.controls.steer_axis = c.steer;
        EXPECT_EQ(controls->ffb_candidates(), c.candidates);
        EXPECT_EQ(controls->start_ffb(), c.status);
    }
    // A binding's device without a motor is tried all the same.
    attach({kit::fake_joystick("Base", 3, 12), kit::fake_joystick("Base", 3, 12)});
    settings.ffb.device = "";
    // The binding names the first of two equal devices, yet both are candidates because they are
    // one product. Each failure adds its own reason to the status, joined by a semicolon.
    bind_steering("Base [A3 B12]", "y");
    EXPECT_EQ(controls->ffb_candidates(), (std::vector<int>{0, 1}));
    EXPECT_EQ(controls->ffb_device(), -1);
    EXPECT_EQ(controls->start_ffb(),
              "no motor found (Base [A3 B12]: no force-feedback motor (0x80004005); "
              "Base [A3 B12] #2: no force-feedback motor (0x80004005))");
    // A pad is never a wheel.
    fake->joysticks.clear();
    fake->pads[0].connected = true;
    refresh();
    // "XInput" is the name a pad has in the device list, so the setting does match a device here;
    // the pad is left out all the same.
    settings.ffb.device = "XInput";
    settings.controls.steer_axis = {};
    EXPECT_EQ(controls->ffb_candidates(), std::vector<int>{});

    // Checked before any device is looked for: with no candidate attached the status is still
    // "disabled".
    settings.ffb.enabled = false;
    EXPECT_EQ(controls->start_ffb(), "disabled");
}

TEST_F(Ffb, TheBindingsAxisIsPushedOnAfterTheActuator) {
    kit::FakeJoystick wheel = kit::fake_wheel("Wheel");
    // Without an actuator the start has to choose an axis by id, which makes the effect of the
    // axis argument visible in the created line.
    wheel.caps.ffb_axis = 0;
    attach({wheel});
    const struct {
        const char* axis;
        const char* created;
    } cases[] = {
        {"z", "create constant Wheel axis id 3"},
        {"Z", "create constant Wheel axis id 1"},  // matched exactly, else x
        {"", "create constant Wheel axis id 1"},
    };
    for (const auto& c : cases) {
        std::string error;
        fake->clear_calls();
        ASSERT_TRUE(devices->start_ffb(0, c.axis, 100, &error)) << error;
        EXPECT_EQ(calls_starting("create constant"), Lines{c.created}) << c.axis;
    }
    // No x: extra0 is next.
    kit::FakeJoystick box = kit::fake_joystick("Box", 0, 2);
    box.caps.force_feedback = true;
    // Gives the box a single axis, the one with id 9, with a proper range. The start below asks
    // for "y", which is absent, finds no x either, and so ends at id 9.
    box.caps.axis_present[9] = true;
    box.caps.axis_min[9] = -10000;
    box.caps.axis_max[9] = 10000;
    attach({box});
    std::string error;
    ASSERT_TRUE(devices->start_ffb(0, "y", 100, &error)) << error;
    EXPECT_EQ(calls_starting("create constant"), Lines{"create constant Box axis id 9"});
    // The list holds one device, so index 3 is outside it; the start fails with a text and without
    // touching the device.
    EXPECT_FALSE(devices->start_ffb(3, "", 100, &error));
    EXPECT_EQ(error, "no device");
}

// The game's force runs from -126 to 126 for full strength. The percentage k is the game's
// strength times the general strength divided by 100, in whole numbers; f is force / 126 times k /
// 100, held to -1..1 and sent times 10000. Without "invert" the sign is turned round: 63 at 100
// and 100 gives 0.5, sent as 5000 with "invert" and as -5000 without.
TEST_F(Ffb, TheGamesOwnForceIsScaledSignedAndClamped) {
    attach({kit::fake_wheel("Wheel")});
    struct Case {
        std::int8_t force;
        int game_strength, strength;
        bool invert;
        std::int32_t sent;
    };
    const Case cases[] = {
        {126, 150, 100, false, -10000},  // k = 150, f = -1.5, clamped
        {-126, 3, 50, false, 100},       // k = 1 (150 / 100 truncated), f = -0.01 before the sign
        {-126, 3, 50, true, -100},      {63, 100, 100, true, 5000},
        {63, 300, 200, false, -10000},  {0, 100, 100, false, 0},
    };
    for (const Case& c : cases) {
        settings.ffb.strength_brava = c.game_strength;
        settings.ffb.strength = c.strength;
        settings.ffb.invert = c.invert;
        // The restart belongs before clear_calls: stopping the previous run sends a zero force,
        // which would otherwise be counted beside the one value expected from the update.
        controls->start_ffb();
        fake->clear_calls();
        controls->update_ffb(c.force, nullptr, false);
        EXPECT_EQ(fake->constant_forces(), std::vector<std::int32_t>{c.sent})
            << int(c.force) << " " << c.game_strength;
    }
    // The running game's strength.
    settings.ffb.strength = 100;
    settings.ffb.invert = true;
    settings.ffb.strength_krayle = 50;
    // Now strength_krayle counts and strength_brava, left over from the last case, does not: 126
    // at 50 percent is 0.5, sent as 5000.
    settings.ffb.current_game = 2;
    fake->clear_calls();
    controls->update_ffb(126, nullptr, false);
    EXPECT_EQ(fake->constant_forces(), std::vector<std::int32_t>{5000});
    // Disabled: no force.
    settings.ffb.enabled = false;
    // Force feedback was running when it was disabled, and the update sends no line at all, not
    // even a zero.
    fake->clear_calls();
    controls->update_ffb(-126, nullptr, false);
    EXPECT_EQ(fake->constant_forces(), std::vector<std::int32_t>{});
}

TEST_F(Ffb, RumbleFollowsTheForceAndIsSentOnlyWhenItChanges) {
    attach({kit::fake_wheel("Wheel")});
    fake->pads[0].connected = true;
    fake->pads[2].connected = true;
    // The refresh comes before the start because a refresh ends running force feedback.
    refresh();
    controls->start_ffb();
    fake->clear_calls();
    settings.ffb.invert = true;
    // The strong motor gets 0.7 of the effect and the weak one all of it, both cut to whole
    // numbers: 0.5 x 0.7 x 65535 = 22937 and 0.5 x 65535 = 32767. The second, equal update adds no
    // line. Pad 1 is not connected and gets none.
    controls->update_ffb(63, nullptr, false);  // f = 0.5
    controls->update_ffb(63, nullptr, false);
    EXPECT_EQ(calls_starting("rumble"), (Lines{"rumble 0 22937 32767", "rumble 2 22937 32767"}));

    fake->clear_calls();
    // The rumble strength is a percentage and may pass 100: a full force times 200 percent gives
    // 2, and each motor is held at 65535. The sign of the force does not matter.
    settings.ffb.rumble_strength = 200;
    controls->update_ffb(-126, nullptr, false);  // e = 2: both motors full
    EXPECT_EQ(calls_starting("rumble"), (Lines{"rumble 0 65535 65535", "rumble 2 65535 65535"}));

    fake->clear_calls();
    // Switching rumble off has to send one zero pair, or the motors would keep their last values;
    // the second update finds them at 0 already and sends nothing.
    settings.ffb.rumble = false;
    controls->update_ffb(-126, nullptr, false);
    controls->update_ffb(63, nullptr, false);
    EXPECT_EQ(calls_starting("rumble"), (Lines{"rumble 0 0 0", "rumble 2 0 0"}));

    // Stopping stops the motors too.
    settings.ffb.rumble = true;
    // Gets the motors turning again, since a stop with the pair already at 0 would prove nothing.
    controls->update_ffb(63, nullptr, false);
    fake->clear_calls();
    controls->stop_ffb();
    EXPECT_EQ(calls_starting("rumble"), (Lines{"rumble 0 0 0", "rumble 2 0 0"}));
}

TEST_F(Ffb, DamperStepsAndValuesThatAreNoNumbers) {
    attach({kit::fake_wheel("Wheel")});
    controls->start_ffb();
    fake->clear_calls();
    // A new value is sent only when it is far enough from the last one sent, not from the last one
    // asked for. 0.51 is 0.01 away from 0.50 and dropped; 0.52 is 0.02 away from the 0.50 still in
    // force and sent. In the same way 0.01 is dropped after 0 and 0.03 is sent, and 1.5 is held at
    // 1.
    for (const float d : {0.50f, 0.51f, 0.52f, 0.0f, 0.0f, 0.01f, 0.03f, 1.5f})
        devices->set_damper(d);
    EXPECT_EQ(fake->calls(), (Lines{"damper 5000 10000", "damper 5200 10000", "damper 0 10000",
                                    "damper 300 10000", "damper 10000 10000"}));

    fake->clear_calls();
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // NaN and infinity both count as 0 and are not clamped to full force: NaN sends 0, and minus
    // infinity then changes nothing, so it sends no line. -2 is clamped to -1, which makes the -1
    // after it a repeat. The damper stood at 10000, so infinity brings it down to 0.
    devices->set_constant_force(0.5f);
    devices->set_constant_force(kNan);
    devices->set_constant_force(-kInf);
    devices->set_constant_force(-2.0f);
    devices->set_constant_force(-1.0f);
    devices->set_damper(kInf);
    EXPECT_EQ(fake->calls(),
              (Lines{"constant 5000", "constant 0", "constant -10000", "damper 0 10000"}));
}

TEST_F(Ffb, TestPulseOnAWheelFlipsEvery65MsAndEndsAt850) {
    platform::use_manual_clock(true);
    attach({kit::fake_wheel("Wheel")});
    std::vector<std::pair<double, std::string>> timed;
    // Times are taken relative to this moment and rounded, so that fractions in the clock's double
    // cannot upset the exact comparison below.
    const double start = platform::clock_ms();
    fake->on_call([&](const std::string& line) {
        if (line.rfind("constant", 0) == 0 || line.rfind("shared", 0) == 0)
            timed.emplace_back(std::round(platform::clock_ms() - start), line);
    });
    ASSERT_TRUE(devices->test_pulse(0));
    // One tick per millisecond, so each flip is seen in the very millisecond it is due. The loop
    // runs 50 ms past the end to show that nothing more is sent.
    for (int ms = 0; ms < 900; ++ms) {
        platform::advance_manual_clock(1000000);
        devices->tick();
    }
    fake->on_call(nullptr);
    std::vector<std::pair<double, std::string>> expected = {{0, "constant 3500"}};
    // The last flip is k = 13 at 845 ms, since 14 x 65 = 910 lies past the end. Odd k push the
    // negative way: 65 ms gives -3500, 130 ms gives 3500.
    for (int k = 1; k * 65 < 850; ++k)
        expected.emplace_back(k * 65, k % 2 ? "constant -3500" : "constant 3500");
    // Then zero, and the stop of a start made for the test.
    expected.insert(expected.end(),
                    {{850, "constant 0"}, {850, "constant 0"}, {850, "shared Wheel"}});
    EXPECT_EQ(timed, expected);
    EXPECT_EQ(fake->live_effects(), 0);

    // With force feedback running, the pulse borrows its effect and leaves it running.
    controls->start_ffb();
    ASSERT_TRUE(devices->test_pulse(0));
    // Jumps to the end in one step; a single late tick is enough to finish the pulse. Both
    // effects, the force and the damper, are still alive after it.
    platform::advance_manual_clock(850000000);
    devices->tick();
    EXPECT_TRUE(devices->ffb_ready());
    EXPECT_EQ(fake->live_effects(), 2);
    EXPECT_FALSE(devices->test_pulse(5));
}

// A pulse that took the wheel for itself and was cut short leaves nothing behind: a later pulse
// on running force feedback borrows the effect and leaves it running.
TEST_F(Ffb, AWheelPulseCutShortForgetsItTookTheWheel) {
    platform::use_manual_clock(true);
    attach({kit::fake_wheel("Wheel")});
    ASSERT_TRUE(devices->test_pulse(0));
    // No force feedback ran, so the first pulse started it for itself; the refresh ends that pulse
    // before a tick could finish it.
    devices->refresh();
    controls->start_ffb();
    ASSERT_TRUE(devices->test_pulse(0));
    platform::advance_manual_clock(850000000);
    devices->tick();
    EXPECT_TRUE(devices->ffb_ready());
}

TEST_F(Ffb, TestPulseOnAPadRumblesFor850Ms) {
    platform::use_manual_clock(true);
    fake->pads[1].connected = true;
    refresh();
    fake->clear_calls();
    // The argument is the position in the device list, not the pad's number: the pad in slot 1 is
    // the only device and so number 0, while the backend line names slot 1.
    ASSERT_TRUE(devices->test_pulse(0));
    EXPECT_EQ(fake->calls(), Lines{"rumble 1 42000 52000"});
    // One millisecond short of the end the tick must send nothing. At 850 ms the first tick stops
    // the motors, and the second finds no pulse left to end.
    platform::advance_manual_clock(849000000);
    devices->tick();
    EXPECT_EQ(fake->calls().size(), 1u);
    platform::advance_manual_clock(1000000);
    devices->tick();
    devices->tick();
    EXPECT_EQ(fake->calls(), (Lines{"rumble 1 42000 52000", "rumble 1 0 0"}));
}

TEST_F(Ffb, AfterAPadsTestPulseTheGamesRumbleIsSentAgain) {
    platform::use_manual_clock(true);
    fake->pads[0].connected = true;
    refresh();
    settings.ffb.invert = true;
    // The rumble needs no wheel and no start: this update goes to the pad alone and leaves its
    // pair remembered as sent.
    controls->update_ffb(63, nullptr, false);
    ASSERT_TRUE(devices->test_pulse(0));
    platform::advance_manual_clock(850000000);
    devices->tick();
    fake->clear_calls();
    // The pulse wrote other values to the motors and ended with zeros. If the pair from before
    // were still remembered as sent, this equal one would be held back and the pad would stay
    // silent.
    controls->update_ffb(63, nullptr, false);  // the pair before the pulse
    EXPECT_EQ(calls_starting("rumble"), Lines{"rumble 0 22937 32767"});

    // A second pad's pulse ends the first one's.
    fake->pads[1].connected = true;
    refresh();
    ASSERT_TRUE(devices->test_pulse(0));
    fake->clear_calls();
    // Only one pulse runs at a time, so the first pad is set to 0 before the second starts;
    // otherwise no later tick would stop it.
    ASSERT_TRUE(devices->test_pulse(1));
    EXPECT_EQ(calls_starting("rumble"), (Lines{"rumble 0 0 0", "rumble 1 42000 52000"}));
}

// The detection pushes the wheel once, watches which way the steering axis moves, and derives
// "invert" from that and the binding. An axis moving up means inverted for a plain binding and
// normal for an inverted one, as the binding turns the reading round. The second argument of
// fake_wheel sets how the simulated axis answers a force: its sign gives the way, and 0 keeps it
// still.
TEST_F(Ffb, DirectionDetection) {
    platform::use_manual_clock(true);
    struct Case {
        const char* what;
        std::vector<kit::FakeJoystick> joysticks;
        AxisBinding steer;
        bool unplug;
        bool ok;
        bool invert;
        const char* message;
    };
    kit::FakeJoystick refusing = kit::fake_wheel("Wheel", 20);
    refusing.force.refuses_exclusive = true;
    const Case cases[] = {
        {"inverted binding, the axis moves up",
         {kit::fake_wheel("Wheel", 20)},
         {"Wheel", "x", true, false},
         false,
         true,
         false,
         "Detected: positive force moves the axis up; direction normal."},
        {"plain binding, the axis moves up",
         {kit::fake_wheel("Wheel", 20)},
         {"Wheel", "x", false, false},
         false,
         true,
         true,
         "Detected: positive force moves the axis up; direction inverted."},
        {"no binding, the axis moves down",
         {kit::fake_wheel("Wheel", -20)},
         {},
         false,
         true,
         false,
         "Detected: positive force moves the axis down; direction normal."},
        {"a still wheel",
         {kit::fake_wheel("Wheel", 0)},
         {},
         false,
         false,
         false,
         "The wheel did not move (hold it loosely, or raise the strength / device gain)."},
        {"no candidate",
         {kit::fake_joystick("Pedals", 3, 0)},
         {},
         false,
         false,
         false,
         "Bind the wheel's steering axis first."},
        {"an unreadable axis",
         {kit::fake_wheel("Wheel", 20)},
         {},
         true,
         false,
         false,
         "The steering axis cannot be read."},
        {"an axis the wheel lacks",
         {kit::fake_wheel("Wheel", 20)},
         {"Wheel", "rz", false, false},
         false,
         false,
         false,
         "The steering axis cannot be read."},
        {"a refused start",
         {refusing},
         {},
         false,
         false,
         false,
         "Force feedback could not start: exclusive access refused (another program holds the "
         "wheel?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach(c.joysticks);
        settings.controls.steer_axis = c.steer;
        // Pulled only after attach has listed it, so the wheel is still a candidate and it is the
        // reading of its axis that fails.
        if (c.unplug) fake->joysticks[0].attached = false;
        // Starts as the opposite of the expected answer, so a detection that succeeds without
        // writing it fails the check.
        bool invert = !c.invert;
        std::string message;
        const double start = platform::clock_ms();
        EXPECT_EQ(controls->detect_direction(nullptr, &invert, &message), c.ok);
        EXPECT_EQ(message, c.message);
        if (c.ok) {
            EXPECT_EQ(invert, c.invert);
            // Nothing in this test moves the manual clock, so the time measured passes inside the
            // call itself, and the wheel gets its 450 ms to move.
            EXPECT_GE(platform::clock_ms() - start, 450.0);
            EXPECT_EQ(calls_starting("constant 5500").size(), 1u);
        }
        // Holds for successes and failures alike: the detection leaves force feedback stopped and
        // no effect alive.
        EXPECT_EQ(fake->live_effects(), 0);
        EXPECT_FALSE(devices->ffb_ready());
    }
}

TEST_F(Ffb, ModernModeRunsTheModelThreadWithTheDirectionSign) {
    attach({kit::fake_wheel("Wheel")});
    fake->pads[0].connected = true;
    refresh();
    settings.ffb.mode = kFfbModern;
    EXPECT_EQ(controls->start_ffb(), "active on Wheel (modern effects)");
    // Kept to show further down that a vanilla start ends the thread but keeps this same object.
    ModernFfb* modern = controls->modern_ffb();
    ASSERT_NE(modern, nullptr);
    EXPECT_TRUE(modern->running());
    const auto sign = [&] {
        // The model thread may be running, so the sign is read under the model's own mutex.
        std::lock_guard lock(modern->mutex);
        return modern->direction_sign;
    };
    EXPECT_EQ(sign(), -1.0f);  // "invert" off
    settings.ffb.invert = true;
    fake->clear_calls();
    // Outside a race the model's rumble is 0: e = 0.5 x 0.6.
    controls->update_ffb(63, nullptr, false);
    EXPECT_EQ(sign(), 1.0f);
    // The effect is 0.5 x 0.6 = 0.3, which gives 0.3 x 0.7 x 65535 = 13762 for the strong motor
    // and 0.3 x 65535 = 19660 for the weak one.
    EXPECT_EQ(calls_starting("rumble"), Lines{"rumble 0 13762 19660"});

    // A vanilla start ends the thread; the model stays.
    settings.ffb.mode = kFfbVanilla;
    EXPECT_EQ(controls->start_ffb(), "active on Wheel");
    EXPECT_FALSE(modern->joinable());
    EXPECT_EQ(controls->modern_ffb(), modern);

    // No thread to be had: the game's own force drives the wheel.
    settings.ffb.mode = kFfbModern;
    // Makes the next thread start fail. The start must still succeed, but without "(modern
    // effects)" in its status, and update_ffb has to send the game's force itself: 63 with
    // "invert" on gives 5000.
    platform::refuse_thread_starts(1);
    EXPECT_EQ(controls->start_ffb(), "active on Wheel");
    EXPECT_FALSE(modern->running());
    fake->clear_calls();
    controls->update_ffb(63, nullptr, false);
    EXPECT_EQ(fake->constant_forces(), std::vector<std::int32_t>{5000});
}

}  // namespace
