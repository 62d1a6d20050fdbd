// The texture store's rates: reading a kit pack (inflated bytes a second on 1 and 8 threads),
// the per-quad step with a pack (cached, and after a texture write) and with the export on, and
// the board thread's share of exporting a large see-through picture.

#include "board/video/texture_store.h"
#include "platform/thread.h"
#include "tests/kit/texpack/pack_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

// A pack of 53 layers at 2x (2 MiB a layer inflated, 106 MiB in all) whose bytes compress to a
// little over half, as upscaled pictures do.
struct KitPack {
    // Stays empty when the folder could not be made; the destructor then has nothing to remove.
    std::string path;
    std::uint64_t inflated = 0, file_bytes = 0;
    KitPack() {
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/zarn_texture_bench_XXXXXX";
        if (!mkdtemp(dir)) return;
        path = std::string(dir) + "/pack.zpx";
        kit::PackContents contents;
        contents.scale = 2;
        contents.layers = 53;
        std::mt19937 rng(7);
        // 1 MiB each, so a layer adds 2 MiB to `inflated` and 53 layers add 106 MiB.
        std::vector<std::uint8_t> layer(512 * 2048), reference(0x100000);
        for (std::uint32_t l = 0; l < contents.layers; ++l) {
            // Twenty equally likely values carry about 4.3 bits a byte, so entropy coding can
            // bring the data down to roughly 54 % of its size.
            for (std::uint8_t& b : layer) b = std::uint8_t(rng() % 20);
            for (std::uint8_t& b : reference) b = std::uint8_t(rng() % 20);
            contents.layer_data.push_back(layer);
            contents.reference_data.push_back(reference);
            inflated += layer.size() + reference.size();
        }
        const std::vector<std::uint8_t> bytes = kit::build_pack(contents);
        file_bytes = bytes.size();
        kit::write_bytes(path, bytes);
    }
    ~KitPack() {
        if (path.empty()) return;
        std::remove(path.c_str());
        // The folder goes last, since rmdir only removes an empty one.
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
};

void BM_ReadPack(benchmark::State& state) {
    // Static, so the pack is built once and shared by both thread counts and by repeated calls of
    // this function.
    static KitPack pack;
    platform::override_hardware_threads(unsigned(state.range(0)));
    for (auto _ : state) {
        // A fresh store for each pass, so nothing is left over from the previous read. Its
        // construction and destruction are timed as well.
        TextureStore store;
        std::string messages;
        if (!store.read_pack(pack.path, &messages) || store.pack.layers != 53) {
            state.SkipWithError(("the pack did not load: " + messages).c_str());
            break;
        }
        benchmark::DoNotOptimize(store.pack.layer_data.back().data());
    }
    // Also reached after the break above, so the thread override does not carry over into later
    // benchmarks.
    platform::override_hardware_threads(0);
    state.SetBytesProcessed(std::int64_t(state.iterations() * pack.inflated));
    state.counters["compressed_pct"] = 100.0 * double(pack.file_bytes) / double(pack.inflated);
}
// Real time, because the CPU time measured by default is the main thread's and would leave out
// work done on other threads.
BENCHMARK(BM_ReadPack)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 pack pictures of 32 x 32 texels over the strip and a frame of 4096 quads inside them.
struct QuadScene {
    std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(kTextureBytes);
    std::vector<std::uint32_t> palette = std::vector<std::uint32_t>(kPaletteEntries);
    std::vector<PolygonCommand> quads;
    QuadScene() {
        std::mt19937 rng(3);
        for (std::uint32_t& c : palette) c = rng() & 0xFFFFFF;
        for (std::uint8_t& t : texture) t = std::uint8_t(rng());
        for (int i = 0; i < 4096; ++i) {
            // Pictures lie eight to a row: picture 499 starts at x = 96, y = 1984. The 4096 quads
            // go round all 500, so each picture gets eight or nine.
            const int picture = i % 500;
            const int x = (picture % 8) * 32, y = (picture / 8) * 32;
            // u0 includes the picture's x, but v0 is relative, because word 14 carries the row.
            // With offsets up to 7 and a span of 20, a quad ends at texel 27 at most and stays
            // inside its 32 x 32 picture.
            const int u0 = x + int(rng() % 8), v0 = int(rng() % 8);
            PolygonCommand c;
            c.words[0] = 0x100;
            c.words[1] = std::uint16_t(0x100 + picture);
            c.words[14] = std::uint16_t(y);
            c.set_uv(0, u0, v0);
            c.set_uv(1, u0 + 20, v0);
            c.set_uv(2, u0 + 20, v0 + 20);
            c.set_uv(3, u0, v0 + 20);
            quads.push_back(c);
        }
    }
    // Fills the store's tables directly, without a pack file. The store must have no entries yet,
    // because the buckets get the picture number as the index into pack_entries.
    void install_pack(TextureStore& store) const {
        store.pack.layers = 1;
        for (int picture = 0; picture < 500; ++picture) {
            const int x = (picture % 8) * 32, y = (picture / 8) * 32;
            // The bounds are inclusive. The hash is taken from the scene's own texels, so these
            // must not change after this call or the entries would stop matching.
            PackEntry e{x,
                        x + 31,
                        y,
                        y + 31,
                        texel_hash(texture.data(), x, x + 31, y, y + 31),
                        std::uint32_t(16384) << 8 | 1u,
                        ~std::uint64_t(0),
                        0,
                        0};
            store.pack_entries.push_back(e);
            // Lists the entry in each 512-row bucket its rows touch. Picture 499 covers rows 1984
            // to 2015, and both ends give bucket 3; as y is a multiple of 32, no picture here
            // straddles two.
            for (int b = y >> 9; b <= (y + 31) >> 9; ++b)
                store.row_buckets[std::size_t(b)].push_back(picture);
        }
    }
};

void BM_OnQuadWithAPack(benchmark::State& state) {
    const bool rewritten = state.range(0) != 0;
    static const QuadScene scene;
    TextureStore store;
    scene.install_pack(store);
    std::uint64_t generation = 1;
    for (auto _ : state) {
        // Only the generation number moves. The texels stay the same, so the quads still match the
        // pack and `misses` must remain 0.
        if (rewritten) ++generation;
        for (const PolygonCommand& c : scene.quads) {
            GpuQuad q{};
            store.on_quad(c, scene.texture.data(), scene.palette.data(), generation, &q);
            benchmark::DoNotOptimize(q.edge);
        }
    }
    if (store.hits == 0 || store.misses != 0) state.SkipWithError("the quads were not replaced");
    state.SetItemsProcessed(std::int64_t(state.iterations() * scene.quads.size()));
    state.SetLabel(rewritten ? "after a texture write every frame" : "cached");
}
BENCHMARK(BM_OnQuadWithAPack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The export on, with 2,000 candidates tracked: quads of pictures already seen.
void BM_OnQuadExporting(benchmark::State& state) {
    static const QuadScene scene;
    TextureStore store;
    TextureOptions o;
    o.export_textures = true;
    o.dump_dir = "/nonexistent";
    store.set_options(o);
    std::vector<PolygonCommand> quads;
    for (int i = 0; i < 2000; ++i) {
        PolygonCommand c;
        c.words[0] = 0x100;
        c.words[1] = std::uint16_t(0x100 + i % 7);
        // Sixteen pictures to a row, 8 texels wide at steps of 16, and 41 rows high at steps of
        // 96; i = 17 gives x = 16, row 96. The gaps keep neighbours from merging into one
        // candidate, which the check after the loop tests.
        c.words[14] = std::uint16_t((i / 16) * 96);
        const int x = (i % 16) * 16;
        c.set_uv(0, x, 0);
        c.set_uv(1, x + 7, 0);
        c.set_uv(2, x + 7, 40);
        c.set_uv(3, x, 40);
        quads.push_back(c);
        store.on_quad(c, scene.texture.data(), scene.palette.data(), 1, nullptr);
    }
    if (store.candidates.size() < 1500) state.SkipWithError("the candidates merged");
    std::size_t i = 0;
    for (auto _ : state) {
        // One quad an iteration, unlike the pack benchmark's whole frame. All quads were shown to
        // the store above, so the loop times repeats, not first sightings.
        store.on_quad(quads[i], scene.texture.data(), scene.palette.data(), 1, nullptr);
        i = (i + 1) % quads.size();
    }
    state.counters["candidates"] = double(store.candidates.size());
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_OnQuadExporting);

// The board thread's share of exporting a 256 x 512 see-through picture: its pixels and the
// job; bleeding and the PNG run on the writer.
void BM_ExportSeeThroughPicture(benchmark::State& state) {
    static const QuadScene scene;
    char dir[] = "/tmp/zarn_texture_export_XXXXXX";
    if (!mkdtemp(dir)) return;
    TextureStore store;
    TextureOptions o;
    o.export_textures = true;
    o.dump_dir = dir;
    store.set_options(o);
    // Two quads of 256 rows, at rows 1024 and 1280, touch and must join into one 256 x 512
    // candidate; the loop below uses candidate 0 alone.
    for (int part = 0; part < 2; ++part) {
        PolygonCommand c;
        c.words[0] = 0x900;
        c.words[14] = std::uint16_t(1024 + part * 256);
        c.set_uv(0, 0, 0);
        c.set_uv(1, 255, 0);
        c.set_uv(2, 255, 255);
        c.set_uv(3, 0, 255);
        store.on_quad(c, scene.texture.data(), scene.palette.data(), 1, nullptr);
    }
    if (store.candidates.size() != 1) state.SkipWithError("the picture is not one candidate");
    for (auto _ : state) {
        // Marks the picture as waiting again, so that each pass has it to export.
        store.candidates[0].pending = 1;
        store.dump_pass(scene.texture.data(), scene.palette.data(), true);
    }
    if (store.export_count != 1) state.SkipWithError("the picture was not exported");
    // Must come before the removals: the writer may still be creating files, and rmdir fails on a
    // folder that is not empty.
    store.finish_writing();
    std::remove((std::string(dir) + "/" + store.candidates[0].name).c_str());
    std::remove((std::string(dir) + "/pictures.txt").c_str());
    rmdir(dir);
}
BENCHMARK(BM_ExportSeeThroughPicture)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_BleedTransparent(benchmark::State& state) {
    std::vector<std::uint8_t> picture(256 * 512 * 4);
    std::mt19937 rng(5);
    // Sets only the alpha bytes: about two pixels in three are see-through, and the colours stay
    // 0.
    for (std::size_t i = 0; i < picture.size(); i += 4) picture[i + 3] = rng() % 3 ? 0 : 255;
    for (auto _ : state) {
        // Bleeding changes the picture in place, so each pass needs an untouched copy. Copying
        // these 512 KiB is part of the measured time.
        std::vector<std::uint8_t> copy = picture;
        bleed_transparent(copy.data(), 256, 512);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_BleedTransparent)->Unit(benchmark::kMillisecond);

}  // namespace
