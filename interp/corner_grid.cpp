// The matches checked against their objects (box errors, deforming objects, error limits,
// strays) and the corner grid, which makes corners on one pixel move together and collects
// the motion samples near the screen's edges.

#include "interp/prepare.h"

#include <algorithm>
#include <cmath>

namespace {

ObjectMotion* object_of(QuadPairing& p, std::size_t i) {
    if (i >= p.object_entry.size()) return nullptr;
    const std::int32_t e = p.object_entry[i];
    if (e < 0 || static_cast<std::size_t>(e) >= p.objects.size()) return nullptr;
    return &p.objects[static_cast<std::size_t>(e)];
}

float box_size(const float b[4]) {
    return (b[2] - b[0]) + (b[3] - b[1]);
}

/// How far the quad's centroid before lies from where its object's boxes map it.
float centroid_error(const ObjectMotion& o, const GpuQuad& now, const GpuQuad& before) {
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
    return cell_depth > 0 && depth > 0 && std::fabs(cell_depth - depth) > 0.002f * depth;
}

}  // namespace

void phase_box_errors(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t kind = p.match_kind[i];
        ObjectMotion* o = object_of(p, i);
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
        const bool turned = o.turned_count >= 2 && o.turned_count * 2 >= o.plain_count;
        const bool off_box = gs <= 160 && o.corner_count >= 8 &&
                             o.box_error / float(o.corner_count) > std::max(0.1f * gs, 1.5f);
        o.deforming = o.plausible && gs <= 400 && (turned || off_box);
    }
}

void phase_error_limits(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    std::vector<float>& errors = p.scratch.values;
    std::vector<std::pair<std::int32_t, std::int32_t>>& by_object = p.scratch.pairs;
    by_object.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (error_checked(p, object_of(p, i), i))
            by_object.push_back({p.object_entry[i], static_cast<std::int32_t>(i)});
    std::sort(by_object.begin(), by_object.end());
    for (std::size_t s = 0; s < by_object.size();) {
        std::size_t e = s;
        while (e < by_object.size() && by_object[e].first == by_object[s].first) ++e;
        ObjectMotion& o = p.objects[static_cast<std::size_t>(by_object[s].first)];
        const std::size_t count = e - s;
        if (count < 6) {
            o.error_limit = 1e30f;
        } else {
            errors.clear();
            for (std::size_t q = s; q < e; ++q) {
                const auto i = static_cast<std::size_t>(by_object[q].second);
                errors.push_back(centroid_error(o, a.now.quads[i], p.prev_geometry[i]));
            }
            auto mid = errors.begin() + static_cast<std::ptrdiff_t>(count / 2);
            std::nth_element(errors.begin(), mid, errors.end(), less_nan_last);
            const float m = *mid, gs = box_size(o.box_now);
            o.error_limit = m <= 0.01f * gs + 0.75f ? std::max(0.02f * gs + 3 * m, 1.25f) : 1e30f;
        }
        for (std::size_t q = s; q < e; ++q) {
            const auto i = static_cast<std::size_t>(by_object[q].second);
            if (centroid_error(o, a.now.quads[i], p.prev_geometry[i]) > o.error_limit)
                p.match_kind[i] = 4;
        }
        s = e;
    }
}

void phase_strays(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    for (std::size_t i = 0; i < n; ++i) {
        ObjectMotion* o = object_of(p, i);
        if (o && !(p.key[i] & 1) && (p.match_kind[i] == 0 || p.match_kind[i] == 4))
            o->has_strays = 1;
    }
}

std::uint64_t phase_corner_grid(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    PrepareScratch& w = p.scratch;
    const std::size_t n = std::min(a.count(), p.match_kind.size());
    const float W = a.frame.width, H = a.frame.height;
    w.edge_before.clear();
    w.edge_now.clear();
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t& kind = p.match_kind[i];
        if ((p.key[i] & 1) || !(kind == 1 || kind == 3 || kind == 5)) continue;
        ObjectMotion* o = object_of(p, i);
        if ((kind == 1 || kind == 3) && o && o->deforming) {
            kind = 4;
            continue;
        }
        ++found;
        const PolygonSource& s = source_of(a.now.sources, i);
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = a.now.quads[i].p[k];
            GpuQuad::Point& b = p.prev_geometry[i].p[k];
            float dx = c.x - b.x, dy = c.y - b.y;
            float zb = 0, zn = 0;
            if (kind != 5) {
                zb = p.prev_depth[i][std::size_t(k)];
                zn = s.depth[k];
            }
            if (zb <= 0 || zn <= 0) zb = zn = 0;
            auto [cell, fresh] = p.corner_grid.insert(cell_key(c.x, c.y), {dx, dy, zb, zn});
            if (!fresh && !other_surface(cell->value.depth_now, zn)) {
                CornerMotion& e = cell->value;
                if (std::fabs(e.dx - dx) + std::fabs(e.dy - dy) <= 3 &&
                    (e.dx != dx || e.dy != dy)) {
                    dx = e.dx;
                    dy = e.dy;
                    // Only a motion taken from the cell moves the corner (c - (c - b) need not
                    // give b back in floats).
                    b = {c.x - dx, c.y - dy};
                }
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
            if (o && o->has_strays && kind == 1) o->samples.push_back({c.x, c.y, dx, dy});
            if (kind != 1) continue;
            if ((b.x < 96 || b.x > W - 96 || b.y > H - 96 || b.y < 96) &&
                w.edge_before.size() < 2000)
                w.edge_before.push_back({b.x, b.y, dx, dy});
            if ((c.x < 96 || c.x > W - 96 || c.y > H - 96) && w.edge_now.size() < 2000)
                w.edge_now.push_back({c.x, c.y, dx, dy});
        }
    }
    // Every corner on a pixel an earlier corner of a close motion and the same surface took
    // moves as that one, so neighbouring quads do not crack apart.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t kind = p.match_kind[i];
        if ((p.key[i] & 1) || !(kind == 1 || kind == 3 || kind == 5)) continue;
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point c = a.now.quads[i].p[k];
            GpuQuad::Point& b = p.prev_geometry[i].p[k];
            auto cell = p.corner_grid.find(cell_key(c.x, c.y));
            if (cell == p.corner_grid.end()) continue;
            const CornerMotion& e = cell->value;
            float& nd = p.new_depth[i][std::size_t(k)];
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
