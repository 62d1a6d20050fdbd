// The texture store's pack: reading "pack.zpx" (outside input: every size is checked in 64 bits
// against the header and the file's length before anything is allocated), inflating its chunks
// on several threads, and finding the pack picture of a quad.

#include "board/video/texture_store.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Loads the replacement pack and answers, for a quad, which atlas layer and row offset hold its
// picture. load_pack empties the old pack and calls read_pack, which checks the header, the entry
// table and the chunk list in that order, allocates the buffers, inflates into them and only then
// fills pack, pack_entries and row_buckets. find_replacement walks those buckets and weighs the
// pictures whose stored hash still matches texture memory. Its result is a single edge word, 0 for
// none, which on_quad keeps in lookup_cache. Entries, buckets and cache all refer to one pack, so
// clear_pack resets them together.
constexpr std::uint64_t kHeaderBytes = 48;
constexpr std::uint64_t kEntryBytes = 24;
constexpr std::uint64_t kReferenceBytes = 0x100000;  // 256 x 1024 RGBA8
constexpr int kMaxInflateThreads = 8;
constexpr std::size_t kMaxCandidates = 256;
constexpr std::size_t kMaxEdgeWords = 16;

const char* const kNotAPack =
    "pack.zpx: not a pack file of this version (build it again with tools/texpack/mkpack.py)\n";
const char* const kBadHeader = "pack.zpx: bad header\n";
const char* const kCutShort = "pack.zpx: cut short\n";
const char* const kDamaged = "pack.zpx: damaged\n";

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint64_t le64(const std::uint8_t* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

struct PackHeader {
    std::uint32_t scale, layers, entries, width, height, levels;
    std::uint64_t level_bytes;  ///< one layer's picture, all levels
    std::uint64_t bytes;        ///< graphics memory of the whole pack
};

/// One zlib stream in the file and the buffer of its exact inflated size.
struct Chunk {
    std::uint64_t offset;
    std::uint32_t length;
    // Null from find_chunks until read_pack has allocated the layer buffers; the vector must keep
    // its address and size while the threads inflate into it.
    std::vector<std::uint8_t>* out;
};

// Inflates a chunk straight from the file into its buffer, a piece of the stream at a time, so
// that no compressed chunk is held in memory. Like a one-call uncompress it fails when the
// stream is bad, ends early or would give more than the buffer holds.
bool inflate_chunk(const platform::RandomAccessFile& file, const Chunk& chunk) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    std::uint8_t piece[1 << 16];
    z.next_out = chunk.out->data();
    z.avail_out = static_cast<uInt>(chunk.out->size());
    std::uint64_t at = chunk.offset, left = chunk.length;
    int ret = Z_OK;
    // Z_OK means the stream wants to go on. A full buffer before the stream's end makes zlib
    // return Z_BUF_ERROR, which leaves the loop; running out of input or a failed read breaks out
    // with ret still Z_OK, which the test below also counts as failure.
    while (ret == Z_OK) {
        if (z.avail_in == 0) {
            if (left == 0) break;
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, sizeof piece));
            if (!file.read_at(at, piece, n)) break;
            at += n;
            left -= n;
            z.next_in = piece;
            z.avail_in = static_cast<uInt>(n);
        }
        ret = inflate(&z, Z_NO_FLUSH);
    }
    // Both halves are needed: the end of the stream proves its checksum was reached and matched,
    // and the total proves that a short stream did not leave the tail of the buffer at zero. Bytes
    // of the chunk after the stream's end are ignored.
    const bool whole = ret == Z_STREAM_END && z.total_out == chunk.out->size();
    inflateEnd(&z);
    return whole;
}

// Inflates every chunk on min(count, hardware threads, 8) threads, the caller among them; each
// takes the next chunk from one shared counter. A worker that cannot start leaves its share to
// the others.
bool inflate_chunks(int count, Chunk* chunks, const platform::RandomAccessFile& file) {
    // The caller counts as one, so with 6 chunks and 4 hardware threads 3 workers are started. A
    // hardware count of 0 is raised to 1.
    const int threads =
        std::min({count, int(std::max(platform::hardware_threads(), 1u)), kMaxInflateThreads});
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    const auto work = [&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            // A failure does not stop the other threads; the remaining chunks are still inflated
            // and the pack is refused at the end.
            if (!inflate_chunk(file, chunks[i])) ok.exchange(false);
        }
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
        std::thread thread;
        std::string error;
        if (platform::start_thread(&thread, work, &error)) workers.push_back(std::move(thread));
    }
    work();
    // Joining must come before the return, since the workers use next, ok and work's other
    // captures by reference on this stack frame. It also makes the filled buffers visible to the
    // caller.
    for (std::thread& t : workers) t.join();
    return ok.load();
}

// Steps of reading the header: false with the message.
bool read_header(const platform::RandomAccessFile& file, std::int32_t pack_mb, PackHeader* h,
                 std::string* messages) {
    std::uint8_t b[kHeaderBytes];
    // The size test comes first, so a file shorter than a header is never read.
    if (file.size() < kHeaderBytes || !file.read_at(0, b, sizeof b) ||
        std::memcmp(b, "ZPX2", 4) != 0 || le32(b + 4) != 2 || le32(b + 8) != 1) {
        *messages += kNotAPack;
        return false;
    }
    h->scale = le32(b + 12);
    h->layers = le32(b + 16);
    h->entries = le32(b + 20);
    h->width = le32(b + 24);
    h->height = le32(b + 28);
    const std::uint32_t m = le32(b + 40);
    // A level count of 0 is read as 1, which keeps the shift by levels - 1 below in range.
    h->levels = m <= 1 ? 1 : m;
    // At most 255 layers, because read_entries stores layer + 1 in the low 8 bits of the edge word
    // and 0 there would mean no layer.
    const bool sizes = (h->scale == 1 || h->scale == 2 || h->scale == 4) && h->layers >= 1 &&
                       h->layers <= 255 && h->width == 256 * h->scale &&
                       h->height == 1024 * h->scale && le32(b + 32) == 256 &&
                       le32(b + 36) == 1024 &&
                       file.size() >= kHeaderBytes + kEntryBytes * std::uint64_t(h->entries);
    // The smallest level must still have sides that are multiples of 4; OR-ing the sides tests
    // both at once. At scale 1 (256 x 1024) 7 levels end at 4 x 16 and pass, while 8 would end at
    // 2 x 8 and fail. The test for more than 8 levels stands first so that the shift stays small.
    if (!sizes || h->levels > 8 || ((h->width | h->height) >> (h->levels - 1)) % 4 != 0) {
        *messages += kBadHeader;
        return false;
    }
    h->level_bytes = 0;
    // One byte per pixel on each level: scale 2 with 3 levels gives 1048576 + 262144 + 65536 =
    // 1376256 bytes a layer.
    for (std::uint32_t i = 0; i < h->levels; ++i)
        h->level_bytes += std::uint64_t(h->width >> i) * std::uint64_t(h->height >> i);
    h->bytes = std::uint64_t(h->layers) * (h->level_bytes + kReferenceBytes);
    // The budget is compared before read_pack allocates the layers. A negative pack_mb counts as 0
    // and so refuses every pack.
    if (h->bytes > std::uint64_t(std::max(pack_mb, 0)) << 20) {
        *messages += "pack.zpx needs " + std::to_string(h->bytes >> 20) +
                     " MB of graphics memory; texture_pack_mb is " + std::to_string(pack_mb) + "\n";
        return false;
    }
    return true;
}

// The entries that fit the strip and the atlas; the others are dropped one by one.
bool read_entries(const platform::RandomAccessFile& file, const PackHeader& h,
                  std::vector<PackEntry>* kept) {
    constexpr std::uint32_t kBlock = 4096;
    std::vector<std::uint8_t> block(kBlock * kEntryBytes);
    for (std::uint32_t first = 0; first < h.entries; first += kBlock) {
        const std::uint32_t n = std::min(kBlock, h.entries - first);
        if (!file.read_at(kHeaderBytes + kEntryBytes * first, block.data(), n * kEntryBytes))
            return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* e = block.data() + i * kEntryBytes;
            const std::int64_t x = le16(e), y = le16(e + 2), w = le16(e + 4), ht = le16(e + 6);
            const std::int64_t layer = le16(e + 16);
            const std::int64_t offset = static_cast<std::int16_t>(le16(e + 18));
            // Signed 64-bit values let y + offset go below zero and be caught here. The offset
            // moves a picture's rows from the strip (16384 rows) to its layer (1024 rows); columns
            // are the same in both.
            if (w < 1 || ht < 1 || x + w > 256 || y + ht > 16384 || layer >= h.layers ||
                y + offset < 0 || y + ht + offset > 1024)
                continue;
            PackEntry p{};
            p.x0 = std::int32_t(x);
            p.x1 = std::int32_t(x + w - 1);
            p.y0 = std::int32_t(y);
            p.y1 = std::int32_t(y + ht - 1);
            p.texel_hash = le64(e + 8);
            // The checks above keep offset between -16383 and 1023, so offset + 16384 is positive
            // and the word stays below bit 23, leaving bit 31 free for find_replacement's flag.
            // Offset -512 on layer 2 gives 15872 << 8 | 3 = 0x3E0003. The word is never 0, which
            // stands for no picture.
            p.edge = std::uint32_t(offset + 16384) << 8 | std::uint32_t(layer + 1);
            // A generation that stands for "not yet checked", so the first entry_valid call hashes
            // the texels.
            p.validated_generation = ~std::uint64_t(0);
            p.by_texel = e[20] & 1;
            kept->push_back(p);
        }
    }
    return true;
}

// Every chunk's length and data must lie inside the file.
bool find_chunks(const platform::RandomAccessFile& file, const PackHeader& h,
                 std::vector<Chunk>* chunks) {
    std::uint64_t at = kHeaderBytes + kEntryBytes * std::uint64_t(h.entries);
    // Two chunks a layer, the picture and then its reference, each behind a 4-byte length;
    // read_pack relies on this order when it hands out buffers.
    for (std::uint32_t i = 0; i < 2 * h.layers; ++i) {
        std::uint8_t len[4];
        if (at + 4 > file.size() || !file.read_at(at, len, 4)) return false;
        at += 4;
        const std::uint32_t length = le32(len);
        if (at + length > file.size()) return false;
        chunks->push_back({at, length, nullptr});
        at += length;
    }
    return true;
}

}  // namespace

// Row buckets hold indexes into pack_entries and cached results hold layers of this pack, so
// neither may outlive it.
void TextureStore::clear_pack() {
    pack = ReplacementPack{};
    pack_entries = {};
    for (std::vector<std::int32_t>& b : row_buckets) b = {};
    lookup_cache = {};
}

// Returns the number of pictures loaded. 0 covers replacement being off, a missing folder and a
// refused pack alike, and in each case the store is left with no pack.
std::size_t TextureStore::load_pack(std::string* messages) {
    clear_pack();
    if (!replace_enabled || replace_dir.empty()) return 0;
    if (!platform::is_directory(replace_dir)) {
        *messages += "replacement folder not found: " + replace_dir + "\n";
        return 0;
    }
    const std::string path = texture_path(replace_dir, "pack.zpx");
    if (read_pack(path, messages)) return pack_entries.size();
    // read_pack says nothing when the file cannot be opened, so the hint is given here, and only
    // if the folder has PNGs a pack could be built from.
    if (!platform::path_exists(path) && !platform::list_files(replace_dir, "", ".png").empty()) {
        *messages += "no pack.zpx in " + replace_dir +
                     ": build it from the PNGs with tools/texpack/mkpack.py\n";
    }
    return 0;
}

// Works on local copies and moves them into the store only after every chunk has inflated, so a
// failure at any step leaves the store empty, not half filled.
bool TextureStore::read_pack(const std::string& path, std::string* messages) {
    clear_pack();
    platform::RandomAccessFile file;
    if (!file.open(path)) return false;
    PackHeader h{};
    if (!read_header(file, pack_mb, &h, messages)) return false;
    std::vector<PackEntry> entries;
    std::vector<Chunk> chunks;
    if (!read_entries(file, h, &entries) || !find_chunks(file, h, &chunks)) {
        *messages += kCutShort;
        return false;
    }
    ReplacementPack loaded;
    // The outer vectors get their final size before any address is taken, because chunks point at
    // their elements.
    loaded.layer_data.assign(h.layers, {});
    loaded.reference_data.assign(h.layers, {});
    for (std::uint32_t l = 0; l < h.layers; ++l) {
        loaded.layer_data[l].resize(std::size_t(h.level_bytes));
        loaded.reference_data[l].resize(std::size_t(kReferenceBytes));
        chunks[2 * l].out = &loaded.layer_data[l];
        chunks[2 * l + 1].out = &loaded.reference_data[l];
    }
    if (!inflate_chunks(int(chunks.size()), chunks.data(), file)) {
        *messages += kDamaged;
        return false;
    }
    pack_entries = std::move(entries);
    for (std::size_t i = 0; i < pack_entries.size(); ++i) {
        const PackEntry& e = pack_entries[i];
        // A bucket covers 512 rows and a picture goes into each one it touches: rows 500 to 1030
        // land in buckets 0, 1 and 2. Within a bucket the entries keep the file's order, which
        // decides the order find_replacement tries them in.
        for (int b = e.y0 >> 9; b <= (e.y1 >> 9) && b < 32; ++b)
            row_buckets[std::size_t(b)].push_back(std::int32_t(i));
    }
    loaded.width = std::int32_t(h.width);
    loaded.height = std::int32_t(h.height);
    loaded.layers = std::int32_t(h.layers);
    loaded.levels = std::int32_t(h.levels);
    loaded.scale_shift = h.scale == 4 ? 2 : h.scale == 2 ? 1 : 0;
    pack = std::move(loaded);
    *messages += "loaded pack.zpx: " + std::to_string(pack_entries.size()) + " pictures at " +
                 std::to_string(h.scale) + "x in " + std::to_string(h.layers) + " layers of " +
                 std::to_string(h.width) + " x " + std::to_string(h.height) + ", " +
                 std::to_string(h.levels) + " levels (" + std::to_string(h.bytes >> 20) + " MB)\n";
    return true;
}

// Tells whether texture memory now holds the texels this picture was made for. The answer is kept
// in the entry until the generation changes, so a picture shared by many quads is hashed once per
// generation.
bool TextureStore::entry_valid(PackEntry& e, const std::uint8_t* texture_ram,
                               std::uint64_t tex_generation) {
    if (e.validated_generation != tex_generation) {
        e.valid = texel_hash(texture_ram, e.x0, e.x1, e.y0, e.y1) == e.texel_hash ? 1 : 0;
        e.validated_generation = tex_generation;
    }
    return e.valid != 0;
}

// Picks the first edge word whose valid pictures together cover the quad nearly whole. cmd serves
// only the miss log, so the result depends on the rectangle and the texels, not on the palette.
std::uint32_t TextureStore::find_replacement(const PolygonCommand& cmd,
                                             const std::uint8_t* texture_ram, std::int32_t x0,
                                             std::int32_t x1, std::int32_t y0, std::int32_t y1,
                                             std::uint64_t tex_generation, std::uint64_t quad_key) {
    // Pack pictures overlapping the quad, each once: in the quad's first bucket, or else in the
    // bucket of the picture's own first row.
    std::int32_t found[kMaxCandidates];
    std::size_t n = 0;
    const int first = y0 >> 9;
    for (int b = first; b <= (y1 >> 9) && b < 32 && n < kMaxCandidates; ++b) {
        for (std::int32_t i : row_buckets[std::size_t(b)]) {
            const PackEntry& e = pack_entries[std::size_t(i)];
            if (e.x0 > x1 || x0 > e.x1 || e.y0 > y1 || y0 > e.y1) continue;
            // A picture from rows 600 to 1200 is in buckets 1 and 2. For a quad on rows 500 to
            // 1100 it is taken in bucket 1, where it starts, and skipped in 2.
            if (b != first && (e.y0 >> 9) != b) continue;
            found[n++] = i;
            if (n == kMaxCandidates) break;
        }
    }
    const std::int64_t area = std::int64_t(x1 - x0 + 1) * (y1 - y0 + 1);
    // Equals 4 * (width + height), enough for a bare border two texels wide. A 32 x 32 quad may
    // lack 256 of its 1024 texels: a 28 x 28 picture misses 240 and passes, a 26 x 26 one misses
    // 348 and fails.
    const std::int64_t allowance = 4 * std::int64_t((y1 - y0) + (x1 - x0)) + 8;
    std::uint32_t tried[kMaxEdgeWords];
    std::size_t tried_count = 0;
    bool any_valid = false;
    std::uint32_t result = 0;
    for (std::size_t c = 0; c < n && result == 0; ++c) {
        PackEntry& e = pack_entries[std::size_t(found[c])];
        if (!entry_valid(e, texture_ram, tex_generation)) continue;
        any_valid = true;
        // Pictures with one edge word share a layer and row offset and are summed together below,
        // so a second try of the word would give the same answer.
        if (std::find(tried, tried + tried_count, e.edge) != tried + tried_count ||
            tried_count == kMaxEdgeWords)
            continue;
        tried[tried_count++] = e.edge;
        std::int64_t covered = 0;
        bool by_texel = false;
        for (std::size_t d = 0; d < n; ++d) {
            PackEntry& o = pack_entries[std::size_t(found[d])];
            // A quad carries one edge word, so only pictures moved by the same offset on the same
            // layer can be joined to fill it.
            if (o.edge != e.edge || !entry_valid(o, texture_ram, tex_generation)) continue;
            const std::int64_t w = std::min(x1, o.x1) - std::max(x0, o.x0) + 1;
            const std::int64_t h = std::min(y1, o.y1) - std::max(y0, o.y0) + 1;
            covered += w * h;
            by_texel = by_texel || o.by_texel;
        }
        // Bit 31 is set if any contributing picture has its by_texel flag.
        if (area - covered <= allowance) result = e.edge | (by_texel ? 0x80000000u : 0u);
    }
    if (result == 0 && miss_log) {
        const std::uint32_t palette = cmd.palette() & 0x7FFF;
        // Reports each pair of palette and quad once. The quad key ends below bit 46 and the
        // palette starts at bit 50, so the two do not mix.
        if (miss_keys.insert(std::uint64_t(palette) << 50 ^ quad_key).second) {
            const char* reason = n == 0       ? "no picture there"
                                 : !any_valid ? "the texels differ from every picture there"
                                              : "the pictures there do not cover it";
            std::fprintf(stderr,
                         "REPLMISS base %u rows %d..%d cols %d..%d pal %04X mode %03X: %s\n",
                         unsigned(cmd.texture()), y0, y1, x0, x1, palette,
                         unsigned(cmd.flags() & 0xC00), reason);
        }
    }
    return result;
}
