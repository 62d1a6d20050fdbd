/*
 * Stands in for a video backend that draws nothing: drawing and control calls are noted down, and
 * results come from fields that a test can set. Nearly every method goes through record, which
 * counts the operation and, while keep_calls is on, returns an entry to be filled with quads,
 * options or copied data. Bulk uploads are copied only when keep_data is on as well. Tests then
 * read the log back as names, counts, entries or text. Some calls also change state that later
 * ones use: options set the page size for readback, and presents decide when lost reports a
 * failure.
 */
#include "tests/kit/video/recording_backend.h"

#include <algorithm>
#include <cstdio>

// Returns null when keep_calls is off, so callers must test the result before adding to it. The
// count goes up either way, which lets long runs check totals without storing entries.
VideoCall* RecordingBackend::record(const char* op, std::initializer_list<std::int64_t> args) {
    // Runs before the operation is counted or stored, so a callback that asks for count(op) gets
    // the total without this call.
    if (on_call) on_call(op);
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [&](const auto& entry) { return entry.first == op; });
    if (it == counts_.end()) {
        counts_.emplace_back(op, 1);
    } else {
        ++it->second;
    }
    if (!keep_calls) return nullptr;
    VideoCall& call = calls.emplace_back();
    call.op = op;
    call.args.assign(args.begin(), args.end());
    return &call;
}

// Appends one list per invocation, even when quads is null or count is zero. The position of a
// list in the entry therefore shows which argument it came from.
void RecordingBackend::add_quads(VideoCall* call, const GpuQuad* quads, int count) {
    if (!call) return;
    auto& list = call->quads.emplace_back();
    if (quads && count > 0) list.assign(quads, quads + count);
}

std::vector<std::string> RecordingBackend::ops() const {
    return ops_without({});
}

std::vector<std::string> RecordingBackend::ops_without(const std::vector<std::string>& skip) const {
    std::vector<std::string> out;
    for (const VideoCall& call : calls) {
        if (std::find(skip.begin(), skip.end(), call.op) == skip.end()) out.push_back(call.op);
    }
    return out;
}

std::size_t RecordingBackend::count(std::string_view op) const {
    for (const auto& entry : counts_) {
        if (entry.first == op) return entry.second;
    }
    return 0;
}

// The pointers lead into calls itself, so they dangle once clear has run.
std::vector<const VideoCall*> RecordingBackend::calls_of(std::string_view op) const {
    std::vector<const VideoCall*> out;
    for (const VideoCall& call : calls) {
        if (call.op == op) out.push_back(&call);
    }
    return out;
}

// Writes one line per entry, the name and then its integer arguments: latch(1, 240) gives "latch 1
// 240". Quads, options and copied data are left out, so two equal traces can still differ in
// those.
std::string RecordingBackend::trace() const {
    std::string out;
    for (const VideoCall& call : calls) {
        out += call.op;
        for (std::int64_t a : call.args) {
            out += ' ';
            out += std::to_string(a);
        }
        out += "\n";
    }
    return out;
}

// Empties only the log and the counts. The presents counter, the options and the installed
// callback stay, so lost still takes earlier frames into account.
void RecordingBackend::clear() {
    calls.clear();
    counts_.clear();
}

// The margin is added on both sides before scaling: a margin of 64 at an effective scale of 2
// gives 2 * (128 + 512) = 1280. The height has no margin.
int RecordingBackend::page_width() const {
    return clamp_scale(options.scale) * (2 * options.margin + 512);
}
int RecordingBackend::page_height() const {
    return clamp_scale(options.scale) * 512;
}

bool RecordingBackend::init(platform::Window* /*window*/, const VideoOptions& opts,
                            std::string* error) {
    VideoCall* call = record("init", {});
    // The entry keeps the options as the caller passed them, while the options field gets the
    // clamped scale, so a test can see both.
    if (call) call->options = opts;
    options = opts;
    options.scale = clamp_scale(opts.scale);
    // A refused init has already stored the options but leaves initialised untouched.
    if (!init_result) {
        if (error) *error = init_error;
        return false;
    }
    initialised = true;
    return true;
}

void RecordingBackend::shutdown() {
    record("shutdown", {});
    shut_down = true;
}

void RecordingBackend::resize(int width, int height) {
    record("resize", {width, height});
    // The entry holds the raw sizes, but the window fields never go below 1: resize(0, 480) stores
    // 1 by 480.
    window_width = std::max(width, 1);
    window_height = std::max(height, 1);
}

bool RecordingBackend::set_options(const VideoOptions& opts, std::string* error) {
    VideoCall* call = record("set_options", {});
    if (call) call->options = opts;
    // Copied before options is overwritten, because the failure path hands the old values to
    // keep_page_geometry.
    const VideoOptions previous = options;
    options = opts;
    options.scale = clamp_scale(opts.scale);
    if (options_error.empty()) return true;
    keep_page_geometry(&options, previous);
    if (error) *error = options_error;
    return false;
}

// Leaves no entry in the log and no count, unlike the other backend calls. With
// lost_after_presents at 3 and an error text set, it is false after two presents and true from the
// third on.
bool RecordingBackend::lost(std::string* error) {
    if (lost_error.empty() || presents < lost_after_presents) return false;
    if (error) *error = lost_error;
    return true;
}

void RecordingBackend::upload_palette(const std::uint32_t* colours, int first, int last) {
    VideoCall* call = record("upload_palette", {first, last});
    if (!call || !keep_data || !colours) return;
    // Copies whole rows of 256 colours, with colours pointing at the start of the table and not at
    // first. For first 300 and last 520 the rows are 1 to 2, so entries 256 to 767 are kept. The
    // arguments in the entry stay unclamped.
    int row0 = std::clamp(first >> 8, 0, 127), row1 = std::clamp(last >> 8, 0, 127);
    if (row1 >= row0) call->words.assign(colours + row0 * 256, colours + (row1 + 1) * 256);
}

bool RecordingBackend::create_replacement_arrays(int width, int height, int layers, bool bc7,
                                                 int ref_width, int ref_height, int mip_levels) {
    record("create_replacement_arrays",
           {width, height, layers, bc7 ? 1 : 0, ref_width, ref_height, mip_levels});
    return accept_replacement_arrays;
}

void RecordingBackend::upload_replacement_layer(int layer, const void* /*data*/) {
    record("upload_replacement_layer", {layer});
}

void RecordingBackend::upload_reference_layer(int layer, const void* /*rgba*/) {
    record("upload_reference_layer", {layer});
}

void RecordingBackend::upload_texture_rows(const std::uint8_t* texture_ram, int first_row,
                                           int last_row) {
    VideoCall* call = record("upload_texture_rows", {first_row, last_row});
    if (!call || !keep_data || !texture_ram) return;
    // Both row numbers are inclusive and a row is 256 bytes, so rows 2 to 3 copy bytes 512 to
    // 1023. A reversed range copies nothing.
    int row0 = std::clamp(first_row, 0, 16383), row1 = std::clamp(last_row, 0, 16383);
    if (row1 >= row0) call->bytes.assign(texture_ram + row0 * 256, texture_ram + (row1 + 1) * 256);
}

void RecordingBackend::set_overlay_offsets(int left, int centre, int right) {
    record("set_overlay_offsets", {left, centre, right});
}

void RecordingBackend::draw_overlay(int page, const std::uint16_t* overlay, int first_row,
                                    int last_row) {
    VideoCall* call = record("draw_overlay", {page, first_row, last_row});
    if (!call || !keep_data || !overlay) return;
    // Rows are 512 values wide here, and the 16-bit values land in words, the same field that
    // palette uploads use.
    int row0 = std::clamp(first_row, 0, 511), row1 = std::clamp(last_row, 0, 511);
    if (row1 >= row0) call->words.assign(overlay + row0 * 512, overlay + (row1 + 1) * 512);
}

void RecordingBackend::draw(int page, const GpuQuad* quads, int count) {
    add_quads(record("draw", {page, count}), quads, count);
}

void RecordingBackend::draw_depth(int page, const GpuQuad* quads, int count,
                                  const GpuQuad* depth_quads, int depth_count,
                                  bool keep_depth_writes, int places) {
    VideoCall* call =
        record("draw_depth", {page, count, depth_count, keep_depth_writes ? 1 : 0, places});
    // List 0 holds the drawn quads and list 1 the depth quads.
    add_quads(call, quads, count);
    add_quads(call, depth_quads, depth_count);
}

void RecordingBackend::occlude(int page, const GpuQuad* quads, int count) {
    add_quads(record("occlude", {page, count}), quads, count);
}

void RecordingBackend::draw_unordered(int page, const GpuQuad* quads, int count) {
    add_quads(record("draw_unordered", {page, count}), quads, count);
}

void RecordingBackend::draw_under(int page, const GpuQuad* masks, int mask_count,
                                  const GpuQuad* cutouts, int cutout_count, const GpuQuad* quads,
                                  int count) {
    VideoCall* call = record("draw_under", {page, mask_count, cutout_count, count});
    // The lists follow the parameter order: 0 masks, 1 cutouts, 2 quads.
    add_quads(call, masks, mask_count);
    add_quads(call, cutouts, cutout_count);
    add_quads(call, quads, count);
}

void RecordingBackend::draw_shadows(int page, const GpuQuad* quads, int count) {
    add_quads(record("draw_shadows", {page, count}), quads, count);
}

void RecordingBackend::latch(int page, int rows) {
    record("latch", {page, rows});
}

void RecordingBackend::copy_page(int from, int to) {
    record("copy_page", {from, to});
}

void RecordingBackend::upload_overlay(const std::uint16_t* overlay) {
    VideoCall* call = record("upload_overlay", {});
    if (call && keep_data && overlay) call->words.assign(overlay, overlay + 512 * 512);
}

void RecordingBackend::present(int width, int rows) {
    record("present", {width, rows});
    // Counted before the callback runs, so the callback already sees this frame in presents, and
    // whatever it records comes after the present entry.
    ++presents;
    if (overlay_callback) overlay_callback();
}

void RecordingBackend::clear_margins(int page) {
    record("clear_margins", {page});
}

void RecordingBackend::set_narrow(bool value) {
    record("set_narrow", {value ? 1 : 0});
    narrow = value;
}

bool RecordingBackend::set_overlay_callback(std::function<void()>&& callback) {
    record("set_overlay_callback", {});
    if (!accept_overlay_callback) {
        // Moving into a local destroys the refused callback on return, releasing what it captured.
        // Without this the caller's object would go on holding it, since an rvalue reference alone
        // moves nothing.
        std::function<void()> dropped = std::move(callback);
        return false;
    }
    overlay_callback = std::move(callback);
    return true;
}

void RecordingBackend::flush() {
    record("flush", {});
}

void RecordingBackend::enable_gpu_timing(bool on) {
    record("enable_gpu_timing", {on ? 1 : 0});
}

void RecordingBackend::set_debug_flags(int flags) {
    record("set_debug_flags", {flags});
}

double RecordingBackend::last_swap_ms() {
    record("last_swap_ms", {});
    return -1.0;
}

double RecordingBackend::gpu_frame_ms() {
    record("gpu_frame_ms", {});
    return -1.0;
}

double RecordingBackend::gpu_ms(int category) {
    record("gpu_ms", {category});
    return -1.0;
}

// Stays 0 however many frames were presented; the real total is in presents.
int RecordingBackend::presented_frames() {
    record("presented_frames", {});
    return 0;
}

void RecordingBackend::swap_times(double* start, double* end) {
    record("swap_times", {});
    if (start) *start = 0.0;
    if (end) *end = 0.0;
}

// Leaves both outputs unwritten, and the false result ends a loop that pops until nothing is left.
bool RecordingBackend::pop_present_time(int* /*frame*/, double* /*ms*/) {
    record("pop_present_time", {});
    return false;
}

bool RecordingBackend::pop_gpu_frame(int* /*frame*/, double* /*ms*/) {
    record("pop_gpu_frame", {});
    return false;
}

bool RecordingBackend::readback(std::vector<std::uint32_t>& pixels, int* width, int* height) {
    record("readback", {});
    int w = page_width(), h = page_height();
    // The prepared image is used only if it has exactly one value per page pixel at the current
    // options; at scale 1 with no margin that is 512 * 512 = 262144. Otherwise, as after a scale
    // change, a uniform fill of the right size is returned. Widening w first keeps the product out
    // of int arithmetic.
    if (readback_pixels.size() == std::size_t(w) * h) {
        pixels = readback_pixels;
    } else {
        pixels.assign(std::size_t(w) * h, 0xFF000000u);
    }
    if (width) *width = w;
    if (height) *height = h;
    return true;
}
