// The player car's state, read from the game's RAM once a frame for force feedback and the host.

#include "board/zarn_unit.h"

#include <algorithm>
#include <cmath>

namespace {

// Takes a snapshot of the player's car from the running game's memory and reports whether there is
// a car to read. For two games, state words gate the read, a pointer leads to the car record, and
// an index table maps that record onto the common fields. The third game is read at fixed
// addresses, and its turning rates come from comparing the angles with those kept from an earlier
// reading, so it relies on being called regularly. The result is cleared first, so a refused read
// leaves default values.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kAngleUnit = 1.4629180792671596e-09;  // 2 pi / 2^32

// For a front wheel, a is the amplitude and also the weight of its frequency b; of c the larger
// wheel value is used, and of d both the difference and the mean.
struct SurfaceParams {
    float a, b, c, d;
};

SurfaceParams krayle_car_params(std::uint32_t surface) {
    switch (surface) {
        case 0:
            return {0.03f, 46.0f, 0, 0};
        case 6:
            return {0.27f, 19.0f, 0.3f, 0.6f};
        case 7:
            return {0.17f, 8.0f, 0, 0.85f};
        case 8:
            return {0.15f, 15.0f, 0.05f, 0.4f};
        case 10:
            return {0.3f, 44.0f, 1.0f, 0.05f};
        case 11:
            return {0.22f, 38.0f, 0.6f, 0.25f};
        default:
            return {0.13f, 30.0f, 0.15f, 0.15f};
    }
}

/// The second game's state word and car pointer variable per version.
struct TundelCarWords {
    const char* version;
    std::uint32_t state, car;
};
// The car variable lies 555 words after the state word in each row except tundel-1.3, where the
// distance is 559.
constexpr TundelCarWords kTundelCarWords[] = {
    {"tundel-2.5", 60381, 60936}, {"tundel-2.4", 60387, 60942}, {"tundel-2.3", 60385, 60940},
    {"tundel-2.0", 60349, 60904}, {"tundel-1.9", 60346, 60901}, {"tundel-1.7", 60318, 60873},
    {"tundel-1.3", 60938, 61497},
};

/// Word indexes of the fields the first two games keep in their car record, in CarState's
/// order; -1 where the game has none.
struct CarRecordIndexes {
    // The tables below fill these by position, so reordering a field here silently shifts every
    // later index in both.
    int speed, slide, throttle, brake, steer_angle, aux_1, aux_2, aux_3, aux_4, aux_5, aux_6, aux_7,
        heading, travel_angle, spin_rate, aux_8, side_sign, aux_9, aux_10;
    int wheel_a, wheel_b, wheel_ref;  ///< first wheel; the five wheels are 6 words apart
};
constexpr CarRecordIndexes kBravaCar = {38, 37, 36, 43, 33, 34, 57, 41, 40, 42, 66,
                                        67, 44, 45, 46, 47, 70, 68, 69, 4,  3,  5};
// The three -1 entries are aux_3, aux_4 and aux_5, which therefore read as 0.
constexpr CarRecordIndexes kTundelCar = {66, 65, 64, 68, 61, 62, 82, -1, -1, -1, 90,
                                         91, 69, 70, 71, 72, 94, 92, 93, 32, 31, 33};

}  // namespace

// Addresses count words. Main RAM starts at 0 and fast RAM at 0x400000, so 0x400010 is
// fast_ram[16]; anything outside both reads as 0.
std::uint32_t ZarnUnit::game_word(std::uint32_t a) const {
    if (a < ram.size()) return ram[a];
    if (a >= 0x400000 && a - 0x400000 < fast_ram.size()) return fast_ram[a - 0x400000];
    return 0;
}

bool ZarnUnit::read_car_state(CarState& s) {
    s = CarState{};
    if (is_krayle) return read_krayle_car_state(s);
    // The 64-bit parameter keeps a pointer near the top of the 32-bit range from wrapping to a
    // low, valid address once an offset is added.
    auto inside = [&](std::uint64_t a) {
        return a < ram.size() || (a >= 0x400000 && a - 0x400000 < fast_ram.size());
    };
    std::uint32_t c = 0;
    const CarRecordIndexes* ix = &kBravaCar;
    if (!is_tundel) {
        // One size test covers both variables because 59560 is the higher index.
        if (ram.size() <= 59560 || (ram[51445] & 0xF) != 4) return false;
        c = ram[59560];
        if (c == 0 || !inside(c) || !inside(std::uint64_t(c) + 90)) return false;
    } else {
        const TundelCarWords* words = nullptr;
        for (const TundelCarWords& t : kTundelCarWords)
            if (version == t.version) words = &t;
        if (!words || words->state >= ram.size() || words->car >= ram.size()) return false;
        // Requires bit 2 or bit 3 of the state word, and the value 4 in the word before it.
        if ((ram[words->state] & 0xC) == 0 || ram[words->state - 1] != 4) return false;
        c = ram[words->car];
        if (c < 256 || !inside(c) || !inside(std::uint64_t(c) + 82)) return false;
        ix = &kTundelCar;
        s.second_game = 1;
    }
    // Only f accepts a negative index for a missing field; w needs a real one.
    auto f = [&](int k) { return k < 0 ? 0.0f : game_float(c + std::uint32_t(k)); };
    auto w = [&](int k) { return game_word(c + std::uint32_t(k)); };
    s.valid = 1;
    s.speed = f(ix->speed);
    s.slide = f(ix->slide);
    s.throttle = f(ix->throttle);
    s.brake = f(ix->brake);
    s.steer_angle = f(ix->steer_angle);
    s.aux_1 = f(ix->aux_1);
    s.aux_2 = f(ix->aux_2);
    s.aux_3 = f(ix->aux_3);
    s.aux_4 = f(ix->aux_4);
    s.aux_5 = f(ix->aux_5);
    s.aux_6 = f(ix->aux_6);
    s.aux_7 = f(ix->aux_7);
    s.heading = f(ix->heading);
    s.travel_angle = f(ix->travel_angle);
    s.spin_rate = f(ix->spin_rate);
    s.aux_8 = f(ix->aux_8);
    s.side_sign = f(ix->side_sign);
    s.aux_9 = f(ix->aux_9);
    s.aux_10 = f(ix->aux_10);
    for (int k = 0; k < 5; ++k) {
        s.wheel_a[k] = f(ix->wheel_a + 6 * k);
        s.wheel_b[k] = f(ix->wheel_b + 6 * k);
        s.wheel_ref[k] = w(ix->wheel_ref + 6 * k);
    }
    if (!is_tundel) {
        s.surface = w(30);
        s.impact_word = w(51);
        s.spinning = w(49);
        s.front_off = w(31);
        s.rear_off = w(32);
        s.state_word = w(56);
    } else {
        // This game packs the wheel flags: front_off needs both bits 1 and 2, rear_off both bits 3
        // and 4. A value of 0x0E sets only the front.
        const std::uint32_t flags = w(59);
        s.spinning = w(74) == 1;
        s.front_off = (flags & 6) == 6;
        s.rear_off = (flags & 0x18) == 0x18;
        s.state_word = w(81);
        // The first wheel's reference is itself a pointer, and the surface is bits 4 to 11 of the
        // word 15 past it, or 0 if the pointer is null or leads outside memory.
        const std::uint64_t ref = std::uint64_t(s.wheel_ref[0]) + 15;
        s.surface = s.wheel_ref[0] != 0 && inside(ref) ? game_word(std::uint32_t(ref)) & 0xFF0 : 0;
    }
    std::copy(event_counters.begin(), event_counters.end(), s.event_counters);
    s.hit_count = car_hit.count;
    s.hit_closing = car_hit.closing;
    s.hit_turn = car_hit.turn;
    s.hit_along = car_hit.along;
    s.hit_across = car_hit.across;
    s.wrecked = special_flag_var != 0 && ram_word(special_flag_var) != 0;
    return true;
}

bool ZarnUnit::read_krayle_car_state(CarState& s) {
    if (version != "krayle-1.63" || krayle_game_mode() != 3 || !krayle_race_running()) return false;
    auto F = [&](std::uint32_t a) { return tms_word_to_double(ram_word(a)); };
    s.valid = 1;
    s.third_game = 1;
    // The sign is dropped, so driving backwards also gives a positive speed.
    s.speed = float(std::fabs(F(114973)) * 1.9078947);
    s.slide = float(std::clamp(1 - F(114977), 0.0, 1.0));
    s.throttle = inputs.accel / 255.0f;
    s.brake = inputs.brake / 255.0f;
    s.third_a = float(F(114947));
    s.third_b = float(F(114969));
    s.third_c = float(F(114972));
    s.third_flag = (ram_word(114913) >> 18) & 1;

    // Angles and their rates: a reading that repeats the stored angles five times running, or
    // comes more than 7 frames after the previous one, means the car is not being driven.
    std::array<float, 3> angles;
    // The remainder brings each angle into -pi to pi.
    for (int n = 0; n < 3; ++n)
        angles[n] = float(std::remainder(F(114950 + std::uint32_t(n)) * kAngleUnit, kTwoPi));
    const std::int64_t frame = static_cast<std::int64_t>(frame_count);
    // A second call within the same frame must not count as a repeated reading, so it leaves the
    // angles and rates alone.
    if (frame != krayle_last_reading) {
        if (angles == krayle_angles) {
            if (++krayle_unchanged > 4) krayle_rates = {0, 0, 0};
        } else {
            const bool recent = krayle_last_reading >= 0 && frame - krayle_last_reading <= 7;
            for (int n = 0; n < 3; ++n)
                krayle_rates[n] =
                    recent ? float(std::remainder(double(angles[n]) - krayle_angles[n], kTwoPi))
                           : 0.0f;
            krayle_angles = angles;
            krayle_unchanged = 0;
        }
    }
    // Also updated when the angles repeat, so the 7-frame limit measures the gap between readings,
    // not between changes.
    krayle_last_reading = frame;
    s.heading = -krayle_angles[1];

    // Both arrays use the same wheel order, front pair first; each surface word lies 16 words
    // after its wheel value.
    const double wheel[4] = {F(115011), F(114985), F(115037), F(115063)};
    const std::uint32_t surfaces[4] = {ram_word(115027), ram_word(115001), ram_word(115053),
                                       ram_word(115079)};
    s.wheel_b[0] = float((wheel[0] + wheel[1] + wheel[2] + wheel[3]) / 4);
    for (int k = 0; k < 4; ++k) s.wheel_b[k + 1] = float(wheel[k]);
    for (int k = 0; k < 5; ++k) s.wheel_a[k] = 1.6f * s.wheel_b[k];
    // A wheel value above 9 counts as off the ground, and both wheels of a pair must be off.
    s.front_off = wheel[1] > 9 && wheel[0] > 9;
    s.rear_off = wheel[2] > 9 && wheel[3] > 9;
    // With any wheel down, these three fields keep the zeros of the cleared record.
    if (s.front_off && s.rear_off) {
        s.spin_rate = -krayle_rates[1];
        s.spinning = std::fabs(krayle_rates[1]) > 0.03f;
        s.wrecked = std::fabs(krayle_rates[2]) + std::fabs(krayle_rates[0]) > 0.06f;
    }
    s.surface = 784;
    for (std::uint32_t w : surfaces)
        if (w != 3) s.surface = 800;

    const SurfaceParams p = krayle_car_params(surfaces[1]), q = krayle_car_params(surfaces[0]);
    // A front wheel in the air gets weight 0 and adds nothing to the surface effects.
    const float u = wheel[1] <= 9 ? 1.0f : 0.0f, v = wheel[0] <= 9 ? 1.0f : 0.0f;
    const float sum = q.a * v + p.a * u;
    s.surface_amplitude = sum / 2;
    // The mean frequency is weighted by amplitude: 0.13 at 30 with 0.03 at 46 gives 5.28 / 0.16 =
    // 33. With both wheels up the sum is 0, and the fixed 30 avoids dividing by it.
    s.surface_frequency = sum > 0 ? (q.b * q.a * v + p.b * p.a * u) / sum : 30.0f;
    s.surface_c = std::max(q.c * v, p.c * u);
    s.surface_d_diff = q.d * v - p.d * u;
    s.surface_d_mean = (q.d * v + p.d * u) / 2;
    return true;
}
