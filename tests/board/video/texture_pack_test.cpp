// Texture packs: every message of loading "pack.zpx", the checks on its sizes (outside input),
// which entries stay, and the replacement step that writes a quad's edge word.

#include "board/video/texture_store.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/texpack/pack_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes small packs to a temporary folder, loads them through a TextureStore and checks the
// return value, the message text and what the store holds afterwards. Most refusal tests build a
// valid pack first and then damage its bytes, so a known change explains the refusal. The later
// tests paint texels, build a pack whose hashes match them, load it and send quads through
// on_quad, where an edge word of 0 means the quad keeps the game's own texels. That order matters:
// a hash is taken from the texels as they are when contents_of runs, and later painting makes it
// stale.
const char* const kNotAPack =
    "pack.zpx: not a pack file of this version (build it again with tools/texpack/mkpack.py)\n";
// Given when the magic, version and kind are accepted but a size or count in the 48-byte header is
// out of range or disagrees with another field.
const char* const kBadHeader = "pack.zpx: bad header\n";
// The file ends where a chunk's length or its stream should still follow.
const char* const kCutShort = "pack.zpx: cut short\n";
// The chunk's bytes are present, but they do not inflate to exactly the size the header implies.
const char* const kDamaged = "pack.zpx: damaged\n";

// Overwrites four bytes in little-endian order, so 100000 (0x000186A0) is stored as A0 86 01 00.
// There is no bounds check: the caller makes sure that at + 4 does not pass the end of the vector.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// The folder and options are ready before each test, but no pack is loaded. Texture RAM starts as
// all zeros, and a test that changes options passes them to set_options again.
class TexturePack : public ::testing::Test {
protected:
    TexturePack() : texture(kTextureBytes, 0), palette(kPaletteEntries, 0) {
        platform::make_directories(dir / "replace", nullptr);
        options.replace_dir = dir / "replace";
        options.replace_textures = true;
        store.set_options(options);
    }

    // Replaces the pack file and loads it, returning how many entries were kept. Clearing the
    // messages first lets tests compare the whole text of this one load.
    std::size_t load(const std::vector<std::uint8_t>& bytes) {
        kit::write_bytes(dir / "replace/pack.zpx", bytes);
        messages.clear();
        return store.load_pack(&messages);
    }
    /// A one-layer pack whose pictures are those given, hashed over the current texture RAM.
    kit::PackContents contents_of(std::vector<kit::PackPicture> pictures) {
        kit::PackContents contents;
        // texel_hash takes inclusive bounds, hence the - 1: a picture at x 16 with width 16 covers
        // columns 16..31.
        for (kit::PackPicture& p : pictures) {
            p.texel_hash =
                texel_hash(texture.data(), p.x, p.x + p.width - 1, p.y, p.y + p.height - 1);
        }
        contents.pictures = std::move(pictures);
        return contents;
    }
    /// The quad drawn from columns x0..x1, rows base + v0 .. base + v1; returns its edge word.
    std::uint32_t quad(int x0, int x1, int base, int v0, int v1, GpuQuad* out = nullptr) {
        PolygonCommand cmd;
        cmd.words[0] = 0x100;
        cmd.words[1] = 0x1234;
        cmd.set_uv(0, x0, v0);
        cmd.set_uv(1, x1, v0);
        cmd.set_uv(2, x1, v1);
        cmd.set_uv(3, x0, v1);
        cmd.words[14] = std::uint16_t(base);
        GpuQuad q{};
        // The upper bits start filled so that a test can see them being replaced by the pack's
        // scale; only the row in the low bits has to survive.
        q.texture = 0x3FFF0000u | std::uint32_t(base);
        // The generation stands for the state of the texels. With the same generation the store
        // may answer a repeated quad from its cache, so texels must not change without a new one.
        store.on_quad(cmd, texture.data(), palette.data(), generation, &q);
        if (out) *out = q;
        return q.edge;
    }
    // Fills an inclusive rectangle with a pattern that depends on position and seed, wrapping at
    // 256, and then moves the generation on so that cached answers for the old texels are not
    // used.
    void paint(int x0, int x1, int y0, int y1, std::uint8_t seed) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                texture[std::size_t(y) * 256 + x] = std::uint8_t(seed + x * 3 + y * 7);
        ++generation;
    }

    kit::TempDir dir;
    TextureOptions options;
    TextureStore store;
    std::string messages;
    std::vector<std::uint8_t> texture;
    std::vector<std::uint32_t> palette;
    std::uint64_t generation = 1;
};

TEST_F(TexturePack, AValidPackLoadsAndSaysWhatItHolds) {
    kit::PackContents contents = contents_of({{0, 0, 16, 16}, {16, 0, 16, 16}});
    contents.scale = 2;
    contents.layers = 2;
    contents.levels = 3;
    EXPECT_EQ(load(kit::build_pack(contents)), 2u);
    // A BC7 texel takes one byte, so a 512 x 2048 layer is 1 MB, or 1.3125 MB with three levels.
    // Each layer also has 1 MB of reference data: 2 x 2.3125 is 4.625, printed as 4.
    EXPECT_EQ(messages,
              "loaded pack.zpx: 2 pictures at 2x in 2 layers of 512 x 2048, 3 levels (4 MB)\n");
    EXPECT_EQ(store.pack.layers, 2);
    EXPECT_EQ(store.pack.levels, 3);
    // The scale is kept as a power of two: 2x gives a shift of 1.
    EXPECT_EQ(store.pack.scale_shift, 1);
    ASSERT_EQ(store.pack.layer_data.size(), 2u);
    EXPECT_EQ(store.pack.layer_data[1].size(), kit::pack_layer_bytes(512, 2048, 3));
    // Reference layers stay at 256 x 1024 whatever the scale is; at four bytes a texel that makes
    // 0x100000 bytes.
    EXPECT_EQ(store.pack.reference_data[1].size(), 0x100000u);
    // One BC7 block is 16 bytes, so this compares the first 4 x 4 texels of the second layer.
    EXPECT_EQ(std::memcmp(store.pack.layer_data[1].data(),
                          kit::bc7_solid_block(contents.colour).data(), 16),
              0);
}

// Each case changes one thing in a fresh copy of a valid one-picture pack. The file is a 48-byte
// header, 24 bytes an entry, then chunks that each begin with a four-byte length; the cut
// positions follow from that. Eight levels fail at 1x because the last would be 256 >> 7 = 2
// texels wide, less than a BC7 block.
TEST_F(TexturePack, EveryRefusalHasItsMessageAndLeavesNoPack) {
    const std::vector<std::uint8_t> good = kit::build_pack(contents_of({{0, 0, 16, 16}}));
    struct Case {
        const char* what;
        std::size_t at;  // header offset to change, or SIZE_MAX: cut the file to `value` bytes
        std::uint32_t value;
        const char* message;
    };
    // No header offset can equal SIZE_MAX, so it is free to mark the cases that shorten the file.
    constexpr std::size_t kCut = SIZE_MAX;
    const Case cases[] = {
        {"47 bytes", kCut, 47, kNotAPack},
        {"magic", 0, 0x33585A50, kNotAPack},
        {"version 3", 4, 3, kNotAPack},
        {"kind 2", 8, 2, kNotAPack},
        {"scale 3", 12, 3, kBadHeader},
        {"no layers", 16, 0, kBadHeader},
        {"256 layers", 16, 256, kBadHeader},
        {"width", 24, 512, kBadHeader},
        {"height", 28, 2048, kBadHeader},
        {"reference width", 32, 255, kBadHeader},
        {"reference height", 36, 2048, kBadHeader},
        {"9 levels", 40, 9, kBadHeader},
        {"8 levels at 1x", 40, 8, kBadHeader},
        {"entries beyond the file", 20, 100000, kBadHeader},
        // 24 x 178956971 is 8 in 32 bits.
        {"entries that wrap", 20, 178956971, kBadHeader},
        {"header only", kCut, 48 + 24, kCutShort},
        {"a length cut", kCut, 48 + 24 + 2, kCutShort},
        {"the last chunk cut", kCut, std::uint32_t(good.size() - 1), kCutShort},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        if (c.at == kCut)
            bytes.resize(c.value);
        else
            put32(bytes, c.at, c.value);
        EXPECT_EQ(load(bytes), 0u) << c.what;
        EXPECT_EQ(messages, c.message) << c.what;
        EXPECT_EQ(store.pack.layers, 0) << c.what;
        EXPECT_TRUE(store.pack_entries.empty()) << c.what;
        EXPECT_TRUE(store.pack.layer_data.empty()) << c.what;
    }
}

// At 2x with one level a layer costs 1 MB of picture and 1 MB of reference data, so 33 layers need
// 66 MB and 32 fit the limit of 64 exactly.
TEST_F(TexturePack, TheBudgetCountsEveryLayerAndLevelIn64Bits) {
    options.pack_mb = 64;
    store.set_options(options);
    kit::PackContents contents;
    contents.scale = 2;
    std::vector<std::uint8_t> header = kit::build_pack(contents);
    // Only the header is left, so a pack within the budget goes on to fail as cut short. This
    // shows that the budget is checked before any chunk is read.
    header.resize(48);
    put32(header, 16, 33);
    load(header);
    EXPECT_EQ(messages, "pack.zpx needs 66 MB of graphics memory; texture_pack_mb is 64\n");
    put32(header, 16, 32);
    load(header);
    EXPECT_EQ(messages, kCutShort);
    // The largest header there is: 255 layers at 4x with 8 levels.
    options.pack_mb = 1613;
    store.set_options(options);
    put32(header, 12, 4);
    put32(header, 16, 255);
    put32(header, 24, 1024);
    put32(header, 28, 4096);
    put32(header, 40, 8);
    // Eight levels of a 1024 x 4096 layer take 5592320 bytes, and the reference data adds 1048576.
    // Times 255 that is 1693428480 bytes, just under 1615 MB, reported as 1614.
    load(header);
    EXPECT_EQ(messages, "pack.zpx needs 1614 MB of graphics memory; texture_pack_mb is 1613\n");
}

TEST_F(TexturePack, ChunksThatDoNotInflateToTheirExactSizeAreDamaged) {
    kit::PackContents contents = contents_of({{0, 0, 16, 16}});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> picture;
    };
    // One level at 1x is 256 x 1024 texels at one byte each, so 262144 bytes is the only size
    // accepted. A single byte either way must be refused.
    const Case cases[] = {
        {"one byte short", std::vector<std::uint8_t>(256 * 1024 - 1, 0)},
        {"one byte more", std::vector<std::uint8_t>(256 * 1024 + 1, 0)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        contents.layer_data = {c.picture};
        EXPECT_EQ(load(kit::build_pack(contents)), 0u) << c.what;
        EXPECT_EQ(messages, kDamaged) << c.what;
        EXPECT_TRUE(store.pack.layer_data.empty()) << c.what;
    }
    // Without explicit layer data build_pack makes valid pictures again, so the next refusals come
    // from the damaged streams alone.
    contents.layer_data.clear();
    kit::PackLayout layout;
    std::vector<std::uint8_t> bytes = kit::build_pack(contents, &layout);
    bytes[layout.chunk_offsets[1] + 4 + 40] ^= 0xFF;  // inside the reference chunk's stream
    EXPECT_EQ(load(bytes), 0u);
    EXPECT_EQ(messages, kDamaged);
    bytes = kit::build_pack(contents, &layout);
    // The + 4 skips the chunk's length. A zlib stream names its method in the low four bits of its
    // first byte, and 0 is not deflate.
    bytes[layout.chunk_offsets[0] + 4] = 0x00;  // no zlib header
    EXPECT_EQ(load(bytes), 0u);
    EXPECT_EQ(messages, kDamaged);
}

// A bad entry costs only itself: the other entries and the pack still load. The strip's limits are
// tested on both axes, for example columns 250..256 and rows 16380..16384. The row offset, which
// may be negative, must also leave the whole picture within its layer's 1024 rows.
TEST_F(TexturePack, EntriesOutsideTheStripOrTheAtlasAreDroppedOneByOne) {
    kit::PackContents contents;
    contents.layers = 2;
    contents.pictures = {
        {0, 0, 16, 16},                    // kept
        {0, 0, 0, 16},                     // no width
        {250, 0, 7, 1},                    // past column 255
        {0, 16380, 1, 5},                  // past the last row
        {0, 0, 1, 1, 0, 2},                // layer 2 of 2
        {0, 10, 1, 1, 0, 1, -11},          // above the layer
        {0, 1000, 1, 24, 0, 1, 0},         // kept: rows 1000..1023
        {0, 1000, 1, 25, 0, 1, 0},         // below the layer
        {0, 2000, 1, 24, 0, 1, -1000, 1},  // kept, keyed by texel
    };
    EXPECT_EQ(load(kit::build_pack(contents)), 3u) << messages;
    // The low byte holds the layer plus one, so layer 1 gives 2 and a word of 0 stays free for no
    // replacement. The row offset is stored with 16384 added, which keeps negative offsets
    // positive: -1000 becomes 15384.
    EXPECT_EQ(store.pack_entries[1].edge, std::uint32_t(16384) << 8 | 2u);
    EXPECT_EQ(store.pack_entries[2].edge, std::uint32_t(16384 - 1000) << 8 | 2u);
    EXPECT_EQ(store.pack_entries[2].by_texel, 1);
}

// Goes through the folder's states in order, each step building on the files left by the one
// before. An empty folder is silent, two PNGs give a single hint, and a missing folder is reported
// only while replacement is switched on.
TEST_F(TexturePack, TheFolderWithoutAPackHintsOnceAtThePngs) {
    EXPECT_EQ(load({}), 0u);  // an empty pack.zpx
    EXPECT_EQ(messages, kNotAPack);
    platform::remove_file(dir / "replace/pack.zpx");
    messages.clear();
    EXPECT_EQ(store.load_pack(&messages), 0u);
    EXPECT_EQ(messages, "");
    kit::write_text(dir / "replace/a.png", "x");
    kit::write_text(dir / "replace/b.png", "x");
    messages.clear();
    store.load_pack(&messages);
    EXPECT_EQ(messages, "no pack.zpx in " + (dir / "replace") +
                            ": build it from the PNGs with tools/texpack/mkpack.py\n");
    options.replace_dir = dir / "nowhere";
    store.set_options(options);
    messages.clear();
    store.load_pack(&messages);
    EXPECT_EQ(messages, "replacement folder not found: " + (dir / "nowhere") + "\n");
    options.replace_textures = false;
    store.set_options(options);
    messages.clear();
    store.load_pack(&messages);
    EXPECT_EQ(messages, "");
}

// A FIFO would block a reader that waits for its writer; it is not a regular file.
TEST_F(TexturePack, AFifoIsNoPackAndDoesNotHang) {
    ASSERT_EQ(::mkfifo((dir / "replace/pack.zpx").c_str(), 0600), 0);
    EXPECT_EQ(store.load_pack(&messages), 0u);
    EXPECT_EQ(messages, "");
    // Calling read_pack directly checks that the reader itself turns the FIFO away, whatever
    // load_pack looks at beforehand.
    EXPECT_FALSE(store.read_pack(dir / "replace", &messages));
    EXPECT_EQ(messages, "");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// One flag for both ways compilers announce a sanitizer: predefined macros here, __has_feature
// below.
#define ZARN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in its own nested condition because a compiler without __has_feature could
// not parse it on the same line as the defined() check.
#define ZARN_SANITIZED 1
#endif
#endif

// A pack of 4 GiB (sparse) whose first chunk claims almost all of it, read in a process that may
// map only 1 GiB: reading by offsets needs no more than the budget and the entries.
TEST_F(TexturePack, AFourGibibytePackLoadsWithinAGibibyteOfAddressSpace) {
#ifdef ZARN_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#else
    kit::PackContents contents = contents_of({{0, 0, 16, 16}});
    kit::PackLayout layout;
    std::vector<std::uint8_t> bytes = kit::build_pack(contents, &layout);
    const std::size_t first = layout.chunk_offsets[0];
    // Keeps the header and the entry, and drops the real chunks so that the oversized one can take
    // their place.
    bytes.resize(first);
    const std::uint32_t huge = 0xFFFFFF00u;
    bytes.resize(first + 4);
    put32(bytes, first, huge);
    // The chunk's stream is the first chunk's true one; the rest of its length is holes.
    const std::vector<std::uint8_t> z =
        kit::zlib_compress(kit::bc7_solid_layer(256, 1024, 1, contents.colour));
    bytes.insert(bytes.end(), z.begin(), z.end());
    const std::string path = dir / "replace/pack.zpx";
    ASSERT_TRUE(kit::write_bytes(path, bytes));
    // The second chunk's length lies in the holes too: 0, which inflates to nothing.
    ASSERT_EQ(::truncate(path.c_str(), off_t(first + 4 + huge + 4)), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The limit is set in the child because it lasts for the rest of a process's life once the
        // hard limit is lowered, and would otherwise bind the tests that follow.
        rlimit limit{std::uint64_t(1) << 30, std::uint64_t(1) << 30};
        setrlimit(RLIMIT_AS, &limit);
        std::string m;
        store.load_pack(&m);
        // The empty second chunk makes kDamaged the expected result; any other text exits with 1.
        // _exit leaves without returning to the test runner or running its exit handlers in the
        // copied process.
        _exit(m == kDamaged ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(TexturePack, AWorkerThatDoesNotStartLeavesItsShareToTheOthers) {
    kit::PackContents contents = contents_of({{0, 0, 16, 16}});
    contents.layers = 6;
    platform::override_hardware_threads(8);
    platform::refuse_thread_starts(3);
    EXPECT_EQ(load(kit::build_pack(contents)), 1u) << messages;
    // Both overrides are undone before the first ASSERT after the load, since a failing ASSERT
    // leaves the test at once and would carry them into later tests.
    platform::override_hardware_threads(0);
    platform::refuse_thread_starts(0);
    ASSERT_EQ(store.pack.layer_data.size(), 6u);
    // Comparing whole layers shows that no share of the work was lost: a skipped layer would be
    // empty or hold other bytes.
    for (const std::vector<std::uint8_t>& layer : store.pack.layer_data)
        EXPECT_EQ(layer, kit::bc7_solid_layer(256, 1024, 1, contents.colour));
}

// Random damage to a valid pack gives one of the loader's own texts, never anything else.
TEST_F(TexturePack, SeededMutationsGiveOnlyTheLoadersTexts) {
    kit::PackContents contents =
        contents_of({{0, 0, 16, 16}, {16, 16, 8, 8}, {0, 100, 4, 4, 0, 1, 5}});
    contents.layers = 2;
    contents.compression = 1;
    kit::PackLayout layout;
    const std::vector<std::uint8_t> good = kit::build_pack(contents, &layout);
    // The fixed seed repeats the same sequence on each run, so the round number printed on failure
    // is enough to find the case again.
    std::mt19937 random(20261227);
    const auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bytes = good;
        switch (round % 5) {
            case 0:  // a byte of the header or the entries
                // The three entries end at 48 + 24 x 3 = 120. XOR with a value from 1 to 255
                // always changes the byte.
                bytes[pick(48 + 24 * 3)] ^= std::uint8_t(1 + pick(255));
                break;
            case 1:  // a header word set to something odd
                put32(bytes, 4 * pick(12), std::uint32_t(random()));
                break;
            case 2:  // cut anywhere
                bytes.resize(pick(bytes.size()));
                break;
            case 3:  // a chunk length
                // The random shift spreads the lengths from tiny to nearly 4 GiB. Two layers have
                // a picture and a reference chunk each, hence four offsets.
                put32(bytes, layout.chunk_offsets[pick(4)], std::uint32_t(random()) >> pick(32));
                break;
            default:  // a few bytes of the streams
                for (int i = 0; i < 4; ++i) bytes[120 + pick(bytes.size() - 120)] ^= 0x5A;
                break;
        }
        const std::size_t kept = load(bytes);
        const bool known = messages == kNotAPack || messages == kBadHeader ||
                           messages == kCutShort || messages == kDamaged ||
                           messages.rfind("pack.zpx needs ", 0) == 0 ||
                           messages.rfind("loaded pack.zpx: ", 0) == 0;
        EXPECT_TRUE(known) << round << ": " << messages;
        // A pack can load with all its entries dropped, so the count alone does not tell; the
        // "loaded" text must agree with whether the store holds layers.
        EXPECT_EQ(kept > 0 || messages.rfind("loaded", 0) == 0, store.pack.layers > 0) << round;
        if (store.pack.layers == 0) {
            EXPECT_TRUE(store.pack.layer_data.empty()) << round;
        }
    }
}

// --- The replacement step ---

TEST_F(TexturePack, AQuadInsideAPictureTakesItsEdgeWordAndScale) {
    paint(0, 63, 32, 95, 1);
    kit::PackContents contents = contents_of({{0, 32, 64, 64, 0, 0, 100, 1}});
    contents.scale = 4;
    ASSERT_EQ(load(kit::build_pack(contents)), 1u) << messages;
    GpuQuad q;
    const std::uint32_t edge = quad(8, 40, 32, 10, 50, &q);
    // The row offset 100 is stored as 16484 above the low byte, which is layer 0 plus one.
    EXPECT_EQ(edge, 0x80000000u | std::uint32_t(16384 + 100) << 8 | 1u);
    // Scale 4x is shift 2, placed in the top two bits; the filler that quad() put below them is
    // gone and row 32 remains.
    EXPECT_EQ(q.texture, 2u << 30 | 32u);
    EXPECT_EQ(store.hits, 1u);
    quad(8, 40, 32, 10, 50);  // the cache answers
    EXPECT_EQ(store.hits, 2u);
}

TEST_F(TexturePack, CoverageAllowsAFringeOfFourTexelsAnEdge) {
    struct Case {
        int inner;  // side of the covered square in the middle of a 20 x 20 quad
        bool replaced;
    };
    // The 20 x 20 quad has 400 texels. A 16-texel square starts at 2 and leaves 144 uncovered,
    // which is accepted; a 14-texel one starts at 3 and leaves 204, which is not.
    for (const Case c : {Case{16, true}, Case{14, false}}) {
        // A new store for each case, so no cached answer or pack from the other case can decide
        // the result.
        TextureStore s;
        s.set_options(options);
        paint(0, 19, 0, 19, std::uint8_t(c.inner));
        const int o = (20 - c.inner) / 2;
        kit::PackContents contents = contents_of(
            {{std::uint16_t(o), std::uint16_t(o), std::uint16_t(c.inner), std::uint16_t(c.inner)}});
        kit::write_bytes(dir / "replace/pack.zpx", kit::build_pack(contents));
        std::string m;
        ASSERT_EQ(s.load_pack(&m), 1u) << m;
        PolygonCommand cmd;
        cmd.words[0] = 0x100;
        cmd.set_uv(0, 0, 0);
        cmd.set_uv(1, 19, 0);
        cmd.set_uv(2, 19, 19);
        cmd.set_uv(3, 0, 19);
        GpuQuad q{};
        s.on_quad(cmd, texture.data(), palette.data(), generation, &q);
        EXPECT_EQ(q.edge != 0, c.replaced) << c.inner;
    }
}

TEST_F(TexturePack, TwoNeighbouringPicturesOfOnePlacementCoverAQuadTogether) {
    paint(0, 63, 0, 31, 9);
    ASSERT_EQ(load(kit::build_pack(contents_of({{0, 0, 32, 32}, {32, 0, 32, 32}}))), 2u);
    // Columns 8..56 cross the border at 32. Both pictures have the same layer and offset, hence
    // the same edge word, so the one word a quad can carry serves both.
    EXPECT_NE(quad(8, 56, 0, 0, 31), 0u);
    // Another placement for the right half: neither covers the quad alone.
    kit::PackContents contents = contents_of({{0, 0, 32, 32}, {32, 0, 32, 32, 0, 0, 1}});
    ASSERT_EQ(load(kit::build_pack(contents)), 2u);
    // The quad and generation are the same as before, so this also shows that loading a pack
    // discards the cached answers. The left picture covers 24 of the 49 columns and the right one
    // 25.
    EXPECT_EQ(quad(8, 56, 0, 0, 31), 0u);
}

TEST_F(TexturePack, MissesAreLoggedOncePerRectangleAndPaletteWithTheirReason) {
    paint(0, 31, 0, 31, 3);
    ASSERT_EQ(load(kit::build_pack(contents_of({{0, 0, 32, 32}, {100, 0, 8, 8}}))), 2u);
    // Painting after the pack was built makes the second picture's hash stale, while the first
    // picture's texels stay as hashed.
    paint(100, 107, 0, 7, 5);
    store.miss_log = 1;
    ::testing::internal::CaptureStderr();
    quad(0, 31, 0, 0, 31);     // replaced
    quad(200, 220, 0, 0, 10);  // nothing there
    quad(200, 220, 0, 0, 10);  // the same again (cached)
    // A new generation with unchanged texels forces the answer to be worked out again; the miss
    // must still not be logged twice.
    ++generation;
    quad(200, 220, 0, 0, 10);  // the same again (computed again)
    quad(100, 107, 0, 0, 20);  // a picture there whose texels differ
    quad(0, 60, 0, 0, 31);     // a valid picture that does not cover it
    paint(0, 3, 0, 3, 77);     // the texels under the first picture change
    quad(0, 31, 0, 0, 31);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "REPLMISS base 0 rows 0..10 cols 200..220 pal 1234 mode 000: no picture there\n"
              "REPLMISS base 0 rows 0..20 cols 100..107 pal 1234 mode 000: the texels differ "
              "from every picture there\n"
              "REPLMISS base 0 rows 0..31 cols 0..60 pal 1234 mode 000: the pictures there do "
              "not cover it\n"
              "REPLMISS base 0 rows 0..31 cols 0..31 pal 1234 mode 000: the texels differ from "
              "every picture there\n");
    EXPECT_EQ(store.hits, 1u);
    // Counters count quads, not log lines: six of the seven calls miss, though only four different
    // misses are printed.
    EXPECT_EQ(store.misses, 6u);
}

TEST_F(TexturePack, WithoutAQuadOnlyTheExportRuns) {
    paint(0, 31, 0, 31, 3);
    ASSERT_EQ(load(kit::build_pack(contents_of({{0, 0, 32, 32}}))), 1u);
    PolygonCommand cmd;
    cmd.words[0] = 0x100;
    cmd.set_uv(1, 31, 0);
    cmd.set_uv(2, 31, 31);
    cmd.set_uv(3, 0, 31);
    store.on_quad(cmd, texture.data(), palette.data(), generation, nullptr);
    // A null quad leaves nothing to write an edge word to, so the call counts as neither hit nor
    // miss even though the picture matches.
    EXPECT_EQ(store.hits + store.misses, 0u);
}

}  // namespace
