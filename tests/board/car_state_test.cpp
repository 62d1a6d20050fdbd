// The car-state reader over fixtures of each game's RAM.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Stores v where the board would find it at word address a: from 0x400000 up in fast RAM, indexed
// from its base, below that in main RAM. There is no range check, so a must lie in one of the two.
void put_float(ZarnUnit& b, std::uint32_t a, double v) {
    const std::uint32_t w = double_to_tms_short(v);  // the memory float of v, either sign
    if (a >= 0x400000)
        b.fast_ram[a - 0x400000] = w;
    else
        b.ram[a] = w;
}

class CarStates : public ::testing::Test {
protected:
    std::unique_ptr<ZarnUnit> board = std::make_unique<ZarnUnit>();
    // Shared by the reads of a test, so after a failed read expect_reset() also proves that the
    // values of the earlier successful read are gone.
    CarState s;

    // The state a refused read must leave behind. The amplitude is -1 and not 0, because 0 is a
    // real reading: the third game gives it with all wheels off the ground.
    void expect_reset() {
        EXPECT_EQ(s.valid, 0);
        EXPECT_EQ(s.surface_amplitude, -1.0f);
        EXPECT_EQ(s.speed, 0.0f);
    }
};

TEST_F(CarStates, FirstGameReadsItsCarRecord) {
    ZarnUnit& b = *board;
    b.version = "4.5";
    const std::uint32_t c = 0x400100;  // the car may live in fast RAM
    b.ram[51445] = 0x204;
    // The reader follows this pointer; the offsets below count from the record it names.
    b.ram[59560] = c;
    put_float(b, c + 38, 120.5);
    put_float(b, c + 70, 1.0);
    put_float(b, c + 4, 2.0);
    put_float(b, c + 28, 4.0);
    // Integer fields are written directly, without the float conversion; index 0x100 is address c
    // in fast RAM.
    b.fast_ram[0x100 + 30] = 7;
    b.fast_ram[0x100 + 29] = 0x1234;
    b.event_counters = {1, 2, 3, 4, 5};
    b.car_hit = {3, 10.0f, 0.5f, 0.25f, 0.75f};
    // Holds a RAM address and not the flag itself: the reader looks up word 500 and reports its 1
    // as wrecked.
    b.special_flag_var = 500;
    b.ram[500] = 1;
    ASSERT_TRUE(b.read_car_state(s));
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.second_game, 0);
    EXPECT_EQ(s.speed, 120.5f);
    EXPECT_EQ(s.side_sign, 1.0f);
    EXPECT_EQ(s.wheel_a[0], 2.0f);
    EXPECT_EQ(s.wheel_a[4], 4.0f);
    EXPECT_EQ(s.surface, 7u);
    EXPECT_EQ(s.wheel_ref[4], 0x1234u);
    EXPECT_EQ(s.event_counters[2], 3u);
    EXPECT_EQ(s.hit_count, 3u);
    EXPECT_EQ(s.hit_across, 0.75f);
    EXPECT_EQ(s.wrecked, 1u);
    // Stays at the reset value even in a valid reading of this game.
    EXPECT_EQ(s.surface_amplitude, -1.0f);

    b.ram[51445] = 0x203;  // not racing
    EXPECT_FALSE(b.read_car_state(s));
    expect_reset();
    // Back to a racing state, so that the pointer is what makes the next two reads fail.
    b.ram[51445] = 4;
    // Leaves 50 words up to the end of fast RAM, while the record is read at least up to offset
    // 70.
    b.ram[59560] = 0x400000 + 0x40000 - 50;  // the record runs past fast RAM
    EXPECT_FALSE(b.read_car_state(s));
    b.ram[59560] = 0;
    EXPECT_FALSE(b.read_car_state(s));
}

// Each version keeps the state word and the car pointer at its own addresses. Their distance is
// 555 words except in 1.3, where it is 559, so one cannot be derived from the other.
TEST_F(CarStates, SecondGameByVersion) {
    struct Case {
        const char* version;
        std::uint32_t state, car;
    } cases[] = {
        {"tundel-2.5", 60381, 60936}, {"tundel-2.4", 60387, 60942}, {"tundel-2.3", 60385, 60940},
        {"tundel-2.0", 60349, 60904}, {"tundel-1.9", 60346, 60901}, {"tundel-1.7", 60318, 60873},
        {"tundel-1.3", 60938, 61497},
    };
    for (const Case& k : cases) {
        // A new board for each version hides the fixture's, so words left at one version's
        // addresses cannot satisfy the next.
        auto board = std::make_unique<ZarnUnit>();
        ZarnUnit& b = *board;
        b.is_tundel = 1;
        b.version = k.version;
        b.ram[k.state] = 0x04;
        // The mode word lies directly before the state word.
        b.ram[k.state - 1] = 4;
        const std::uint32_t c = 0x2000;
        b.ram[k.car] = c;
        put_float(b, c + 66, 55.0);
        put_float(b, c + 94, 1.0);
        b.ram[c + 59] = 0x1E;
        b.ram[c + 74] = 1;
        b.ram[c + 33] = 0x3000;  // wheel_ref[0]
        // The surface is found through the wheel reference: word 15 of the block it points to, of
        // which the middle digits remain, so 0x1234 gives 0x230.
        b.ram[0x3000 + 15] = 0x1234;
        SCOPED_TRACE(k.version);
        ASSERT_TRUE(b.read_car_state(s));
        EXPECT_EQ(s.second_game, 1);
        EXPECT_EQ(s.speed, 55.0f);
        EXPECT_EQ(s.side_sign, 1.0f);
        EXPECT_EQ(s.front_off, 1u);
        EXPECT_EQ(s.rear_off, 1u);
        EXPECT_EQ(s.spinning, 1u);
        EXPECT_EQ(s.surface, 0x230u);
        EXPECT_EQ(s.impact_word, 0u);
        b.ram[k.state] = 0x40;
        EXPECT_FALSE(b.read_car_state(s));
        b.ram[k.state] = 0x08;
        b.ram[k.car] = 255;  // a car pointer below 256 is no car
        EXPECT_FALSE(b.read_car_state(s));
    }
    // A version without known addresses is refused, even with the game flag set.
    board->is_tundel = 1;
    board->version = "tundel-2.6";
    EXPECT_FALSE(board->read_car_state(s));
    expect_reset();
}

// Starts each test in a running race with all four wheels on the ground, on surface 3.
class ThirdGame : public CarStates {
protected:
    void SetUp() override {
        ZarnUnit& b = *board;
        b.is_krayle = 1;
        b.version = "krayle-1.63";
        b.ram[114908] = 3;
        b.ram[114204] = 16;
        b.inputs.accel = 255;
        // Pedals are scaled by 255, so 51 reads as 0.2.
        b.inputs.brake = 51;
        put_float(b, 114973, -100.0);
        for (std::uint32_t w : {115027u, 115001u, 115053u, 115079u}) b.ram[w] = 3;
        wheels(1, 1, 1, 1);
        angles(0.1, 0.2, 0.3);
    }
    /// The four wheel values (wheel 1 to 4).
    void wheels(double a, double b2, double c, double d) {
        // In memory wheel 2 comes before wheel 1; the blocks lie 26 words apart, and each wheel's
        // surface word is 16 words after its value.
        put_float(*board, 115011, a);
        put_float(*board, 114985, b2);
        put_float(*board, 115037, c);
        put_float(*board, 115063, d);
    }
    // Divides by the scale the reader multiplies with, so a test can state the angles in the
    // reader's own unit.
    void angles(double a1, double a2, double a3) {
        const double unit = 1.4629180792671596e-09;
        put_float(*board, 114950, a1 / unit);
        put_float(*board, 114951, a2 / unit);
        put_float(*board, 114952, a3 / unit);
    }
    // Reads at a chosen frame. The board remembers the previous reading for its rates, so the
    // order and spacing of the calls matter.
    CarState at(std::uint64_t frame) {
        board->frame_count = frame;
        CarState r;
        EXPECT_TRUE(board->read_car_state(r));
        return r;
    }
};

TEST_F(ThirdGame, PedalsWheelsAndSurface) {
    board->ram[115027] = 10;  // wheel 1
    board->ram[115001] = 6;   // wheel 2
    s = at(1);
    EXPECT_EQ(s.third_game, 1);
    EXPECT_NEAR(s.speed, 190.78947, 1e-3);
    EXPECT_EQ(s.throttle, 1.0f);
    EXPECT_FLOAT_EQ(s.brake, 0.2f);
    EXPECT_FLOAT_EQ(s.wheel_a[0], 1.6f);
    EXPECT_EQ(s.surface, 800u);
    EXPECT_FLOAT_EQ(s.surface_amplitude, 0.285f);
    // The mean of the two front wheels' frequencies, weighted by their amplitudes 0.3 and 0.27;
    // the amplitude above is the plain mean, 0.57 / 2 = 0.285.
    EXPECT_FLOAT_EQ(s.surface_frequency, (44 * 0.3f + 19 * 0.27f) / 0.57f);
    EXPECT_FLOAT_EQ(s.surface_c, 1.0f);
    EXPECT_FLOAT_EQ(s.surface_d_diff, 0.05f - 0.6f);
    EXPECT_FLOAT_EQ(s.surface_d_mean, 0.325f);
    EXPECT_NEAR(s.heading, -0.2f, 1e-6);

    // Both front wheels and one rear wheel off the ground: only front_off.
    wheels(10, 10, 10, 1);
    angles(0.3, 0.5, 0.3);
    // The second angle moved from 0.2 to 0.5, yet the rate shows 0 while a wheel still touches the
    // ground.
    s = at(2);
    EXPECT_EQ(s.front_off, 1u);
    EXPECT_EQ(s.rear_off, 0u);
    EXPECT_EQ(s.spin_rate, 0.0f);
    EXPECT_EQ(s.spinning, 0u);
    EXPECT_EQ(s.wrecked, 0u);
    // All four off: the rates of the last reading show.
    wheels(10, 10, 10, 10);
    angles(0.35, 0.6, 0.35);
    s = at(3);
    // Minus the change of the second angle since frame 2, 0.6 - 0.5 over one frame; that reading
    // was remembered although it showed no rate.
    EXPECT_NEAR(s.spin_rate, -0.1f, 1e-5);
    EXPECT_EQ(s.spinning, 1u);
    EXPECT_EQ(s.wrecked, 1u);
    EXPECT_FLOAT_EQ(s.surface_amplitude, 0.0f);
    EXPECT_EQ(s.surface_frequency, 30.0f);

    board->version = "krayle-1.6";
    EXPECT_FALSE(board->read_car_state(s));
    expect_reset();
}

TEST_F(ThirdGame, RepeatedOrLateReadingsStopTheRates) {
    wheels(10, 10, 10, 10);
    at(1);
    angles(0.1, 0.3, 0.3);
    EXPECT_NEAR(at(2).spin_rate, -0.1f, 1e-5);
    // Frames 3 to 6 repeat the angles of frame 2 and keep the old rate.
    for (std::uint64_t f = 3; f <= 6; ++f) EXPECT_NE(at(f).spin_rate, 0.0f) << f;
    EXPECT_EQ(at(7).spin_rate, 0.0f);  // the fifth repeat
    angles(0.1, 0.4, 0.3);
    // Measured against the reading at frame 7, one frame earlier, and not against the last change
    // at frame 2.
    EXPECT_NEAR(at(8).spin_rate, -0.1f, 1e-5);
    angles(0.1, 0.5, 0.3);
    EXPECT_EQ(at(16).spin_rate, 0.0f);  // 8 frames after the previous reading
}

}  // namespace
