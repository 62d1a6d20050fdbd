// Matching quads between pictures: the command kinds, keys and drawing-order places of the new
// picture's quads, its appearance and object-box maps, the object table, and the matching by
// texture coordinates, by key and by appearance.

#include "interp/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Starting distance for a corner search; a corner that finds no usable quad keeps it and so fails
// the limit of 2.
constexpr float kFar = 1e30f;

/// A per-quad index range [first, first + count) clipped to [0, n), in 64 bits.
std::pair<std::size_t, std::size_t> clip(std::int32_t first, std::int32_t count, std::size_t n) {
    // The sum is taken in 64 bits because first + count can overflow 32. With first -2, count 5
    // and n 10 the result is [0, 3).
    const std::int64_t a = std::max<std::int64_t>(first, 0);
    const std::int64_t b = std::min<std::int64_t>(std::int64_t(first) + count, std::int64_t(n));
    // A zero or negative count, or a range wholly outside, gives {0, 0}, so the callers' loops run
    // zero times.
    if (b <= a) return {0, 0};
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

// Inserts, or overwrites the value when the key is already there, so the last write wins.
template <typename Map, typename Key, typename Value>
void assign(Map& map, Key key, const Value& value) {
    auto [it, fresh] = map.insert(key, value);
    if (!fresh) it->value = value;
}

// The box has to start inverted, with its minimums above its maximums, so that the first quad sets
// all four sides.
void widen(ObjectBox& b, const GpuQuad& q) {
    for (const GpuQuad::Point& c : q.p) {
        b.min_x = std::min(b.min_x, c.x);
        b.min_y = std::min(b.min_y, c.y);
        b.max_x = std::max(b.max_x, c.x);
        b.max_y = std::max(b.max_y, c.y);
    }
}

/// How far outside the unit square the bilinear coordinates lie.
float outside(float a, float b) {
    // Zero inside the square. For (1.5, -0.25) the result is 0.5 + 0.25 = 0.75.
    return std::max({a - 1, -a, 0.0f}) + std::max({b - 1, -b, 0.0f});
}

}  // namespace

// Quads outside shadow and car group commands keep kind 0. Where two such ranges overlap, the
// later command wins.
void phase_command_kinds(const PrepareArgs& a) {
    const std::size_t n = a.count();
    QuadPairing& p = a.pairing;
    p.command_kind.assign(n, 0);
    for (const DrawCommand& c : a.now.commands) {
        if (c.type != DrawCommand::kShadows && c.type != DrawCommand::kCarGroup) continue;
        const auto [from, to] = clip(c.first, c.count, n);
        for (std::size_t i = from; i < to; ++i) p.command_kind[i] = c.type;
    }
}

// Has to run before phase_keys_and_places, which counts up in key_counts and would otherwise add
// to stale totals. The previous object list may be null and then counts as empty.
void phase_reset_tables(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    p.quad_by_key.clear();
    p.key_counts.clear();
    p.object_pair.assign(a.now.objects.size(), -1);
    p.object_pair_before.assign(a.before.objects ? a.before.objects->size() : 0, -1);
    p.object_fit.assign(a.now.objects.size(), PictureObject{});
    p.by_projection.clear();
}

// Numbers the quads in drawing order, then gives each a key and a second key that tells repeats
// apart. The place counter runs on across commands, skipped kinds do not advance it, and a quad
// drawn twice keeps its later place. A quad that no counted command draws stays at 0, the same
// value as the first one drawn.
void phase_keys_and_places(const PrepareArgs& a) {
    const std::size_t n = a.count();
    QuadPairing& p = a.pairing;
    p.order_place.assign(n, 0);
    std::int32_t place = 0;
    for (const DrawCommand& c : a.now.commands) {
        if (c.type == DrawCommand::kOverlay || c.type == DrawCommand::kMargins ||
            c.type == DrawCommand::kOccluders)
            continue;
        const auto [from, to] = clip(c.first, c.count, n);
        for (std::size_t i = from; i < to; ++i) p.order_place[i] = place++;
    }
    p.key.resize(n);
    p.key_dup.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t id = source_of(a.now.sources, i).id;
        // An even id inside the covered range is replaced by a hash of the vblank and the index
        // with its low bits forced to 01. A hash ending in hex 7 becomes a key ending in 5. The
        // set low bit makes the later phases treat the quad as having no source.
        const bool covered = std::int64_t(i) >= a.frame.covered_first &&
                             std::int64_t(i) < a.frame.covered_end && !(id & 1);
        const std::uint64_t key =
            covered ? (hash_combine(a.frame.vblank + 32343, i) & ~std::uint64_t(3)) + 1 : id;
        p.key[i] = key;
        auto [counted, fresh] = p.key_counts.insert(key, 0);
        // Number of earlier quads with this key: 0 for the first, 2 for the third.
        const std::int32_t d = counted->value;
        counted->value = d + 1;
        const std::uint64_t h = hash_combine(key, static_cast<std::uint64_t>(d));
        // Takes the upper 62 bits from the hash and keeps the key's own two low bits, since those
        // carry flags. Repeats of one key thus get separate entries, matched between pictures by
        // their order of occurrence.
        p.key_dup[i] = key ^ (((h >> 2) ^ (key >> 2)) << 2);
        assign(p.quad_by_key, p.key_dup[i], static_cast<std::int32_t>(i));
        (void)fresh;
    }
}

// Needs the keys from phase_keys_and_places. Quads with an odd key enter neither map, so they
// cannot be found by appearance or stretch an object's box.
void phase_maps(const PrepareArgs& a) {
    const std::size_t n = std::min(a.count(), a.pairing.key.size());
    QuadPairing& p = a.pairing;
    p.appearances.clear();
    p.object_boxes.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (p.key[i] & 1) continue;
        const GpuQuad& q = a.now.quads[i];
        // The same threshold as in phase_key_matching; the two must agree, or large quads would be
        // looked up without having been entered.
        if (quad_box_size(q.p) >= 96) {
            // The entry starts at count 0 and is then raised, holding the last quad seen. That
            // index is only relied on when the count is 1.
            auto [e, fresh] = p.appearances.insert(appearance_hash(q), AppearanceEntry{0, 0});
            e->value.count += 1;
            e->value.quad = static_cast<std::int32_t>(i);
            (void)fresh;
        }
        // An inverted box, so the first widen sets it completely.
        auto [b, fresh] =
            p.object_boxes.insert(source_of(a.now.sources, i).object, {1e9f, 1e9f, -1e9f, -1e9f});
        widen(b->value, q);
        (void)fresh;
    }
}

// Prints a line to stderr for each object that has a box now but had none in the previous picture.
// It rescans the quads for each such object, so the cost is new objects times quads.
void phase_new_object_log(const PrepareArgs& a, const InterpView& view) {
    const std::size_t n = std::min(a.count(), a.pairing.key.size());
    QuadPairing& p = a.pairing;
    for (const auto& e : p.object_boxes.entries()) {
        if (p.object_boxes_before.find(e.key) != p.object_boxes_before.end()) continue;
        int quads = 0;
        float alpha = 0, z = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const PolygonSource& s = source_of(a.now.sources, i);
            if ((p.key[i] & 1) || s.object != e.key) continue;
            ++quads;
            for (int k = 0; k < 4; ++k) {
                // Both maximums start at 0, so negative values are printed as 0.
                alpha = std::max(alpha, a.now.quads[i].zp[k]);
                z = std::max(z, s.depth[k]);
            }
        }
        // Without a memory reader a fixed marker is printed in place of each word.
        auto word = [&](std::uint32_t address) {
            return view.read_word ? view.read_word(address) : 0xDEADBEEFu;
        };
        const float far = view.draw_distance_units ? view.draw_distance_units() : 0.0f;
        const std::uint32_t on = a.frame.third_game ? word(70153) : 0;
        const std::uint32_t off = a.frame.third_game ? word(70151) : 0;
        std::fprintf(stderr,
                     "IPN %llu obj %X quads %d box %.0f %.0f %.0f %.0f alpha %.2f z %.0f far %.0f "
                     "on %u off %u words",
                     static_cast<unsigned long long>(a.frame.vblank), e.key, quads,
                     double(e.value.min_x), double(e.value.min_y), double(e.value.max_x),
                     double(e.value.max_y), double(alpha), double(z), double(far), on, off);
        // Sixteen consecutive addresses, from key - 4 to key + 11.
        for (std::uint32_t w = 0; w < 16; ++w) std::fprintf(stderr, " %X", word(e.key - 4 + w));
        std::fprintf(stderr, "%c", '\n');
    }
}

// Sets each quad to unmatched: kind 0, partner -1. It must come before both matching phases, since
// they write by index into these tables and phase_key_matching reads the kinds left by
// phase_texture_matching.
void phase_size_tables(const PrepareArgs& a) {
    const std::size_t n = a.count();
    QuadPairing& p = a.pairing;
    p.prev_geometry.assign(n, GpuQuad{});
    p.prev_depth.assign(n, {0, 0, 0, 0});
    p.new_depth.assign(n, {0, 0, 0, 0});
    p.match_kind.assign(n, 0);
    p.match_prev.assign(n, -1);
    p.corner_grid.clear();
}

// Row e of the table belongs to entry e of object_boxes, so the map must not change between
// building the table and using object_entry.
void phase_object_table(const PrepareArgs& a) {
    const std::size_t n = std::min(a.count(), a.pairing.key.size());
    QuadPairing& p = a.pairing;
    const std::size_t m = p.object_boxes.size();
    p.objects.resize(m);
    for (std::size_t e = 0; e < m; ++e) {
        const auto& box = p.object_boxes.entries()[e];
        ObjectMotion& o = p.objects[e];
        // Reused with its sample lists' capacity.
        o.samples.clear();
        o.leftovers.clear();
        std::vector<MotionSample> samples, leftovers;
        samples.swap(o.samples);
        leftovers.swap(o.leftovers);
        // The assignment would replace the lists and lose their storage, which is why they are
        // swapped out before it and back after it.
        o = ObjectMotion{};
        o.samples.swap(samples);
        o.leftovers.swap(leftovers);
        o.object = box.key;
        auto before = p.object_boxes_before.find(box.key);
        // An object without an earlier box keeps the default boxes and plausibility.
        if (before == p.object_boxes_before.end()) continue;
        const ObjectBox& b = before->value;
        const ObjectBox& w = box.value;
        const float now_box[4] = {w.min_x, w.min_y, w.max_x, w.max_y};
        const float before_box[4] = {b.min_x, b.min_y, b.max_x, b.max_y};
        std::copy(now_box, now_box + 4, o.box_now);
        std::copy(before_box, before_box + 4, o.box_before);
        const float sa = (b.max_x - b.min_x) + (b.max_y - b.min_y);
        const float sb = (w.max_x - w.min_x) + (w.max_y - w.min_y);
        const float dcx = (w.min_x + w.max_x) / 2 - (b.min_x + b.max_x) / 2;
        const float dcy = (w.min_y + w.max_y) / 2 - (b.min_y + b.max_y) / 2;
        // Compares width plus height and the shift of the centre. With 60 before and 100 now, 208
        // >= 60 and 100 <= 128 hold, and the centre may move by 60 / 2 + 96 = 126.
        o.plausible = sb * 2 + 8 >= sa && sb <= sa * 2 + 8 &&
                      std::fabs(dcx) + std::fabs(dcy) <= std::max(std::min(sa, sb) / 2 + 96, 48.0f);
    }
    // Quads with an odd key, or whose object has no box, stay at -1.
    p.object_entry.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        if (p.key[i] & 1) continue;
        auto it = p.object_boxes.find(source_of(a.now.sources, i).object);
        if (it != p.object_boxes.end())
            p.object_entry[i] = static_cast<std::int32_t>(it - p.object_boxes.begin());
    }
}

// Finds where the new quad's piece of texture lay in the previous picture, for quads that a key
// alone cannot pair. Previous quads of one source are chained, and each new corner's texture
// coordinates are turned into a position through them. It needs the previous quads and sources to
// be non-null and the tables from phase_size_tables.
void phase_texture_matching(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.key.size());
    const std::vector<GpuQuad>& qb = *a.before.quads;
    const std::size_t nb = qb.size();
    // If the earlier kinds do not fit the earlier quads in number, the filter by kind is left out
    // for them.
    const bool kinds_before = p.command_kind_before.size() == nb;
    w.chains.clear();
    w.next.assign(nb, -1);
    w.chain_marked.assign(nb, 0);
    // Walks backwards and pushes at the head, so each chain runs in ascending index and the lowest
    // index wins a tie in the corner search.
    for (std::size_t j = nb; j-- > 0;) {
        const std::uint64_t id = source_of(*a.before.sources, j).id;
        if (id & 1) continue;
        if (kinds_before &&
            (p.command_kind_before[j] == 1 || ((id & 2) && p.command_kind_before[j] != 0)))
            continue;
        if (!is_textured(qb[j])) continue;
        // Setting bit 1 puts ids that differ only in that bit in one chain: 0x100 and 0x102 share
        // the entry 0x102.
        auto [head, fresh] = w.chains.insert(id | 2, static_cast<std::int32_t>(j));
        if (!fresh) {
            w.next[j] = head->value;
            head->value = static_cast<std::int32_t>(j);
        }
    }
    if (w.chains.empty()) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = p.key[i];
        const GpuQuad& q = a.now.quads[i];
        const std::uint8_t kind = i < p.command_kind.size() ? p.command_kind[i] : 0;
        if ((key & 1) || kind == 1 || ((key & 2) && kind != 0) || !is_textured(q)) continue;
        const bool known_before = p.key_counts_before.find(key) != p.key_counts_before.end();
        // A key without bit 1 that the previous picture also had is left to phase_key_matching.
        if (!(key & 2) && known_before) continue;
        auto chain = w.chains.find(key | 2);
        if (chain == w.chains.end()) continue;
        const std::int32_t head = chain->value;
        if ((key & 2) && !(source_of(*a.before.sources, std::size_t(head)).id & 2) && known_before)
            continue;
        GpuQuad::Point place[4];
        std::int32_t first_partner = -1;
        bool all = true;
        // Each corner is searched separately, so the four may come from different previous quads.
        // Only corner 0's quad is recorded as the partner.
        for (int k = 0; k < 4 && all; ++k) {
            float best = kFar;
            std::int32_t from = -1;
            // Stops at distance 0, since a corner inside a quad cannot be bettered.
            for (std::int32_t j = head; j >= 0 && best > 0; j = w.next[std::size_t(j)]) {
                const GpuQuad& b = qb[std::size_t(j)];
                if ((b.texture & 0xFFFF) != (q.texture & 0xFFFF)) continue;
                float u, v;
                if (!quad_bilinear_inverse(b.t, q.t[k].x, q.t[k].y, &u, &v)) continue;
                const float d = outside(u, v);
                if (d < best) {
                    best = d;
                    place[k] = quad_bilinear_point(b.p, u, v);
                    from = j;
                }
            }
            // Allows some extrapolation past a quad's edge: u = 2.5 and v = -0.5 give 1.5 + 0.5 =
            // 2, which just passes.
            all = best <= 2;
            if (k == 0) first_partner = from;
        }
        if (!all) continue;
        // Copies the new quad and replaces only its corner positions, so texture coordinates and
        // zp stay those of the new picture.
        GpuQuad g = q;
        float moved = 0;
        for (int k = 0; k < 4; ++k) {
            g.p[k] = place[k];
            moved = std::max(moved,
                             std::fabs(q.p[k].x - place[k].x) + std::fabs(q.p[k].y - place[k].y));
        }
        const float ag = quad_signed_area(g.p), an = quad_signed_area(q.p);
        // The winding must be the same and the area between 1/25 and 25 times the new one: for
        // 100, from 4 to 2500. The test is written as a negation so that a NaN area is refused
        // too.
        if (!(ag * an > 0 && std::fabs(ag) >= 0.04f * std::fabs(an) &&
              std::fabs(ag) <= 25 * std::fabs(an) && moved <= a.frame.width))
            continue;
        p.prev_geometry[i] = g;
        p.match_kind[i] = 5;
        p.match_prev[i] = first_partner;
        // Marks the whole chain, including quads that gave no corner.
        for (std::int32_t j = head; j >= 0; j = w.next[std::size_t(j)])
            w.chain_marked[std::size_t(j)] = 1;
    }
}

// Pairs the quads that texture matching left, first by key and then by appearance, and accepts a
// pair only if the movement is believable. The result counts the quads with an even key, including
// those already matched by texture. Kinds written here are 1 for a plain match, 3 for appearance,
// 4 for a turned quad and 5 for one on the chip path.
std::uint64_t phase_key_matching(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.key.size());
    const std::vector<GpuQuad>& qb = *a.before.quads;
    const std::int64_t nb = static_cast<std::int64_t>(qb.size());
    std::uint64_t looked = 0;
    w.rejected.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = p.key[i];
        const bool no_source = (key & 1) != 0;
        if (!no_source) ++looked;
        if (p.match_kind[i] == 5) continue;
        const GpuQuad& q = a.now.quads[i];
        std::int64_t j = -1;
        bool by_appearance = false;
        auto at = p.quad_by_key_before.find(p.key_dup[i]);
        if (at != p.quad_by_key_before.end()) {
            auto before = p.key_counts_before.find(key);
            auto now = p.key_counts.find(key);
            // Repeats are numbered by order, so one quad more or less could shift the numbering
            // onto the wrong partner. With 3 before and 2 now, the key is not used.
            if (before != p.key_counts_before.end() && now != p.key_counts.end() &&
                before->value == now->value)
                j = at->value;
        }
        if (j < 0 && !(key & 3) && quad_box_size(q.p) >= 96) {
            const std::uint64_t h = appearance_hash(q);
            auto e = p.appearances.find(h);
            auto eb = p.appearances_before.find(h);
            // The look must occur exactly once in both pictures, otherwise the choice of partner
            // would be arbitrary.
            if (e != p.appearances.end() && e->value.count == 1 &&
                eb != p.appearances_before.end() && eb->value.count == 1) {
                j = eb->value.quad;
                by_appearance = true;
            }
        }
        if (j < 0 || j >= nb) continue;
        GpuQuad g = qb[std::size_t(j)];
        const PolygonSource& sb = source_of(*a.before.sources, std::size_t(j));
        float depths[4];
        std::copy(sb.depth, sb.depth + 4, depths);
        bool on_chip = (key & 2) != 0;
        if (no_source) {
            bool equal = true;
            // Without a source there is no renaming of corners; the texture coordinates must be
            // identical corner by corner.
            for (int k = 0; k < 4; ++k)
                equal = equal && q.t[k].x == g.t[k].x && q.t[k].y == g.t[k].y;
            if (!equal) continue;
        } else {
            // The naming of the corners before that fits: texture coordinates equal (else
            // within 48 on a textured quad), then the corners nearest; the first on a tie. The
            // distances are summed only where more than one naming is left to choose from.
            float u[4];
            bool exact = false;
            // u[r] is the largest texture distance when new corner k is paired with old corner (k
            // + r) & 3. For r = 1 the pairs are 0-1, 1-2, 2-3 and 3-0.
            for (int r = 0; r < 4; ++r) {
                u[r] = 0;
                for (int k = 0; k < 4; ++k) {
                    const int kb = (k + r) & 3;
                    u[r] = std::max(
                        u[r], std::fabs(q.t[k].x - g.t[kb].x) + std::fabs(q.t[k].y - g.t[kb].y));
                }
                exact = exact || u[r] == 0;
            }
            bool candidate[4];
            int candidates = 0;
            for (int r = 0; r < 4; ++r) {
                candidate[r] = exact ? u[r] == 0 : is_textured(q) && u[r] <= 48;
                candidates += candidate[r];
            }
            int chosen = -1;
            float chosen_s = 0;
            for (int r = 0; r < 4; ++r) {
                if (!candidate[r]) continue;
                if (candidates == 1) {
                    chosen = r;
                    break;
                }
                float s = 0;
                for (int k = 0; k < 4; ++k) {
                    const int kb = (k + r) & 3;
                    s += std::fabs(q.p[k].x - g.p[kb].x) + std::fabs(q.p[k].y - g.p[kb].y);
                }
                if (chosen < 0 || s < chosen_s) {
                    chosen = r;
                    chosen_s = s;
                }
            }
            if (chosen < 0) continue;
            // An inexact naming moves the quad to the chip path: it skips the growth and turning
            // tests and is not counted for its object.
            if (!exact) on_chip = true;
            // The renaming reads from a copy, because writing g in place would overwrite corners
            // still to be read.
            const GpuQuad o = g;
            for (int k = 0; k < 4; ++k) {
                const int kb = (k + chosen) & 3;
                g.p[k] = o.p[kb];
                g.t[k] = o.t[kb];
                g.zp[k] = o.zp[kb];
                depths[k] = sb.depth[kb];
            }
        }
        const float sn = quad_box_size(q.p), sq = quad_box_size(g.p);
        const float size = std::max(std::min(sn, sq), 16.0f);
        bool accept = false;
        // The lower bound of 8 also keeps the division by sq away from zero.
        if (!no_source && !on_chip && !by_appearance && sq >= 8 && sn >= 1.25f * sq) {
            // A quad that grew about its centre.
            float cnx = 0, cny = 0, cbx = 0, cby = 0;
            for (int k = 0; k < 4; ++k) {
                cnx += q.p[k].x / 4;
                cny += q.p[k].y / 4;
                cbx += g.p[k].x / 4;
                cby += g.p[k].y / 4;
            }
            const float scale = sn / sq;
            // Size 40 growing to 60 gives scale 1.5: the centre may shift by 45, and each corner
            // must lie within 7.2 of its scaled place.
            accept = std::fabs(cnx - cbx) + std::fabs(cny - cby) <= 0.75f * sn;
            for (int k = 0; k < 4 && accept; ++k)
                accept = std::fabs((q.p[k].x - cnx) - (g.p[k].x - cbx) * scale) +
                             std::fabs((q.p[k].y - cny) - (g.p[k].y - cby) * scale) <=
                         0.12f * sn;
        }
        if (!accept) {
            // Sizes of 16, 60 and 200 give limits of 48, 120 and 196 with a source; without one, a
            // third of the size.
            const float limit =
                no_source ? size / 3 : std::max(48.0f, std::min(size / 2 + 96, 2 * size));
            accept = quad_move_plausible(g.p, q.p, limit, size);
        }
        if (!accept) {
            // Keeps the refused pair with its corners and depths already renamed, up to 2000
            // entries per picture.
            if (!no_source && !by_appearance && w.rejected.size() < 2000) {
                RejectedMatch m{static_cast<std::int32_t>(i),
                                static_cast<std::int32_t>(j),
                                g,
                                {depths[0], depths[1], depths[2], depths[3]},
                                static_cast<std::uint8_t>(on_chip)};
                w.rejected.push_back(m);
            }
            continue;
        }
        p.match_prev[i] = static_cast<std::int32_t>(j);
        p.prev_geometry[i] = g;
        // Leaves the previous depths at zero and adds nothing to an object's counts.
        if (no_source) {
            p.match_kind[i] = 1;
            continue;
        }
        for (int k = 0; k < 4; ++k) p.prev_depth[i][std::size_t(k)] = depths[k];
        ObjectMotion* o = object_motion_of(p, i);
        if (!on_chip && quad_turned(g.p, q.p)) {
            p.match_kind[i] = 4;
            if (o) ++o->turned_count;
        } else {
            // Appearance takes precedence over the chip path in the kind, but the object's plain
            // count still leaves out a chip match.
            p.match_kind[i] = by_appearance ? 3 : on_chip ? 5 : 1;
            if (!on_chip && o) ++o->plain_count;
        }
    }
    return looked;
}
