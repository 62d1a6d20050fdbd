#pragma once
// A video back end for tests that draws nothing and keeps every call with its arguments, so a
// test can check what the board or the host asked for, and in which order.

#include "video/video_backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// One call as the back end received it.
struct VideoCall {
    std::string op;  ///< the operation's name, as declared in IVideoBackend
    /// Integer, bool and (for `present`, `resize`) size arguments in declaration order; pointers
    /// are not kept, counts are. Floats are not among the operations' arguments.
    std::vector<std::int64_t> args;
    /// Copies of the quad lists passed, in argument order (`draw_under`: masks, cutouts, quads;
    /// `draw_depth`: quads, depth quads).
    std::vector<std::vector<GpuQuad>> quads;
    /// Copies of uploaded data (with `RecordingBackend::keep_data`): the palette rows
    /// uploaded (256 entries each), the overlay rows given to `draw_overlay` (512 each) or the
    /// whole overlay of `upload_overlay`; texture rows and layers as bytes in `bytes`.
    std::vector<std::uint32_t> words;
    std::vector<std::uint8_t> bytes;
    VideoOptions options;  ///< `init` and `set_options`
};

class RecordingBackend final : public IVideoBackend {
public:
    RecordingBackend() = default;

    // --- What the test sets ---

    /// What `init` returns; `init_error` goes into its error text on failure.
    bool init_result = true;
    std::string init_error = "recording back end: init refused";
    /// Non-empty: `set_options` fails with this text and keeps the page geometry it had.
    std::string options_error;
    /// Non-empty: `lost` reports this text from the `lost_after_presents`-th present on.
    std::string lost_error;
    int lost_after_presents = 0;
    /// What `set_overlay_callback` returns (true: the callable is kept and run by `present`).
    bool accept_overlay_callback = true;
    /// What `create_replacement_arrays` returns.
    bool accept_replacement_arrays = true;
    /// Copy uploaded data into the calls (long runs can turn it off to save memory).
    bool keep_data = true;
    /// Keep the calls at all; `counts` are kept either way.
    bool keep_calls = true;
    /// The picture `readback` returns; empty: opaque black of the page size.
    std::vector<std::uint32_t> readback_pixels;
    /// Run before every call is recorded (its name as argument), e.g. to advance a manual clock.
    std::function<void(const char*)> on_call;

    // --- What the test reads ---

    std::vector<VideoCall> calls;
    VideoOptions options;  ///< the last options of `init` or `set_options`
    int window_width = 0, window_height = 0;
    bool initialised = false;
    bool shut_down = false;
    int presents = 0;
    std::function<void()> overlay_callback;

    /// The operations' names in call order.
    std::vector<std::string> ops() const;
    /// The operations' names in call order, leaving out those in `skip`.
    std::vector<std::string> ops_without(const std::vector<std::string>& skip) const;
    /// How often an operation was called (counted even without keep_calls).
    std::size_t count(std::string_view op) const;
    /// The calls of one operation.
    std::vector<const VideoCall*> calls_of(std::string_view op) const;
    /// One line per call: the name and its integer arguments, "op a b c".
    std::string trace() const;
    /// Forgets the recorded calls and counts.
    void clear();

    /// Page width and height in pixels at the current options.
    int page_width() const;
    int page_height() const;

    // --- IVideoBackend ---

    const char* name() override { return "Recording"; }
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
    void set_narrow(bool value) override;
    bool set_overlay_callback(std::function<void()>&& callback) override;
    void flush() override;
    void enable_gpu_timing(bool on) override;
    void set_debug_flags(int flags) override;
    double last_swap_ms() override;
    double gpu_frame_ms() override;
    double gpu_ms(int category) override;
    int presented_frames() override;
    void swap_times(double* start, double* end) override;
    bool pop_present_time(int* frame, double* ms) override;
    bool pop_gpu_frame(int* frame, double ms[6]) override;
    bool readback(std::vector<std::uint32_t>& pixels, int* width, int* height) override;
    bool lost(std::string* error) override;

private:
    VideoCall* record(const char* op, std::initializer_list<std::int64_t> args);
    void add_quads(VideoCall* call, const GpuQuad* quads, int count);

    std::vector<std::pair<std::string, std::size_t>> counts_;
};
