// Second chances for matches the move tests refused: motion samples of the plain matches, the
// refused quads retried against them one by one and as groups of one object, and the marks of
// the quads before that found a partner.

#include "interp/prepare.h"

#include <algorithm>
#include <cmath>

namespace {

/// The mean motion of the corners from the refused partner to the new quad.
void mean_motion(const GpuQuad& now, const GpuQuad& before, float* dx, float* dy) {
    *dx = *dy = 0;
    // The mean of the four corners is the shift of the quad's centre, so a quad that only turns
    // about its centre gives zero.
    for (int k = 0; k < 4; ++k) {
        *dx += (now.p[k].x - before.p[k].x) / 4;
        *dy += (now.p[k].y - before.p[k].y) / 4;
    }
}

// Turns a refused match into a real one by copying the partner's index, corners and depths under
// the given kind. Kinds 1 and 4 are also counted on the object's motion, if the quad has one; kind
// 5 is not. The quad index is not checked here, so callers test still_refused first.
void accept(QuadPairing& p, const RejectedMatch& r, std::uint8_t kind) {
    const auto i = static_cast<std::size_t>(r.quad);
    p.match_prev[i] = r.quad_before;
    p.prev_geometry[i] = r.before;
    for (int k = 0; k < 4; ++k) p.prev_depth[i][std::size_t(k)] = r.depth_before[k];
    p.match_kind[i] = kind;
    ObjectMotion* o = object_motion_of(p, i);
    if (!o) return;
    if (kind == 1) ++o->plain_count;
    if (kind == 4) ++o->turned_count;
}

// Kind 0 means the quad has no match yet. Since accept changes the kind, a quad that appears again
// in the list keeps the first partner it was given.
bool still_refused(const QuadPairing& p, const RejectedMatch& r) {
    return r.quad >= 0 && static_cast<std::size_t>(r.quad) < p.match_kind.size() &&
           p.match_kind[static_cast<std::size_t>(r.quad)] == 0;
}

// Uses the smaller of the two boxes, but at least 16, so tiny quads do not get a vanishing size.
float pair_size(const GpuQuad& now, const GpuQuad& before) {
    return std::max(std::min(quad_box_size(now.p), quad_box_size(before.p)), 16.0f);
}

// Puts NaN after every number and treats two NaNs as equal. A plain less-than would break the
// ordering that nth_element requires.
bool less_nan_last(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The list must not be empty, and its order is changed. With an even count it takes the upper of
// the middle two: 4, 1, 3, 2 gives 3.
float median(std::vector<float>& v) {
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end(), less_nan_last);
    return *mid;
}

}  // namespace

// Collects the first corner's position and motion from every fourth quad, up to 4000 samples, as
// the reference for judging refused quads. Only matches of kind 1 count, so matches of less
// certain kinds do not steer the later tests.
void phase_motion_samples(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    MotionSamples& s = p.scratch.samples;
    s.clear();
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n && s.size() < 4000; i += 4) {
        if (p.match_prev[i] < 0 || (p.key[i] & 1) || p.command_kind[i] != 0 || p.match_kind[i] != 1)
            continue;
        const GpuQuad::Point c = a.now.quads[i].p[0], b = p.prev_geometry[i].p[0];
        s.push_back({c.x, c.y, c.x - b.x, c.y - b.y});
    }
    // The index describes this list, so it is rebuilt after the samples change and before
    // nearest_motion uses them.
    build_nearest_index(p.scratch.samples_index, s);
}

// Accepts a refused match when its mean motion agrees with that of the samples near it. It needs
// phase_motion_samples to have run, and does nothing without samples.
void phase_retry_refused(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    if (w.samples.empty()) return;
    for (const RejectedMatch& r : w.rejected) {
        if (!still_refused(p, r)) continue;
        const GpuQuad& q = a.now.quads[static_cast<std::size_t>(r.quad)];
        float cx = 0, cy = 0;
        for (const GpuQuad::Point& c : q.p) {
            cx += c.x / 4;
            cy += c.y / 4;
        }
        // A quad centred outside the frame is looked up from the nearest point on the frame's
        // edge.
        cx = std::clamp(cx, 0.0f, a.frame.width);
        cy = std::clamp(cy, 0.0f, a.frame.height);
        float pdx, pdy, mdx, mdy;
        if (!nearest_motion(w.samples, w.samples_index, cx, cy, 12, &pdx, &pdy, w.nearest))
            continue;
        mean_motion(q, r.before, &mdx, &mdy);
        const float moved = std::fabs(pdx) + std::fabs(pdy);
        // The tolerance grows with the motion around the quad. If the neighbours move 40 to the
        // right, the quad may differ by 0.45 * 40 + 16 = 34, and the limit given to
        // quad_move_plausible is 2 * 40 + 64 = 144.
        if (std::fabs(mdx - pdx) + std::fabs(mdy - pdy) <= 0.45f * moved + 16 &&
            quad_move_plausible(r.before.p, q.p, 2 * moved + 64, pair_size(q, r.before)))
            accept(p, r, r.on_chip ? 5 : 1);
    }
}

// Judges the refused quads of one object against each other instead of against their surroundings.
// The median motion of the group stands for the object, and members close to it are accepted. Only
// neighbouring entries are joined, so entries of one object must lie next to each other in the
// rejected list.
void phase_object_groups(const PrepareArgs& a) {
    if (a.frame.third_game) return;
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::vector<RejectedMatch>& list = w.rejected;
    auto entry_of = [&](const RejectedMatch& r) {
        const auto i = static_cast<std::size_t>(r.quad);
        return i < p.object_entry.size() ? p.object_entry[i] : -1;
    };
    // Both names borrow scratch lists, so whatever those held before is lost.
    std::vector<float>& xs = w.values;
    std::vector<std::int32_t>& members = w.insertion;
    for (std::size_t s = 0; s < list.size();) {
        std::size_t e = s + 1;
        while (e < list.size() && entry_of(list[e]) == entry_of(list[s])) ++e;
        members.clear();
        float box[4] = {1e9f, 1e9f, -1e9f, -1e9f};
        for (std::size_t r = s; r < e; ++r) {
            if (!still_refused(p, list[r]) || list[r].on_chip) continue;
            members.push_back(static_cast<std::int32_t>(r));
            for (const GpuQuad::Point& c : a.now.quads[std::size_t(list[r].quad)].p) {
                box[0] = std::min(box[0], c.x);
                box[1] = std::min(box[1], c.y);
                box[2] = std::max(box[2], c.x);
                box[3] = std::max(box[3], c.y);
            }
        }
        s = e;
        // With fewer than three members, a median could not outvote a single wrong match.
        if (members.size() < 3) continue;
        // The group's size is its width plus its height, and the limits below scale with it.
        const float gs = (box[2] - box[0]) + (box[3] - box[1]);
        float mdx, mdy;
        xs.clear();
        for (std::int32_t r : members) {
            const RejectedMatch& m = list[std::size_t(r)];
            mean_motion(a.now.quads[std::size_t(m.quad)], m.before, &mdx, &mdy);
            xs.push_back(mdx);
        }
        const float mx = median(xs);
        // The list is used a second time for the vertical motion, as median has already reordered
        // the horizontal values.
        xs.clear();
        for (std::int32_t r : members) {
            const RejectedMatch& m = list[std::size_t(r)];
            mean_motion(a.now.quads[std::size_t(m.quad)], m.before, &mdx, &mdy);
            xs.push_back(mdy);
        }
        const float my = median(xs);
        // A group that moved more than 0.9 of its own size is left refused. The negated test also
        // drops a NaN median.
        if (!(std::fabs(mx) + std::fabs(my) <= 0.9f * gs)) continue;
        for (std::int32_t r : members) {
            const RejectedMatch& m = list[std::size_t(r)];
            const GpuQuad& q = a.now.quads[std::size_t(m.quad)];
            mean_motion(q, m.before, &mdx, &mdy);
            // For a group of size 200 with a median motion of 60 and 20, a member may differ by
            // 0.35 * 200 + 16 = 86, and the limit passed on is 100 + 80 + 64 = 244. Turned quads
            // get kind 4 and the others kind 1.
            if (std::fabs(mdx - mx) + std::fabs(mdy - my) <= 0.35f * gs + 16 &&
                quad_move_plausible(m.before.p, q.p, gs / 2 + std::fabs(mx) + std::fabs(my) + 64,
                                    pair_size(q, m.before)))
                accept(p, m, quad_turned(m.before.p, q.p) ? 4 : 1);
        }
    }
}

// Rebuilds the marks from nothing: an earlier quad is taken if it was chain-marked or if any
// current quad has it as partner. It must run after the matches it should count, and before
// phase_texture_reidentify relies on the marks.
void phase_taken_marks(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t nb = a.before.quads->size();
    w.taken.assign(nb, 0);
    w.chain_marked.resize(nb, 0);
    for (std::size_t j = 0; j < nb; ++j) w.taken[j] = w.chain_marked[j];
    for (const std::int32_t j : p.match_prev)
        if (j >= 0 && static_cast<std::size_t>(j) < nb) w.taken[std::size_t(j)] = 1;
}

// Handles runs in which no quad found a partner. Quads with the same appearance hash vote for
// earlier objects, the object boxes narrow the choice to one, and then each textured quad takes a
// free look-alike from that object.
void phase_texture_reidentify(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    if (w.samples.empty()) return;
    const std::vector<GpuQuad>& qb = *a.before.quads;
    const std::size_t nb = qb.size();
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    const bool kinds_before = p.command_kind_before.size() == nb;
    w.taken.resize(nb, 0);
    w.chains.clear();
    w.next.assign(nb, -1);
    // Each new quad goes to the head of its chain, so walking backwards leaves the chains in
    // rising order. next links the quads with one hash, and -1 ends the chain.
    for (std::size_t j = nb; j-- > 0;) {
        const std::uint64_t id = source_of(*a.before.sources, j).id;
        if (w.taken[j] || (id & 3) || (kinds_before && p.command_kind_before[j] == 1) ||
            !is_textured(qb[j]))
            continue;
        auto [head, fresh] = w.chains.insert(appearance_hash(qb[j]), std::int32_t(j));
        if (!fresh) {
            w.next[j] = head->value;
            head->value = std::int32_t(j);
        }
    }
    if (w.chains.empty()) return;
    // Candidate objects of a run: (object address, hits), at most 12.
    std::vector<std::pair<std::int32_t, std::int32_t>>& hits = w.pairs;
    // A run is a stretch of neighbouring quads with the same object, command kind and two lowest
    // key bits.
    for (std::size_t s = 0; s < n;) {
        const std::uint32_t object = source_of(a.now.sources, s).object;
        std::size_t e = s + 1;
        while (e < n && source_of(a.now.sources, e).object == object &&
               p.command_kind[e] == p.command_kind[s] && (p.key[e] & 3) == (p.key[s] & 3))
            ++e;
        const std::size_t first = s, len = e - s;
        s = e;
        if ((p.key[first] & 3) || p.command_kind[first] == 1 || len > 400) continue;
        bool all_zero = true;
        CornerBox B;
        for (std::size_t i = first; i < e; ++i) {
            all_zero = all_zero && p.match_kind[i] == 0;
            B.take(a.now.quads[i]);
        }
        const float gs = B.size();
        if (!all_zero || !(gs >= 6 && gs <= 30000) || B.off_screen(a.frame.width, a.frame.height))
            continue;
        const float bcx = (B.min_x + B.max_x) / 2, bcy = (B.min_y + B.max_y) / 2;
        float pdx = 0, pdy = 0;
        nearest_motion(w.samples, w.samples_index, std::clamp(bcx, 0.0f, a.frame.width),
                       std::clamp(bcy, 0.0f, a.frame.height), 12, &pdx, &pdy, w.nearest);
        hits.clear();
        for (std::size_t i = first; i < e; ++i) {
            if (!is_textured(a.now.quads[i])) continue;
            auto chain = w.chains.find(appearance_hash(a.now.quads[i]));
            if (chain == w.chains.end()) continue;
            for (std::int32_t j = chain->value; j >= 0; j = w.next[std::size_t(j)]) {
                // Each free look-alike adds a vote, so a repeated texture can give an object more
                // votes than the run has quads. Only the first 12 objects met are counted.
                if (w.taken[std::size_t(j)]) continue;
                const auto o = std::int32_t(source_of(*a.before.sources, std::size_t(j)).object);
                auto known = std::find_if(hits.begin(), hits.end(),
                                          [o](const auto& h) { return h.first == o; });
                if (known != hits.end())
                    ++known->second;
                else if (hits.size() < 12)
                    hits.push_back({o, 1});
            }
        }
        std::int64_t inside = -1, whole = -1;
        float inside_size = 0, whole_d = 0;
        for (const auto& [o, count] : hits) {
            auto box = p.object_boxes_before.find(std::uint32_t(o));
            // An object needs votes for at least half of the run, with the run's length capped at
            // 8: 3 quads need 2 votes, and 20 quads need 4.
            if (box == p.object_boxes_before.end() ||
                std::size_t(count) * 2 < std::min<std::size_t>(len, 8))
                continue;
            const ObjectBox& ob = box->value;
            const float gb = (ob.max_x - ob.min_x) + (ob.max_y - ob.min_y);
            const float cx = (ob.min_x + ob.max_x) / 2, cy = (ob.min_y + ob.max_y) / 2;
            // There are two sorts of candidate. A smaller box centred within the widened run is
            // kept as inside, the largest winning; one of similar size is kept as whole, the
            // nearest winning. For gs = 200, inside covers sizes from 16 to just under 90 and
            // whole covers 90 to 308.
            if (gb >= 0.08f * gs && gb < 0.45f * gs && (inside < 0 || gb > inside_size) &&
                B.widened_holds(cx, cy, 0.25f, 0)) {
                // The object number goes through an unsigned type before it is widened. A number
                // with its top bit set would otherwise turn negative and read as none found.
                inside = std::uint32_t(o);
                inside_size = gb;
            }
            if (gs <= 900 && gb >= 0.45f * gs && gb <= 1.5f * gs + 8) {
                // The run's centre is moved back by the nearby motion, so the distance is measured
                // from where the object should have been in the earlier picture.
                const float d = std::fabs(cx - (bcx - pdx)) + std::fabs(cy - (bcy - pdy));
                if (whole < 0 || d < whole_d) {
                    whole = std::uint32_t(o);
                    whole_d = d;
                }
            }
        }
        std::int64_t chosen = -1;
        // The object of similar size wins if it lies close enough to the expected place. With a
        // motion of 40 and gs = 200 the limit is 20 + 70 = 90. Failing that, the inside candidate
        // is used, which may be none.
        if (whole >= 0 &&
            whole_d <= std::max((std::fabs(pdx) + std::fabs(pdy)) / 2 + 0.35f * gs, 24.0f))
            chosen = whole;
        else
            chosen = inside;
        if (chosen < 0) continue;
        for (std::size_t i = first; i < e; ++i) {
            if (!is_textured(a.now.quads[i])) continue;
            auto chain = w.chains.find(appearance_hash(a.now.quads[i]));
            if (chain == w.chains.end()) continue;
            for (std::int32_t j = chain->value; j >= 0; j = w.next[std::size_t(j)]) {
                const PolygonSource& sb = source_of(*a.before.sources, std::size_t(j));
                if (w.taken[std::size_t(j)] || std::int64_t(sb.object) != chosen) continue;
                // Marking the quad at once keeps two current quads from sharing one partner.
                w.taken[std::size_t(j)] = 1;
                p.prev_geometry[i] = qb[std::size_t(j)];
                for (int k = 0; k < 4; ++k) p.prev_depth[i][std::size_t(k)] = sb.depth[k];
                p.match_prev[i] = j;
                p.match_kind[i] = 1;
                break;
            }
        }
    }
}

// Matches short runs of unmatched cutouts whose quads may be divided differently from before. It
// picks one earlier object with the same texture and palette, then finds where each corner's
// texture position lay on that object. The earlier shape is thus built corner by corner, possibly
// from several quads.
void phase_cutout_runs(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::vector<GpuQuad>& qb = *a.before.quads;
    const std::size_t nb = qb.size();
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    const float W = a.frame.width, H = a.frame.height;
    const bool kinds_before = p.command_kind_before.size() == nb;
    w.taken.resize(nb, 0);
    w.chain_marked.resize(nb, 0);
    bool chains_built = false;
    auto object_before = [&](std::int32_t j) {
        return source_of(*a.before.sources, std::size_t(j)).object;
    };
    for (std::size_t s = 0; s < n;) {
        const std::uint32_t object = source_of(a.now.sources, s).object;
        std::size_t e = s + 1;
        while (e < n && source_of(a.now.sources, e).object == object &&
               p.command_kind[e] == p.command_kind[s] && (p.key[e] & 1) == (p.key[s] & 1))
            ++e;
        const std::size_t first = s, len = e - s;
        s = e;
        if ((p.key[first] & 1) || p.command_kind[first] != 0 || len > 8) continue;
        bool cutouts = true;
        CornerBox B;
        for (std::size_t i = first; i < e; ++i) {
            // Bits 0x800 and 0x100 must be set and 0x200 clear; the other flag bits do not matter.
            cutouts = cutouts && p.match_kind[i] == 0 && (a.now.quads[i].flags & 0xB00) == 0x900;
            B.take(a.now.quads[i]);
        }
        const float gs = B.size();
        if (!cutouts || !(gs >= 200 && gs <= 30000) || B.off_screen(W, H)) continue;
        // The chains are built only when the first suitable run turns up, and serve all later
        // runs. Marks set after that are handled by the test in the search loop.
        if (!chains_built) {
            chains_built = true;
            w.chains.clear();
            w.next.assign(nb, -1);
            for (std::size_t j = nb; j-- > 0;) {
                if (w.taken[j] || w.chain_marked[j] || (source_of(*a.before.sources, j).id & 1) ||
                    (kinds_before && p.command_kind_before[j] != 0) || !is_textured(qb[j]))
                    continue;
                auto [head, fresh] = w.chains.insert(texture_palette_key(qb[j]), std::int32_t(j));
                if (!fresh) {
                    w.next[j] = head->value;
                    head->value = std::int32_t(j);
                }
            }
        }
        // The run's first quad alone decides which earlier objects are considered.
        auto chain = w.chains.find(texture_palette_key(a.now.quads[first]));
        if (chain == w.chains.end()) continue;
        std::int64_t chosen = -1;
        float best = 0;
        CornerBox Bo;
        for (std::int32_t j = chain->value; j >= 0; j = w.next[std::size_t(j)]) {
            if (w.taken[std::size_t(j)] || w.chain_marked[std::size_t(j)]) continue;
            auto box = p.object_boxes_before.find(object_before(j));
            if (box == p.object_boxes_before.end()) continue;
            const ObjectBox& ob = box->value;
            const float gb = (ob.max_x - ob.min_x) + (ob.max_y - ob.min_y);
            // Among objects between 0.08 and 1.5 times the run's size and centred within its
            // widened box, the largest wins.
            if (!(gb >= 0.08f * gs && gb <= 1.5f * gs && gb > best) ||
                !B.widened_holds((ob.min_x + ob.max_x) / 2, (ob.min_y + ob.max_y) / 2, 0.25f, 0))
                continue;
            int t = 0;
            // Counts the object's quads in this chain, stopping at nine, which is already too many
            // for it to be chosen.
            for (std::int32_t m = chain->value; m >= 0 && t < 9; m = w.next[std::size_t(m)])
                if (object_before(m) == object_before(j)) ++t;
            if (t >= 9) continue;
            const bool near =
                ob.min_x >= -W && ob.max_x <= 2 * W && ob.min_y >= -2 * H && ob.max_y <= 3 * H;
            // The object's box must reach no more than one frame width past the sides and two
            // heights past the top and bottom. Beyond that it is accepted only if both it and the
            // run have fewer than five quads.
            if (near || (t < 5 && len < 5)) {
                chosen = object_before(j);
                best = gb;
                Bo = {ob.min_x, ob.min_y, ob.max_x, ob.max_y};
            }
        }
        if (chosen < 0) continue;
        bool any = false;
        for (std::size_t i = first; i < e; ++i) {
            const GpuQuad& q = a.now.quads[i];
            auto own = w.chains.find(texture_palette_key(q));
            if (own == w.chains.end()) continue;
            GpuQuad g = q;
            std::int32_t corner0 = -1;
            bool all = true;
            for (int k = 0; k < 4 && all; ++k) {
                float d_best = 1e30f;
                std::int32_t from = -1;
                for (std::int32_t j = own->value; j >= 0 && d_best > 0;
                     j = w.next[std::size_t(j)]) {
                    if (w.taken[std::size_t(j)] || std::int64_t(object_before(j)) != chosen)
                        continue;
                    float u, v;
                    if (!quad_bilinear_inverse(qb[std::size_t(j)].t, q.t[k].x, q.t[k].y, &u, &v))
                        continue;
                    // The distance tells how far the texture position lies outside the earlier
                    // quad: u = 1.2 with v = 0.5 gives 0.2, and a point inside gives 0, which ends
                    // the search.
                    const float d = std::max({u - 1, -u, 0.0f}) + std::max({v - 1, -v, 0.0f});
                    if (d < d_best) {
                        d_best = d;
                        g.p[k] = quad_bilinear_point(qb[std::size_t(j)].p, u, v);
                        from = j;
                    }
                }
                // A corner may lie up to half a quad outside the nearest earlier one, and its
                // position must stay near the object's box. If no quad could be inverted, d_best
                // is still 1e30 and the corner fails.
                all = d_best <= 0.5f && Bo.widened_holds(g.p[k].x, g.p[k].y, 0.25f, 16);
                if (k == 0) corner0 = from;
            }
            if (!all) continue;
            const float ag = quad_signed_area(g.p), an = quad_signed_area(q.p);
            // The built shape must face the same way as the current quad and have between 0.004
            // and 1.5 times its area, which drops flipped and collapsed shapes.
            if (!(ag * an > 0 && std::fabs(ag) >= 0.004f * std::fabs(an) &&
                  std::fabs(ag) <= 1.5f * std::fabs(an)))
                continue;
            p.prev_geometry[i] = g;
            p.match_kind[i] = 5;
            // The corners may come from different quads, so the partner recorded is just the one
            // that gave the first corner; prev_geometry holds the whole shape.
            p.match_prev[i] = corner0;
            any = true;
        }
        if (!any) continue;
        // Marks the chosen object's quads with id bit 0 clear, so no later run picks it again.
        // This waits until the run is finished, because its quads may all draw on the same earlier
        // ones.
        for (std::size_t j = 0; j < nb; ++j)
            if (std::int64_t(object_before(std::int32_t(j))) == chosen &&
                !(source_of(*a.before.sources, j).id & 1))
                w.chain_marked[j] = 1;
    }
}
