// The last phases of the preparation: the fill's index and masks, the quads of the picture
// before carried along as they leave the screen, their log, and the verdict whether the pair of
// pictures is worth drawing in between.

#include "interp/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The key is read without a bounds check, so callers must keep `i` inside `p.key`. An index past
// the end of `command_kind` simply gives false.
bool ordinary(const QuadPairing& p, std::size_t i) {
    return !(p.key[i] & 1) && i < p.command_kind.size() && p.command_kind[i] == 0;
}

}  // namespace

// Looks for the first ordinary new quad that is not a rectangle, then gathers the sloped quads of
// both pictures as masks. Without such a quad `fill_index` stays -1, and phase_carried later takes
// that as the sign to carry nothing.
void phase_fill(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.key.size());
    p.fill_index = -1;
    p.fill_masks_before.clear();
    p.fill_masks_new.clear();
    for (std::size_t i = 0; i < n && p.fill_index < 0; ++i)
        if (ordinary(p, i) && !quad_is_rectangle(a.now.quads[i].p))
            p.fill_index = static_cast<std::int32_t>(i);
    const std::vector<GpuQuad>& qb = *a.before.quads;
    // The kinds before are read by quad index below, so they must match the quads one to one. If
    // they don't, `fill_index` stays set while both mask lists are empty.
    if (p.fill_index < 0 || p.command_kind_before.size() != qb.size()) return;
    for (std::size_t j = 0; j < qb.size(); ++j) {
        const GpuQuad& q = qb[j];
        if ((source_of(*a.before.sources, j).id & 1) || p.command_kind_before[j] != 0) continue;
        // Flag 0x2000 rules a quad out in any case, flag 0x800 only when the quad is textured; an
        // untextured quad with 0x800 can still become a mask.
        if ((q.flags & 0x2000) || (is_textured(q) && (q.flags & 0x800))) continue;
        // The signed area may be negative, depending on the order of the corners, so its magnitude
        // is compared.
        if (std::fabs(quad_signed_area(q.p)) >= 96 && !quad_is_rectangle(q.p) && quad_convex(q.p))
            p.fill_masks_before.push_back(q);
    }
    // The new masks are gathered only when there are masks before, so a non-empty `fill_masks_new`
    // implies a non-empty `fill_masks_before`.
    if (p.fill_masks_before.empty()) return;
    // Starting at `fill_index` loses nothing: no earlier quad is both ordinary and other than a
    // rectangle.
    for (std::size_t i = static_cast<std::size_t>(p.fill_index); i < n; ++i)
        if (ordinary(p, i) && quad_opaque_large(a.now.quads[i], 96) &&
            !quad_is_rectangle(a.now.quads[i].p))
            p.fill_masks_new.push_back(a.now.quads[i]);
}

namespace {

using Box = CornerBox;

Box box_of(const GpuQuad& q) {
    Box b;
    b.take(q);
    return b;
}

// Limits a point to the screen plus 64 on each side: with W = 512, x stays within -64 to 576.
// Callers use the result only as the place to ask for a motion, not as a corner to draw.
GpuQuad::Point clamp_margin(GpuQuad::Point c, float W, float H) {
    return {std::clamp(c.x, -64.0f, W + 64), std::clamp(c.y, -64.0f, H + 64)};
}

/// The paired marks of the quads before and the insertion table: ins[j] = the smallest index of
/// an ordinary new quad whose partner is j or a later quad before (-1 none), nb + 1 entries.
void marks_and_insertion(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.match_prev.size());
    const std::size_t nb = a.before.quads->size();
    // The scratch outlives the call, so both tables are refilled in full; merely resizing them
    // would keep marks from an earlier pair of pictures.
    w.paired.assign(nb, 0);
    w.insertion.assign(nb + 1, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t m = p.match_prev[i];
        if (m < 0 || static_cast<std::size_t>(m) >= nb) continue;
        // Any new quad marks its partner as paired, even one that is not ordinary; the insertion
        // table below takes ordinary quads alone.
        w.paired[std::size_t(m)] = 1;
        if (!ordinary(p, i)) continue;
        std::int32_t& best = w.insertion[std::size_t(m)];
        if (best < 0 || best > std::int32_t(i)) best = std::int32_t(i);
    }
    // Walks backwards so that each entry takes the smallest index from itself and all later ones.
    // With three quads before, {5, -1, 2, -1} becomes {2, 2, 2, -1}. The extra last entry stays -1
    // and keeps `j + 1` in range.
    for (std::size_t j = nb; j-- > 0;) {
        const std::int32_t later = w.insertion[j + 1];
        std::int32_t& here = w.insertion[j];
        if (later >= 0 && (here < 0 || later < here)) here = later;
    }
}

}  // namespace

// Corrects the index `place` so that carried quad `j` does not land behind quads of a non-zero
// command kind that it used to precede. `b` is the smallest present order place among new quads of
// such kinds whose partners came after `j`. If the quad at `place` is already below `b`, `place`
// stands. Say `j` was at 40 and a partner at 55 is now at 30: a `place` whose order is 35 is too
// late, and the result is an ordinary quad with an order below 30.
std::int32_t carried_order_place(const PrepareArgs& a, std::size_t j, std::int32_t place) {
    const QuadPairing& p = a.pairing;
    const std::size_t nb = a.before.quads->size();
    const std::size_t n = std::min(a.count(), p.match_prev.size());
    if (place < 0 || p.order_place_before.size() != nb || j >= nb) return place;
    const std::int32_t at = p.order_place_before[j];
    bool any = false;
    std::int32_t b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t m = p.match_prev[i];
        if ((p.key[i] & 1) || p.command_kind[i] == 0 || m < 0 || std::size_t(m) >= nb) continue;
        if (p.order_place_before[std::size_t(m)] > at && (!any || p.order_place[i] < b)) {
            b = p.order_place[i];
            any = true;
        }
    }
    if (!any || static_cast<std::size_t>(place) >= p.order_place.size() ||
        p.order_place[std::size_t(place)] < b)
        return place;
    std::int32_t last = -1, first = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ordinary(p, i)) continue;
        if (first < 0) first = std::int32_t(i);
        // Each hit overwrites the one before, so this ends as the highest index below `b`, which
        // need not be the one with the highest order place.
        if (p.order_place[i] < b) last = std::int32_t(i);
    }
    // When no ordinary quad lies below `b`, the first ordinary one is the earliest place to be
    // had; with none at all the caller's place is returned.
    if (last >= 0) return last;
    return first >= 0 ? first : place;
}

// Carries in two passes: first single quads at the edge, each corner with its own motion, then
// whole objects that are gone, each with one motion. The list is sorted last. The tables are built
// before the early return, because phase_carried_log reads them even when nothing is carried.
void phase_carried(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const float W = a.frame.width, H = a.frame.height;
    const std::vector<GpuQuad>& qb = *a.before.quads;
    const std::size_t nb = qb.size();
    const std::size_t n = std::min(a.count(), p.match_prev.size());
    p.carried.clear();
    marks_and_insertion(a);
    // `chain_marked` is input here, so resizing keeps its marks and gives 0 to quads without one.
    // `carried_marks` belongs to this phase and is cleared.
    w.chain_marked.resize(nb, 0);
    w.carried_marks.assign(nb, 0);
    const MotionSamples& P = w.edge_before;
    if (p.fill_index < 0 || P.empty() || p.command_kind_before.size() != nb) return;
    auto id_of = [&](std::size_t j) { return source_of(*a.before.sources, j).id; };
    // `target` holds eight floats, x and y for each corner in turn. Setting the carried mark is
    // what keeps the object pass from adding the same quad twice.
    auto add = [&](std::size_t j, const float* target, std::int32_t place, bool flat) {
        CarriedQuad c{qb[j], {}, place};
        std::copy(target, target + 8, c.target);
        if (flat) std::fill(c.quad.zp, c.quad.zp + 4, 0.0f);
        p.carried.push_back(c);
        w.carried_marks[j] = 1;
    };
    // The limit of 256 leaves at least 384 of the 640 entries for the object pass.
    for (std::size_t j = 0; j < nb && p.carried.size() < 256; ++j) {
        const GpuQuad& q = qb[j];
        if (w.paired[j] || w.chain_marked[j] || (id_of(j) & 1) || p.command_kind_before[j] != 0 ||
            w.insertion[j] < 0 || (q.flags & 0x2000))
            continue;
        const Box b = box_of(q);
        const float A = std::fabs(quad_signed_area(q.p));
        if (!b.near_edge(W, H) || b.off_screen(W, H) || A < 300) continue;
        // Drops slivers: in a box of 100 by 100, an area of 3000 is under 35 percent and fails,
        // while 4000 passes. From 12000 on the shape no longer matters.
        if (A < 0.35f * (b.max_x - b.min_x) * (b.max_y - b.min_y) && A < 12000) continue;
        float target[8];
        float mx = 0, my = 0;
        for (int k = 0; k < 4; ++k) {
            // The motion is looked up at the clamped point but added to the corner itself, so
            // corners far outside keep their distance from each other apart from the differences
            // in motion.
            const GpuQuad::Point c = clamp_margin(q.p[k], W, H);
            float dx = 0, dy = 0;
            nearest_motion(P, w.edge_before_index, c.x, c.y, 12, &dx, &dy, w.nearest);
            target[2 * k] = q.p[k].x + dx;
            target[2 * k + 1] = q.p[k].y + dy;
            mx += target[2 * k] / 4;
            my += target[2 * k + 1] / 4;
        }
        // The mean of the four targets decides whether the quad really leaves. If it is still on
        // the screen or exactly on its border, the quad is not carried.
        if (mx >= 0 && mx <= W && my >= 0 && my <= H) continue;
        add(j, target, carried_order_place(a, j, w.insertion[j]), false);
    }

    // Whole objects that left the screen.
    IdMap<std::uint64_t, float>& found_looks = w.found_looks;
    IdMap<std::uint64_t, float>& found_pieces = w.found_pieces;
    found_looks.clear();
    found_pieces.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const GpuQuad& q = a.now.quads[i];
        // Only -1 counts as unpaired here; a new quad with any other negative partner value is
        // passed over.
        if ((p.key[i] & 1) || p.match_prev[i] != -1 || !is_textured(q)) continue;
        const float size = quad_box_size(q.p);
        auto [l, fresh_l] = found_looks.insert(appearance_hash(q), size);
        // For a key already present, insert returns the existing entry, so the map ends up with
        // the largest size seen for each look.
        if (!fresh_l) l->value = std::max(l->value, size);
        auto [t, fresh_t] = found_pieces.insert(texture_palette_key(q), size);
        if (!fresh_t) t->value = std::max(t->value, size);
    }
    IdMap<std::uint32_t, CarriedObject>& objects = w.carried_objects;
    objects.clear();
    // Each quad can veto its whole object by clearing `ok`, and nothing in this loop sets it
    // again. The count and the box still grow after a veto.
    for (std::size_t j = 0; j < nb; ++j) {
        const PolygonSource& s = source_of(*a.before.sources, j);
        if ((s.id & 1) || p.command_kind_before[j] == 1) continue;
        const GpuQuad& q = qb[j];
        CarriedObject& o = objects.insert(s.object, CarriedObject{}).first->value;
        const bool on_chip = (s.id & 2) != 0;
        if (w.paired[j] && !w.carried_marks[j]) {
            o.ok = 0;
        } else if (w.chain_marked[j]) {
            o.ok = 0;
        } else if (is_textured(q)) {
            auto& map = on_chip ? found_pieces : found_looks;
            auto f = map.find(on_chip ? texture_palette_key(q) : appearance_hash(q));
            // A new unpaired quad of the same look suggests that the object is still there, unless
            // it is much smaller: for a size of 100 before, 31 vetoes and 29 does not.
            if (f != map.end() && f->value >= 0.3f * quad_box_size(q.p)) o.ok = 0;
        }
        // Of the three bits tested, 0x800 and 0x100 must be set and 0x200 clear.
        if (on_chip && (q.flags & 0xB00) != 0x900) o.ok = 0;
        ++o.count;
        o.on_chip |= on_chip ? 1 : 0;
        o.box.take(q);
    }
    for (auto& e : objects) {
        CarriedObject& o = e.value;
        const float size = o.box.size();
        const bool seen_now =
            a.frame.third_game && p.object_boxes.find(e.key) != p.object_boxes.end();
        // Object 0 is never carried. An object must also measure 12 to 20000, reach the edge
        // without being wholly off the screen, and have fewer than nine quads if any of them is on
        // chip.
        o.ok = o.ok && e.key != 0 && !seen_now && size >= 12 && size <= 20000 &&
               (!o.on_chip || o.count < 9) && o.box.near_edge(W, H) && !o.box.off_screen(W, H);
        if (!o.ok) continue;
        const GpuQuad::Point c =
            clamp_margin({(o.box.min_x + o.box.max_x) / 2, (o.box.min_y + o.box.max_y) / 2}, W, H);
        // One motion, taken at the centre of the box, serves every quad of the object, so it moves
        // without changing shape.
        nearest_motion(P, w.edge_before_index, c.x, c.y, 12, &o.dx, &o.dy, w.nearest);
    }
    // before[j]: the last ordinary new quad whose partner lies before j; next[i]: the first
    // ordinary quad from i on (n + 1 entries, so before[j] + 1 may be n).
    std::vector<std::int32_t>& before = w.before_table;
    std::vector<std::int32_t>& next = w.next_table;
    before.assign(nb + 1, -1);
    next.assign(n + 1, -1);
    std::int32_t last = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ordinary(p, i)) continue;
        last = std::int32_t(i);
        const std::int32_t m = p.match_prev[i];
        if (m >= 0 && std::size_t(m) + 1 <= nb)
            before[std::size_t(m) + 1] = std::max(before[std::size_t(m) + 1], std::int32_t(i));
    }
    // The entries were stored at partner + 1, so the running maximum covers partners strictly
    // before `j`.
    for (std::size_t j = 1; j <= nb; ++j) before[j] = std::max(before[j], before[j - 1]);
    for (std::size_t i = n; i-- > 0;) next[i] = ordinary(p, i) ? std::int32_t(i) : next[i + 1];
    // Without any ordinary new quad `last` is -1, and there would be no index to place a carried
    // quad at.
    for (std::size_t j = 0; j < nb && p.carried.size() < 640 && last >= 0; ++j) {
        const GpuQuad& q = qb[j];
        const PolygonSource& s = source_of(*a.before.sources, j);
        if (w.carried_marks[j] || (s.id & 1) || p.command_kind_before[j] == 1 || (q.flags & 0x2000))
            continue;
        auto o = objects.find(s.object);
        if (o == objects.end() || !o->value.ok) continue;
        // If the last new quad with a partner before `j` is 7, this looks from 8 on; a `before` of
        // -1 looks from 0. A result of -1 means nothing ordinary follows, and `last` is used
        // instead.
        std::int32_t t = next[std::size_t(before[j] + 1)];
        std::int32_t place;
        // Small objects reaching within 8 of the bottom, and quads without an insertion entry, go
        // right after their former predecessors. The others go ahead of their former successors.
        if ((o->value.box.max_y >= H - 8 && o->value.count < 9) || w.insertion[j] < 0)
            place = t < 0 ? last : t;
        else
            place = carried_order_place(a, j, w.insertion[j]);
        float target[8];
        for (int k = 0; k < 4; ++k) {
            target[2 * k] = q.p[k].x + o->value.dx;
            target[2 * k + 1] = q.p[k].y + o->value.dy;
        }
        add(j, target, place, p.command_kind_before[j] == 2);
    }
    // By order place, equal places in the order they were added.
    std::vector<std::pair<std::int32_t, std::int32_t>>& order = w.pairs;
    order.clear();
    for (std::size_t c = 0; c < p.carried.size(); ++c)
        order.push_back({p.carried[c].order_place, std::int32_t(c)});
    // The index as second member breaks ties, which makes the unstable std::sort keep the order of
    // adding.
    std::sort(order.begin(), order.end());
    w.carried_sorted.clear();
    for (const auto& e : order) w.carried_sorted.push_back(p.carried[std::size_t(e.second)]);
    p.carried.swap(w.carried_sorted);
}

void phase_carried_log(const PrepareArgs& a) {
    const std::uint64_t v = a.frame.vblank, from = a.frame.options.interp_log;
    // The first comparison keeps the unsigned difference from wrapping. A start of 100 logs
    // vblanks 100 to 107.
    if (!(v >= from && v - from < 8)) return;
    const QuadPairing& p = a.pairing;
    const PrepareScratch& w = p.scratch;
    const std::vector<GpuQuad>& qb = *a.before.quads;
    const std::size_t nb = qb.size();
    // The marks and the insertion table are built whenever the carrying ran its first step;
    // the kinds before count only with one per quad before.
    const bool marks = w.paired.size() == nb && w.insertion.size() == nb + 1;
    const bool kinds = p.command_kind_before.size() == nb;
    const float W = a.frame.width, H = a.frame.height;
    // Each count is a subset of the one before it, so the log shows at which test the quads drop
    // out.
    std::size_t unpaired = 0, placed = 0, at_edge = 0, large = 0;
    for (std::size_t j = 0; j < nb && marks; ++j) {
        if ((source_of(*a.before.sources, j).id & 1) || w.paired[j]) continue;
        ++unpaired;
        if (!kinds || p.command_kind_before[j] != 0 || w.insertion[j] < 0) continue;
        ++placed;
        const Box b = box_of(qb[j]);
        // Left, right and bottom are tested with a margin of 4; the top edge does not count here.
        if (!(b.min_x <= 4 || b.max_x >= W - 4 || b.max_y >= H - 4)) continue;
        ++at_edge;
        if (std::fabs(quad_signed_area(qb[j].p)) < 3000) continue;
        ++large;
        const GpuQuad& q = qb[j];
        std::fprintf(stderr,
                     "IPG %llu prev quad %zu flags %04X: %.0f,%.0f %.0f,%.0f %.0f,%.0f %.0f,%.0f%c",
                     static_cast<unsigned long long>(v), j, q.flags & 0xFFFF, double(q.p[0].x),
                     double(q.p[0].y), double(q.p[1].x), double(q.p[1].y), double(q.p[2].x),
                     double(q.p[2].y), double(q.p[3].x), double(q.p[3].y), '\n');
    }
    std::fprintf(
        stderr,
        "IPG %llu: %zu quads before, %zu of the 3D world not found again, %zu plain with a "
        "place in the order, %zu at the edge, %zu large; taken along %zu; edge samples "
        "%zu%c",
        static_cast<unsigned long long>(v), nb, unpaired, placed, at_edge, large, p.carried.size(),
        w.edge_before.size(), '\n');
}

// Lists, for each longer run of quads of one object, the large opaque quads that changed sides: in
// order before all of the run's partners then, after all of the run now. For a run now at 20 to 35
// whose partners began at 50, a quad that went from 45 to 40 qualifies.
void phase_uncover(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    p.uncover.clear();
    const std::size_t nb = a.before.quads->size();
    const std::size_t n = std::min(a.count(), p.match_prev.size());
    if (p.order_place_before.size() != nb) return;
    auto place_before = [&](std::size_t i) {
        const std::int32_t m = p.match_prev[i];
        // A quad without a partner gets place 0, so it passes as earlier than any run whose `v` is
        // above 0. The `no_partner` test below then decides about it.
        return m >= 0 && std::size_t(m) < nb ? p.order_place_before[std::size_t(m)] : 0;
    };
    using Candidate = PrepareScratch::UncoverCandidate;
    std::vector<Candidate>& candidates = p.scratch.uncover_candidates;
    candidates.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const GpuQuad& q = a.now.quads[i];
        if (!ordinary(p, i) || p.match_kind[i] == 0 || !quad_opaque_large(q, 400)) continue;
        Box b = box_of(q);
        // The box spans the quad in both pictures, so the overlap test covers its whole way
        // between them.
        b.take(p.prev_geometry[i]);
        if (b.off_screen(a.frame.width, a.frame.height)) continue;
        candidates.push_back({std::int32_t(i), p.order_place[i], place_before(i), b});
    }
    if (candidates.empty()) return;
    for (std::size_t s = 0; s < n;) {
        const PolygonSource& first = source_of(a.now.sources, s);
        std::size_t e = s + 1;
        while (e < n && source_of(a.now.sources, e).object == first.object &&
               p.command_kind[e] == p.command_kind[s] && (p.key[e] & 1) == (p.key[s] & 1))
            ++e;
        const std::size_t run = s;
        // `s` moves on before the tests below, so that their `continue` cannot repeat the same
        // run.
        s = e;
        if ((p.key[run] & 1) || p.command_kind[run] == 1 || e - run < 12) continue;
        Box now, before;
        bool partnered = false;
        std::int32_t v = 0, last = 0;
        for (std::size_t i = run; i < e; ++i) {
            now.take(a.now.quads[i]);
            if (p.match_kind[i] != 0) before.take(p.prev_geometry[i]);
            if (p.match_prev[i] >= 0 && std::size_t(p.match_prev[i]) < nb) {
                v = partnered ? std::min(v, place_before(i)) : place_before(i);
                partnered = true;
            }
            last = i == run ? p.order_place[i] : std::max(last, p.order_place[i]);
        }
        if (!partnered || now.size() > 700) continue;
        // The union of the run's boxes in both pictures, as min x, min y, max x, max y.
        const float U[4] = {std::min(now.min_x, before.min_x), std::min(now.min_y, before.min_y),
                            std::max(now.max_x, before.max_x), std::max(now.max_y, before.max_y)};
        for (const Candidate& c : candidates) {
            if (c.place <= last || c.place_before >= v) continue;
            if (!(c.box.min_x < U[2] && c.box.max_x > U[0] && c.box.min_y < U[3] &&
                  c.box.max_y > U[1]))
                continue;
            const bool no_partner = p.match_prev[std::size_t(c.quad)] < 0;
            // A quad with no partner is kept only if its present shape stays clear of the union,
            // although the boxes overlap.
            if (no_partner && quad_meets_box(a.now.quads[std::size_t(c.quad)].p, U)) continue;
            p.uncover.push_back({std::int32_t(run), std::int32_t(e - run), c.quad});
        }
    }
    // The runs were walked in order, so the list is sorted by run first.
}

// Logs cars that seem to be covered by nearer ground drawn ahead of them. It samples the centre
// column of each car's box row by row, and reports the car when at least two rows are held only by
// quads ordered before its first quad.
void phase_order_log(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.key.size());
    const bool third = a.frame.third_game;
    auto krayle_car = [](std::uint32_t o) { return o >= 0x10001 && o <= 0x101FF; };
    // The car objects: those of car-part quads (the third game: its car addresses).
    w.cars.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t o = source_of(a.now.sources, i).object;
        if (third ? krayle_car(o) : p.command_kind[i] == 2)
            w.cars.insert(o, PrepareScratch::CarRecord{});
    }
    for (std::size_t i = 0; i < n; ++i) {
        const PolygonSource& s = source_of(a.now.sources, i);
        auto car = w.cars.find(s.object);
        if (car == w.cars.end() || (p.key[i] & 1) || p.command_kind[i] == 1) continue;
        PrepareScratch::CarRecord& c = car->value;
        c.first_place = c.count == 0 ? p.order_place[i] : std::min(c.first_place, p.order_place[i]);
        c.box.take(a.now.quads[i]);
        for (const float z : s.depth)
            if (z > 0) c.nearest = std::min(c.nearest, z);
        ++c.count;
    }
    for (const auto& e : w.cars.entries()) {
        const PrepareScratch::CarRecord& c = e.value;
        const std::int64_t rows = std::int64_t(to_int32_x86(c.box.max_y - c.box.min_y)) + 1;
        // The negated comparison also turns away a NaN depth. The row limits bound the work and
        // the size of the table.
        if (c.count < 20 || !(c.nearest <= 1e8f) || rows < 2 || rows > 300) continue;
        w.rows.assign(std::size_t(rows), 0);
        float ground = 0;
        const float cx = (c.box.min_x + c.box.max_x) / 2;
        for (std::size_t i = 0; i < n; ++i) {
            const GpuQuad& q = a.now.quads[i];
            const PolygonSource& s = source_of(a.now.sources, i);
            if (!ordinary(p, i) || (q.flags & 0x800) ||
                (third && s.object >= 0x10000 && s.object <= 0x101FF))
                continue;
            if (!(s.depth[0] > 0 && s.depth[1] > 0 && s.depth[2] > 0 && s.depth[3] > 0)) continue;
            const float deepest = std::max({s.depth[0], s.depth[1], s.depth[2], s.depth[3]});
            const bool before = p.order_place[i] < c.first_place;
            // A quad ordered before the car matters only if even its deepest corner is clearly
            // nearer: for a car at 1000, below 900. Quads ordered after it count at any depth.
            if (before && deepest >= 0.9f * c.nearest) continue;
            // Rows are sampled at their middle. The mark is 1 for a quad before the car and 2 for
            // one after, and the maximum lets a 2 win whatever the order of the quads.
            for (std::int64_t r = 0; r < rows; ++r)
                if (quad_holds(q.p, cx, c.box.min_y + float(r) + 0.5f))
                    w.rows[std::size_t(r)] =
                        std::max<std::uint8_t>(w.rows[std::size_t(r)], before ? 1 : 2);
            if (before) ground = std::max(ground, deepest);
        }
        const auto only_before = std::count(w.rows.begin(), w.rows.end(), 1);
        if (only_before < 2) continue;
        std::fprintf(stderr,
                     "ORDER %llu obj %X rows %d of %d z %.0f ground %.0f box %.0f,%.0f %.0f,%.0f%c",
                     static_cast<unsigned long long>(a.frame.vblank), e.key, int(only_before),
                     int(rows), double(c.nearest), double(ground), double(c.box.min_x),
                     double(c.box.min_y), double(c.box.max_x), double(c.box.max_y), '\n');
    }
}

// Drawing in between is refused when fewer than 64 quads were looked for or under half were found,
// unless `covered()` holds. With 100 looked for, 49 found gives 0 and 50 gives 1.
Verdict phase_verdict(const PrepareArgs& a, std::uint64_t looked, std::uint64_t found) {
    Verdict v;
    v.looked = looked;
    v.found = found;
    v.worth_drawing = ((looked < 64 || found * 2 < looked) && !a.covered()) ? 0 : 1;
    return v;
}
