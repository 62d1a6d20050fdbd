// The texture store's export: candidates, the settle checks, the PNG files, "pictures.txt"
// and the writer thread.

#include "board/video/texture_store.h"

#include "platform/platform.h"
#include "platform/thread.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cinttypes>
#include <cstring>

namespace {

// Collects the texture rectangles that quads draw from, waits until their texels settle and
// exports them as PNG files with a list of where each belongs. on_quad passes each rectangle to
// note_candidate, which merges neighbours into candidates; dump_pass later hashes the pending ones
// and has export_candidate colour, name and queue them. The same on_quad also puts the pack's
// replacement into the quad. PngWriter does the file work on one thread in queue order, so a
// removal cannot overtake an earlier write of the same file. candidates and bands_ must agree:
// whenever indexes shift, the bands are rebuilt.
constexpr int kSettlePasses = 45;
constexpr int kMaxPendingPasses = 600;
/// A candidate never grows to this many rows (keeps its texel hash cheap).
constexpr int kMaxCandidateRows = 512;
/// Rows of a band of the candidate index.
constexpr int kBandShift = 6;
// 256 bands of 64 rows cover the 16384 rows of the strip.
constexpr int kBands = 16384 >> kBandShift;

const char* const kPicturesHeader =
    "# exported pictures: file, first column and row in the texture strip, width, height, hash "
    "of the texels, hash of the palette (0: any)\n";

// Near means at most 4 unused columns or rows in between: a rectangle ending at column 31 is near
// one starting at 36, but not one starting at 37.
bool near_rect(const ExportCandidate& c, std::int32_t x0, std::int32_t x1, std::int32_t y0,
               std::int32_t y1) {
    return !c.empty() && x1 + 5 >= c.x0 && c.x1 + 5 >= x0 && y1 + 5 >= c.y0 && c.y1 + 5 >= y0;
}

// Columns take 8 bits each and rows 16, so different rectangles within the strip get different
// keys.
std::uint64_t rect_key(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) {
    return std::uint64_t(x0) | std::uint64_t(x1) << 8 | std::uint64_t(y0) << 16 |
           std::uint64_t(y1) << 32;
}

void empty_rect(ExportCandidate& c) {
    c.x0 = 0;
    c.x1 = -1;
    c.y0 = 0;
    c.y1 = -1;
}

// Fields of a "pictures.txt" line, read as the line's scanf pattern would: a name of at most 79
// characters, four decimal numbers, two hexadecimal ones; reading stops at the first that fails.
struct LineReader {
    const char* p;
    const char* end;

    // Gives the next run of characters between blanks as a range in the line, without copying. A
    // carriage return counts as a blank, so lines ending in CR LF read the same.
    bool token(const char** first, const char** last) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        if (p == end) return false;
        *first = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != '\r') ++p;
        *last = p;
        return true;
    }
    bool decimal(std::int32_t* v) {
        const char *a, *b;
        if (!token(&a, &b)) return false;
        // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over first. A
        // lone "+" then leaves an empty range, which fails.
        if (*a == '+') ++a;
        const auto r = std::from_chars(a, b, *v);
        // The number must fill the whole token: "12x" fails, and so does a value outside 32 bits.
        return r.ec == std::errc() && r.ptr == b;
    }
    bool hex(std::uint64_t* v) {
        const char *a, *b;
        if (!token(&a, &b)) return false;
        // std::from_chars does not accept a 0x prefix in base 16, so it is skipped when digits
        // follow it.
        if (b - a > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) a += 2;
        const auto r = std::from_chars(a, b, *v, 16);
        return r.ec == std::errc() && r.ptr == b;
    }
};

}  // namespace

std::string texture_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Hashes the texels of a rectangle, both ends included, from rows of 256 bytes. Packs and
// "pictures.txt" store these values, so any change to the arithmetic makes existing files stop
// matching.
std::uint64_t texel_hash(const std::uint8_t* texture_ram, int x0, int x1, int y0, int y1) {
    const std::uint64_t width = std::uint64_t(x1 - x0 + 1), height = std::uint64_t(y1 - y0 + 1);
    // The size goes into the start value, so equal texels laid out as 2 x 8 and as 8 x 2 hash
    // differently.
    std::uint64_t h = (width << 32) ^ height ^ 0x9E3779B97F4A7C15ull;
    for (int y = y0; y <= y1; ++y) {
        const std::uint8_t* row = texture_ram + std::size_t(y) * 256;
        for (int x = x0; x <= x1; ++x) {
            h = (h ^ row[x]) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 29;
        }
    }
    // 0 is never returned, which lets last_hash = 0 mean "not hashed yet".
    return h ? h : 1;
}

// Spreads colour from pixels with alpha into the clear ones around them, one pixel further per
// pass and at most 8. Alpha is not touched, so the filled pixels stay transparent.
void bleed_transparent(std::uint8_t* rgba, int width, int height) {
    const std::size_t n = std::size_t(width) * std::size_t(height);
    std::vector<std::uint8_t> marked(n), next(n);
    for (std::size_t i = 0; i < n; ++i) marked[i] = rgba[4 * i + 3] != 0;
    for (int pass = 0; pass < 8; ++pass) {
        // New marks go into a copy, so a pixel filled in this pass is not a source for its
        // neighbours until the next one; otherwise the result would depend on the scan direction.
        next = marked;
        bool changed = false;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t i = std::size_t(y) * width + x;
                if (marked[i]) continue;
                int count = 0, r = 0, g = 0, b = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    const int yy = y + dy;
                    if (yy < 0 || yy >= height) continue;
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int xx = x + dx;
                        if (xx < 0 || xx >= width) continue;
                        const std::size_t j = std::size_t(yy) * width + xx;
                        if (!marked[j]) continue;
                        ++count;
                        r += rgba[4 * j];
                        g += rgba[4 * j + 1];
                        b += rgba[4 * j + 2];
                    }
                }
                if (count == 0) continue;
                // The plain average of the marked neighbours, rounded down: reds of 200 and 101
                // give 301 / 2 = 150.
                rgba[4 * i] = std::uint8_t(r / count);
                rgba[4 * i + 1] = std::uint8_t(g / count);
                rgba[4 * i + 2] = std::uint8_t(b / count);
                next[i] = 1;
                changed = true;
            }
        }
        marked.swap(next);
        if (!changed) break;
    }
}

// -------------------------------------------------------------------------------------------------
// PngWriter

bool PngWriter::start() {
    std::string error;
    return platform::start_thread(
        &thread_, [this] { run(); }, &error);
}

// Takes the job over and returns without waiting for the disk; the lock is held only for the push.
void PngWriter::queue(PngJob job) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void PngWriter::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
        // The thread ends only when the queue is empty, so jobs queued before stop() are still
        // written.
        if (jobs_.empty()) return;
        PngJob job = std::move(jobs_.front());
        jobs_.pop_front();
        // The lock is released during the file work, so queue() and written() do not wait for a
        // slow disk.
        hold.unlock();
        std::string error;
        if (job.kind == PngJob::kText) {
            platform::replace_file(job.path, job.text.data(), job.text.size(), "", &error);
        } else if (job.kind == PngJob::kRemove) {
            platform::remove_file(job.path);
        } else {
            if (job.bleed) bleed_transparent(job.rgba.data(), job.width, job.height);
            write_png(job.path, job.width, job.height, job.rgba.data(), &error);
        }
        // Frees the picture's memory before the lock is taken again and before the next wait.
        job = PngJob{};
        hold.lock();
        // Counts finished jobs of every kind, including those whose file operation failed.
        ++written_;
    }
}

// Blocks until the queued jobs are done. A second call, or one after a failed start, finds no
// thread to join and only clears the queue.
void PngWriter::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock so that the change cannot fall between the thread's test of its
        // condition and its going to sleep, where the wake-up would be lost.
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.clear();
}

std::uint64_t PngWriter::written() const {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
}

// -------------------------------------------------------------------------------------------------
// TextureStore: options, the per-quad step

TextureStore::TextureStore() : bands_(kBands) {}

TextureStore::~TextureStore() {
    finish_writing();
}

// After this writer is null: removals and the list are then done directly on the calling thread,
// until the next export starts a new writer.
void TextureStore::finish_writing() {
    if (writer) writer->stop();
    writer.reset();
}

// Only stores the values. A changed replace_dir, replace_textures or pack_mb has no effect on the
// pack in memory until load_pack runs.
void TextureStore::set_options(const TextureOptions& options) {
    dump_dir = options.dump_dir;
    replace_dir = options.replace_dir;
    export_enabled = options.export_textures ? 1 : 0;
    replace_enabled = options.replace_textures ? 1 : 0;
    pack_mb = options.pack_mb;
    export_variants = options.export_variants ? 1 : 0;
}

// Turns the quad's four corners into a rectangle of the strip, feeds it to the log and the
// exporter, then looks up its replacement. With no quad or no pack it stops after the export part.
void TextureStore::on_quad(const PolygonCommand& cmd, const std::uint8_t* texture_ram,
                           const std::uint32_t* palette_rgb, std::uint64_t tex_generation,
                           GpuQuad* quad) {
    (void)palette_rgb;
    const std::int32_t base = cmd.texture();
    if (base > 16383) return;
    std::int32_t umin = 255, umax = 0, vmin = 255, vmax = 0;
    for (int k = 0; k < 4; ++k) {
        umin = std::min(umin, cmd.u(k));
        umax = std::max(umax, cmd.u(k));
        vmin = std::min(vmin, cmd.v(k));
        vmax = std::max(vmax, cmd.v(k));
    }
    const std::int32_t x0 = umin, x1 = umax, y0 = base + vmin;
    // Rows past the end of the strip are cut off, and a quad lying wholly past it is dropped by
    // the next test.
    const std::int32_t y1 = std::min(base + vmax, 16383);
    if (y0 > y1) return;
    const std::uint16_t mode = cmd.flags() & PolygonCommand::kModeBits;
    if (tex_log) write_tex_log(x0, x1, y0, y1);
    if (export_enabled) {
        // In kModeMask the low 8 flag bits pick the one palette entry used for all nonzero texels;
        // -1 means the texels pick their own colours.
        const std::int32_t solid = mode == PolygonCommand::kModeMask ? (cmd.flags() & 0xFF) : -1;
        note_candidate(x0, x1, y0, y1, cmd.palette() & 0x7FFF, solid, mode != 0, tex_generation,
                       texture_ram);
    }
    if (!quad || pack.layers <= 0) return;
    // Base 0x100 with u 0 to 31 and v 16 to 47 gives 0x1002F101F00. The palette is left out
    // because find_replacement's result does not depend on it.
    const std::uint64_t key = std::uint64_t(base) << 32 | std::uint64_t(vmax) << 24 |
                              std::uint64_t(vmin) << 16 | std::uint64_t(x1) << 8 |
                              std::uint64_t(x0);
    std::uint32_t result;
    auto found = lookup_cache.find(key);
    // An entry from an older generation is not used but overwritten below, so each key keeps one
    // entry however often the texels change.
    if (found != lookup_cache.end() && found->second.generation == tex_generation) {
        result = found->second.result;
    } else {
        result = find_replacement(cmd, texture_ram, x0, x1, y0, y1, tex_generation, key);
        if (found != lookup_cache.end())
            found->second = {tex_generation, result};
        else
            lookup_cache.emplace(key, LookupCacheEntry{tex_generation, result});
    }
    if (result != 0) {
        quad->edge = result;
        // The top two bits carry the pack's scale shift and the low 16 keep the quad's own value;
        // the bits between are cleared.
        quad->texture = std::uint32_t(pack.scale_shift) << 30 | (quad->texture & 0xFFFF);
        ++hits;
    } else {
        ++misses;
    }
}

void TextureStore::write_tex_log(std::int32_t x0, std::int32_t x1, std::int32_t y0,
                                 std::int32_t y1) {
    const std::uint64_t key = std::uint64_t(y0) << 32 | std::uint64_t(y1 - y0) << 16 |
                              std::uint64_t(x0) << 8 | std::uint64_t(x1);
    const std::int32_t count = ++tex_log_counts[key];
    // Logs the first use and then three milestones, so a rectangle drawn on every frame adds at
    // most four lines.
    if (count == 1 || count == 256 || count == 4096 || count == 65536)
        std::fprintf(tex_log, "%d %d %d %d %u\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1,
                     unsigned(count));
}

// -------------------------------------------------------------------------------------------------
// Candidates

void TextureStore::index_candidate(std::size_t index) {
    // Lists the candidate in each band its rows touch. Comparing with the band's last element is
    // enough to avoid doubles here, since rebuild_index adds the indexes in rising order.
    const ExportCandidate& c = candidates[index];
    if (c.empty()) return;
    const std::int32_t i = std::int32_t(index);
    for (int b = c.y0 >> kBandShift; b <= (c.y1 >> kBandShift); ++b) {
        std::vector<std::int32_t>& band = bands_[std::size_t(b)];
        if (band.empty() || band.back() != i) band.push_back(i);
    }
}

void TextureStore::rebuild_index() {
    for (std::vector<std::int32_t>& band : bands_) band.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) index_candidate(i);
}

// Fills near_ with the candidates near the rectangle. The rows are widened by 5, the same reach as
// near_rect, so that a neighbour just across a band border is found.
void TextureStore::near_candidates(std::int32_t x0, std::int32_t x1, std::int32_t y0,
                                   std::int32_t y1) {
    near_.clear();
    const int first = std::max(y0 - 5, 0) >> kBandShift;
    const int last = std::min(y1 + 5, 16383) >> kBandShift;
    for (int b = first; b <= last; ++b) {
        for (std::int32_t i : bands_[std::size_t(b)]) {
            if (near_rect(candidates[std::size_t(i)], x0, x1, y0, y1)) near_.push_back(i);
        }
    }
    // A candidate spanning several of the searched bands was added once for each; a single band
    // lists it once, so the sort can be skipped.
    if (first != last) {
        std::sort(near_.begin(), near_.end());
        near_.erase(std::unique(near_.begin(), near_.end()), near_.end());
    }
}

// Takes back a candidate's earlier export: its line in the list and, if nothing else uses the
// name, its file. It must run while name, ex0 and ey0 still describe that export.
void TextureStore::drop_superseded(std::size_t index) {
    ExportCandidate& c = candidates[index];
    const std::string name = c.name;
    const auto at_old_place = [&](const ExportedPicture& p) {
        return p.name == name && p.x == c.ex0 && p.y == c.ey0;
    };
    const std::size_t before = pictures.size();
    pictures.erase(std::remove_if(pictures.begin(), pictures.end(), at_old_place), pictures.end());
    if (pictures.size() != before) pictures_dirty_ = true;
    bool still_named = std::any_of(pictures.begin(), pictures.end(),
                                   [&](const ExportedPicture& p) { return p.name == name; });
    // Names come from hashes, so equal pictures at different places share one file, which has to
    // stay while any list line or other candidate still names it.
    for (std::size_t j = 0; j < candidates.size() && !still_named; ++j)
        still_named = j != index && !candidates[j].empty() && candidates[j].name == name;
    if (!still_named) remove_dumped(name);
}

void TextureStore::remove_dumped(const std::string& name) {
    if (!writer) {
        platform::remove_file(texture_path(dump_dir, name));
        return;
    }
    PngJob job;
    job.kind = PngJob::kRemove;
    job.path = texture_path(dump_dir, name);
    // Goes through the queue so that it follows any write of the same file still waiting there.
    writer->queue(std::move(job));
}

// Records one quad's rectangle in three steps: forget exported neighbours whose texels changed,
// fold the remaining ones into one target, then add the quad to it. Merges and removals only empty
// a candidate; the erasing waits until the end because near_ and target are indexes.
void TextureStore::note_candidate(std::int32_t x0, std::int32_t x1, std::int32_t y0,
                                  std::int32_t y1, std::int32_t palette, std::int32_t solid,
                                  bool transparent, std::uint64_t tex_generation,
                                  const std::uint8_t* texture_ram) {
    bool change = false;
    near_candidates(x0, x1, y0, y1);
    // An exported picture whose texels were rewritten is forgotten (its file stays).
    for (std::int32_t i : near_) {
        ExportCandidate& c = candidates[std::size_t(i)];
        // Skips the hash when the picture was never exported, was already checked in this
        // generation, or has seen no texture change since it last grew.
        if (c.name.empty() || c.check_generation == generation ||
            c.last_generation == tex_generation)
            continue;
        c.check_generation = generation;
        // Compares the rectangle as exported, not the present one, which may have grown since
        // export_hash was taken.
        if (texel_hash(texture_ram, c.ex0, c.ex1, c.ey0, c.ey1) != c.export_hash) {
            c.keys.clear();
            empty_rect(c);
            change = true;
        }
    }
    // Merge the quad with its neighbours, up to the row limit.
    std::int32_t ux0 = x0, ux1 = x1, uy0 = y0, uy1 = y1;
    std::int64_t target = -1;
    for (std::int32_t i : near_) {
        ExportCandidate& c = candidates[std::size_t(i)];
        if (c.empty()) continue;
        // With variants on, each palette and solid colour keeps its own candidate, even over the
        // same texels.
        if (export_variants && (c.palette != palette || c.solid != solid)) continue;
        const std::int32_t ny0 = std::min(uy0, c.y0), ny1 = std::max(uy1, c.y1);
        // Candidate rows 0 to 400 and a quad on rows 390 to 520 would span 521 rows, so they stay
        // apart. The loop goes on, since a smaller neighbour may still fit.
        if (ny1 - ny0 >= kMaxCandidateRows) continue;
        ux0 = std::min(ux0, c.x0);
        ux1 = std::max(ux1, c.x1);
        uy0 = ny0;
        uy1 = ny1;
        // The first neighbour that fits becomes the target; later ones hand over their keys and
        // are emptied.
        if (target < 0) {
            target = i;
            continue;
        }
        ExportCandidate& t = candidates[std::size_t(target)];
        t.keys.insert(c.keys.begin(), c.keys.end());
        t.transparent |= c.transparent;
        // Has to come before the name is cleared, because it looks the old export up by that name.
        if (!c.name.empty()) drop_superseded(std::size_t(i));
        c.name.clear();
        c.keys.clear();
        empty_rect(c);
        change = true;
    }
    if (target < 0) {
        ExportCandidate c;
        c.palette = palette;
        c.solid = solid;
        candidates.push_back(std::move(c));
        target = std::int64_t(candidates.size() - 1);
    } else {
        ExportCandidate& t = candidates[std::size_t(target)];
        // A candidate first seen in a solid colour takes the palette of the first quad that draws
        // it with its own colours, and keeps that one.
        if (t.solid >= 0 && solid == -1) {
            t.solid = -1;
            t.palette = palette;
        }
    }
    // Taken only now, because the push_back above may have moved the candidates in memory.
    ExportCandidate& t = candidates[std::size_t(target)];
    const bool grown = ux0 != t.x0 || ux1 != t.x1 || uy0 != t.y0 || uy1 != t.y1;
    const std::int32_t old_y0 = t.y0, old_y1 = t.y1;
    const bool was_empty = t.empty();
    t.x0 = ux0;
    t.x1 = ux1;
    t.y0 = uy0;
    t.y1 = uy1;
    t.transparent |= transparent ? 1 : 0;
    const bool new_key = t.keys.insert(rect_key(x0, x1, y0, y1)).second;
    // A new rectangle, growth or a merge starts the settling again; the same quad drawn again does
    // not. age is left alone, so a region that keeps gaining quads still reaches the limit of
    // dump_pass.
    if (new_key || grown || change) {
        t.last_generation = tex_generation;
        t.unchanged = 0;
        t.pending = 1;
        t.last_hash = 0;
        pending_export = 1;
    }
    if (grown && !change) {
        // The rectangle only grows: the bands it reaches now are added to.
        const std::int32_t i = std::int32_t(target);
        for (int b = uy0 >> kBandShift; b <= (uy1 >> kBandShift); ++b) {
            // Bands of the old row range already list this candidate and are skipped. An empty one
            // was in no band, so it gets all of them.
            if (!was_empty && b >= (old_y0 >> kBandShift) && b <= (old_y1 >> kBandShift)) continue;
            std::vector<std::int32_t>& band = bands_[std::size_t(b)];
            if (band.empty() || band.back() != i) band.push_back(i);
        }
    }
    // Erasing shifts the later indexes, which makes the bands and target stale; the whole index is
    // rebuilt and target is not used again.
    if (change) {
        candidates.erase(
            std::remove_if(candidates.begin(), candidates.end(),
                           [](const ExportCandidate& c) { return c.keys.empty() && c.empty(); }),
            candidates.end());
        rebuild_index();
    }
}

// -------------------------------------------------------------------------------------------------
// The export pass

bool TextureStore::export_candidate(std::size_t index, const std::uint8_t* texture_ram,
                                    const std::uint32_t* palette_rgb) {
    // Expects last_hash to be the hash of the present rectangle, as dump_pass sets it just before
    // the call. Returns true when the picture list may have to be written again.
    ExportCandidate& c = candidates[index];
    const std::int32_t w = c.x1 - c.x0 + 1, h = c.y1 - c.y0 + 1;
    std::bitset<256> used;
    std::vector<std::uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4);
    std::uint8_t* out = rgba.data();
    bool one_colour = true;
    std::uint32_t first_colour = 0;
    for (std::int32_t y = c.y0; y <= c.y1; ++y) {
        const std::uint8_t* row = texture_ram + std::size_t(y) * 256;
        for (std::int32_t x = c.x0; x <= c.x1; ++x, out += 4) {
            const std::uint8_t texel = row[x];
            used.set(texel);
            // Texel 0 keeps its own palette entry even in a solid picture.
            const std::int32_t index_of = (c.solid >= 0 && texel != 0) ? c.solid : texel;
            const std::uint32_t colour = palette_rgb[(c.palette + index_of) & 0x7FFF] & 0xFFFFFF;
            if (out == rgba.data()) first_colour = colour;
            // Compares colours and not texels, so different texels that map to one colour still
            // count as one. Alpha plays no part.
            one_colour = one_colour && colour == first_colour;
            out[0] = std::uint8_t(colour >> 16);
            out[1] = std::uint8_t(colour >> 8);
            out[2] = std::uint8_t(colour);
            out[3] = (c.transparent && texel == 0) ? 0 : 255;
        }
    }
    const std::uint64_t v = c.last_hash;
    std::uint64_t p = 0;
    if (export_variants && c.solid < 0) {
        p = 0x07654321;
        for (int k = 0; k < 256; ++k) {
            if (!used.test(std::size_t(k))) continue;
            // Only palette entries the picture uses enter the hash, so a change to an unused
            // colour does not give a new name. Mixing k in from bit 24 up tells two swapped
            // colours apart.
            const std::uint64_t colour =
                (palette_rgb[(c.palette + k) & 0x7FFF] & 0xFFFFFF) ^ (std::uint64_t(k) << 24);
            p = (p ^ colour) * 0xC4CEB9FE1A85EC53ull;
            p ^= p >> 31;
        }
        // 0 in the list means any palette, so a real palette hash must not be 0.
        if (p == 0) p = 1;
    }
    // A picture of a single colour is not exported; the candidate keeps its earlier name, if it
    // has one.
    if (one_colour) return false;
    // Without variants p is 0, so the name is simply the texel hash and does not change with the
    // palette.
    std::uint64_t key = v ^ p;
    if (key == 0) key = 1;
    char name[32];
    std::snprintf(name, sizeof name, "tex_%016llX.png", static_cast<unsigned long long>(key));
    std::string error;
    platform::make_directories(dump_dir, &error);
    if (!writer) {
        writer = std::make_unique<PngWriter>();
        if (!writer->start()) writer.reset();
    }
    if (c.name != name) {
        // If the old rectangle still holds the exported texels, the new picture replaces the old
        // one, for example after growth. If they were rewritten, the old file shows something else
        // and is kept.
        if (!c.name.empty() && texel_hash(texture_ram, c.ex0, c.ex1, c.ey0, c.ey1) == c.export_hash)
            drop_superseded(index);
        ++export_count;
        c.name = name;
    }
    // Updated only after drop_superseded, which needs the old position.
    c.ex0 = c.x0;
    c.ex1 = c.x1;
    c.ey0 = c.y0;
    c.ey1 = c.y1;
    c.export_hash = v;
    if (writer) {
        PngJob job;
        job.path = texture_path(dump_dir, c.name);
        job.width = w;
        job.height = h;
        job.rgba = std::move(rgba);
        job.bleed = c.transparent != 0;
        writer->queue(std::move(job));
    }
    // The place is compared as well as the name, so one file can have several lines, one for each
    // place it appears.
    const bool listed = std::any_of(
        pictures.begin(), pictures.end(),
        [&](const ExportedPicture& e) { return e.name == c.name && e.x == c.x0 && e.y == c.y0; });
    if (!listed) pictures.push_back({c.name, c.x0, c.y0, w, h, v, p});
    return true;
}

void TextureStore::dump_pass(const std::uint8_t* texture_ram, const std::uint32_t* palette_rgb,
                             bool force) {
    // The list on disk is read before the first rewrite, so pictures from earlier runs keep their
    // lines.
    if (!pictures_loaded) {
        pictures = read_pictures();
        pictures_loaded = 1;
    }
    bool changed = pictures_dirty_;
    bool any_pending = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ExportCandidate& c = candidates[i];
        if (!c.pending) continue;
        // Each pass adds one to both counters, and a candidate waits for 45 quiet passes. With
        // force every pending candidate is exported at once.
        if (!force) {
            ++c.unchanged;
            ++c.age;
            if (c.unchanged < kSettlePasses && c.age < kMaxPendingPasses) {
                any_pending = true;
                continue;
            }
        }
        const std::uint64_t v = texel_hash(texture_ram, c.x0, c.x1, c.y0, c.y1);
        // The first hash after a change never equals the stored 0, so it is only remembered, and a
        // second 45 passes must find it unchanged: 90 quiet passes in all. Texels that keep
        // changing are exported as they are once age reaches 600.
        if (v != c.last_hash && !force && c.age < kMaxPendingPasses) {
            c.last_hash = v;
            c.unchanged = 0;
            any_pending = true;
            continue;
        }
        c.last_hash = v;
        c.pending = 0;
        c.age = 0;
        if (export_candidate(i, texture_ram, palette_rgb)) changed = true;
    }
    // Also true with no new export when drop_superseded has removed lines since the last pass.
    if (changed) {
        write_pictures();
        pictures_dirty_ = false;
    }
    pending_export = any_pending ? 1 : 0;
}

// A file that is missing, unreadable or beyond the size limit gives an empty list; a bad line is
// skipped without affecting the others. The header line drops out by itself, as "exported" after
// "#" is not a number.
std::vector<ExportedPicture> TextureStore::read_pictures() const {
    std::vector<ExportedPicture> list;
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!platform::read_file(texture_path(dump_dir, "pictures.txt"), &bytes, &error, 1u << 28))
        return list;
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const char* end = p + bytes.size();
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!eol) eol = end;
        LineReader r{p, eol};
        p = eol + (eol < end ? 1 : 0);
        const char *name_first, *name_last;
        if (!r.token(&name_first, &name_last) || name_last - name_first > 79) continue;
        ExportedPicture e;
        e.name.assign(name_first, name_last);
        if (!r.decimal(&e.x) || !r.decimal(&e.y) || !r.decimal(&e.width) || !r.decimal(&e.height) ||
            !r.hex(&e.texel_hash))
            continue;
        // The palette hash is optional: a line without a readable one means any palette.
        if (!r.hex(&e.palette_hash)) e.palette_hash = 0;
        // Widened to 64 bits so that x + w cannot overflow with large numbers from the file.
        const std::int64_t x = e.x, y = e.y, w = e.width, h = e.height;
        if (w <= 0 || h <= 0 || x < 0 || x + w > 256 || y < 0 || y + h > 16384) continue;
        list.push_back(std::move(e));
    }
    return list;
}

// Writes the whole list anew each time, not just the new lines, so removed pictures disappear from
// it.
void TextureStore::write_pictures() const {
    std::string text = kPicturesHeader;
    char line[160];
    for (const ExportedPicture& e : pictures) {
        std::snprintf(line, sizeof line, " %d %d %d %d %016llx %016llx\n", e.x, e.y, e.width,
                      e.height, static_cast<unsigned long long>(e.texel_hash),
                      static_cast<unsigned long long>(e.palette_hash));
        text += e.name;
        text += line;
    }
    if (writer) {
        // The text is complete before it is queued, so later changes to pictures cannot reach it.
        // It also follows the PNG jobs of the same pass, so the list is written after them.
        PngJob job;
        job.kind = PngJob::kText;
        job.path = texture_path(dump_dir, "pictures.txt");
        job.text = std::move(text);
        writer->queue(std::move(job));
        return;
    }
    std::string error;
    platform::replace_file(texture_path(dump_dir, "pictures.txt"), text.data(), text.size(), "",
                           &error);
}
