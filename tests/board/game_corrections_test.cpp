// The games' own corrections on the GPU path on a bare board with the recording back end: the
// sub-pixel offsets of their 2D pictures, the third game's backdrop row, the second game's sky
// and ground in a wide picture and its sky pictures repaired in texture RAM.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Corners run clockwise from the top left, and u and v follow them from 0 to 255. The default
// flags 0x100 make the polygon textured, the same bit the fixture's counters test with the mask
// 0x300; passing 0x000 gives an untextured one.
PolygonCommand rect(int x0, int y0, int x1, int y1, std::uint16_t flags = 0x100,
                    std::uint16_t texture = 0x12, std::uint16_t palette = 0x10) {
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = flags;
    c.words[PolygonCommand::kPalette] = palette;
    c.words[PolygonCommand::kTexture] = texture;
    c.set_corner(0, x0, y0);
    c.set_corner(1, x1, y0);
    c.set_corner(2, x1, y1);
    c.set_corner(3, x0, y1);
    c.set_uv(0, 0, 0);
    c.set_uv(1, 255, 0);
    c.set_uv(2, 255, 255);
    c.set_uv(3, 0, 255);
    return c;
}

// No ROM is loaded and no game program runs here. Each test sets by hand what a correction looks
// at: the game flags, the version string, RAM words, registers, and a routine range with the PC
// inside or outside it.
class GameCorrections : public ::testing::Test {
protected:
    void SetUp() override {
        unit = std::make_unique<ZarnUnit>();
        unit->attach_backend(&rec);
    }
    // Writes the register's mantissa alone, which is enough for addresses and integers; the
    // exponent stays as it was.
    void set(int reg, std::uint32_t v) { unit->cpu->m_r[reg].mantissa = std::int32_t(v); }
    // The value is stored as a float word in the CPU's own format, not as IEEE bits. The checked
    // at() throws on an address outside RAM.
    void put_float(std::uint32_t a, double v) { unit->ram.at(a) = double_to_tms_word(v); }
    /// The first game's fraction picture: the points of rect(10, 10, 40, 40) a quarter pixel
    /// off, around AR6, and half a pixel of fraction.
    void brava_points() {
        set(tms_reg::AR6, 0x5000);
        unit->fraction_x = 0.5f;
        // Offsets from AR6 for corners 0 to 3, with each point's y in the word after its x. Corner
        // 3 sits at AR6 itself and corner 2 three words later, so the memory order is 0, 1, 3, 2.
        const std::int32_t offsets[4] = {-6, -3, 3, 0};
        const double xy[4][2] = {{10.25, 10.25}, {40.25, 10.25}, {40.25, 40.25}, {10.25, 40.25}};
        for (int i = 0; i < 4; ++i) {
            put_float(std::uint32_t(0x5000 + offsets[i]), xy[i][0]);
            put_float(std::uint32_t(0x5000 + offsets[i] + 1), xy[i][1]);
        }
    }
    /// The second game, version 2.4, in a race (mode word 4, state 0x04), the PC in its sky
    /// routine.
    void tundel_race() {
        // The flag is held by both the board and its video part, so a test has to set the two
        // together. The same goes for hud_margin in the tests that use it on both.
        unit->is_tundel = 1;
        unit->video.is_tundel = true;
        unit->version = "tundel-2.4";
        unit->ram[60386] = 4;
        unit->ram[60387] = 4;
        unit->video.sky_routine = {0x100, 0x200};
        unit->cpu->m_pc = 0x150;
    }
    // Takes the path a game takes: the command's words go one after another to a single address,
    // so their order in the array is what counts. The final read is made for its effect and its
    // value is dropped; callers check quads_3d straight afterwards.
    void send(const PolygonCommand& cmd) {
        unit->write_unpaged(0x980040, 0);
        for (std::uint16_t w : cmd.words) unit->write_unpaged(0x600000, w);
        unit->read_unpaged(0x980083);
    }
    // Keeps the order in which the quads were queued, so a test can check the drawing sequence as
    // well as the set of pictures.
    std::vector<int> textured_textures() const {
        std::vector<int> t;
        for (const GpuQuad& q : unit->quads_3d)
            if ((q.flags & 0x300) == 0x100) t.push_back(int(q.texture & 0xFFFF));
        return t;
    }
    // Exact complement of textured_textures(): the two counts add up to quads_3d.size().
    int untextured() const {
        int n = 0;
        for (const GpuQuad& q : unit->quads_3d) n += (q.flags & 0x300) != 0x100;
        return n;
    }

    // Declared before the board, so it is destroyed after it and the attached back end outlives
    // its user.
    RecordingBackend rec;
    std::unique_ptr<ZarnUnit> unit;
};

// Every point lies 0.25 beyond its whole-pixel corner. The expected dx is 0.25 + 0.5 (fraction_x)
// - 0.5 = 0.25, and dy, which has no fraction of its own, is 0.25 - 0.5 = -0.25.
TEST_F(GameCorrections, FirstGameFractionPictures) {
    PolygonCommand cmd = rect(10, 10, 40, 40);
    cmd.set_uv(1, 31, 0);
    brava_points();
    unit->place_brava_fraction(cmd);
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(unit->video.corner_offsets[k].dx, 0.25f) << k;
        EXPECT_FLOAT_EQ(unit->video.corner_offsets[k].dy, -0.25f) << k;
    }
    // This is the x of corner 1. One point this far from its corner must also clear the 0.25 left
    // there by the call before, so a stale offset cannot reach the next polygon.
    put_float(0x5000 - 3, 30000.0);  // a point far out: no offsets
    unit->place_brava_fraction(cmd);
    EXPECT_EQ(unit->video.corner_offsets[1].dx, 0.0f);
    EXPECT_EQ(unit->video.poly_offset.dx, 0.0f);
}

TEST_F(GameCorrections, FirstGameFractionQuadThroughTheQueue) {
    unit->subpixel = 1;
    unit->brava_fraction_routine = {0x100, 0x200};
    unit->cpu->m_pc = 0x150;
    brava_points();
    PolygonCommand cmd = rect(10, 10, 40, 40);
    cmd.set_uv(1, 31, 0);
    send(cmd);
    ASSERT_EQ(unit->quads_3d.size(), 1u);
    // A corner without an offset lands on the half pixel, as the last check shows with 10.5. Here
    // x is 10 + 0.5 + 0.25 and y is 10 + 0.5 - 0.25; the right-hand corner carries a further
    // 0.001.
    EXPECT_FLOAT_EQ(unit->quads_3d[0].p[0].x, 10.75f);
    EXPECT_FLOAT_EQ(unit->quads_3d[0].p[0].y, 10.25f);
    EXPECT_FLOAT_EQ(unit->quads_3d[0].p[1].x, 40.751f);
    EXPECT_EQ(unit->video.corner_offsets[0].dx, 0.0f) << "cleared after the polygon";
    unit->cpu->m_pc = 0x250;  // outside the routine: no offsets
    send(cmd);
    EXPECT_FLOAT_EQ(unit->quads_3d[1].p[0].x, 10.5f);
}

// The sky's x offset is the negated fraction less half a pixel, -0.25 - 0.5 = -0.75, and y takes
// the half pixel alone. The untextured call must reset what the first call set.
TEST_F(GameCorrections, SecondGameSkyFraction) {
    unit->fraction_site = 0x120;
    unit->fraction_x = 0.25f;
    unit->place_sky_fraction(rect(0, 0, 255, 100));
    EXPECT_FLOAT_EQ(unit->video.poly_offset.dx, -0.75f);
    EXPECT_FLOAT_EQ(unit->video.poly_offset.dy, -0.5f);
    unit->place_sky_fraction(rect(0, 0, 255, 100, 0x000));  // untextured
    EXPECT_EQ(unit->video.poly_offset.dx, 0.0f);
}

TEST_F(GameCorrections, ThirdGameRotatedPictureAtAngleZero) {
    unit->is_krayle = 1;
    unit->video.is_krayle = true;
    unit->video.krayle_2d_routine = {0x100, 0x200};
    unit->cpu->m_pc = 0x150;
    // The end of the range is exclusive: R1 = 0x1800 gets offsets, while 0x2000, the end itself,
    // gets none and clears the earlier ones.
    unit->krayle_rotated_range = {0x1000, 0x2000};
    set(tms_reg::R1, 0x1800);
    unit->krayle_rotation = {1.0, 0.0};
    unit->krayle_rotated_fraction = {0.25f, 0.75f};
    unit->place_rotated_picture(rect(300, 250, 340, 290));
    // The fractions 0.25 and 0.75 come out as -0.25 and +0.25; the second equals -0.75 moved by
    // one whole pixel. At this angle the four corners share one offset, so the picture shifts
    // without turning.
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(unit->video.corner_offsets[k].dx, -0.25f) << k;
        EXPECT_FLOAT_EQ(unit->video.corner_offsets[k].dy, 0.25f) << k;
    }
    set(tms_reg::R1, 0x2000);  // outside the range
    unit->place_rotated_picture(rect(300, 250, 340, 290));
    EXPECT_EQ(unit->video.corner_offsets[0].dx, 0.0f);
}

TEST_F(GameCorrections, ThirdGameBackdropRowRepeatsItsPeriod) {
    unit->is_krayle = 1;
    unit->video.is_krayle = true;
    unit->video.krayle_2d_routine = {0x100, 0x200};
    unit->cpu->m_pc = 0x150;
    unit->version = "krayle-1.63";
    unit->hud_margin = 1000;
    for (bool race : {false, true}) {
        unit->ram[114908] = race ? 1 : 0;
        unit->quads_3d.clear();
        unit->quad_runs.clear();
        // Both passes use one board, so the row collected in the first must be dropped along with
        // the quads, or the race pass would start with pictures already counted.
        unit->backdrop_row.count = 0;
        std::vector<std::vector<float>> copies;
        for (int n = 0; n < 4; ++n) {
            const std::size_t before = unit->quads_3d.size();
            unit->gpu_polygon(rect(256 * n, 0, 256 * n + 256, 256, 0x100,
                                   n % 2 ? 0x200 : 0x100));  // A, B, A, B
            std::vector<float> xs;
            // Starts one past the picture's own quad, leaving the added copies. Subtracting 1000.5
            // removes the margin and the half pixel, giving x in the game's own coordinates.
            for (std::size_t i = before + 1; i < unit->quads_3d.size(); ++i)
                xs.push_back(unit->quads_3d[i].p[0].x - 1000.5f);
            copies.push_back(xs);
        }
        if (!race) {
            EXPECT_EQ(unit->quads_3d.size(), 4u) << "outside a race";
            continue;
        }
        // The third picture repeats the first one's texture 512 pixels further on, which gives the
        // period. Its copies go where the game drew nothing: from 512 they land at 1024 and -512,
        // skipping 0, where the first picture already is. The fourth, at 768, likewise gives 1280
        // and -256.
        EXPECT_EQ(unit->backdrop_row.period, 512);
        EXPECT_EQ(copies[2], (std::vector<float>{0 - 512, 1024}));
        EXPECT_EQ(copies[3], (std::vector<float>{-256, 1280}));
    }
}

TEST_F(GameCorrections, SkyRowContinuesTheSeriesOnBothSides) {
    tundel_race();
    unit->hud_margin = 1000;
    unit->video.hud_margin = 1000;
    // The word at 0x3000 holds the first picture's texture, the pictures are 256 texture rows
    // apart, and there are six, so picture 5 is followed by picture 0.
    unit->sky_series = {0x3000, 256, 6};
    unit->ram[0x3000] = 0x1000;
    const int pictures[3] = {4, 5, 0};
    for (int i = 0; i < 3; ++i)
        send(rect(-100 + 256 * i, 0, 156 + 256 * i, 150, 0x100,
                  std::uint16_t(0x1000 + 256 * pictures[i])));
    const std::vector<int> t = textured_textures();
    std::vector<int> series;
    for (int v : t) series.push_back((v - 0x1000) / 256);
    // The game's 4, 5, 0 come first. The left side then counts down outwards from 4, and the right
    // side counts up from the 0 that ended the row.
    EXPECT_EQ(series, (std::vector<int>{4, 5, 0, 3, 2, 1, 1, 2, 3}));
    EXPECT_EQ(untextured(), 9) << "without a ground colour only the flat fill under each";

    // A row whose third picture is 5 pixels off the spacing gets no side pictures.
    unit->quads_3d.clear();
    unit->quad_runs.clear();
    for (int i = 0; i < 3; ++i)
        send(rect(-100 + 256 * i + (i == 2 ? 5 : 0), 0, 156 + 256 * i + (i == 2 ? 5 : 0), 150,
                  0x100, std::uint16_t(0x1000 + 256 * pictures[i])));
    EXPECT_EQ(textured_textures().size(), 3u);

    // Outside a race the sky goes straight to the quads.
    unit->ram[60386] = 2;
    unit->ram[60387] = 0;
    unit->quads_3d.clear();
    unit->quad_runs.clear();
    for (int i = 0; i < 3; ++i)
        send(rect(-100 + 256 * i, 0, 156 + 256 * i, 150, 0x100,
                  std::uint16_t(0x1000 + 256 * pictures[i])));
    // This counts untextured quads too, so it also shows that no flat fill is put under the
    // pictures here.
    EXPECT_EQ(unit->quads_3d.size(), 3u);
}

TEST_F(GameCorrections, GroundColourChangesOnlyAfterThirtyOneFrames) {
    // Has to be called before each settle_ground(), which uses the candidate up and leaves its
    // weight at 0.
    auto candidate = [&](std::int32_t r) {
        unit->ground_candidate = {3001, 0x10, 5, 0x100, r, 50, 50, 0, 40, 0, 40};
    };
    candidate(100);
    unit->settle_ground();
    ASSERT_TRUE(unit->ground_valid);
    // The first candidate was taken at once because no ground was valid yet. From then on 30
    // differing frames leave r at 100, and the 31st in a row changes it to 161.
    for (int frame = 1; frame <= 31; ++frame) {
        candidate(161);  // 61 away
        unit->settle_ground();
        EXPECT_EQ(unit->ground.r, frame < 31 ? 100 : 161) << frame;
    }
    EXPECT_EQ(unit->ground_candidate.weight, 0);
}

TEST_F(GameCorrections, GroundPolygonsSettleOncePerFrame) {
    // The ground sampled from the game's own polygons through the queue, settled by the frame
    // driver: a colour 61 away replaces the accepted one only after 31 frames in a row.
    tundel_race();
    unit->cpu->m_pc = 0x300;  // outside the sky routine
    unit->hud_margin = unit->video.hud_margin = 86;
    // A texture number counts rows of 256 texels, so texture 0x100 starts at texel 0x100 * 256.
    // The 64 by 64 block covers the polygon's u and v range of 0 to 40, so every sample reads
    // index 5.
    for (std::size_t v = 0; v < 64; ++v)
        std::fill_n(unit->texture_ram.begin() + std::ptrdiff_t((0x100 + v) * 256), 64, 5);
    // The palette number is added to the texel as it is, so palettes 0x10 and 0x11 overlap: index
    // 5 reads entry 0x15 through one and 0x16 through the other.
    unit->palette_rgb[0x10 + 5] = 0x643232;  // (100, 50, 50)
    unit->palette_rgb[0x11 + 5] = 0xA13232;  // (161, 50, 50)
    auto ground_polygon = [&](std::uint16_t palette) {
        PolygonCommand c = rect(0, 250, 100, 350, 0x100, 0x100, palette);
        for (int k = 0; k < 4; ++k) c.set_uv(k, k == 1 || k == 2 ? 40 : 0, k >= 2 ? 40 : 0);
        return c;
    };
    send(ground_polygon(0x10));
    unit->run_frame();
    ASSERT_TRUE(unit->ground_valid);
    ASSERT_EQ(unit->ground.r, 100);
    for (int frame = 1; frame <= 31; ++frame) {
        send(ground_polygon(0x11));
        unit->run_frame();
        ASSERT_EQ(unit->ground.r, frame < 31 ? 100 : 161) << frame;
    }
    // Outside the race mode the accepted ground is forgotten.
    unit->ram[60386] = 2;
    unit->run_frame();
    EXPECT_FALSE(unit->ground_valid);
}

TEST_F(GameCorrections, DarkSkyTexelsReplacedInTextureRam) {
    tundel_race();
    unit->clean_sky = 1;
    const std::uint16_t texture = 0x2000;
    const std::size_t picture = std::size_t(texture) << 8;
    unit->palette_rgb[0x10 + 1] = 0x000000;  // brightness 0
    unit->palette_rgb[0x10 + 2] = 0x505050;  // 240
    unit->palette_rgb[0x10 + 3] = 0x640000;  // exactly 100
    std::fill_n(unit->texture_ram.begin() + std::ptrdiff_t(picture), 0x10000, 2);
    auto at = [&](int x, int y) -> std::uint8_t& {
        return unit->texture_ram[picture + std::size_t(y) * 256 + std::size_t(x)];
    };
    // Four dark texels on a field of index 2. The first has neighbours brighter by 240 and is
    // replaced. The second has one neighbour at exactly 100, which is not enough because the
    // difference must be greater. The last two lie on the picture's edge, which is left alone.
    at(10, 10) = 1;
    at(9, 10) = 2;
    at(20, 20) = 1;
    at(21, 20) = 3;
    at(0, 30) = 1;
    at(30, 255) = 1;
    // It is still queued when the repair changes texture RAM, so it has to be drawn first or it
    // would show the new texels.
    unit->gpu_add_quad(rect(0, 0, 8, 8));  // a quad built before the repair
    const std::uint64_t generation = unit->texture_generation;
    send(rect(0, 0, 255, 255, 0x100, texture));
    EXPECT_EQ(at(10, 10), 2);
    EXPECT_EQ(at(20, 20), 1) << "one neighbour brighter by exactly 100";
    EXPECT_EQ(at(0, 30), 1) << "the outermost column";
    EXPECT_EQ(at(30, 255), 1) << "the outermost row";
    EXPECT_GT(unit->texture_generation, generation);
    // The CPU reads the repaired texel; the quad built before went out first.
    EXPECT_EQ(unit->read_unpaged(0xA00000 + std::uint32_t(picture + 10 * 256 + 10) / 2) & 0xFF, 2u);
    EXPECT_EQ(rec.count("occlude"), 1u);
    // The dirty range is in texture rows and must cover the picture's 256 rows, 0x2000 to 0x20FF;
    // it may be wider.
    EXPECT_LE(unit->dirty_texture_min, 0x2000);
    EXPECT_GE(unit->dirty_texture_max, 0x20FF);
    // Drawn again unchanged: nothing more to repair.
    const std::uint64_t after = unit->texture_generation;
    send(rect(0, 0, 255, 255, 0x100, texture));
    EXPECT_EQ(unit->texture_generation, after);
}

TEST_F(GameCorrections, SkySeamsBlendOnlyASixPictureBrightSeries) {
    tundel_race();
    const std::uint32_t base = 0x1000;
    for (int i = 0; i < 6; ++i)
        std::fill_n(unit->texture_ram.begin() + std::ptrdiff_t((base + 256u * i) * 256), 0x10000,
                    std::uint8_t(1 + i % 2));
    unit->texture_ram[(base * 256) + 100 * 256 + 100] = 3;  // a colour between the two
    unit->palette_rgb[0x10 + 2] = 0x505050;
    // Halfway between the bright and the dark colour: (200 + 80) / 2 = 140, which is 0x8C.
    unit->palette_rgb[0x10 + 3] = 0x8C8C8C;
    struct Case {
        const char* what;
        std::uint32_t count;
        std::uint32_t bright;
        bool blended;
    };
    // The blending case must come last: the first two need untouched pictures, and the checks
    // after the loop read the texels it leaves. 0xC7 is 199, one below the brightness limit of
    // 200.
    const Case cases[] = {
        {"five pictures", 5, 0xC8C8C8, false},
        {"all channels below 200", 6, 0xC7C7C7, false},
        {"six with a bright colour", 6, 0xC8C8C8, true},
    };
    for (const Case& c : cases) {
        unit->sky_series = {0x3000, 256, c.count};
        unit->palette_rgb[0x10 + 1] = c.bright;
        const std::uint64_t g = unit->texture_generation;
        unit->blend_sky_seams(base, 0x10);
        EXPECT_EQ(unit->texture_generation != g, c.blended) << c.what;
    }
    // The seam between pictures 0 and 1: picture 0's last column takes the colour between
    // them, its inner columns stay.
    EXPECT_EQ(unit->texture_ram[(base * 256) + 255], 3);
    EXPECT_EQ(unit->texture_ram[(base * 256) + 254], 3);
    EXPECT_EQ(unit->texture_ram[(base * 256) + 100], 1);
    EXPECT_EQ(unit->texture_ram[((base + 256) * 256) + 0], 3) << "picture 1's first column";
    // The seams now hold blended texels, so a second pass must recognise its own result; otherwise
    // the texture would count as changed each time the sky is drawn.
    const std::uint64_t g = unit->texture_generation;
    unit->blend_sky_seams(base, 0x10);  // nothing changed since
    EXPECT_EQ(unit->texture_generation, g);
}

}  // namespace
