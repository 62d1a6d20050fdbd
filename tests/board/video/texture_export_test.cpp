// The texture export: when a picture is written, under which name, what "pictures.txt" holds,
// and what the PNG files decode to once the writer has stopped.

#include "board/video/texture_store.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

// The key is printed as sixteen upper-case digits with leading zeros, so names have a fixed length
// of 24 characters, which fits the buffer with its terminator.
std::string name_of(std::uint64_t key) {
    char name[32];
    std::snprintf(name, sizeof name, "tex_%016llX.png", static_cast<unsigned long long>(key));
    return name;
}

// Plays the part of the board for a TextureStore: paint changes texture RAM, draw reports a quad
// to the store, and passes runs the frames in which pictures are checked and written. The tests
// then look at the store's counters and at the files in a temporary folder.
class TextureExport : public ::testing::Test {
protected:
    TextureExport() : texture(kTextureBytes, 0), palette(kPaletteEntries, 0) {
        // Each entry differs from its neighbours in all three channels: entry 0 is 0x102030 and
        // entry 1 is 0x112233. The mask keeps the value to 24 bits.
        for (std::size_t i = 0; i < palette.size(); ++i)
            palette[i] = std::uint32_t(i * 0x010203u + 0x102030u) & 0xFFFFFF;
        TextureOptions o;
        o.dump_dir = dir / "dump";
        o.export_textures = true;
        o.export_variants = true;
        store.set_options(o);
    }

    /// A textured quad over columns x0..x1 and rows base + v0 .. base + v1.
    void draw(int x0, int x1, int base, int v0, int v1, int palette_base = 0x100,
              std::uint16_t flags = 0x100) {
        // Coordinates v0 and v1 count from row base, which goes into word 14, so rows beyond 255
        // are reached by a larger base.
        PolygonCommand cmd;
        cmd.words[0] = flags;
        cmd.words[1] = std::uint16_t(palette_base);
        cmd.set_uv(0, x0, v0);
        cmd.set_uv(1, x1, v0);
        cmd.set_uv(2, x1, v1);
        cmd.set_uv(3, x0, v1);
        cmd.words[14] = std::uint16_t(base);
        store.on_quad(cmd, texture.data(), palette.data(), generation, nullptr);
    }
    /// Texels of a rectangle: a pattern of `a` and `b`.
    void paint(int x0, int x1, int y0, int y1, int a = 1, int b = 2) {
        // Rows here are absolute rows of the strip, 256 bytes each. Texels with an odd x + y get a
        // and the others b, so (0, 0) holds b; equal values for a and b make a picture of one
        // colour.
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                texture[std::size_t(y) * 256 + x] = std::uint8_t(((x + y) & 1) ? a : b);
        // The new number tells the store, at the next quad, that texture RAM has changed.
        ++generation;
    }
    /// The frame driver's per-frame step, n times.
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            store.count_frame();
            // A pass is run only while the store says it still has something to export. The last
            // argument is false here; tests that pass true get their pictures without waiting for
            // the passes.
            if (store.export_armed()) store.dump_pass(texture.data(), palette.data(), false);
        }
    }
    std::string pictures_txt() { return kit::read_text(dir / "dump/pictures.txt"); }
    bool dumped(const std::string& name) { return platform::file_exists(dir / "dump/" + name); }
    std::size_t files() {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir / "dump"))
            n += e.path().extension() == ".png";
        return n;
    }

    // Members are destroyed in reverse order, so the store goes first, while the folder, texels
    // and palette it was given still exist.
    kit::TempDir dir;
    std::vector<std::uint8_t> texture;
    std::vector<std::uint32_t> palette;
    std::uint64_t generation = 1;
    TextureStore store;
};

// File names and the lines of "pictures.txt" are built from this hash, so a change to it would no
// longer match pictures exported earlier. The rectangle is columns 0 to 1 of row 0, both ends
// included.
TEST(TexelHash, IsPinned) {
    std::vector<std::uint8_t> texture(256, 0);
    texture[0] = 1;
    texture[1] = 2;
    EXPECT_EQ(texel_hash(texture.data(), 0, 1, 0, 0), 0x22e5ec32126a764dull);
}

TEST_F(TextureExport, ASettledPictureIsWrittenAfterTwoChecksAndDecodesToItsColours) {
    paint(0, 15, 0, 15);
    draw(0, 15, 0, 0, 15);
    // The picture must appear on pass 90 exactly: after 89 passes nothing has been exported, and
    // one more makes the count 1.
    passes(89);
    EXPECT_EQ(store.export_count, 0);
    passes(1);
    ASSERT_EQ(store.export_count, 1);
    EXPECT_FALSE(store.export_armed());
    // Files are read only after the writer has finished, since the export count rises before the
    // file has to be on disk.
    store.finish_writing();
    const std::string name = store.candidates.at(0).name;
    ASSERT_TRUE(dumped(name));
    EXPECT_EQ(name.substr(0, 4), "tex_");
    EXPECT_EQ(name.substr(4, 16).find_first_of("abcdef"), std::string::npos) << "upper hex";
    std::vector<std::uint8_t> png, rgba;
    std::string error;
    ASSERT_TRUE(platform::read_file(dir / "dump/" + name, &png, &error));
    int w = 0, h = 0;
    ASSERT_TRUE(decode_png(png.data(), png.size(), &w, &h, &rgba, &error)) << error;
    ASSERT_EQ(w, 16);
    ASSERT_EQ(h, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The quad uses palette base 0x100. Texel (0, 0) is 2, so its colour is entry 0x102,
            // which is 0x142736, and the first pixel must be 14, 27, 36 in hex with full alpha.
            const std::uint32_t c = palette[0x100 + texture[std::size_t(y) * 256 + x]];
            const std::uint8_t* p = &rgba[(std::size_t(y) * 16 + x) * 4];
            ASSERT_EQ(p[0], c >> 16 & 0xFF);
            ASSERT_EQ(p[1], c >> 8 & 0xFF);
            ASSERT_EQ(p[2], c & 0xFF);
            ASSERT_EQ(p[3], 255);
        }
    }
    // The list names the file, its place, size and hashes (lower hex).
    const ExportedPicture& e = store.pictures.at(0);
    char line[160];
    std::snprintf(line, sizeof line, "%s 0 0 16 16 %016llx %016llx\n", name.c_str(),
                  static_cast<unsigned long long>(e.texel_hash),
                  static_cast<unsigned long long>(e.palette_hash));
    EXPECT_EQ(pictures_txt(),
              std::string("# exported pictures: file, first column and row in the texture strip, "
                          "width, height, hash of the texels, hash of the palette (0: any)\n") +
                  line);
    // The key in the name combines both hashes by exclusive or, so the same texels in another
    // palette get another name.
    EXPECT_EQ(name, name_of(e.texel_hash ^ e.palette_hash));
}

TEST_F(TextureExport, APictureThatKeepsChangingIsWrittenAfter600PassesAsItIsThen) {
    paint(0, 15, 0, 15);
    draw(0, 15, 0, 0, 15);
    // The loop runs 599 passes and raises the generation before each, while texel 0 alternates
    // between 2 and 1. The picture never stays the same long enough to be taken as settled.
    for (int i = 1; i < 600; ++i) {
        texture[0] = std::uint8_t(1 + (i & 1));
        ++generation;
        passes(1);
    }
    EXPECT_EQ(store.export_count, 0);
    // The value 7 appears only just before pass 600. The hash compared below includes it, so the
    // export must use the texels of that moment and not an earlier copy.
    texture[0] = 7;
    passes(1);
    ASSERT_EQ(store.export_count, 1);
    EXPECT_EQ(store.pictures.at(0).texel_hash, texel_hash(texture.data(), 0, 15, 0, 15));
}

TEST_F(TextureExport, APictureOfOneColourIsNeverWrittenNorListed) {
    // Both values are 3, so the whole rectangle has one colour. The 700 passes go beyond the 600
    // after which even a changing picture is written, and the forced pass that follows must not
    // write it either.
    paint(0, 15, 0, 15, 3, 3);
    draw(0, 15, 0, 0, 15);
    passes(700);
    store.dump_pass(texture.data(), palette.data(), true);
    EXPECT_EQ(store.export_count, 0);
    EXPECT_TRUE(store.pictures.empty());
    EXPECT_FALSE(platform::file_exists(dir / "dump/pictures.txt"));
}

TEST_F(TextureExport, TwoPalettesGiveTwoFilesOnlyWithVariants) {
    for (bool variants : {true, false}) {
        // A store of its own for each setting, with its own folder, keeps the files and counts of
        // the two runs apart.
        TextureStore s;
        TextureOptions o;
        o.dump_dir = dir / (variants ? "v1" : "v0");
        o.export_textures = true;
        o.export_variants = variants;
        s.set_options(o);
        paint(0, 15, 0, 15);
        // The same texels are drawn in two palettes. With variants each palette gives a picture;
        // without them the second quad adds nothing.
        for (int pal : {0x100, 0x200}) {
            PolygonCommand cmd;
            cmd.words[0] = 0x100;
            cmd.words[1] = std::uint16_t(pal);
            cmd.set_uv(0, 0, 0);
            cmd.set_uv(1, 15, 0);
            cmd.set_uv(2, 15, 15);
            cmd.set_uv(3, 0, 15);
            s.on_quad(cmd, texture.data(), palette.data(), generation, nullptr);
        }
        s.dump_pass(texture.data(), palette.data(), true);
        s.finish_writing();
        EXPECT_EQ(s.export_count, variants ? 2 : 1) << variants;
        EXPECT_EQ(s.pictures.size(), variants ? 2u : 1u) << variants;
    }
}

TEST_F(TextureExport, NeighboursWithinFiveTexelsMergeAndAtSixStartTheirOwn) {
    struct Case {
        int gap;  // first column of the second quad minus the last of the first
        std::size_t candidates;
    };
    // A gap of 5 means that the second quad starts at column 14 after a first one ending at 9,
    // with four unused columns between them. A gap of 1 means that the quads touch.
    for (const Case c : {Case{5, 1}, Case{6, 2}, Case{1, 1}}) {
        TextureStore s;
        TextureOptions o;
        o.export_textures = true;
        o.dump_dir = dir / "m";
        s.set_options(o);
        PolygonCommand cmd;
        cmd.words[0] = 0x100;
        auto quad = [&](int x0, int x1) {
            cmd.set_uv(0, x0, 10);
            cmd.set_uv(1, x1, 10);
            cmd.set_uv(2, x1, 20);
            cmd.set_uv(3, x0, 20);
            s.on_quad(cmd, texture.data(), palette.data(), generation, nullptr);
        };
        quad(0, 9);
        quad(9 + c.gap, 30);
        // No pass has run yet, so the merging is done while the quads are reported.
        EXPECT_EQ(s.candidates.size(), c.candidates) << c.gap;
    }
}

TEST_F(TextureExport, ACandidateGrowsTo512RowsButNotTo513) {
    // A v coordinate reaches only 255, so the tall candidate is built from two touching quads with
    // bases 0 and 256.
    draw(0, 15, 0, 0, 255);
    draw(0, 15, 256, 0, 255);
    ASSERT_EQ(store.candidates.size(), 1u);
    EXPECT_EQ(store.candidates[0].y1 - store.candidates[0].y0 + 1, 512);
    // Row 512 touches the candidate and would normally merge, but 513 rows are too many, so it
    // starts a second one.
    draw(0, 15, 512, 0, 0);
    EXPECT_EQ(store.candidates.size(), 2u);
}

TEST_F(TextureExport, RewrittenTexelsUnderAnExportGiveANewNameAndTheOldFileStays) {
    paint(0, 15, 0, 15);
    draw(0, 15, 0, 0, 15);
    passes(90);
    ASSERT_EQ(store.export_count, 1);
    const std::string old_name = store.candidates[0].name;
    // The new texels cover the same rectangle, so the candidate stays the same one and only its
    // content changes. One pass runs before the quad is drawn again.
    paint(0, 15, 0, 15, 4, 5);
    passes(1);
    draw(0, 15, 0, 0, 15);
    passes(90);
    EXPECT_EQ(store.export_count, 2);
    // The candidate is reused and not doubled, while the export count shows that a second picture
    // was written.
    ASSERT_EQ(store.candidates.size(), 1u);
    EXPECT_NE(store.candidates[0].name, old_name);
    store.finish_writing();
    EXPECT_TRUE(dumped(old_name));
    EXPECT_TRUE(dumped(store.candidates[0].name));
}

// Equal texels in one palette at two places share one file. When one of them grows, its old
// export goes from the list, but the other's entry and the file stay.
TEST_F(TextureExport, AGrownPictureLeavesTheFileAndEntryItSharesWithAnother) {
    paint(0, 15, 0, 15);
    // Row 100 is even like row 0, so the pattern starts with the same value and the two rectangles
    // hold equal texels. An odd starting row would swap the values and give another hash.
    paint(0, 15, 100, 115);
    draw(0, 15, 0, 0, 15);
    draw(0, 15, 100, 0, 15);
    passes(90);
    ASSERT_EQ(store.candidates.size(), 2u);
    const std::string shared = store.candidates[0].name;
    ASSERT_EQ(store.candidates[1].name, shared);
    // There are two entries for one file, since each entry records its own place in the strip.
    ASSERT_EQ(store.pictures.size(), 2u);
    // Rows 16 to 31 join the first picture, which becomes 16 by 32, while the one at row 100 is
    // left alone. Its new export is the third.
    paint(0, 15, 16, 31, 6, 7);
    draw(0, 15, 16, 0, 15);
    passes(90);
    ASSERT_EQ(store.export_count, 3);
    store.finish_writing();
    EXPECT_TRUE(dumped(shared));
    const std::string list = pictures_txt();
    // The numbers after the name are column, row, width and height, so these searches tell apart
    // two entries that share a file name.
    EXPECT_NE(list.find(shared + " 0 100 16 16 "), std::string::npos) << list;
    EXPECT_EQ(list.find(shared + " 0 0 16 16 "), std::string::npos) << list;
    EXPECT_NE(list.find(store.candidates[0].name + " 0 0 16 32 "), std::string::npos) << list;
}

TEST_F(TextureExport, AGrownPictureOfItsOwnLosesItsOldFile) {
    paint(0, 15, 0, 15);
    draw(0, 15, 0, 0, 15);
    passes(90);
    const std::string old_name = store.candidates[0].name;
    // The old file has to be on disk before the picture grows, or its absence at the end would
    // prove nothing. The store goes on working after finish_writing.
    store.finish_writing();
    ASSERT_TRUE(dumped(old_name));
    paint(0, 15, 16, 31, 6, 7);
    draw(0, 15, 16, 0, 15);
    passes(90);
    store.finish_writing();
    // No other picture uses this name, so both the file and its entry go once the larger export
    // replaces them.
    EXPECT_FALSE(dumped(old_name));
    EXPECT_EQ(pictures_txt().find(old_name), std::string::npos);
}

TEST_F(TextureExport, TheListKeepsEarlierRunsAndAddsAnEntryOnce) {
    paint(0, 15, 0, 15);
    draw(0, 15, 0, 0, 15);
    passes(90);
    store.finish_writing();
    const std::string first = pictures_txt();
    // A second run over the same folder, with an earlier run's entry of another picture.
    platform::make_directories(dir / "dump", nullptr);
    // The added entry gives its palette hash as a plain 0. It must come back in the new list as
    // sixteen zeros, which shows that the list is read and written anew, not just appended to.
    kit::write_text(dir / "dump/pictures.txt",
                    first + "tex_00000000000000AA.png 16 32 8 8 00000000000000aa 0\n");
    TextureStore again;
    TextureOptions o;
    o.dump_dir = dir / "dump";
    o.export_textures = true;
    again.set_options(o);
    PolygonCommand cmd;
    cmd.words[0] = 0x100;
    cmd.words[1] = 0x100;
    cmd.set_uv(1, 15, 0);
    cmd.set_uv(2, 15, 15);
    cmd.set_uv(3, 0, 15);
    // The quad, texels and palette are those of the first run, so this export has the name that is
    // already in the list.
    again.on_quad(cmd, texture.data(), palette.data(), generation, nullptr);
    again.dump_pass(texture.data(), palette.data(), true);
    again.finish_writing();
    const std::string list = pictures_txt();
    EXPECT_NE(list.find("tex_00000000000000AA.png 16 32 8 8 00000000000000aa 0000000000000000\n"),
              std::string::npos)
        << list;
    const std::string name = store.pictures[0].name;
    // Searching from the front and from the back must end at the same place, so the name cannot
    // stand there twice.
    EXPECT_EQ(list.find(name), list.rfind(name)) << list;
}

TEST_F(TextureExport, ListLinesOutsideTheStripAreSkipped) {
    platform::make_directories(dir / "dump", nullptr);
    // Columns must stay within 256 and rows within 16384: d ends at 250 + 7 = 257 and c has 16385
    // rows, while e just fits in the last row. The width in h is 2 to the power 32, which a 32-bit
    // number would turn into 0. A missing palette hash, as in b, reads as 0, but i lacks too much.
    kit::write_text(dir / "dump/pictures.txt",
                    "# a header line\n"
                    "a.png 0 0 16 16 1 2\n"
                    "b.png 0 0 16 16 1\n"
                    "c.png 0 0 1 16385 1 2\n"
                    "d.png 250 0 7 1 1 2\n"
                    "e.png 0 16383 1 1 ff FF\n"
                    "f.png -1 0 1 1 1 2\n"
                    "g.png 0 0 0 1 1 2\n"
                    "h.png 0 0 4294967296 1 1 2\n"
                    "i.png 0 0 1\n");
    const std::vector<ExportedPicture> list = store.read_pictures();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a.png");
    EXPECT_EQ(list[0].palette_hash, 2u);
    EXPECT_EQ(list[1].name, "b.png");
    EXPECT_EQ(list[1].palette_hash, 0u);
    EXPECT_EQ(list[2].name, "e.png");
    // Hex digits are read in either case, as the line for e gives ff and FF.
    EXPECT_EQ(list[2].texel_hash, 0xFFu);
}

TEST(BleedTransparent, SeeThroughPixelsTakeTheMeanOfTheirVisibleNeighbours) {
    // One row: red, see-through, see-through, blue at the end of a second row.
    std::vector<std::uint8_t> px = {200, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0,   0,  //
                                    0,   0, 0, 0,   0, 0, 0, 0, 0, 0, 101, 0};
    px[23] = 255;  // the last pixel is visible: (0, 0, 101)
    bleed_transparent(px.data(), 3, 2);
    // Pixel (1, 0) sees red and blue: their means, truncated; alpha stays 0.
    EXPECT_EQ(px[4], 100);
    // The blue pixel at (2, 1) touches (1, 0) only diagonally, so diagonal neighbours count. The
    // blue mean of 0 and 101 is 50, and the red mean of 200 and 0 is 100.
    EXPECT_EQ(px[6], 50);
    EXPECT_EQ(px[7], 0);
    // Pixel (0, 1) sees only red in the first pass.
    EXPECT_EQ(px[12], 200);
    // Pixel (1, 0) is filled in the same pass but must not count as visible yet. If it did, pixel
    // (0, 1) would get red (200 + 100) / 2 = 150 and blue 25.
    EXPECT_EQ(px[14], 0);
}

TEST_F(TextureExport, ATransparentPictureIsWrittenWithSeeThroughTexelsBled) {
    // Texel 0 falls on every odd x + y, and flags 0x900 make it see-through, so visible and
    // see-through pixels alternate.
    paint(0, 15, 0, 15, 0, 2);
    draw(0, 15, 0, 0, 15, 0x100, 0x900);
    store.dump_pass(texture.data(), palette.data(), true);
    store.finish_writing();
    std::vector<std::uint8_t> png, rgba;
    std::string error;
    ASSERT_TRUE(platform::read_file(dir / "dump/" + store.candidates[0].name, &png, &error));
    int w = 0, h = 0;
    ASSERT_TRUE(decode_png(png.data(), png.size(), &w, &h, &rgba, &error)) << error;
    const std::uint32_t two = palette[0x102];
    // (0, 0) holds texel 2, (1, 0) texel 0: see-through, with texel 2's colour bled in.
    EXPECT_EQ(rgba[3], 255);
    EXPECT_EQ(rgba[7], 0);
    // All visible neighbours have the same colour, so their mean is that colour exactly, and alpha
    // stays 0.
    EXPECT_EQ(rgba[4], two >> 16 & 0xFF);
    EXPECT_EQ(rgba[6], two & 0xFF);
}

TEST_F(TextureExport, TheTextureLogCountsEachRectangleAtFourMarks) {
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    store.tex_log = log;
    // Rows are logged with the base added: 0x20 + 1 = 33, for 5 rows, and columns 3 to 10 make a
    // width of 8. The 4096 draws leave three lines, at counts 1, 256 and 4096.
    for (int i = 0; i < 4096; ++i) draw(3, 10, 0x20, 1, 5);
    // Another rectangle has its own count, which starts again at 1.
    draw(0, 1, 0, 0, 0);
    // The store must let go of the log before the file is read back and closed.
    store.tex_log = nullptr;
    std::rewind(log);
    std::string text;
    char line[128];
    while (std::fgets(line, sizeof line, log)) text += line;
    std::fclose(log);
    EXPECT_EQ(text, "3 33 8 5 1\n3 33 8 5 256\n3 33 8 5 4096\n0 0 2 1 1\n");
}

}  // namespace
