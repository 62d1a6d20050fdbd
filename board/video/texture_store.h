#pragma once
// The texture store: finds the pictures the game draws from texture RAM, waits until each has
// settled and exports it once as a PNG named by a hash of its texels (and of its colours),
// listed in "pictures.txt"; and holds a texture pack ("pack.zpx") whose pictures the back ends
// draw instead of the game's texels while those texels are still the ones the pack was made
// from.
//
// Everything here runs on the board's thread, except the PNG writer's thread (it sees only its
// job queue) and, inside read_pack, the inflate workers (each writes only its own chunks).

#include "board/video/board_video.h"
#include "video/quad_records.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/// What the host hands to TextureStore::set_options at start.
struct TextureOptions {
    std::string dump_dir;     ///< where exported pictures go
    std::string replace_dir;  ///< where "pack.zpx" is looked for
    bool export_textures = false;
    bool replace_textures = false;
    std::int32_t pack_mb = 2048;  ///< graphics memory budget of a pack, 64..4032
    bool export_variants = true;  ///< a file per picture and palette
};

/// The texel hash of a strip rectangle (inclusive) over texture RAM (256 texels a row): names
/// exported pictures and ties a pack's pictures to the texels they were made from.
std::uint64_t texel_hash(const std::uint8_t* texture_ram, int x0, int x1, int y0, int y1);

/// A file of a texture folder: folder + "/" + name, without a doubled '/'.
std::string texture_path(const std::string& folder, const std::string& name);

/// Gives the see-through pixels (alpha 0) of an RGBA picture the mean colour of their visible
/// neighbours, growing up to 8 pixels inwards, so that a filtered upscale shows no dark fringe.
void bleed_transparent(std::uint8_t* rgba, int width, int height);

/// One file job of the writer: a PNG (it takes over the pixels), a text file replaced whole, or
/// a file removed. Jobs run in the order queued, so a removal never precedes the PNG it undoes.
struct PngJob {
    enum Kind { kPng, kText, kRemove };
    Kind kind = kPng;
    std::string path;
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  ///< rows top to bottom
    bool bleed = false;              ///< run bleed_transparent first
    std::string text;                ///< kText: the file's contents
};

/// A thread that writes queued files in order. Stopping it writes every job queued before.
class PngWriter final {
public:
    PngWriter() = default;
    ~PngWriter() { stop(); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    /// Starts the thread; false when the system refuses it.
    bool start();
    void queue(PngJob job);
    /// Writes what is queued, then ends the thread. Safe to call more than once.
    void stop();
    /// Jobs written so far (failed writes included).
    std::uint64_t written() const;

private:
    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<PngJob> jobs_;
    bool stop_ = false;
    std::uint64_t written_ = 0;
    std::thread thread_;
};

/// One picture the export tracks. Rectangles are inclusive strip texels; empty = (0, -1, 0, -1).
struct ExportCandidate {
    std::int32_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    std::int32_t palette = 0;
    std::int32_t solid = -1;  ///< the one colour index of a shape-mode picture, or -1
    std::uint8_t transparent = 0;
    std::unordered_set<std::uint64_t> keys;  ///< rectangle keys of the quads merged into it
    std::uint64_t last_generation = 0;       ///< texture generation at its last change
    std::uint64_t last_hash = 0;             ///< texel hash at its last settle check
    std::int32_t unchanged = 0;
    std::int32_t age = 0;
    std::uint8_t pending = 0;
    std::string name;  ///< file of its last export ("" = none)
    std::int32_t ex0 = 0, ex1 = -1, ey0 = 0, ey1 = -1;
    std::uint64_t export_hash = 0;
    std::int32_t check_generation = 0;

    bool empty() const { return x1 < x0 || y1 < y0; }
};

/// One line of "pictures.txt".
struct ExportedPicture {
    std::string name;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::uint64_t texel_hash = 0;
    std::uint64_t palette_hash = 0;
};

/// A pack picture in memory.
struct PackEntry {
    std::int32_t x0, x1, y0, y1;
    std::uint64_t texel_hash;
    std::uint32_t edge;  ///< ((row offset + 16384) << 8) | (layer + 1)
    std::uint64_t validated_generation;
    std::uint8_t valid;
    std::uint8_t by_texel;
};

class TextureStore final {
public:
    TextureStore();
    ~TextureStore();
    TextureStore(const TextureStore&) = delete;
    TextureStore& operator=(const TextureStore&) = delete;

    void set_options(const TextureOptions& options);

    /// True while the store exports or holds a pack: only then does the board call it.
    bool active() const { return export_enabled != 0 || pack.layers > 0; }
    /// Counts a frame (once a frame, before any pass).
    void count_frame() { ++generation; }
    /// True while some candidate waits for its export decision.
    bool export_armed() const { return pending_export != 0; }

    /// Export step and replacement step of one textured, non-flat command. `quad` may be null
    /// (no replacement); `generation` is the board's texture generation.
    void on_quad(const PolygonCommand& cmd, const std::uint8_t* texture_ram,
                 const std::uint32_t* palette_rgb, std::uint64_t generation, GpuQuad* quad);
    /// Tracks the rectangle of one quad.
    void note_candidate(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                        std::int32_t palette, std::int32_t solid, bool transparent,
                        std::uint64_t generation, const std::uint8_t* texture_ram);
    /// The export pass: settle checks and exports. `force` exports every pending candidate.
    void dump_pass(const std::uint8_t* texture_ram, const std::uint32_t* palette_rgb, bool force);

    /// Reads "pictures.txt" from the dump folder (a missing file gives an empty list).
    std::vector<ExportedPicture> read_pictures() const;
    /// Writes "pictures.txt" whole, replacing the old one (on the writer's thread once it runs).
    void write_pictures() const;

    /// Loads "pack.zpx" from the replacement folder when replacement is on; returns the number of
    /// pictures kept (0: no pack). Problems are appended to `messages` as English lines.
    std::size_t load_pack(std::string* messages);
    /// Reads one pack file; false (and no pack) on any failure.
    bool read_pack(const std::string& path, std::string* messages);
    /// Drops the pack: no quad is replaced any more (a back end that could not take it).
    void clear_pack();
    std::size_t entry_count() const { return pack_entries.size(); }

    /// Stops the PNG writer after it has written everything queued.
    void finish_writing();

    /// A pack's pictures as the first upload hands them to the back end (then freed).
    struct ReplacementPack {
        std::int32_t width = 0, height = 0, layers = 0, levels = 1, scale_shift = 0;
        std::vector<std::vector<std::uint8_t>> layer_data, reference_data;
    };
    ReplacementPack pack;

    // --- State: names as the rest of the system uses them ---

    std::FILE* tex_log = nullptr;  ///< per-quad texture log (not owned; null = off)
    std::unordered_map<std::uint64_t, std::int32_t> tex_log_counts;
    std::uint64_t hits = 0, misses = 0;
    std::uint8_t miss_log = 0;  ///< REPLMISS lines on standard error
    std::int32_t generation = 1;
    std::vector<ExportCandidate> candidates;
    std::vector<ExportedPicture> pictures;
    std::uint8_t pictures_loaded = 0;
    std::unique_ptr<PngWriter> writer;
    std::uint8_t pending_export = 0;
    std::int32_t export_count = 0;

    std::vector<PackEntry> pack_entries;
    std::array<std::vector<std::int32_t>, 32> row_buckets;
    struct LookupCacheEntry {
        std::uint64_t generation;
        std::uint32_t result;
    };
    std::unordered_map<std::uint64_t, LookupCacheEntry> lookup_cache;
    std::unordered_set<std::uint64_t> miss_keys;

    std::string dump_dir, replace_dir;
    std::uint8_t export_enabled = 0, replace_enabled = 0;
    std::int32_t pack_mb = 2048;
    std::uint8_t export_variants = 1;

private:
    std::uint32_t find_replacement(const PolygonCommand& cmd, const std::uint8_t* texture_ram,
                                   std::int32_t x0, std::int32_t x1, std::int32_t y0,
                                   std::int32_t y1, std::uint64_t generation,
                                   std::uint64_t quad_key);
    bool entry_valid(PackEntry& e, const std::uint8_t* texture_ram, std::uint64_t generation);
    void write_tex_log(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1);
    /// Removes the old export of candidate `index` from the list; its file goes only when no
    /// other entry and no other live candidate names it.
    void drop_superseded(std::size_t index);
    /// Candidates whose rectangle lies within 5 texels of the given one, in index order.
    void near_candidates(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1);
    void index_candidate(std::size_t index);
    void rebuild_index();
    /// The export decision of a settled candidate; true when the list changed.
    bool export_candidate(std::size_t index, const std::uint8_t* texture_ram,
                          const std::uint32_t* palette_rgb);
    /// Removes a file of the dump folder after every job queued before.
    void remove_dumped(const std::string& name);

    /// Candidate indices by bands of 64 strip rows; entries may be stale (checked on use).
    std::vector<std::vector<std::int32_t>> bands_;
    std::vector<std::int32_t> near_;
    bool pictures_dirty_ = false;
};
