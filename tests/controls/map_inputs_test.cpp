// The per-frame mapping: switches, buttons, gears, keyboard analog, axes and pad defaults.

#include "tests/controls/controls_fixture.h"

#include <vector>

namespace {

// Feeds fake keys, pads and a joystick through Controls and compares the CabinetInputs record that
// comes back. A test sets the raw device state and the settings, calls refresh() after changing
// which devices exist, then runs one mapping step per frame() and reads the bytes. Key travel, the
// gear and the previously held keys live in the Controls object from one frame to the next, so the
// number and order of frames is part of what is tested. Steering is 128 at centre with 112 steps
// to each side; pedals run from 0 to 255.
class Mapping : public ControlsFixture {
protected:
    // A wheel with steering on x and pedals on y and z, all centred.
    void add_wheel() {
        fake->joysticks = {kit::fake_joystick("Wheel", 3, 4)};
        refresh();
    }
    // Valid only after add_wheel() has filled the list; the reference points into that list, so
    // replacing the list ends it.
    kit::FakeJoystick& wheel() { return fake->joysticks[0]; }
    // Raw value of an axis position -1..1 over the fake's -10000..10000.
    static std::int32_t raw(double v) { return std::int32_t(v * 10000.0); }
};

TEST_F(Mapping, NothingHeldGivesTheNeutralRecord) {
    settings.switches = 0x1234;
    // The pad is marked connected before add_wheel(), whose refresh() then picks up both devices;
    // that gives the two states counted at the end.
    fake->pads[0].connected = true;
    add_wheel();
    const CabinetInputs in = frame();
    EXPECT_EQ(in.switches, 0xFFFF);
    EXPECT_EQ(in.buttons, 0x007F);
    EXPECT_EQ(in.dip, 0x1234);
    EXPECT_EQ(in.wheel, 128);
    EXPECT_EQ(in.accel, 0);
    EXPECT_EQ(in.brake, 0);
    EXPECT_EQ(in.gear, 0);
    EXPECT_EQ(controls->states().size(), 2u);
}

// Switches and buttons are active low: a held key clears its bit. 5 and F2 clear bits 0 and 4, so
// 0xFFFF becomes 0xFFEE; R and D clear bits 1 and 6, so 0x7F becomes 0x3D. Keys of one word leave
// the other at its neutral value.
TEST_F(Mapping, SwitchAndButtonBits) {
    const struct {
        std::vector<const char*> keys;
        std::uint16_t switches, buttons;
    } cases[] = {
        {{"5", "F2"}, 0xFFEE, 0x007F},  // coin1 and test
        {{"R", "D"}, 0xFFFF, 0x003D},   // radio and view3
        {{"5", "6", "1", "9", "F2", "MINUS", "EQUALS"}, 0xFCA8, 0x007F},
        {{"A", "S"}, 0xFFFF, 0x004F},
    };
    for (const auto& c : cases) {
        CabinetInputs in;
        // The same Controls serves all the cases, so the keys of the previous case must be
        // released first.
        fake->keys.fill(false);
        for (const char* k : c.keys) fake->keys[std::size_t(key_code(k))] = true;
        controls->map_inputs(&in, true);
        EXPECT_EQ(in.switches, c.switches);
        EXPECT_EQ(in.buttons, c.buttons);
    }
    frame({"P", "ENTER", "BACKSPACE"});
    EXPECT_TRUE(controls->was_pressed("pause"));
    const MenuNav nav = controls->menu_nav();
    EXPECT_TRUE(nav.accept);
    EXPECT_TRUE(nav.back);
}

TEST_F(Mapping, WheelAndPedalBytes) {
    add_wheel();
    settings.controls.steer_axis = {"Wheel", "x", false, false};
    settings.controls.accel_axis = {"Wheel", "y", false, false};
    // With both dead zones at 0 the bytes follow from the position alone. Steering 0.5 gives 128 +
    // 0.5 * 112 = 184. A pedal uses the whole axis, so 0.5 becomes (0.5 + 1) / 2 = 0.75, and 0.75
    // * 255 = 191.25 gives 191.
    settings.controls.steer_deadzone = 0;
    settings.controls.pedal_deadzone = 0;
    const struct {
        double steer, pedal;
        int wheel, accel;
    } cases[] = {{-1.0, -1.0, 16, 0},
                 {1.0, 1.0, 240, 255},
                 {0.5, 0.0, 184, 128},
                 {-0.5, 0.5, 72, 191},
                 {0.0, -0.5, 128, 64}};
    for (const auto& c : cases) {
        wheel().set_axis(1, raw(c.steer));
        wheel().set_axis(2, raw(c.pedal));
        const CabinetInputs in = frame();
        EXPECT_EQ(in.wheel, c.wheel) << c.steer;
        EXPECT_EQ(in.accel, c.accel) << c.pedal;
    }
    // The getter keeps the value of the last frame as a fraction: the last case has the pedal at
    // -0.5, which is (-0.5 + 1) / 2 = 0.25.
    EXPECT_FLOAT_EQ(controls->accel(), 0.25f);
}

TEST_F(Mapping, KeyboardAnalogModel) {
    // With the defaults a held key reaches full lock after 23 frames and returns in as many.
    int wheel = 0;
    // Each frame moves the key value by 5 towards a limit of 112. After 22 frames it stands at
    // 110, so the byte is 18; the 23rd step would reach 115 and is held at 112, which gives 16.
    for (int f = 1; f <= 22; ++f) wheel = frame({"LEFT"}).wheel;
    EXPECT_GT(wheel, 16);
    EXPECT_EQ(frame({"LEFT"}).wheel, 16);
    EXPECT_EQ(frame({"LEFT"}).wheel, 16);
    // On the way back 22 frames leave 2 of the 112, a byte of 126, and the last step stops at the
    // centre instead of crossing it.
    for (int f = 1; f <= 22; ++f) wheel = frame().wheel;
    EXPECT_LT(wheel, 128);
    EXPECT_EQ(frame().wheel, 128);
    // Pedal keys only push up; released they fall back.
    EXPECT_EQ(frame({"LCONTROL", "LALT"}).accel, 5);
    EXPECT_EQ(frame().accel, 0);

    // The model itself: a centre delta of 0 leaves the value where the key left it.
    KeyAnalog k;
    k.center_delta = 0;
    KeyAnalogState s;
    // The three flags are the negative key, the positive key and whether the value is signed. The
    // result is a fraction of the limit, hence 5 / 112 after one step.
    EXPECT_FLOAT_EQ(key_analog_step(s, k, 112, false, true, true), 5.0f / 112);
    EXPECT_FLOAT_EQ(key_analog_step(s, k, 112, false, false, true), 5.0f / 112);
    EXPECT_TRUE(s.moving);
    // Unsigned never goes below 0; both keys cancel but still move.
    KeyAnalogState p;
    EXPECT_EQ(key_analog_step(p, k, 255, true, false, false), 0.0f);
    EXPECT_EQ(key_analog_step(p, KeyAnalog{}, 255, true, true, false), 0.0f);
    EXPECT_TRUE(p.moving);
    // Released and at rest on 0, the state no longer counts as moving; above, the value that
    // stayed off centre still did.
    EXPECT_EQ(key_analog_step(p, KeyAnalog{}, 255, false, false, false), 0.0f);
    EXPECT_FALSE(p.moving);
    // A sensitivity of 0 divides the limit as 1 would; the output scales by the 0 itself.
    KeyAnalog slow{0, 400, 0};
    KeyAnalogState q;
    // The limit is 255 * 100 / 1 = 25500. Steps of 400 would come to 28000 after 70 frames, so the
    // loop runs long enough to show the stored value stopping at the limit while the output stays
    // 0.
    for (int f = 0; f < 70; ++f) EXPECT_EQ(key_analog_step(q, slow, 255, false, true, false), 0.0f);
    EXPECT_FLOAT_EQ(q.value, 25500.0f);
}

// One frame of a shifter case: the keys held during it and the gear expected after it. An empty
// list is a frame with the keys released, which lets the next press count as a new one.
struct GearStep {
    std::vector<const char*> held;
    int gear;
};

// Sticky keeps the last gear chosen until another gear or neutral is pressed. Toggling does the
// same, but a new press of the current gear returns to 0. Sequential moves one gear per press,
// stops at 0 and 4, and ignores the direct gear keys. The H pattern follows the held key and drops
// to 0 on release. When two gear keys are down together, the higher gear wins, as with Z and V
// giving 4.
TEST_F(Mapping, Shifters) {
    const struct {
        int shifter;
        std::vector<GearStep> steps;
    } cases[] = {
        {kShifterSticky, {{{"X"}, 2}, {{}, 2}, {{"B"}, 0}, {{"C", "Z"}, 3}, {{"C"}, 3}}},
        {kShifterSticky, {{{"Z"}, 1}, {{"Z", "B"}, 0}, {{"Z"}, 0}}},  // a held gear counts once
        {kShifterToggling, {{{"X"}, 2}, {{"X"}, 2}, {{}, 2}, {{"X"}, 0}, {{"B"}, 0}}},
        {kShifterToggling, {{{"X"}, 2}, {{"V"}, 4}, {{"V"}, 4}, {{}, 4}, {{"V"}, 0}}},
        {kShifterSequential,
         {{{"UP"}, 1},
          {{}, 1},
          {{"UP"}, 2},
          {{}, 2},
          {{"UP"}, 3},
          {{}, 3},
          {{"UP"}, 4},
          {{}, 4},
          {{"UP"}, 4},
          {{"DOWN"}, 3},
          {{"DOWN"}, 3}}},
        {kShifterSequential, {{{"DOWN"}, 0}, {{}, 0}, {{"UP", "DOWN"}, 0}, {{"Z"}, 0}}},
        {kShifterHPattern, {{{"Z"}, 1}, {{}, 0}, {{"Z", "V"}, 4}, {{"X"}, 2}, {{"B"}, 0}}},
        {7, {{{"Z"}, 0}, {{"UP"}, 0}}},  // no such shifter: the gear stays
    };
    for (const auto& c : cases) {
        // A fresh Controls starts each case in neutral with no key remembered as held; otherwise
        // the last step of one case would affect the first step of the next.
        controls = std::make_unique<Controls>(&settings, devices.get());
        settings.controls.shifter = c.shifter;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            CabinetInputs in;
            fake->keys.fill(false);
            for (const char* k : c.steps[i].held) fake->keys[std::size_t(key_code(k))] = true;
            controls->map_inputs(&in, true);
            EXPECT_EQ(in.gear, c.steps[i].gear) << "shifter " << c.shifter << " step " << i;
        }
    }
}

TEST_F(Mapping, ChangingTheShifterReturnsToNeutral) {
    settings.controls.shifter = kShifterSticky;
    // Controls is not rebuilt here, so gear 3 is still stored when the setting changes. The next
    // frame must notice the change and clear it, and UP then counts from 0 to 1.
    EXPECT_EQ(frame({"C"}).gear, 3);
    settings.controls.shifter = kShifterSequential;
    EXPECT_EQ(frame().gear, 0);
    EXPECT_EQ(frame({"UP"}).gear, 1);
    EXPECT_EQ(controls->gear(), 1);
}

TEST_F(Mapping, PadStickSteersWithItsOwnDeadZone) {
    fake->pads[0].connected = true;
    fake->pads[1].connected = true;
    refresh();
    settings.controls.steer_range = 50;  // applies to bound axes only
    // 3932 / 32767 is just under 0.12 and still reads as centre. 18350 / 32767 is 0.56, and (0.56
    // - 0.12) / 0.88 = 0.5 gives 128 + 56 = 184. With two pads the larger deflection wins,
    // whatever its sign: -32768 beats 18350.
    const struct {
        std::int16_t lx0, lx1;
        int wheel;
    } cases[] = {{3932, 0, 128},      {-3932, 0, 128},      {18350, 0, 184}, {-18350, 0, 72},
                 {18350, -32768, 16}, {32767, -18350, 240}, {0, 32767, 240}};
    for (const auto& c : cases) {
        fake->pads[0].state.thumb_lx = c.lx0;
        fake->pads[1].state.thumb_lx = c.lx1;
        EXPECT_EQ(frame().wheel, c.wheel) << c.lx0 << " " << c.lx1;
    }
    // The keyboard wins only when its magnitude is larger.
    fake->pads[0].state.thumb_lx = 18350;
    fake->pads[1].state.thumb_lx = 0;
    // One key frame is only 5 / 112, less than the stick's 0.5, so the stick still decides.
    EXPECT_EQ(frame({"LEFT"}).wheel, 184);
    for (int f = 0; f < 10; ++f) frame({"LEFT"});
    // This is the twelfth frame with the key held: 60 / 112 now exceeds 0.5, so the key steers and
    // the byte is 128 - 60 = 68.
    EXPECT_LT(frame({"LEFT"}).wheel, 72);
}

TEST_F(Mapping, BoundSteeringWithDeadZoneAndRange) {
    add_wheel();
    settings.controls.steer_axis = {"Wheel", "x", false, false};
    settings.controls.steer_deadzone = 3;
    settings.controls.steer_range = 50;
    // The dead zone is cut out and the rest rescaled, then the range divides the result. For 0.3
    // that is (0.3 - 0.03) / 0.97 = 0.278, divided by 0.5 is 0.557, and 128 + 62 = 190. 0.515
    // lands exactly on full lock, and anything beyond is clamped.
    const struct {
        double v;
        int wheel;
    } cases[] = {{0.02, 128}, {-0.02, 128}, {0.3, 190}, {0.515, 240}, {0.8, 240}, {-0.515, 16}};
    for (const auto& c : cases) {
        wheel().set_axis(1, raw(c.v));
        EXPECT_EQ(frame().wheel, c.wheel) << c.v;
    }
    settings.controls.steer_axis.inverted = true;
    wheel().set_axis(1, raw(0.3));
    EXPECT_EQ(frame().wheel, 66);
    // A bound axis replaces the pads' sticks.
    fake->pads[0].connected = true;
    refresh();
    fake->pads[0].state.thumb_lx = 32767;
    // The bound axis is centred while the pad's stick is at full right; had the stick counted, the
    // byte would be 240.
    wheel().set_axis(1, 0);
    EXPECT_EQ(frame().wheel, 128);
}

TEST_F(Mapping, BoundPedals) {
    add_wheel();
    settings.controls.accel_axis = {"Wheel", "y", false, false};
    settings.controls.brake_axis = {"Wheel", "z", false, true};
    settings.controls.pedal_deadzone = 2;
    // The accelerator spans the whole axis: -0.97 is 0.015 of the travel, inside the 0.02 dead
    // zone, while -0.95 is 0.025 and gives (0.025 - 0.02) / 0.98 * 255 = 1.3, so 1. The brake has
    // the last binding flag set and uses only the positive half, so it reads 0 at the centre and
    // below, and 0.5 gives 125.
    const struct {
        double accel, brake;
        int accel_byte, brake_byte;
    } cases[] = {
        {-1.0, -1.0, 0, 0},   {-0.97, -0.5, 0, 0},  {-0.95, 0.0, 1, 0},
        {1.0, 0.5, 255, 125}, {0.0, 1.0, 125, 255},
    };
    for (const auto& c : cases) {
        wheel().set_axis(2, raw(c.accel));
        wheel().set_axis(3, raw(c.brake));
        const CabinetInputs in = frame();
        EXPECT_EQ(in.accel, c.accel_byte) << c.accel;
        EXPECT_EQ(in.brake, c.brake_byte) << c.brake;
    }
    // Inverted: pressing lowers the value.
    settings.controls.accel_axis.inverted = true;
    wheel().set_axis(2, raw(-1.0));
    EXPECT_EQ(frame().accel, 255);
}

TEST_F(Mapping, PedalsFallBackToTheTriggers) {
    add_wheel();
    fake->pads[0].connected = true;
    fake->pads[1].connected = true;
    refresh();
    fake->pads[0].state.right_trigger = 51;
    fake->pads[1].state.right_trigger = 204;
    fake->pads[0].state.left_trigger = 255;
    EXPECT_EQ(frame().accel, 204);  // the strongest pad
    EXPECT_EQ(frame().brake, 255);

    // Bound and present: the triggers do not count.
    settings.controls.accel_axis = {"Wheel", "y", false, false};
    // The axis rests at its released end, so a 0 here shows that the second pad's 204 was left
    // out.
    wheel().set_axis(2, raw(-1.0));
    EXPECT_EQ(frame().accel, 0);
    // Unplugged, or not in the list at all: the triggers again.
    wheel().attached = false;
    EXPECT_EQ(frame().accel, 204);
    settings.controls.accel_axis = {"Gone", "y", false, false};
    EXPECT_EQ(frame().accel, 204);

    // Bound to "XInput": the first pad only, while the defaults take the strongest.
    settings.controls.accel_axis = {"XInput", "rt", false, false};
    // Bound axes go through the pedal dead zone, so it is set to 0 to let the first pad's 51
    // arrive unchanged.
    settings.controls.pedal_deadzone = 0;
    EXPECT_EQ(frame().accel, 51);

    // A pedal key and a trigger: the larger wins.
    settings.controls.accel_axis = {};
    fake->pads[1].state.right_trigger = 0;
    EXPECT_EQ(frame({"LCONTROL"}).accel, 51);
    // A pedal key rises by 5 per frame and needs 51 frames for 255. The first frame gave only 5,
    // so the trigger's 51 won; after these 60 the key is at its limit.
    for (int f = 0; f < 60; ++f) frame({"LCONTROL"});
    EXPECT_EQ(frame({"LCONTROL"}).accel, 255);
}

TEST_F(Mapping, MenuNavigation) {
    fake->joysticks = {kit::fake_joystick("Stick", 0, 0, 1)};
    fake->pads[0].connected = true;
    refresh();
    // Hat values are hundredths of a degree clockwise from up, and 0xFFFFFFFF is centred. 4500 is
    // therefore up and right together, 22500 down and left. A stick must pass 0.6: 19660 / 32767
    // falls just short, 20000 is about 0.61.
    const struct {
        std::uint32_t hat;
        std::int16_t lx, ly;
        bool up, down, left, right;
    } cases[] = {
        {0xFFFFFFFF, 0, 0, false, false, false, false},
        {4500, 0, 0, true, false, false, true},
        {22500, 0, 0, false, true, true, false},
        {0xFFFFFFFF, -32768, 0, false, false, true, false},
        {0xFFFFFFFF, 19660, 0, false, false, false, false},  // 0.6 is not beyond
        {0xFFFFFFFF, 20000, 0, false, false, false, true},
        {0xFFFFFFFF, 0, 32767, true, false, false, false},  // pad up is ly -1
        {0xFFFFFFFF, 0, -32768, false, true, false, false},
    };
    for (const auto& c : cases) {
        fake->joysticks[0].state.hat = c.hat;
        fake->pads[0].state.thumb_lx = c.lx;
        fake->pads[0].state.thumb_ly = c.ly;
        frame();
        const MenuNav n = controls->menu_nav();
        EXPECT_EQ(n.up, c.up) << c.hat << " " << c.lx << " " << c.ly;
        EXPECT_EQ(n.down, c.down);
        EXPECT_EQ(n.left, c.left);
        EXPECT_EQ(n.right, c.right);
        EXPECT_FALSE(n.accept);
    }
    // The sticks are centred first, so that the left checked below can only come from the d-pad.
    fake->pads[0].state.thumb_lx = 0;
    fake->pads[0].state.thumb_ly = 0;
    fake->pads[0].state.buttons = platform::kPadB | platform::kPadDpadLeft;
    frame();
    const MenuNav n = controls->menu_nav();
    EXPECT_TRUE(n.back);
    EXPECT_TRUE(n.left);
    EXPECT_FALSE(n.accept);
}

}  // namespace
