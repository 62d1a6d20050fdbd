// The polygon command processor: the queue behind the polygon register, the trigger that turns
// the queued words into one command, the second game's fixed corrections, the drawing-time
// model, the WIDE statistics and the routing to the GPU path or the CPU rasterizer.

#include "board/video/board_video.h"

#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// The 2D routine begins by storing the repeat-block registers RS and RE to direct addresses.
constexpr std::uint32_t kStoreRs = 0x15390000;
constexpr std::uint32_t kStoreRe = 0x153A0000;
constexpr int k2dScanWords = 95;

}  // namespace

BoardVideo::BoardVideo(const VideoMemory& memory) : memory_(memory) {}

// Looks in the one-entry memo, then the map, then scans program RAM; only the third game skips all
// three for a plain range test.
bool BoardVideo::is_2d_polygon(std::uint32_t pc) {
    if (is_krayle) return krayle_2d_routine.contains(pc);
    if (pc == last_2d_pc_) return last_2d_;
    last_2d_pc_ = pc;
    if (auto it = pc_2d_cache_.find(pc); it != pc_2d_cache_.end()) return last_2d_ = it->second;
    bool found = false;
    if (memory_.ram && pc < memory_.ram_words) {
        // i <= pc stops the scan at address 0, and at + 1 never exceeds pc, which is below
        // ram_words, so both reads stay inside the array.
        for (std::uint32_t i = 1; i <= k2dScanWords && i <= pc; ++i) {
            const std::uint32_t at = pc - i;
            if ((memory_.ram[at] & 0xFFFF0000u) == kStoreRs &&
                (memory_.ram[at + 1] & 0xFFFF0000u) == kStoreRe) {
                found = true;
                break;
            }
        }
    }
    pc_2d_cache_.emplace(pc, found);
    return last_2d_ = found;
}

// Takes the area by the shoelace formula from corners clamped to the screen; fabs makes the
// winding irrelevant, and a line counts as one pixel. A 100 x 50 rectangle at 20 ns per pixel is
// 5000 pixels, or 2500 cycles at 25 MHz.
void BoardVideo::model_draw_time(const PolygonCommand& cmd, std::uint64_t now) {
    double px[4], py[4];
    for (int k = 0; k < 4; ++k) {
        px[k] = std::clamp(cmd.x(k), 0, 512);
        py[k] = std::clamp(cmd.y(k), 0, 400);
    }
    double twice = 0.0;
    for (int k = 0; k < 4; ++k) {
        const int n = (k + 1) & 3;
        twice += px[k] * py[n] - px[n] * py[k];
    }
    const double area = std::max(std::fabs(twice) / 2.0, 1.0);
    const double cycles = area * draw_ns_per_pixel * 25000000.0 * 1e-9 + 0.5;
    // A setting far out of range saturates instead of overflowing the conversion.
    const std::uint64_t count =
        cycles >= 1.8e19 ? ~std::uint64_t(0) >> 1 : static_cast<std::uint64_t>(cycles);
    // Drawing queues behind what is still in progress: busy until 1000 with now at 400, 2500 more
    // cycles end at 3500.
    draw_busy_until_ = std::max(draw_busy_until_, now) + count;
}

void BoardVideo::count_wide(const PolygonCommand& cmd, const TriggerState& state) {
    WideCounters& w = wide_counters;
    ++w.quads;
    if (is_tundel && sky_routine.contains(state.pc)) {
        ++w.bd;
        sky_frame = state.frame_count;
    }
    int min_x = cmd.x(0), max_x = min_x, min_y = cmd.y(0), max_y = min_y;
    for (int k = 1; k < 4; ++k) {
        min_x = std::min(min_x, cmd.x(k));
        max_x = std::max(max_x, cmd.x(k));
        min_y = std::min(min_y, cmd.y(k));
        max_y = std::max(max_y, cmd.y(k));
    }
    // Full means the bounding box covers the whole 512 x 400 screen; big below asks only for its
    // size, wherever it lies, and is counted for 2D polygons alone.
    const bool full = min_x <= 0 && max_x >= 511 && min_y <= 0 && max_y >= 399;
    if (full) ++(cmd.textured() ? w.full_tex : w.full_flat);
    const bool big = max_x - min_x >= 400 && max_y - min_y >= 300;
    if (is_2d_polygon(state.pc)) {
        ++w.d2;
        if (full) ++w.d2_full;
        if (big) ++w.d2_big;
    } else {
        ++w.d3;
    }
}

// Works on a copy of the queue, so the repairs below never reach the stored words that a later
// command may reuse. A dropped command still empties the queue.
std::uint32_t BoardVideo::trigger(const TriggerState& state) {
    const double started_ms = state.second_run_active ? platform::clock_ms() : 0.0;

    PolygonCommand cmd;
    cmd.words = queue_;
    cmd.page = static_cast<std::uint8_t>((state.page_control >> 2) & 1);
    std::array<std::uint16_t, 16>& w = cmd.words;

    bool drop = false;
    if (is_tundel) {
        // Two fixed repairs of one 0x900/0xA00 strip on rows 360..372.
        if (w[0] == 0x900 && w[1] == 0xA00 && w[3] == 360 && w[5] == 360 && w[7] == 372 &&
            w[9] == 372) {
            // These are the raw unsigned words: a corner at x = -20 reads as 65516 and so passes
            // the 0x101 test.
            const int x0 = w[2], x1 = w[4];
            if (x0 >= 0x101 && x1 >= 0x101 && std::abs(x1 - x0) >= 500) {
                drop = true;
            } else if (w[10] == 0x00D7 && w[11] == 0x00E0 && x1 - x0 == 9) {
                // Moves the x of all four corners: a strip from 100 to 109 lands on 303 to 312.
                for (int k = 0; k < 4; ++k)
                    w[2 + 2 * k] = static_cast<std::uint16_t>(w[2 + 2 * k] + 203);
            }
        }
        if (!drop && draw_ns_per_pixel > 0) model_draw_time(cmd, state.current_cycle);
        if (!drop && sky_repair) sky_repair(cmd);
    }

    if (!drop) {
        // Both statistics run before the GPU path's own drop, so a backdrop left out there is
        // counted here but not in polygons_processed.
        if (count_polygon_shapes) count_polygon_shapes(cmd);
        if (wide_log_from != kWideLogOff && state.frame_count >= wide_log_from)
            count_wide(cmd, state);
    }

    if (!drop && state.gpu_path) {
        const bool first_game = !is_tundel && !is_krayle;
        // Matches a textured, opaque polygon without shadow whose u runs from 0 to 255 across the
        // corners. Only one wider than 400 pixels is dropped, so 400 stays and 401 goes.
        if (first_game && hud_margin != 0 && (w[0] & 0x2F00) == 0x100 && cmd.u(0) == 0 &&
            w[11] == 0x0000 && w[12] == 0x00FF && cmd.u(3) == 0xFF) {
            int min_x = cmd.x(0), max_x = min_x;
            for (int k = 1; k < 4; ++k) {
                min_x = std::min(min_x, cmd.x(k));
                max_x = std::max(max_x, cmd.x(k));
            }
            // A full-width backdrop drawn for 4:3 would cover the wide picture's margins.
            if (max_x - min_x > 400) drop = true;
        }
        if (!drop) {
            if (is_tundel && sky_routine.contains(state.pc)) sky_frame = state.frame_count;
            if (gpu_add_quad) gpu_add_quad(cmd);
            // Cleared after the quad is added, so one polygon's corrections cannot shift the next.
            poly_offset = {};
            corner_offsets = {};
        }
    } else if (!drop) {
        if (software_texture_quad && cmd.textured() && !cmd.flat()) software_texture_quad(cmd);
        if (is_tundel && software_sky && sky_routine.contains(state.pc)) software_sky(cmd);
        const PixelTrace trace{trace_x, trace_y, state.frame_count};
        raster_polygon(cmd, memory_, state.clip, trace_x >= 0 ? &trace : nullptr);
    }

    if (!drop) ++polygons_processed;
    queue_count_ = 0;
    if (state.second_run_active) feed_ms += platform::clock_ms() - started_ms;
    return 0;
}
