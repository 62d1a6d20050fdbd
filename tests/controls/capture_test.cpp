// Bind capture: keys, buttons, hats and axes against the baseline taken when it began.

#include "tests/controls/controls_fixture.h"

namespace {

// Drives bind capture the way a dialog would, by changing scripted inputs and asking what was
// newly moved or pressed. Key capture compares with the keys seen at its previous call, while
// button, hat and axis capture compare with the readings stored by capture_baseline. That baseline
// stays in force until it is taken again, so a test calls capture_baseline whenever it needs a new
// rest position. The two helpers set the whole keyboard at once and fold a captured button's two
// texts into one string, empty if nothing was taken.
class Capture : public ControlsFixture {
protected:
    void hold(std::initializer_list<const char*> keys) {
        fake->keys.fill(false);
        for (const char* k : keys) fake->keys[std::size_t(key_code(k))] = true;
    }
    std::string button() {
        std::string binding, description;
        if (!controls->capture_button(&binding, &description)) return "";
        return binding + " / " + description;
    }
};

TEST_F(Capture, NewlyPressedKeysInTableOrder) {
    hold({"Q"});
    EXPECT_EQ(controls->capture_key(), "Q");  // the dialog's first call, discarded
    EXPECT_EQ(controls->capture_key(), "");   // held since: not taken again
    // Q is still held and no longer new. Both 1 and F1 are, and the key table's order decides
    // between them.
    hold({"Q", "1", "F1"});
    EXPECT_EQ(controls->capture_key(), "1");  // the digit before the F-key
    hold({});
    EXPECT_EQ(controls->capture_key(), "");
    // Q counts as new only because the call just before saw it released.
    hold({"Q"});
    EXPECT_EQ(controls->capture_key(), "Q");  // released and pressed again
    const struct {
        std::initializer_list<const char*> keys;
        const char* first;
    } cases[] = {
        {{"1", "A"}, "A"},   {{"LEFT", "F12"}, "F12"},      {{"DEL_PAD", "SPACE"}, "SPACE"},
        {{"BACKSPACE"}, ""}, {{"BACKSPACE", "TAB"}, "TAB"}, {{"KEYCODE_0_PAD"}, "0_PAD"},
    };
    for (const auto& c : cases) {
        hold({});
        // This call sees no keys, so the keys of the previous case do not count as already held in
        // this one.
        controls->capture_key();
        hold(c.keys);
        EXPECT_EQ(controls->capture_key(), c.first);
    }
    // Backspace is never taken, not even after its release.
    hold({});
    controls->capture_key();
    hold({"BACKSPACE"});
    EXPECT_EQ(controls->capture_key(), "");
}

TEST_F(Capture, ButtonsAndHatsAgainstTheBaseline) {
    fake->joysticks = {kit::fake_joystick("Wheel", 1, 4, 1), kit::fake_joystick("Box", 0, 2, 1)};
    refresh();
    kit::FakeJoystick& wheel = fake->joysticks[0];
    wheel.set_button(2, true);
    wheel.state.hat = 9000;
    controls->capture_baseline();
    EXPECT_EQ(button(), "");  // held and deflected since the start
    wheel.set_button(3, true);
    EXPECT_EQ(button(), "Wheel | 3 / Wheel button 3");
    wheel.set_button(3, false);
    wheel.set_button(2, false);
    EXPECT_EQ(button(), "");
    wheel.set_button(2, true);
    // Releasing a button does not update the baseline, so pressing it again is still no change.
    EXPECT_EQ(button(), "");  // the baseline still has it down
    wheel.state.hat = 0xFFFFFFFF;
    // The wheel's hat has just changed too, but to its centre, which names no direction; the
    // search goes on to Box.
    fake->joysticks[1].state.hat = 27000;
    EXPECT_EQ(button(), "Box | pov left / Box hat left");
    // Returning to the baseline's centre and moving again is taken.
    fake->joysticks[1].state.hat = 0xFFFFFFFF;
    // Both hats are now centred in the baseline. Each angle below is compared with that centre and
    // not with the angle before it, so the hat need not return between cases.
    controls->capture_baseline();
    // Capture picks one direction, the nearest quarter turn, with ties going clockwise: 4499 is
    // up, 4500 is right, and 31500 is up again. This differs from a held binding, where a diagonal
    // counts for both neighbours.
    const struct {
        std::uint32_t hat;
        const char* word;
    } hats[] = {{0, "up"},       {4499, "up"},    {4500, "right"}, {13499, "right"},
                {13500, "down"}, {22499, "down"}, {22500, "left"}, {31499, "left"},
                {31500, "up"},   {35999, "up"}};
    for (const auto& h : hats) {
        wheel.state.hat = h.hat;
        EXPECT_EQ(button(), std::string("Wheel | pov ") + h.word + " / Wheel hat " + h.word)
            << h.hat;
    }
    wheel.state.hat = 0xFFFFFFFF;
    // Buttons before the hat, and the earlier device first.
    wheel.set_button(1, true);
    fake->joysticks[1].set_button(1, true);
    EXPECT_EQ(button(), "Wheel | 1 / Wheel button 1");
}

TEST_F(Capture, DevicesWithoutABaseline) {
    fake->joysticks = {kit::fake_joystick("Wheel", 1, 4)};
    refresh();
    fake->joysticks[0].set_button(4, true);
    // With no reading to compare against, a button that is already held counts as newly pressed
    // once the device answers again.
    fake->joysticks[0].attached = false;  // its baseline reading fails
    controls->capture_baseline();
    fake->joysticks[0].attached = true;
    EXPECT_EQ(button(), "Wheel | 4 / Wheel button 4");
    // A device added since the baseline has none either.
    fake->joysticks.push_back(kit::fake_joystick("Late", 0, 2));
    fake->joysticks[0].set_button(4, false);
    // Taken before the refresh that lists the added device, so the wheel gets a baseline here and
    // the new device does not.
    controls->capture_baseline();
    fake->joysticks[0].set_button(4, true);
    fake->joysticks[1].set_button(2, true);
    refresh();
    EXPECT_EQ(button(), "Wheel | 4 / Wheel button 4");
    fake->joysticks[0].set_button(4, false);
    EXPECT_EQ(button(), "Late | 2 / Late button 2");
    // The pad is also first listed after the baseline, so its held button is taken as soon as the
    // two joysticks have nothing to offer.
    fake->pads[0].connected = true;
    fake->pads[0].state.buttons = platform::kPadY;
    fake->joysticks[1].set_button(2, false);
    refresh();
    EXPECT_EQ(button(), "XInput | 4 / XInput button 4");
}

TEST_F(Capture, TheAxisThatMovedFurthest) {
    fake->joysticks = {kit::fake_joystick("Wheel", 2, 0), kit::fake_joystick("Pedals", 3, 0)};
    refresh();
    kit::FakeJoystick& wheel = fake->joysticks[0];
    kit::FakeJoystick& pedals = fake->joysticks[1];
    AxisBinding b;
    // Starts at 1, so the zero after the refused capture shows that value is written on failure
    // too.
    float value = 1.0f;
    controls->capture_baseline();
    // An axis has to move by more than 0.45 of its range; exactly 4500 of 10000 is refused.
    wheel.set_axis(1, 4500);  // 0.45: not enough
    EXPECT_FALSE(controls->capture_axis(0, false, &b, &value));
    EXPECT_EQ(value, 0.0f);
    wheel.set_axis(1, 4600);
    // Distance counts without its sign: 0.47 downwards beats 0.46 upwards, and the downward move
    // makes the binding inverted.
    pedals.set_axis(3, -4700);
    ASSERT_TRUE(controls->capture_axis(0, false, &b, &value));
    EXPECT_EQ(b, (AxisBinding{"Pedals", "z", true, false}));
    EXPECT_FLOAT_EQ(value, -0.47f);
    pedals.set_axis(3, -4600);  // a tie keeps the earlier
    ASSERT_TRUE(controls->capture_axis(0, false, &b, &value));
    EXPECT_EQ(b, (AxisBinding{"Wheel", "x", false, false}));

    // Turning left while the value rises: inverted when asked to turn left.
    wheel.set_axis(1, 0);
    pedals.set_axis(3, 0);
    controls->capture_baseline();
    wheel.set_axis(2, 9000);
    ASSERT_TRUE(controls->capture_axis(0, true, &b, &value));
    EXPECT_EQ(b, (AxisBinding{"Wheel", "y", true, false}));
    wheel.set_axis(2, -9000);
    ASSERT_TRUE(controls->capture_axis(0, true, &b, &value));
    EXPECT_FALSE(b.inverted);

    // Pedals by their rest position and direction.
    const struct {
        // Position at rest decides whether a pedal uses half its axis: resting at 2900 gives a
        // half axis and at 3000 a whole one. Direction decides the inversion, so 2900 to -10000 is
        // both half and inverted.
        std::int32_t rest, pressed;
        bool inverted, half;
    } pedal_cases[] = {{-10000, 10000, false, false},
                       {10000, -10000, true, false},
                       {0, 10000, false, true},
                       {2900, -10000, true, true},
                       {3000, 10000, false, false}};
    for (const auto& c : pedal_cases) {
        wheel.set_axis(2, 0);
        pedals.set_axis(1, c.rest);
        controls->capture_baseline();
        pedals.set_axis(1, c.pressed);
        ASSERT_TRUE(controls->capture_axis(1, false, &b, &value));
        EXPECT_EQ(b, (AxisBinding{"Pedals", "x", c.inverted, c.half})) << c.rest;
        // The value is the present position, not the distance moved: from 10000 to -10000 it is
        // -1, not -2.
        EXPECT_FLOAT_EQ(value, float(c.pressed) / 10000.0f);
    }
}

}  // namespace
