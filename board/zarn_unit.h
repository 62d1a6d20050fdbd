#pragma once
// ZarnUnit: the emulated arcade board. It owns the main CPU core and its bus record, every board
// memory, the I/O devices, the sound board, the link device and the texture store; it loads and
// checks the ROM sets, runs frames line by line, resets the machine and keeps the CMOS (NVRAM).
// Everything here runs on the thread that drives the board and takes no locks.

#include "board/game_support.h"
#include "board/polygon_rules.h"
#include "board/polygon_stats.h"
#include "board/second_run.h"
#include "board/video/board_video.h"
#include "board/video/texture_store.h"
#include "cpu/callable.h"
#include "cpu/tms/tms_bus.h"
#include "interp/interp.h"
#include "interp/routine.h"
#include "net/net.h"
#include "sound/arvo1.h"
#include "sound/arvo_thread.h"
#include "video/video_backend.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct TmsCore;
class IVideoBackend;
namespace board_detail {
class ZipArchive;
}

// -------------------------------------------------------------------------------------------------
// Records the host fills

/// The board's per-frame input record. The controls write it before each frame; the devices
/// read it during the frame.
struct CabinetInputs {
    /// Active low: coin1 0x1, coin2 0x2, start 0x4, test 0x10, service 0x40, vol_down 0x100,
    /// vol_up 0x200; every other bit is 1.
    std::uint16_t switches = 0xFFFF;
    /// Active low inside 0x7F: radio 0x2, view1 0x10, view2 0x20, view3 0x40.
    std::uint16_t buttons = 0x007F;
    /// The game's DIP-switch word.
    std::uint16_t dip = 0xF9BF;
    /// Steering 16 (full left) .. 128 (centre) .. 240 (full right).
    std::uint8_t wheel = 0x80;
    std::uint8_t accel = 0;
    std::uint8_t brake = 0;
    /// 0 neutral, 1 to 4.
    std::int32_t gear = 0;
};

/// The host's board settings that the ROM patches, the hooks and the board video read.
struct BoardOptions {
    std::int32_t draw_distance = 100;    ///< percent
    std::uint8_t tundel_garage_fix = 1;  ///< second game, drawing time per pixel is 0
    std::uint8_t no_lod = 0;             ///< full detail at any distance
    std::int32_t rubber_band = 100;      ///< percent, 0..300
    std::int32_t widescreen_px = 0;      ///< extra columns on each side, 0 = off
    std::uint8_t governor_off = 0;
    std::uint8_t tour_rate = 1;
    std::uint8_t point_depth = 1;
};

// -------------------------------------------------------------------------------------------------
// NVRAM image and save files

/// The battery-backed CMOS: word i is CMOS address 0x9C0000 + i. Every operation checks indices
/// against the current size: a read beyond it yields 0, a write beyond it is skipped.
using NvramImage = std::vector<std::uint32_t>;

/// Operator adjustments kept in the settings for one game: number -> value, ascending.
using AdjustmentMap = std::map<std::int32_t, std::int32_t>;

inline constexpr std::size_t kNvramWords = 8192;
inline constexpr std::size_t kNvramFileBytes = kNvramWords * 4;
static_assert(kNvramFileBytes == 32768, "a save file is the raw image, 32768 bytes");

// First game: adjustment n in words 4n..4n+3, the value spread over the words' top bytes.
std::uint32_t adj_get_brava(const NvramImage& image, std::int32_t n);
/// Writes slot n; for n <= 45 the checksum in slot 53 follows.
void adj_set_brava(NvramImage& image, std::int32_t n, std::uint32_t value);
std::uint32_t adj_sum_brava(const NvramImage& image);
bool adj_sum_ok_brava(const NvramImage& image);
void adj_fix_sum_brava(NvramImage& image);

// Second and third game: adjustment n as four bytes in words 4n..4n+3, the value in word 4n+3.
std::uint32_t adj_get(const NvramImage& image, std::int32_t n);
/// Only 1 <= n <= 47; the checksum follows.
void adj_set(NvramImage& image, std::int32_t n, std::uint32_t value);
std::uint32_t adj_sum(const NvramImage& image);
bool adj_sum_ok(const NvramImage& image);
void adj_fix_sum(NvramImage& image);

/// The first game's factory image over an image already filled with 0xFFFFFFFF (adjustment 25
/// is then set to 1, as the games ship).
void apply_brava_factory(NvramImage& image);
/// The third game's factory image over an image already filled with 0xFFFFFFFF.
void apply_krayle_factory(NvramImage& image);
/// The second game's factory image of a version ("tundel-2.5", ...).
void tundel_factory_adjustments(NvramImage& image, const std::string& version);

/// Reads a save file: true (and the image replaced by 8192 words) only when the file holds at
/// least 8192 whole words; bytes beyond them are ignored.
bool nvram_read_file(const std::string& path, NvramImage& image);
/// Writes the image crash-safely: a complete file exists at the path at every moment.
bool nvram_write_file(const std::string& path, const NvramImage& image);

/// Loads or builds the version's save at `path`, applies the fixed adjustments and the settings'
/// adjustments of the version's game, fixes the checksum and writes the file when it changed or
/// is missing. False when the folder or the file cannot be written, or the file read back does
/// not hold the settings' adjustments.
bool prepare_nvram(const AdjustmentMap& adjustments, const std::string& version,
                   const std::string& path);

// -------------------------------------------------------------------------------------------------
// ROM table

/// One expected ROM: key (a version id for u10-u13, else "brava", "tundel" or "krayle"), ROM
/// number, CRC-32 and size in bytes.
struct RomRow {
    std::string_view key;
    std::int32_t rom;
    std::uint32_t crc;
    std::uint32_t size;
};

/// The 144 published rows, in table order.
std::span<const RomRow> published_rom_table();
/// Adds rows searched after the published ones (tests use it for their synthetic sets; the
/// keys are copied). Not for use while a load runs.
void install_rom_rows(std::span<const RomRow> rows);
void clear_installed_rom_rows();
/// Reads checksum rows ("key<TAB>rom<TAB>crc<TAB>size", '#' starts a comment) from a file and
/// installs them; false with a reason. ZARN_ROM_ROWS names such a file for development sets.
bool install_rom_rows_from(const std::string& path, std::string* error);

/// Checks a ROM's bytes against the table; false with the user's message when the table knows
/// the key and ROM number but not these bytes.
bool check_rom(const std::string& key, std::int32_t rom, std::span<const std::uint8_t> bytes,
               std::string* error);

/// The version ids the board knows, with their folder in the game's zip ("" = top level).
const std::map<std::string, std::string>& version_folders();

namespace board_detail {
/// An allocator whose vectors leave new elements of trivial types unset: a list that is sized
/// once for its most elements and then filled costs no clearing.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
}  // namespace board_detail

// -------------------------------------------------------------------------------------------------
// The board

class ZarnUnit final {
public:
    ZarnUnit();
    ~ZarnUnit();
    ZarnUnit(const ZarnUnit&) = delete;
    ZarnUnit& operator=(const ZarnUnit&) = delete;

    // --- Loading, reset, frames ---

    /// Opens the ROM zip (and a clone's parent beside it), checks every ROM and builds the ROM
    /// images and the sound board. False with a message the user can act on.
    bool load_roms(const std::string& zip_path, const std::string& version, std::string* error);
    /// Power-on with the loaded ROMs. Requires a successful load_roms.
    void reset();
    /// One video frame; true when a new software picture was produced (no back end).
    bool run_frame();

    /// Returns and clears the flag that something new was latched for the back end.
    bool take_new_picture() {
        bool v = present_needed != 0;
        present_needed = 0;
        return v;
    }

    // --- Bus ---

    static std::uint32_t bus_read(void* context, std::uint32_t address);
    static void bus_write(void* context, std::uint32_t address, std::uint32_t value);
    std::uint32_t read_unpaged(std::uint32_t address);
    void write_unpaged(std::uint32_t address, std::uint32_t value);
    std::uint32_t io_read(std::uint32_t address);
    void io_write(std::uint32_t address, std::uint32_t value);

    /// Board cycles since reset including what the running slice has executed so far.
    std::uint64_t current_cycle() const;

    // --- Devices ---

    void write_page_control(std::uint32_t value);
    void adc_convert_done();
    void wheel_board_write(std::uint32_t value);
    void clock_command(std::uint8_t value);
    /// The DIP word for cabinet n of m in linked play.
    std::uint16_t dip_word(std::uint16_t word, std::int32_t n, std::int32_t m) const;
    void apply_deferred_texture_writes();

    // --- Frame driver ---

    std::int32_t run_slice(std::int32_t board_cycles);
    bool run_steady(std::int64_t cpu_cycles);
    void catch_up();
    void update_speed_factor();
    void sync_sound();
    void deliver_audio();
    /// The wait-loop hooks' decision in steady pacing; true when the hook handled the PC.
    bool idle_check();
    void copy_rows(std::int32_t first, std::int32_t last, std::int32_t page);
    void replay_access(std::uint32_t fraction, std::uint32_t kind, std::uint32_t address,
                       std::uint32_t value);
    void replay_frame_end();

    // --- GPU polygon path ---

    /// Connects a back end (null disconnects), empties the quad lists and marks every memory
    /// the back end copies as changed, so the next upload sends everything.
    void attach_backend(IVideoBackend* b);
    /// Converts one polygon command into a GpuQuad and appends it to the list and run that
    /// decide how it is drawn.
    void gpu_add_quad(const PolygonCommand& cmd);
    /// Hands the waiting quads to the back end in drawing order, uploads first.
    void flush_quads();
    /// Sends what changed since the last call: replacement arrays, palette, texture rows,
    /// overlay offsets, written overlay rows.
    void upload_changes();
    /// The host's own latch (after fast boot): flush, uploads, margins, latch.
    void latch_page();
    /// Shows the latched picture: the back end's present with the visible size, timed.
    void present();
    /// The depths of the game's projected points behind the command's corners (and their exact
    /// positions when `positions` is not null: pixel centres, or the exact place where a corner
    /// was found at one); false when not found, the outputs then unusable.
    bool quad_z(const PolygonCommand& cmd, GpuQuad::Point* positions, float* depths);
    bool quad_z(const PolygonCommand& cmd, float* depths);
    /// The third game's slot of a point address in point_sub_x/point_sub_y (-1: none).
    std::int32_t point_slot(std::uint32_t address) const;
    /// The third game's capture of an object's projected points at a projection-loop hook.
    void capture_object_points(std::uint8_t mode);
    /// The third game's scenery segment count for scenery hook site 0..3.
    std::int32_t scenery_window(int site) const;
    /// The horizontal placement of a quad in a wide picture (hud_margin != 0).
    void place_wide(const PolygonCommand& cmd, GpuQuad& q, bool two_d);
    /// The cut-out window of a car's see-through part: true with the first and last texel.
    bool cutout_clip(const PolygonCommand& cmd, std::uint32_t* first, std::uint32_t* last);
    /// The checkerboard mark of a 2D picture's texture word (0: none).
    std::uint32_t board_picture(const PolygonCommand& cmd);
    /// Completes the third game's pending quads from the strip's other points.
    void fill_pending_depths();
    /// A command on the GPU path: the games' corrections around gpu_add_quad.
    void gpu_polygon(const PolygonCommand& cmd);
    void place_brava_fraction(const PolygonCommand& cmd);
    void place_sky_fraction(const PolygonCommand& cmd);
    void place_rotated_picture(const PolygonCommand& cmd);
    void extend_backdrop_row(const PolygonCommand& cmd);
    /// The second game's ground sample of a scene polygon (wide picture).
    void sample_ground(const PolygonCommand& cmd);
    /// Once a frame: the picture's ground candidate against the accepted ground.
    void settle_ground();
    void widen_sky(const PolygonCommand& cmd);
    struct SkyContext {
        bool known = false;
        std::uint32_t base = 0;
    };
    void fill_below_sky(const SkyContext& ctx, const PolygonCommand& cmd);
    /// The second game's sky repairs for one of its commands (clean_sky on).
    void repair_sky(const PolygonCommand& cmd);
    void clean_sky_picture(const PolygonCommand& cmd);
    void blend_sky_seams(std::uint32_t base, std::uint16_t palette);
    std::uint64_t texture_bank_hash(std::uint64_t seed, std::uint32_t start) const;
    void export_sky_series(const PolygonCommand& cmd);
    /// The draw distance in game units.
    float draw_distance_units() const;
    /// The distance fade of a polygon whose nearest corner lies at zmin: false when it fades
    /// out (not drawn); `e` is 1 without a fade.
    bool fade_weight(float zmin, float* e) const;

    // --- Picture interpolation (forwarded to `pictures`) ---

    void interp_begin_picture(int bank);
    void interp_end_picture(int a);
    void interp_record_quads(PictureRecord& record) { pictures.record_quads(record); }
    void interp_record_margins(int bank) { pictures.record_margins(bank); }
    void interp_record_overlay(int page, const std::uint16_t* rows, int first, int last, int left,
                               int centre, int right) {
        pictures.record_overlay(page, rows, first, last, left, centre, right);
    }
    void interp_log_upload(bool texture, int first, int last) {
        pictures.log_upload(texture, first, last);
    }
    void interp_record_object(const PictureObject& object, const float* points,
                              const std::int32_t* ids) {
        pictures.record_object(object, points, ids);
    }
    void interp_replay_uploads(bool restore) { pictures.replay_uploads(restore); }
    void interp_prepare(int a) { pictures.prepare(a); }
    void interp_draw(float x, int bank, bool replay_uploads) {
        pictures.draw(x, bank, replay_uploads);
    }
    /// The source of a quad being added: its id, object, corner depths and points.
    void polygon_source(PolygonSource& out, const PolygonCommand& cmd, bool no_source);
    void cover_grid_reset() { pictures.cover_grid_reset(); }
    bool group_is_far(std::uint32_t object, int count) const {
        return pictures.group_is_far(object, count);
    }
    /// Points the interpolation's view at this board's lists and memories.
    void connect_interp_view();
    /// The game's projection loops in main RAM (first and second games), then the routine.
    void find_projection_loops();
    /// The drawing routine and its returns; fills hook slots 48..68 (routine_analysis.cpp).
    void find_drawing_routine();
    /// At a hook: true when pc starts a projection loop, whose run is noted.
    bool on_projection_loop(std::uint32_t pc);
    /// The board's memories as the routine analysis reads them.
    GameMemory game_memory() const;

    // --- The second run of the drawing routine (second_run.cpp) ---

    /// Called first by every hook dispatcher: 0 not handled here, 2 end the CPU's slice.
    int on_drawing_routine_hook(std::uint32_t pc);
    /// Runs the routine once from snapshot a with the points moved from b's by x.
    bool second_run(const TweenSnapshot& a, const TweenSnapshot& b, float x);
    /// The run's look-ups of the snapshots' loop runs, its fraction and counters, as a second
    /// run from a with b the picture before starts them (its hooks may then be called).
    void begin_run_matching(const TweenSnapshot& a, const TweenSnapshot& b, float x);
    /// Fills the second-run record for an in-between of (bank, x); the run's result.
    bool tween_picture(int bank, float x);
    /// With a twin: drops the queued runs reading `slot` (all for -1) and waits until none runs.
    void tween_release_slot(int slot);
    /// Queues the second runs of the coming in-betweens of a closed snapshot for the twin.
    void tween_request(int slot);
    /// Creates the twin board and starts its thread (tween_twin.cpp).
    void tween_start_twin();
    /// At the end of a reset: the twin is reset with the board's settings.
    void tween_sync_twin();
    /// Stops and joins the twin's thread.
    void tween_stop_twin();
    /// Runs the twin's thread body (on that thread).
    void tween_twin_main();
    /// At a third-game object-matrix point: records the matrix, or moves it in a second run.
    void on_object_matrix(std::uint8_t kind);
    /// B's run matching run r of A, or none.
    const LoopRun* find_before_run(const LoopRun& r, bool exact_size) const;

    // --- Textures and polygon statistics ---

    /// Sets the board video's texture and statistics seams from the texture store's state and
    /// stats_enabled (each only while it serves); attach_backend calls it.
    void update_video_seams();
    /// Empties the texture store's pack and the replacement of the waiting quads: the game is
    /// drawn with its own textures (a back end that could not take the pack).
    void drop_texture_pack();
    /// Counts one polygon command's shape and coverage into polygon_stats.
    void count_polygon_shapes(const PolygonCommand& cmd);
    /// Writes the picture's line of statistics (with stats_enabled) and zeroes them.
    void write_picture_stats();

    // --- Word access and probes ---

    std::uint32_t read_word(std::uint32_t address) const;
    std::uint32_t peek(std::uint32_t address) const;
    void write_word(std::uint32_t address, std::uint32_t value);
    std::uint32_t ram_word(std::uint32_t address) const;
    std::uint32_t tundel_state_word() const;
    std::int32_t krayle_game_mode() const;
    bool in_attract() const;
    bool in_race() const;
    bool race_running() const;
    bool krayle_in_attract() const;
    bool krayle_in_race() const;
    bool krayle_race_running() const;

    // --- Game support: hooks, car state ---

    /// Fills `s` with the player car's state; false (and `s` at its reset values) when there is
    /// no car to read.
    bool read_car_state(CarState& s);
    bool read_krayle_car_state(CarState& s);
    /// The first game's label table lookup: 0 unless the version is "4.4" or "4.5".
    std::uint32_t symbol_address(std::string_view name) const;
    void setup_idle_hooks();
    void setup_tundel_feedback_hooks();
    void setup_tundel_zones();
    void setup_krayle_hooks();
    void update_tundel_zones();
    bool brava_hook(const BravaHookSites& h);
    bool tundel_hook(const TundelHookSites& h);
    bool krayle_hook(const KrayleHookSites& h);
    void place_hud_text();
    bool krayle_visible(std::uint32_t a) const;

    // --- NVRAM ---

    bool save_nvram(const std::string& path) const { return nvram_write_file(path, nvram); }
    bool load_nvram(const std::string& path);
    void nvram_defaults();

    // --- Sound callables (installed by load_roms) ---

    void sound_command_write(std::uint8_t value);
    void sound_reset_line(std::int32_t state);
    void sound_audio_out(const std::int16_t* samples, std::int32_t count, double rate);
    void sound_flag_out(bool active);

    // =============================================================================================
    // State. Members keep the names the rest of the system uses for them.

    // Owned objects. Declaration order is destruction order reversed: the sound board goes before
    // the core, the core before the bus.
    std::unique_ptr<TmsBus> bus;
    std::unique_ptr<TmsCore> cpu;
    std::unique_ptr<Arvo1> sound_board;
    std::unique_ptr<ArvoThread> sound_thread;  ///< decided at every reset
    ZarnComm comm;
    TextureStore textures;
    IVideoBackend* backend = nullptr;  ///< not owned; null = software picture
    /// The picture interpolation: records, scheduling and pictures in between (its options'
    /// `interpolate` is the board's switch).
    PictureInterp pictures;

    // Memory arrays; those the bus pages point into never move.
    std::vector<std::uint32_t> ram;                    ///< 0x000000, 0x20000 words
    std::vector<std::uint32_t> fast_ram;               ///< 0x400000, 0x40000 words
    std::array<std::uint32_t, 4096> onchip_ram{};      ///< 0x809000
    std::vector<std::uint32_t> rom;                    ///< 0xC00000, 0x400000 words
    std::vector<std::uint32_t> program_image;          ///< unpatched first 0x20000 ROM words
    std::array<std::uint32_t, 128> peripheral_regs{};  ///< 0x808000
    std::vector<std::uint16_t> vram;                   ///< 0x900000, two pages of 512 x 512
    std::vector<std::uint16_t> overlay_vram;           ///< copy for the back end, bit 15 = written
    std::vector<std::uint8_t> texture_ram;             ///< 0xA00000 as 16-bit little-endian words
    std::vector<std::uint32_t> palette;                ///< 0x9E0000
    std::vector<std::uint32_t> palette_rgb;            ///< 0x00RRGGBB of each palette entry
    NvramImage nvram;                                  ///< 0x9C0000
    std::vector<std::uint8_t> sound_rom;               ///< 16 MiB, handed to the sound board
    std::vector<std::uint32_t> frame_buffer;         ///< software picture, 0x00RRGGBB, rows of 512
    std::vector<std::uint16_t> picture_indices;      ///< palette indices behind frame_buffer
    std::vector<std::uint32_t> inverse_depth_table;  ///< third game, read pages from 0x500000

    // Identity and configuration.
    std::uint8_t natives_on = 1;
    std::int32_t native_count = 0;
    std::uint8_t is_tundel = 0;
    std::uint8_t is_krayle = 0;
    std::string version;
    std::string rom_zip_path;
    BoardOptions options;
    std::int32_t cpu_speed = 1;
    std::int32_t cpu_slow = 1;
    std::uint8_t speed_boost = 1;
    std::int32_t pace_mode = 1;
    std::int32_t sound_thread_mode = 0;
    std::uint8_t fixed_clock = 0;
    std::uint8_t fast_boot = 0;
    std::int32_t texel_watch = -1;
    std::int32_t hud_margin = 0;
    std::uint64_t wide_log_from = ~std::uint64_t(0);

    CabinetInputs inputs;

    /// The polygon queue and its command processor; it works on a view of the arrays above.
    BoardVideo video;

    // GPU quads of the picture being drawn (filled by gpu_add_quad, emptied by flush_quads).
    std::vector<GpuQuad> quads_3d;      ///< runs of kinds 0 and 3
    std::vector<GpuQuad> quads_shadow;  ///< kind 1
    std::vector<GpuQuad> quads_car;     ///< kind 2
    std::vector<QuadRun> quad_runs;     ///< drawing order
    /// Scene depth only: the four corner depths of each quads_3d entry; object key and nearest
    /// depth of each shadow quad.
    std::vector<std::array<float, 4>> quad_depths;
    std::vector<std::int32_t> shadow_objects;
    std::vector<float> shadow_depths;
    std::vector<GpuQuad> visible_shadows, group_scratch;
    using ObjectDepth = ::ObjectDepth;
    std::vector<ObjectDepth> object_depths;  ///< per run of kind 2 or 3 of the last flush
    using DrawnRange = OrdinaryRun;
    std::vector<DrawnRange> drawn_ranges;  ///< quads_3d ranges drawn in the last flush
    std::int32_t last_page = 0;            ///< page the waiting quads are drawn into
    struct SubpixelStats {
        std::uint64_t scene = 0, found = 0, backdrops = 0, moved = 0, last_frame = 0;
    } subpixel_stats;
    /// The third game's backdrop row as the game draws it.
    struct BackdropRow {
        std::int32_t count = 0, first_x = 0, y = 0, period = 768;
        std::array<std::int32_t, 4> ids{};
    } backdrop_row;
    // The second game's sky and ground in a wide picture.
    std::array<PolygonCommand, 3> sky_tiles{};
    std::int32_t sky_tile_count = 0;
    struct GroundSample {
        std::int32_t weight = 0;
        std::uint16_t palette = 0, texel = 0, texture = 0;
        std::int32_t r = 0, g = 0, b = 0;
        std::int32_t umin = 0, umax = 0, vmin = 0, vmax = 0;
    };
    GroundSample ground_candidate, ground;
    std::uint8_t ground_valid = 0;
    std::int32_t ground_change_count = 0;
    /// Byte offset of each cleaned sky picture in texture RAM -> its content hash after cleaning.
    std::map<std::uint32_t, std::uint64_t> cleaned_pictures;
    std::uint64_t seam_generation = 0, seam_hash = 0;
    std::vector<std::uint8_t> sky_copy, sky_repaired;
    /// The second game's last narrow HUD item placed in a wide picture.
    polygon_rules::HudRowMemo hud_row_memo;
    /// Cached texel analyses by texture and texel box, current while their generation is
    /// texture_generation.
    struct CutoutEntry {
        std::uint64_t generation = 0;
        std::uint32_t first = 0, last = 0;
        std::uint8_t valid = 0;
    };
    struct BoardPictureEntry {
        std::uint64_t generation = 0;
        std::uint32_t result = 0;
    };
    std::unordered_map<std::uint64_t, CutoutEntry> cutout_cache;
    std::unordered_map<std::uint64_t, BoardPictureEntry> board_cache;
    // The third game's quads waiting for their corner depths (indices into quads_3d).
    struct PendingKey {
        std::uint32_t flags = 0, palette = 0, texture = 0;
    };
    struct PendingCorner {
        std::int16_t x = 0, y = 0;
        std::uint8_t u = 0, v = 0;
        float depth = 0;
        std::uint8_t state = 0;  ///< 0 none, 1 found, 2 extrapolated, 3 midpoint
        float sub_x = 0, sub_y = 0;
        std::uint8_t has_sub = 0;
    };
    /// Trivial: the list of them is sized without setting its elements.
    struct KnownPoint {
        std::int32_t x, y;
        float depth;
        float sub_x, sub_y;
        std::uint8_t has_sub;
    };
    std::vector<std::int32_t> pending_quads;
    PendingKey pending_key;
    std::vector<PendingCorner> pending_corners;
    std::vector<KnownPoint, board_detail::UnsetAllocator<KnownPoint>> known_points;
    /// known_points by position: the points of 16 x 16 cells in list order (known_next links
    /// them), a slot valid while its stamp is known_stamp.
    struct KnownSlot {
        std::int32_t first = -1, last = -1;
        std::uint32_t stamp = 0;
    };
    std::vector<KnownSlot> known_cells;
    std::vector<std::int32_t, board_detail::UnsetAllocator<std::int32_t>> known_next;
    std::uint32_t known_stamp = 0;

    // GPU path switches, set by the host from its settings.
    std::uint8_t car_depth = 0;
    std::uint8_t subpixel_log = 0;
    std::uint8_t scene_depth = 0;
    std::uint8_t perspective = 0;
    std::uint8_t distance_fade = 0;
    float fade_factor = 0.0f;
    std::uint8_t clean_cutouts = 0;
    std::uint8_t clean_sky = 0;
    /// Set while the ground pattern under the second game's sky is drawn.
    std::uint8_t ground_drawing = 0;
    std::int32_t shadow_mode = 0;  ///< 0 the board's dithered shadows, 1 modern, 2 off
    std::uint8_t texture_mipmaps = 0;
    std::uint8_t replacement_pending = 0;
    std::uint64_t draw_calls = 0;  ///< runs handed to the back end
    std::uint64_t quad_count = 0;  ///< quads flushed
    std::uint8_t is_twin = 0;      ///< the picture interpolation's twin board builds quads too
    double draw_ns_per_pixel = 0;  ///< second game's modelled drawing time (0: off)
    std::uint8_t second_run_active = 0;
    std::uint8_t cmos_protected = 0;
    double timer_rate = 10000000.0;
    std::array<std::uint64_t, 2> timer_start{};

    // Write tracking.
    std::uint64_t vram_read_count = 0;
    std::uint64_t vram_write_count = 0;
    std::uint64_t palette_write_count = 0;
    std::uint64_t texture_write_count = 0;
    std::array<std::uint32_t, 2> vram_writes{};
    std::int32_t dirty_palette_min = 0x7FFFFFFF, dirty_palette_max = -1;
    std::int32_t dirty_texture_min = 0x7FFFFFFF, dirty_texture_max = -1;
    std::array<std::int32_t, 2> dirty_vram_min{0x7FFFFFFF, 0x7FFFFFFF};
    std::array<std::int32_t, 2> dirty_vram_max{-1, -1};
    std::uint64_t texture_generation = 1;
    std::uint8_t deferring = 0;
    std::vector<std::uint8_t> written_marks;
    struct DeferredTextureWrite {
        std::uint32_t offset;
        std::uint16_t value;
    };
    std::vector<DeferredTextureWrite> deferred_texture_writes;

    // Devices.
    std::array<std::uint16_t, 12> crtc{};
    std::int32_t htotal = 666, vtotal = 432;
    std::int32_t visible_width = 512, visible_height = 400;
    double frame_rate = 57.928298089756424;
    std::int32_t irq_line = -1;
    std::int32_t scanline = 0;
    std::uint16_t page_control = 0;
    std::uint16_t control = 0;
    std::uint8_t adc_channel = 15, adc_value = 255, adc_pending = 0, adc_shift = 24;
    std::uint64_t adc_done_cycle = ~std::uint64_t(0);
    std::uint8_t wheel_reply = 0;
    std::int32_t wheel_latch = 0, wheel_address = 0;
    const char* wheel_reply_text = "";
    std::uint8_t wheel_reply_pos = 0, wheel_reply_len = 0;
    std::array<char, 450> wheel_command{};
    std::uint16_t wheel_command_len = 0;
    std::uint8_t motor = 0;
    std::array<std::uint8_t, 8> lamps{};
    std::uint8_t link_control = 0;
    std::uint16_t link_data = 0;
    std::uint64_t flip_count = 0;
    /// Catch-up slices that ended before the game's program reached its wait loop.
    std::uint64_t late_pictures = 0;
    /// Receives a line for every change of the page-control word when set (not owned).
    std::FILE* page_control_log = nullptr;
    /// Polygon statistics: on while set, lines into stats_file when it is open (not owned).
    std::uint8_t stats_enabled = 0;
    std::FILE* stats_file = nullptr;
    PolygonStats polygon_stats;

    struct ClockChip {
        std::uint16_t reply = 0;
        std::uint8_t state = 0;
        std::array<std::uint8_t, 16> out{};
        std::uint8_t out_pos = 0, out_len = 0;
        std::uint8_t address = 0;
        std::array<std::uint8_t, 7> setting{};
        std::uint8_t setting_count = 0;
        std::uint8_t setting_valid = 0;
        std::uint8_t data = 0;  ///< data byte being assembled from nibbles
        std::array<std::uint8_t, 256> memory{};
    } clock;

    // Sound callables as the devices call them.
    InplaceFunction<void(std::uint8_t)> sound_command;
    InplaceFunction<void(std::int32_t)> sound_reset;
    /// The host's sinks for the sound board's output.
    InplaceFunction<void(const std::int16_t*, std::int32_t, double)> audio_sink;
    InplaceFunction<void(bool)> audio_active_sink;
    /// Output of the sound board while it runs on its worker, delivered at frame end: kind -1 is
    /// `count` samples from pending_audio at `rate`, any other kind the output-active notice.
    struct SoundEvent {
        std::int32_t count;
        double rate;
        std::int32_t kind;
    };
    std::vector<std::int16_t> pending_audio;
    std::vector<SoundEvent> pending_sound_events;

    // Frame driver.
    std::uint64_t cycle_count = 0;
    std::int32_t slice_cycles = 0;
    double line_fraction = 0;
    std::int32_t cpu_mult = 4;
    std::uint8_t steady_ready = 0;
    std::uint32_t wait_pc = 0;
    std::uint32_t catchup_rate_word = 0, frame_ready_word = 0;
    std::uint32_t vblank_count_word = 0, picture_rate_word = 0;
    std::int32_t picture_rate_value = 0;
    std::uint32_t race_state_word = 0;
    std::uint32_t draw_distance_words = 0;
    std::uint64_t frame_budget = 0, budget_used = 0;
    std::int64_t picture_cycles = 0;
    std::int32_t frame_target = -1;
    std::int32_t frames_per_picture = 1;
    std::int32_t burst_frames = 0;
    std::uint8_t slice_stop = 0;
    std::int32_t slice_left = 0;
    std::int32_t steady_slice = 0;  ///< CPU cycles given to the running steady slice
    double catchup_budget_ms = 0;
    std::uint8_t cadence_on = 0;
    std::uint8_t cadence_found = 0;  ///< the first game's cadence routines were found
    double cpu_ms = 0, sound_ms = 0, video_ms = 0, frame_base_ms = 0;
    std::uint64_t sound_synced_cycle = 0;
    double sound_credit = 0;
    std::int32_t first_uncopied_row = 0;
    std::uint8_t picture_ready = 1;
    std::uint8_t present_needed = 1;
    std::uint64_t frame_count = 0;
    std::int32_t latched_page = 0;
    std::uint64_t last_latch_flip = 0;
    std::int32_t last_latch_page = -1;
    std::uint8_t drawn_on_display = 0;
    std::uint8_t replay_ended = 0;

    struct Statistics {
        std::uint64_t cpu_cycles = 0;
        std::uint64_t catchup_cycles = 0;
        std::uint64_t catchup_hits = 0;
        std::uint64_t catchup_misses = 0;
        std::uint64_t steady_frames = 0;
        std::uint64_t steady_unfinished = 0;
        std::uint64_t wait_skips = 0;
        std::uint64_t watchdog_resets = 0;
    } stats;

    // First game's frame state (read by the probes; its hooks set them).
    std::uint8_t race_object_seen = 0;
    std::uint8_t moveloop_seen = 0;
    std::uint8_t map_full_seen = 0;

    // Game support: what the hook set-ups find and the hooks record (hooks_*.cpp).
    std::uint8_t subpixel = 0;       ///< sub-pixel corners on (host setting)
    float hud_spread = 0;            ///< HUD placement factor of the settings (0: 4:3 centre)
    std::int32_t car_depth_log = 0;  ///< frames of OBJ lines still to log (second game)
    std::uint32_t vblank_var = 0;
    std::int32_t prc_sleep_addr = -1, exec_addr = -1, dispprcx_addr = -1;
    std::vector<std::uint32_t> sleep_return_sites;
    std::int32_t moveloop_addr = -1;
    std::int32_t draw_routine_entry = -1;
    std::array<std::int32_t, 4> draw_routine_returns{-1, -1, -1, -1};
    ProjectionLoops projection_loops{};
    RecentLoopRuns recent_loop_runs{};
    TweenState tween;
    std::uint32_t player_car_var = 0, group_table_var = 0, object_list_head_var = 0;
    /// First game: its special flag; second game: its wreck flag (read for CarState::wrecked).
    std::uint32_t special_flag_var = 0;
    std::array<std::uint32_t, 2> brava_fraction_routine{};
    std::int32_t fraction_site = -1;
    float fraction_x = 0;
    std::uint8_t skip_next_idle_check = 0;
    std::uint8_t wait_toggle = 0;
    std::uint8_t far_object_seen = 0;
    std::uint8_t tower_armed = 0;
    CarHit car_hit;
    std::array<std::uint32_t, 5> event_counters{};
    std::array<HitRingEntry, 8> hit_ring{};
    std::uint32_t hit_ring_next = 0;
    std::uint8_t hud_text_active = 0;
    float hud_text_shift = 0;
    std::array<HudTextEntry, 64> hud_texts{};
    std::uint32_t hud_text_next = 0;
    // Second game.
    struct SkySeries {
        std::uint32_t base_var = 0, step = 0, count = 0;
    } sky_series;
    std::array<std::uint32_t, 2> sky_rotation_vars{};
    std::uint32_t sky_points_var = 0;
    std::uint8_t schedule_done = 0;
    std::vector<SchedulePair> schedule_pairs;
    std::uint32_t zone_car_var = 0, zone_lookahead_var = 0, zone_events_var = 0, zone_next_var = 0,
                  zone_flags_var = 0;
    std::int32_t zone_enter = -1, zone_leave = -1;
    std::array<std::int32_t, 2> zone_window{-1, -1};
    std::int32_t zone_full = 0, zone_current = 0;
    // Third game.
    std::array<std::int32_t, 16> capture_sites{};
    std::array<std::uint8_t, 16> capture_modes{};
    std::vector<float> point_sub_x, point_sub_y;
    /// The points and slots of the object being captured, as the recording takes them.
    std::vector<float> capture_points;
    std::vector<std::int32_t> capture_slots;
    std::array<std::uint32_t, 2> krayle_rotated_range{};
    std::array<std::int32_t, 3> krayle_rotation_sites{-1, -1, -1};
    std::array<float, 2> krayle_rotated_fraction{};
    std::int32_t krayle_rotated_base = 0;
    std::array<double, 2> krayle_rotation{1.0, 0.0};
    std::array<float, 3> krayle_angles{}, krayle_rates{};
    std::int64_t krayle_last_reading = -1;
    BravaHookSites brava_sites{};
    TundelHookSites tundel_sites;
    KrayleHookSites krayle_sites;
    std::int32_t krayle_unchanged = 0;

    /// Area of a longer 1/z table that the previous reset's patches put beyond the program.
    std::size_t patched_range_first = 0, patched_range_words = 0;
    /// First game: entries of the longer 1/z table its patch built at 0x300000 (0 = none).
    std::size_t brava_long_table_entries = 0;

private:
    void install_pages();
    void crtc_write(std::uint32_t reg, std::uint32_t value);
    void adc_start(std::uint32_t value);
    std::uint32_t adc_read();
    void picture_hand_over();
    void convert_picture();
    void complete_conversion();
    void widen(std::int32_t& lo, std::int32_t& hi, std::int32_t v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    bool tundel_loading() const;
    void drain_sound_thread();
    void deliver_pending_audio();
    std::uint32_t mode_nibble() const { return ram_word(51445) & 0xF; }

    // The GPU path's steps.
    bool quads_waiting() const { return !quad_runs.empty(); }
    void backend_latch(int page, int rows);
    void backend_clear_margins(int page);
    void write_carz_lines(const QuadRun& run) const;
    std::uint32_t process_polygon();
    void write_wide_log();
    void record_long_table();
    void clear_hook_slots();
    void record_car_hit(std::uint32_t heading_address);
    /// Notes a hit of object o in the hit ring; false when o was hit less than 40 frames ago.
    bool note_object_hit(std::uint32_t o);
    void drain_transfers(const BravaHookSites& h);
    void dispatch_routine(const BravaHookSites& h);
    bool hold_far_object(const BravaHookSites& h);
    bool reorder_schedule(const TundelHookSites& h);
    /// Ends the running slice: the CPU comes back to the same address in its next slice.
    bool end_slice();
    /// word(a): program RAM, or fast RAM from 0x400000; 0 elsewhere.
    void take_snapshot();
    void close_snapshot(std::uint32_t pc);
    void open_loop_run(int loop);
    void on_loop_end(int loop);
    void on_loop_end_second_run();
    void move_loop_points(std::uint64_t run_index);
    /// Moves the run's normalised points back along the motion by 1 - x.
    void move_points_by(const LoopRun& run, const RigidMotion& motion);
    /// The scene's motion between the second run's snapshots, found once per thread and pair.
    const SceneMotionCache& find_scene_motion();
    void write_normalised_point(const LoopRun& run, std::int32_t i, const double p[3]);
    /// Copies the snapshot's pages that differ into the memories (keeping the words they
    /// replace when tween.keep_memory is set) and marks them written for the core.
    void load_snapshot_memory(const TweenSnapshot& a);
    /// Puts the memories back as they were before load_snapshot_memory kept them.
    void restore_kept_memory(const TweenSnapshot& a);
    /// The run on this thread: everything it changes is put back afterwards.
    bool second_run_here(const TweenSnapshot& a, const TweenSnapshot& b, float x);
    void compare_with_first_run(const TweenSnapshot& a);
    /// A word of main RAM, fast RAM or the on-chip block; elsewhere nothing.
    void write_game_word(std::uint32_t address, std::uint32_t value);
    /// The twin's picture for (a, x): false when none came within the bound (then `ok` stays).
    bool tween_picture_from_twin(const TweenSnapshot& a, float x, bool* ok);
    void write_tween_log();
    std::uint32_t game_word(std::uint32_t a) const;
    bool quad_z_krayle(const int* X, const int* Y, GpuQuad::Point* positions, float* depths) const;
    /// A word as the capture reads it: the third game's reciprocal table from 0x500000, else
    /// peek.
    std::uint32_t table_word(std::uint32_t address) const;
    double game_tms_float(std::uint32_t address) const;
    bool race_hud_shown() const;
    bool sky_series_known() const;
    /// The picture of the second game's sky series that a textured command draws: the
    /// series' base texture and the picture's number; false when it is none of them.
    bool sky_picture_index(const PolygonCommand& cmd, std::int32_t* base, std::int32_t* n) const;
    std::uint64_t picture_hash(std::uint32_t picture) const;
    /// Writes repaired texels: the quads built before see the old ones (flushed first), the
    /// back end uploads the rows again, the analyses run again.
    void write_texture_block(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
    /// The pending step of a third-game quad about to be appended to quads_3d.
    void note_pending(const PolygonCommand& cmd, const GpuQuad& q, int kind, bool two_d);
    /// Reads the points the third game left on chip into known_points and indexes them.
    void read_known_points();
    /// The first known point at (x, y) in list order, -1 when none.
    std::int32_t known_at(std::int32_t x, std::int32_t y);
    /// The first known point within `reach` of (x, y) in both axes, in list order, -1 when none.
    std::int32_t known_near(double x, double y, double reach);
    float game_float(std::uint32_t a) const { return float(tms_word_to_double(game_word(a))); }
    bool steady_slice_running() const { return pace_mode == 3 && steady_slice > 0; }

    bool load_program_roms(board_detail::ZipArchive& zip, const std::string& folder, std::int32_t r,
                           std::uint32_t offset, std::int32_t lane, bool is_main_zip,
                           const std::string& game_key, std::string* error);
};
