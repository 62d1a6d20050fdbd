// The SDL input backend on SDL's virtual joysticks: no window, no device files.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

// Each test gets a backend of its own, so joystick handles and pad indices never carry over from
// one test to the next.
class SdlInput : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        backend = platform::create_input_backend(&error);
        ASSERT_TRUE(backend) << error;
    }

    // The listing index of the joystick named `name`, -1 when absent.
    int find(const std::vector<platform::JoystickInfo>& list, const std::string& name) {
        // The first match wins, so a test that looks a device up by name must give it a name of
        // its own.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].product_name == name) return int(i);
        return -1;
    }

    std::unique_ptr<platform::InputBackend> backend;
};

TEST_F(SdlInput, JoystickReadsScaledAxesButtonsAndHat) {
    platform::VirtualInputDevice wheel;
    std::string error;
    ASSERT_TRUE(wheel.attach_joystick("Test Wheel", 3, 12, 1, &error)) << error;
    // Listed after the attach, so that the new device is in it. The position found here is what
    // open_joystick takes; the calls after that use the handle it returns.
    const auto list = backend->list_joysticks();
    const int at = find(list, "Test Wheel");
    ASSERT_GE(at, 0);
    EXPECT_FALSE(list[std::size_t(at)].is_pad);
    const int h = backend->open_joystick(at);
    ASSERT_GE(h, 0);

    platform::JoystickCaps caps;
    ASSERT_TRUE(backend->joystick_caps(h, &caps));
    EXPECT_EQ(caps.buttons, 12);
    EXPECT_EQ(caps.hats, 1);
    EXPECT_FALSE(caps.force_feedback);
    EXPECT_EQ(caps.ffb_axis, 0u);
    // Axis ids count from 1 while the device counts from 0: its axes 0, 1 and 2 are ids 1, 2 and
    // 3. With three axes attached, ids 4 to 10 must be reported absent.
    for (int id = 1; id <= 10; ++id) {
        EXPECT_EQ(caps.axis_present[std::size_t(id)], id <= 3) << id;
        if (id <= 3) {
            EXPECT_EQ(caps.axis_min[std::size_t(id)], -10000);
            EXPECT_EQ(caps.axis_max[std::size_t(id)], 10000);
        }
    }

    // The raw ends and the middle, to pin down the scaling: -32768 becomes -10000, 0 stays 0 and
    // 32767 becomes 10000.
    wheel.set_axis(0, -32768);
    wheel.set_axis(1, 0);
    wheel.set_axis(2, 32767);
    wheel.set_button(0, true);
    wheel.set_button(11, true);
    platform::JoystickState s;
    ASSERT_TRUE(backend->read_joystick(h, &s));
    EXPECT_EQ(s.axes[1], -10000);
    EXPECT_EQ(s.axes[2], 0);  // centred reads 0
    EXPECT_EQ(s.axes[3], 10000);
    // A pressed button reads 0x80, not 1, and buttons keep the device's numbering from 0.
    EXPECT_EQ(s.buttons[0], 0x80);
    EXPECT_EQ(s.buttons[1], 0);
    EXPECT_EQ(s.buttons[11], 0x80);
    EXPECT_EQ(s.hat & 0xFFFF, 0xFFFFu);

    // The bits are up 1, right 2, down 4 and left 8; the angle is in hundredths of a degree,
    // clockwise from up. Two bits together give the diagonal between them: 12 is down and left, so
    // 22500. No bits give 0xFFFFFFFF, since 0 already means up.
    const struct {
        std::uint8_t bits;
        std::uint32_t angle;
    } hats[] = {{1, 0},      {3, 4500},  {2, 9000},  {6, 13500},     {4, 18000},
                {12, 22500}, {8, 27000}, {9, 31500}, {0, 0xFFFFFFFF}};
    for (const auto& c : hats) {
        wheel.set_hat(0, c.bits);
        ASSERT_TRUE(backend->read_joystick(h, &s));
        EXPECT_EQ(s.hat, c.angle) << int(c.bits);
    }

    wheel.detach();
    // The handle outlives the device: reading it fails after the detach, and it is still closed in
    // the usual way.
    EXPECT_FALSE(backend->read_joystick(h, &s));
    backend->close_joystick(h);
}

TEST_F(SdlInput, PadReadsInPadTerms) {
    platform::VirtualInputDevice pad;
    std::string error;
    ASSERT_TRUE(pad.attach_pad("Test Pad", true, &error)) << error;
    const auto list = backend->list_joysticks();
    const int at = find(list, "Test Pad");
    ASSERT_GE(at, 0);
    EXPECT_TRUE(list[std::size_t(at)].is_pad);

    platform::PadState s;
    // read_pad takes the pad's user index, not the listing index found above. With one pad
    // attached, index 0 answers and index 1 does not.
    ASSERT_TRUE(backend->read_pad(0, &s));
    EXPECT_TRUE(s.reports_guide);
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.left_trigger, 0);
    EXPECT_EQ(s.right_trigger, 0);
    EXPECT_FALSE(backend->read_pad(1, &s));

    // SDL's down is the pad's negative.
    pad.set_pad_axes(-32768, 32767, 32767, -32768, 32767, 16384);
    // Sixteen bits without 0x0800.
    const std::uint16_t all = 0xF7FF;
    pad.set_pad_buttons(all);
    ASSERT_TRUE(backend->read_pad(0, &s));
    EXPECT_EQ(s.thumb_lx, -32768);
    // The vertical axes change sign: 32767 comes back as -32768 here, and -32768 as 32767 for the
    // right stick. Plain negation of -32768 would give 32768, which does not fit in 16 bits.
    EXPECT_EQ(s.thumb_ly, -32768);
    EXPECT_EQ(s.thumb_rx, 32767);
    EXPECT_EQ(s.thumb_ry, 32767);
    EXPECT_EQ(s.left_trigger, 255);
    // Triggers shrink from 0..32767 to 0..255. Half way, 16384 * 255 / 32767 is about 127.5, so
    // either way of rounding is accepted.
    EXPECT_NEAR(s.right_trigger, 128, 1);
    EXPECT_EQ(s.buttons, all);
    // One button at a time, because two swapped bits would go unseen with all of them down. The
    // loop ends when the shift pushes the bit out of the 16-bit type and leaves 0.
    for (std::uint16_t bit = 1; bit; bit <<= 1) {
        if (!(all & bit)) continue;
        pad.set_pad_buttons(bit);
        ASSERT_TRUE(backend->read_pad(0, &s));
        EXPECT_EQ(s.buttons, bit);
    }

    pad.detach();
    EXPECT_FALSE(backend->read_pad(0, &s));
}

TEST_F(SdlInput, PadWithoutGuideSaysSo) {
    platform::VirtualInputDevice pad;
    std::string error;
    ASSERT_TRUE(pad.attach_pad("No Guide", false, &error)) << error;
    backend->list_joysticks();
    pad.set_pad_buttons(platform::kPadStart | platform::kPadGuide);
    platform::PadState s;
    ASSERT_TRUE(backend->read_pad(0, &s));
    EXPECT_FALSE(s.reports_guide);
    // The guide button was pressed too, but a pad that doesn't report it must not let the bit
    // through: start alone remains.
    EXPECT_EQ(s.buttons, platform::kPadStart);
}

TEST_F(SdlInput, AFifthPadHasNoUserIndex) {
    platform::VirtualInputDevice pads[5];
    std::string error;
    for (auto& p : pads) ASSERT_TRUE(p.attach_pad("Pad", true, &error)) << error;
    const auto list = backend->list_joysticks();
    int listed = 0;
    // is_pad adds 1 for a pad and 0 for anything else. The five share one name, so they are
    // counted rather than looked up.
    for (const auto& j : list) listed += j.is_pad;
    EXPECT_EQ(listed, 5);
    platform::PadState s;
    // User indices run from 0 to 3. The fifth pad is listed like the others, yet no index reaches
    // it.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(backend->read_pad(i, &s)) << i;
    EXPECT_FALSE(backend->read_pad(4, &s));
}

// A joystick without a haptic is taken and given back, and refuses every effect.
TEST_F(SdlInput, AJoystickWithoutHapticRefusesEffects) {
    platform::VirtualInputDevice wheel;
    std::string error;
    ASSERT_TRUE(wheel.attach_joystick("Test Wheel", 3, 12, 1, &error)) << error;
    const int h = backend->open_joystick(find(backend->list_joysticks(), "Test Wheel"));
    ASSERT_GE(h, 0);
    // Exclusive use is granted even though the device has no force feedback; the refusal comes
    // when an effect is created.
    EXPECT_TRUE(backend->set_force_exclusive(h, true));
    backend->set_force_autocenter(h, false);
    backend->set_force_gain(h, 10000);
    // Starts at a value that is neither an effect nor -1, so the check below proves that the
    // failed call wrote -1 itself.
    int effect = 7;
    EXPECT_EQ(backend->create_force_effect(h, platform::ForceEffect::constant, {1, true}, &effect),
              platform::kForceFailed);
    EXPECT_EQ(effect, -1);
    EXPECT_EQ(backend->start_force_effect(0), platform::kForceFailed);
    backend->set_constant_force(0, 5000);  // no such effect: nothing happens
    backend->release_force_effect(0);
    EXPECT_TRUE(backend->set_force_exclusive(h, false));
    backend->close_joystick(h);
    // A closed handle is refused, although the same call succeeded while it was open.
    EXPECT_FALSE(backend->set_force_exclusive(h, true));
}

// A pad's motors get each new pair of speeds once.
TEST_F(SdlInput, PadRumbleReachesTheController) {
    platform::VirtualInputDevice pad;
    std::string error;
    ASSERT_TRUE(pad.attach_pad("Test Pad", true, &error)) << error;
    backend->list_joysticks();
    // Switched on before the first rumble, so that time moves where the test advances it and
    // nowhere else. The setting is not tied to the backend, so it is switched off again at the
    // end.
    platform::use_manual_clock(true);
    backend->set_pad_rumble(0, 1000, 2000);
    using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(pad.rumbles(), (Pairs{{1000, 2000}}));
    platform::PadState s;
    ASSERT_TRUE(backend->read_pad(0, &s));
    backend->set_pad_rumble(3, 5, 5);  // no pad there
    backend->set_pad_rumble(0, 0, 0);
    // The read in between added no pair, and neither did the rumble for index 3. Stopping the
    // motors counts as a new pair and is sent.
    EXPECT_EQ(pad.rumbles(), (Pairs{{1000, 2000}, {0, 0}}));
    backend->set_pad_rumble(0, 300, 400);
    platform::advance_manual_clock(31000000000ull);
    // Sent again before SDL would end it: the device is handed nothing new.
    ASSERT_TRUE(backend->read_pad(0, &s));
    EXPECT_EQ(pad.rumbles(), (Pairs{{1000, 2000}, {0, 0}, {300, 400}}));
    platform::use_manual_clock(false);
}

}  // namespace
