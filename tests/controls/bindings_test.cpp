// Key names, binding texts, and when a binding holds an action down.

#include "platform/platform.h"
#include "tests/controls/controls_fixture.h"

#include <set>

namespace {

// Checks the settings' texts first and then what they do on scripted devices. Key names are turned
// into codes and display texts, and binding texts are split into a device and an input. The
// fixture tests then change the scripted devices, call refresh when the list of devices has
// changed, and run frame before asking whether a binding is down. Cabinet switches and buttons are
// active low in the results, so a held input is a cleared bit.
TEST(KeyNames, TableHoldsTheSettingsKeysInSearchOrder) {
    const auto& t = key_table();
    ASSERT_EQ(t.size(), 95u);
    EXPECT_STREQ(t[0].name, "A");
    EXPECT_STREQ(t[26].name, "0");
    EXPECT_STREQ(t[36].name, "F1");
    // F1 is at 36, so index 47 is the twelfth function key; 123 is the code the next test expects
    // for F12.
    EXPECT_EQ(t[47].code, 123);
    EXPECT_STREQ(t[48].name, "LEFT");
    std::set<int> codes;
    std::set<std::string> names;
    std::set<int> keys;
    for (const KeyName& k : t) {
        codes.insert(k.code);
        names.insert(k.name);
        // Every key the settings can name is a key of the keyboard layer.
        keys.insert(platform::sdl_scancode_from_virtual_key(k.code));
    }
    // Sets as large as the table mean that no code, name or scancode occurs twice. Scancode 0 is
    // SDL's unknown key, so its absence shows that every code was translated.
    EXPECT_EQ(codes.size(), 95u);
    EXPECT_EQ(names.size(), 95u);
    EXPECT_EQ(keys.size(), 95u);
    EXPECT_EQ(keys.count(0), 0u);
}

// Case is ignored and one KEYCODE_ prefix is dropped, which is why the doubled prefix in the last
// row stays unknown. An unknown name gives code 0 and is displayed as it was written, while an
// empty name, a bare prefix and NONE are displayed as a dash.
TEST(KeyNames, CodesAndDisplayTexts) {
    const struct {
        const char* name;
        int code;
        const char* display;
    } cases[] = {
        {"KEYCODE_LCONTROL", 162, "Left Ctrl"},
        {"keycode_lcontrol", 162, "Left Ctrl"},
        {"KeyCode_LControl", 162, "Left Ctrl"},
        {"lcontrol", 162, "Left Ctrl"},
        {"keycode_", 0, "-"},
        {"KEYCODE", 0, "KEYCODE"},
        {"ESC", 0, "ESC"},
        {"esc", 0, "esc"},
        {"", 0, "-"},
        {"NONE", 0, "-"},
        {"none", 0, "-"},
        {"a", 'A', "A"},
        {"KEYCODE_5", '5', "5"},
        {"f12", 123, "F12"},
        {"0_PAD", 96, "Num 0"},
        {"del_pad", 110, "Num ."},
        {"BACKSLASH", 220, "\\"},
        {"TILDE", 192, "`"},
        {"PGDN", 34, "Page Down"},
        {"KEYCODE_KEYCODE_A", 0, "KEYCODE_KEYCODE_A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_code(c.name), c.code) << c.name;
        EXPECT_EQ(key_display_name(c.name), c.display) << c.name;
    }
}

TEST(BindingTexts, SplitPovAndDisplay) {
    // The text is split at its first bar and both sides lose their outer spaces and tabs, so "a |
    // b | c" gives device "a" and input "b | c". A side that is empty after trimming makes the
    // binding invalid.
    const struct {
        const char* text;
        bool valid;
        const char* device;
        const char* input;
        const char* shown;
    } cases[] = {
        {"Wheel|5", true, "Wheel", "5", "Wheel  Button 5"},
        {" Wheel \t|\t 5 ", true, "Wheel", "5", "Wheel  Button 5"},
        {"XInput | POV UP", true, "XInput", "POV UP", "XInput  Hat UP"},
        {"W [A3 B12] | pov left", true, "W [A3 B12]", "pov left", "W [A3 B12]  Hat left"},
        {"a | b | c", true, "a", "b | c", "a  Button b | c"},
        {"|5", false, "", "", "|5"},
        {"Wheel|", false, "", "", "Wheel|"},
        {" \t | 5", false, "", "", " \t | 5"},
        {"Wheel 5", false, "", "", "Wheel 5"},
        {"", false, "", "", "-"},
    };
    for (const auto& c : cases) {
        std::string device, input;
        EXPECT_EQ(split_binding(c.text, &device, &input), c.valid) << c.text;
        // The two outputs are compared only for valid texts; the test sets no rule for what they
        // hold after a failed split.
        if (c.valid) {
            EXPECT_EQ(device, c.device);
            EXPECT_EQ(input, c.input);
        }
        // Invalid texts come back untouched, including their spaces, except that an empty one
        // becomes a dash.
        EXPECT_EQ(pad_binding_text(c.text), c.shown) << c.text;
    }
    // Directions are in hundredths of a degree clockwise from up, so right is 9000. Case is
    // ignored but spacing is not: a second space, a trailing space or a missing one gives -1.
    const struct {
        const char* input;
        int dir;
    } povs[] = {{"POV UP", 0},   {"pov right", 9000}, {"Pov Down", 18000}, {"pov left", 27000},
                {"pov  up", -1}, {"pov up ", -1},     {"povup", -1},       {"5", -1}};
    for (const auto& p : povs) EXPECT_EQ(pov_direction(p.input), p.dir) << p.input;

    EXPECT_EQ(axis_binding_text({}), "auto (every device's default)");
    // A device without an axis name still counts as automatic.
    EXPECT_EQ(axis_binding_text({"Wheel", "", false, false}), "auto (every device's default)");
    EXPECT_EQ(axis_binding_text({"Wheel", "x", false, false}), "Wheel  x");
    EXPECT_EQ(axis_binding_text({"Wheel", "x", true, true}), "Wheel  x  inverted  half axis");
    EXPECT_EQ(axis_binding_text({"Pedals", "rz", false, true}), "Pedals  rz  half axis");
}

class Bindings : public ControlsFixture {};

TEST_F(Bindings, ControllerInputsByButtonNumberAndHatDirection) {
    // Two devices share the name W, the first with one button and the second with two, so "W | 2"
    // can be down only if the search goes on past the first match.
    fake->joysticks = {kit::fake_joystick("Wheel", 1, 12, 1), kit::fake_joystick("W", 1, 1, 1),
                       kit::fake_joystick("W", 1, 2, 1)};
    refresh();
    kit::FakeJoystick& wheel = fake->joysticks[0];
    wheel.set_button(5, true);
    // Button 7 is held for the "7abc" row, where the leading digits count and the rest is ignored.
    wheel.set_button(7, true);
    fake->joysticks[2].set_button(2, true);
    fake->joysticks[2].state.hat = 18000;
    // A name alone matches each device of that name, while an identifier in brackets picks one of
    // them: "w [a1 b2]" finds the held button 2 and "W [A1 B1]" does not. Button numbers run from
    // 1 to the device's count, so 0 and 13 are never down on this wheel. A diagonal hat holds both
    // neighbours, for example 4500 is up and right at once.
    const struct {
        std::int32_t hat;
        const char* binding;
        bool down;
    } cases[] = {
        {-1, "Wheel|5", true},
        {-1, " wheel \t|\t 5 ", true},
        {-1, "WHEEL | 5", true},
        {-1, "Wheel | 6", false},
        {-1, "Wheel | 7abc", true},
        {-1, "Wheel | 0", false},
        {-1, "Wheel | -5", false},
        {-1, "Wheel | 13", false},
        {-1, "Wheel | 99999999999999999999", false},
        {-1, "Wheel | 4294967301", false},  // saturates, does not wrap to 5
        {-1, "Wheel | -99999999999999999999", false},
        {-1, "Wheel | abc", false},
        {-1, "|5", false},
        {-1, "Wheel|", false},
        {-1, "Wheel 5", false},
        {-1, "Other | 5", false},
        {-1, "Wheel | pov up", false},
        // By product name, on any device of that product.
        {-1, "W | 2", true},
        {-1, "w [a1 b2] | 2", true},
        {-1, "W [A1 B1] | 2", false},
        {-1, "W | pov down", true},
        {0, "Wheel | POV UP", true},
        {0, "Wheel | pov right", false},
        {4500, "Wheel | pov up", true},
        {4500, "Wheel | pov right", true},
        {4500, "Wheel | pov left", false},
        {31500, "Wheel | pov up", true},
        {31500, "Wheel | pov left", true},
        {31500, "Wheel | pov right", false},
        {9000, "Wheel | pov up", false},
        {13500, "Wheel | pov down", true},
        {22500, "Wheel | pov left", true},
        {22500, "Wheel | pov right", false},
    };
    for (const auto& c : cases) {
        // The table's -1 stands for a centred hat, which the device reports as 0xFFFFFFFF.
        wheel.state.hat = c.hat < 0 ? 0xFFFFFFFF : std::uint32_t(c.hat);
        // The mapping has to run after each hat change, before the binding is asked for.
        frame();
        EXPECT_EQ(controls->pad_binding_down(c.binding), c.down) << c.binding << " hat " << c.hat;
    }
}

TEST_F(Bindings, XInputMeansAnyPad) {
    // The pads sit in slots 0 and 2 and only the second one is pressed below, so a lookup that
    // stopped at the first connected pad would fail.
    fake->pads[0].connected = true;
    fake->pads[2].connected = true;
    refresh();
    frame();
    EXPECT_FALSE(controls->pad_binding_down("XInput | POV UP"));
    fake->pads[2].state.buttons = platform::kPadDpadUp;
    frame();
    EXPECT_TRUE(controls->pad_binding_down("XInput | POV UP"));
    EXPECT_TRUE(controls->pad_binding_down("xinput | pov up"));
    EXPECT_FALSE(controls->pad_binding_down("XInput | pov down"));

    // "XInput | 1" serves menu_accept and radio by default: both are down.
    fake->pads[2].state.buttons = platform::kPadA;
    const CabinetInputs in = frame();
    EXPECT_TRUE(controls->was_pressed("menu_accept"));
    EXPECT_TRUE(controls->was_pressed("radio"));
    // 0x007D has bit 0x0002 cleared.
    EXPECT_EQ(in.buttons, 0x007D);
    // Action names are matched with their case, unlike device and input names.
    EXPECT_FALSE(controls->was_pressed("Radio"));
    frame();  // the next mapping starts its list afresh
    // The button has stayed down since the previous frame, so the list holds what is down now and
    // not only what has just gone down.
    EXPECT_TRUE(controls->was_pressed("radio"));
    fake->pads[2].state.buttons = 0;
    frame();
    EXPECT_FALSE(controls->was_pressed("radio"));
    EXPECT_TRUE(controls->pressed().empty());
}

TEST_F(Bindings, KeysCountOnlyInFrontUnlessBackgroundInput) {
    fake->pads[0].connected = true;
    refresh();
    // The entry is changed straight in the settings that the controls point to, and the next
    // mapping uses it without another refresh.
    settings.controls.pads["coin1"] = "XInput | 7";
    // Bit 0 is coin1, so 0xFFFE means coin1 is held and 0xFFFF means that nothing is.
    EXPECT_EQ(frame({"5"}, true).switches, 0xFFFE);
    EXPECT_EQ(frame({"5"}, false).switches, 0xFFFF);
    fake->pads[0].state.buttons = platform::kPadBack;
    EXPECT_EQ(frame({}, false).switches, 0xFFFE);  // controllers count in any case
    fake->pads[0].state.buttons = 0;
    settings.controls.background_input = true;
    EXPECT_EQ(frame({"5"}, false).switches, 0xFFFE);

    // Unbound: a missing entry, NONE, or an unknown key name.
    settings.controls.keys.erase("coin1");
    EXPECT_EQ(frame({"5"}).switches, 0xFFFF);
    settings.controls.keys["coin1"] = "NONE";
    EXPECT_EQ(frame({"5"}).switches, 0xFFFF);
    settings.controls.keys["coin1"] = "KEYCODE_6";
    // 0xFFFC clears bits 0 and 1: one key may serve several actions, and each of them is held
    // down.
    EXPECT_EQ(frame({"6"}).switches, 0xFFFC);  // coin2 is on 6 too
}

TEST_F(Bindings, ReadAxisNeedsItsDeviceAndAxis) {
    // Three axes give x, y and z, so "rz" is missing here although it is a valid axis name. Axis 2
    // is y, and 5000 of 10000 reads as 0.5.
    fake->joysticks = {kit::fake_joystick("Pedals", 3, 0)};
    refresh();
    fake->joysticks[0].set_axis(2, 5000);
    frame();
    // Starts as true, so the first false has to be written by read_axis itself.
    bool found = true;
    EXPECT_EQ(controls->read_axis({"Gone", "y", false, false}, &found), 0.0f);
    EXPECT_FALSE(found);
    EXPECT_EQ(controls->read_axis({"Pedals", "rz", false, false}, &found), 0.0f);
    EXPECT_FALSE(found);
    EXPECT_EQ(controls->read_axis({"Pedals", "", false, false}, &found), 0.0f);
    EXPECT_FALSE(found);
    // Raw: neither inverted nor shaped here.
    EXPECT_FLOAT_EQ(controls->read_axis({"pedals", "Y", true, true}, &found), 0.5f);
    EXPECT_TRUE(found);
    // A listed device that no longer answers reads as not found with value 0, instead of keeping
    // its last 0.5.
    fake->joysticks[0].attached = false;
    frame();
    EXPECT_EQ(controls->read_axis({"Pedals", "y", false, false}, &found), 0.0f);
    EXPECT_FALSE(found);
}

}  // namespace
