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

namespace {

constexpr std::uint32_t kOnchipPoints = 0x809800;
constexpr std::uint32_t kOnchipPointWords = 2048;

double krayle_mapped(double depth) {
    const double d = std::max(-1400.0, depth);
    return d < 504.0 ? 504.0 / (2.0 - d / 504.0) : d;
}

}  // namespace

std::int32_t ZarnUnit::known_at(std::int32_t x, std::int32_t y) const {
    auto less = [this](std::int32_t i, std::pair<std::int32_t, std::int32_t> p) {
        const KnownPoint& a = known_points[std::size_t(i)];
        return a.x < p.first || (a.x == p.first && a.y < p.second);
    };
    auto it = std::lower_bound(known_order.begin(), known_order.end(), std::pair{x, y}, less);
    if (it == known_order.end()) return -1;
    const KnownPoint& k = known_points[std::size_t(*it)];
    return k.x == x && k.y == y ? *it : -1;
}

std::int32_t ZarnUnit::known_near(double x, double y, double reach) const {
    std::int32_t best = -1;
    const double x_lo = std::ceil(x - reach), x_hi = std::floor(x + reach);
    if (x_hi < -16383 || x_lo > 16383 || y + reach < -16383 || y - reach > 16383) return -1;
    const std::int32_t y_lo = std::int32_t(std::max(-16384.0, std::ceil(y - reach)));
    const double y_hi = y + reach;
    auto less = [this](std::int32_t i, std::pair<std::int32_t, std::int32_t> p) {
        const KnownPoint& a = known_points[std::size_t(i)];
        return a.x < p.first || (a.x == p.first && a.y < p.second);
    };
    for (std::int32_t cx = std::int32_t(std::max(x_lo, -16383.0));
         cx <= std::int32_t(std::min(x_hi, 16383.0)); ++cx) {
        auto it =
            std::lower_bound(known_order.begin(), known_order.end(), std::pair{cx, y_lo}, less);
        for (; it != known_order.end(); ++it) {
            const KnownPoint& k = known_points[std::size_t(*it)];
            if (k.x != cx || k.y > y_hi) break;
            if (best < 0 || *it < best) best = *it;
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
        known_points.clear();
        const bool sub = subpixel && point_sub_x.size() >= 4096 && point_sub_y.size() >= 4096;
        // Every word index is tried: the game's triples need not start on a multiple of three.
        for (std::uint32_t i = 0; i + 2 < kOnchipPointWords; ++i) {
            const std::int32_t x = std::int32_t(read_word(kOnchipPoints + i));
            const std::int32_t y = std::int32_t(read_word(kOnchipPoints + i + 1));
            if (x < -16383 || x > 16383 || y < -16383 || y > 16383) continue;
            double z;
            if (!polygon_rules::decode_krayle_z(read_word(kOnchipPoints + i + 2), &z) ||
                !(z > -1500.0 && z < 10000000.0))
                continue;
            KnownPoint k{x, y, float(z), 0, 0, 0};
            if (sub && std::floor(double(point_sub_x[i])) == x &&
                std::floor(double(point_sub_y[i])) == y)
                k = {x, y, float(z), point_sub_x[i], point_sub_y[i], 1};
            known_points.push_back(k);
        }
        known_order.resize(known_points.size());
        for (std::size_t i = 0; i < known_order.size(); ++i) known_order[i] = std::int32_t(i);
        std::sort(known_order.begin(), known_order.end(), [this](std::int32_t a, std::int32_t b) {
            const KnownPoint& p = known_points[std::size_t(a)];
            const KnownPoint& o = known_points[std::size_t(b)];
            return p.x != o.x ? p.x < o.x : (p.y != o.y ? p.y < o.y : a < b);
        });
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
    known_order.clear();
}
