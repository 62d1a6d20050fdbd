#pragma once
// The board video: the polygon command processor behind the board's polygon queue, the CPU
// reference rasterizer that draws commands into video RAM, and the PNG reader and writer.
//
// The board owns every memory array; this library works on a view of them (VideoMemory) so it
// never depends on the board itself. The board forwards the queue's register accesses here:
// a write of word address 0x600000 to BoardVideo::queue_write, a read of 0x980083 to
// BoardVideo::trigger.

#include "cpu/callable.h"
#include "video/quad_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Polygon commands

/// One polygon as the game queued it: sixteen 16-bit words in queue order and the page drawn.
/// Word 0 flags, 1 palette base, 2..9 the corners (x, y) as signed 16-bit pixels, 10..13 the
/// corners' texture coordinates (low byte u, high byte v), 14 the texture base row, 15 unused.
struct PolygonCommand {
    static constexpr int kFlags = 0;
    static constexpr int kPalette = 1;
    static constexpr int kCorners = 2;
    static constexpr int kUv = 10;
    static constexpr int kTexture = 14;

    /// Flags: bits 8-9 == 01 select a texture.
    static constexpr std::uint16_t kTextureSelectMask = 0x300;
    static constexpr std::uint16_t kTextured = 0x100;
    /// Flags: bits 10-11, the drawing mode.
    static constexpr std::uint16_t kModeBits = 0xC00;
    static constexpr std::uint16_t kModeOpaque = 0x000;  ///< every texel drawn
    static constexpr std::uint16_t kModeFlat = 0x400;    ///< one colour, no texture
    static constexpr std::uint16_t kModeCutout = 0x800;  ///< texel 0 is see-through
    /// The shape of the non-zero texels in one colour.
    static constexpr std::uint16_t kModeMask = 0xC00;
    /// Flags: bit 13, the board's checkerboard shadow.
    static constexpr std::uint16_t kShadow = 0x2000;

    std::array<std::uint16_t, 16> words{};
    /// The video page drawn into (0 or 1).
    std::uint8_t page = 0;

    std::uint16_t flags() const { return words[kFlags]; }
    std::uint16_t palette() const { return words[kPalette]; }
    std::uint16_t texture() const { return words[kTexture]; }
    int x(int k) const { return static_cast<std::int16_t>(words[kCorners + 2 * k]); }
    int y(int k) const { return static_cast<std::int16_t>(words[kCorners + 2 * k + 1]); }
    int u(int k) const { return words[kUv + k] & 0xFF; }
    int v(int k) const { return words[kUv + k] >> 8; }
    void set_corner(int k, int x, int y) {
        words[kCorners + 2 * k] = static_cast<std::uint16_t>(x);
        words[kCorners + 2 * k + 1] = static_cast<std::uint16_t>(y);
    }
    void set_uv(int k, int u, int v) {
        words[kUv + k] = static_cast<std::uint16_t>((u & 0xFF) | ((v & 0xFF) << 8));
    }
    bool textured() const { return (flags() & kTextureSelectMask) == kTextured; }
    bool flat() const { return (flags() & kModeBits) == kModeFlat; }
};

// ---------------------------------------------------------------------------------------------
// Views of the board's memories

/// Video RAM geometry: two pages of 512 x 512 16-bit colour indices.
inline constexpr int kVramPitch = 512;
inline constexpr std::size_t kVramPageEntries = 512 * 512;
inline constexpr std::size_t kVramEntries = 2 * kVramPageEntries;
/// Texture RAM: 16384 rows of 256 one-byte texels.
inline constexpr std::size_t kTextureBytes = 0x400000;
inline constexpr std::size_t kPaletteEntries = 0x8000;
/// Program RAM (word addresses 0x000000-0x01FFFF).
inline constexpr std::size_t kProgramRamWords = 0x20000;

/// Pointers into the board's arrays with their element counts. The board owns them and keeps
/// them in place for as long as the view is in use.
struct VideoMemory {
    std::uint16_t* vram = nullptr;  ///< kVramEntries colour indices, rows of 512
    std::size_t vram_entries = 0;
    const std::uint8_t* texture_ram = nullptr;  ///< texel bytes, 256 a row
    std::size_t texture_bytes = 0;
    const std::uint32_t* palette_rgb = nullptr;  ///< 0x00RRGGBB per palette entry
    std::size_t palette_entries = 0;
    const std::uint32_t* ram = nullptr;  ///< program RAM, read by the 2D test
    std::size_t ram_words = 0;
};

// ---------------------------------------------------------------------------------------------
// CPU reference rasterizer

/// The clip rectangle: columns 0..width-1 and rows 0..height-1 of the page (at most 512 each).
struct RasterClip {
    int width = 512;
    int height = 400;
};

/// A pixel whose drawing is described on the standard error stream (x < 0: none).
struct PixelTrace {
    int x = -1;
    int y = -1;
    std::uint64_t frame = 0;
};

/// The fill rule's nudges of a command's corners: each corner moves by 0.001 along x when the
/// first non-degenerate edge leaving it (corner k to k + 1, in order) goes down, and along y
/// when it goes left. These are the right and bottom points, which the board leaves out when a
/// pixel centre lies exactly on them. All zero when the four corners are equal. The CPU
/// rasterizer and the GPU quads both use it.
void fill_rule_nudge(const PolygonCommand& cmd, float dx[4], float dy[4]);

/// Draws one command into its video page as the board's polygon hardware does: pixel centres at
/// corner + 0.5, rows and spans rounded with .5 rounding down and clipped to `clip`, shadows on
/// a checkerboard. Each corner is nudged by 0.001 along x when the first edge leaving it goes
/// down and along y when it goes left, which makes the right and bottom corners of a quad given
/// clockwise on screen inclusive (an anticlockwise quad covers less; a quad one pixel wide or
/// high is a line and covers nothing). Texels come from memory.texture_ram; addresses past its
/// end read 0. `trace` may be null.
void raster_polygon(const PolygonCommand& cmd, const VideoMemory& memory, RasterClip clip,
                    const PixelTrace* trace = nullptr);

// ---------------------------------------------------------------------------------------------
// Polygon command processor

/// The per-frame WIDE statistics; the frame driver prints and clears them.
struct WideCounters {
    std::int32_t quads = 0;
    std::int32_t d3 = 0;  ///< 3D-scene polygons
    std::int32_t d2 = 0;  ///< 2D polygons
    std::int32_t bd = 0;  ///< the second game's sky backdrop polygons
    std::int32_t full_flat = 0;
    std::int32_t full_tex = 0;
    std::int32_t d2_full = 0;
    std::int32_t d2_big = 0;
};

/// A code range [first, end) of the game's program (0, 0: not known).
struct CodeRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    bool contains(std::uint32_t pc) const { return pc >= first && pc < end; }
    bool known() const { return end > first; }
};

/// What the board knows at the moment of a trigger read.
struct TriggerState {
    std::uint32_t pc = 0;             ///< the main CPU's program counter
    std::uint16_t page_control = 0;   ///< bit 2: the page being drawn
    RasterClip clip;                  ///< the visible width and height
    std::uint64_t current_cycle = 0;  ///< board cycles at 25 MHz, including the running slice
    std::uint64_t frame_count = 0;
    /// A video back end is attached, or this board is the picture interpolation's twin:
    /// commands go to gpu_add_quad instead of the CPU rasterizer.
    bool gpu_path = false;
    /// The picture interpolation is running the game's drawing routine a second time.
    bool second_run_active = false;
};

/// The board's polygon queue and its command processor.
class BoardVideo final {
public:
    static constexpr int kQueueWords = 16;
    /// wide_log_from value that keeps the WIDE statistics off.
    static constexpr std::uint64_t kWideLogOff = ~std::uint64_t(0);

    explicit BoardVideo(const VideoMemory& memory = {});
    BoardVideo(const BoardVideo&) = delete;
    BoardVideo& operator=(const BoardVideo&) = delete;

    /// Points the processor at the board's arrays.
    void set_memory(const VideoMemory& memory) { memory_ = memory; }
    const VideoMemory& memory() const { return memory_; }

    /// A write of the polygon queue register: the low 16 bits are queued while fewer than
    /// sixteen words wait; later words are dropped.
    void queue_write(std::uint32_t value) {
        if (queue_count_ < kQueueWords) queue_[queue_count_++] = static_cast<std::uint16_t>(value);
    }
    /// A read of the trigger register: processes the queued command (words the game did not
    /// rewrite keep their previous values) and returns the value the read yields (0).
    std::uint32_t trigger(const TriggerState& state);
    /// Empties the queue (board reset). The stored words stay, as on the hardware.
    void reset_queue() { queue_count_ = 0; }

    /// True when the code at `pc` is the game's 2D drawing routine (HUD, texts, pictures laid
    /// over the scene): the third game by its recorded routine, the others by the repeat-block
    /// set-up that starts that routine within 95 words before `pc`. Answers are cached per PC.
    bool is_2d_polygon(std::uint32_t pc);

    // Game and options, set by the board.
    bool is_tundel = false;  ///< the second game is loaded
    bool is_krayle = false;  ///< the third game is loaded
    /// The third game's 2D routine, recorded by its hooks.
    CodeRange krayle_2d_routine;
    /// The second game's sky routine, recorded by its hooks.
    CodeRange sky_routine;
    /// Extra board pixels on each side of a wide picture (0: 4:3).
    std::int32_t hud_margin = 0;
    /// The second game's modelled drawing time per pixel (0: off), from the host's setting.
    double draw_ns_per_pixel = 0.0;
    /// First frame of the WIDE statistics (kWideLogOff: off).
    std::uint64_t wide_log_from = kWideLogOff;
    /// The pixel the rasterizer traces (x < 0: none).
    int trace_x = -1;
    int trace_y = -1;

    // Seams for the later parts of the board video. An empty callable does nothing.
    /// Takes a command on the GPU path: the board's per-game corrections and its GpuQuads.
    InplaceFunction<void(const PolygonCommand&)> gpu_add_quad;
    /// The second game's sky repairs in texture RAM, for each of its commands on both paths.
    InplaceFunction<void(const PolygonCommand&)> sky_repair;
    /// The second game's sky commands on the software path (the series' texture export).
    InplaceFunction<void(const PolygonCommand&)> software_sky;
    /// Sees every textured, non-flat command on the software path while a texture export or a
    /// texture pack is active (the board sets it only then).
    InplaceFunction<void(const PolygonCommand&)> software_texture_quad;
    /// Polygon statistics, when they are on.
    InplaceFunction<void(const PolygonCommand&)> count_polygon_shapes;

    /// Per-polygon offsets that the game-specific corrections fill on the GPU path; zero
    /// outside the handling of one polygon.
    struct Offset {
        float dx = 0.0f;
        float dy = 0.0f;
    };
    Offset poly_offset;
    std::array<Offset, 4> corner_offsets{};

    // State read by the board.
    /// The board cycle until which the second game's status register reports drawing as busy.
    std::uint64_t draw_busy_until() const { return draw_busy_until_; }
    /// Commands processed since the frame driver last cleared the count.
    std::uint64_t polygons_processed = 0;
    /// Milliseconds spent here during the picture interpolation's second runs.
    double feed_ms = 0.0;
    WideCounters wide_counters;
    /// The last frame in which the second game drew its sky backdrop.
    std::uint64_t sky_frame = 0;

    int queue_count() const { return queue_count_; }
    const std::array<std::uint16_t, kQueueWords>& queue() const { return queue_; }

private:
    void model_draw_time(const PolygonCommand& cmd, std::uint64_t now);
    void count_wide(const PolygonCommand& cmd, const TriggerState& state);

    VideoMemory memory_;
    std::array<std::uint16_t, kQueueWords> queue_{};
    int queue_count_ = 0;
    std::uint64_t draw_busy_until_ = 0;
    std::unordered_map<std::uint32_t, bool> pc_2d_cache_;
    /// The last address asked and its answer: a routine draws many polygons from one address.
    /// An address has 24 bits, so the start value is never asked.
    std::uint32_t last_2d_pc_ = 0xFFFFFFFF;
    bool last_2d_ = false;
};

// ---------------------------------------------------------------------------------------------
// PNG files

/// The largest width and height decode_png accepts.
inline constexpr int kPngMaxSide = 16384;

/// Decodes an 8-bit, non-interlaced PNG (grey, RGB, palette, grey + alpha or RGBA) held in
/// memory into RGBA bytes, rows top to bottom. On failure returns false and sets `error` (when
/// not null) to one of: "file too small", "not a PNG", "truncated chunk", "bad size",
/// "only 8 bit PNGs are supported", "interlaced PNGs are not supported",
/// "unsupported colour type", "inflate failed", "short image data", "bad filter".
/// Width and height may hold the values read when it fails.
bool decode_png(const std::uint8_t* data, std::size_t size, int* width, int* height,
                std::vector<std::uint8_t>* rgba, std::string* error);

/// Encodes width x height pixels (rows top to bottom) as a PNG in memory: RGBA with 4 channels,
/// RGB with 3. On failure returns false and sets `error` (when not null) to one of: "bad size"
/// (a side outside 1..kPngMaxSide), "no pixels", "bad channel count", "out of memory",
/// "compression failed".
bool encode_png(int width, int height, const std::uint8_t* rgba, std::vector<std::uint8_t>* png,
                std::string* error = nullptr, int channels = 4);

/// Writes width x height RGBA pixels as a PNG file at `path`. True only when the file opened
/// and every byte was written; a file written only in part stays where it is. On failure
/// `error` (when not null) holds encode_png's reason, "cannot create the file" or
/// "cannot write the file".
bool write_png(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string* error = nullptr);
