// The GPU path's polygon corrections on a bare board: depth recovery from points laid out in
// RAM and on-chip memory, the wide placement, the texel analyses, the third game's pending
// strips and its point capture, and random registers and memory through all of them.

#include "board/polygon_rules.h"
#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "interp/routine.h"
#include "tests/board/quad_commands.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

// The memory float word of any x (double_to_tms_word covers x > 0 only).
std::uint32_t tms(double x) {
    if (x > 0 || x == 0) return double_to_tms_word(x);
    const int e = static_cast<int>(std::ceil(std::log2(-x))) - 1;
    const double f = std::ldexp(x, -e) + 2.0;  // in [0, 1)
    return (std::uint32_t(e & 0xFF) << 24) | 0x800000 |
           static_cast<std::uint32_t>(std::lround(f * 8388608.0));
}

using board_test::quad;
using board_test::square;

class Corrections : public ::testing::Test {
protected:
    void SetUp() override { unit = std::make_unique<ZarnUnit>(); }
    TmsRegister* r() { return unit->cpu->m_r; }
    void set(int reg, std::uint32_t v) { r()[reg].mantissa = static_cast<std::int32_t>(v); }
    void set_float(int reg, double v) { double_to_tms_reg(&r()[reg], v); }
    std::uint32_t& word(std::uint32_t a) {
        if (a >= 0x809000 && a < 0x80A000) return unit->onchip_ram[a - 0x809000];
        return unit->ram.at(a);
    }
    // The first games' list of projected points at IR0 0x8000: candidate c at offset 3c
    // (AR4, AR5, AR2, AR3), at (x, y) with raw depth z.
    void lay_list(const double (&pts)[4][3]) {
        set(tms_reg::IR0, 0x8000);
        const int regs[4] = {tms_reg::AR4, tms_reg::AR5, tms_reg::AR2, tms_reg::AR3};
        for (int c = 0; c < 4; ++c) {
            set(regs[c], std::uint32_t(3 * c));
            for (int i = 0; i < 3; ++i) word(0x8000 + 3 * c + i) = tms(pts[c][i]);
        }
    }
    // The third game's points at AR3..AR6 = `at` + 3c, integer x, y and the depth word z.
    void lay_krayle(std::uint32_t at, const int (&xy)[4][2], const std::uint32_t (&z)[4]) {
        unit->is_krayle = 1;
        const int regs[4] = {tms_reg::AR3, tms_reg::AR4, tms_reg::AR5, tms_reg::AR6};
        for (int c = 0; c < 4; ++c) {
            const std::uint32_t a = at + 3 * std::uint32_t(c);
            set(regs[c], a);
            word(a) = std::uint32_t(xy[c][0]);
            word(a + 1) = std::uint32_t(xy[c][1]);
            word(a + 2) = z[c];
        }
    }

    std::unique_ptr<ZarnUnit> unit;
};

TEST(DepthRules, FloatWordsAsTheBoardReadsThem) {
    std::mt19937 rng(5);
    // Every exponent with the fractions at the carry and at the ends of both signs, then
    // random words.
    const std::uint32_t fractions[4] = {0x800000, 0, 0xFFFFFF, 0x7FFFFF};
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t w = i < 1024 ? std::uint32_t(i & 255) << 24 | fractions[i >> 8] : rng();
        ASSERT_EQ(polygon_rules::tms_float(w), tms_word_to_double(w)) << std::hex << w;
    }
}

TEST(DepthRules, MappingAndThirdGameDepthWords) {
    double m = 0;
    ASSERT_TRUE(polygon_rules::map_depth_first_games(1007.9, &m));
    EXPECT_NEAR(m, 1024.0, 0.2);
    ASSERT_TRUE(polygon_rules::map_depth_first_games(1008, &m));
    EXPECT_EQ(m, 1008.0);
    EXPECT_FALSE(polygon_rules::map_depth_first_games(-1024, &m));
    ASSERT_TRUE(polygon_rules::map_depth_first_games(-512, &m));
    EXPECT_NEAR(m, 208.13, 0.01);
    ASSERT_TRUE(polygon_rules::map_depth_first_games(0, &m));
    EXPECT_NEAR(m, 341.333, 0.001);

    double z = 0;
    ASSERT_TRUE(polygon_rules::decode_krayle_z(0x06000000, &z));
    EXPECT_EQ(z, 64.0);
    EXPECT_FALSE(polygon_rules::decode_krayle_z(0x06800000, &z));
    ASSERT_TRUE(polygon_rules::decode_krayle_z(std::uint32_t(-1499), &z));
    EXPECT_FALSE(polygon_rules::decode_krayle_z(std::uint32_t(-1500), &z));
    EXPECT_FALSE(polygon_rules::decode_krayle_z(0x04000000, &z));
    ASSERT_TRUE(polygon_rules::map_depth_krayle(0, &m));
    EXPECT_EQ(m, 252.0);
    EXPECT_FALSE(polygon_rules::map_depth_krayle(10000000, &m));

    EXPECT_EQ(krayle_point_slot(0x809800, 0), 0);
    EXPECT_EQ(krayle_point_slot(0x809FFF, 0), 2047);
    EXPECT_EQ(krayle_point_slot(0x10100 + 2047, 0x10100), 4095);
    EXPECT_EQ(krayle_point_slot(0x10100 + 2048, 0x10100), -1);
    EXPECT_EQ(krayle_point_slot(0x10100, 0x1F000), -1);  // base outside its range
}

TEST_F(Corrections, FirstGamesPointList) {
    const PolygonCommand cmd = square(10, 10, 10);
    struct Case {
        const char* what;
        double z;
        std::uint32_t ar3;
        double x1;  // candidate 1's x (corner 1 is at x 20)
        bool found;
        float depth;
    };
    const Case cases[] = {
        {"depth 1007.9", 1007.9, 9, 20.25, true, 1023.9f},
        {"depth 1008", 1008, 9, 20.25, true, 1008.0f},
        {"depth -1024", -1024, 9, 20.25, false, 0},
        {"depth -512", -512, 9, 20.25, true, 208.13f},
        {"register 0xC01", 1100, 0xC01, 20.25, false, 0},
        {"one pixel off", 1100, 9, 21.25, true, 1100.0f},
    };
    for (const Case& c : cases) {
        const double pts[4][3] = {
            {10.25, 10.5, c.z}, {c.x1, 10.75, c.z}, {20.5, 20.5, c.z}, {10.0, 20.9, c.z}};
        lay_list(pts);
        set(tms_reg::AR3, c.ar3);
        GpuQuad::Point p[4];
        float depths[4] = {};
        ASSERT_EQ(unit->quad_z(cmd, p, depths), c.found) << c.what;
        if (!c.found) continue;
        EXPECT_NEAR(depths[1], c.depth, 0.1) << c.what;
        EXPECT_FLOAT_EQ(p[0].x, 10.25f) << c.what;
        EXPECT_FLOAT_EQ(p[3].y, 20.9f) << c.what;
        // A corner found only within one pixel keeps its pixel centre.
        EXPECT_FLOAT_EQ(p[1].x, c.x1 == 20.25 ? 20.25f : 20.5f) << c.what;
    }
}

TEST_F(Corrections, ExactCornersOrPixelCentresWithTheSameWeights) {
    // The quad with exact corners on and off: the weights never differ, and where the points
    // do not give every corner the quad keeps its pixel centres, even where the recovery had
    // placed its first corners already.
    RecordingBackend rec;
    unit->attach_backend(&rec);
    unit->perspective = 1;
    const PolygonCommand cmd = square(10, 10, 10);
    struct Case {
        const char* what;
        double x1, x3;  // candidates 1 and 3's x (corners 1 and 3 are at x 20 and 10)
        bool exact;
    };
    const Case cases[] = {
        {"every corner found", 20.25, 10.0, true},
        {"corner 1 without a point", 23.0, 10.0, false},
        {"corner 3 without a point", 20.25, 13.0, false},
    };
    for (const Case& c : cases) {
        const double pts[4][3] = {
            {10.25, 10.5, 1100}, {c.x1, 10.75, 1200}, {20.5, 20.5, 1300}, {c.x3, 20.9, 1400}};
        lay_list(pts);
        GpuQuad quads[2];
        for (int on = 0; on < 2; ++on) {
            unit->subpixel = std::uint8_t(on);
            unit->quads_3d.clear();
            unit->quad_runs.clear();
            unit->gpu_add_quad(cmd);
            ASSERT_EQ(unit->quads_3d.size(), 1u) << c.what;
            quads[on] = unit->quads_3d[0];
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(quads[1].zp[k], quads[0].zp[k]) << c.what << " corner " << k;
            if (!c.exact) {
                EXPECT_EQ(quads[1].p[k].x, quads[0].p[k].x) << c.what << " corner " << k;
                EXPECT_EQ(quads[1].p[k].y, quads[0].p[k].y) << c.what << " corner " << k;
            }
        }
        if (c.exact) {
            EXPECT_FLOAT_EQ(quads[1].p[0].x, 10.25f);
            EXPECT_FLOAT_EQ(quads[1].p[3].y, 20.9f);
        } else {
            EXPECT_EQ(quads[1].zp[0], 0.0f) << c.what;
        }
    }
}

TEST_F(Corrections, FirstGamesOnChipPointsShareACorner) {
    // A triangle: corners 2 and 3 at one place, one triple for them.
    const PolygonCommand cmd = quad(10, 10, 20, 10, 20, 20, 20, 20);
    set(tms_reg::AR0, 0x809900);
    set(tms_reg::IR0, 0x809A00);
    const double triples[3][3] = {{10.2, 10.3, 1100}, {20.4, 10.1, 1200}, {20.6, 20.7, 1300}};
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 3; ++i) word(0x809A00 + 3 * t + i) = tms(triples[t][i]);
    GpuQuad::Point p[4];
    float depths[4];
    ASSERT_TRUE(unit->quad_z(cmd, p, depths));
    EXPECT_EQ(depths[3], 1300.0f);
    EXPECT_FLOAT_EQ(p[3].x, 20.6f);
    EXPECT_FLOAT_EQ(p[0].y, 10.3f);
    set(tms_reg::IR0, 0x8000);  // AR0 on chip, the points outside
    EXPECT_FALSE(unit->quad_z(cmd, depths));
}

TEST_F(Corrections, ThirdGamePoints) {
    const PolygonCommand cmd = square(10, 10, 10);
    const int xy[4][2] = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
    unit->point_sub_x.assign(4096, 0.0f);
    unit->point_sub_y.assign(4096, 0.0f);
    word(0x11202) = 0x10100;
    // Corner 0's exact place; corner 1's slot holds a place on another pixel.
    unit->point_sub_x[2048] = 10.3f;
    unit->point_sub_y[2048] = 10.7f;
    unit->point_sub_x[2048 + 3] = 25.0f;
    unit->point_sub_y[2048 + 3] = 10.2f;
    GpuQuad::Point p[4];
    float depths[4];

    lay_krayle(0x10100, xy, {600, 0x06000000, 2000, 700});
    ASSERT_TRUE(unit->quad_z(cmd, p, depths));
    EXPECT_EQ(depths[0], 600.0f);
    EXPECT_NEAR(depths[1], 504.0 / (2.0 - 64.0 / 504.0), 1e-3);
    EXPECT_FLOAT_EQ(p[0].x, 10.3f);
    EXPECT_FLOAT_EQ(p[1].x, 20.5f);

    lay_krayle(0x10100, xy, {600, 0x06800000, 2000, 700});
    EXPECT_FALSE(unit->quad_z(cmd, depths)) << "a float word with bit 23 set";
    lay_krayle(0x10100, xy, {600, 600, 600, 600});
    set(tms_reg::AR4, 0x10104);
    EXPECT_FALSE(unit->quad_z(cmd, depths)) << "RAM points not three words apart";
    lay_krayle(0x10100, xy, {600, 600, 600, 600});
    unit->options.point_depth = 0;
    EXPECT_FALSE(unit->quad_z(cmd, depths)) << "point depth off";
}

TEST_F(Corrections, ThirdGameFadeWithoutFadeLengthKeepsPolygons) {
    // Perspective alone on the third game's version 1.63: the version's own fade must not run
    // (a fade length of 0 would divide by zero and drop every polygon beyond the distance).
    RecordingBackend rec;
    unit->attach_backend(&rec);
    unit->version = "krayle-1.63";
    unit->perspective = 1;
    const int xy[4][2] = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
    lay_krayle(0x10100, xy, {600, 800, 1200, 700});
    word(0x1120C) = 0x12000;
    word(0x12000 + 11) = tms(1000000.0);  // the camera far beyond the draw distance
    word(0x1B70C) = tms(0.0);
    set(tms_reg::SP, 0x100);
    unit->gpu_add_quad(square(10, 10, 10));
    ASSERT_EQ(unit->quads_3d.size(), 1u);
    EXPECT_FLOAT_EQ(unit->quads_3d[0].zp[0], 1.0f);
    EXPECT_FLOAT_EQ(unit->quads_3d[0].zp[2], 600.0f / 1200.0f);

    // With a fade length the version's distance fades the polygon out.
    unit->distance_fade = 1;
    unit->fade_factor = 0.1f;
    unit->gpu_add_quad(square(10, 10, 10));
    EXPECT_EQ(unit->quads_3d.size(), 1u);
}

TEST(ColourRules, NearestColourIsTheScansAnswer) {
    std::mt19937 rng(9);
    for (int round = 0; round < 50; ++round) {
        std::vector<polygon_rules::ColourEntry> entries;
        const int n = 1 + int(rng() % 256);
        // Odd rounds: few distinct channel values on the cells' borders, so that equal
        // distances occur; even rounds: any channel value.
        const bool few = round % 2;
        for (int v = 0; v < n; ++v) {
            auto channel = [&] { return float(few ? rng() % 8 * 32 : rng() % 256); };
            entries.push_back({channel(), channel(), channel(), std::uint8_t(v)});
        }
        const polygon_rules::NearestColour nearest(entries);
        // Colours with fractions, some beyond the cells (below -64 or from 320 up).
        auto query = [&] {
            return few ? float(rng() % 300) - 20 : float(int(rng() % 48000) - 8000) / 100.0f;
        };
        for (int i = 0; i < 2000; ++i) {
            const float r = query(), g = few ? float(rng() % 256) : query(), b = query();
            std::uint8_t want = 0;
            float best = 0;
            for (std::size_t k = 0; k < entries.size(); ++k) {
                const float dr = entries[k].r - r, dg = entries[k].g - g, db = entries[k].b - b;
                const float d = dr * dr + dg * dg + db * db;
                if (k == 0 || d < best) {
                    best = d;
                    want = entries[k].value;
                }
            }
            ASSERT_EQ(nearest.find(r, g, b), want) << round << " " << r << " " << g << " " << b;
        }
    }
}

TEST(WideRules, Placement) {
    using polygon_rules::Game;
    struct Case {
        const char* what;
        Game game;
        bool two_d, race;
        int xmin, xmax, ymin, ymax;
        float shift;
    };
    // Margin 100, spread 1.
    const Case cases[] = {
        {"3D scene", Game::brava, false, true, 50, 150, 30, 50, 100},
        {"first game left", Game::brava, true, true, 90, 110, 30, 50, 0},
        {"first game right", Game::brava, true, true, 390, 410, 30, 50, 200},
        {"first game centre", Game::brava, true, true, 246, 266, 30, 50, 100},
        {"outside a race", Game::brava, true, false, 90, 110, 30, 50, 100},
        {"small item right", Game::tundel, true, true, 450, 510, 140, 160, 200},
        {"third game: large item", Game::krayle, true, true, 0, 210, 0, 210, 100},
        {"third game low left", Game::krayle, true, true, 50, 100, 250, 260, 0},
    };
    for (const Case& c : cases) {
        polygon_rules::WideInput in;
        in.game = c.game;
        in.hud_margin = 100;
        in.hud_spread = 1;
        in.two_d = c.two_d;
        in.race_hud = c.race;
        in.xmin = c.xmin;
        in.xmax = c.xmax;
        in.ymin = c.ymin;
        in.ymax = c.ymax;
        polygon_rules::HudRowMemo memo;
        const polygon_rules::WidePlacement w = polygon_rules::wide_placement(in, memo);
        EXPECT_FALSE(w.stretch) << c.what;
        EXPECT_EQ(w.shift, c.shift) << c.what;
    }

    // Two characters of one text in the second game keep the first one's shift.
    polygon_rules::WideInput in;
    in.game = Game::tundel;
    in.hud_margin = 100;
    in.hud_spread = 0.5f;
    in.two_d = in.race_hud = true;
    in.frame = 7;
    in.ymin = 20;
    in.ymax = 32;
    polygon_rules::HudRowMemo memo;
    in.xmin = 100;
    in.xmax = 112;
    EXPECT_EQ(polygon_rules::wide_placement(in, memo).shift, 50.0f);
    in.xmin = 114;
    in.xmax = 126;
    EXPECT_EQ(polygon_rules::wide_placement(in, memo).shift, 50.0f);
    in.frame = 8;  // a memo of another frame is not used
    EXPECT_EQ(polygon_rules::wide_placement(in, memo).shift, 100.0f);
}

TEST_F(Corrections, FullScreenBackdropStretchesOverTheWidePicture) {
    RecordingBackend rec;
    unit->attach_backend(&rec);
    unit->hud_margin = 86;
    unit->gpu_add_quad(quad(-10, -5, 520, -5, 520, 410, -10, 410, 0x400));
    unit->gpu_add_quad(quad(-10, -5, 520, -5, 520, 410, -10, 410, 0x100));
    ASSERT_EQ(unit->quads_3d.size(), 2u);
    const GpuQuad& flat = unit->quads_3d[0];
    EXPECT_FLOAT_EQ(flat.p[0].x, 0.5f);
    EXPECT_FLOAT_EQ(flat.p[3].x, 0.5f);
    EXPECT_FLOAT_EQ(flat.p[1].x, 520.501f + 172.0f);
    EXPECT_FLOAT_EQ(unit->quads_3d[1].p[0].x, -9.5f + 86.0f);
}

class TexelAnalyses : public Corrections {
protected:
    void SetUp() override {
        Corrections::SetUp();
        set(tms_reg::AR0, 0x1000);
        word(0x1000 + 15) = 0x100;  // a car
    }
    void texel(int u, int v, std::uint8_t t) {
        unit->texture_ram[(std::size_t(texture) + std::size_t(v)) * 256 + std::size_t(u)] = t;
    }
    PolygonCommand box(int du, int dv, std::uint16_t flags = 0x900) {
        PolygonCommand c = square(0, 0, 20, flags);
        c.words[PolygonCommand::kTexture] = texture;
        c.set_uv(0, 0, 0);
        c.set_uv(1, du, 0);
        c.set_uv(2, du, dv);
        c.set_uv(3, 0, dv);
        return c;
    }
    // One part of 300 texels at columns 5..29, rows 4..15, and, with dots, two specks of two
    // texels at the left border.
    void mirror(bool dots, int right = 29) {
        for (int v = 4; v <= 15; ++v)
            for (int u = 5; u <= right; ++u) texel(u, v, 3);
        if (dots) {
            texel(0, 2, 3);
            texel(1, 2, 3);
            texel(0, 10, 3);
            texel(0, 11, 3);
        }
    }
    std::uint16_t texture = 0x100;
};

TEST_F(TexelAnalyses, CutoutWindow) {
    std::uint32_t first = 0, last = 0;
    mirror(false);
    EXPECT_FALSE(unit->cutout_clip(box(29, 19), &first, &last)) << "no specks";
    texture = 0x200;
    mirror(true);
    ASSERT_TRUE(unit->cutout_clip(box(29, 19), &first, &last));
    EXPECT_EQ(first, 0x0405u);
    EXPECT_EQ(last, 0x0F1Du);
    EXPECT_FALSE(unit->cutout_clip(box(29, 19, 0x2900), &first, &last)) << "a shadow";
    word(0x1000 + 15) = 0x400;
    EXPECT_FALSE(unit->cutout_clip(box(29, 19), &first, &last)) << "not a car";
    word(0x1000 + 15) = 0x200;

    texture = 0x300;
    mirror(true, 95);
    EXPECT_TRUE(unit->cutout_clip(box(95, 19), &first, &last)) << "96 texels wide";
    EXPECT_FALSE(unit->cutout_clip(box(96, 19), &first, &last)) << "97 texels wide";

    // One texel written by the CPU makes the cached answer stale: removing a speck's texels
    // leaves the other speck, removing both leaves none.
    texture = 0x200;
    const std::uint32_t base = 0xA00000 + 0x200 * 128;  // word address of texel (0, 0)
    unit->write_unpaged(base + (2 * 256) / 2, 0);       // texels (0, 2) and (1, 2)
    EXPECT_TRUE(unit->cutout_clip(box(29, 19), &first, &last));
    unit->write_unpaged(base + (10 * 256) / 2, 0);
    unit->write_unpaged(base + (11 * 256) / 2, 0);
    EXPECT_FALSE(unit->cutout_clip(box(29, 19), &first, &last));
}

TEST_F(TexelAnalyses, CheckerboardPicture) {
    struct Case {
        const char* what;
        std::uint16_t texture;
        int solid;  // texels of value 7 on even (u + v) in a 10 x 10 box
        int size;   // box side in texels
        std::uint32_t result;
    };
    const Case cases[] = {
        {"24 texels", 0x400, 24, 10, 0x1D0000},
        {"23 texels", 0x500, 23, 10, 0},
        {"5 x 5", 0x600, 13, 5, 0},
        {"another texture", 0x700, 24, 10, 0x1D0000},
    };
    for (const Case& c : cases) {
        texture = c.texture;
        int n = 0;
        for (int v = 0; v < c.size && n < c.solid; ++v)
            for (int u = v & 1; u < c.size && n < c.solid; u += 2, ++n) texel(u, v, 7);
        EXPECT_EQ(unit->board_picture(box(c.size - 1, c.size - 1, 0x900)), c.result) << c.what;
    }
    // Texture 0 with solid texels only in columns 0 and 255, each one's diagonal partner
    // across the row's wrap: the columns wrap as the rows do.
    texture = 0;
    for (int k = 0; k < 12; ++k) {
        texel(0, 2 * k, 9);
        texel(255, 2 * k + 1, 9);
    }
    EXPECT_EQ(unit->board_picture(box(255, 23, 0x900)), 9u << 18 | 0x10000);
}

// The third game's ground strip: quads whose corners the game's registers do not give.
class PendingStrip : public Corrections {
protected:
    void SetUp() override {
        Corrections::SetUp();
        unit->attach_backend(&rec);
        unit->is_krayle = 1;
        unit->perspective = 1;
        unit->scene_depth = 1;
        set(tms_reg::SP, 0x100);
        // Point registers four words apart in RAM: no point list for quad_z.
        set(tms_reg::AR3, 0x10200);
        set(tms_reg::AR4, 0x10202);
        set(tms_reg::AR5, 0x10204);
        set(tms_reg::AR6, 0x10206);
        unit->onchip_ram.fill(0x7FFFFFFF);
    }
    void known(int n, int x, int y, std::uint32_t z) {
        word(0x809800 + 3 * std::uint32_t(n)) = std::uint32_t(x);
        word(0x809801 + 3 * std::uint32_t(n)) = std::uint32_t(y);
        word(0x809802 + 3 * std::uint32_t(n)) = z;
    }
    // Strip quad i: x from 10 i to 10 i + 10, rows 0..10, u = x, v = y.
    PolygonCommand strip(int i, std::uint16_t palette = 0x40) {
        PolygonCommand c = quad(10 * i, 0, 10 * i + 10, 0, 10 * i + 10, 10, 10 * i, 10);
        c.words[PolygonCommand::kPalette] = palette;
        for (int k = 0; k < 4; ++k) c.set_uv(k, c.x(k), c.y(k));
        return c;
    }
    RecordingBackend rec;
};

TEST_F(PendingStrip, CompletedByExtrapolationWhenTheKeyChanges) {
    int n = 0;
    for (int x = 0; x <= 30; x += 10) known(n++, x, 0, std::uint32_t(1000 + x));
    for (int x = 0; x <= 20; x += 10) known(n++, x, 10, std::uint32_t(1000 + x));
    known(n++, 40, 10, 1040);  // two strip steps beyond the corner (30, 10)
    for (int i = 0; i < 3; ++i) unit->gpu_add_quad(strip(i));
    ASSERT_EQ(unit->pending_quads.size(), 3u);
    EXPECT_EQ(unit->pending_corners.size(), 8u);
    EXPECT_EQ(unit->quads_3d[2].zp[0], 0.0f);

    unit->gpu_add_quad(strip(3, 0x80));  // another palette completes the three first
    EXPECT_EQ(unit->pending_quads.size(), 1u);
    const GpuQuad& q = unit->quads_3d[2];
    EXPECT_FLOAT_EQ(q.zp[0], 1.0f);
    EXPECT_FLOAT_EQ(q.zp[2], 1020.0f / 1030.0f);
    EXPECT_FLOAT_EQ(unit->quad_depths[2][2], 1030.0f);
    EXPECT_FLOAT_EQ(unit->quads_3d[0].zp[1], 1000.0f / 1010.0f);

    unit->flush_quads();  // the flush completes the rest
    EXPECT_TRUE(unit->pending_quads.empty());
    EXPECT_TRUE(unit->known_points.empty());
}

TEST_F(PendingStrip, OneMissingCornerFromThePlaneOverTheTexture) {
    int n = 0;
    for (int x = 0; x <= 30; x += 10) known(n++, x, 0, std::uint32_t(1000 + x));
    for (int x = 0; x <= 20; x += 10) known(n++, x, 10, std::uint32_t(2000 + x));
    for (int i = 0; i < 3; ++i) unit->gpu_add_quad(strip(i));
    unit->fill_pending_depths();
    // Corner (30, 10) from the plane through (20, 10), (20, 0) and (30, 0): 2030.
    const GpuQuad& q = unit->quads_3d[2];
    EXPECT_FLOAT_EQ(q.zp[2], 1020.0f / 2030.0f);
    EXPECT_FLOAT_EQ(q.zp[3], 1020.0f / 2020.0f);
}

TEST_F(PendingStrip, ACornerTakesTheFirstPointAtItsPlaceInListOrder) {
    known(0, 1024, 0, 5000);  // 64 cells away: the same slot of the index, another place
    known(1, 0, 0, 1000);
    known(2, 10, 0, 1010);
    known(3, 0, 0, 3000);  // a later point at the same place
    known(4, 10, 10, 1020);
    known(5, 0, 10, 1030);
    unit->gpu_add_quad(strip(0));
    unit->fill_pending_depths();
    const GpuQuad& q = unit->quads_3d[0];
    EXPECT_FLOAT_EQ(q.zp[0], 1.0f);
    EXPECT_FLOAT_EQ(q.zp[1], 1000.0f / 1010.0f);
    EXPECT_FLOAT_EQ(q.zp[3], 1000.0f / 1030.0f);
}

TEST_F(PendingStrip, TwoCornersWithoutDepthKeepNone) {
    known(0, 0, 0, 1000);
    known(1, 10, 0, 1010);
    unit->gpu_add_quad(strip(0));
    unit->fill_pending_depths();
    EXPECT_EQ(unit->quads_3d[0].zp[0], 0.0f);
}

TEST_F(PendingStrip, TextureOnALineOrTwoCornersMissingKeepNoDepths) {
    unit->subpixel = 1;
    unit->point_sub_x.assign(4096, 0.0f);
    unit->point_sub_y.assign(4096, 0.0f);
    known(0, 0, 0, 1000);
    known(1, 10, 0, 1010);
    known(2, 10, 10, 1020);
    unit->point_sub_x[3] = 10.25f;  // the exact place of the point at word 3: (10, 0)
    unit->point_sub_y[3] = 0.75f;
    PolygonCommand line = strip(0);
    for (int k = 0; k < 4; ++k) line.set_uv(k, 5 * k, 5 * k);
    unit->gpu_add_quad(line);
    unit->fill_pending_depths();
    EXPECT_EQ(unit->quads_3d[0].zp[0], 0.0f) << "texture coordinates on one line";

    known(2, 500, 500, 1020);  // now two corners without a point
    unit->gpu_add_quad(strip(0));
    unit->fill_pending_depths();
    EXPECT_EQ(unit->quads_3d[1].zp[0], 0.0f);
    EXPECT_FLOAT_EQ(unit->quads_3d[1].p[1].x, 10.25f) << "the exact corner all the same";
}

TEST_F(PendingStrip, AttachingABackEndForgetsTheStrip) {
    unit->gpu_add_quad(strip(0));
    ASSERT_EQ(unit->pending_quads.size(), 1u);
    unit->attach_backend(&rec);
    EXPECT_TRUE(unit->pending_quads.empty());
    EXPECT_TRUE(unit->pending_corners.empty());
}

TEST_F(PendingStrip, ManyCornersCompleteTheStripFirst) {
    // Separate quads of one key: the 25th brings the 97th to 100th corners, the 26th
    // completes the strip before it is noted.
    for (int i = 0; i < 25; ++i) unit->gpu_add_quad(strip(2 * i));
    EXPECT_EQ(unit->pending_corners.size(), 100u);
    unit->gpu_add_quad(strip(60));
    EXPECT_EQ(unit->pending_corners.size(), 4u);
    EXPECT_EQ(unit->pending_quads.size(), 1u);
}

TEST_F(PendingStrip, KnownPointsAtTheEdgesOfTheirRanges) {
    // One triple a case, each far from the others; the rest of the block holds no point.
    struct Case {
        int x, y;
        std::uint32_t z;
        bool kept;
        float depth;
    };
    const Case cases[] = {
        {16383, 0, 5, true, 5},
        {-16383, 0, 5, true, 5},
        {16384, 0, 5, false, 0},
        {0, -16384, 5, false, 0},
        {0, 0, std::uint32_t(-1499), true, -1499},
        {0, 0, std::uint32_t(-1500), false, 0},
        {0, 0, 1048575, true, 1048575},
        {0, 0, 1048576, false, 0},          // an integer too large, and no float word either
        {0, 0, 0x05000000, true, 32},       // the smallest float word
        {0, 0, 0x1718967F, true, 9999999},  // a float word just within the range
        {0, 0, 0x17189680, false, 0},       // 10,000,000
        {0, 0, 0x05800000, false, 0},       // a negative float word
        {0, 0, 0x18000000, false, 0},       // exponent 24
    };
    for (const Case& c : cases) {
        unit->onchip_ram.fill(0x7FFFFFFF);
        known(100, c.x, c.y, c.z);
        unit->gpu_add_quad(strip(0));  // the strip's first quad reads the points
        ASSERT_EQ(unit->known_points.size(), c.kept ? 1u : 0u) << c.x << " " << c.y << " " << c.z;
        if (c.kept) {
            EXPECT_EQ(unit->known_points[0].x, c.x);
            EXPECT_EQ(unit->known_points[0].y, c.y);
            EXPECT_EQ(unit->known_points[0].depth, c.depth) << c.z;
        }
        unit->flush_quads();
    }
}

class Capture : public Corrections {
protected:
    void SetUp() override {
        Corrections::SetUp();
        unit->is_krayle = 1;
        unit->point_sub_x.assign(4096, 0.0f);
        unit->point_sub_y.assign(4096, 0.0f);
        set(tms_reg::IR1, 2);
        set(tms_reg::AR0, 0x13000);  // reciprocal table
        word(0x13000 + 100) = tms(0.5);
        set(tms_reg::AR1, 0x12100);  // points
        set(tms_reg::AR2, 0x12000);  // matrix: identity rows
        word(0x12000) = tms(1);
        for (std::uint32_t i : {1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u}) word(0x12000 + i) = tms(0);
        word(0x12005) = tms(1);
        word(0x1200A) = tms(1);
        set_float(tms_reg::R4, 0);
        set_float(tms_reg::R5, 0);
        set_float(tms_reg::R6, 100);
        set_float(tms_reg::R7, 256);
        const double pts[2][3] = {{10.3, 20.6, 0}, {0, 0, 1e9}};
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) word(0x12100 + 3 * j + i) = tms(pts[j][i]);
        set(tms_reg::RC, 1);
    }
    static constexpr std::uint8_t k3d = 0xA0;  // matrix address in AR2
};

TEST_F(Capture, ThreeDPointsAtTheirSlots) {
    set(tms_reg::AR3, 0x809810);
    unit->capture_object_points(k3d);
    EXPECT_FLOAT_EQ(unit->point_sub_x[16], 261.15f);
    EXPECT_FLOAT_EQ(unit->point_sub_y[16], 189.7f);
    EXPECT_EQ(unit->point_sub_x[19], -1e9f) << "a view depth of 1e9 has no position";
    EXPECT_EQ(unit->point_sub_y[19], -1e9f);
}

TEST_F(Capture, RecordingTakesThePointsAsTheGameHoldsThem) {
    set(tms_reg::AR3, 0x809810);
    unit->capture_object_points(k3d);
    EXPECT_TRUE(unit->capture_points.empty()) << "without the picture interpolation";
    unit->pictures.options.interpolate = 1;
    unit->capture_object_points(k3d);
    ASSERT_EQ(unit->capture_points.size(), 6u);
    EXPECT_FLOAT_EQ(unit->capture_points[0], 10.3f);
    EXPECT_FLOAT_EQ(unit->capture_points[5], 1e9f);
    EXPECT_EQ(unit->capture_slots, (std::vector<std::int32_t>{16, 19}));
}

TEST_F(Capture, NothingCaptured) {
    struct Case {
        const char* what;
        std::uint32_t rc, ar3, ir1;
    };
    const Case cases[] = {
        {"683 points", 682, 0x809810, 2},
        {"output list across the window's end", 1, 0x809FFD, 2},
        {"stride 3", 1, 0x809810, 3},
    };
    for (const Case& c : cases) {
        unit->point_sub_x.assign(4096, 0.0f);
        set(tms_reg::RC, c.rc);
        set(tms_reg::AR3, c.ar3);
        set(tms_reg::IR1, c.ir1);
        unit->capture_object_points(k3d);
        for (float v : unit->point_sub_x) ASSERT_EQ(v, 0.0f) << c.what;
    }
}

TEST_F(Capture, CapturedCornersGoToTheQuad) {
    // The point at slot 16 is the polygon's corner 0: quad_z takes the captured place.
    set(tms_reg::AR3, 0x809810);
    unit->capture_object_points(k3d);
    const int xy[4][2] = {{261, 189}, {270, 189}, {270, 200}, {261, 200}};
    lay_krayle(0x809810, xy, {600, 600, 600, 600});
    GpuQuad::Point p[4];
    float depths[4];
    ASSERT_TRUE(unit->quad_z(quad(261, 189, 270, 189, 270, 200, 261, 200), p, depths));
    EXPECT_FLOAT_EQ(p[0].x, 261.15f);
    EXPECT_FLOAT_EQ(p[0].y, 189.7f);
    EXPECT_FLOAT_EQ(p[1].x, 270.5f);
}

TEST_F(Corrections, SceneryWindowCountModeNeedsFreeNodes) {
    unit->is_krayle = 1;
    for (int pool : {149, 150}) {
        word(0x1B754) = 0x14000;
        for (int i = 0; i < pool; ++i)
            word(0x14000 + 2 * std::uint32_t(i)) =
                i + 1 < pool ? 0x14000 + 2 * std::uint32_t(i + 1) : 0;
        // One segment entry whose single piece passes the camera at (0, 0).
        word(0x1B4B5) = 0x15000;
        word(0x15000 + 3) = 0x15100;
        word(0x15100) = 1;
        for (std::uint32_t i = 0; i < 4; ++i) word(0x15101 + i) = tms(i < 2 ? -5.0 : 5.0);
        word(0x15004) = 0x80000000;  // the end mark
        word(0x11207) = 100;
        EXPECT_EQ(unit->scenery_window(1), pool == 149 ? 0 : 1) << pool;
    }
}

TEST_F(Corrections, RandomRegistersAndMemory) {
    // Game values of any size and addresses anywhere: nothing reads outside the board's arrays
    // or converts an out-of-range value (run under the sanitizers).
    std::mt19937 rng(31);
    RecordingBackend rec;
    unit->attach_backend(&rec);
    unit->point_sub_x.assign(4096, 0.0f);
    unit->point_sub_y.assign(4096, 0.0f);
    unit->perspective = unit->distance_fade = unit->scene_depth = unit->car_depth = 1;
    unit->clean_cutouts = 1;
    unit->shadow_mode = 1;
    unit->subpixel = 1;
    unit->hud_margin = 86;
    unit->fade_factor = 0.5f;
    auto pick = [&](int i) -> std::uint32_t {
        switch (rng() % 6) {
            case 0:
                return rng();
            case 1:
                return 0x809800 + rng() % 0x800;
            case 2:
                return 0x10000 + rng() % 0x10000;
            case 3:
                return rng() % 0xC02;
            case 4:
                return 0x7F7FFFFF;  // the largest float
            default:
                return std::uint32_t(i);
        }
    };
    for (int round = 0; round < 400; ++round) {
        unit->is_krayle = round % 3 == 2;
        unit->is_tundel = round % 3 == 1;
        for (int i = 0; i < 28; ++i) set(i, pick(i));
        for (int i = 0; i < 3000; ++i) {
            unit->onchip_ram[rng() % unit->onchip_ram.size()] = pick(i);
            unit->ram[rng() % unit->ram.size()] = pick(i);
        }
        for (std::uint32_t a : {0x11202u, 0x1120Cu, 0x111A8u, 0x11201u, 0x1B754u, 0x1B4B5u,
                                0x1B4B7u, 0x1B4B9u, 0x19803u})
            word(a) = pick(int(a));
        PolygonCommand cmd;
        for (std::uint16_t& w : cmd.words) w = static_cast<std::uint16_t>(rng());
        GpuQuad::Point p[4];
        float depths[4];
        unit->quad_z(cmd, p, depths);
        unit->capture_object_points(static_cast<std::uint8_t>(rng()));
        for (int site = 0; site < 4; ++site) unit->scenery_window(site);
        std::uint32_t first, last;
        unit->cutout_clip(cmd, &first, &last);
        unit->board_picture(cmd);
        unit->gpu_add_quad(cmd);
    }
    unit->flush_quads();
}

}  // namespace
