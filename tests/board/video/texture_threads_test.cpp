// The texture store's threads: pack chunks inflated on eight threads, and the PNG writer taking
// jobs while the board thread queues more (run under ThreadSanitizer too).

#include "board/video/texture_store.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/texpack/pack_writer.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Runs the texture store's threaded work through its public calls and checks the results once that
// work has ended. Pack layers are compared after read_pack returns, PNG files are read back after
// the writer's stop, and exported files are looked for after the store has been destroyed. The
// file name made here from the job number lets the queuing loop and the reading loop agree on
// which picture belongs to which job.
std::string picture(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%d.png", i);
    return name;
}

TEST(TextureThreads, EightThreadsInflateEveryLayerIntoItsOwnBuffer) {
    kit::TempDir dir;
    kit::PackContents contents;
    contents.layers = 12;
    contents.compression = 1;
    // The first colour byte differs per layer, 1 for layer 0 up to 23 for layer 11, so data
    // inflated into another layer's buffer shows up as a mismatch.
    for (std::uint32_t l = 0; l < contents.layers; ++l) {
        contents.layer_data.push_back(
            kit::bc7_solid_layer(256, 1024, 1, {std::uint8_t(2 * l + 1), 0x11, 0x21, 0xFF}));
    }
    ASSERT_TRUE(kit::write_bytes(dir / "pack.zpx", kit::build_pack(contents)));
    // Set before the read, so that the thread count does not depend on the machine running the
    // test.
    platform::override_hardware_threads(16);
    TextureStore store;
    std::string messages;
    ASSERT_TRUE(store.read_pack(dir / "pack.zpx", &messages)) << messages;
    platform::override_hardware_threads(0);
    ASSERT_EQ(store.pack.layer_data.size(), contents.layers);
    for (std::uint32_t l = 0; l < contents.layers; ++l)
        EXPECT_EQ(store.pack.layer_data[l], contents.layer_data[l]) << l;
}

TEST(TextureThreads, TheWriterWritesEveryJobQueuedBeforeItStops) {
    kit::TempDir dir;
    PngWriter writer;
    ASSERT_TRUE(writer.start());
    constexpr int kJobs = 64;
    for (int i = 0; i < kJobs; ++i) {
        PngJob job;
        job.path = dir / picture(i);
        job.width = 8 + i;
        job.height = 4;
        // Four rows of four-byte pixels: job 10 is 18 wide and holds 18 * 4 * 4 = 288 bytes of
        // value 10.
        job.rgba.assign(std::size_t(job.width) * 4 * 4, std::uint8_t(i));
        job.bleed = (i & 1) != 0;
        writer.queue(std::move(job));
    }
    // Jobs may still be queued here. The count and the files are final only after stop returns.
    writer.stop();
    EXPECT_EQ(writer.written(), std::uint64_t(kJobs));
    for (int i = 0; i < kJobs; ++i) {
        std::vector<std::uint8_t> png, rgba;
        std::string error;
        ASSERT_TRUE(platform::read_file(dir / picture(i), &png, &error));
        int w = 0, h = 0;
        ASSERT_TRUE(decode_png(png.data(), png.size(), &w, &h, &rgba, &error)) << error;
        EXPECT_EQ(w, 8 + i);
        EXPECT_EQ(rgba[0], std::uint8_t(i));
    }
}

// The store's export starts the writer at its first export and drains it when it goes.
TEST(TextureThreads, TheStoreDrainsItsWriterWhenItGoes) {
    kit::TempDir dir;
    std::vector<std::uint8_t> texture(kTextureBytes, 0);
    std::vector<std::uint32_t> palette(kPaletteEntries, 0);
    for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = std::uint32_t(i * 77);
    std::vector<std::string> names;
    {
        TextureStore store;
        TextureOptions o;
        o.dump_dir = dir / "dump";
        o.export_textures = true;
        store.set_options(o);
        for (int p = 0; p < 40; ++p) {
            // Patch p fills columns 0 to 7 of rows p * 16 to p * 16 + 7, so the patches do not
            // overlap; the command's words[14] below repeats p * 16.
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    texture[std::size_t(p * 16 + y) * 256 + x] = std::uint8_t(x + y + p);
            PolygonCommand cmd;
            cmd.words[0] = 0x100;
            cmd.set_uv(1, 7, 0);
            cmd.set_uv(2, 7, 7);
            cmd.set_uv(3, 0, 7);
            cmd.words[14] = std::uint16_t(p * 16);
            store.on_quad(cmd, texture.data(), palette.data(), 1, nullptr);
        }
        store.dump_pass(texture.data(), palette.data(), true);
        // The names are copied out because the candidates go with the store at the end of this
        // block.
        for (const ExportCandidate& c : store.candidates) names.push_back(c.name);
    }
    ASSERT_EQ(names.size(), 40u);
    for (const std::string& n : names) EXPECT_TRUE(platform::file_exists(dir / ("dump/" + n))) << n;
}

}  // namespace
