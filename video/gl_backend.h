#pragma once
// The OpenGL 4.5 back end. It draws the board's pages with the quad programs, latches them into
// the display picture and presents that in the window; every GL call is timed through the call
// timer. Without a window (tests, CI) it runs on a surfaceless context and draws its window
// picture into a framebuffer object of its own, which `read_window` returns.

#include "platform/gl_context.h"
#include "video/video_backend.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// Makes an OpenGL back end (no GL call until `init`).
std::unique_ptr<IVideoBackend> create_gl_backend();

class GlBackend final : public IVideoBackend {
public:
    GlBackend();
    ~GlBackend() override;
    GlBackend(const GlBackend&) = delete;
    GlBackend& operator=(const GlBackend&) = delete;

    // --- Seams for tests, set before `init` ---

    /// Replaces the context's lookup of GL functions.
    std::function<void*(const char* name)> gl_lookup;
    /// Replaces the window system's entry points (see platform::GlContext::Lookup).
    platform::GlContext::Lookup egl_lookup;
    /// The shader sources: the common header and the stages' bodies.
    struct Sources {
        const char* header;
        const char* quad_vert;
        const char* quad_frag;
        const char* edge_frag;
        const char* fullscreen_vert;
        const char* present_frag;
        const char* overlay_frag;
        const char* shadow_mask_frag;
        const char* blur_frag;
        const char* darken_frag;
    };
    Sources sources;

    // --- State for tests ---

    /// Keep a copy of what every `present` draws into the window, read before the swap.
    bool keep_window_picture = false;
    /// That copy: top row first, bytes R, G, B, A. False before the first kept present.
    bool read_window(std::vector<std::uint32_t>& pixels, int* width, int* height);
    /// The page's places (tests move the counter to reach the overflow).
    PagePlaces& places(int page) { return places_[page_slot(page, options_.interpolate)]; }
    bool page_narrow(int page) const { return page_narrow_[page_slot(page, options_.interpolate)]; }
    int shadow_mask_scale() const { return mask_scale(options_); }
    bool has_fence() const { return fence_ != nullptr; }
    int page_width() const { return options_.scale * (2 * options_.margin + 512); }
    int page_height() const { return options_.scale * 512; }

    // --- IVideoBackend ---

    const char* name() override { return "OpenGL 4.5"; }
    bool init(platform::Window* window, const VideoOptions& options, std::string* error) override;
    void shutdown() override;
    void resize(int width, int height) override;
    bool set_options(const VideoOptions& options, std::string* error) override;
    void upload_palette(const std::uint32_t* colours, int first, int last) override;
    bool create_replacement_arrays(int width, int height, int layers, bool bc7, int ref_width,
                                   int ref_height, int mip_levels) override;
    void upload_replacement_layer(int layer, const void* data) override;
    void upload_reference_layer(int layer, const void* rgba) override;
    void upload_texture_rows(const std::uint8_t* texture_ram, int first_row, int last_row) override;
    void set_overlay_offsets(int left, int centre, int right) override;
    void draw_overlay(int page, const std::uint16_t* overlay, int first_row, int last_row) override;
    void draw(int page, const GpuQuad* quads, int count) override;
    void draw_depth(int page, const GpuQuad* quads, int count, const GpuQuad* depth_quads,
                    int depth_count, bool keep_depth_writes, int places) override;
    void occlude(int page, const GpuQuad* quads, int count) override;
    void draw_unordered(int page, const GpuQuad* quads, int count) override;
    void draw_under(int page, const GpuQuad* masks, int mask_count, const GpuQuad* cutouts,
                    int cutout_count, const GpuQuad* quads, int count) override;
    void draw_shadows(int page, const GpuQuad* quads, int count) override;
    void latch(int page, int rows) override;
    void copy_page(int from, int to) override;
    void upload_overlay(const std::uint16_t* overlay) override;
    void present(int width, int rows) override;
    void clear_margins(int page) override;
    bool set_overlay_callback(std::function<void()>&& callback) override;
    void flush() override;
    void enable_gpu_timing(bool on) override;
    void set_debug_flags(int flags) override { debug_flags_ = flags; }
    double last_swap_ms() override { return last_swap_ms_; }
    double gpu_frame_ms() override { return last_gpu_frame_ms_; }
    double gpu_ms(int category) override;
    int presented_frames() override { return presented_; }
    void swap_times(double* start, double* end) override;
    bool pop_present_time(int* frame, double* ms) override;
    bool pop_gpu_frame(int* frame, double ms[6]) override;
    bool readback(std::vector<std::uint32_t>& pixels, int* width, int* height) override;
    bool lost(std::string* error) override;

private:
    friend class GpuQuery;

    static int mask_scale(const VideoOptions& o);
    bool load_functions();
    bool build_programs(std::string* error);
    unsigned compile_shader(unsigned type, const char* body, std::string* error);
    unsigned link_program(const char* vertex, const char* fragment, std::string* error);
    void create_resources();
    void create_texture(unsigned* name, unsigned format, int width, int height);
    void create_targets();
    void apply_filters();
    bool targets_complete();

    void bind_page(int slot);
    Params begin_page(int slot);
    void end_pass();
    void bind_quad_textures();
    void set_params(const Params& p);
    void draw_instanced(const GpuQuad* quads, int count);
    std::int32_t take_places(int slot, int n);
    void clear_depth_whole();
    void bind_window_framebuffer();
    void draw_batches(int slot, const GpuQuad* quads, int count);

    void begin_gpu_query(int category);
    void end_gpu_query();
    void poll_gpu_queries();

    int slot_of(int page) const { return page_slot(page, options_.interpolate); }
    int pages() const { return options_.interpolate ? 3 : 2; }
    int scissor_left(int slot) const;
    int drawn_rows() const;

    bool page_narrow_[3] = {false, false, false};
    bool display_narrow_ = false;
    int latched_rows_ = 512;
    PagePlaces places_[3];
    std::vector<GpuQuad> scratch_;

    struct ElapsedEntry {
        unsigned query = 0;
        std::uint8_t category = 0;
        int frame = 0;
    };
    static constexpr int kElapsedRing = 512;
    static constexpr int kStampRing = 64;
    ElapsedEntry elapsed_[kElapsedRing];
    int elapsed_head_ = 0, elapsed_tail_ = 0;
    int presented_ = 0;
    int frame_accumulated_ = 0;
    double accumulated_ms_[6] = {};
    double last_ms_[6] = {-1, -1, -1, -1, -1, -1};
    struct StampEntry {
        unsigned query = 0;
        int frame = 0;
    };
    StampEntry stamps_[kStampRing];
    int stamp_head_ = 0, stamp_tail_ = 0;
    std::int64_t gpu_base_ns_ = 0;
    double host_base_ms_ = 0.0;
    double swap_start_ms_ = 0.0, swap_end_ms_ = 0.0;
    struct PresentTime {
        int frame;
        double ms;
    };
    struct GpuFrame {
        int frame;
        double ms[6];
    };
    std::deque<PresentTime> present_times_;
    std::deque<GpuFrame> gpu_frames_;

    std::function<void()> overlay_callback_;
    int debug_flags_ = 0;
    void* fence_ = nullptr;
    bool gpu_timing_ = false;
    bool query_open_ = false;
    double last_swap_ms_ = -1.0;
    double last_gpu_frame_ms_ = -1.0;
    std::string lost_;  ///< why the pages could not be made again, "" while they exist

    int overlay_left_ = 0, overlay_centre_ = 0, overlay_right_ = 0;

    unsigned repl_array_ = 0, ref_array_ = 0;
    int repl_width_ = 0, repl_height_ = 0, ref_width_ = 0, ref_height_ = 0;
    int mip_levels_ = 1;
    bool bc7_ = false;

    platform::Window* window_ = nullptr;
    std::unique_ptr<platform::GlContext> context_;
    bool swap_interval_ok_ = false;

    VideoOptions options_;
    int client_width_ = 1, client_height_ = 1;

    unsigned prog_quad_ = 0, prog_occluder_ = 0, prog_late_ = 0, prog_present_ = 0,
             prog_overlay_ = 0, prog_mask_ = 0, prog_darken_ = 0, prog_blur_ = 0,
             prog_plain_ = 0;  ///< the quad program with PLAIN_QUADS
    unsigned mask_tex_ = 0, mask_fbo_ = 0, blur_tex_ = 0, blur_fbo_ = 0;
    int mask_width_ = 0, mask_height_ = 0;
    unsigned vao_empty_ = 0, vao_instances_ = 0, instance_buffer_ = 0, params_buffer_ = 0;
    unsigned texture_memory_ = 0, palette_tex_ = 0, overlay_tex_ = 0;
    unsigned page_color_[3] = {0, 0, 0}, page_depth_[3] = {0, 0, 0}, page_fbo_[3] = {0, 0, 0};
    unsigned display_tex_ = 0;
    // The window's framebuffer without a window.
    unsigned window_fbo_ = 0, window_tex_ = 0;
    int window_tex_width_ = 0, window_tex_height_ = 0;
    std::vector<std::uint32_t> window_picture_;
    int window_picture_width_ = 0, window_picture_height_ = 0;
};
