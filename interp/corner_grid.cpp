// The matches checked against their objects (box errors, deforming objects, error limits,
// strays) and the corner grid, which makes corners on one pixel move together and collects
// the motion samples near the screen's edges.

#include "interp/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Width plus height of a box stored as left, top, right, bottom. The size limits in the phases
// below (160, 400, 600, 700) are in this sum, so a box 100 wide and 60 high counts as 160.
float box_size(const float b[4]) {
    return (b[2] - b[0]) + (b[3] - b[1]);
}

/// How far the quad's centroid before lies from where its object's boxes map it.
float centroid_error(const ObjectMotion& o, const GpuQuad& now, const GpuQuad& before) {
    // The corners are averaged before mapping, so opposite errors of single corners cancel here.
    // phase_box_errors adds them corner by corner instead and therefore sees a deformation that
    // this misses.
    float nx = 0, ny = 0, bx = 0, by = 0;
    for (int k = 0; k < 4; ++k) {
        nx += now.p[k].x / 4;
        ny += now.p[k].y / 4;
        bx += before.p[k].x / 4;
        by += before.p[k].y / 4;
    }
    return std::fabs(by - box_map_coordinate(o.box_now, o.box_before, 1, ny)) +
           std::fabs(bx - box_map_coordinate(o.box_now, o.box_before, 0, nx));
}

// phase_error_limits calls this once to count the quads and once to place them. Both passes must
// get the same answer for a quad, so nothing it reads may change between them.
bool error_checked(const QuadPairing& p, const ObjectMotion* o, std::size_t i) {
    const std::uint8_t kind = p.match_kind[i];
    return o && !(p.key[i] & 1) && (kind == 1 || kind == 3) && o->plausible && !o->deforming &&
           box_size(o->box_now) <= 600;
}

/// Orders NaN last, so the partial ordering stays a strict weak order.
bool less_nan_last(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

/// Another surface: both depths known and more than 0.2 % apart.
bool other_surface(float cell_depth, float depth) {
    // A depth of 0 means unknown and never separates two surfaces. At depth 1000 the tolerance is
    // 2, so a cell at 1003 is another surface and one at 1001 is the same.
    return cell_depth > 0 && depth > 0 && std::fabs(cell_depth - depth) > 0.002f * depth;
}

}  // namespace

// Adds up, per object, how far each matched corner lies from where the object's boxes would map
// it, then decides from the average whether the object deforms. The sums are added to and not
// reset here, so they must start at zero, and a second run over the same objects would count every
// corner twice.
void phase_box_errors(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t kind = p.match_kind[i];
        ObjectMotion* o = object_motion_of(p, i);
        // Kind 4 is still counted here, while kind 5 and quads with the low key bit set stay out.
        if (!o || (p.key[i] & 1) || !(kind == 1 || kind == 3 || kind == 4) || !o->plausible)
            continue;
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = a.now.quads[i].p[k], b = p.prev_geometry[i].p[k];
            o->box_error += std::fabs(b.x - box_map_coordinate(o->box_now, o->box_before, 0, c.x)) +
                            std::fabs(b.y - box_map_coordinate(o->box_now, o->box_before, 1, c.y));
            ++o->corner_count;
        }
    }
    for (ObjectMotion& o : p.objects) {
        const float gs = box_size(o.box_now);
        // At least two turned quads, and at least half as many as the plain count: 3 turned
        // against 6 plain is enough, 3 against 7 is not.
        const bool turned = o.turned_count >= 2 && o.turned_count * 2 >= o.plain_count;
        // Eight corners are two quads. Testing the count first also keeps the division away from
        // zero. A box of size 100 may be off by 10 pixels per corner on average, and below size 15
        // the floor of 1.5 pixels applies.
        const bool off_box = gs <= 160 && o.corner_count >= 8 &&
                             o.box_error / float(o.corner_count) > std::max(0.1f * gs, 1.5f);
        o.deforming = o.plausible && gs <= 400 && (turned || off_box);
    }
}

// Finds the matches that move unlike the rest of their object. The object's median centroid error
// sets a limit, and matches above it become kind 4. It reads the deforming flag through
// error_checked, so phase_box_errors has to run first.
void phase_error_limits(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.match_kind.size()), m = p.objects.size();
    // The checked quads grouped by object entry, ascending within each entry (a counting sort):
    // entry e's quads are members [first[e + 1], first[e + 2]) once placed from the back.
    std::vector<std::int32_t>& first = w.group_first;
    std::vector<std::int32_t>& members = w.group_members;
    // The two extra entries let counting, summing and placing share one array. With 2 quads in
    // entry 0 and 1 in entry 1 it goes from 0 2 1 0 through 0 2 3 0 to 0 0 2 0, and the last slot
    // then becomes 3. Entry 0 owns members 0 and 1, entry 1 owns member 2.
    first.assign(m + 2, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (error_checked(p, object_motion_of(p, i), i))
            ++first[static_cast<std::size_t>(p.object_entry[i]) + 1];
    for (std::size_t e = 1; e <= m; ++e) first[e] += first[e - 1];
    members.resize(static_cast<std::size_t>(first[m]));
    // Walking backwards while decrementing is what leaves each group in ascending order. The test
    // comes before the decrement, so the unsigned index stops cleanly after 0.
    for (std::size_t i = n; i-- > 0;)
        if (error_checked(p, object_motion_of(p, i), i))
            members[std::size_t(--first[static_cast<std::size_t>(p.object_entry[i]) + 1])] =
                static_cast<std::int32_t>(i);
    first[m + 1] = static_cast<std::int32_t>(members.size());
    std::vector<float>& errors = w.group_errors;
    std::vector<float>& ranked = w.values;
    for (std::size_t e = 0; e < m; ++e) {
        const auto s = static_cast<std::size_t>(first[e + 1]),
                   end = static_cast<std::size_t>(first[e + 2]);
        // An entry without checked quads keeps whatever error_limit it had.
        if (s == end) continue;
        ObjectMotion& o = p.objects[e];
        const std::size_t count = end - s;
        errors.clear();
        for (std::size_t q = s; q < end; ++q) {
            const auto i = static_cast<std::size_t>(members[q]);
            errors.push_back(centroid_error(o, a.now.quads[i], p.prev_geometry[i]));
        }
        // With fewer than six errors a median says little, so the limit is set out of reach and no
        // match is rejected.
        if (count < 6) {
            o.error_limit = 1e30f;
        } else {
            // nth_element reorders its input, so it works on a copy. The errors themselves must
            // stay in step with the members for the rejection loop below.
            ranked.assign(errors.begin(), errors.end());
            auto mid = ranked.begin() + static_cast<std::ptrdiff_t>(count / 2);
            std::nth_element(ranked.begin(), mid, ranked.end(), less_nan_last);
            const float md = *mid, gs = box_size(o.box_now);
            // A limit is set only if the typical quad follows the boxes. At size 100 the median
            // may reach 1.75, and a median of 0.5 gives a limit of 2 + 1.5 = 3.5 pixels. A larger
            // or NaN median means the boxes do not describe the motion, and nothing is rejected.
            o.error_limit = md <= 0.01f * gs + 0.75f ? std::max(0.02f * gs + 3 * md, 1.25f) : 1e30f;
        }
        // A NaN error compares false and leaves its match as it was.
        for (std::size_t q = s; q < end; ++q)
            if (errors[q - s] > o.error_limit)
                p.match_kind[static_cast<std::size_t>(members[q])] = 4;
    }
}

// Marks objects that have unmatched or rejected quads. The mark makes phase_corner_grid collect
// motion samples and lets phase_object_models fit a model, so this runs after phase_error_limits
// has set its kind 4 and before the grid is filled.
void phase_strays(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        ObjectMotion* o = object_motion_of(p, i);
        if (o && !(p.key[i] & 1) && (p.match_kind[i] == 0 || p.match_kind[i] == 4))
            o->has_strays = 1;
    }
}

// Enters every accepted corner into the grid in a first pass and evens out corners sharing a pixel
// in a second. Earlier quads win, so the result depends on quad order. Returns the number of quads
// that took part.
std::uint64_t phase_corner_grid(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    const float W = a.frame.width, H = a.frame.height;
    w.edge_before.clear();
    w.edge_now.clear();
    // The cell each corner took, in the order of the corners, so the second pass need not look
    // them up again (entries keep their places as the grid grows).
    w.corner_cells.clear();
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t& kind = p.match_kind[i];
        if ((p.key[i] & 1) || !(kind == 1 || kind == 3 || kind == 5)) continue;
        ObjectMotion* o = object_motion_of(p, i);
        // Matches of a deforming object are withdrawn before they reach the grid, where their
        // motion would spread to neighbours. The new kind also makes the second pass skip them,
        // which keeps its walk over corner_cells in step.
        if ((kind == 1 || kind == 3) && o && o->deforming) {
            kind = 4;
            continue;
        }
        ++found;
        const PolygonSource& s = source_of(a.now.sources, i);
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = a.now.quads[i].p[k];
            GpuQuad::Point& b = p.prev_geometry[i].p[k];
            // Motion is the new place minus the earlier one throughout, in the grid as well as in
            // the samples, so the earlier place is the corner minus its motion.
            float dx = c.x - b.x, dy = c.y - b.y;
            float zb = 0, zn = 0;
            if (kind != 5) {
                zb = p.prev_depth[i][std::size_t(k)];
                zn = s.depth[k];
            }
            // Depths are useful only as a pair, since the perspective blend when drawing needs
            // both ends. A half-known pair is dropped whole.
            if (zb <= 0 || zn <= 0) zb = zn = 0;
            // If the cell exists already, the insert leaves it alone and hands it back, so the
            // first corner on a pixel sets the motion. The index is stored and not the iterator,
            // because later inserts may move the entries.
            auto [cell, fresh] = p.corner_grid.insert(cell_key(c.x, c.y), {dx, dy, zb, zn});
            w.corner_cells.push_back(static_cast<std::int32_t>(cell - p.corner_grid.begin()));
            if (!fresh && !other_surface(cell->value.depth_now, zn)) {
                CornerMotion& e = cell->value;
                // Motions up to 3 pixels apart, both axes added, count as the same. Against a cell
                // of (5, 2), a corner moving (6, 3) differs by 2 and takes the cell's motion,
                // while one moving (9, 2) differs by 4 and keeps its own.
                if (std::fabs(e.dx - dx) + std::fabs(e.dy - dy) <= 3 &&
                    (e.dx != dx || e.dy != dy)) {
                    dx = e.dx;
                    dy = e.dy;
                    // Only a motion taken from the cell moves the corner (c - (c - b) need not
                    // give b back in floats).
                    b = {c.x - dx, c.y - dy};
                }
                // A cell made by a corner without depth learns the pair from the first later
                // corner that has one. Corners that passed before then still lack it and get it in
                // the second pass.
                if (e.depth_before <= 0 && zb > 0) {
                    e.depth_before = zb;
                    e.depth_now = zn;
                }
                if (zb <= 0) {
                    zb = e.depth_before;
                    zn = e.depth_now;
                }
            }
            p.prev_depth[i][std::size_t(k)] = zb;
            p.new_depth[i][std::size_t(k)] = zn;
            if (kind == 5) continue;
            // Taken after the cell's motion was adopted, so the samples agree with what the
            // corners really do. Each quad adds four, which makes the 24 samples asked for in
            // phase_object_models six quads.
            if (o && o->has_strays && kind == 1) o->samples.push_back({c.x, c.y, dx, dy});
            if (kind != 1) continue;
            // Corners within 96 pixels of a side, judged by their earlier place here and by their
            // new place below. At a width of 512 that is x under 96 or over 416. The new-place
            // list leaves out the top, as does the edge test in phase_without_partner that reads
            // it. The cap of 2000 bounds the cost of the searches.
            if ((b.x < 96 || b.x > W - 96 || b.y > H - 96 || b.y < 96) &&
                w.edge_before.size() < 2000)
                w.edge_before.push_back({b.x, b.y, dx, dy});
            if ((c.x < 96 || c.x > W - 96 || c.y > H - 96) && w.edge_now.size() < 2000)
                w.edge_now.push_back({c.x, c.y, dx, dy});
        }
    }
    // Built only now because an index describes a finished list. Adding to either list afterwards
    // would leave its index out of date.
    build_nearest_index(w.edge_before_index, w.edge_before);
    build_nearest_index(w.edge_now_index, w.edge_now);
    // Every corner on a pixel an earlier corner of a close motion and the same surface took
    // moves as that one, so neighbouring quads do not crack apart.
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t kind = p.match_kind[i];
        // Has to let through exactly the quads the first pass entered. One quad more or less would
        // shift the cell index for all corners after it.
        if ((p.key[i] & 1) || !(kind == 1 || kind == 3 || kind == 5)) continue;
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = a.now.quads[i].p[k];
            GpuQuad::Point& b = p.prev_geometry[i].p[k];
            // The counter advances before any test can skip the corner, so skipped corners use up
            // their slot too.
            const CornerMotion& e =
                p.corner_grid.entries()[std::size_t(w.corner_cells[taken++])].value;
            float& nd = p.new_depth[i][std::size_t(k)];
            // Checked afresh against the cell's final state, since it may have learned a depth
            // after this corner passed and may now prove to be another surface.
            if (std::fabs(e.dx - (c.x - b.x)) + std::fabs(e.dy - (c.y - b.y)) > 3 ||
                other_surface(e.depth_now, nd))
                continue;
            if (e.dx != c.x - b.x || e.dy != c.y - b.y) b = {c.x - e.dx, c.y - e.dy};
            if (nd <= 0) {
                p.prev_depth[i][std::size_t(k)] = e.depth_before;
                nd = e.depth_now;
            }
        }
    }
    return found;
}

// Tells whether the quad's object has a partner in the picture before. object_index counts from 1,
// so index 3 reads object_pair[2], and values below 1 mean no object. They are refused before the
// casts to unsigned, where a negative would turn huge.
bool object_paired(const PrepareArgs& a, std::size_t i) {
    if (!a.frame.options.interp3d) return false;
    const std::int64_t k = source_of(a.now.sources, i).object_index;
    return k >= 1 && static_cast<std::uint64_t>(k) <= a.now.objects.size() &&
           static_cast<std::uint64_t>(k) <= a.pairing.object_pair.size() &&
           a.pairing.object_pair[static_cast<std::size_t>(k - 1)] >= 0;
}

namespace {

float model_distance(const MotionModel& m, const MotionSample& s) {
    float dx, dy;
    motion_model_at(m, s.x, s.y, &dx, &dy);
    return std::fabs(dx - s.dx) + std::fabs(dy - s.dy);
}

// Keeps lookups within 64 pixels of the screen, so a corner far outside does not push a fitted
// motion to extremes. Only the lookup point is clamped; the motion still applies to the real
// corner.
GpuQuad::Point clamp_margin(GpuQuad::Point c, float W, float H) {
    return {std::clamp(c.x, -64.0f, W + 64), std::clamp(c.y, -64.0f, H + 64)};
}

}  // namespace

// Fits one motion model per object that has strays, drops the samples that disagree and fits
// again. The samples come from phase_corner_grid, which must have run before.
void phase_object_models(const PrepareArgs& a) {
    std::vector<MotionSample>& inliers = a.pairing.scratch.inliers;
    for (ObjectMotion& o : a.pairing.objects) {
        const float gs = box_size(o.box_now);
        o.has_model = 0;
        if (!o.has_strays || o.deforming || !o.plausible || gs > 700 || o.samples.size() < 24)
            continue;
        // A box of size 200 allows 6 pixels. Below about size 67 the floor of 2 pixels applies.
        const float tol = std::max(0.03f * gs, 2.0f);
        o.model = fit_motion_model(o.samples.data(), o.samples.size());
        inliers.clear();
        for (const MotionSample& s : o.samples)
            if (model_distance(o.model, s) <= tol) inliers.push_back(s);
        // At least 16 samples and 60 % of all must agree, in whole numbers: of 30 samples 18 pass
        // and 17 do not. On failure the first fit stays in o.model, so readers have to look at
        // has_model first.
        if (inliers.size() < 16 || inliers.size() * 10 < o.samples.size() * 6) continue;
        o.model = fit_motion_model(inliers.data(), inliers.size());
        o.has_model = 1;
    }
}

// Holds each match against its object's model with the tolerance used for fitting. One corner out
// of line is enough to drop the quad to kind 0, after which phase_without_partner can give it the
// model's motion.
void phase_model_check(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        const ObjectMotion* o = object_motion_of(p, i);
        std::uint8_t& kind = p.match_kind[i];
        if (!o || !o->has_model || (p.key[i] & 1) || !(kind == 1 || kind == 3)) continue;
        const float tol = std::max(0.03f * box_size(o->box_now), 2.0f);
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = a.now.quads[i].p[k], b = p.prev_geometry[i].p[k];
            if (model_distance(o->model, {c.x, c.y, c.x - b.x, c.y - b.y}) > tol) {
                kind = 0;
                break;
            }
        }
    }
}

// Gathers, for each object, the grid motions found under the corners of its unmatched quads, as a
// fallback for its other corners. It belongs before phase_without_partner, which enters its own
// estimates into the grid and changes the kinds read here.
void phase_leftovers(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        ObjectMotion* o = object_motion_of(p, i);
        if (!o || (p.key[i] & 1) || p.match_kind[i] != 0 || o->deforming || object_paired(a, i))
            continue;
        for (const GpuQuad::Point& c : a.now.quads[i].p) {
            auto cell = p.corner_grid.find(cell_key(c.x, c.y));
            if (cell != p.corner_grid.end())
                o->leftovers.push_back({c.x, c.y, cell->value.dx, cell->value.dy});
        }
    }
}

// Estimates where unmatched and rejected quads came from. Each corner takes its motion from the
// best source at hand, corners without a cell may follow those with one, and the quad becomes kind
// 2 if the resulting shape is believable or kind 0 if not. Accepted estimates enter the grid, so
// later quads build on earlier ones.
void phase_without_partner(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    const float W = a.frame.width, H = a.frame.height;
    w.all_fits.assign(p.objects.size(), {});
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t& kind = p.match_kind[i];
        if ((p.key[i] & 1) || !(kind == 0 || kind == 4)) continue;
        const GpuQuad& q = a.now.quads[i];
        float offset[8];
        // The offsets lead from the new place back to the earlier one, the reverse of a grid
        // motion, hence the minus signs. A corner at 100 with offset -4 was at 96 and moves by +4.
        // The quad itself is left to the projection; only its neighbours profit from the cells.
        if (object_paired(a, i) && a.project && *a.project && (*a.project)(i, offset)) {
            for (int k = 0; k < 4; ++k)
                p.corner_grid.insert(cell_key(q.p[k].x, q.p[k].y),
                                     {-offset[2 * k], -offset[2 * k + 1], 0, 0});
            continue;
        }
        // Stands in for a missing object entry so that the code below can read e without null
        // tests. Its sample list is empty, so the branch that indexes all_fits by object entry is
        // reached only with a real entry.
        static const ObjectMotion none;
        const ObjectMotion* found_o = object_motion_of(p, i);
        const ObjectMotion& e = found_o ? *found_o : none;
        const float gs = box_size(e.box_now);
        const bool small = e.plausible && gs <= 160, all = e.plausible && gs <= 700;
        // A rejected match or a deforming object neither reads the grid nor writes to it, so its
        // doubtful motion does not mix with that of its neighbours. Taken now because kind is
        // overwritten further down.
        const bool strict = kind == 4 || e.deforming;
        bool edge = false;
        for (const GpuQuad::Point& c : q.p) edge = edge || c.x < 96 || c.x > W - 96 || c.y > H - 96;
        float d[4][2] = {};
        float zb[4] = {}, zn[4] = {};
        bool found[4] = {};
        auto box_map = [&](GpuQuad::Point c, float* out) {
            out[0] = c.x - box_map_coordinate(e.box_now, e.box_before, 0, c.x);
            out[1] = c.y - box_map_coordinate(e.box_now, e.box_before, 1, c.y);
        };
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = q.p[k], m = clamp_margin(c, W, H);
            auto cell = strict ? p.corner_grid.end() : p.corner_grid.find(cell_key(c.x, c.y));
            // Sources from strongest to weakest; the first that applies wins, and a corner with
            // none keeps zero motion. Only the grid branch sets found and depths, so found means a
            // motion shared with a quad on the same pixel and not an estimate.
            if (e.has_model) {
                motion_model_at(e.model, c.x, c.y, &d[k][0], &d[k][1]);
            } else if (cell != p.corner_grid.end()) {
                d[k][0] = cell->value.dx;
                d[k][1] = cell->value.dy;
                zb[k] = cell->value.depth_before;
                zn[k] = cell->value.depth_now;
                found[k] = true;
            } else if (e.plausible && (e.deforming || small)) {
                box_map(c, d[k]);
            } else if (!e.samples.empty() && all) {
                // Over all of the object's samples: one fit for all its corners.
                PrepareScratch::AllSamplesFit& fit = w.all_fits[std::size_t(p.object_entry[i])];
                // Fitted when the first corner needs it and, once it succeeds, reused by the
                // object's later quads.
                if (!fit.ready) fit.ready = all_samples_fit(e.samples, &fit.model, &fit.largest);
                fitted_motion_at(fit.model, fit.largest, m.x, m.y, &d[k][0], &d[k][1]);
            } else if (!e.samples.empty()) {
                nearest_motion(e.samples, m.x, m.y, 12, &d[k][0], &d[k][1], w.nearest);
            } else if (!e.leftovers.empty()) {
                nearest_motion(e.leftovers, m.x, m.y, 12, &d[k][0], &d[k][1], w.nearest);
            } else if (e.plausible) {
                box_map(c, d[k]);
            } else if (edge && !w.edge_now.empty()) {
                nearest_motion(w.edge_now, w.edge_now_index, m.x, m.y, 12, &d[k][0], &d[k][1],
                               w.nearest);
            }
        }
        // Partly found: the corners not found follow the found ones rigidly.
        if (!e.has_model && e.samples.empty() && !(e.plausible && (e.deforming || small))) {
            // Counts found corners at different places, since a triangle stored as a quad repeats
            // one. The loops also pick the two found corners farthest apart, cq as the anchor and
            // cp as the far end. With one found corner cp stays -1.
            int distinct = 0, cq = -1, cp = -1;
            float far = -1;
            for (int k = 0; k < 4; ++k) {
                if (!found[k]) continue;
                bool seen = false;
                for (int j = 0; j < k; ++j)
                    seen = seen || (found[j] && q.p[j].x == q.p[k].x && q.p[j].y == q.p[k].y);
                if (!seen) ++distinct;
                if (cq < 0) cq = k;
                for (int j = 0; j < k; ++j) {
                    if (!found[j]) continue;
                    const float dd =
                        std::fabs(q.p[k].x - q.p[j].x) + std::fabs(q.p[k].y - q.p[j].y);
                    if (dd > far) {
                        far = dd;
                        cq = j;
                        cp = k;
                    }
                }
            }
            if (distinct >= 1 && distinct <= 3) {
                const float D = cp >= 0 ? far : 0;
                float ra = 1, rb = 0;
                // A baseline under 8 pixels is too short to read turn or scale from, so the
                // corners then just shift with the anchor. The bound also keeps uu above zero.
                if (cp >= 0 && D >= 8) {
                    const float ux = q.p[cp].x - q.p[cq].x, uy = q.p[cp].y - q.p[cq].y;
                    const float vx = ux - (d[cp][0] - d[cq][0]), vy = uy - (d[cp][1] - d[cq][1]);
                    const float uu = ux * ux + uy * uy;
                    // ta and tb are the scaled turn that takes the new baseline to the earlier
                    // one. With a baseline of (10, 0) and motions of (2, 0) at cq and (3, 0) at
                    // cp, the earlier baseline is (9, 0), giving ta = 0.9 and tb = 0. Scales
                    // outside one half to two, or a strong sideways part, fall back to a plain
                    // shift.
                    const float ta = (ux * vx + uy * vy) / uu, tb = (ux * vy - uy * vx) / uu;
                    if (ta * ta + tb * tb > 0.25f && ta * ta + tb * tb < 4 &&
                        std::fabs(tb) <= 0.3f * std::fabs(ta)) {
                        ra = ta;
                        rb = tb;
                    }
                }
                const float bqx = q.p[cq].x - d[cq][0], bqy = q.p[cq].y - d[cq][1];
                for (int k = 0; k < 4; ++k) {
                    if (found[k]) continue;
                    const float ox = q.p[k].x - q.p[cq].x, oy = q.p[k].y - q.p[cq].y;
                    // Beyond twice the baseline the turn would magnify small errors, so the corner
                    // copies its nearest found neighbour. With a baseline of 10, a corner 25 away
                    // copies and one 15 away is turned. With one found corner D is 0, and every
                    // corner elsewhere copies it.
                    if (std::fabs(ox) + std::fabs(oy) > 2 * D) {
                        int nearest = cq;
                        float best = 1e30f;
                        for (int j = 0; j < 4; ++j) {
                            if (!found[j]) continue;
                            const float dd =
                                std::fabs(q.p[k].x - q.p[j].x) + std::fabs(q.p[k].y - q.p[j].y);
                            if (dd < best) {
                                best = dd;
                                nearest = j;
                            }
                        }
                        d[k][0] = d[nearest][0];
                        d[k][1] = d[nearest][1];
                    } else {
                        // Continuing the example with cq at (100, 50), whose earlier place is (98,
                        // 50): a corner at (115, 50) came from 98 + 0.9 * 15 = 111.5 and moves by
                        // 3.5.
                        d[k][0] = q.p[k].x - (bqx + ra * ox - rb * oy);
                        d[k][1] = q.p[k].y - (bqy + rb * ox + ra * oy);
                    }
                }
            }
        }
        // Builds the earlier quad from the current motions and reports whether any corner moves. A
        // quad that does not move needs no earlier geometry and ends as kind 0.
        auto build = [&](GpuQuad& g) {
            g = q;
            bool moved = false;
            for (int k = 0; k < 4; ++k) {
                g.p[k] = {q.p[k].x - d[k][0], q.p[k].y - d[k][1]};
                moved = moved || d[k][0] != 0 || d[k][1] != 0;
            }
            return moved;
        };
        GpuQuad g;
        bool accepted = false;
        if (build(g)) {
            // The earlier shape must not be mirrored, its area must lie between a fifth and five
            // times the new one, and no estimated corner may travel more than half the screen
            // width. An area of 100 that was 15 before is refused.
            const float an = quad_signed_area(q.p), ag = quad_signed_area(g.p);
            float reach = 0;
            for (int k = 0; k < 4; ++k)
                if (!found[k]) reach = std::max(reach, std::fabs(d[k][0]) + std::fabs(d[k][1]));
            accepted = ag * an >= 0 && 0.2f * std::fabs(an) <= std::fabs(ag) &&
                       std::fabs(ag) <= 5 * std::fabs(an) && reach <= W / 2;
            // Second try: the estimates are dropped and only the corners found in the grid keep
            // their motion. The quad is then accepted if one of those moves.
            if (!accepted) {
                for (int k = 0; k < 4; ++k)
                    if (!found[k]) d[k][0] = d[k][1] = 0;
                accepted = build(g);
            }
        }
        if (!strict)
            for (int k = 0; k < 4; ++k)
                p.corner_grid.insert(
                    cell_key(q.p[k].x, q.p[k].y),
                    {d[k][0], d[k][1], found[k] ? zb[k] : 0, found[k] ? zn[k] : 0});
        // Set before the early exit, so a refused quad of kind 4 also ends as 0 and is drawn where
        // it stands.
        kind = 0;
        if (!accepted) continue;
        p.prev_geometry[i] = g;
        for (int k = 0; k < 4; ++k) {
            p.prev_depth[i][std::size_t(k)] = found[k] ? zb[k] : 0;
            p.new_depth[i][std::size_t(k)] = found[k] ? zn[k] : 0;
        }
        kind = 2;
    }
}

// Decides which quads the drawing moves by projecting their object's points instead of blending
// corners. Matched quads of kind 1 must agree with the projection first, unless their object is
// spinning; kinds 3 and 5 stay with their match.
void phase_by_projection(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    // Cleared before the early return, so flags of an earlier picture do not survive when the
    // option is off.
    p.by_projection.assign(n, 0);
    if (!a.frame.options.interp3d) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t kind = p.match_kind[i];
        if ((p.key[i] & 1) || !object_paired(a, i) || kind == 3 || kind == 5) continue;
        p.by_projection[i] = 1;
        const auto k = static_cast<std::size_t>(source_of(a.now.sources, i).object_index - 1);
        if (kind != 1 || (k < p.object_fit.size() && p.object_fit[k].spinning)) continue;
        float offset[8];
        if (!a.project || !*a.project || !(*a.project)(i, offset)) {
            p.by_projection[i] = 0;
            continue;
        }
        for (int c = 0; c < 4; ++c) {
            const GpuQuad::Point nw = a.now.quads[i].p[c], b = p.prev_geometry[i].p[c];
            // Each axis may differ by 0.75 pixels. A corner at 200 with offset -6 against an
            // earlier place of 194.5 is off by 0.5 and passes. The negated comparison makes a NaN
            // fail as well.
            if (!(std::fabs(nw.x + offset[2 * c] - b.x) <= 0.75f &&
                  std::fabs(nw.y + offset[2 * c + 1] - b.y) <= 0.75f))
                p.by_projection[i] = 0;
        }
    }
}

void phase_quad_log(const PrepareArgs& a) {
    const std::uint64_t v = a.frame.vblank, from = a.frame.options.interp_log;
    // Logs eight vblanks, for example 100 to 107 for a setting of 100. The first test keeps the
    // unsigned subtraction from wrapping.
    if (!(v >= from && v - from < 8)) return;
    const QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        const GpuQuad& q = a.now.quads[i];
        const std::uint8_t kind = p.match_kind[i];
        // Kind 0 has no earlier geometry worth printing, so the new corners appear under both a
        // and b.
        const GpuQuad& g = kind ? p.prev_geometry[i] : q;
        const PolygonSource& s = source_of(a.now.sources, i);
        std::fprintf(stderr, "IPQ %llu %zu has %d 2d %d flags %04X tex %04X a",
                     static_cast<unsigned long long>(v), i, int(kind), int(p.key[i] & 1),
                     q.flags & 0xFFFF, q.texture & 0xFFFF);
        for (const GpuQuad::Point& c : g.p)
            std::fprintf(stderr, " %.0f %.0f", double(c.x), double(c.y));
        std::fprintf(stderr, " b");
        for (const GpuQuad::Point& c : q.p)
            std::fprintf(stderr, " %.0f %.0f", double(c.x), double(c.y));
        std::fprintf(stderr, " uvb");
        for (const GpuQuad::Point& c : q.t)
            std::fprintf(stderr, " %.0f %.0f", double(c.x), double(c.y));
        std::fprintf(stderr, " obj %X z %.0f %.0f %.0f %.0f%c", s.object, double(s.depth[0]),
                     double(s.depth[1]), double(s.depth[2]), double(s.depth[3]), '\n');
    }
}
