// Drawing the second-run picture in place of the moved quads of the routine's range: quads
// without a source take their matched positions, a twin's quads their textures from the board's
// store, and where two overlapping objects swapped their order against the picture before, the
// earlier one is drawn under again.

#include "interp/interp.h"
#include "video/video_backend.h"

#include <algorithm>
#include <cmath>

namespace {

// The page that latch_at_visible_height latches when an in-between is due.
constexpr int kPage = 2;

// Both are indices into the working quads: quad is pulled forward and drawn just before at, the
// first quad of the run that has to cover it.
struct OrderPair {
    std::uint32_t at;
    std::uint32_t quad;
};

/// Kept per thread between calls for its capacity.
struct MergeScratch {
    // work is the changed copy of the second run's quads, group a copy of one command's quads, and
    // under the quads pulled forward at one place.
    std::vector<GpuQuad> work, group, under;
    std::vector<std::array<float, 4>> depths;
    std::vector<std::uint8_t> type;
    // Quad indices in the order the commands draw them, which need not be the order they are
    // stored in.
    std::vector<std::uint32_t> drawn;
    std::vector<OrderPair> pairs;
    std::vector<std::int32_t> no_source_picture, no_source_second;
    struct Candidate {
        // Position in drawn, not in work: it tells whether the candidate comes after a given run.
        std::size_t m;
        std::uint32_t quad;
        std::int32_t place;
    };
    std::vector<Candidate> candidates;
    IdMap<std::uint32_t, ObjectBox> shadow_boxes;
};

thread_local MergeScratch scratch;

// Only the low 16 bits of each field count; quads that differ above them still look the same.
bool same_look(const GpuQuad& a, const GpuQuad& b) {
    return (a.flags & 0xFFFF) == (b.flags & 0xFFFF) &&
           (a.palette & 0xFFFF) == (b.palette & 0xFFFF) &&
           (a.texture & 0xFFFF) == (b.texture & 0xFFFF);
}

/// Inside or on the border of the quad: on no edge's outer side, in the quad's winding.
bool point_in_quad(const GpuQuad& q, float x, float y) {
    const float area = quad_signed_area(q);
    // Without a winding neither sign test below could fail, and every point would count as inside.
    if (area == 0) return false;
    for (int k = 0; k < 4; ++k) {
        const GpuQuad::Point& a = q.p[k];
        const GpuQuad::Point& b = q.p[(k + 1) & 3];
        const float cross = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
        if ((area > 0 && cross < 0) || (area < 0 && cross > 0)) return false;
    }
    return true;
}

// The box must start inverted, with its minimum at 1e9 and maximum at -1e9, so that the first
// corner sets all four sides.
void grow(ObjectBox& b, const GpuQuad& q) {
    for (const GpuQuad::Point& p : q.p) {
        b.min_x = std::min(b.min_x, p.x);
        b.min_y = std::min(b.min_y, p.y);
        b.max_x = std::max(b.max_x, p.x);
        b.max_y = std::max(b.max_y, p.y);
    }
}

}  // namespace

// Replays the commands of the second run onto the in-between page, from a copy of its quads, so
// second_run_record keeps its own corners. The range first to end refers to the quads of picture
// and serves only to match the quads without a source; the drawing itself follows the second run's
// commands.
void PictureInterp::tween_merge(PictureRecord& picture, int first, int end) {
    MergeScratch& s = scratch;
    const PictureRecord& second = second_run_record;
    IVideoBackend& b = *view.backend;
    ++stats.second_runs;
    s.work.assign(second.quads.begin(), second.quads.end());
    const std::size_t k_quads = s.work.size();
    const bool depth_on = scene_depth();
    // Each later use of second.sources by quad index depends on this: the two lists must run in
    // parallel.
    const bool sourced = second.sources.size() == k_quads;

    // Quads without a source take the corners their match gave them, pair by pair in order.
    if (first < end && picture.quads.size() >= std::size_t(end) &&
        picture.sources.size() == picture.quads.size() && sourced &&
        place.size() > std::size_t(end)) {
        s.no_source_picture.clear();
        s.no_source_second.clear();
        // Bit 0 of a source id marks a quad without a source. The n-th such quad of the picture
        // belongs to the n-th of the second run, which holds only if both have equally many: with
        // 5 against 4 there is no telling which is absent, and all keep the second run's corners.
        for (int i = first; i < end; ++i)
            if (picture.sources[std::size_t(i)].id & 1) s.no_source_picture.push_back(i);
        for (std::size_t j = 0; j < k_quads; ++j)
            if (second.sources[j].id & 1) s.no_source_second.push_back(std::int32_t(j));
        if (!s.no_source_picture.empty() && s.no_source_picture.size() == s.no_source_second.size())
            for (std::size_t w = 0; w < s.no_source_picture.size(); ++w) {
                const std::size_t i = std::size_t(s.no_source_picture[w]);
                const std::size_t j = std::size_t(s.no_source_second[w]);
                const std::size_t at = place[i];
                // Equal counts do not prove that the pair is the same quad, so one with another
                // look keeps its corners. place maps the picture's index to the one in
                // between_quads.
                if (at >= between_quads.size() || !same_look(s.work[j], picture.quads[i])) continue;
                for (int c = 0; c < 4; ++c) s.work[j].p[c] = between_quads[at].p[c];
            }
    }

    // Done before any drawing, because the groups and the quads pulled forward are copied from the
    // working quads later.
    if (view.look_up_texture && view.textures_again && view.textures_again())
        for (GpuQuad& q : s.work)
            if ((q.flags & 0x300) == 0x100 && (q.flags & 0xC00) != 0x400) view.look_up_texture(q);

    // Either one entry for each quad or none at all; when empty, the pointer passed on is null and
    // the count 0.
    s.depths.clear();
    if (depth_on && sourced)
        for (const PolygonSource& src : second.sources)
            s.depths.push_back({src.depth[0], src.depth[1], src.depth[2], src.depth[3]});
    const std::array<float, 4>* depths = s.depths.empty() ? nullptr : s.depths.data();
    const int depth_count = static_cast<int>(s.depths.size());

    cover_grid_reset();
    if (view.object_depths) {
        view.object_depths->clear();
        if (depth_on)
            for (const DrawCommand& c : second.commands) {
                if (c.type != DrawCommand::kCarGroup && c.type != DrawCommand::kSceneGroup)
                    continue;
                // The nearest depth of the group, with corners at 0 or below ignored: 0, 812 and
                // 640 give 640. It stays 1e30 when no corner has a depth. The commands are not
                // range-checked yet, hence the bounds in the loop.
                float m = 1e30f;
                for (int i = std::max(c.first, 0); i < c.first + c.count && i < depth_count; ++i)
                    for (const float z : s.depths[std::size_t(i)])
                        if (z > 0) m = std::min(m, z);
                view.object_depths->push_back({c.a[0], m});
            }
    }

    // Order pairs: a large run of an object drawn before an object it overlaps, when the
    // picture before drew them the other way round.
    s.pairs.clear();
    // Only the snapshot directly before the current result will do: for sequence 8 that is 7.
    // Without it no order pairs are made, and the second run's own order stands.
    const TweenSnapshot* before = nullptr;
    for (const TweenSnapshot& t : snapshots)
        if (t.valid && t.sequence != 0 && t.sequence + 1 == tween_result.sequence) before = &t;
    if (before && !before->objects_drawn.empty() && sourced) {
        // Used for lookups alone; nothing is inserted into the snapshot's map.
        auto& drawn_map = const_cast<IdMap<std::uint64_t, std::int32_t>&>(before->objects_drawn);
        // 255 stays on quads that none of the commands below draws.
        s.type.assign(k_quads, 255);
        s.drawn.clear();
        for (const DrawCommand& c : second.commands) {
            if (c.type != DrawCommand::kRun && c.type != DrawCommand::kShadows &&
                c.type != DrawCommand::kCarGroup && c.type != DrawCommand::kSceneGroup)
                continue;
            if (c.first < 0 || std::size_t(c.first) + std::size_t(std::max(c.count, 0)) > k_quads)
                continue;
            for (int i = c.first; i < c.first + c.count; ++i) {
                s.type[std::size_t(i)] = c.type;
                s.drawn.push_back(std::uint32_t(i));
            }
        }
        s.candidates.clear();
        s.shadow_boxes.clear();
        // Gathers the box of each object's shadow quads, and the quads that may be pulled under
        // another object: from ordinary runs, with a source, neither shadow nor cutout, not too
        // small, and of an object the picture before also drew.
        for (std::size_t m = 0; m < s.drawn.size(); ++m) {
            const std::uint32_t q = s.drawn[m];
            const GpuQuad& g = s.work[q];
            const PolygonSource& src = second.sources[q];
            const float area = quad_signed_area(g);
            if (s.type[q] == DrawCommand::kShadows && src.object != 0 && area != 0) {
                auto it = s.shadow_boxes.insert(src.object, {1e9f, 1e9f, -1e9f, -1e9f}).first;
                grow(it->value, g);
            }
            if (s.type[q] != DrawCommand::kRun || (src.id & 1) || is_shadow_quad(g) ||
                is_cutout_quad(g) || std::fabs(area) < 400)
                continue;
            const auto it = drawn_map.find(src.object);
            if (it != drawn_map.end()) s.candidates.push_back({m, q, it->value});
        }
        // Splits the drawing order into stretches of one object, one command type and one state of
        // the source bit; each stretch is tested as a whole against the candidates.
        for (std::size_t m = 0; m < s.drawn.size();) {
            const std::uint32_t v = s.drawn[m];
            const PolygonSource& sv = second.sources[v];
            std::size_t e = m + 1;
            while (e < s.drawn.size()) {
                const std::uint32_t u = s.drawn[e];
                const PolygonSource& su = second.sources[u];
                if (su.object != sv.object || s.type[u] != s.type[v] || (su.id & 1) != (sv.id & 1))
                    break;
                ++e;
            }
            const auto it = drawn_map.find(sv.object);
            if (e - m >= 12 && !(sv.id & 1) && s.type[v] != DrawCommand::kShadows &&
                it != drawn_map.end()) {
                ObjectBox box{1e9f, 1e9f, -1e9f, -1e9f};
                for (std::size_t r = m; r < e; ++r) grow(box, s.work[s.drawn[r]]);
                // Width plus height decides: 300 by 350 passes, 400 by 350 does not. The shadow is
                // added only afterwards, so a long shadow does not rule its object out.
                if ((box.max_x - box.min_x) + (box.max_y - box.min_y) <= 700) {
                    if (auto sb = s.shadow_boxes.find(sv.object); sb != s.shadow_boxes.end()) {
                        box.min_x = std::min(box.min_x, sb->value.min_x);
                        box.min_y = std::min(box.min_y, sb->value.min_y);
                        box.max_x = std::max(box.max_x, sb->value.max_x);
                        box.max_y = std::max(box.max_y, sb->value.max_y);
                    }
                    const float cx = (box.min_x + box.max_x) / 2, cy = (box.min_y + box.max_y) / 2;
                    for (const MergeScratch::Candidate& c : s.candidates) {
                        // The candidate must be drawn after this stretch now and have had the
                        // lower place before. If this object had place 9 and the candidate's 4,
                        // the order has swapped. Quads of the same object have equal places and
                        // never pair.
                        if (c.m < e || c.place >= it->value) continue;
                        const GpuQuad& q = s.work[c.quad];
                        // Corners of the quad inside the box catch small quads; corners and centre
                        // of the box inside the quad catch one large enough to cover the box.
                        bool overlap = false;
                        for (const GpuQuad::Point& p : q.p)
                            overlap = overlap || (p.x > box.min_x && p.x < box.max_x &&
                                                  p.y > box.min_y && p.y < box.max_y);
                        overlap = overlap || point_in_quad(q, box.min_x, box.min_y) ||
                                  point_in_quad(q, box.max_x, box.min_y) ||
                                  point_in_quad(q, box.max_x, box.max_y) ||
                                  point_in_quad(q, box.min_x, box.max_y) ||
                                  point_in_quad(q, cx, cy);
                        if (overlap) s.pairs.push_back({v, c.quad});
                    }
                }
            }
            m = e;
        }
        // Stable, so quads pulled to the same place keep their drawing order among themselves.
        std::stable_sort(s.pairs.begin(), s.pairs.end(),
                         [](const OrderPair& a, const OrderPair& c) { return a.at < c.at; });
    }

    // Draws the quads paired with this place, then collapses their corners to zero. That keeps
    // them from appearing again when their own command comes, and since the area is now 0, a
    // second call for the same place or another pair with the same quad skips them. The first
    // place reached gets the quad.
    auto draw_pairs_at = [&](std::uint32_t at) {
        s.under.clear();
        for (const OrderPair& p : s.pairs) {
            if (p.at != at || quad_signed_area(s.work[p.quad]) == 0) continue;
            s.under.push_back(s.work[p.quad]);
            for (GpuQuad::Point& c : s.work[p.quad].p) c = {0, 0};
        }
        if (!s.under.empty()) b.draw_unordered(kPage, s.under.data(), int(s.under.size()));
    };
    auto has_pairs_at = [&](std::uint32_t at) {
        return std::any_of(s.pairs.begin(), s.pairs.end(),
                           [at](const OrderPair& p) { return p.at == at; });
    };

    const int k_int = static_cast<int>(k_quads);
    for (std::size_t j = 0; j < second.commands.size(); ++j) {
        const DrawCommand& c = second.commands[j];
        if (c.first < 0 || c.count <= 0 || c.first + c.count > k_int) continue;
        const int first_q = c.first, count = c.count;
        // A group is drawn in one call that cannot be split like a run, so what belongs under it
        // goes before its first quad.
        if (c.type == DrawCommand::kCarGroup || c.type == DrawCommand::kSceneGroup)
            draw_pairs_at(std::uint32_t(first_q));
        // Quads that go under a following group must also be drawn before its shadow, or they
        // would cover the shadow just drawn.
        if (c.type == DrawCommand::kShadows && !s.pairs.empty() && sourced) {
            bool adjacent = true;
            for (std::size_t l = j + 1; l < second.commands.size(); ++l) {
                const DrawCommand& d = second.commands[l];
                if (d.type == DrawCommand::kShadows) continue;
                if (d.type != DrawCommand::kCarGroup && d.type != DrawCommand::kSceneGroup) {
                    // The search goes on past an ordinary command, but from there only groups that
                    // share an object with these shadows count. In shadows, group A, run, group B,
                    // the pairs of A are drawn here in any case, those of B only if B's first quad
                    // has such an object.
                    adjacent = false;
                    continue;
                }
                if (d.first < 0 || d.first >= k_int) continue;
                bool same_object = false;
                for (int i = first_q; i < first_q + count && !same_object; ++i)
                    same_object = second.sources[std::size_t(i)].object ==
                                  second.sources[std::size_t(d.first)].object;
                if (adjacent || same_object) draw_pairs_at(std::uint32_t(d.first));
            }
        }
        switch (c.type) {
            case DrawCommand::kRun: {
                // The run is cut at each quad that has something to go under it. For quads 10 to
                // 17 with a pair at 14, it draws 10 to 13, then the pulled quads, then 14 to 17.
                // The last piece holds at least one quad, as from never passes the run's end.
                int from = first_q;
                for (int i = first_q; i < first_q + count; ++i) {
                    if (!has_pairs_at(std::uint32_t(i))) continue;
                    if (i > from) b.draw(kPage, s.work.data() + from, i - from);
                    draw_pairs_at(std::uint32_t(i));
                    from = i;
                }
                b.draw(kPage, s.work.data() + from, first_q + count - from);
                if (depth_on && view.ordinary_runs) view.ordinary_runs->push_back({first_q, count});
                break;
            }
            case DrawCommand::kShadows:
                if (depth_on && sourced) {
                    // Covered shadows are blanked in a copy, because the cover test goes on
                    // reading the working quads. A blanked quad keeps its slot, so the count stays
                    // right.
                    s.group.assign(s.work.begin() + first_q, s.work.begin() + first_q + count);
                    for (int i = first_q; i < first_q + count; ++i) {
                        const GpuQuad& q = s.work[std::size_t(i)];
                        const PolygonSource& src = second.sources[std::size_t(i)];
                        if (!is_shadow_quad(q) || (src.id & 1)) continue;
                        // The nearest corner, but only when all four have a depth: 900, 850, 1000
                        // and 870 give 850, while a single corner at 0 leaves 0.
                        float d = 0;
                        if (i < depth_count) {
                            const std::array<float, 4>& z = s.depths[std::size_t(i)];
                            if (z[0] > 0 && z[1] > 0 && z[2] > 0 && z[3] > 0)
                                d = std::min(std::min(z[0], z[1]), std::min(z[2], z[3]));
                        }
                        if (far_quad_covered(q, src.object, d, s.work.data(), depths, depth_count))
                            for (GpuQuad::Point& p : s.group[std::size_t(i - first_q)].p)
                                p = {0, 0};
                    }
                    b.draw_shadows(kPage, s.group.data(), count);
                } else {
                    b.draw_shadows(kPage, s.work.data() + first_q, count);
                }
                break;
            case DrawCommand::kCarGroup: {
                // Needs depths, at least 8 quads and a far group; the scene groups below ask in
                // addition that no corner lacks its depth.
                const bool collect = depth_on && count > 7 && group_is_far(c.a[0], count);
                s.group.assign(s.work.begin() + first_q, s.work.begin() + first_q + count);
                draw_quad_group(kPage, s.work.data(), depths, depth_count, s.group.data(), nullptr,
                                count, true, collect, 0);
                break;
            }
            case DrawCommand::kOccluders:
                b.occlude(kPage, s.work.data() + first_q, count);
                break;
            case DrawCommand::kSceneGroup: {
                s.group.assign(s.work.begin() + first_q, s.work.begin() + first_q + count);
                // Writes each corner's depth into the group's copy, with 0 where there is none.
                // One such corner is enough to turn collecting off for the whole group.
                bool all = true;
                for (int i = 0; i < count; ++i)
                    for (int m = 0; m < 4; ++m) {
                        const std::size_t qi = std::size_t(first_q + i);
                        const float z = qi < s.depths.size() ? s.depths[qi][std::size_t(m)] : 0.0f;
                        s.group[std::size_t(i)].zp[m] = z;
                        all = all && z > 0;
                    }
                const bool collect = depth_on && all && count > 7 && group_is_far(c.a[0], count);
                draw_quad_group(kPage, s.work.data(), depths, depth_count, s.group.data(),
                                s.work.data() + first_q, count, false, collect, count);
                if (depth_on && view.ordinary_runs) view.ordinary_runs->push_back({first_q, count});
                break;
            }
            default:
                break;
        }
    }
    // Emptied but not released, so the next call on this thread reuses the storage. The depths
    // pointer must not be used past this point.
    s.work.clear();
    s.pairs.clear();
    s.depths.clear();
    cover_grid_reset();
}
