// The CPU reference rasterizer: which pixels a command covers (hand-checked masks), what it
// writes in each drawing mode, texture mapping and addressing, shadows, clipping, and a seeded
// tiling property.

#include "board/video/board_video.h"
#include "tests/board/video/raster_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace video_test;

// Each shape drawn as a flat quad, and the pixels it must cover, worked out by hand from the
// pixel-centre, nudge and rounding rules.
TEST_F(RasterTest, CoverageOfHandCheckedShapes) {
    // The window of w by h pixels at (x0, y0) leaves an empty border round the shape, except where
    // the page itself ends at row or column 0, so one pixel too many shows up beside the expected
    // ones.
    struct Case {
        const char* name;
        PolygonCommand cmd;
        int x0, y0, w, h;
        // A want that begins with 'x' means the command must draw nothing, and its length is never
        // looked at. Any other want is compared with the mask of the window.
        std::string want;
    };
    const std::vector<Case> cases = {
        {"corners are inclusive", make_command({{10, 10}, {11, 10}, {11, 11}, {10, 11}}), 9, 9, 4,
         4, rows({"....", ".##.", ".##.", "...."})},
        {"larger square", make_command({{1, 1}, {3, 1}, {3, 2}, {1, 2}}), 0, 0, 5, 4,
         rows({".....", ".###.", ".###.", "....."})},
        // The nudged corner 1 lifts the top edge off row 0's sample line: xa == xb there.
        {"triangle with corners 2 and 3 equal", make_command({{0, 0}, {4, 0}, {0, 4}, {0, 4}}), 0,
         0, 6, 6, rows({"......", "####..", "###...", "##....", "#.....", "......"})},
        {"vertical line", make_command({{10, 10}, {10, 10}, {10, 20}, {10, 20}}), 8, 8, 5, 15,
         std::string(15, 'x')},
        {"horizontal line", make_command({{10, 10}, {20, 10}, {20, 10}, {10, 10}}), 8, 8, 15, 5,
         std::string(5, 'x')},
        // The same corners anticlockwise: the nudges tilt the top edge below row 10's centres.
        {"anticlockwise", make_command({{10, 10}, {10, 11}, {11, 11}, {11, 10}}), 9, 9, 4, 4,
         rows({"....", "....", ".##.", "...."})},
        {"four equal corners", make_command({{10, 10}, {10, 10}, {10, 10}, {10, 10}}), 8, 8, 5, 5,
         std::string(5, 'x')},
        {"span clipped at column 0", make_command({{-5, 2}, {3, 2}, {3, 4}, {-5, 4}}), 0, 1, 6, 5,
         rows({"......", "####..", "####..", "####..", "......"})},
    };
    for (const Case& c : cases) {
        // Each case starts from an untouched page, because written() counts the whole page and
        // would otherwise include the pixels of the case before.
        std::fill(vram.begin(), vram.end(), kUntouched);
        draw(c.cmd);
        if (c.want[0] == 'x') {
            EXPECT_EQ(written(0) + written(1), 0) << c.name;
        } else {
            EXPECT_EQ(mask(c.x0, c.y0, c.w, c.h), c.want) << c.name;
            const auto n = std::count(c.want.begin(), c.want.end(), '#');
            // The mask sees only the window, so the number of '#' is compared with the count for
            // all of page 0. For the first shape that is 4 pixels, and a fifth anywhere else on
            // the page fails here.
            EXPECT_EQ(written(0), n) << c.name << ": pixels outside the window";
        }
    }
}

TEST_F(RasterTest, ClipsToTheVisibleWidthAndHeight) {
    // The quad spans columns 95 to 130, but a clip width of 100 leaves only columns 95 to 99. Five
    // columns on two rows make the 10 pixels counted below.
    draw(make_command({{95, 5}, {130, 5}, {130, 6}, {95, 6}}), {100, 400});
    EXPECT_EQ(mask(94, 4, 8, 4), rows({"........", ".#####..", ".#####..", "........"}));
    EXPECT_EQ(written(0), 10);

    std::fill(vram.begin(), vram.end(), kUntouched);
    draw(make_command({{0, 8}, {1, 8}, {1, 20}, {0, 20}}), {512, 10});
    EXPECT_EQ(written(0), 4);  // rows 8 and 9
    EXPECT_EQ(mask(0, 7, 2, 4), rows({"..", "##", "##", ".."}));

    // Corners at the ends of the 16-bit range cover exactly the clip rectangle.
    std::fill(vram.begin(), vram.end(), kUntouched);
    // The sides are 65535 long, which does not fit a signed 16-bit difference, so edge arithmetic
    // that narrows its values would lose part of this quad.
    draw(make_command({{-32768, -32768}, {32767, -32768}, {32767, 32767}, {-32768, 32767}}),
         {300, 200});
    // With the count at exactly 300 * 200 = 60000 and page 1 empty, the check of the last clip
    // pixel (299, 199) shows that the area ends where the clip does.
    EXPECT_EQ(written(0), 300 * 200);
    EXPECT_EQ(written(1), 0);
    EXPECT_NE(pixel(299, 199), kUntouched);
}

TEST_F(RasterTest, ShadowsDrawOnlyPixelsWhereXPlusRowIsEven) {
    // The 64 texels run from 1 to 0x78, all different and none zero, so a pixel that takes the
    // wrong texel cannot match by chance.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) texel(0x40, u, v) = static_cast<std::uint8_t>(0x10 * v + u + 1);
    // The same pixels must be left out with and without a texture, so the pattern depends on the
    // screen position and not on the drawing mode.
    for (bool textured : {false, true}) {
        std::fill(vram.begin(), vram.end(), kUntouched);
        // Corner x 3 starts rows 3 and 5 on an odd sum, rows 4 and 6 on an even one.
        PolygonCommand cmd = make_command({{3, 3}, {6, 3}, {6, 6}, {3, 6}},
                                          textured ? 0x2100 : 0x2000 | 0x07, 0x200);
        // Texel (u, v) lands on pixel (3 + u, 3 + v), one to one. Skipped pixels must still
        // advance the texture: pixel (5, 3) shows u = 2, although it is only the second one drawn
        // on its row.
        set_uvs(&cmd, {{0, 0}, {3, 0}, {3, 3}, {0, 3}});
        cmd.words[PolygonCommand::kTexture] = 0x40;
        draw(cmd);
        EXPECT_EQ(mask(2, 2, 6, 6),
                  rows({"......", ".#.#..", "..#.#.", ".#.#..", "..#.#.", "......"}))
            << (textured ? "textured" : "flat");
        for (int y = 3; y <= 6; ++y) {
            for (int x = 3; x <= 6; ++x) {
                // Odd sums were already shown to be untouched by the mask. For the others, pixel
                // (4, 4) is 0x200 + 0x12 = 0x212 when textured, and 0x200 plus colour 7 = 0x207
                // when flat.
                if ((x + y) & 1) continue;
                const int want = textured ? 0x200 + texel(0x40, x - 3, y - 3) : 0x207;
                EXPECT_EQ(pixel(x, y), want) << x << "," << y;
            }
        }
    }
}

// Texel (u, v) of the test texture: non-zero and distinct enough to show a wrong coordinate.
std::uint8_t pattern(int u, int v) {
    // The remainder keeps values within 1 to 251. A step in u changes the value by 7 and a step in
    // v by 31, modulo 251: (0, 0) gives 1, (1, 0) gives 8 and (0, 1) gives 32.
    return static_cast<std::uint8_t>((u * 7 + v * 31) % 251 + 1);
}

TEST_F(RasterTest, TextureMappingIsExact) {
    // Row 291 is not a multiple of 256, so a base that was rounded to whole 256-row blocks would
    // show. The rows filled are 291 to 546, well inside the strip.
    const int row = 0x123;
    for (int v = 0; v < 256 && row + v < 16384; ++v)
        for (int u = 0; u < 256; ++u) texel(row, u, v) = pattern(u, v);
    struct Case {
        const char* name;
        // Corners are inclusive, so a size of 16 puts them 15 apart, and 16 texels then map one to
        // one.
        int size;  // pixels per side
        std::initializer_list<std::pair<int, int>> uvs;
        // These two give the expected texel from the pixel's distance to the quad's top left
        // corner. In the magnified case pixel 5 must show texel 5 / 2 = 2, and pixel 31 texel 15.
        int (*u_of)(int x);
        int (*v_of)(int y);
    };
    const Case cases[] = {
        {"identity",
         16,
         {{0, 0}, {15, 0}, {15, 15}, {0, 15}},
         [](int x) { return x; },
         [](int y) { return y; }},
        {"magnified twice",
         32,
         {{0, 0}, {15, 0}, {15, 15}, {0, 15}},
         [](int x) { return x / 2; },
         [](int y) { return y / 2; }},
        {"mirrored",
         16,
         {{15, 0}, {0, 0}, {0, 15}, {15, 15}},
         [](int x) { return 15 - x; },
         [](int y) { return y; }},
        {"flipped",
         16,
         {{0, 15}, {15, 15}, {15, 0}, {0, 0}},
         [](int x) { return x; },
         [](int y) { return 15 - y; }},
        {"far corner of the strip",
         16,
         {{240, 240}, {255, 240}, {255, 255}, {240, 255}},
         [](int x) { return 240 + x; },
         [](int y) { return 240 + y; }},
    };
    // The quad lies away from the page origin, so texture coordinates taken from the screen
    // position instead of the quad's corners would be wrong in every case.
    const int ox = 100, oy = 50;
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), kUntouched);
        const int e = c.size - 1;
        PolygonCommand cmd =
            make_command({{ox, oy}, {ox + e, oy}, {ox + e, oy + e}, {ox, oy + e}}, 0x100, 0x1000);
        set_uvs(&cmd, c.uvs);
        cmd.words[PolygonCommand::kTexture] = row;
        draw(cmd);
        // The count is checked first, so the loop that follows compares the values of a fully
        // covered square with nothing drawn around it.
        EXPECT_EQ(written(0), c.size * c.size) << c.name;
        // As an example, the mirrored case maps the pixel at x = 0, y = 0 to texel (15, 0). The
        // pattern there is 15 * 7 + 1 = 106, so the pixel must be 0x106A.
        for (int y = 0; y < c.size; ++y)
            for (int x = 0; x < c.size; ++x)
                ASSERT_EQ(pixel(ox + x, oy + y), 0x1000 + pattern(c.u_of(x), c.v_of(y)))
                    << c.name << " at " << x << "," << y;
    }
}

TEST_F(RasterTest, SpanClippedAtColumnZeroAdvancesTheTexture) {
    // Each texel of row 0 holds its own column number, so a pixel value tells directly which u was
    // read.
    for (int u = 0; u < 256; ++u) texel(0, u, 0) = static_cast<std::uint8_t>(u);
    // Columns -10 to 245 are 256 pixels for 256 texels. The ten pixels left of the page are not
    // drawn but still use up texels 0 to 9.
    PolygonCommand cmd = make_command({{-10, 0}, {245, 0}, {245, 1}, {-10, 1}}, 0x100, 0x100);
    set_uvs(&cmd, {{0, 0}, {255, 0}, {255, 0}, {0, 0}});
    draw(cmd);
    // Column 0 must show texel 10, which is 0x10A, and column 245 texel 255, which is 0x1FF.
    // Starting the texture afresh at the clip edge would give 0x100 in column 0.
    for (int x = 0; x <= 245; ++x) ASSERT_EQ(pixel(x, 0), 0x100 + x + 10) << x;
    EXPECT_EQ(pixel(246, 0), kUntouched);
}

// What each mode writes over a texture of zero and non-zero texels.
TEST_F(RasterTest, DrawingModes) {
    // Texels with an odd u + v are 0 and the rest run from 1 to 16, as in a chessboard, so each 4
    // by 4 quad meets both kinds on every row.
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 4; ++u)
            texel(0x80, u, v) = (u + v) & 1 ? 0 : static_cast<std::uint8_t>(u + 4 * v + 1);
    struct Case {
        const char* name;
        std::uint16_t flags;
        int (*value)(int t);  // the pixel for texel t, -1 = left unchanged
    };
    // Bits 8 and 9 select the texture, and only the pattern 01 turns it on. With it on, 0x400
    // replaces the texel by the flat colour and 0x800 leaves out texel 0. The low bits hold colour
    // 5, and palette base 0x300 plus 5 gives the pixel value 0x305, which has nothing to do with
    // the flags 0x305.
    const Case cases[] = {
        {"every texel", 0x105, [](int t) { return 0x300 + t; }},
        {"texel 0 see-through", 0x905, [](int t) { return t ? 0x300 + t : -1; }},
        {"mask in the flat colour", 0xD05, [](int t) { return t ? 0x305 : -1; }},
        {"textured but flat", 0x505, [](int) { return 0x305; }},
        {"untextured", 0x005, [](int) { return 0x305; }},
        {"untextured with mode 0x800", 0x805, [](int) { return 0x305; }},
        {"texture select 11 is untextured", 0x305, [](int) { return 0x305; }},
        {"texture select 10 is untextured", 0xA05, [](int) { return 0x305; }},
    };
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), kUntouched);
        PolygonCommand cmd = make_command({{0, 0}, {3, 0}, {3, 3}, {0, 3}}, c.flags, 0x300);
        set_uvs(&cmd, {{0, 0}, {3, 0}, {3, 3}, {0, 3}});
        cmd.words[PolygonCommand::kTexture] = 0x80;
        draw(cmd);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                // The quad maps texel (x, y) to pixel (x, y), so the expected value comes straight
                // from the texture. In the see-through case pixel (1, 0) has texel 0 and must stay
                // untouched, while (2, 0) becomes 0x303.
                const int want = c.value(texel(0x80, x, y));
                EXPECT_EQ(pixel(x, y), want < 0 ? kUntouched : want)
                    << c.name << " at " << x << "," << y;
            }
        }
    }
    // Colour 0 covers the same pixels as any other colour.
    std::fill(vram.begin(), vram.end(), kUntouched);
    draw(make_command({{2, 1}, {9, 3}, {5, 9}, {1, 6}}, 0x001, 0));
    const std::string with_colour_1 = mask(0, 0, 12, 12);
    std::fill(vram.begin(), vram.end(), kUntouched);
    // Palette base 0 plus colour 0 writes the value 0, which still has to count as a drawn pixel.
    // The quad is slanted, so the comparison takes in sloping edges too.
    draw(make_command({{2, 1}, {9, 3}, {5, 9}, {1, 6}}, 0x000, 0));
    EXPECT_EQ(mask(0, 0, 12, 12), with_colour_1);
    EXPECT_EQ(pixel(4, 4), 0);
}

// Only bits 0-13 of the texture base count, and texels past the end of texture RAM read 0.
TEST_F(RasterTest, TextureBaseAndAddressesPastTheEnd) {
    // Row 0x3FFF is the last of the strip and row 0 the first. Their texels differ, so a read that
    // wraps from the end to the start gives 0x21 or 0x22 instead of 0.
    texel(0x3FFF, 0, 0) = 0x11;
    texel(0x3FFF, 1, 0) = 0x12;
    texel(0, 0, 0) = 0x21;
    texel(0, 1, 0) = 0x22;
    struct Case {
        std::uint16_t base;
        int v;
        int left, right;  // texels 0 and 1 of row v
    };
    // 0xFFFF masks to 0x3FFF and 0xC000 to 0. In the last two cases the mask is applied to the
    // base alone, and adding v then gives rows 16384 and 16583, both past the end.
    const Case cases[] = {
        {0x3FFF, 0, 0x11, 0x12}, {0xFFFF, 0, 0x11, 0x12}, {0xC000, 0, 0x21, 0x22},
        {0x3FFF, 1, 0, 0},       {0xFFFF, 200, 0, 0},
    };
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), kUntouched);
        PolygonCommand cmd = make_command({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0x100, 0x40);
        // All corners share one v, so both rows of the quad read the same texture row, and u alone
        // tells the left pixel from the right one.
        set_uvs(&cmd, {{0, c.v}, {1, c.v}, {1, c.v}, {0, c.v}});
        cmd.words[PolygonCommand::kTexture] = c.base;
        draw(cmd);
        EXPECT_EQ(pixel(0, 0), 0x40 + c.left) << std::hex << c.base << " v " << c.v;
        EXPECT_EQ(pixel(1, 0), 0x40 + c.right) << std::hex << c.base << " v " << c.v;
    }
}

TEST_F(RasterTest, ValuesWrapAtSixteenBitsAndPagesAreSeparate) {
    texel(0, 0, 0) = 3;
    // Base 0xFFFE plus texel 3 is 0x10001, which is stored as 0x0001 in a 16-bit pixel.
    PolygonCommand cmd = make_command({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0x100, 0xFFFE);
    cmd.page = 1;
    draw(cmd);
    EXPECT_EQ(pixel(0, 0, 1), 0x0001);
    EXPECT_EQ(written(0), 0);
    EXPECT_EQ(written(1), 4);
    // The sum wraps for flat colours as well: 0xFFF0 + 0x20 = 0x10010 leaves 0x0010. This command
    // goes to page 0, after the counts of both pages were taken.
    draw(make_command({{5, 5}, {6, 5}, {6, 6}, {5, 6}}, 0x0020, 0xFFF0));
    EXPECT_EQ(pixel(5, 5), 0x0010);
}

TEST_F(RasterTest, TracesOnePixel) {
    std::vector<std::uint32_t> rgb(kPaletteEntries);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint32_t>(i * 0x010203);
    // Only row v = 2 is filled, the row that the traced pixel reads.
    for (int u = 0; u < 16; ++u) texel(0x10, u, 2) = static_cast<std::uint8_t>(0xA0 + u);
    PolygonCommand cmd = make_command({{0, 0}, {15, 0}, {15, 15}, {0, 15}}, 0x100, 0x100);
    set_uvs(&cmd, {{0, 0}, {15, 0}, {15, 15}, {0, 15}});
    cmd.words[PolygonCommand::kTexture] = 0x10;
    VideoMemory m = memory();
    m.palette_rgb = rgb.data();
    m.palette_entries = rgb.size();
    // Pixel (3, 2) of frame 42 reads u = 3, v = 2. Its texel address is (0x10 + 2) * 256 + 3 =
    // 0x1203, its value A3, and the palette entry 0x100 + 0xA3 = 0x1A3. The row printed after it
    // runs from three texels to the left to three to the right.
    const PixelTrace trace{3, 2, 42};
    ::testing::internal::CaptureStderr();
    raster_polygon(cmd, m, {512, 400}, &trace);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        text, "PIX f42 flags=0100 pal=0100 tex=0010 u=3 v=2 texel=001203 index=A3 rgb=" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%06X", rgb[0x1A3]);
            return std::string(b);
        }() + "  row: A0 A1 A2 A3 A4 A5 A6  quad (0,0)(15,0)(15,15)(0,15)\n");
}

// Random grids of rectangles given with inclusive corners, clockwise from a random corner:
// every pixel of the grid inside the clip is drawn exactly once, nothing else is drawn. (A
// rectangle one pixel wide or high is a line, which covers nothing, so cells are at least 2.)
TEST_F(RasterTest, SeededTilingsCoverEachPixelOnce) {
    // The fixed seed repeats the same grids on each run. The standard does not fix how
    // uniform_int_distribution uses the generator, so another standard library may draw other
    // grids.
    std::mt19937 rng(2024);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<int> count(kVramPageEntries);
    for (int round = 0; round < 40; ++round) {
        std::fill(count.begin(), count.end(), 0);
        const RasterClip clip{pick(1, 512), pick(1, 400)};
        // The grid is at least 200 by 150 pixels and may begin left of or above the page, or run
        // past the clip, so many tiles are cut or fall outside altogether.
        const int gx = pick(-60, 480), gy = pick(-60, 380);
        std::vector<int> cols = {gx}, rws = {gy};
        while (cols.back() < gx + 200) cols.push_back(cols.back() + pick(2, 40));
        while (rws.back() < gy + 150) rws.push_back(rws.back() + pick(2, 40));
        const int page = pick(0, 1);
        for (std::size_t i = 0; i + 1 < cols.size(); ++i) {
            for (std::size_t j = 0; j + 1 < rws.size(); ++j) {
                // Neighbouring tiles share a boundary but no pixel: boundaries 10 and 14 give a
                // tile with corners at columns 10 and 13, and the next one starts at 14.
                const int x0 = cols[i], x1 = cols[i + 1] - 1, y0 = rws[j], y1 = rws[j + 1] - 1;
                const std::pair<int, int> cw[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
                // Starting at another corner keeps the clockwise order, which coverage depends on.
                // With s = 2 the corners come as bottom right, bottom left, top left, top right.
                const int s = pick(0, 3);
                PolygonCommand cmd =
                    make_command({cw[s], cw[(s + 1) & 3], cw[(s + 2) & 3], cw[(s + 3) & 3]},
                                 pick(0, 1) ? 0x100 : 0x007, 0x10);
                // The texture base and coordinates are random because they must not affect
                // coverage: with flags 0x100 a texel of 0 is written like any other.
                cmd.words[PolygonCommand::kTexture] = static_cast<std::uint16_t>(rng());
                for (int k = 0; k < 4; ++k)
                    cmd.words[PolygonCommand::kUv + k] = static_cast<std::uint16_t>(rng());
                cmd.page = static_cast<std::uint8_t>(page);
                draw(cmd, clip);
                // Collect and clear what this tile wrote near its own rectangle.
                for (int y = std::max(y0 - 2, 0); y <= std::min(y1 + 2, 511); ++y) {
                    for (int x = std::max(x0 - 2, 0); x <= std::min(x1 + 2, 511); ++x) {
                        std::uint16_t& p = pixel(x, y, page);
                        if (p != kUntouched) ++count[y * 512 + x];
                        // The mark is cleared at once. The window reaches two pixels into the
                        // neighbouring tiles, so a mark left here would be counted again when the
                        // next tile is collected.
                        p = kUntouched;
                    }
                }
            }
        }
        // Whatever was written near its tile has been cleared by now, so what remains lies further
        // away or on the other page.
        ASSERT_EQ(written(0) + written(1), 0) << "round " << round << ": a write far from its tile";
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                const bool inside = x >= cols.front() && x < cols.back() && y >= rws.front() &&
                                    y < rws.back() && x < clip.width && y < clip.height;
                // A count of 0 inside the grid is a gap between tiles, and 2 is an overlap.
                ASSERT_EQ(count[y * 512 + x], inside ? 1 : 0)
                    << "round " << round << " at " << x << "," << y;
            }
        }
    }
}

// Arbitrary commands (any corners, flags, texture base and coordinates) stay inside the clip
// rectangle of their page and read no texel outside texture RAM.
TEST_F(RasterTest, ArbitraryCommandsStayInsideTheClip) {
    // The words come directly from the generator, whose sequence the standard fixes, so these
    // commands are the same with every standard library.
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        std::fill(vram.begin(), vram.end(), kUntouched);
        const RasterClip clip{static_cast<int>(1 + rng() % 512), static_cast<int>(1 + rng() % 512)};
        for (int i = 0; i < 100; ++i) {
            PolygonCommand cmd;
            for (auto& w : cmd.words) w = static_cast<std::uint16_t>(rng());
            if (i % 2) {  // corners near the page, where long thin edges are likeliest
                // Words 2 to 9 are the eight corner coordinates. They get values from -300 to 899,
                // with negative ones stored in two's complement, so -300 becomes 0xFED4.
                for (int k = 0; k < 8; ++k)
                    cmd.words[2 + k] = static_cast<std::uint16_t>(int(rng() % 1200) - 300);
            }
            // The page byte takes any value from 0 to 255, not just 0 and 1.
            cmd.page = static_cast<std::uint8_t>(rng());
            draw(cmd, clip);
        }
        for (int page = 0; page < 2; ++page) {
            for (int y = 0; y < 512; ++y) {
                for (int x = 0; x < 512; ++x) {
                    // What is drawn inside the clip is not judged here. The untouched area is
                    // checked on both pages after all 100 commands.
                    if (x < clip.width && y < clip.height) continue;
                    ASSERT_EQ(pixel(x, y, page), kUntouched) << round << ": " << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
