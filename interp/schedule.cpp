// Scheduling of pictures in between: the bookkeeping at each flip, what the frame driver latches
// at the visible height, the work a vblank ahead, and the exit statistics.

#include "interp/interp.h"
#include "platform/platform.h"
#include "video/video_backend.h"

#include <algorithm>
#include <cstdio>

// Runs the hook in place of interp_prepare when one is set. The time of either is counted, and so
// is each call, whether it comes from the flip or from the work a vblank ahead.
void PictureInterp::prepare(int a) {
    const double start = platform::clock_ms();
    if (prepare_hook) {
        prepare_hook(*this, a);
    } else {
        interp_prepare(a);
    }
    const double ms = platform::clock_ms() - start;
    ++stats.preparations;
    stats.prepare_ms += ms;
    stats.prepare_longest = std::max(stats.prepare_longest, ms);
}

// The order of steps matters: the preparation is reused or made first, the schedule is decided
// from it, only then does this picture take over the "before" side, and the first in-between is
// drawn last.
void PictureInterp::end_picture(int a, std::uint64_t vblank, int scanline, int visible_height) {
    const int bank = a & 1;
    // A new flip replaces the schedule: an in-between of the picture before that still waits
    // would never be shown.
    between_waiting = 0;
    // Vblanks since the last flip. A picture that took 3 gives c = 3, so in-betweens at 1/3 and
    // 2/3 of the way. The cap of 99 keeps the narrowing to 32 bits in range after a long pause.
    const std::uint64_t c = vblank - vblank_at_flip;
    vblank_at_flip = vblank;
    frames_per_picture = static_cast<std::int32_t>(std::min<std::uint64_t>(c, 99));
    scheduled_bank = bank;
    scheduled = 0;
    upload_log.clear();
    logged_bytes = 0;
    PictureRecord& r = records[static_cast<std::size_t>(bank)];
    const std::uint64_t d = r.recording ? r.quads.size() : 0;
    bool stood = false;
    // Work done a vblank ahead counts only if it was for this bank and no quads were recorded
    // since; a changed count means preparing again.
    if (prepared && prepared_bank == bank && prepared_quads == d) {
        stood = true;
        ++stats.prepared_ahead_used;
    } else {
        prepare(a);
    }
    // At c = 1 there is no vblank to fill, and above 4 none is filled. before_had_quads still
    // speaks of the previous picture here, which is why it is updated only further down.
    if (d > 0 && before_had_quads && c >= 2 && c <= 4 && worth_drawing)
        scheduled = static_cast<std::int32_t>(c);
    if (scheduled) {
        next_between = 1;
    } else if (d > 0) {
        ++stats.shown_without;
    }
    stats.looked_for += looked_for;
    stats.found += found;
    before_had_quads = (r.recording && d > 0) ? 1 : 0;

    // The new picture becomes the picture before of the next preparation.
    QuadPairing& p = pairing;
    // After these swaps the current side holds the maps of the picture before, not empty ones.
    p.quad_by_key.swap(p.quad_by_key_before);
    p.key_counts.swap(p.key_counts_before);
    p.appearances.swap(p.appearances_before);
    p.object_boxes.swap(p.object_boxes_before);
    // Copied, not moved: the record of this bank is still needed for drawing its in-betweens until
    // the next flip.
    quads_before = r.quads;
    sources_before = r.sources;
    objects_before = r.objects;
    // Slot 1 now holds the points stored at the last flip, and slot 0 is overwritten with those of
    // this picture.
    std::swap(point_sets[0], point_sets[1]);
    before_set ^= 1;
    point_sets[0].points = r.points;
    point_sets[0].screen = r.point_screen;
    point_sets[0].valid = r.point_valid;
    p.command_kind_before = p.command_kind;
    p.order_place_before = p.order_place;

    // The preparation compared against a "before" side that has just been replaced, so it cannot
    // serve another flip.
    prepared = 0;
    first_drawn = 0;
    if (scheduled) {
        // The in-between drawn ahead was placed at 1 / drawn_ahead_c. If 2 vblanks were expected
        // and the flip took 3, it stands at 1/2 where 1/3 is needed, so the count must match as
        // well as the quads and commands.
        if (stood && drawn_ahead && drawn_ahead_bank == bank && drawn_ahead_quads == d &&
            drawn_ahead_commands == r.commands.size() && drawn_ahead_c == scheduled) {
            first_drawn = 1;
            ++stats.drawn_ahead_used;
        } else if (scanline < visible_height) {
            // A picture of two refreshes has no other in-between: it too gets the second-run
            // picture, here or, when the board cannot run it inside the CPU's write, as soon as
            // the CPU is out of it.
            first_drawn = 1;
            between_waiting = 1;
            // When the flip must wait, between_waiting stays set and the latch at the visible
            // height picks the drawing up at the latest.
            if (!(flip_must_wait && flip_must_wait())) {
                at_flip = 1;
                draw_waiting_between();
                at_flip = 0;
            }
        }
    }
    scanline_at_flip = scanline;
    drawn_ahead = 0;
}

void PictureInterp::draw_waiting_between() {
    if (!between_waiting) return;
    // Cleared before the checks, so one flip leads to one attempt at most, even when the schedule
    // has ended meanwhile.
    between_waiting = 0;
    // A full upload log or a dropped record may have ended the schedule since the flip.
    if (scheduled < 2 || next_between != 1 || first_drawn != 1) return;
    const float x = 1.0f / static_cast<float>(scheduled);
    tween_picture(scheduled_bank, x);
    draw(x, scheduled_bank, true);
    ++stats.drawn_at_flip;
}

// With scheduled at 0, due() is false and the latch goes back to the displayed page.
void PictureInterp::drop_schedule() {
    scheduled = 0;
    between_waiting = 0;
}

// With scheduled = 3, in-betweens 1 and 2 are due and 3 is not: from then on the picture itself is
// shown.
bool PictureInterp::due(int displayed) const {
    return options.interpolate && scheduled > 0 && next_between < scheduled &&
           displayed == scheduled_bank;
}

// Returns true when this call latches an in-between, and also when the previous call did, since
// going back to the picture itself changes the screen too.
bool PictureInterp::latch_at_visible_height(int displayed, int draw_page, std::uint64_t vblank,
                                            int visible_height) {
    if (!view.backend) return false;
    IVideoBackend& b = *view.backend;
    bool changed = false;
    if (between_latched) {
        changed = true;
        between_latched = 0;
    }
    // A flip the board could not get back to before its latch.
    draw_waiting_between();
    const bool is_due = due(displayed);
    if (is_due) {
        // first_drawn = 1 means in-between 1 already stands on page 2 and needs only the latch. At
        // 0 it equals no in-between, as they count from 1, so the drawing happens here.
        if (next_between != first_drawn) {
            const float x = static_cast<float>(next_between) / static_cast<float>(scheduled);
            tween_picture(scheduled_bank, x);
            draw(x, scheduled_bank, true);
        }
        ++next_between;
        first_drawn = 0;
        b.latch(2, visible_height);
        changed = true;
        between_latched = 1;
    } else {
        b.latch(displayed, visible_height);
    }
    if (!options.interpolate || is_due) return changed;
    // A vblank ahead: prepare the picture being drawn, and draw its first in-between.
    const std::int32_t c = frames_per_picture;
    if (c < 2 || c > 4) return changed;
    if (static_cast<std::uint32_t>(vblank - vblank_at_flip) != static_cast<std::uint32_t>(c))
        return changed;
    const int bank = draw_page & 1;
    const PictureRecord& r = records[static_cast<std::size_t>(bank)];
    if (bank == displayed || !r.recording || r.quads.size() < 64 || !before_had_quads)
        return changed;
    if (!(prepared && prepared_bank == bank && prepared_quads == r.quads.size())) prepare(bank);
    // Drawn again only if quads or commands were added since; end_picture makes the same
    // comparison before it uses the result.
    if (worth_drawing &&
        !(drawn_ahead && drawn_ahead_bank == bank && drawn_ahead_quads == r.quads.size() &&
          drawn_ahead_commands == r.commands.size())) {
        const float x = 1.0f / static_cast<float>(c);
        tween_picture(bank, x);
        draw(x, bank, false);
        b.flush();
        drawn_ahead = 1;
        drawn_ahead_bank = bank;
        drawn_ahead_quads = r.quads.size();
        drawn_ahead_commands = r.commands.size();
        drawn_ahead_c = c;
    }
    return changed;
}

std::string PictureInterp::exit_lines(const char* tag) const {
    char line[1024];
    const double pc = stats.looked_for ? double(stats.found) * 100.0 / double(stats.looked_for) : 0;
    std::snprintf(line, sizeof line,
                  "%s pictures in between: %llu drawn, %llu of the game's pictures shown without "
                  "(2D screens, cuts, pauses); in %llu the game drew the 3D world itself (its "
                  "drawing routine run a second time; %llu such runs failed); of the polygons "
                  "looked for in the picture before - what that routine does not draw - %.1f %% "
                  "found\n",
                  tag, static_cast<unsigned long long>(stats.drawn),
                  static_cast<unsigned long long>(stats.shown_without),
                  static_cast<unsigned long long>(stats.second_runs),
                  static_cast<unsigned long long>(stats.second_runs_failed), pc);
    std::string out = line;
    // Both counts are divisors in the line below, so it is left out when either is zero.
    if (stats.preparations > 0 && stats.drawn > 0) {
        std::snprintf(line, sizeof line,
                      "%s pictures in between, this thread's time: finding the polygons %.2f ms a "
                      "picture (longest %.1f; %llu of %llu a vblank ahead), drawing %.2f ms "
                      "(longest %.1f; %llu of them a vblank ahead)%c",
                      tag, stats.prepare_ms / double(stats.preparations), stats.prepare_longest,
                      static_cast<unsigned long long>(stats.prepared_ahead_used),
                      static_cast<unsigned long long>(stats.preparations),
                      stats.draw_ms / double(stats.drawn), stats.draw_longest,
                      static_cast<unsigned long long>(stats.drawn_ahead_used), '\n');
        out += line;
    }
    return out;
}
