// Drawing a picture in between into page 2: the recorded new picture with every quad moved to
// where it was at fraction x between the picture before and the new one, replayed step by step
// through the same back-end operations as the board's flush.

#include "interp/interp.h"
#include "platform/platform.h"
#include "video/video_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kPage = 2;

template <typename T>
T at_or(const std::vector<T>& v, std::size_t i, T fallback) {
    // The pairing's lists may be shorter than the recorded quads, so a missing entry reads as the
    // fallback, such as kind 0 for unmatched.
    return i < v.size() ? v[i] : fallback;
}
// The point must lie on the same side of all four edges. The sign of the quad's area is passed in
// so that both windings work, and a point exactly on an edge counts as inside.
bool inside(const GpuQuad& q, float px, float py, float sign) {
    for (int k = 0; k < 4; ++k) {
        const GpuQuad::Point& a = q.p[k];
        const GpuQuad::Point& b = q.p[(k + 1) & 3];
        if (((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) * sign < 0) return false;
    }
    return true;
}

// The drawing timer: on every way out it adds the elapsed time to the total and the longest.
class DrawTimer {
public:
    // Keeps pointers to the two totals, so they must outlive the timer. They are written only when
    // it goes out of scope.
    DrawTimer(double* total, double* longest)
        : total_(total), longest_(longest), start_(platform::clock_ms()) {}
    ~DrawTimer() {
        const double ms = platform::clock_ms() - start_;
        *total_ += ms;
        *longest_ = std::max(*longest_, ms);
    }

private:
    double* total_;
    double* longest_;
    double start_;
};

}  // namespace

// The in-between range of new quads [s, s + k): carried quads inserted before quad s belong to
// it. An empty range is empty (a first flush without 3D quads records {5, 0, 0}).
int PictureInterp::between_start(int s) const {
    // place has one entry per new quad and one for the end of the list. With two quads and two
    // carried ones before the second, place is 0, 3, 4: quad 1 starts at place[0] + 1 = 1, which
    // takes in the carried quads at 1 and 2.
    const int n = static_cast<int>(place.size()) - 1;
    s = std::min(s, n);
    return s <= 0 ? 0 : static_cast<int>(place[static_cast<std::size_t>(s - 1)]) + 1;
}
int PictureInterp::between_end(int s, int k) const {
    const int n = static_cast<int>(place.size()) - 1;
    // Added in 64 bits so that a large count cannot overflow before it is cut to the number of
    // quads. In the example above the range of quad 1 ends at place[1] + 1 = 4.
    const std::int64_t end = std::min<std::int64_t>(std::int64_t(s) + k, n);
    if (k <= 0 || s >= n || end <= 0) return between_start(s);
    return static_cast<int>(place[static_cast<std::size_t>(end - 1)]) + 1;
}

// Draws the listed quads that overlap run p ahead of that run, then empties their usual places so
// that they are not drawn twice. The entries of one run have to lie next to each other in the
// list, since the loop stops at the first entry of another run.
void PictureInterp::uncover_step(int p) {
    const std::vector<UncoverEntry>& list = pairing.uncover;
    auto first = std::find_if(list.begin(), list.end(),
                              [p](const UncoverEntry& e) { return e.run_first == p; });
    if (first == list.end()) return;
    const int a = between_start(p), b = between_end(p, first->run_count);
    const RunBox box = quad_run_box(between_quads.data() + a, b - a);
    uncover_scratch.clear();
    const int n = static_cast<int>(place.size()) - 1;
    for (auto it = first; it != list.end() && it->run_first == p; ++it) {
        if (it->quad < 0 || it->quad >= n) continue;
        GpuQuad& q = between_quads[place[static_cast<std::size_t>(it->quad)]];
        const float area = quad_signed_area(q);
        // Besides degenerate quads this skips those an earlier step already took, as their corners
        // were all set to zero.
        if (area == 0) continue;
        const float sign = area > 0 ? 1.0f : -1.0f;
        bool take = false;
        for (const GpuQuad::Point& c : q.p)
            if (c.x > box.min_x && c.x < box.max_x && c.y > box.min_y && c.y < box.max_y)
                take = true;
        // A quad larger than the box may have no corner in it, so the box's corners and centre are
        // tested against the quad as well.
        const float pts[5][2] = {{box.min_x, box.min_y},
                                 {box.max_x, box.min_y},
                                 {box.max_x, box.max_y},
                                 {box.min_x, box.max_y},
                                 {(box.min_x + box.max_x) / 2, (box.min_y + box.max_y) / 2}};
        for (int i = 0; i < 5 && !take; ++i) take = inside(q, pts[i][0], pts[i][1], sign);
        if (!take) continue;
        uncover_scratch.push_back(q);
        // Collapsed and not erased, because removing an entry would shift every index in place and
        // the parallel depths.
        for (GpuQuad::Point& c : q.p) c = {0, 0};
    }
    if (!uncover_scratch.empty())
        view.backend->draw_unordered(kPage, uncover_scratch.data(),
                                     static_cast<int>(uncover_scratch.size()));
}

// Draws new quads [s, s + k), stopping before each run that has uncover entries to do its uncover
// step. With s = 10, k = 20 and an entry at 15 it draws 10 to 14, uncovers 15, then draws 15 to
// 29. The list must be in ascending order of run_first.
void PictureInterp::range_draw(int s, int k, bool uncover_on) {
    IVideoBackend& b = *view.backend;
    auto draw_range = [&](int from, int count) {
        const int a = between_start(from), e = between_end(from, count);
        if (e > a) b.draw(kPage, between_quads.data() + a, e - a);
    };
    if (!uncover_on) {
        draw_range(s, k);
        return;
    }
    const std::vector<UncoverEntry>& list = pairing.uncover;
    auto it = std::find_if(list.begin(), list.end(),
                           [s](const UncoverEntry& e) { return e.run_first >= s; });
    while (it != list.end() && it->run_first < std::int64_t(s) + k) {
        const int p = it->run_first;
        if (s < p) draw_range(s, p - s);
        uncover_step(p);
        // The count shrinks by as much as the start advances, which keeps the end of the range
        // fixed.
        k -= p - s;
        s = p;
        if (k < 1) break;
        // uncover_step has handled all entries of run p, so the search goes on at the next run.
        it = std::find_if(it, list.end(), [p](const UncoverEntry& e) { return e.run_first > p; });
    }
    if (k >= 1) draw_range(s, k);
}

// Collects the large plain quads from fill_place onward and hands them to the back end together
// with the masks of both pictures. It works on the moved quads and reads drawing_, so it can run
// only inside draw() after move_quads.
void PictureInterp::fill_step(int fill_place) {
    const std::vector<PolygonSource>& sources = drawing_->sources;
    fill_cutouts.clear();
    const int n = static_cast<int>(place.size()) - 1;
    for (int i = std::max(fill_place, 0);
         i < n && i < static_cast<int>(pairing.command_kind.size()); ++i) {
        if (pairing.command_kind[static_cast<std::size_t>(i)] != 0) continue;
        const GpuQuad& q = between_quads[place[static_cast<std::size_t>(i)]];
        if (is_shadow_quad(q) || is_cutout_quad(q) || std::fabs(quad_signed_area(q)) < 2048)
            continue;
        // The bound is tested before the source is read; quads without a source or with the low id
        // bit set are left out.
        if (static_cast<std::size_t>(i) >= sources.size() ||
            (sources[static_cast<std::size_t>(i)].id & 1))
            continue;
        fill_cutouts.push_back(q);
    }
    view.backend->draw_under(
        kPage, pairing.fill_masks_before.data(), static_cast<int>(pairing.fill_masks_before.size()),
        fill_cutouts.data(), static_cast<int>(fill_cutouts.size()), pairing.fill_masks_new.data(),
        static_cast<int>(pairing.fill_masks_new.size()));
}

// Fills between_quads with the picture at fraction x and records in place where each new quad
// went. A quad is moved by projection if that is chosen and succeeds, else blended from its
// earlier geometry, else copied as it is. draw() must have emptied the lists and sized place to
// one more than the quads.
void PictureInterp::move_quads(const PictureRecord& r, float x, bool apply, bool second_range) {
    const QuadPairing& p = pairing;
    const int n = static_cast<int>(r.quads.size());
    const bool depth_on = scene_depth();
    // Carried quads are read in one forward walk, which relies on their being sorted by
    // order_place.
    std::size_t cursor = 0;
    for (int i = 0; i < n; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        GpuQuad q = r.quads[ui];
        const std::uint8_t kind = at_or<std::uint8_t>(p.match_kind, ui, 0);
        const std::uint8_t ck = at_or<std::uint8_t>(p.command_kind, ui, 0);
        const PolygonSource src = at_or(r.sources, ui, PolygonSource{});
        // Carried quads of the picture before, drawn right before new quad i.
        if (apply && !second_range) {
            while (cursor < p.carried.size() && p.carried[cursor].order_place < i) ++cursor;
            while (cursor < p.carried.size() && p.carried[cursor].order_place == i) {
                // At the end of the interval the carried quads have gone, but the cursor still has
                // to move past them.
                if (x <= 0.999f) {
                    GpuQuad c = p.carried[cursor].quad;
                    for (int k = 0; k < 4; ++k) {
                        // Goes from the quad's old place at x = 0 to its target at x = 1: from 100
                        // towards 120 at a quarter is 105.
                        c.p[k].x += (p.carried[cursor].target[2 * k] - c.p[k].x) * x;
                        c.p[k].y += (p.carried[cursor].target[2 * k + 1] - c.p[k].y) * x;
                    }
                    between_quads.push_back(c);
                }
                ++cursor;
            }
        }
        // The quad's place and its depths.
        place[ui] = static_cast<std::uint32_t>(between_quads.size());
        if (depth_on) {
            // Gives the carried quads just inserted a row of zeros, meaning unknown depth, so that
            // depths and quads keep the same index.
            between_depths.resize(between_quads.size(), {0, 0, 0, 0});
            between_depths.push_back({src.depth[0], src.depth[1], src.depth[2], src.depth[3]});
        }
        // Moved by projecting its object's points.
        const std::int32_t b = src.object_index;
        // Near x = 1 the recorded corners are used without projection. Every list is checked for
        // length before it is indexed, and object numbers count from 1.
        if (apply && options.interp3d && x <= 0.999f &&
            at_or<std::uint8_t>(p.by_projection, ui, 0) && b >= 1 &&
            static_cast<std::size_t>(b) <= r.objects.size() &&
            static_cast<std::size_t>(b) <= p.object_pair.size() &&
            static_cast<std::size_t>(b) <= p.object_fit.size() &&
            p.object_pair[static_cast<std::size_t>(b - 1)] >= 0) {
            float delta[8], at_x[4], now[4];
            // If the projection fails, control falls through to the blend below with q still
            // unchanged.
            if (move_by_projection(r.objects[static_cast<std::size_t>(b - 1)],
                                   p.object_fit[static_cast<std::size_t>(b - 1)], r.points,
                                   r.point_screen, src.point, x, delta, at_x, now)) {
                const float before_area = quad_signed_area(q);
                for (int k = 0; k < 4; ++k) {
                    q.p[k].x += delta[2 * k];
                    q.p[k].y += delta[2 * k + 1];
                }
                // A quad without a true match that turns over or flattens on the way is collapsed,
                // which hides it without changing the list's length.
                if ((kind == 0 || kind == 2) && quad_signed_area(q) * before_area <= 0)
                    for (GpuQuad::Point& c : q.p) c = {0, 0};
                float moved[4];
                bool all = true;
                for (int k = 0; k < 4; ++k) {
                    // The recorded depth is scaled by the projected change: 1000 with at_x 90 and
                    // now 100 becomes 900. If any of the three is unknown the result is 0, and one
                    // such corner keeps the whole quad's stored depth.
                    moved[k] = (src.depth[k] > 0 && at_x[k] > 0 && now[k] > 0)
                                   ? static_cast<float>(double(src.depth[k]) * at_x[k] / now[k])
                                   : 0.0f;
                    all = all && moved[k] > 0;
                }
                if (all && depth_on)
                    between_depths.back() = {moved[0], moved[1], moved[2], moved[3]};
                const bool zp_all = q.zp[0] > 0 && q.zp[1] > 0 && q.zp[2] > 0 && q.zp[3] > 0;
                // For command kind 0 zp runs opposite to depth. The nearest corner gets the
                // largest recorded value and the others proportionally less: depths 100 and 200
                // with a maximum of 1 give 1 and 0.5. For kind 2 zp follows depth directly and is
                // scaled with it.
                if (ck == 0 && all && zp_all) {
                    const float zmax = *std::max_element(q.zp, q.zp + 4);
                    const float mmin = *std::min_element(moved, moved + 4);
                    for (int k = 0; k < 4; ++k) q.zp[k] = zmax * mmin / moved[k];
                } else if (ck == 2) {
                    for (int k = 0; k < 4; ++k)
                        if (q.zp[k] > 0 && at_x[k] > 0 && now[k] > 0)
                            q.zp[k] = q.zp[k] * at_x[k] / now[k];
                }
                between_quads.push_back(q);
                continue;
            }
        }
        // Matched: corners move from the picture before, in perspective where both depths
        // are known.
        if (apply && kind != 0 && ui < p.prev_geometry.size()) {
            const GpuQuad& p0 = p.prev_geometry[ui];
            const std::array<float, 4> z0 = at_or(p.prev_depth, ui, std::array<float, 4>{});
            const std::array<float, 4> z1 = at_or(p.new_depth, ui, std::array<float, 4>{});
            float t[4];
            bool perspective = true;
            for (int k = 0; k < 4; ++k) {
                if (z0[k] > 0 && z1[k] > 0) {
                    // Blends in space and then projects, by weighting each screen position with
                    // its depth. From 0 at depth 100 to 40 at depth 300, halfway gives weights 50
                    // and 150, a depth of 200 and a position of 30, where a straight blend would
                    // give 20.
                    const float w0 = z0[k] * (1 - x), w1 = z1[k] * x;
                    t[k] = w0 + w1;
                    q.p[k].x = (w1 * q.p[k].x + w0 * p0.p[k].x) / t[k];
                    q.p[k].y = (w1 * q.p[k].y + w0 * p0.p[k].y) / t[k];
                } else {
                    q.p[k].x = p0.p[k].x + (q.p[k].x - p0.p[k].x) * x;
                    q.p[k].y = p0.p[k].y + (q.p[k].y - p0.p[k].y) * x;
                    t[k] = 0;
                    // One corner without depths is enough to leave the quad's stored depths and zp
                    // out of the perspective update, though its other corners still move in
                    // perspective.
                    perspective = false;
                }
            }
            // Kind 5 blends its texture coordinates too; the other kinds keep those of the new
            // picture.
            if (kind == 5) {
                for (int k = 0; k < 4; ++k) {
                    q.t[k].x = p0.t[k].x + (q.t[k].x - p0.t[k].x) * x;
                    q.t[k].y = p0.t[k].y + (q.t[k].y - p0.t[k].y) * x;
                }
            }
            if (perspective) {
                if (depth_on) between_depths.back() = {t[0], t[1], t[2], t[3]};
                if (ck == 2) {
                    std::copy(t, t + 4, q.zp);
                } else if (ck == 0 && q.zp[0] > 0 && q.zp[1] > 0 && q.zp[2] > 0 && q.zp[3] > 0) {
                    const float zmax = *std::max_element(q.zp, q.zp + 4);
                    const float tmin = *std::min_element(t, t + 4);
                    for (int k = 0; k < 4; ++k) q.zp[k] = zmax * tmin / t[k];
                }
            } else if (ck == 2 && kind != 2) {
                for (int k = 0; k < 4; ++k)
                    if (p0.zp[k] > 0 && q.zp[k] > 0) q.zp[k] = p0.zp[k] + (q.zp[k] - p0.zp[k]) * x;
            }
        }
        // Unmatched quads stay as they are.
        between_quads.push_back(q);
    }
    // The closing entry lets range ends be worked out for the last quad as for any other.
    place[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(between_quads.size());
}

// Moves all quads first, then replays the recorded commands in order, slipping the fill, the
// uncover steps and a second run's result in at their places. Ranges in commands count recorded
// quads and are turned into between_quads ranges through place.
void PictureInterp::draw(float x, int bank, bool replay) {
    if (!view.backend) return;
    DrawTimer timer(&stats.draw_ms, &stats.draw_longest);
    IVideoBackend& b = *view.backend;
    if (options.interp_t > 0) x = options.interp_t;
    bank &= 1;
    // The pairing is used only if it was prepared or scheduled for this bank. Otherwise its
    // entries would belong to other quads, and the picture is drawn unmoved.
    const bool apply = prepared_bank == bank || scheduled_bank == bank;
    PictureRecord& r = records[static_cast<std::size_t>(bank)];
    drawing_ = &r;
    const int n = static_cast<int>(r.quads.size());
    const bool depth_on = scene_depth();

    // The second run's range of the record, when its picture is for this bank and fraction.
    bool second = false;
    int cmd_first = 0, cmd_end = 0, quad_first = 0, quad_end = 0;
    if (options.tween && options.tween_test != 2 && tween_result.valid &&
        tween_result.bank == bank && std::fabs(tween_result.x - x) < 1e-4f && x <= 0.999f) {
        for (const TweenSnapshot& s : snapshots) {
            if (s.sequence != tween_result.sequence || !s.valid || s.bank != bank) continue;
            // A snapshot that reaches past the record is ignored, since its ranges would point
            // outside the commands or quads. Of several that fit, the last one counts.
            if (s.commands_at_end > static_cast<int>(r.commands.size()) || s.quads_at_end > n)
                continue;
            second = true;
            cmd_first = s.commands_at_entry;
            cmd_end = s.commands_at_end;
            quad_first = s.quads_at_entry;
            quad_end = s.quads_at_end;
        }
    }

    between_quads.clear();
    between_quads.reserve(static_cast<std::size_t>(n) + 256);
    place.assign(static_cast<std::size_t>(n) + 1, 0);
    between_depths.clear();
    move_quads(r, x, apply, second);
    const int count = static_cast<int>(between_quads.size());
    if (depth_on) between_depths.resize(between_quads.size(), {0, 0, 0, 0});
    // Fetched after the final resize, because growing the vector can move its storage.
    const std::array<float, 4>* depths = depth_on ? between_depths.data() : nullptr;

    // The smallest depth of each group.
    if (depth_on && view.object_depths) {
        view.object_depths->clear();
        for (const DrawCommand& c : r.commands) {
            if (c.type != DrawCommand::kCarGroup && c.type != DrawCommand::kSceneGroup) continue;
            // A group without any known depth keeps 1e30, which the scene-group step below
            // recognises by its limit of 1e29. Filling the list before the replay lets a group see
            // entries of later groups of the same object too.
            float m = 1e30f;
            for (int i = between_start(c.first); i < between_end(c.first, c.count); ++i)
                for (const float z : between_depths[static_cast<std::size_t>(i)])
                    if (z > 0) m = std::min(m, z);
            view.object_depths->push_back({c.a[0], m});
        }
    }

    if (replay) replay_uploads(true);
    int fill_place = -1;
    if (apply && !second && options.interp_fill && x < 0.999f &&
        !pairing.fill_masks_before.empty() && !pairing.fill_masks_new.empty())
        fill_place = pairing.fill_index;
    bool fill_done = fill_place < 0;
    const bool uncover_on = apply && !second && x < 0.999f && !pairing.uncover.empty();
    cover_grid_reset();

    auto do_fill = [&] {
        fill_step(fill_place);
        fill_done = true;
    };
    auto occlude_range = [&](int a, int e) {
        // An empty range is still passed on with a count of 0, unlike in range_draw, where empty
        // ranges are skipped.
        if (e > a)
            b.occlude(kPage, between_quads.data() + a, e - a);
        else
            b.occlude(kPage, between_quads.data() + a, 0);
    };
    bool merged = false, overlay_drawn = false;
    int occluder_end = 0;
    for (std::size_t j = 0; j < r.commands.size(); ++j) {
        const DrawCommand& c = r.commands[j];
        const int ji = static_cast<int>(j);
        // The second run's quads are merged once, when its first command comes up. Its quad
        // commands are then skipped, while its overlay and margin steps are still replayed.
        if (second && !merged && ji >= cmd_first) {
            tween_merge(r, quad_first, quad_end);
            merged = true;
        }
        if (second && ji >= cmd_first && ji < cmd_end && c.type != DrawCommand::kOverlay &&
            c.type != DrawCommand::kMargins)
            continue;
        // Overlay steps count rows, not quads.
        const bool quads_step = c.type != DrawCommand::kOverlay && c.type != DrawCommand::kMargins;
        // A step's quads clipped to the record's, in 64 bits (a recorded range always lies
        // within it).
        int first = c.first, k = c.count;
        if (quads_step) {
            // With 100 quads recorded, a range of 20 from 90 becomes 10 from 90. from never
            // exceeds n, which the second clamp needs for its bounds to be in order.
            const std::int64_t from = std::clamp<std::int64_t>(c.first, 0, n);
            const std::int64_t to =
                std::clamp<std::int64_t>(std::int64_t(c.first) + c.count, from, n);
            first = static_cast<int>(from);
            k = static_cast<int>(to - from);
        }
        const int a = quads_step ? between_start(first) : 0;
        const int e = quads_step ? between_end(first, k) : 0;
        switch (c.type) {
            case DrawCommand::kOccluders:
                occluder_end = first + k;
                // Occluders from the fill place onward must not be laid down before the fill. If
                // the fill falls inside the range, only the part before it is sent now, and the
                // run or scene group that does the fill sends the rest up to occluder_end.
                if (!fill_done && fill_place <= first) do_fill();
                if (!fill_done && fill_place < first + k)
                    occlude_range(a, between_start(fill_place));
                else
                    occlude_range(a, e);
                break;
            case DrawCommand::kRun:
                if (!fill_done && fill_place < first + k) {
                    // Splits the run at the fill. For a run of 30 from 40 with the fill at 50,
                    // quads 40 to 49 are drawn, the fill is done, the held-back occluders follow,
                    // and then 50 to 69 are drawn.
                    const int pre = std::max(fill_place - first, 0);
                    if (pre > 0) range_draw(first, pre, uncover_on);
                    do_fill();
                    if (occluder_end > fill_place)
                        occlude_range(between_start(fill_place),
                                      between_end(fill_place, occluder_end - fill_place));
                    if (k - pre > 0) range_draw(first + pre, k - pre, uncover_on);
                } else {
                    range_draw(first, k, uncover_on);
                }
                if (depth_on && k > 0 && view.ordinary_runs)
                    view.ordinary_runs->push_back({a, e - a});
                break;
            case DrawCommand::kShadows:
                if (depth_on) {
                    // Covered shadows are collapsed in a copy, because between_quads is the scene
                    // they are tested against and must stay whole.
                    shadow_scratch.assign(between_quads.begin() + a, between_quads.begin() + e);
                    for (int i = first; i < first + k && i < n; ++i) {
                        const PolygonSource& s = r.sources[static_cast<std::size_t>(i)];
                        const std::size_t pi = place[static_cast<std::size_t>(i)];
                        const GpuQuad& bq = between_quads[pi];
                        if (!is_shadow_quad(bq) || (s.id & 1)) continue;
                        const std::array<float, 4>& z = between_depths[pi];
                        // The nearest corner stands for the quad. One unknown corner makes the
                        // whole depth unknown, passed as 0.
                        const float d = (z[0] > 0 && z[1] > 0 && z[2] > 0 && z[3] > 0)
                                            ? std::min(std::min(z[0], z[1]), std::min(z[2], z[3]))
                                            : 0.0f;
                        if (far_quad_covered(bq, s.object, d, between_quads.data(), depths, count))
                            for (GpuQuad::Point& pt :
                                 shadow_scratch[pi - static_cast<std::size_t>(a)].p)
                                pt = {0, 0};
                    }
                    b.draw_shadows(kPage, shadow_scratch.data(),
                                   static_cast<int>(shadow_scratch.size()));
                } else {
                    b.draw_shadows(kPage, between_quads.data() + a, e - a);
                }
                break;
            case DrawCommand::kCarGroup: {
                if (uncover_on) uncover_step(first);
                const bool far = depth_on && group_is_far(c.a[0], k);
                group_copy.assign(between_quads.begin() + a, between_quads.begin() + e);
                draw_quad_group(kPage, between_quads.data(), depths, count, group_copy.data(),
                                nullptr, e - a, true, far, 0);
                break;
            }
            case DrawCommand::kSceneGroup: {
                // A scene group is drawn in one piece, so a fill that falls inside it is done
                // before the whole group.
                if (!fill_done && fill_place < first + k) {
                    do_fill();
                    if (first < occluder_end)
                        occlude_range(a, between_end(first, occluder_end - first));
                }
                if (uncover_on) uncover_step(first);
                group_copy.assign(between_quads.begin() + a, between_quads.begin() + e);
                bool all_depths = true;
                for (int i = a; i < e; ++i) {
                    GpuQuad& g = group_copy[static_cast<std::size_t>(i - a)];
                    for (int m = 0; m < 4; ++m) {
                        // The copy carries depths in zp while the originals go along with their
                        // own zp. One missing depth in the group rules out collecting.
                        g.zp[m] = depth_on ? between_depths[static_cast<std::size_t>(i)]
                                                           [static_cast<std::size_t>(m)]
                                           : 0.0f;
                        all_depths = all_depths && g.zp[m] > 0;
                    }
                }
                float nearest = 1e30f;
                if (view.object_depths)
                    for (const ObjectDepth& od : *view.object_depths)
                        if (od.object == c.a[0]) nearest = std::min(nearest, od.nearest);
                const bool collect = depth_on && all_depths && k >= 8 &&
                                     nearest >= (krayle() ? 300.0f : 3000.0f) && nearest < 1e29f;
                draw_quad_group(kPage, between_quads.data(), depths, count, group_copy.data(),
                                between_quads.data() + a, e - a, false, collect, e - a);
                if (depth_on && k > 0 && view.ordinary_runs)
                    view.ordinary_runs->push_back({a, e - a});
                break;
            }
            case DrawCommand::kOverlay: {
                // Starts from an empty overlay, so rows outside the recorded ones are blank. A
                // recording of 8 rows from row 100 copies 4096 words to row 100, and a range that
                // does not fit the overlay or the recorded words copies nothing.
                replay_overlay.assign(512 * 512, 0);
                const std::size_t from = c.a[0];
                const std::size_t words = static_cast<std::size_t>(std::max(k, 0)) * 512;
                if (first >= 0 && std::int64_t(first) + k <= 512 &&
                    from + words <= r.overlay_words.size())
                    std::memcpy(replay_overlay.data() + static_cast<std::size_t>(first) * 512,
                                r.overlay_words.data() + from, words * sizeof(std::uint16_t));
                b.set_overlay_offsets(static_cast<int>(c.a[1]), static_cast<int>(c.a[2]),
                                      static_cast<int>(c.a[3]));
                b.draw_overlay(kPage, replay_overlay.data(), 0, 511);
                overlay_drawn = true;
                break;
            }
            case DrawCommand::kMargins:
                b.clear_margins(kPage);
                break;
            default:
                break;
        }
    }
    // Covers a second run that begins after the last command, where the loop had no command to
    // trigger the merge.
    if (second && !merged) tween_merge(r, quad_first, quad_end);
    // The overlay steps gave the back end recorded words, so the mirror's contents are uploaded
    // again afterwards.
    if (overlay_drawn && overlay_mirror.size() == 512 * 512)
        b.upload_overlay(overlay_mirror.data());
    if (replay) replay_uploads(false);
    ++stats.drawn;
    // Points into the record only while drawing, and fill_step must not be called once it is
    // cleared.
    drawing_ = nullptr;
}
