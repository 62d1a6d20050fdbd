#pragma once
// The video back ends: the abstract GPU renderer of the board's picture (IVideoBackend), the
// presentation options the host builds for it, and the page and place model every back end
// follows in the same way.
//
// The board's picture is drawn into off-screen pages of the board's own geometry (512 rows,
// 512 columns plus a margin on each side) at an integer scale; a finished page is latched into
// a display picture that `present` fits into the window. Drawing order, not geometry, decides
// what covers what: every quad gets a place, a number growing in drawing order that is written
// as depth, so large opaque quads written into depth first reject the earlier quads they cover.

#include "video/quad_records.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class Window;
}

/// What the host builds from its video settings for `init` and `set_options`; the back ends keep
/// a copy. The defaults are the values before any settings are applied.
struct VideoOptions {
    std::int32_t scale = 2;  ///< internal scale; the back ends clamp it to 1..16
    bool vsync = true;
    bool texture_filter = false;  ///< bilinear texel filtering in the quad program
    /// Arcade columns added on each side of the 512-column picture: 0 (4:3 or stretch), 86
    /// (16:9) or 192 (21:9).
    std::int32_t margin = 0;
    std::int32_t look = 0;  ///< 2 = picture tube
    float look_strength = 0.5f;
    bool smooth_output = true;  ///< linear filtering of pages and display picture
    bool integer_scale = false;
    bool keep_aspect = true;  ///< false when the aspect setting is "stretch"
    float aspect = 1.3333334f;
    float shadow_strength = 0.55f;
    float shadow_softness = 3.0f;  ///< blur radius in arcade pixels
    bool frame_ahead_limit = true;
    bool interpolate = false;  ///< keep a third page for pictures in between
};

/// The abstract GPU renderer. The host owns one through a unique pointer and deletes it through
/// this interface; after a successful `init` it calls `shutdown` first. Every operation runs on
/// the thread that called `init`. Page arguments follow the page index rule (`page_slot`);
/// counts of 0 or less draw nothing. Quads are read only during the call.
///
/// The operations are declared in the order of their slots.
class IVideoBackend {
public:
    virtual ~IVideoBackend() = default;

    /// "OpenGL 4.5" or "Vulkan": the window title, the logs and the call log show it.
    virtual const char* name() = 0;
    /// Stores the options (scale clamped to 1..16), makes the context or device and everything
    /// drawn with, and takes the window's client size. `window` null: no window (headless).
    /// False with an English message in `error` on any failure; the caller then deletes the
    /// object without `shutdown`.
    virtual bool init(platform::Window* window, const VideoOptions& options,
                      std::string* error) = 0;
    /// Releases the context or device and everything made on it.
    virtual void shutdown() = 0;
    /// The window's new client size (each side at least 1), used by the next `present`.
    virtual void resize(int width, int height) = 0;
    /// Stores new options; the page targets are rebuilt (black, places from 1) when the scale,
    /// the margin, the shadow-mask scale or `interpolate` changed. False with the reason in
    /// `error` (may be null) when that rebuild failed: the back end then keeps the new options
    /// but the previous page geometry (`keep_page_geometry`) and rebuilds its pages with that.
    /// When even those cannot be made again, `lost` reports it.
    virtual bool set_options(const VideoOptions& options, std::string* error) = 0;
    /// `colours` is the whole 32768-entry palette (0xAARRGGBB); the 256-entry rows holding
    /// entries first..last are uploaded whole.
    virtual void upload_palette(const std::uint32_t* colours, int first, int last) = 0;
    /// Replaces the replacement picture array and the reference colour array; true when the GPU
    /// reported no error.
    virtual bool create_replacement_arrays(int width, int height, int layers, bool bc7,
                                           int ref_width, int ref_height, int mip_levels) = 0;
    /// All levels of one layer one after another. Ignored while no array exists.
    virtual void upload_replacement_layer(int layer, const void* data) = 0;
    /// One layer of the reference colours (RGBA8). Ignored while no array exists.
    virtual void upload_reference_layer(int layer, const void* rgba) = 0;
    /// `texture_ram` is the board's whole texture memory (256 bytes a row); rows
    /// first_row..last_row are uploaded.
    virtual void upload_texture_rows(const std::uint8_t* texture_ram, int first_row,
                                     int last_row) = 0;
    /// Horizontal shifts (arcade pixels) of the overlay's left, middle and right thirds.
    virtual void set_overlay_offsets(int left, int centre, int right) = 0;
    /// Uploads overlay rows first_row..last_row of the whole 512 x 512 overlay, then draws the
    /// whole overlay over the page as nine shifted tiles.
    virtual void draw_overlay(int page, const std::uint16_t* overlay, int first_row,
                              int last_row) = 0;
    /// Draws the quads in order, at the places `occlude` reserved when the reservation holds
    /// `count`, else at new places (dropping the reservation).
    virtual void draw(int page, const GpuQuad* quads, int count) = 0;
    /// Draws a group ordered by its own depth planes: skips `places` reserved places, clears
    /// depth within the group's rectangle, writes `depth_quads` into depth, draws `quads`
    /// (writing depth only with `keep_depth_writes`) and clears that depth again.
    virtual void draw_depth(int page, const GpuQuad* quads, int count, const GpuQuad* depth_quads,
                            int depth_count, bool keep_depth_writes, int places) = 0;
    /// Reserves one new place per quad in order and writes the large opaque ones into depth.
    virtual void occlude(int page, const GpuQuad* quads, int count) = 0;
    /// Draws like `draw`, always at new places, leaving the reservation as it was.
    virtual void draw_unordered(int page, const GpuQuad* quads, int count) = 0;
    /// Draws `quads` only where `masks` cover the page and `cutouts` do not; nothing unless both
    /// `count` and `mask_count` are positive. Drops the reservation.
    virtual void draw_under(int page, const GpuQuad* masks, int mask_count, const GpuQuad* cutouts,
                            int cutout_count, const GpuQuad* quads, int count) = 0;
    /// Renders the quads' shapes into a shadow mask, blurs it and darkens the page under it.
    virtual void draw_shadows(int page, const GpuQuad* quads, int count) = 0;
    /// Copies rows 0..rows-1 (clamped to 1..512) of the page into the display picture.
    virtual void latch(int page, int rows) = 0;
    /// Copies a whole page's colour and narrow flag to another page.
    virtual void copy_page(int from, int to) = 0;
    /// Uploads the whole 512 x 512 overlay without drawing.
    virtual void upload_overlay(const std::uint16_t* overlay) = 0;
    /// Shows the display picture fitted into the window, runs the overlay callback, swaps and
    /// counts the present. `width` and `rows`: the board's visible size in arcade pixels.
    virtual void present(int width, int rows) = 0;
    /// Paints the page's left and right margins opaque black.
    virtual void clear_margins(int page) = 0;
    /// The request that the next pages be drawn and shown as their 4:3 centre.
    virtual void set_narrow(bool value) { narrow = value; }
    /// OpenGL takes the callable and returns true: it runs inside every `present` after the
    /// picture and before the swap. Vulkan destroys it and returns false.
    virtual bool set_overlay_callback(std::function<void()>&& callback) = 0;
    /// Submits pending work.
    virtual void flush() = 0;
    virtual void enable_gpu_timing(bool on) = 0;
    /// The "--gl-debug" flags.
    virtual void set_debug_flags(int flags) = 0;
    /// Duration of the last timed buffer swap in ms, -1 before the first.
    virtual double last_swap_ms() = 0;
    /// GPU time of the last completely measured frame in ms, -1 before the first.
    virtual double gpu_frame_ms() = 0;
    /// GPU time of one category (0..5) in the last measured frame; -1 for another index.
    virtual double gpu_ms(int category) = 0;
    /// Presents made while GPU timing was on.
    virtual int presented_frames() = 0;
    /// Host-clock times (ms) at which the last timed swap began and ended.
    virtual void swap_times(double* start, double* end) = 0;
    /// Removes the oldest record {frame, host ms at which the GPU finished its picture}.
    virtual bool pop_present_time(int* frame, double* ms) = 0;
    /// Removes the oldest record {frame, GPU ms per category}.
    virtual bool pop_gpu_frame(int* frame, double ms[6]) = 0;
    /// The display picture, W x H pixels, top row first, bytes R, G, B, A, no row padding.
    virtual bool readback(std::vector<std::uint32_t>& pixels, int* width, int* height) = 0;
    /// True once the back end can no longer show pictures (its device was lost, its swapchain
    /// or its pages could not be made again), with the failing call and its result in `error`
    /// (may be null). The host then ends the game.
    virtual bool lost(std::string* error) = 0;

    /// Written only by `set_narrow`; both back ends read it.
    bool narrow = false;
};

// ---------------------------------------------------------------------------------------------
// The page model, shared by every back end

/// GPU time categories, in the order of `gpu_ms`.
enum GpuCategory : int {
    kGpuPolygons = 0,
    kGpuShadows = 1,
    kGpuOverlay = 2,
    kGpuLatch = 3,
    kGpuPresent = 4,
    kGpuUpload = 5,
    kGpuCategories = 6,
};

/// The largest place; taking places past it clears the page's depth and restarts at 1.
inline constexpr std::int32_t kMaxPlace = 0x3FFFFF;
/// Instances per draw call at most.
inline constexpr int kQuadBatch = 8192;

/// Puts the page geometry of `previous` (scale, margin, shadow softness, which sets the mask
/// scale, and `interpolate`) into `options`, the rest staying: what a back end runs with after
/// a failed page rebuild.
inline void keep_page_geometry(VideoOptions* options, const VideoOptions& previous) {
    options->scale = previous.scale;
    options->margin = previous.margin;
    options->shadow_softness = previous.shadow_softness;
    options->interpolate = previous.interpolate;
}

/// The internal scale a back end uses: `scale` clamped to 1..16.
inline int clamp_scale(int scale) {
    return scale < 1 ? 1 : (scale > 16 ? 16 : scale);
}

/// The page a page argument selects: 2 only while a third page exists, else index AND 1.
inline int page_slot(int page, bool interpolate) {
    return (page == 2 && interpolate) ? 2 : (page & 1);
}

/// The places of one page: the run `occlude` reserved and `draw` has not consumed yet, and the
/// next free place. Both back ends keep one per page.
struct PagePlaces {
    std::int32_t cursor = 0;
    std::int32_t reserved = 0;
    std::int32_t counter = 1;

    /// Takes n new places and returns the first. When they would pass kMaxPlace the counter
    /// restarts at 1 and `*clear_depth` is set: the caller clears the page's whole depth.
    std::int32_t take(int n, bool* clear_depth);
    /// `occlude` of n > 0 quads: n new places, all reserved.
    std::int32_t occlude(int n, bool* clear_depth);
    /// `draw` of n > 0 quads: the reservation when it holds n, else n new places (dropping it).
    std::int32_t draw(int n, bool* clear_depth);
    /// `draw_depth`: skips `places` reserved places when the reservation holds that many.
    void skip(int places);
};

/// The shaders' uniform block (binding 3, std140): three vec4, filled anew for every pass.
struct Params {
    float pa[4];
    float pb[4];
    float pc[4];
};
static_assert(sizeof(Params) == 48);

/// 2^-21: one place in normalised depth coordinates.
inline constexpr float kPlaceStep = 4.76837158203125e-7f;

/// How a back end's clip z reaches window depth, so that a quad at place p lands at depth
/// p / 2^22 on both: OpenGL maps z -1..1 onto 0..1, Vulkan takes z 0..1 as it is.
struct DepthConvention {
    float place_step;    ///< clip z per place
    float place_offset;  ///< clip z of place 0
    float plane_scale;   ///< clip z per unit of a depth plane's value
};
inline constexpr DepthConvention kGlDepth{kPlaceStep, -1.0f, 2.0f};
/// 2^-22 (bits 0x34800000): one place on Vulkan.
inline constexpr DepthConvention kVkDepth{2.384185791015625e-7f, 0.0f, 1.0f};

/// `pa` of every quad pass: (texture_filter, page width in arcade pixels, finer than 1x, 0).
Params quad_pass_params(const VideoOptions& options);
/// `draw`, `draw_unordered`: the batch's first quad at `place` (drawn at place + 0.5).
Params draw_params(const VideoOptions& options, std::int32_t place,
                   const DepthConvention& depth = kGlDepth);
/// `occlude` and the cut-outs of `draw_under`: each quad at the place in its `edge` word.
Params occluder_params(const VideoOptions& options, const DepthConvention& depth = kGlDepth);
/// `draw_depth`, both lists: the quads' own depth planes.
Params depth_plane_params(const VideoOptions& options, const DepthConvention& depth = kGlDepth);
/// The masks of `draw_under`, all at place first + count + 2.
Params under_mask_params(const VideoOptions& options, std::int32_t first, int count,
                         const DepthConvention& depth = kGlDepth);
/// The quads of `draw_under`: the batch starting at quad `index` at place first + 1 + index.
Params under_quad_params(const VideoOptions& options, std::int32_t first, int index,
                         const DepthConvention& depth = kGlDepth);

/// Where `present` puts the display picture in a window of Cw x Ch pixels, and which part of
/// the display picture it shows.
struct WindowFit {
    float left = 0, top = 0, width = 0, height = 0;  ///< window pixels
    float u0 = 0, u1 = 1, v1 = 1;                    ///< display picture, top row at v 0
    bool narrow = false;                             ///< shown as the 4:3 centre
};

/// The window fit: `visible_width` and `rows` in arcade pixels, `narrow_request` the
/// interface's `narrow`, `display_narrow` the flag of the page last latched.
WindowFit fit_window(int client_width, int client_height, int visible_width, int rows,
                     const VideoOptions& options, bool narrow_request, bool display_narrow);
/// `present`'s Params for a fit: the rectangle in normalised device coordinates, the texture
/// rectangle, and the look. OpenGL's y grows up (the top row at 1 - 2 top / Ch); with `y_down`
/// (Vulkan) the top row lies at 2 top / Ch - 1.
Params present_params(const WindowFit& fit, int client_width, int client_height,
                      const VideoOptions& options, bool y_down = false);

/// The overlay tiles `draw_overlay` draws for rows first_row..last_row: the three row bands
/// clipped to those rows, each in its three shifted thirds (`offsets`: left, centre, right; the
/// middle band shifts all by the centre). Rows outside the range were uploaded earlier and their
/// bit 15 is stale: a pixel shows only in the upload after it was written, so they are not
/// drawn. Returns the number of tiles (at most 9) written into `tiles`.
int overlay_tiles(int first_row, int last_row, const int offsets[3], int margin, Params tiles[9]);

/// The shadow mask's scale: at most 2 when the blur is wide enough to hide it, else the scale.
int shadow_mask_scale(const VideoOptions& options);

/// The bounding box of quads' corners (empty: x0 > x1).
struct QuadBox {
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    void add(const GpuQuad* quads, int count);
};

/// The next batch of `draw`: from quads[0], at most `limit` quads that share bit 16 of
/// `texture` (blended or not) and whether they carry a texture replacement (`edge`). `*plain`:
/// none is blended or replaced, so with the texel filter off the plain quad program draws them.
int quad_batch(const GpuQuad* quads, int count, int limit, bool* blended, bool* plain);

/// A large opaque quad, written into depth by `occlude` so that earlier quads it covers fail:
/// not see-through (bit 13), not a blended shadow-like kind, and covering 4096 pixels or more.
bool is_occluder(const GpuQuad& quad);
/// `occlude`'s depth copies: the occluders among the quads, each with its place (first + its
/// index) in `edge`, replacing what `out` held.
void collect_occluders(const GpuQuad* quads, int count, std::int32_t first,
                       std::vector<GpuQuad>* out);

/// A rectangle of device pixels, x0..x1 and y0..y1 exclusive.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

/// The shadow passes' rectangles: the box grown by pad + 1 arcade pixels, times `factor`,
/// clamped to limit_w x limit_h.
PixelRect shadow_rect(const QuadBox& box, float pad, float factor, int limit_w, int limit_h);
/// The darkening's page rectangle `page` (page scale `scale`) narrowed to the pixels whose
/// centres map inside the blurred mask rectangle `blur` of a mask mask_w x mask_h at
/// `mask_scale`.
PixelRect narrow_to_blur(PixelRect page, const PixelRect& blur, int scale, int mask_scale,
                         int mask_w, int mask_h);
