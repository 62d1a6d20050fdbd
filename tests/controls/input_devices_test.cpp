// The device list on scripted devices: names, the ignore list, refusals, ranges, readings.

#include "controls/controls.h"
#include "tests/kit/input/fake_input_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Checks how the device list turns what a scripted backend offers into named devices, and how it
// reads them as axes from -1 to 1, buttons of 0 or 1 and a hat angle. The list owns the backend;
// the fixture keeps a plain pointer to it, valid only as long as the list lives. Tests change the
// fake's joysticks or pads and call init, which builds the list anew, while changes to a listed
// device's state show at the next poll. Joysticks come first in the list and connected pads after
// them.
class Devices : public ::testing::Test {
protected:
    Devices() {
        auto backend = std::make_unique<kit::FakeInputBackend>();
        fake = backend.get();
        devices = std::make_unique<InputDevices>(std::move(backend));
    }

    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (int i = 0; i < devices->count(); ++i) n.push_back(devices->device(i).display_name);
        return n;
    }

    kit::FakeInputBackend* fake;
    std::unique_ptr<InputDevices> devices;
};

using Names = std::vector<std::string>;

// Blanks around a name are cut, and an empty name becomes "device". Products with the same name,
// ignoring case, get their axis and button counts added; names that are still equal then get a
// number, counted from the second on. In the last case the 35 characters of the name and " [A2"
// make 39, and the number goes on after the cut.
TEST_F(Devices, NamesAreUniqueAndSayWhatDiffers) {
    const struct {
        std::vector<kit::FakeJoystick> listing;
        Names expected;
    } cases[] = {
        {{kit::fake_joystick("Wheel", 3, 12)}, {"Wheel"}},
        {{kit::fake_joystick(" \t Wheel \t", 3, 12)}, {"Wheel"}},
        {{kit::fake_joystick(" \t  ", 1, 1)}, {"device"}},
        {{kit::fake_joystick("W", 3, 12), kit::fake_joystick("W", 3, 12)},
         {"W [A3 B12]", "W [A3 B12] #2"}},
        {{kit::fake_joystick("W", 3, 12), kit::fake_joystick("w", 3, 12),
          kit::fake_joystick("W", 3, 12)},
         {"W [A3 B12]", "w [A3 B12] #2", "W [A3 B12] #3"}},
        // One wheel base presenting itself as two devices keeps names that differ in counts.
        {{kit::fake_joystick("Base", 3, 12), kit::fake_joystick("Base", 1, 0)},
         {"Base [A3 B12]", "Base [A1 B0]"}},
        {{kit::fake_joystick("Pedals", 3, 0), kit::fake_joystick("Shifter", 0, 8)},
         {"Pedals", "Shifter"}},
        // The counted name is cut to 39 characters.
        {{kit::fake_joystick("A very long product name of a wheel", 2, 100),
          kit::fake_joystick("A very long product name of a wheel", 2, 100)},
         {"A very long product name of a wheel [A2", "A very long product name of a wheel [A2 #2"}},
    };
    for (const auto& c : cases) {
        fake->joysticks = c.listing;
        devices->init("", false);
        EXPECT_EQ(names(), c.expected);
        // For joysticks the index is the position in the list; for pads it is the pad's slot.
        for (int i = 0; i < devices->count(); ++i) EXPECT_EQ(devices->device(i).index, i);
    }
}

TEST_F(Devices, SameProductCountAndSameHardware) {
    fake->joysticks = {kit::fake_joystick("W", 3, 12), kit::fake_joystick("Other", 1, 1),
                       kit::fake_joystick("w", 2, 2)};
    fake->pads[0].connected = true;
    devices->init("", false);
    ASSERT_EQ(devices->count(), 4);
    // Counts the other devices of the same product, ignoring case and the number of axes or
    // buttons: "W" and "w" have one each. The pad at position 3 has none.
    EXPECT_EQ(devices->device(0).same_product_count, 1);
    EXPECT_EQ(devices->device(1).same_product_count, 0);
    EXPECT_EQ(devices->device(2).same_product_count, 1);
    EXPECT_EQ(devices->device(3).same_product_count, 0);
    EXPECT_TRUE(devices->same_hardware(0, 2));
    EXPECT_FALSE(devices->same_hardware(0, 1));
    EXPECT_FALSE(devices->same_hardware(3, 3));  // pads are no joystick hardware
    // Positions outside the list, on either side, give false.
    EXPECT_FALSE(devices->same_hardware(0, 4));
    EXPECT_FALSE(devices->same_hardware(-1, 0));
}

TEST_F(Devices, IgnoreListSkipsProductsHoldingAPiece) {
    // Empty pieces between commas are passed over; as an empty text is found in every name, they
    // would otherwise hide all devices.
    EXPECT_FALSE(is_ignored("anything", ""));
    EXPECT_FALSE(is_ignored("anything", " , ,"));
    EXPECT_TRUE(is_ignored("vJoy Device", "VJOY"));
    // The piece must lie within the product name, not the name within the piece.
    EXPECT_FALSE(is_ignored("vJo", "vJoy"));

    fake->joysticks = {kit::fake_joystick("My FRAG1 wheel", 1, 1),
                       kit::fake_joystick("xfrag2y", 1, 1), kit::fake_joystick("Other", 1, 1),
                       kit::fake_joystick("frag 1", 1, 1)};
    // Pieces lose the blanks around them but are otherwise matched as they are, so "frag 1" with
    // its inner blank stays. The list itself is kept as given, blanks included.
    devices->init(" frag1 , , Frag2 ", true);
    EXPECT_EQ(names(), (Names{"Other", "frag 1"}));
    EXPECT_EQ(devices->ignore_list(), " frag1 , , Frag2 ");
    EXPECT_TRUE(devices->allow_duplicates());
    devices->init("", false);
    EXPECT_EQ(devices->count(), 4);
}

TEST_F(Devices, PadsRefusalsAndMissingCapabilities) {
    fake->joysticks = {kit::fake_joystick("Pad as joystick", 6, 11),
                       kit::fake_joystick("Refuses", 2, 2), kit::fake_joystick("Mute", 2, 2),
                       kit::fake_joystick("Motor", 1, 1), kit::fake_joystick("Actuator", 2, 1)};
    // Five joysticks, of which two are left out: the one that is really a pad, since pads are
    // listed by themselves, and the one that refuses to open. The one that does not tell its
    // capabilities stays, without axes, buttons or motor.
    fake->joysticks[0].is_pad = true;
    fake->joysticks[1].refuses = true;
    fake->joysticks[2].tells_caps = false;
    fake->joysticks[3].caps.force_feedback = true;
    fake->joysticks[4].caps.ffb_axis = 0x01000203;
    fake->pads[1].connected = true;
    fake->pads[3].connected = true;
    devices->init("", false);
    EXPECT_EQ(names(), (Names{"Mute", "Motor", "Actuator", "XInput", "XInput"}));
    // Only the three listed joysticks are held open; pads are read by slot and have no handle.
    EXPECT_EQ(fake->open_count(), 3);

    const InputDevice& mute = devices->device(0);
    EXPECT_TRUE(mute.axis_names.empty());
    EXPECT_EQ(mute.button_count, 0);
    EXPECT_FALSE(mute.has_motor);
    // Either sign of a motor is enough: device 1 has only the force-feedback flag, device 2 only
    // an actuator.
    EXPECT_TRUE(devices->device(1).has_motor);
    EXPECT_TRUE(devices->device(2).has_motor);
    EXPECT_EQ(devices->device(2).ffb_axis, 0x01000203u);

    const InputDevice& pad = devices->device(3);
    EXPECT_EQ(pad.is_xinput, 1u);
    // The pad's slot, not its position: the pad at position 3 sits in slot 1.
    EXPECT_EQ(pad.index, 1);
    EXPECT_EQ(devices->device(4).index, 3);
    EXPECT_TRUE(pad.product_name.empty());
    EXPECT_TRUE(pad.has_motor);
    EXPECT_TRUE(pad.has_pov);
    EXPECT_EQ(pad.button_count, 11);
    EXPECT_EQ(pad.axis_names, (Names{"lx", "ly", "rx", "ry", "lt", "rt"}));
    EXPECT_EQ(pad.handle, -1);

    devices->release();
    EXPECT_EQ(devices->count(), 0);
    EXPECT_EQ(fake->open_count(), 0);
    devices->init("", false);
    // A refresh opens the joysticks again; without closing the old handles first the count would
    // be 6.
    devices->refresh();
    EXPECT_EQ(fake->open_count(), 3);  // the refresh closed what the init opened
}

TEST_F(Devices, AxesByIdWithTheirRanges) {
    kit::FakeJoystick j = kit::fake_joystick("Wheel", 0, 4, 1);
    // Ids with gaps between them, to show that the axes in a reading are packed: id 3 is the
    // second axis present, so its slot is 1, and id 10 has slot 3.
    const int ids[] = {1, 3, 7, 10};
    for (int id : ids) j.caps.axis_present[std::size_t(id)] = true;
    j.caps.axis_min[1] = 0;  // a sound range
    j.caps.axis_max[1] = 255;
    j.caps.axis_min[3] = 5;  // maximum <= minimum: the device's range is taken as -10000..10000
    j.caps.axis_max[3] = 5;
    j.caps.axis_min[7] = 100;
    j.caps.axis_max[7] = -100;
    fake->joysticks = {j};
    devices->init("", false);
    const InputDevice& d = devices->device(0);
    EXPECT_EQ(d.axis_names, (Names{"x", "z", "slider0", "extra1"}));
    EXPECT_EQ(d.axis_slot[3], 1);
    EXPECT_EQ(d.axis_slot[10], 3);
    EXPECT_EQ(d.axis_min[3], -10000);
    EXPECT_EQ(d.axis_max[7], 10000);
    EXPECT_EQ(d.axis_present[2], 0);
    // This lookup ignores case and gives the slot, or -1 for an axis the device lacks.
    EXPECT_EQ(d.axis_index("SLIDER0"), 2);
    EXPECT_EQ(d.axis_index("y"), -1);

    // The range is mapped to -1..1 and held there: x at 51 of 0..255 is 51 / 255 x 2 - 1 = -0.6,
    // and z at 5000 of -10000..10000 is 0.5.
    const struct {
        std::int32_t x, z, slider0, extra1;
        std::vector<float> expected;
    } readings[] = {
        {0, 0, 0, -10000, {-1.0f, 0.0f, 0.0f, -1.0f}},
        {255, 10000, -10000, 10000, {1.0f, 1.0f, -1.0f, 1.0f}},
        {51, 5000, 2500, 0, {-0.6f, 0.5f, 0.25f, 0.0f}},
        {-300, 20000, -20000, 99999, {-1.0f, 1.0f, -1.0f, 1.0f}},  // clamped
    };
    DeviceState s;
    for (const auto& r : readings) {
        // Set through the backend's own list, which holds a copy of j; changing j after the init
        // would do nothing.
        fake->joysticks[0].set_axis(1, r.x);
        fake->joysticks[0].set_axis(3, r.z);
        fake->joysticks[0].set_axis(7, r.slider0);
        fake->joysticks[0].set_axis(10, r.extra1);
        ASSERT_TRUE(devices->poll(0, &s));
        ASSERT_EQ(s.axes.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(s.axes[k], r.expected[k], 1e-6) << k;
    }
}

TEST_F(Devices, ButtonsHatAndFailedReadings) {
    fake->joysticks = {kit::fake_joystick("Wheel", 2, 3, 1)};
    devices->init("", false);
    // Refers into the backend's vector, so the list of joysticks must not be replaced while it is
    // used.
    kit::FakeJoystick& w = fake->joysticks[0];
    w.set_axis(1, 10000);
    w.state.buttons[0] = 0x80;
    w.state.buttons[1] = 0x7F;  // only the top bit counts
    w.state.buttons[2] = 0xFF;
    w.state.hat = 9000;
    DeviceState s;
    ASSERT_TRUE(devices->poll(0, &s));
    EXPECT_EQ(s.buttons, (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(s.hat, 9000);
    w.state.hat = 0x1234FFFF;  // centred by its low 16 bits
    ASSERT_TRUE(devices->poll(0, &s));
    EXPECT_EQ(s.hat, -1);

    // Outside the list: false, the state untouched.
    w.state.hat = 18000;
    ASSERT_TRUE(devices->poll(0, &s));
    // A position outside the list is told apart from a failed reading: the state keeps the last
    // good values, here the hat at 18000.
    EXPECT_FALSE(devices->poll(-1, &s));
    EXPECT_FALSE(devices->poll(devices->count(), &s));
    EXPECT_EQ(s.hat, 18000);
    EXPECT_EQ(s.axes[0], 1.0f);

    // Unplugged: false with everything reset, until a refresh drops it.
    w.attached = false;
    EXPECT_FALSE(devices->poll(0, &s));
    EXPECT_EQ(s.axes, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(s.buttons, (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(s.hat, -1);
    // The device was never dropped from the list, so readings work again at once, without a
    // refresh.
    w.attached = true;
    EXPECT_TRUE(devices->poll(0, &s));
}

TEST_F(Devices, PadsReadLikeJoysticks) {
    fake->pads[0].connected = true;
    devices->init("", false);
    ASSERT_EQ(devices->count(), 1);
    platform::PadState& p = fake->pads[0].state;
    DeviceState s;

    const struct {
        std::int16_t lx, ly;
        std::uint8_t lt, rt;
        // Only entries 0, 1, 4 and 5 are compared. The right stick is given the same values as the
        // left, so its axes are checked against the left stick's entries.
        float axes[6];
    } sticks[] = {
        {-32768, -32768, 0, 255, {-1.0f, 1.0f, 0.0f, -0.0f, -1.0f, 1.0f}},
        {32767, 32767, 255, 0, {1.0f, -1.0f, 0.0f, -0.0f, 1.0f, -1.0f}},
        {16384, -16384, 51, 204, {16384.0f / 32767, 0.5f, 0.0f, -0.0f, -0.6f, 0.6f}},
    };
    // Negative stick values are divided by 32768 and positive ones by 32767, so both ends reach
    // exactly 1. The vertical axes are turned round, which makes -16384 read as 0.5. Triggers run
    // from -1 when released to 1: 51 / 255 x 2 - 1 = -0.6.
    for (const auto& c : sticks) {
        p.thumb_lx = c.lx;
        p.thumb_ly = c.ly;
        p.thumb_rx = c.lx;
        p.thumb_ry = c.ly;
        p.left_trigger = c.lt;
        p.right_trigger = c.rt;
        ASSERT_TRUE(devices->poll(0, &s));
        EXPECT_NEAR(s.axes[0], c.axes[0], 1e-6);
        EXPECT_NEAR(s.axes[1], c.axes[1], 1e-6);
        EXPECT_NEAR(s.axes[2], c.axes[0], 1e-6);
        EXPECT_NEAR(s.axes[3], c.axes[1], 1e-6);
        EXPECT_NEAR(s.axes[4], c.axes[4], 1e-6);
        EXPECT_NEAR(s.axes[5], c.axes[5], 1e-6);
    }

    // The pad's button bits in the order in which the buttons are numbered; the d-pad's four bits
    // are not among them, so the hat stays at -1.
    const std::uint16_t bits[] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200,
                                  0x0020, 0x0010, 0x0040, 0x0080, 0x0400};
    for (int b = 0; b < 11; ++b) {
        p.buttons = bits[b];
        ASSERT_TRUE(devices->poll(0, &s));
        for (int k = 0; k < 11; ++k) EXPECT_EQ(s.buttons[std::size_t(k)], k == b) << b << k;
        EXPECT_EQ(s.hat, -1);
    }
    // Without the guide in the reading, button 11 never reads pressed.
    p.buttons = 0xFFFF;
    p.reports_guide = false;
    ASSERT_TRUE(devices->poll(0, &s));
    EXPECT_EQ(s.buttons[10], 0);
    EXPECT_EQ(s.buttons[0], 1);

    // The d-pad as a hat, diagonals read as the first of up, right, down, left.
    const struct {
        std::uint16_t dpad;
        std::int32_t hat;
    } hats[] = {{0x1, 0},       {0x8, 9000},       {0x2, 18000},       {0x4, 27000},
                {0x1 | 0x8, 0}, {0x8 | 0x2, 9000}, {0x2 | 0x4, 18000}, {0x1 | 0x4, 0}};
    for (const auto& h : hats) {
        p.buttons = h.dpad;
        ASSERT_TRUE(devices->poll(0, &s));
        EXPECT_EQ(s.hat, h.hat) << h.dpad;
    }

    // A pad that goes away resets the state as an unplugged joystick does, instead of leaving the
    // last stick values standing.
    fake->pads[0].connected = false;
    EXPECT_FALSE(devices->poll(0, &s));
    EXPECT_EQ(s.hat, -1);
    EXPECT_EQ(s.axes[1], 0.0f);
}

TEST_F(Devices, FindPrefersDisplayNames) {
    // The second device's display name is the first's product name.
    fake->joysticks = {kit::fake_joystick("Wheel", 1, 1), kit::fake_joystick("Wheel", 1, 1),
                       kit::fake_joystick("wheel [a1 b1]", 2, 0),
                       kit::fake_joystick("Pedals", 3, 0), kit::fake_joystick("Pedals", 1, 0)};
    devices->init("", false);
    // The third device is a product of its own, but its plain name equals the first one's counted
    // name when case is ignored, so it gets a number as well.
    EXPECT_EQ(names(), (Names{"Wheel [A1 B1]", "Wheel [A1 B1] #2", "wheel [a1 b1] #3",
                              "Pedals [A3 B0]", "Pedals [A1 B0]"}));
    EXPECT_EQ(devices->find("WHEEL"), 0);  // by product name
    EXPECT_EQ(devices->find("wheel [a1 b1] #2"), 1);
    EXPECT_EQ(devices->find("nothing"), -1);
    // A display-name match wins over an earlier product-name match.
    fake->joysticks = {kit::fake_joystick("Alpha", 1, 1), kit::fake_joystick("Beta", 1, 1),
                       kit::fake_joystick("Beta", 2, 1)};
    devices->init("", false);
    EXPECT_EQ(devices->find("Beta [A2 B1]"), 2);
    // No display name is plain "beta", so the first device of that product is taken.
    EXPECT_EQ(devices->find("beta"), 1);
    // find_with_axis: the product whose device has the axis, else find.
    EXPECT_EQ(devices->find_with_axis("Beta", "y"), 2);
    EXPECT_EQ(devices->find_with_axis("Beta", "x"), 1);
    EXPECT_EQ(devices->find_with_axis("Beta", "rz"), 1);
    // A full display name means that one device: it is returned although it lacks the axis and the
    // other "Beta" has it.
    EXPECT_EQ(devices->find_with_axis("beta [a1 b1]", "y"), 1);
    EXPECT_EQ(devices->find_with_axis("Gamma", "x"), -1);
}

}  // namespace
