// The board's side of the texture store (the pack a back end refused, the software path's seam)
// and the polygon statistics.

#include "board/zarn_unit.h"
#include "platform/platform.h"
#include "tests/board/video/raster_fixture.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/texpack/pack_writer.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Corners and texture coordinates go round in the same order, so texels 0 to 31 each way stretch
// over the square. The texture word 0x12 matches the first row that the BoardTextures constructor
// fills.
PolygonCommand textured_square(int x, int y, int size) {
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = 0x100;
    c.words[PolygonCommand::kPalette] = 0x40;
    c.words[PolygonCommand::kTexture] = 0x12;
    c.set_corner(0, x, y);
    c.set_corner(1, x + size, y);
    c.set_corner(2, x + size, y + size);
    c.set_corner(3, x, y + size);
    c.set_uv(0, 0, 0);
    c.set_uv(1, 31, 0);
    c.set_uv(2, 31, 31);
    c.set_uv(3, 0, 31);
    return c;
}

class BoardTextures : public ::testing::Test {
protected:
    BoardTextures() : unit(std::make_unique<ZarnUnit>()) {
        // Each texel is the XOR of its column and row, so row 0x12 begins 0x12, 0x13, 0x10. The
        // hash in load_pack is taken over these 32 x 32 texels.
        for (int y = 0x12; y < 0x12 + 32; ++y)
            for (int x = 0; x < 32; ++x)
                unit->texture_ram[std::size_t(y) * 256 + x] = std::uint8_t(x ^ y);
    }
    // Feeds the words one by one to the polygon port, then reads 0x980083. The read has to come
    // last: the tests look for the finished quad as soon as this returns.
    void send(const PolygonCommand& cmd) {
        for (std::uint16_t w : cmd.words) unit->write_unpaged(0x600000, w);
        unit->read_unpaged(0x980083);
    }
    /// A pack holding the strip's rows 0x12.. under the textured square.
    void load_pack() {
        kit::PackContents contents;
        contents.pictures = {{0, 0x12, 32, 32}};
        // The hash comes from the texture memory as it stands now, with inclusive bounds: columns
        // 0 to 31 and rows 0x12 to 0x31. A texel changed after this call no longer matches the
        // pack.
        contents.pictures[0].texel_hash =
            texel_hash(unit->texture_ram.data(), 0, 31, 0x12, 0x12 + 31);
        platform::make_directories(dir / "replace", nullptr);
        kit::write_bytes(dir / "replace/pack.zpx", kit::build_pack(contents));
        TextureOptions o;
        o.replace_dir = dir / "replace";
        o.replace_textures = true;
        // The options carry the folder, so they must be set before load_pack looks for the file
        // written above.
        unit->textures.set_options(o);
        std::string messages;
        // A failed ASSERT leaves just this helper. The calling test is marked as failed but
        // carries on without the pack.
        ASSERT_EQ(unit->textures.load_pack(&messages), 1u) << messages;
    }
    /// The edge words of the quads the back end was given to draw.
    std::vector<std::uint32_t> drawn_edges() const {
        std::vector<std::uint32_t> edges;
        // Walks the draw calls in recorded order and flattens their quad lists, so a test can
        // count quads without caring how they were split over calls.
        for (const VideoCall* call : rec.calls_of("draw"))
            for (const std::vector<GpuQuad>& list : call->quads)
                for (const GpuQuad& q : list) edges.push_back(q.edge);
        return edges;
    }

    kit::TempDir dir;
    // Declared before unit and therefore destroyed after it, since the board is given a plain
    // pointer to this back end.
    RecordingBackend rec;
    std::unique_ptr<ZarnUnit> unit;
};

// A back end that cannot make the arrays leaves the game its own textures: the quads waiting at
// that first upload and all later ones are drawn without the pack.
TEST_F(BoardTextures, APackTheBackEndRefusesIsDroppedWithItsEdgeWords) {
    // The accepting pass runs first and the pack is loaded anew in each pass, because a refusal
    // empties the store's pack.
    for (bool accepted : {true, false}) {
        load_pack();
        rec.accept_replacement_arrays = accepted;
        unit->attach_backend(&rec);
        // Forgets the draws of the pass before; otherwise the second pass would find four edge
        // words where two are expected.
        rec.clear();
        send(textured_square(10, 10, 20));
        ASSERT_EQ(unit->quads_3d.size(), 1u);
        // Holds in the refusing pass too: the quad gets its edge word when it is made, before the
        // back end has been offered the arrays. The flush below must then clear it on a quad
        // already waiting.
        EXPECT_NE(unit->quads_3d[0].edge, 0u);
        unit->flush_quads();
        send(textured_square(40, 10, 20));
        unit->flush_quads();
        const std::vector<std::uint32_t> edges = drawn_edges();
        ASSERT_EQ(edges.size(), 2u) << accepted;
        for (std::uint32_t e : edges) EXPECT_EQ(e != 0, accepted) << accepted;
        EXPECT_EQ(unit->textures.pack.layers > 0, accepted);
    }
}

TEST_F(BoardTextures, TheSoftwarePathSeesTexturedQuadsOnlyWhileTheStoreServes) {
    unit->attach_backend(nullptr);
    EXPECT_FALSE(unit->video.software_texture_quad);
    send(textured_square(10, 10, 20));
    load_pack();
    // Attached again so that the seam is set up with the pack loaded; the first attach, without a
    // pack, left it empty.
    unit->attach_backend(nullptr);
    ASSERT_TRUE(unit->video.software_texture_quad);
    send(textured_square(10, 10, 20));
    EXPECT_EQ(unit->textures.hits, 1u);  // looked up on a scratch quad, not drawn from it
    // Turns the first texel from 0x12 into 0x13, which breaks the match with the pack's hash. The
    // array is written directly, so the test steps the generation itself to announce the change.
    unit->texture_ram[0x12 * 256] ^= 1;
    ++unit->texture_generation;
    send(textured_square(10, 10, 20));
    EXPECT_EQ(unit->textures.misses, 1u);
}

// A twin's second run drew its quads with the twin's store, which holds no pack: the board looks
// them up again in its own, and the checkerboard picture's bits stay.
TEST_F(BoardTextures, ATwinsQuadsTakeTheirTexturesFromTheBoardsStore) {
    const InterpView& v = unit->pictures.view;
    ASSERT_TRUE(v.textures_again && v.look_up_texture);
    // A bare board is enough here: the answer of textures_again depends on whether a twin exists
    // and whether this board's store has something to serve.
    unit->tween.twin.board = std::make_unique<ZarnUnit>();
    EXPECT_FALSE(v.textures_again()) << "no export and no pack";
    load_pack();
    unit->attach_backend(&rec);
    send(textured_square(10, 10, 20));
    ASSERT_EQ(unit->quads_3d.size(), 1u);
    const GpuQuad made = unit->quads_3d[0];
    ASSERT_NE(made.edge, 0u);
    EXPECT_TRUE(v.textures_again());
    GpuQuad twin = made;
    // Imitates a quad from a store without a pack: no edge word, the low 16 texture bits kept, and
    // 0x0005 in the upper half. The lookup must restore the board's own upper bits and leave those
    // of 0x0005 set.
    twin.edge = 0;
    twin.texture = (made.texture & 0xFFFF) | 0x00050000;  // as the twin's store left it
    v.look_up_texture(twin);
    EXPECT_EQ(twin.edge, made.edge);
    EXPECT_EQ(twin.texture, made.texture | 0x00050000);
    unit->tween.twin.board.reset();
    EXPECT_FALSE(v.textures_again()) << "no twin: the quads were made by this store";
}

// --- Polygon statistics ---

StatsPoint pt(double x, double y) {
    return {x, y};
}

TEST(PolygonShapes, ClassesOfCornerOrders) {
    struct Case {
        const char* what;
        StatsPoint p[4];
        PolygonShape shape;
    };
    // Corner order counts: the same four points are a rectangle or a bowtie. A repeated corner, or
    // one lying on the line between its neighbours, leaves a triangle. The diamond has equal sides
    // but is slanted, so it is merely convex, and the dart's (2, 2) lies inside the triangle of
    // the other three.
    const Case cases[] = {
        {"rectangle", {pt(0, 0), pt(10, 0), pt(10, 10), pt(0, 10)}, kShapeRect},
        {"the same in bowtie order", {pt(0, 0), pt(10, 10), pt(10, 0), pt(0, 10)}, kShapeBowtie},
        {"two equal corners", {pt(0, 0), pt(10, 0), pt(10, 0), pt(0, 10)}, kShapeTriangle},
        {"two equal, three on a line", {pt(0, 0), pt(5, 0), pt(5, 0), pt(10, 0)}, kShapeDegenerate},
        {"three on one edge", {pt(0, 0), pt(5, 0), pt(10, 0), pt(10, 10)}, kShapeTriangle},
        {"trapezium", {pt(0, 0), pt(10, 0), pt(12, 10), pt(0, 10)}, kShapeConvex},
        {"diamond", {pt(5, 0), pt(10, 5), pt(5, 10), pt(0, 5)}, kShapeConvex},
        {"dart", {pt(0, 0), pt(10, 0), pt(2, 2), pt(0, 10)}, kShapeConcave},
        {"four on a line", {pt(0, 0), pt(1, 1), pt(2, 2), pt(3, 3)}, kShapeDegenerate},
        {"one point", {pt(3, 3), pt(3, 3), pt(3, 3), pt(3, 3)}, kShapeDegenerate},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_quad(c.p), c.shape) << c.what;
}

class PolygonStatsTest : public ::testing::Test {
protected:
    ZarnUnit unit;
};

// At scale 1 a rectangle covers exactly the pixels the CPU rasterizer draws.
TEST_F(PolygonStatsTest, ScaleOneCoverageIsTheRasterizersPixels) {
    struct Case {
        int x, y, w, h;
    };
    // The fourth rectangle starts at -4 and the last runs past column 511, so the statistics must
    // clip as the rasterizer does.
    for (const Case c : {Case{10, 10, 1, 1}, Case{0, 0, 20, 7}, Case{100, 50, 33, 64},
                         Case{-4, -4, 10, 10}, Case{500, 390, 30, 30}}) {
        const PolygonCommand cmd = video_test::make_command(
            {{c.x, c.y}, {c.x + c.w, c.y}, {c.x + c.w, c.y + c.h}, {c.x, c.y + c.h}}, 0x405, 1);
        // Filled with a marker value, so a pixel counts as drawn when its entry no longer holds
        // the marker.
        std::vector<std::uint16_t> vram(kVramEntries, video_test::kUntouched);
        VideoMemory m;
        m.vram = vram.data();
        m.vram_entries = vram.size();
        raster_polygon(cmd, m, {512, 512});
        const auto drawn =
            std::count_if(vram.begin(), vram.begin() + kVramPageEntries,
                          [](std::uint16_t v) { return v != video_test::kUntouched; });
        // The board is shared by the cases and its counters add up; without this the second case
        // would report two rectangles.
        unit.polygon_stats = {};
        unit.count_polygon_shapes(cmd);
        EXPECT_EQ(unit.polygon_stats.poly[0], double(drawn)) << c.x << "," << c.y;
        EXPECT_EQ(unit.polygon_stats.shapes[kShapeRect], 1);
        EXPECT_GE(unit.polygon_stats.box[0], unit.polygon_stats.poly[0]);
        // Finer scales count samples: about s x s of them a pixel.
        EXPECT_GE(unit.polygon_stats.poly[5], 30.0 * double(drawn));
    }
}

TEST_F(PolygonStatsTest, OneLineAPictureThatDrewWithAHeaderFirst) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    unit.stats_enabled = 1;
    unit.stats_file = f;
    // Installs the counting hook from the settings above, so it has to follow them.
    unit.update_video_seams();
    ASSERT_TRUE(unit.video.count_polygon_shapes);
    // This word appears in hexadecimal as the line's mode column, the 2A expected below.
    unit.ram[0xC8F5] = 0x2A;
    const PolygonCommand rect =
        video_test::make_command({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0x405);
    unit.video.count_polygon_shapes(rect);
    unit.video.count_polygon_shapes(
        video_test::make_command({{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 0x405));
    unit.write_unpaged(0x980040, 1);  // the displayed page changes: a line
    unit.write_unpaged(0x980040, 0);  // again, with nothing counted: no line
    // C requires a reposition or flush between writing a stream and reading it back; this also
    // returns to the header.
    std::rewind(f);
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, f)) text += buffer;
    std::fclose(f);
    const std::string header =
        "picture,mode,polygons,rect,triangle,convex,concave,bowtie,degenerate,box_1x,poly_1x,"
        "box_2x,poly_2x,box_3x,poly_3x,box_4x,poly_4x,box_5x,poly_5x,box_6x,poly_6x,box_8x,"
        "poly_8x,discarded_6x,efficiency_6x\n";
    // Must stop the test on failure, as substr below throws when the text is shorter than the
    // header.
    ASSERT_EQ(text.substr(0, header.size()), header);
    const std::string line = text.substr(header.size());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // A search from position 0 backwards is a prefix test. The fields read: picture 1, mode 2A,
    // two polygons, one rectangle, no triangle, convex or concave shape, one bowtie, none
    // degenerate.
    EXPECT_EQ(line.rfind("1,2A,2,1,0,0,0,1,0,", 0), 0u) << line;
    const std::size_t dot = line.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    // The point, four digits and the newline make six characters.
    EXPECT_EQ(line.size() - dot, 6u) << "four decimals: " << line;
    EXPECT_EQ(unit.polygon_stats.polygons, 0);
    // The file is already closed, so the board must not keep the pointer until the fixture
    // destroys it.
    unit.stats_file = nullptr;
}

TEST_F(PolygonStatsTest, BoardShadowsAreNotCountedWhileShadowsAreDrawnOtherwise) {
    // The flags differ from the other tests' 0x405 by 0x2000, which marks the shadow. It is
    // counted in the default mode and skipped in mode 1, so the total stays 1.
    const PolygonCommand shadow =
        video_test::make_command({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0x2405);
    unit.count_polygon_shapes(shadow);
    unit.shadow_mode = 1;
    unit.count_polygon_shapes(shadow);
    EXPECT_EQ(unit.polygon_stats.polygons, 1);
}

TEST_F(PolygonStatsTest, AFullScreenBackdropReachesBothMarginsOfAWidePicture) {
    unit.hud_margin = 86;
    const PolygonCommand full =
        video_test::make_command({{0, 0}, {511, 0}, {511, 399}, {0, 399}}, 0x405);
    unit.count_polygon_shapes(full);
    // Column 0 stays at the left edge, column 511 moves by both margins: 684 columns a row.
    EXPECT_NEAR(unit.polygon_stats.poly[0], 684.0 * 400.0, 400.0);
    unit.polygon_stats = {};
    unit.count_polygon_shapes(
        video_test::make_command({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0x405));
    // Corners are inclusive, so 0 to 10 spans 11 columns and 11 rows. A small square is not
    // widened by the margins.
    EXPECT_EQ(unit.polygon_stats.box[0], 11.0 * 11.0);
}

}  // namespace
