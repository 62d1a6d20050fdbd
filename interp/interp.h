#pragma once
// The picture interpolation: records of each game picture drawn on the GPU path, the scheduling
// of pictures in between at each flip, and their drawing into page 2 of the video back end.
//
// It sees the board through a small view (InterpView) of the lists and memories the board
// keeps, so it stands below the board; the board's own members forward to PictureInterp and
// feed it at its flushes, uploads and page-control writes. Everything runs on the thread that
// runs the board and takes no locks.

#include "video/quad_records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class IVideoBackend;
struct PrepareFrame;

// -------------------------------------------------------------------------------------------------
// Hashing and the id map

/// The hash step of every key of the interpolation (wrap-around arithmetic, logical shifts).
constexpr std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v) {
    return (h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2))) * 0xFF51AFD7ED558CCDull;
}

/// A hash of a quad's look, independent of where it lies on the screen.
std::uint64_t appearance_hash(const GpuQuad& quad);
/// The key of a pixel-grid cell: floor(x) in the high half, floor(y) in the low half.
std::uint64_t cell_key(float x, float y);

/// An open-addressing hash map whose entries stay dense in insertion order. The index holds
/// 1 + the entry's position (0 = empty) and keeps at least 2n + 2 slots, never fewer than 128;
/// clearing keeps its size so a table refilled every picture stops allocating.
template <typename Key, typename Value>
class IdMap {
public:
    struct Entry {
        Key key;
        Value value;
    };
    using iterator = typename std::vector<Entry>::iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t index_size() const { return index_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

    iterator find(Key key) {
        if (index_.empty()) return end();
        for (std::uint64_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            const std::int32_t e = index_[slot];
            if (e == 0) return end();
            if (entries_[static_cast<std::size_t>(e - 1)].key == key) return begin() + (e - 1);
        }
    }

    std::pair<iterator, bool> insert(Key key, const Value& value) {
        // The empty slot the probe ends at takes the new entry, unless the index grows first.
        std::uint64_t slot = 0;
        if (!index_.empty()) {
            for (slot = slot_of(key);; slot = (slot + 1) & mask_) {
                const std::int32_t e = index_[slot];
                if (e == 0) break;
                if (entries_[static_cast<std::size_t>(e - 1)].key == key)
                    return {begin() + (e - 1), false};
            }
        }
        const std::size_t n = entries_.size();
        if (index_.size() < 2 * n + 2 && grow(n))
            for (slot = slot_of(key); index_[slot] != 0;) slot = (slot + 1) & mask_;
        entries_.push_back({key, value});
        index_[slot] = static_cast<std::int32_t>(n + 1);
        return {begin() + static_cast<std::ptrdiff_t>(n), true};
    }

    void clear() {
        entries_.clear();
        std::fill(index_.begin(), index_.end(), 0);
    }

    /// Enters entry `position` in the index at the first empty slot of its probe.
    void reinsert(std::size_t position) {
        std::uint64_t slot = slot_of(entries_[position].key);
        while (index_[slot] != 0) slot = (slot + 1) & mask_;
        index_[slot] = static_cast<std::int32_t>(position + 1);
    }

    void swap(IdMap& other) {
        entries_.swap(other.entries_);
        index_.swap(other.index_);
        std::swap(mask_, other.mask_);
    }

    static std::uint64_t slot_hash(Key key) {
        const std::uint64_t k = static_cast<std::uint64_t>(key);
        const std::uint64_t m = (k ^ (k >> 33)) * 0xFF51AFD7ED558CCDull;
        return m ^ (m >> 29);
    }

private:
    std::uint64_t slot_of(Key key) const { return slot_hash(key) & mask_; }

    /// Room for entry n: the entries reserved for b = max(2n + 2, 64), the index made the
    /// smallest power of two of at least 2b slots when that is larger. Whether it was rebuilt.
    [[gnu::noinline]] bool grow(std::size_t n) {
        const std::size_t b = std::max<std::size_t>(2 * n + 2, 64);
        entries_.reserve(b);
        std::size_t size = 1;
        while (size < 2 * b) size <<= 1;
        if (size <= index_.size()) return false;
        index_.assign(size, 0);
        mask_ = size - 1;
        for (std::size_t i = 0; i < n; ++i) reinsert(i);
        return true;
    }

    std::vector<Entry> entries_;
    std::vector<std::int32_t> index_;
    std::uint64_t mask_ = 0;
};

// -------------------------------------------------------------------------------------------------
// Records of a picture

/// One drawing step of a recorded picture; indices refer to the record's quads.
struct DrawCommand {
    enum Type : std::uint8_t {
        kRun = 0,        ///< a run of ordinary quads of the 3D list
        kShadows = 1,    ///< shadow quads, a[0] the run's extra word
        kCarGroup = 2,   ///< a car-part group, a[0] the car's object
        kOverlay = 3,    ///< overlay rows: first row, rows; a[0] first word, a[1..3] offsets
        kMargins = 4,    ///< widescreen margins cleared
        kOccluders = 5,  ///< all 3D quads of one flush, written into depth first
        kSceneGroup = 6  ///< a scene-depth object group, a[0] its object
    };
    std::uint8_t type = 0;
    std::int32_t first = 0;
    std::int32_t count = 0;
    std::uint32_t a[4] = {0, 0, 0, 0};
};

/// Where a drawn polygon came from.
struct PolygonSource {
    /// Bit 0: no source; bit 1: the object was read through an on-chip pointer.
    std::uint64_t id = 0;
    std::uint32_t object = 0;
    float depth[4] = {0, 0, 0, 0};
    std::int32_t object_index = 0;  ///< 1-based into the record's objects, 0 = none
    std::int16_t point[4] = {0, 0, 0, 0};
};
static_assert(sizeof(PolygonSource) == 40);
static_assert(offsetof(PolygonSource, object) == 8);
static_assert(offsetof(PolygonSource, depth) == 12);
static_assert(offsetof(PolygonSource, object_index) == 28);
static_assert(offsetof(PolygonSource, point) == 32);

/// One game object of a picture with its transform and, after the preparation, its fit.
struct PictureObject {
    std::uint32_t object_address = 0;
    std::uint32_t source_address = 0;
    std::uint32_t second_address = 0;
    std::int32_t first_point = 0;
    std::uint32_t point_count = 0;
    std::int32_t occurrence = 0;
    std::uint8_t flags = 0;
    std::int64_t game_word = 0;
    double rotation[9] = {};
    double position[3] = {};
    double x_centre = 0;
    double y_shift = 0, scale = 0, x_offset = 0, y_offset = 0;
    double fit_centre_before[3] = {};
    double fit_centre_now[3] = {};
    double fit_matrix[9] = {};
    std::uint8_t fitted = 0;
    std::uint8_t spinning = 0;
};
static_assert(sizeof(PictureObject) == 304);
static_assert(offsetof(PictureObject, game_word) == 32);
static_assert(offsetof(PictureObject, rotation) == 40);
static_assert(offsetof(PictureObject, fit_matrix) == 224);
static_assert(offsetof(PictureObject, fitted) == 296);

/// One recorded picture: its steps, quads with their sources, overlay rows and objects.
struct PictureRecord {
    std::vector<DrawCommand> commands;
    std::vector<GpuQuad> quads;
    std::vector<PolygonSource> sources;
    std::vector<std::uint16_t> overlay_words;
    std::uint8_t recording = 0;
    std::vector<PictureObject> objects;
    std::vector<float> points;        ///< x, y, z per point
    std::vector<float> point_screen;  ///< x, y per point
    std::vector<float> point_space;   ///< x, y, z per point
    std::vector<std::uint8_t> point_valid;

    /// Empties every vector (keeping capacity); the recording byte stays.
    void clear() {
        commands.clear();
        quads.clear();
        sources.clear();
        overlay_words.clear();
        objects.clear();
        points.clear();
        point_screen.clear();
        point_space.clear();
        point_valid.clear();
    }
};

/// One logged upload: the contents before it, of palette words or 256-byte texture rows.
struct UploadLogEntry {
    std::uint8_t kind = 0;  ///< 0 palette, 1 texture rows
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> texture;
};

// -------------------------------------------------------------------------------------------------
// Options, pairing tables and second-run slots

/// The board's switches of the interpolation, with their defaults.
struct InterpOptions {
    std::uint8_t interpolate = 0;
    float interp_t = 0;
    std::uint64_t interp_log = ~std::uint64_t(0);
    std::uint8_t interp_new = 0;
    std::uint8_t interp_order = 0;
    std::uint8_t interp_fill = 1;
    std::uint8_t interp3d = 1;
    std::uint8_t interp3d_log = 0;
    std::uint8_t tween = 1;
    std::uint8_t tween_log = 0;
    std::int32_t tween_test = 0;
    std::uint8_t tween_thread = 1;
};

/// A quad of the picture before that the new picture lacks, drawn before new quad `order_place`.
struct CarriedQuad {
    GpuQuad quad;
    float target[8];
    std::int32_t order_place;
};

/// A new quad drawn again after the run starting at `run_first`.
struct UncoverEntry {
    std::int32_t run_first;
    std::int32_t run_count;
    std::int32_t quad;
};

struct AppearanceEntry {
    std::int32_t count;
    std::int32_t quad;
};
struct ObjectBox {
    float min_x, min_y, max_x, max_y;
};

/// One observed motion: a position and how it moved from the picture before (new minus before).
struct MotionSample {
    float x, y, dx, dy;
};

struct NearestIndex;
class MotionSamples;
void build_nearest_index(NearestIndex& index, MotionSamples& samples);

/// A list of motion samples an index can be built over. Every change clears its stamp; building
/// an index gives list and index a stamp no other build shares, so a query knows whether the
/// list still holds what the index was built over (else it scans the list). Copies keep the
/// stamp with the contents; a move is a copy.
class MotionSamples {
public:
    MotionSamples() = default;
    explicit MotionSamples(std::vector<MotionSample> samples) : samples_(std::move(samples)) {}
    MotionSamples(const MotionSamples&) = default;
    MotionSamples& operator=(const MotionSamples&) = default;

    const std::vector<MotionSample>& values() const { return samples_; }
    std::size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    const MotionSample& operator[](std::size_t i) const { return samples_[i]; }
    std::vector<MotionSample>::const_iterator begin() const { return samples_.begin(); }
    std::vector<MotionSample>::const_iterator end() const { return samples_.end(); }
    std::uint64_t stamp() const { return stamp_; }

    void clear() {
        samples_.clear();
        stamp_ = 0;
    }
    void push_back(const MotionSample& s) {
        samples_.push_back(s);
        stamp_ = 0;
    }
    void set(std::size_t i, const MotionSample& s) {
        samples_[i] = s;
        stamp_ = 0;
    }

private:
    friend void build_nearest_index(NearestIndex& index, MotionSamples& samples);
    std::vector<MotionSample> samples_;
    std::uint64_t stamp_ = 0;
};

/// A uniform grid over a list of motion samples, so that a query for the nearest ones reads the
/// cells around its place and not every sample. Built once per list and preparation; its storage
/// is kept between builds.
struct NearestIndex {
    std::uint64_t stamp = 0;  ///< the stamp its list took at the build, 0 before any
    bool grid = false;        ///< false: queries scan every sample
    double x0 = 0, y0 = 0, cell_w = 1, cell_h = 1;
    std::int32_t cols = 0, rows = 0;
    std::vector<std::int32_t> starts;   ///< per cell its first member; cols * rows + 1 entries
    std::vector<std::int32_t> members;  ///< sample indices cell by cell, ascending in a cell
    std::vector<std::int32_t> outside;  ///< samples not finite or far off, scanned by every query
    std::vector<std::int32_t> cell_of;  ///< per sample its cell, or -1 (outside)
};

/// An affine motion: the mean place and motion, and the change of dx and dy per pixel.
struct MotionModel {
    double mean_x = 0, mean_y = 0, mean_dx = 0, mean_dy = 0;
    double gxx = 0, gxy = 0, gyx = 0, gyy = 0;
};

/// What the preparation knows of one object address of the new picture's quads.
struct ObjectMotion {
    std::uint32_t object = 0;
    std::vector<MotionSample> samples;
    std::vector<MotionSample> leftovers;
    std::int32_t plain_count = 0;
    std::int32_t turned_count = 0;
    std::int32_t corner_count = 0;
    float box_error = 0;
    float error_limit = 1e30f;
    std::uint8_t deforming = 0;
    std::uint8_t plausible = 0;
    std::uint8_t has_strays = 0;
    std::uint8_t has_model = 0;
    MotionModel model;
    float box_before[4] = {1e9f, 1e9f, -1e9f, -1e9f};
    float box_now[4] = {1e9f, 1e9f, -1e9f, -1e9f};
};

/// A partner found by key but refused by the move tests.
struct RejectedMatch {
    std::int32_t quad;
    std::int32_t quad_before;
    GpuQuad before;
    float depth_before[4];
    std::uint8_t on_chip;
};

/// The motion of the corners on one pixel cell; depths 0 = none.
struct CornerMotion {
    float dx, dy, depth_before, depth_now;
};

/// The 3D statistics of the matching.
struct MatchStatistics {
    std::uint64_t polygons = 0, with_source = 0, of_paired = 0, same_points = 0, other_points = 0;
    double distance = 0, largest = 0;
    std::uint64_t farther = 0, spinning = 0, carried_by_object = 0, printed_at = 0;
};

/// A box of quads' corners; empty until it takes one.
struct CornerBox {
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    void take(const GpuQuad& q) {
        for (const GpuQuad::Point& c : q.p) {
            min_x = std::min(min_x, c.x);
            min_y = std::min(min_y, c.y);
            max_x = std::max(max_x, c.x);
            max_y = std::max(max_y, c.y);
        }
    }
    float size() const { return (max_x - min_x) + (max_y - min_y); }
    bool near_edge(float W, float H) const {
        return min_x < 160 || max_x > W - 160 || max_y > H - 160 || min_y < 160;
    }
    bool off_screen(float W, float H) const {
        return max_x < 0 || min_x > W || max_y < 0 || min_y > H;
    }
    /// Whether (x, y) lies within the box widened by `q` of its width and height (plus `extra`
    /// pixels) on each side.
    bool widened_holds(float x, float y, float q, float extra) const {
        const float wx = (max_x - min_x) * q + extra, wy = (max_y - min_y) * q + extra;
        return x >= min_x - wx && x <= max_x + wx && y >= min_y - wy && y <= max_y + wy;
    }
};

/// An object of the picture before in the carrying: whether it left the screen whole.
struct CarriedObject {
    CornerBox box;
    float dx = 0, dy = 0;
    std::uint8_t ok = 1, on_chip = 0;
    std::int32_t count = 0;
};

/// The working storage of one preparation, kept between preparations for its capacity.
struct PrepareScratch {
    IdMap<std::uint64_t, std::int32_t> chains;  ///< a texture chain's head per key
    std::vector<std::int32_t> next;             ///< the chains' links, per quad before
    std::vector<RejectedMatch> rejected;
    MotionSamples samples;      ///< of plain matches
    MotionSamples edge_before;  ///< at places of the picture before near an edge
    MotionSamples edge_now;     ///< at places of the new picture near an edge
    NearestIndex samples_index, edge_before_index, edge_now_index;
    std::vector<std::int32_t> corner_cells;  ///< per matched corner its corner-grid entry
    std::vector<MotionSample> inliers;
    std::vector<CarriedQuad> carried_sorted;
    IdMap<std::uint64_t, float> found_looks, found_pieces;  ///< new quads without partner
    IdMap<std::uint32_t, CarriedObject> carried_objects;
    struct UncoverCandidate {
        std::int32_t quad, place, place_before;
        CornerBox box;
    };
    std::vector<UncoverCandidate> uncover_candidates;
    struct CarRecord {
        std::int32_t first_place = 0;
        CornerBox box;
        float nearest = 1e30f;
        std::int32_t count = 0;
    };
    IdMap<std::uint32_t, CarRecord> cars;
    struct AllSamplesFit {
        MotionModel model;
        double largest = 0;
        std::uint8_t ready = 0;
    };
    std::vector<AllSamplesFit> all_fits;  ///< per object entry
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> taken, chain_marked, paired, carried_marks;
    std::vector<std::int32_t> insertion, before_table, next_table;
    std::vector<std::pair<std::uint64_t, std::int32_t>> sorted_keys;
    std::vector<std::pair<float, std::int32_t>> nearest;  ///< a nearest-motion query's selection
    std::vector<float> values;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    std::vector<std::int32_t> group_first, group_members;  ///< quads grouped by object entry
    std::vector<float> group_errors;
};

/// The preparation's tables as the scheduling and the drawing read them.
struct QuadPairing {
    std::vector<std::uint8_t> command_kind;  ///< 1 under a shadow command, 2 under a car group
    std::vector<std::uint64_t> key, key_dup;
    std::vector<std::int32_t> order_place;
    std::vector<std::int32_t> object_entry;
    std::vector<std::uint8_t> match_kind;  ///< 0 no partner; 5 texture coordinates move too
    std::vector<std::int32_t> match_prev;
    std::vector<GpuQuad> prev_geometry;
    std::vector<std::array<float, 4>> prev_depth;
    std::vector<std::array<float, 4>> new_depth;
    std::vector<std::uint8_t> by_projection;
    std::vector<std::int32_t> object_pair;
    std::vector<PictureObject> object_fit;
    std::vector<std::int32_t> object_pair_before;
    IdMap<std::uint64_t, std::int32_t> quad_by_key, key_counts;
    IdMap<std::uint64_t, AppearanceEntry> appearances;
    IdMap<std::uint32_t, ObjectBox> object_boxes;
    IdMap<std::uint64_t, std::int32_t> quad_by_key_before, key_counts_before;
    IdMap<std::uint64_t, AppearanceEntry> appearances_before;
    IdMap<std::uint32_t, ObjectBox> object_boxes_before;
    std::vector<std::uint8_t> command_kind_before;
    std::vector<std::int32_t> order_place_before;
    std::vector<ObjectMotion> objects;
    IdMap<std::uint64_t, CornerMotion> corner_grid;
    std::vector<CarriedQuad> carried;  ///< sorted by order place
    std::int32_t fill_index = -1;
    std::vector<GpuQuad> fill_masks_before, fill_masks_new;
    std::vector<UncoverEntry> uncover;  ///< sorted by run first
    MatchStatistics statistics;
    PrepareScratch scratch;
};

/// The CPU state saved at the drawing routine's entry (filled by the second run).
struct CpuContext {
    std::array<std::uint64_t, 36> registers{};  ///< each {mantissa, exponent}, mantissa low
    std::uint32_t pc = 0;
    std::uint32_t bk_mask = 0;
    std::uint16_t irq_lines = 0;
    std::uint8_t delayed = 0;
    std::uint8_t irq_pending = 0;
    std::uint8_t idling = 0;
    std::uint8_t low_power = 0;
    std::int32_t icount = 0;
    // The core's verdicts of a run: a failed run must not end the game or fail later runs.
    std::uint8_t stopped = 0;
    std::uint32_t stopped_pc = 0;
    std::uint8_t unimplemented_reported = 0;
};

/// One projection-loop run or object matrix of a snapshot.
struct LoopRun {
    std::uint32_t key = 0;
    std::uint32_t second_key = 0;
    std::int32_t occurrence = 0;
    std::uint32_t output = 0;
    std::int32_t count = 0;
    std::int32_t first_point = 0;  ///< index of its first word in the snapshot's points
    std::uint32_t table_base = 0;
    std::int32_t table_limit = 0;
    std::int32_t key_occurrence = 0;
    std::uint8_t kind = 0;
    std::uint32_t matrix_address = 0;
    double matrix[9] = {};
    double position[3] = {};
    double values[3] = {};
};

/// A saved state of the game at its drawing routine, and what the routine drew in that call.
struct TweenSnapshot {
    std::uint64_t sequence = 0;  ///< 0 = empty slot
    std::uint64_t vblank = 0;
    std::uint64_t picture = 0;
    std::int32_t bank = -1;
    std::uint8_t valid = 0;
    std::uint8_t open = 0;
    std::uint32_t return_address = 0;
    CpuContext context;
    std::vector<std::uint32_t> ram, fast_ram, on_chip, points;
    std::vector<LoopRun> runs;
    std::int32_t commands_at_entry = 0, commands_at_end = 0;
    std::int32_t quads_at_entry = 0, quads_at_end = 0;
    IdMap<std::uint64_t, std::int32_t> objects_drawn;
};

/// The second-run picture the board's second-run record holds.
struct TweenResult {
    std::uint8_t valid = 0;
    std::int32_t bank = -1;
    float x = 0;
    std::uint64_t sequence = 0;
};

// -------------------------------------------------------------------------------------------------
// The view of the board

/// The smallest depth of each object group of a flush.
struct ObjectDepth {
    std::uint32_t object;
    float nearest;
};
/// A run of the 3D list already drawn in this flush (ordinary runs and scene-depth groups).
struct OrdinaryRun {
    std::int32_t first;
    std::int32_t count;
};

/// What the interpolation reads of the board. The board owns every pointee and keeps it in place.
struct InterpView {
    IVideoBackend* backend = nullptr;
    const std::vector<std::uint32_t>* palette = nullptr;  ///< the uploaded palette words
    const std::vector<std::uint8_t>* texture = nullptr;   ///< texture bytes, 256 a row
    const std::vector<GpuQuad>* quads_3d = nullptr;
    const std::vector<GpuQuad>* quads_shadow = nullptr;
    const std::vector<GpuQuad>* quads_car = nullptr;
    const std::vector<QuadRun>* runs = nullptr;
    std::vector<ObjectDepth>* object_depths = nullptr;
    std::vector<OrdinaryRun>* ordinary_runs = nullptr;
    const std::uint8_t* scene_depth = nullptr;
    const std::uint8_t* is_krayle = nullptr;
    const std::int32_t* hud_margin = nullptr;      ///< widescreen extra columns a side
    const std::int32_t* visible_height = nullptr;  ///< rows latched
    const std::uint64_t* frame_count = nullptr;    ///< the board's vblank counter
    /// The game's word at an address (a log's words); absent reads give 0xDEADBEEF.
    std::function<std::uint32_t(std::uint32_t)> read_word;
    std::function<float()> draw_distance_units;
    /// Whether the second-run picture's textures are looked up again in the board's texture
    /// store: a twin drew it, whose store neither exports nor holds the pack.
    std::function<bool()> textures_again;
    /// Looks one textured quad's texture up in the board's texture store.
    std::function<void(GpuQuad&)> look_up_texture;
};

/// The CPU registers and game word behind one queued polygon.
struct PolygonContext {
    std::uint32_t pc = 0;
    std::uint32_t ar0 = 0;
    std::uint32_t ar1 = 0;
    std::uint32_t word_at_sp = 0;  ///< the game word at the address in SP
    bool krayle = false;
};

/// Builds the id (and object field) of one polygon from its sixteen words; depths and points
/// are the caller's.
void polygon_identity(PolygonSource& out, const std::uint16_t* words, const PolygonContext& c,
                      bool no_source);

// -------------------------------------------------------------------------------------------------
// Quad groups and projection helpers

/// The board's shadow quads (flags bit 13).
inline bool is_shadow_quad(const GpuQuad& q) {
    return (q.flags & 0x2000) != 0;
}
/// Textured quads whose texel 0 is see-through.
inline bool is_cutout_quad(const GpuQuad& q) {
    return (q.flags & 0x300) == 0x100 && (q.flags & 0x800) != 0;
}

struct RunBox {
    float min_x, min_y, max_x, max_y, nearest;
};
RunBox quad_run_box(const GpuQuad* quads, int n);
/// Gives a group's quads depth planes that keep their order; returns the nearest ramped depth.
float depth_ramp(GpuQuad* quads, int n);
/// The least-squares plane through the four corners' values, into zp.
void quad_depth_plane(GpuQuad& quad, const double values[4], double bias);
/// The signed area: half the cross product of the diagonals.
float quad_signed_area(const GpuQuad& q);

/// 3 x 3 matrices, row-major.
double matrix_det3(const double m[9]);
/// The inverse by the adjugate; false when the determinant is not above `min_det` (in size, or
/// as a signed value with `positive_only`).
bool matrix_invert3(const double m[9], double out[9], double min_det, bool positive_only = false);
void matrix_multiply3(const double a[9], const double b[9], double out[9]);
/// m v, and m's transpose times v (a rotation turned back).
void matrix_apply3(const double m[9], const double v[3], double out[3]);
void matrix_apply_transposed3(const double m[9], const double v[3], double out[3]);
void lerp_matrix_columns(const double a[9], const double b[9], double x, double out[9]);
bool polar_rotation(const double r[9], double out[9]);
std::array<double, 4> quaternion_of_rotation(const double m[9]);
void rotation_of_quaternion(double w, double x, double y, double z, double out[9]);
void interpolate_transform(const double a[9], const double b[9], double x, double out[9]);

// -------------------------------------------------------------------------------------------------
// The interpolation inside a board

class PictureInterp {
public:
    PictureInterp();

    InterpView view;
    InterpOptions options;

    // --- Recording ---
    void begin_picture(int bank);
    void record_quads(PictureRecord& record);
    void record_margins(int bank);
    void record_overlay(int page, const std::uint16_t* rows, int first, int last, int left,
                        int centre, int right);
    void log_upload(bool texture, int first, int last);
    void record_object(const PictureObject& object, const float* points, const std::int32_t* ids);
    void replay_uploads(bool restore);
    /// Appends a quad's source beside the list of `kind` (0/3 the 3D list, 1 shadow, 2 car).
    void add_source(int kind, const PolygonSource& s);
    /// Empties the three source lists (with the board's quad lists).
    void clear_sources();

    // --- Scheduling ---
    /// At a flip; the board has uploaded what changed.
    void end_picture(int a, std::uint64_t vblank, int scanline, int visible_height);
    /// At the visible height after the flush and uploads, margins cleared: latches what is due
    /// and does the vblank-ahead work. Returns true when the picture changed for the present.
    bool latch_at_visible_height(int displayed, int draw_page, std::uint64_t vblank,
                                 int visible_height);
    /// The bookkeeping half before the margins: whether an in-between is due.
    bool due(int displayed) const;

    // --- Drawing ---
    void draw(float x, int bank, bool replay_uploads);

    // --- Quad groups and cover grid ---
    void draw_quad_group(int page, const GpuQuad* quads, const std::array<float, 4>* depths, int n,
                         GpuQuad* group, const GpuQuad* group_in_list, int count, bool keep,
                         bool collect, int places);
    bool group_is_far(std::uint32_t object, int count) const;
    void cover_grid_reset();
    bool far_quad_covered(const GpuQuad& quad, std::uint32_t object, float depth,
                          const GpuQuad* quads, const std::array<float, 4>* depths, int n);
    void collect_occluders(const GpuQuad* quads, const std::array<float, 4>* depths, int n,
                           const RunBox& box);

    // --- Projection ---
    bool move_by_projection(const PictureObject& object, const PictureObject& fit,
                            const std::vector<float>& points, const std::vector<float>& screen,
                            const std::int16_t corners[4], float x, float delta[8],
                            float depth_at_x[4], float depth_now[4]);

    // --- Preparation ---
    /// Prepares bank a AND 1 against the picture before, timed; a test's hook replaces it.
    std::function<void(PictureInterp&, int a)> prepare_hook;
    void prepare(int a);
    void interp_prepare(int a);
    /// W, H, the vblank counter, the game and the options as the board has them now.
    PrepareFrame prepare_frame() const;
    /// Whether the game's drawing routine is known, so the second run covers quads.
    std::uint8_t routine_known = 0;

    // --- Seams the later parts fill (own file: seams.cpp) ---
    /// Projects a point with the object's transform (or none): false when it cannot.
    std::function<bool(const PictureObject*, const float p[3], float* sx, float* sy, float* z)>
        project_hook;
    bool project_object_point(const PictureObject* object, const float p[3], float* sx, float* sy,
                              float* z);
    void tween_picture(int bank, float x);
    void tween_merge(PictureRecord& record, int first_quad, int quad_end);

    // =============================================================================================
    // State

    std::array<PictureRecord, 2> records;
    PictureRecord second_run_record;
    std::int32_t recording_bank = 0;
    std::array<std::uint64_t, 2> picture_counter{};
    std::vector<std::int32_t> point_object, point_index;
    IdMap<std::uint64_t, std::int32_t> object_map;
    std::vector<std::uint16_t> overlay_mirror, replay_overlay;
    std::vector<std::uint32_t> palette_mirror, scratch_palette;
    std::vector<std::uint8_t> texture_mirror, scratch_texture;
    std::vector<UploadLogEntry> upload_log;
    std::uint64_t logged_bytes = 0;
    std::uint8_t second_run = 0;
    std::vector<PolygonSource> sources_3d, sources_shadow, sources_car;

    // Scheduling state.
    std::int32_t scheduled = 0;
    std::int32_t next_between = 0;
    std::int32_t scheduled_bank = 0;
    std::uint64_t vblank_at_flip = 0;
    std::int32_t frames_per_picture = 0;
    std::int32_t first_drawn = 0;
    std::uint8_t before_had_quads = 0;
    std::uint8_t between_latched = 0;
    std::uint8_t drawn_ahead = 0;
    std::int32_t drawn_ahead_bank = -1, drawn_ahead_c = 0;
    std::uint64_t drawn_ahead_quads = 0, drawn_ahead_commands = 0;
    std::int32_t scanline_at_flip = 0;
    std::uint8_t prepared = 0;
    std::int32_t prepared_bank = -1;
    std::uint64_t prepared_quads = 0;
    std::uint8_t worth_drawing = 0;
    std::uint64_t looked_for = 0, found = 0;

    struct Statistics {
        std::uint64_t drawn = 0;
        std::uint64_t second_runs = 0, second_runs_failed = 0;
        std::uint64_t preparations = 0;
        double prepare_ms = 0, prepare_longest = 0;
        double draw_ms = 0, draw_longest = 0;
        std::uint64_t prepared_ahead_used = 0;
        std::uint64_t drawn_ahead_used = 0;
        std::uint64_t drawn_at_flip = 0;
        std::uint64_t shown_without = 0;
        std::uint64_t looked_for = 0, found = 0;
    } stats;

    // Picture before.
    std::vector<GpuQuad> quads_before;
    std::vector<PolygonSource> sources_before;
    std::vector<PictureObject> objects_before;
    struct PointSet {
        std::vector<float> points, screen;
        std::vector<std::uint8_t> valid;
    };
    std::array<PointSet, 2> point_sets;  ///< [0] latest, [1] previous
    /// The set the moves by projection read as the points before (an index, so a copy of the
    /// interpolation designates its own data).
    std::int32_t before_set = 0;
    const PointSet& before_points() const {
        return point_sets[static_cast<std::size_t>(before_set & 1)];
    }

    QuadPairing pairing;
    std::array<TweenSnapshot, 4> snapshots;
    TweenResult tween_result;
    /// Fills the second-run record for an in-between of (bank, x); the board's second run.
    std::function<bool(int bank, float x)> tween_hook;
    /// Set while the flip asks for in-between 1's second-run picture: the board's CPU is inside
    /// its write of the page-control word.
    std::uint8_t at_flip = 0;
    /// Asked at a flip that draws in-between 1: true when its second run cannot be had inside
    /// the CPU's write, so the in-between waits for `draw_waiting_between`. Absent: never.
    std::function<bool()> flip_must_wait;
    /// In-between 1 of the last flip is scheduled but not drawn yet.
    std::uint8_t between_waiting = 0;
    /// Draws the waiting in-between 1 (its second-run picture first), as the flip would have;
    /// nothing when none waits or its schedule is gone.
    void draw_waiting_between();
    /// Ends the schedule of the last flip (its record or its upload log was dropped): no
    /// in-between of it is drawn, and none waits.
    void drop_schedule();

    // Drawing scratch.
    std::vector<GpuQuad> between_quads;
    std::vector<std::uint32_t> place;
    std::vector<std::array<float, 4>> between_depths;
    std::vector<GpuQuad> uncover_scratch, fill_cutouts, group_copy, shadow_scratch;

    // Quad groups.
    std::vector<GpuQuad> occluders;
    std::array<std::vector<std::int32_t>, 64 * 28> cover_cells;
    std::uint64_t entered_runs = 0;

    /// The two exit lines of the statistics (the second only with preparations and in-betweens).
    std::string exit_lines(const char* tag) const;

private:
    bool krayle() const { return view.is_krayle && *view.is_krayle; }
    bool scene_depth() const { return view.scene_depth && *view.scene_depth; }
    void build_cover_grid(const GpuQuad* quads, const std::array<float, 4>* depths, int n);
    void range_draw(int s, int k, bool uncover_on);
    void uncover_step(int p);
    void fill_step(int fill_place);
    int between_start(int s) const;
    int between_end(int s, int k) const;
    void move_quads(const PictureRecord& r, float x, bool apply, bool second_range);

    const PictureRecord* drawing_ = nullptr;  ///< the record `draw` replays
};
