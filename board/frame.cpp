// The frame driver: scanlines, CPU slices, the video interrupt, ADC completions, the sound
// board's share of time, the picture hand-over at the visible height and the software picture.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>

namespace {

/// Adds the milliseconds between construction and destruction to a total.
class ScopeTimer {
public:
    explicit ScopeTimer(double* total) : total_(total), start_(platform::clock_ms()) {}
    ~ScopeTimer() { *total_ += platform::clock_ms() - start_; }
    // A copy would add the same span to the total a second time when it went out of scope.
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

private:
    double* total_;
    double start_;
};

// The largest 64-bit value marks that no conversion is pending. The code tests for it by name
// before it subtracts cycle_count or completes a conversion because the frame's budget is spent;
// without that test it would complete one that was not started.
constexpr std::uint64_t kNoConversion = ~std::uint64_t(0);

/// In-between 1 of a flip the game made in the slice just run, drawn as soon as the CPU is out
/// of its write of the page-control word, where its second run can run on this thread. The
/// quads the game queued since come first, so the lists are empty as at the flip.
void draw_waiting_between(ZarnUnit& u) {
    if (!u.pictures.between_waiting) return;
    u.flush_quads();
    ScopeTimer timer(&u.video_ms);
    u.pictures.draw_waiting_between();
}

}  // namespace

void ZarnUnit::complete_conversion() {
    // The pending time is cleared before adc_convert_done runs, so a new completion time set
    // during that call is kept.
    adc_done_cycle = kNoConversion;
    adc_convert_done();
}

bool ZarnUnit::run_frame() {
    // An instruction the core could not run resets the unit and is counted as a watchdog reset.
    // The frame then carries on from the reset state.
    if (cpu->unimplemented_reported) {
        cpu->unimplemented_reported = 0;
        ++stats.watchdog_resets;
        reset();
    }
    if (car_depth_log > 0) --car_depth_log;
    if (comm.role()) comm.poll();
    if (is_tundel && zone_full > 0) update_tundel_zones();
    if (is_tundel && hud_margin != 0) {
        settle_ground();
        // The mode sits in the word before the state word. The ground stays valid only in mode 4
        // with bit 0x200 of the zone flags clear; a state address of 0 counts as mode 0 and drops
        // it.
        const std::uint32_t state = tundel_state_word();
        const std::uint32_t mode = state ? ram_word(state - 1) : 0;
        if (mode != 4 || (zone_flags_var != 0 && (ram_word(zone_flags_var) & 0x200)))
            ground_valid = 0;
    }
    // This runs before anything of the new frame is drawn, so the counters still belong to earlier
    // frames, and the log prints frame_count - 1.
    if (wide_log_from < frame_count) write_wide_log();

    // CPU time less video time at the start of the frame. catch_up subtracts it to see how much
    // CPU time this frame has already used.
    frame_base_ms = cpu_ms - video_ms;
    video.polygons_processed = 0;
    update_speed_factor();

    if (!is_tundel && !is_krayle) {
        race_object_seen = 0;
        const std::uint32_t mode = mode_nibble();
        if (draw_distance_words) {
            if (mode != 3) moveloop_seen = 0;
            // The factor is 1.0 in mode 3 until moveloop_seen is set, and otherwise the option as
            // a percentage, so 150 gives 1.5.
            double f = (mode == 3 && !moveloop_seen) ? 1.0 : options.draw_distance / 100.0;
            write_word(draw_distance_words, activity_distance(f, 75000));
            write_word(draw_distance_words + 1, activity_distance(f, 80000));
        }
        if (mode == 4 || mode == 2 || mode == 1) map_full_seen = 0;
        if (hud_margin != 0 && mode == 3) {
            // A race object (kind 1153..1156) in either object list marks the race picture.
            for (std::uint32_t head : {64u, 65u}) {
                if (race_object_seen) break;
                // Two reads are needed: the word at 64 or 65 holds the address of a pointer, and
                // that pointer leads to the first object.
                std::uint32_t object = read_word(read_word(head));
                // Links are followed only inside these two address ranges, so a stray value ends
                // the walk instead of being read through.
                auto in_memory = [](std::uint32_t a) {
                    return a < 0x20000 || (a >= 0x400000 && a < 0x440000);
                };
                // The cap of 3000 objects ends the walk even if the links form a ring.
                for (int n = 0; n < 3000 && object != 0 && in_memory(object); ++n) {
                    std::uint32_t kind = read_word(object + 15);
                    if (kind >= 1153 && kind <= 1156) {
                        race_object_seen = 1;
                        break;
                    }
                    object = read_word(object);
                }
            }
        }
    }

    // K is the board cycles in a frame and L those in a scanline. At 50 frames a second and 400
    // lines, K is 500000 and L is 1250.
    const double K = 2.5e7 / frame_rate;
    const double L = K / vtotal;
    scanline = 0;
    picture_ready = 0;
    first_uncopied_row = 0;
    // Read once, so a change of pace_mode during the frame cannot mix the two ways of sharing out
    // time.
    const bool steady = pace_mode == 3 && steady_ready;

    while (scanline < vtotal) {
        if (scanline == visible_height) picture_hand_over();
        const std::int32_t I = irq_line;
        const bool outside = I < 0 || I >= vtotal;
        if (steady) {
            // Steady pacing does the whole frame's CPU work here in one go. The other lines only
            // move the board's clock and the sound along.
            if (scanline == I || (scanline == 0 && outside)) {
                if (!outside) {
                    cpu->set_irq_line(0, 1);
                    run_steady(2);
                    cpu->set_irq_line(0, 0);
                }
                frame_budget = static_cast<std::uint64_t>(K);
                // cpu_mult counts in quarters, so 4 is normal speed. With K at 500000 and cpu_mult
                // at 8, N is 1000000 CPU cycles.
                const std::int64_t N = static_cast<std::int64_t>(K) * cpu_mult / 4;
                bool stopped = run_steady(burst_frames > 0 ? N * 8 : N);
                // If the game reached its wait while a conversion was pending, the conversion is
                // finished at once and the CPU gets another N cycles. Eight rounds at most, so a
                // program that keeps starting conversions cannot hold up the frame.
                for (int i = 0; i < 8 && stopped && adc_done_cycle != kNoConversion; ++i) {
                    complete_conversion();
                    stopped = run_steady(N);
                }
                ++stats.steady_frames;
                if (!stopped) ++stats.steady_unfinished;
                if (burst_frames > 0) --burst_frames;
            }
            // The part of a cycle left over is carried to the next line. With L at 1250.4 the
            // first two lines get 1250 cycles and the third gets 1251.
            const double line = L + line_fraction;
            const std::int32_t e = static_cast<std::int32_t>(line);
            line_fraction = line - e;
            // run_steady has already put budget_used cycles on cycle_count, so the lines pay them
            // back before moving the clock. With e at 1250 and budget_used at 1000, only 250 are
            // added and budget_used drops to 0.
            const std::uint64_t u = std::min<std::uint64_t>(std::uint64_t(e), budget_used);
            cycle_count += std::uint64_t(e) - u;
            budget_used -= u;
            sync_sound();
        } else {
            if (scanline == I) {
                // Catching up comes before the interrupt is raised, so a picture that is nearly
                // done can be finished before the game sees the new vblank.
                catch_up();
                cpu->set_irq_line(0, 1);
                slice_cycles = 2;
                run_slice(2);
                cycle_count += 2;
                slice_cycles = 0;
                cpu->set_irq_line(0, 0);
                // The two cycles run with the interrupt raised come out of this line's share, so
                // the frame does not grow longer.
                line_fraction -= 2;
            }
            const double line = L + line_fraction;
            std::int32_t e = static_cast<std::int32_t>(line);
            line_fraction = line - e;
            while (e > 0) {
                // A conversion already due is completed first; otherwise the slice worked out
                // below would have no length left.
                if (adc_done_cycle != kNoConversion && adc_done_cycle <= cycle_count) {
                    complete_conversion();
                    continue;
                }
                // The slice is cut to end where the conversion does. With 1250 cycles to go and
                // the conversion due in 100, the CPU runs 100, the conversion completes, and the
                // remaining 1150 follow.
                std::int32_t slice = e;
                if (adc_done_cycle != kNoConversion &&
                    adc_done_cycle - cycle_count < std::uint64_t(e))
                    slice = static_cast<std::int32_t>(adc_done_cycle - cycle_count);
                slice_cycles = slice;
                std::int32_t c = run_slice(slice);
                if (c <= 0) c = slice;  // a slice always moves time on
                e -= c;
                cycle_count += std::uint64_t(c);
                slice_cycles = 0;
                if (adc_done_cycle != kNoConversion && cycle_count >= adc_done_cycle)
                    complete_conversion();
            }
        }
        ++scanline;
    }

    ++frame_count;
    deliver_audio();
    if (!backend) convert_picture();
    return picture_ready != 0;
}

void ZarnUnit::write_wide_log() {
    std::uint32_t mode, flags;
    const std::uint32_t state = is_tundel ? tundel_state_word() : 0;
    if (state) {
        mode = ram_word(state - 1);
        flags = ram_word(state);
    } else {
        // Here one word holds both values: 0x123 logs mode 3 and flags 12.
        const std::uint32_t word = ram_word(51445);
        mode = word & 0xF;
        flags = word >> 4;
    }
    WideCounters& w = video.wide_counters;
    std::fprintf(stderr,
                 "WIDE f%llu mode %X flags %X bd_age %lld shown %d quads %d 3d %d 2d %d bd %d "
                 "full_flat %d full_tex %d 2d_full %d 2d_big %d\n",
                 static_cast<unsigned long long>(frame_count - 1), mode, flags,
                 static_cast<long long>(frame_count - video.sky_frame), in_race() ? 1 : 0, w.quads,
                 w.d3, w.d2, w.bd, w.full_flat, w.full_tex, w.d2_full, w.d2_big);
    // Cleared so that the next log line counts only what is drawn from here on.
    w = {};
}

void ZarnUnit::picture_hand_over() {
    if (backend && !fast_boot) {
        ScopeTimer timer(&video_ms);
        latched_page = page_control & 1;
        flush_quads();
        upload_changes();
        const int displayed = page_control & 1;
        // A new present is asked for only if there was a flip, the page changed, something was
        // drawn on the displayed page or the CPU wrote to it.
        if (flip_count != last_latch_flip || latched_page != last_latch_page || drawn_on_display ||
            vram_writes[displayed] != 0)
            present_needed = 1;
        last_latch_flip = flip_count;
        last_latch_page = latched_page;
        drawn_on_display = 0;
        if (hud_margin != 0) {
            for (int page = 0; page < 2; ++page) {
                if (vram_writes[page] > 102400) {
                    backend_clear_margins(page);
                    if (pictures.options.interpolate) interp_record_margins(page);
                }
            }
        }
        // The counts are cleared only after the present test and the margin test have both used
        // them.
        vram_writes = {0, 0};
        // The latch: an in-between of page 2 when one is due, else the displayed page, and the
        // preparation and first in-between of the picture being drawn a vblank ahead.
        if (pictures.latch_at_visible_height(displayed, (page_control >> 2) & 1, frame_count,
                                             visible_height))
            present_needed = 1;
    }
    if (is_tundel && !deferred_texture_writes.empty() && !tundel_loading()) {
        deferring = 0;
        apply_deferred_texture_writes();
    }
    if (textures.active()) {
        textures.count_frame();
        if (textures.export_armed())
            textures.dump_pass(texture_ram.data(), palette_rgb.data(), false);
    }
    if (!backend) {
        // Rows copied earlier in the frame are kept as they were; only the rest is taken from the
        // page now shown. Setting first_uncopied_row to the visible height then marks the picture
        // as complete.
        if (first_uncopied_row < visible_height) {
            copy_rows(std::max(first_uncopied_row, 0), visible_height - 1, page_control & 1);
            picture_ready = 1;
        }
        first_uncopied_row = visible_height;
    }
}

// Copies the rows first to last, both included, after limiting them to the 512-row buffer. A range
// that ends up empty copies nothing but still sets picture_ready.
void ZarnUnit::copy_rows(std::int32_t first, std::int32_t last, std::int32_t page) {
    first = std::max(first, 0);
    last = std::min({last, visible_height - 1, 511});
    const std::int32_t width = std::clamp(visible_width, 0, 512);
    // A page is 0x40000 words, which is 512 rows of 512.
    const std::uint16_t* source = vram.data() + std::size_t(page & 1) * 0x40000;
    for (std::int32_t row = first; row <= last; ++row) {
        const std::uint16_t* from = source + std::size_t(row) * 512;
        std::uint16_t* to = picture_indices.data() + std::size_t(row) * 512;
        // The top bit is dropped, leaving an index that fits the 32768 palette entries
        // convert_picture looks up.
        for (std::int32_t x = 0; x < width; ++x) to[x] = from[x] & 0x7FFF;
    }
    picture_ready = 1;
}

void ZarnUnit::convert_picture() {
    // The indices stay in their own buffer, so rows that no copy reached this frame show the
    // colours of their last copy instead of being converted twice.
    const std::int32_t rows = std::clamp(visible_height, 0, 512);
    const std::int32_t width = std::clamp(visible_width, 0, 512);
    for (std::int32_t row = 0; row < rows; ++row) {
        const std::uint16_t* from = picture_indices.data() + std::size_t(row) * 512;
        std::uint32_t* to = frame_buffer.data() + std::size_t(row) * 512;
        // Colours come from the palette as it stands at this call, after the last scanline, and
        // not as it was when the row was copied.
        for (std::int32_t x = 0; x < width; ++x) to[x] = palette_rgb[from[x] & 0x7FFF];
    }
}

// Takes and returns board cycles, while the core runs a scaled number. The caller moves
// cycle_count on by the returned value.
std::int32_t ZarnUnit::run_slice(std::int32_t n) {
    ScopeTimer timer(&cpu_ms);
    if (cpu_slow > 1) {
        // A slowed CPU runs a fraction of the slice, at least one cycle, but the full slice is
        // reported as passed: with cpu_slow at 4, 1250 board cycles run 312.
        std::int32_t r = cpu->execute(std::max(n / cpu_slow, 1));
        draw_waiting_between(*this);
        stats.cpu_cycles += std::uint64_t(std::max(r, 0));
        sync_sound();
        return n;
    }
    std::int32_t r = cpu->execute(static_cast<std::int32_t>(std::int64_t(n) * cpu_mult / 4));
    draw_waiting_between(*this);
    stats.cpu_cycles += std::uint64_t(std::max(r, 0));
    sync_sound();
    // Executed cycles are scaled back to board cycles, so 2500 at cpu_mult 8 return 1250. A slice
    // that ends early is charged up to one board cycle per executed cycle: 1000 return 1000, not
    // 500. This also keeps a very short run from rounding down to 0.
    return std::max(static_cast<std::int32_t>(std::int64_t(r) * 4 / cpu_mult), std::min(r, n));
}

// Runs up to n CPU cycles in chunks and returns true if idle_check stopped the run because the
// game is waiting for its next picture.
bool ZarnUnit::run_steady(std::int64_t n) {
    slice_cycles = 0;
    slice_stop = 0;
    if (n < 1) return false;
    while (!slice_stop) {
        // Chunks are shorter while a conversion is pending, because its completion is only checked
        // between chunks.
        std::int64_t limit = burst_frames > 0 ? n : adc_done_cycle != kNoConversion ? 1000 : 5000;
        steady_slice = static_cast<std::int32_t>(std::min<std::int64_t>({n, limit, 0x7FFFFFFF}));
        slice_left = 0;
        std::int32_t executed;
        {
            ScopeTimer timer(&cpu_ms);
            executed = cpu->execute(steady_slice);
        }
        // idle_check drops the rest of a slice by zeroing m_icount and saves what it dropped in
        // slice_left. If 3200 of 5000 cycles were dropped and the core reports 5000, only 1800
        // really ran.
        const std::int64_t ran = std::int64_t(executed) - slice_left;
        steady_slice = 0;
        draw_waiting_between(*this);
        stats.cpu_cycles += std::uint64_t(std::max<std::int64_t>(ran, 0));
        picture_cycles += ran;
        // At least one cycle is taken off, so the loop ends even if the core reports no progress.
        n -= std::max<std::int64_t>(ran, 1);
        // Leaving here skips the clock below, so burst cycles are not charged to budget_used and
        // the scanlines move cycle_count by their full share.
        if (cpu->unimplemented_reported || burst_frames > 0) break;
        std::uint64_t board =
            std::uint64_t(std::max<std::int64_t>(ran, 0)) * 4 / std::uint64_t(cpu_mult);
        const std::uint64_t left = frame_budget > budget_used ? frame_budget - budget_used : 0;
        // The clock may not go past this frame's budget, however many CPU cycles the run is
        // allowed.
        board = std::min(board, left);
        cycle_count += board;
        budget_used += board;
        // Once the budget is spent cycle_count stands still, so a pending conversion would not
        // come due in this run; it is completed at that point instead.
        if (adc_done_cycle != kNoConversion &&
            (cycle_count >= adc_done_cycle || budget_used >= frame_budget))
            complete_conversion();
        sync_sound();
        if (n <= 0) break;
    }
    return slice_stop != 0;
}

// Decides whether the game may leave its wait for the next picture. True means that the slice was
// ended or the program counter was moved past the wait; false lets the CPU go on as it is.
bool ZarnUnit::idle_check() {
    const std::int32_t want = picture_rate_word
                                  ? static_cast<std::int32_t>(ram_word(picture_rate_word))
                                  : picture_rate_value;
    const std::int32_t have = static_cast<std::int32_t>(ram_word(vblank_count_word));
    // Cycles the running steady slice has executed so far (none outside a steady slice).
    const std::int64_t in_slice =
        steady_slice > 0 ? std::int64_t(steady_slice) - std::max(cpu->m_icount, 0) : 0;
    const std::int64_t ran = picture_cycles + in_slice;
    // -1 means no target has been chosen for this picture. It is chosen once and kept over
    // repeated checks until the picture is released.
    if (frame_target == -1) {
        std::int32_t target;
        if (want >= 1 && want <= 4) {
            target = want;
        } else {
            // Without a usable rate the target follows the work done: 1200000 cycles at 500000 a
            // frame give 2 frames, with 12 as the limit.
            const std::int64_t per_frame =
                std::int64_t(static_cast<int>(2.5e7 / frame_rate)) * cpu_mult / 4;
            target = static_cast<std::int32_t>(
                std::min<std::int64_t>(per_frame ? ran / per_frame : 0, 12));
        }
        frames_per_picture = 1;
        if (!is_tundel && !is_krayle && cadence_on && cadence_found && want >= 1 && want <= 4 &&
            mode_nibble() == 4) {
            // A target of 0 lets the picture go without waiting for a vblank count, and a
            // frames_per_picture above 1 makes the release below skip the wait loop.
            target = 0;
            frames_per_picture = want + 1;
        }
        frame_target = target;
    }
    if (have < frame_target) {
        slice_stop = 1;
        // The remaining cycles must be saved before m_icount is zeroed, since run_steady needs
        // them to work out what really ran.
        slice_left = std::max(cpu->m_icount, 0);
        cpu->m_icount = 0;
        return true;
    }
    // run_steady will later add the whole slice, including the part before this point. Starting at
    // minus that part leaves only the new picture's cycles: -1800 plus a slice of 5000 gives 3200.
    picture_cycles = -in_slice;
    frame_target = -1;
    burst_frames = 120;
    if (frames_per_picture > 1) {
        ++stats.wait_skips;
        // The wait loop covers wait_pc to wait_pc + 2, so this is the first address after it.
        cpu->m_pc = wait_pc + 3;
        return true;
    }
    return false;
}

// Gives a late picture extra CPU cycles just before the interrupt. They are not added to
// cycle_count, so the board's time stands still meanwhile.
void ZarnUnit::catch_up() {
    if (pace_mode <= 0 || !catchup_rate_word || !frame_ready_word || !wait_pc) return;
    const std::uint32_t target = ram_word(catchup_rate_word);
    if (target < 1 || target > 4) return;
    const std::uint32_t elapsed = ram_word(catchup_rate_word - 1);
    if (ram_word(frame_ready_word) != 0) return;
    auto in_wait_loop = [&] { return cpu->m_pc >= wait_pc && cpu->m_pc <= wait_pc + 2; };
    if (in_wait_loop()) return;
    // Pace mode 2 catches up at each interrupt; other modes do so only once the picture has used
    // its allotted frames.
    if (!(elapsed >= target || pace_mode == 2)) return;

    ScopeTimer timer(&cpu_ms);
    std::int64_t n = std::int64_t(static_cast<int>(2.5e7 / frame_rate)) * (pace_mode == 2 ? 8 : 4);
    const double cpu_so_far = cpu_ms - video_ms - frame_base_ms;
    const double clock_then = platform::clock_ms();
    const double video_then = video_ms;
    const double allowance = catchup_budget_ms + (elapsed >= target ? 2 : 0);
    bool reached = false;
    while (n > 0) {
        if (ram_word(frame_ready_word) != 0 || in_wait_loop()) {
            reached = true;
            break;
        }
        // Drawing time is taken out, so the limit applies to CPU work alone. A budget of 0 or less
        // sets no time limit, and the cycle count n still ends the loop.
        if (catchup_budget_ms > 0 &&
            (platform::clock_ms() - clock_then) + cpu_so_far - (video_ms - video_then) > allowance)
            break;
        std::int32_t r = cpu->execute(3000);
        draw_waiting_between(*this);
        stats.cpu_cycles += std::uint64_t(std::max(r, 0));
        stats.catchup_cycles += std::uint64_t(std::max(r, 0));
        n -= 3000;
    }
    // The last chunk may have finished the picture just as the cycles ran out, so the test is made
    // once more.
    if (!reached) reached = ram_word(frame_ready_word) != 0 || in_wait_loop();
    if (!reached) ++late_pictures;
    if (elapsed >= target) {
        if (reached)
            ++stats.catchup_hits;
        else
            ++stats.catchup_misses;
    }
}

void ZarnUnit::update_speed_factor() {
    // In quarters of normal speed, and at least 4, so the divisions by cpu_mult elsewhere cannot
    // divide by zero.
    cpu_mult = 4 * std::max(cpu_speed, 1);
    const std::int32_t d = options.draw_distance;
    if (!speed_boost || d < 101) return;
    // Twice, three or four times normal speed, by draw distance.
    std::int32_t b = d < 300 ? 8 : d < 500 ? 12 : 16;
    bool boost = false;
    if (is_krayle) {
        std::int32_t m = krayle_game_mode();
        boost = m == 1 || m == 3 || m == 4;
    } else if (is_tundel) {
        std::uint32_t s = tundel_state_word();
        std::uint32_t mode = s ? ram_word(s - 1) : 0;
        boost = s && (mode == 4 || mode == 2 || mode == 5);
    } else if (race_state_word) {
        std::uint32_t state = ram_word(race_state_word);
        if (state >= 1 && state <= 20) {
            boost = true;
            std::uint32_t rate = catchup_rate_word ? ram_word(catchup_rate_word) : 0;
            // Without a usable rate word the boost is gentler: a distance of 250 gives 5, or 1.25
            // times normal speed.
            if (!catchup_rate_word || rate < 1 || rate > 4) b = (d - 100) / 100 + 4;
            // 4 is normal speed, so in this mode the race gets no boost and depends on catch_up
            // for extra cycles.
            if (pace_mode == 2) b = 4;
        }
    }
    if (boost && b > cpu_mult) cpu_mult = b;
}

void ZarnUnit::sync_sound() {
    if (!sound_board) return;
    const std::uint64_t cur = current_cycle();
    // The difference below is unsigned and would wrap to a huge run if the clock were behind the
    // last sync.
    if (sound_synced_cycle >= cur) return;
    const double d = double(cur - sound_synced_cycle) * 0.4;
    sound_synced_cycle = cur;
    // Sound cycles already credited are used up first. 1000 board cycles make 400; a credit of 100
    // leaves 300 to run, while a credit of 500 runs none and keeps 100.
    const double run = std::max(d - sound_credit, 0.0);
    sound_credit = std::max(sound_credit - d, 0.0);
    if (run <= 0) return;
    if (sound_thread) {
        sound_thread->post(run);
    } else {
        ScopeTimer timer(&sound_ms);
        sound_board->run(run);
    }
}

void ZarnUnit::drain_sound_thread() {
    // The thread has to finish its posted work before its busy time is taken. The caller makes
    // sure that a sound thread exists.
    sound_thread->sync();
    sound_ms += sound_thread->take_busy_ms();
}

void ZarnUnit::deliver_pending_audio() {
    std::size_t taken = 0;
    // Events are replayed in order, so on and off changes fall between the same blocks of audio as
    // when they were queued. Kind -1 is a block of audio; other kinds switch the active state.
    for (const SoundEvent& e : pending_sound_events) {
        if (e.kind == -1) {
            const std::size_t n =
                std::min<std::size_t>(std::size_t(e.count), pending_audio.size() - taken);
            if (audio_sink) audio_sink(pending_audio.data() + taken, std::int32_t(n), e.rate);
            // Moves on even without a sink, so later blocks still start at their own samples.
            taken += n;
        } else if (audio_active_sink) {
            audio_active_sink(e.kind != 0);
        }
    }
    pending_audio.clear();
    pending_sound_events.clear();
}

void ZarnUnit::deliver_audio() {
    if (!sound_thread) return;
    drain_sound_thread();
    deliver_pending_audio();
}

void ZarnUnit::replay_access(std::uint32_t fraction, std::uint32_t kind, std::uint32_t address,
                             std::uint32_t value) {
    const std::int32_t lines = std::max(vtotal, 1);
    scanline = static_cast<std::int32_t>(
        (std::int64_t(visible_height) + ((std::int64_t(fraction) * vtotal) >> 16)) % lines);
    // The first access on a visible line after a frame end starts a new picture; accesses during
    // the blanking lines before it leave the row marker alone.
    if (replay_ended && scanline < visible_height) {
        first_uncopied_row = 0;
        replay_ended = 0;
    }
    if (kind & 0xFF)
        (void)read_unpaged(address);
    else
        write_unpaged(address, value);
}

void ZarnUnit::replay_frame_end() {
    if (!backend || fast_boot) {
        // If the flag is still set, no access reached a visible line since the last frame end, so
        // the whole picture is copied.
        if (replay_ended) first_uncopied_row = 0;
        if (first_uncopied_row < visible_height)
            copy_rows(first_uncopied_row, visible_height - 1, page_control & 1);
        ++frame_count;
        first_uncopied_row = visible_height;
        replay_ended = 1;
        convert_picture();
        return;
    }
    latched_page = page_control & 1;
    flush_quads();
    upload_changes();
    if (hud_margin != 0)
        for (int page = 0; page < 2; ++page)
            if (vram_writes[page] > 102400) backend_clear_margins(page);
    vram_writes = {0, 0};
    backend_latch(latched_page, visible_height);
    ++frame_count;
    // A replayed frame is presented even if nothing changed, unlike in picture_hand_over.
    present_needed = 1;
    replay_ended = 1;
}
