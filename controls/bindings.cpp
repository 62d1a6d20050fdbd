// Key names, the text forms of controller bindings, and whether an action is down.

#include "controls/controls.h"
#include "controls/controls_private.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace {

// Turns binding texts from the settings into answers about what is held. The key functions
// normalise a name and look it up in a table that is built once, while the controller functions
// split "device | input" text and match it against the attached devices. poll_action tries an
// action's key first and its controller binding second, and records the names that are down for
// was_pressed to search. Controller buttons, hats and axes are looked up in states_, the readings
// already held by Controls, so those readings have to be filled before the queries mean anything;
// keys are asked of the device layer directly.
std::vector<KeyName> build_key_table() {
    // Names and display texts of the generated rows live as long as the table.
    static const char* const kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                           "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                           "S", "T", "U", "V", "W", "X", "Y", "Z"};
    static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const kFKeys[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                         "F7", "F8", "F9", "F10", "F11", "F12"};
    std::vector<KeyName> t;
    for (int i = 0; i < 26; ++i) t.push_back({kLetters[i], 'A' + i, kLetters[i]});
    for (int i = 0; i < 10; ++i) t.push_back({kDigits[i], '0' + i, kDigits[i]});
    for (int i = 0; i < 12; ++i) t.push_back({kFKeys[i], 112 + i, kFKeys[i]});
    const KeyName named[] = {
        {"LEFT", 37, "Left"},
        {"RIGHT", 39, "Right"},
        {"UP", 38, "Up"},
        {"DOWN", 40, "Down"},
        {"LCONTROL", 162, "Left Ctrl"},
        {"RCONTROL", 163, "Right Ctrl"},
        {"LSHIFT", 160, "Left Shift"},
        {"RSHIFT", 161, "Right Shift"},
        {"LALT", 164, "Left Alt"},
        {"RALT", 165, "Right Alt"},
        {"SPACE", 32, "Space"},
        {"ENTER", 13, "Enter"},
        {"TAB", 9, "Tab"},
        {"BACKSPACE", 8, "Backspace"},
        {"MINUS", 189, "-"},
        {"EQUALS", 187, "="},
        {"COMMA", 188, ","},
        {"STOP", 190, "."},
        {"SLASH", 191, "/"},
        {"COLON", 186, ";"},
        {"QUOTE", 222, "'"},
        {"OPENBRACE", 219, "["},
        {"CLOSEBRACE", 221, "]"},
        {"BACKSLASH", 220, "\\"},
        {"TILDE", 192, "`"},
        {"INSERT", 45, "Insert"},
        {"DEL", 46, "Delete"},
        {"HOME", 36, "Home"},
        {"END", 35, "End"},
        {"PGUP", 33, "Page Up"},
        {"PGDN", 34, "Page Down"},
        {"CAPSLOCK", 20, "Caps Lock"},
        {"0_PAD", 96, "Num 0"},
        {"1_PAD", 97, "Num 1"},
        {"2_PAD", 98, "Num 2"},
        {"3_PAD", 99, "Num 3"},
        {"4_PAD", 100, "Num 4"},
        {"5_PAD", 101, "Num 5"},
        {"6_PAD", 102, "Num 6"},
        {"7_PAD", 103, "Num 7"},
        {"8_PAD", 104, "Num 8"},
        {"9_PAD", 105, "Num 9"},
        {"PLUS_PAD", 107, "Num +"},
        {"MINUS_PAD", 109, "Num -"},
        {"ASTERISK", 106, "Num *"},
        {"SLASH_PAD", 111, "Num /"},
        {"DEL_PAD", 110, "Num ."},
    };
    t.insert(t.end(), std::begin(named), std::end(named));
    return t;
}

// Upper case, without a "KEYCODE_" prefix on a longer name.
std::string normalise_key_name(const std::string& name) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // plain char can give for non-ASCII bytes. A name that is only the prefix becomes empty, and
    // key_code and key_display_name then treat it as unbound.
    std::string n = name;
    for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (n.size() > 7 && n.compare(0, 8, "KEYCODE_") == 0) n.erase(0, 8);
    return n;
}

// Expects a name already passed through normalise_key_name, since the comparison is exact. The
// pointer leads into the static table, which is never changed after it is built, so it stays
// valid.
const KeyName* find_key(const std::string& normalised) {
    for (const KeyName& k : key_table())
        if (normalised == k.name) return &k;
    return nullptr;
}

// The decimal number at the start of the text (an optional sign, then digits), saturating at
// the ends of int; 0 when it starts with no number.
int leading_number(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Capping at INT_MAX + 1 on each digit keeps the product well inside long long however
        // many digits follow. The one extra step lets "-2147483648" come out as INT_MIN, while
        // "2147483648" is cut to INT_MAX on return.
        n = std::min<long long>(n * 10 + (text[i] - '0'), (long long)INT_MAX + 1);
    }
    if (negative) return n > INT_MAX ? INT_MIN : -int(n);
    return int(std::min<long long>(n, INT_MAX));
}

}  // namespace

const std::vector<KeyName>& key_table() {
    static const std::vector<KeyName> table = build_key_table();
    return table;
}

int key_code(const std::string& name) {
    const std::string n = normalise_key_name(name);
    if (n.empty() || n == "NONE") return 0;
    const KeyName* k = find_key(n);
    return k ? k->code : 0;
}

std::string key_display_name(const std::string& name) {
    const std::string n = normalise_key_name(name);
    if (n.empty() || n == "NONE") return "-";
    const KeyName* k = find_key(n);
    // An unknown name is returned as the caller spelled it, not in its normalised form.
    return k ? k->display : name;
}

bool split_binding(const std::string& text, std::string* device, std::string* input) {
    // The first bar splits the text, so any later bar stays in the input part. Without a bar the
    // outputs are left untouched, but "Wheel | " still writes both before returning false.
    const std::size_t bar = text.find('|');
    if (bar == std::string::npos) return false;
    *device = trim_blanks(text.substr(0, bar));
    *input = trim_blanks(text.substr(bar + 1));
    return !device->empty() && !input->empty();
}

// The match covers the whole text with a single blank, so "pov  up" with two gives -1. Up is 0, so
// callers must test for >= 0 and not for non-zero.
int pov_direction(const std::string& input) {
    std::string n = input;
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (n == "pov up") return 0;
    if (n == "pov right") return 9000;
    if (n == "pov down") return 18000;
    if (n == "pov left") return 27000;
    return -1;
}

bool hat_within(std::int32_t hat, int direction) {
    if (hat == -1) return false;
    int d = std::abs(int(hat) - direction);
    // Takes the shorter way round the circle: a hat at 31500 against up (0) differs by 31500,
    // which becomes 4500 and counts. Because the limit is inclusive, a diagonal such as 4500 holds
    // both up and right.
    if (d > 18000) d = 36000 - d;
    return d <= 4500;
}

std::string pad_binding_text(const std::string& text) {
    if (text.empty()) return "-";
    std::string device, input;
    if (!split_binding(text, &device, &input)) return text;
    // Skips the four characters of "pov " and keeps the stored case, so "Wheel | pov up" shows as
    // "Wheel  Hat up".
    if (pov_direction(input) >= 0) return device + "  Hat " + input.substr(4);
    return device + "  Button " + input;
}

std::string axis_binding_text(const AxisBinding& binding) {
    // An incomplete binding is shown as automatic; read_axis applies the same test and reports it
    // as not found.
    if (binding.device.empty() || binding.axis.empty()) return "auto (every device's default)";
    std::string t = binding.device + "  " + binding.axis;
    if (binding.inverted) t += "  inverted";
    if (binding.half) t += "  half axis";
    return t;
}

bool Controls::poll_action(const std::string& name, bool window_in_front) {
    const ControlSettings& c = settings_->controls;
    bool down = false;
    if (auto key = c.keys.find(name); key != c.keys.end()) {
        const int code = key_code(key->second);
        // The window condition applies to the keyboard alone; the controller binding below is
        // tried whether or not the window is in front. Code 0 means unbound or unknown and is
        // never asked of the device layer.
        down = code != 0 && (window_in_front || c.background_input) && devices_->key_down(code);
    }
    if (!down) {
        if (auto pad = c.pads.find(name); pad != c.pads.end() && !pad->second.empty())
            down = pad_binding_down(pad->second);
    }
    if (down) pressed_.push_back(name);
    return down;
}

bool Controls::was_pressed(const std::string& name) const {
    return std::find(pressed_.begin(), pressed_.end(), name) != pressed_.end();
}

bool Controls::pad_binding_down(const std::string& text) const {
    std::string device, input;
    if (!split_binding(text, &device, &input)) return false;
    const int dir = pov_direction(input);
    // For a button the number is 1-based as shown to the user, so "3" reads buttons[2]. Text
    // without a leading number gives 0, which the n > 0 test below rejects.
    const int n = dir < 0 ? leading_number(input) : 0;
    // The search goes on after a matching device that does not hold the input, because several can
    // share a name: every pad is called "XInput", so a press on any of them counts. The second
    // bound covers a device list longer than the readings taken.
    for (int i = 0; i < devices_->count() && std::size_t(i) < states_.size(); ++i) {
        const InputDevice& d = devices_->device(i);
        if (!equals_nocase(d.display_name, device) && !equals_nocase(d.product_name, device))
            continue;
        const DeviceState& s = states_[std::size_t(i)];
        if (dir >= 0) {
            if (hat_within(s.hat, dir)) return true;
        } else if (n > 0 && std::size_t(n) <= s.buttons.size() && s.buttons[std::size_t(n - 1)]) {
            return true;
        }
    }
    return false;
}

float Controls::read_axis(const AxisBinding& binding, bool* found) const {
    *found = false;
    if (binding.device.empty() || binding.axis.empty()) return 0.0f;
    // Both the device and the axis are looked up by name on each call, so the binding does not
    // depend on list positions.
    const int i = devices_->find_with_axis(binding.device, binding.axis);
    // A device that no longer answers (unplugged until the next refresh) counts as absent: its
    // reset reading would hold a full-range pedal half pressed.
    if (i < 0 || std::size_t(i) >= states_.size() || !state_ok_[std::size_t(i)]) return 0.0f;
    const int k = devices_->device(i).axis_index(binding.axis);
    const DeviceState& s = states_[std::size_t(i)];
    if (k < 0 || std::size_t(k) >= s.axes.size()) return 0.0f;
    *found = true;
    // The value is raw: the binding's inverted and half flags are not applied here and are left to
    // the caller.
    return s.axes[std::size_t(k)];
}
