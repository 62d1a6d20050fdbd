// The device list over SDL on SDL's virtual joysticks: no window, no device files.

#include "board/zarn_unit.h"
#include "controls/controls.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// The system's devices, with virtual ones attached by the test.
class SdlDevices : public ::testing::Test {
protected:
    // The counts given here (3 axes, 12 buttons, 1 hat) are where the "[A3 B12]" in the expected
    // names comes from. A failing ASSERT returns from this helper only, so the calling test still
    // runs on.
    void attach_wheel(platform::VirtualInputDevice& d) {
        std::string error;
        ASSERT_TRUE(d.attach_joystick("Test Wheel", 3, 12, 1, &error)) << error;
    }
    // Without guide the pad is attached lacking that one button, which the eleven-button test
    // below relies on.
    void attach_pad(platform::VirtualInputDevice& d, bool guide = true) {
        std::string error;
        ASSERT_TRUE(d.attach_pad("Test Pad", guide, &error)) << error;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (int i = 0; i < devices.count(); ++i) n.push_back(devices.device(i).display_name);
        return n;
    }
    // One mapping, so that bindings see the devices' states.
    void frame() {
        // The mapped inputs are thrown away; the call is made for the device states that
        // pad_binding_down() reads. After each change to a virtual device a new frame() has to
        // come before the bindings are asked.
        CabinetInputs in;
        controls.map_inputs(&in, true);
    }

    InputDevices devices;
    Settings settings;
    // Controls works on the two members above through their addresses, so it is declared after
    // them and destroyed before them. A test can therefore change settings at any time and the
    // next call sees it.
    Controls controls{&settings, &devices};
};

using Names = std::vector<std::string>;

TEST_F(SdlDevices, TwoIdenticalWheels) {
    platform::VirtualInputDevice a, b;
    attach_wheel(a);
    attach_wheel(b);
    devices.init("", false);
    // Wheels that share name and counts are told apart by a number from the second one on; the
    // first keeps the plain label.
    ASSERT_EQ(names(), (Names{"Test Wheel [A3 B12]", "Test Wheel [A3 B12] #2"}));
    const InputDevice& w = devices.device(1);
    EXPECT_EQ(w.product_name, "Test Wheel");
    EXPECT_EQ(w.axis_names, (Names{"x", "y", "z"}));
    EXPECT_EQ(w.button_count, 12);
    EXPECT_TRUE(w.has_pov);
    EXPECT_FALSE(w.has_motor);
    EXPECT_EQ(w.ffb_axis, 0u);
    EXPECT_TRUE(devices.same_hardware(0, 1));

    // Both ends of the 16-bit range must read as exactly -1 and 1, although -32768 lies one step
    // further from 0 than 32767. The y axis is not moved and has to stay at 0.
    b.set_axis(0, -32768);
    b.set_axis(2, 32767);
    b.set_button(11, true);
    b.set_hat(0, 2 | 1);  // right and up
    DeviceState s;
    ASSERT_TRUE(devices.poll(1, &s));
    EXPECT_EQ(s.axes, (std::vector<float>{-1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(s.buttons[11], 1);
    EXPECT_EQ(s.buttons[0], 0);
    // The hat reads in hundredths of a degree clockwise from up: right is 9000, so up and right
    // together give 4500. A centred hat is -1, because 0 already means up.
    EXPECT_EQ(s.hat, 4500);
    ASSERT_TRUE(devices.poll(0, &s));
    EXPECT_EQ(s.hat, -1);
    EXPECT_EQ(s.axes, (std::vector<float>{0.0f, 0.0f, 0.0f}));

    frame();
    // A diagonal counts as both of its neighbours, so 4500 holds up and right at once, but not
    // down.
    EXPECT_TRUE(controls.pad_binding_down("Test Wheel [A3 B12] #2 | pov up"));
    EXPECT_TRUE(controls.pad_binding_down("Test Wheel [A3 B12] #2 | pov right"));
    EXPECT_FALSE(controls.pad_binding_down("Test Wheel [A3 B12] #2 | pov down"));
    EXPECT_FALSE(controls.pad_binding_down("Test Wheel [A3 B12] | pov up"));
    // The full label above picks one wheel, while the bare name matches either wheel and ignores
    // case: only the second wheel has a button down. Bindings count buttons from 1, so 12 is the
    // button set as index 11.
    EXPECT_TRUE(controls.pad_binding_down("test wheel | 12"));

    // Detached: readings fail until a refresh drops it.
    b.detach();
    EXPECT_FALSE(devices.poll(1, &s));
    // After a failed poll the state has to be neutral, with the hat centred and all three axes at
    // 0, so that a lost wheel holds no direction.
    EXPECT_EQ(s.hat, -1);
    EXPECT_EQ(s.axes, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(devices.poll(0, &s));
    devices.refresh();
    // With its twin gone the remaining wheel needs nothing to tell it apart, so the counts in
    // brackets disappear from its name as well.
    EXPECT_EQ(names(), (Names{"Test Wheel"}));

    // The word "wheel" keeps Test Wheel out of the list although it is still attached and its name
    // has a capital.
    devices.init("wheel", false);
    EXPECT_EQ(devices.count(), 0);
}

TEST_F(SdlDevices, AGameControllerIsAPad) {
    platform::VirtualInputDevice pad;
    attach_pad(pad);
    devices.init("", false);
    // A pad is listed under this fixed name and not under the "Test Pad" it was attached with; its
    // index tells several pads apart.
    ASSERT_EQ(names(), (Names{"XInput"}));
    EXPECT_EQ(devices.device(0).index, 0);

    DeviceState s;
    ASSERT_TRUE(devices.poll(0, &s));
    // Triggers use the same -1 to 1 range as the sticks: a trigger at 0 reads -1 and one at 32767
    // reads 1.
    EXPECT_FLOAT_EQ(s.axes[4], -1.0f);  // triggers released
    EXPECT_FLOAT_EQ(s.axes[5], -1.0f);
    // SDL's down is the joysticks' positive too.
    pad.set_pad_axes(32767, 32767, -32768, -32768, 32767, 0);
    ASSERT_TRUE(devices.poll(0, &s));
    EXPECT_FLOAT_EQ(s.axes[0], 1.0f);
    EXPECT_FLOAT_EQ(s.axes[1], 1.0f);
    EXPECT_FLOAT_EQ(s.axes[2], -1.0f);
    EXPECT_FLOAT_EQ(s.axes[3], -1.0f);
    EXPECT_FLOAT_EQ(s.axes[4], 1.0f);
    EXPECT_FLOAT_EQ(s.axes[5], -1.0f);

    // The position in this table is the expected index in DeviceState::buttons, so its order is
    // part of what is tested.
    const std::uint16_t buttons[] = {platform::kPadA,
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
    for (int b = 0; b < 11; ++b) {
        pad.set_pad_buttons(buttons[b]);
        ASSERT_TRUE(devices.poll(0, &s));
        // One flag is set at a time and all eleven entries are compared, which catches swapped
        // buttons as well as a button that stays down after the mask is replaced.
        for (int k = 0; k < 11; ++k) EXPECT_EQ(s.buttons[std::size_t(k)], k == b) << b << " " << k;
    }
    pad.set_pad_buttons(platform::kPadDpadDown);
    ASSERT_TRUE(devices.poll(0, &s));
    EXPECT_EQ(s.hat, 18000);

    pad.detach();
    EXPECT_FALSE(devices.poll(0, &s));
    devices.refresh();
    EXPECT_EQ(devices.count(), 0);
}

TEST_F(SdlDevices, APadWithoutGuideNeverReadsButtonEleven) {
    platform::VirtualInputDevice pad;
    attach_pad(pad, false);
    devices.init("", false);
    ASSERT_EQ(devices.count(), 1);
    // Every bit is set, the guide's too, yet entry 10 must stay 0. The list keeps eleven entries,
    // so button numbers are the same with and without a guide.
    pad.set_pad_buttons(0xFFFF);
    DeviceState s;
    ASSERT_TRUE(devices.poll(0, &s));
    EXPECT_EQ(s.buttons, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
}

TEST_F(SdlDevices, FiveControllersGiveFourPads) {
    platform::VirtualInputDevice pads[5];
    for (auto& p : pads) attach_pad(p);
    platform::VirtualInputDevice wheel;
    attach_wheel(wheel);
    devices.init("", false);
    // The wheel was attached last but is listed first: joysticks come before pads. Positions 1 to
    // 4 therefore hold the pads with index 0 to 3.
    EXPECT_EQ(names(), (Names{"Test Wheel", "XInput", "XInput", "XInput", "XInput"}));
    for (int i = 1; i < 5; ++i) EXPECT_EQ(devices.device(i).index, i - 1);
    pads[3].set_pad_buttons(platform::kPadDpadUp);
    frame();
    // The name fits all four listed pads, so a press on the fourth is enough.
    EXPECT_TRUE(controls.pad_binding_down("XInput | pov up"));
    pads[3].set_pad_buttons(0);
    pads[4].set_pad_buttons(platform::kPadDpadUp);  // the fifth is read nowhere
    frame();
    EXPECT_FALSE(controls.pad_binding_down("XInput | pov up"));
}

// SDL's virtual joysticks have no haptic: a wheel bound for steering is tried and refused.
TEST_F(SdlDevices, AVirtualWheelHasNoMotor) {
    platform::VirtualInputDevice wheel;
    attach_wheel(wheel);
    devices.init("", false);
    settings.controls.steer_axis = {"Test Wheel", "x", false, false};
    // The candidate comes from the steering binding alone, as a position in the device list. That
    // it has no motor shows only when start_ffb() tries it.
    EXPECT_EQ(controls.ffb_candidates(), std::vector<int>{0});
    EXPECT_EQ(controls.start_ffb(),
              "no motor found (Test Wheel: no force-feedback motor (0x80004005))");
    EXPECT_FALSE(devices.ffb_ready());
    // Unbound, no device has a motor.
    settings.controls.steer_axis = {};
    EXPECT_EQ(controls.start_ffb(), "no wheel with a motor found");
}

TEST_F(SdlDevices, APadsTestPulseAndRumbleReachTheController) {
    platform::VirtualInputDevice pad;
    attach_pad(pad);
    devices.init("", false);
    ASSERT_EQ(devices.count(), 1);
    // The clock is switched before the pulse starts, so that its start and its end are measured on
    // the same clock.
    platform::use_manual_clock(true);
    ASSERT_TRUE(devices.test_pulse(0));
    using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(pad.rumbles(), (Pairs{{42000, 52000}}));
    platform::advance_manual_clock(849000000);
    devices.tick();
    EXPECT_EQ(pad.rumbles().size(), 1u);
    platform::advance_manual_clock(1000000);
    // The pulse ends in tick() and not by itself: at 849000000 it still runs, and the next 1000000
    // bring it to 850000000, where the zero pair is sent.
    devices.tick();
    EXPECT_EQ(pad.rumbles(), (Pairs{{42000, 52000}, {0, 0}}));

    // The game's force through the rumble rule: e = 0.5, motors 0.35 and 0.5.
    settings.ffb.mode = kFfbVanilla;
    settings.ffb.invert = true;
    controls.update_ffb(63, nullptr, false);
    // The motor shares are scaled by 65535 and cut to whole numbers: 0.35 gives 22937.25 and so
    // 22937, 0.5 gives 32767.5 and so 32767.
    EXPECT_EQ(pad.rumbles().back(), (std::pair<std::uint16_t, std::uint16_t>{22937, 32767}));
    platform::use_manual_clock(false);
}

// A pulse cut short by a refresh or a stop leaves both motors at 0, also after the layer's
// re-arm of a running pair and the reopening of the pad.
TEST_F(SdlDevices, ARefreshOrAStopDuringAPadsTestPulseLeavesItsMotorsAtZero) {
    platform::VirtualInputDevice pad;
    attach_pad(pad);
    devices.init("", false);
    ASSERT_EQ(devices.count(), 1);
    platform::use_manual_clock(true);
    using Pair = std::pair<std::uint16_t, std::uint16_t>;
    // The jump goes far beyond the 850000000 a pulse lasts. Poll and tick then run once, so that
    // anything they would still send to the motors is in the record before its last pair is
    // checked.
    const auto later = [&] {
        platform::advance_manual_clock(31000000000ull);
        DeviceState s;
        devices.poll(0, &s);
        devices.tick();
    };

    ASSERT_TRUE(devices.test_pulse(0));
    devices.refresh();
    later();
    EXPECT_EQ(pad.rumbles().back(), (Pair{0, 0}));

    // The game's pair is already 0 when force feedback stops during a pulse.
    settings.ffb.rumble = false;
    // This makes the game's own pair 0 before the pulse starts. stop_ffb() must then send zeros
    // although the game's pair does not change, since the pulse has the motors running.
    controls.update_ffb(0, nullptr, false);
    ASSERT_TRUE(devices.test_pulse(0));
    controls.stop_ffb();
    later();
    EXPECT_EQ(pad.rumbles().back(), (Pair{0, 0}));
    platform::use_manual_clock(false);
}

}  // namespace
