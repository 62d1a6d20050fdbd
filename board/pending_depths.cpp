// The third game's ground strips: many of their polygons arrive before the game has left a
// complete set of points for them. Such quads wait in quads_3d with what is known of their
// corners; when the strip ends, the missing corner depths come from the strip's other points
// (extrapolation along the strip, midpoints between neighbours, a plane over the texture
// coordinates) and the quads get their perspective weights, scene depths and exact corners.

#include "board/polygon_rules.h"
#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

constexpr std::uint32_t kOnchipPoints = 0x809800;
constexpr std::uint32_t kOnchipPointWords = 2048;

double krayle_mapped(double depth) {
    const double d = std::max(-1400.0, depth);
    return d < 504.0 ? 504.0 / (2.0 - d / 504.0) : d;
}

}  // namespace

namespace {

// The known points are found by position through a table of 16 x 16 cells, each slot with its
// points in list order, that a rebuild stamps anew instead of clearing. Cells 64 apart share a
// slot: any 64 x 64 cells (1024 pixels square, more than a picture) have slots of their own,
// and the searches check each point's position, so a shared slot only lengthens its list.
constexpr std::size_t kTableSize = 64 * 64;
constexpr int kCellShift = 4;

std::size_t slot_of(std::int32_t cx, std::int32_t cy) {
    return (std::uint32_t(cx) & 63) | (std::uint32_t(cy) & 63) << 6;
}

/// The first point of the cell's slot, -1 when it has none.
inline std::int32_t slot_first(const std::vector<ZarnUnit::KnownSlot>& table, std::uint32_t stamp,
                               std::int32_t cx, std::int32_t cy) {
    const ZarnUnit::KnownSlot& e = table[slot_of(cx, cy)];
    return e.stamp == stamp ? e.first : -1;
}

}  // namespace

void ZarnUnit::read_known_points() {
    if (known_cells.size() != kTableSize) known_cells.assign(kTableSize, {});
    if (++known_stamp == 0) {
        // After 2^32 rebuilds the stamps start over on a cleared table.
        known_cells.assign(kTableSize, {});
        known_stamp = 1;
    }
    // Sized for the most points without setting them (their allocator leaves them unset).
    known_points.resize(kOnchipPointWords);
    known_next.resize(kOnchipPointWords);
    KnownPoint* points = known_points.data();
    std::int32_t* next = known_next.data();
    std::int32_t n = 0;
    KnownSlot* table = known_cells.data();
    const std::uint32_t stamp = known_stamp;
    const std::uint32_t* words = &onchip_ram[kOnchipPoints - 0x809000];
    // Every word index is tried: the game's triples need not start on a multiple of three. The
    // loop is written out for points with and without exact places.
    auto scan = [&](auto with_sub) {
        for (std::uint32_t i = 0; i + 2 < kOnchipPointWords; ++i) {
            const std::uint32_t* w = words + i;
            // -16383 <= x, y <= 16383, each as one unsigned comparison.
            if (w[0] + 16383u > 32766u || w[1] + 16383u > 32766u) continue;
            const std::int32_t x = std::int32_t(w[0]);
            const std::int32_t y = std::int32_t(w[1]);
            float depth;
            if (w[2] + 1499u <= 1048575u + 1499u) {
                // An integer depth word lies within the depth range as it stands.
                depth = float(std::int32_t(w[2]));
            } else {
                double z;
                if (!polygon_rules::decode_krayle_z(w[2], &z) || !(z > -1500.0 && z < 10000000.0))
                    continue;
                depth = float(z);
            }
            KnownPoint& p = points[n];
            p.x = x;
            p.y = y;
            p.depth = depth;
            if constexpr (decltype(with_sub)::value) {
                const bool has_sub = std::floor(double(point_sub_x[i])) == x &&
                                     std::floor(double(point_sub_y[i])) == y;
                p.sub_x = has_sub ? point_sub_x[i] : 0.0f;
                p.sub_y = has_sub ? point_sub_y[i] : 0.0f;
                p.has_sub = has_sub;
            } else {
                p.sub_x = p.sub_y = 0.0f;
                p.has_sub = 0;
            }
            next[n] = -1;
            KnownSlot& c = table[slot_of(x >> kCellShift, y >> kCellShift)];
            if (c.stamp != stamp) {
                c = {n, n, stamp};
            } else {
                next[c.last] = n;
                c.last = n;
            }
            ++n;
        }
    };
    if (subpixel && point_sub_x.size() >= 4096 && point_sub_y.size() >= 4096)
        scan(std::true_type{});
    else
        scan(std::false_type{});
    known_points.resize(std::size_t(n));
    known_next.resize(std::size_t(n));
}

std::int32_t ZarnUnit::known_at(std::int32_t x, std::int32_t y) {
    if (known_points.empty()) return -1;
    for (std::int32_t i = slot_first(known_cells, known_stamp, x >> kCellShift, y >> kCellShift);
         i >= 0; i = known_next[std::size_t(i)]) {
        const KnownPoint& q = known_points[std::size_t(i)];
        if (q.x == x && q.y == y) return i;
    }
    return -1;
}

std::int32_t ZarnUnit::known_near(double x, double y, double reach) {
    // The points lie within +-16383; a window beyond that holds none.
    if (known_points.empty() || x + reach < -16383 || x - reach > 16383 || y + reach < -16383 ||
        y - reach > 16383)
        return -1;
    const std::int32_t x0 = std::int32_t(std::floor(std::max(x - reach, -16384.0))) >> kCellShift;
    const std::int32_t x1 = std::int32_t(std::floor(std::min(x + reach, 16384.0))) >> kCellShift;
    const std::int32_t y0 = std::int32_t(std::floor(std::max(y - reach, -16384.0))) >> kCellShift;
    const std::int32_t y1 = std::int32_t(std::floor(std::min(y + reach, 16384.0))) >> kCellShift;
    std::int32_t best = -1;
    for (std::int32_t cx = x0; cx <= x1; ++cx) {
        for (std::int32_t cy = y0; cy <= y1; ++cy) {
            for (std::int32_t i = slot_first(known_cells, known_stamp, cx, cy);
                 i >= 0 && (best < 0 || i < best); i = known_next[std::size_t(i)]) {
                const KnownPoint& q = known_points[std::size_t(i)];
                if (std::fabs(q.x - x) <= reach && std::fabs(q.y - y) <= reach) {
                    best = i;
                    break;
                }
            }
        }
    }
    return best;
}

void ZarnUnit::note_pending(const PolygonCommand& cmd, const GpuQuad& q, int kind, bool two_d) {
    const TmsRegister* r = cpu->m_r;
    const std::uint32_t ar3 = std::uint32_t(r[tms_reg::AR3].mantissa);
    const bool qualifies = kind == 0 && !two_d && !(q.zp[0] > 0) && cmd.textured() &&
                           ar3 < 0x100000 && std::uint32_t(r[tms_reg::AR4].mantissa) == ar3 + 2 &&
                           std::uint32_t(r[tms_reg::AR5].mantissa) == ar3 + 4 &&
                           std::uint32_t(r[tms_reg::AR6].mantissa) == ar3 + 6;
    if (!qualifies) {
        fill_pending_depths();
        return;
    }
    if (!pending_quads.empty() &&
        (q.flags != pending_key.flags || q.palette != pending_key.palette ||
         q.texture != pending_key.texture || pending_corners.size() > 96))
        fill_pending_depths();
    pending_key = {q.flags, q.palette, q.texture};

    if (pending_quads.empty()) {
        read_known_points();
    }

    for (int k = 0; k < 4; ++k) {
        const int x = cmd.x(k), y = cmd.y(k), u = cmd.u(k), v = cmd.v(k);
        const bool listed = std::any_of(
            pending_corners.begin(), pending_corners.end(),
            [&](const PendingCorner& c) { return c.x == x && c.y == y && c.u == u && c.v == v; });
        if (listed) continue;
        PendingCorner c;
        c.x = std::int16_t(x);
        c.y = std::int16_t(y);
        c.u = std::uint8_t(u);
        c.v = std::uint8_t(v);
        if (const std::int32_t i = known_at(x, y); i >= 0) {
            const KnownPoint& p = known_points[std::size_t(i)];
            c.depth = p.depth;
            c.state = 1;
            c.sub_x = p.sub_x;
            c.sub_y = p.sub_y;
            c.has_sub = p.has_sub;
        }
        pending_corners.push_back(c);
    }
    pending_quads.push_back(std::int32_t(quads_3d.size()));
}

void ZarnUnit::fill_pending_depths() {
    if (pending_quads.empty()) return;
    std::vector<PendingCorner>& corners = pending_corners;

    // Extrapolation along the strip from a found corner through this one.
    for (PendingCorner& i : corners) {
        if (i.state != 0) continue;
        bool done = false;
        for (const PendingCorner& k : corners) {
            if (done) break;
            if (k.state != 1) continue;
            for (int a = 2; a <= 16 && !done; a *= 2) {
                const double tx = k.x + double(i.x - k.x) * a, ty = k.y + double(i.y - k.y) * a;
                const std::int32_t qi = known_near(tx, ty, a);
                if (qi < 0) continue;
                const KnownPoint& q = known_points[std::size_t(qi)];
                i.depth = k.depth + (q.depth - k.depth) / float(a);
                i.state = 2;
                if (k.has_sub && q.has_sub) {
                    const float sx = k.sub_x + (q.sub_x - k.sub_x) / float(a);
                    const float sy = k.sub_y + (q.sub_y - k.sub_y) / float(a);
                    if (std::fabs(sx - (i.x + 0.5f)) <= 1 && std::fabs(sy - (i.y + 0.5f)) <= 1) {
                        i.sub_x = sx;
                        i.sub_y = sy;
                        i.has_sub = 1;
                    }
                }
                done = true;
            }
        }
    }

    // Midpoints between two corners that have depths.
    for (int pass = 0; pass < 4; ++pass) {
        bool changed = false;
        for (PendingCorner& s : corners) {
            if (s.state != 0) continue;
            bool done = false;
            for (std::size_t qi = 0; qi < corners.size() && !done; ++qi) {
                const PendingCorner& q = corners[qi];
                if (q.state == 0) continue;
                for (std::size_t ri = qi + 1; ri < corners.size() && !done; ++ri) {
                    const PendingCorner& r = corners[ri];
                    if (r.state == 0) continue;
                    if (std::abs(q.x + r.x - 2 * s.x) > 1 || std::abs(q.y + r.y - 2 * s.y) > 1 ||
                        std::abs(q.u + r.u - 2 * s.u) > 1 || std::abs(q.v + r.v - 2 * s.v) > 1)
                        continue;
                    s.depth = (q.depth + r.depth) / 2;
                    s.state = 3;
                    if (q.has_sub && r.has_sub) {
                        s.sub_x = (q.sub_x + r.sub_x) / 2;
                        s.sub_y = (q.sub_y + r.sub_y) / 2;
                        s.has_sub = 1;
                    }
                    done = changed = true;
                }
            }
        }
        if (!changed) break;
    }

    const double margin = hud_margin;
    for (const std::int32_t index : pending_quads) {
        if (index < 0 || std::size_t(index) >= quads_3d.size()) continue;
        GpuQuad& q = quads_3d[std::size_t(index)];
        const PendingCorner* e[4] = {};
        for (int j = 0; j < 4 && (j == 0 || e[j - 1]); ++j) {
            const double x = std::floor(double(q.p[j].x)) - margin,
                         y = std::floor(double(q.p[j].y));
            const int u = int(q.t[j].x), v = int(q.t[j].y);
            for (const PendingCorner& c : corners) {
                if (c.x == x && c.y == y && c.u == u && c.v == v) {
                    e[j] = &c;
                    break;
                }
            }
        }
        if (!e[0] || !e[1] || !e[2] || !e[3]) continue;
        int missing = 0, without = -1;
        for (int j = 0; j < 4; ++j) {
            if (e[j]->has_sub) {
                q.p[j] = {float(margin + e[j]->sub_x), e[j]->sub_y};
                if (subpixel_log) ++subpixel_stats.moved;
            }
            if (e[j]->state == 0) {
                ++missing;
                without = j;
            }
        }
        if (missing > 1) continue;
        if (subpixel_log) ++subpixel_stats.found;
        double z[4];
        for (int j = 0; j < 4; ++j) z[j] = e[j]->depth;
        if (missing == 1) {
            const int j = without;
            const PendingCorner &P = *e[(j + 1) & 3], &Q = *e[(j + 2) & 3], &R = *e[(j + 3) & 3];
            const double zP = z[(j + 1) & 3], zQ = z[(j + 2) & 3], zR = z[(j + 3) & 3];
            const double det = double(R.v - P.v) * (Q.u - P.u) - double(R.u - P.u) * (Q.v - P.v);
            if (std::fabs(det) < 16) continue;
            const double zj =
                zP + ((R.v - P.v) * (zQ - zP) - (Q.v - P.v) * (zR - zP)) / det * (e[j]->u - P.u) +
                ((Q.u - P.u) * (zR - zP) - (R.u - P.u) * (zQ - zP)) / det * (e[j]->v - P.v);
            const double lo = std::min({zP, zQ, zR}), hi = std::max({zP, zQ, zR});
            if (zj < lo - (hi - lo) || zj > hi + (hi - lo)) continue;
            z[j] = zj;
        }
        double d[4];
        for (int j = 0; j < 4; ++j) d[j] = krayle_mapped(z[j]);
        const double zmin = std::min({d[0], d[1], d[2], d[3]});
        for (int j = 0; j < 4; ++j) q.zp[j] = float(zmin / d[j]);
        if (std::size_t(index) < quad_depths.size())
            quad_depths[std::size_t(index)] = {float(d[0]), float(d[1]), float(d[2]), float(d[3])};
    }
    pending_quads.clear();
    pending_corners.clear();
    known_points.clear();
}
