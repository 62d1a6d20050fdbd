// Pictures in between end to end: the synthetic game draws a moving scene, a picture every c-th
// video interrupt into the hidden page, and the board's frames record it, schedule in-betweens
// at the flips and latch them from page 2, with a preparation that knows every quad's partner.

#include "board/zarn_unit.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/romset_writer.h"
#include "tests/kit/romset/synthetic_game.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr float kStep = 8;  // pixels a picture

// Picture p: 64 squares, all moved kStep pixels to the right of picture p - 1.
kit::MovingScene moving_scene(int every, std::uint32_t irq_value) {
    return kit::moving_squares(every, irq_value, static_cast<int>(kStep));
}

// The truth: new quad i is quad i of the picture before, and moves linearly.
void truth(PictureInterp& in, int a) {
    const PictureRecord& r = in.records[static_cast<std::size_t>(a & 1)];
    const std::size_t n = r.recording ? r.quads.size() : 0;
    QuadPairing& p = in.pairing;
    p.command_kind.assign(n, 0);
    p.match_kind.assign(n, 0);
    p.prev_geometry.assign(n, GpuQuad{});
    p.prev_depth.assign(n, {0, 0, 0, 0});
    p.new_depth.assign(n, {0, 0, 0, 0});
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < n && i < in.quads_before.size(); ++i) {
        p.match_kind[i] = 1;
        p.prev_geometry[i] = in.quads_before[i];
        ++found;
    }
    in.prepared = 1;
    in.prepared_bank = a & 1;
    in.prepared_quads = n;
    in.looked_for = in.quads_before.size();
    in.found = found;
    in.worth_drawing = in.looked_for >= 64 && 2 * found >= in.looked_for;
}

class InterpScene : public ::testing::TestWithParam<int> {
protected:
    void start(int every, std::uint32_t irq_value) {
        clear_installed_rom_rows();
        scene = moving_scene(every, irq_value);
        kit::SyntheticGameOptions options;
        options.moving = &scene;
        kit::write_rom_set(dir / "veltobrava.zip",
                           kit::synthetic_game_set("4.5", &layout, options));
        board = std::make_unique<ZarnUnit>();
        std::string error;
        ASSERT_TRUE(board->load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
        board->reset();
        rec.keep_data = false;
        board->attach_backend(&rec);
        board->pictures.options.interpolate = 1;
        board->pictures.prepare_hook = truth;
    }
    void TearDown() override { clear_installed_rom_rows(); }

    // The page each frame latched, and the first square's x in every in-between drawn, as the
    // fraction of the step it moved from the picture before.
    void run(int frames) {
        for (int f = 0; f < frames; ++f) {
            const std::size_t before = rec.calls.size();
            board->run_frame();
            for (std::size_t i = before; i < rec.calls.size(); ++i) {
                const VideoCall& c = rec.calls[i];
                if (c.op == "latch") latched += static_cast<char>('0' + c.args[0]);
                if (c.op == "draw" && c.args[0] == 2) {
                    const double x = (c.quads[0][0].p[0].x - 20.5) / kStep;
                    fractions.push_back(x - std::floor(x + 1e-4));
                }
            }
        }
    }

    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::MovingScene scene;
    RecordingBackend rec;
    std::unique_ptr<ZarnUnit> board;
    std::string latched;
    std::vector<double> fractions;
};

TEST_P(InterpScene, InBetweensAtEveryVblankOfAPicture) {
    const int c = GetParam();
    start(c, 99);
    run(12 * c);
    const bool scheduled = c >= 2 && c <= 4;
    // After the first pictures: each picture shows c - 1 in-betweens, then itself.
    std::string pattern;
    for (int k = 1; k < c; ++k) pattern += '2';
    const std::size_t two = latched.find('2');
    if (!scheduled) {
        EXPECT_EQ(two, std::string::npos) << latched;
        // (A start whose first interval was 2 to 4 vblanks may draw one a vblank ahead in vain.)
        EXPECT_EQ(board->pictures.stats.drawn_at_flip + board->pictures.stats.drawn_ahead_used, 0u);
        EXPECT_GT(board->pictures.stats.shown_without, 3u);
        return;
    }
    ASSERT_NE(two, std::string::npos) << latched;
    const std::string steady = latched.substr(two, static_cast<std::size_t>(4 * c));
    for (int i = 0; i < 4 * c; ++i)
        EXPECT_EQ(steady[std::size_t(i)] == '2', i % c < c - 1) << latched;
    // The first picture's interval counts from the start; from the first in-between at 1 / c on
    // they come at k / c.
    std::size_t first = 0;
    while (first < fractions.size() && std::fabs(fractions[first] - 1.0 / c) > 1e-4) ++first;
    ASSERT_GE(fractions.size(), first + static_cast<std::size_t>(3 * (c - 1)));
    for (std::size_t i = first; i < fractions.size(); ++i)
        EXPECT_NEAR(fractions[i], double((i - first) % std::size_t(c - 1) + 1) / c, 1e-4) << i;
    EXPECT_GT(board->pictures.stats.drawn_at_flip, 0u) << "flips at scanline 100 draw at once";
}

std::string rate_name(const ::testing::TestParamInfo<int>& i) {
    static const char* const names[] = {"c0", "c1", "c2", "c3", "c4", "c5"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(VblanksPerPicture, InterpScene, ::testing::Range(1, 6), rate_name);

// A flip in the vertical blank: in-between 1 of the picture being drawn was drawn a vblank ahead
// and the flip uses it.
TEST_F(InterpScene, AFlipInTheVblankUsesTheFirstInBetweenDrawnAhead) {
    start(2, 419);
    run(30);
    // In-between, page 0, in-between, page 1: each picture of two vblanks gets one.
    EXPECT_NE(latched.find("20212021"), std::string::npos) << latched;
    EXPECT_GT(board->pictures.stats.drawn_ahead_used, 0u);
    EXPECT_EQ(board->pictures.stats.drawn_at_flip, 0u);
    for (double f : fractions) EXPECT_NEAR(f, 0.5, 1e-4);
}

}  // namespace

namespace {

// The preparation of the board itself, without the truth: it pairs every square with the
// square before and places the in-between halfway.
TEST_F(InterpScene, TheBoardsOwnPreparationPlacesTheInBetweenHalfway) {
    start(2, 99);
    board->pictures.prepare_hook = nullptr;
    run(24);
    const std::size_t two = latched.find('2');
    ASSERT_NE(two, std::string::npos) << latched;
    EXPECT_NE(latched.find("2021202120", two), std::string::npos) << latched;
    ASSERT_GT(fractions.size(), 5u);
    for (double f : fractions) EXPECT_NEAR(f, 0.5, 0.5 / kStep);
    EXPECT_GE(board->pictures.found, 64u);
}

}  // namespace
