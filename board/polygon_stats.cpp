// Polygon statistics: shape classes and supersampled coverage of each command, one CSV line per
// shown picture.

#include "board/polygon_stats.h"

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cmath>

namespace {

// Gathers, per shown picture, how many quads of each shape were drawn and how many samples they
// cover in their bounding boxes. count_polygon_shapes takes one command, classifies its raw
// corners and rasterizes a shifted copy of them at seven scales, adding to the shared
// polygon_stats. write_picture_stats then prints these sums as one CSV line and clears them, so it
// has to run once per picture, after that picture's polygons. The helpers above both are plain
// geometry on corner arrays.
double orientation(const StatsPoint& a, const StatsPoint& b, const StatsPoint& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

int sign(double v) {
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// Gives twice the signed area; the sign tells the winding. The unit square (0,0), (1,0), (1,1),
// (0,1) sums to 2.
double shoelace(const StatsPoint* p, int n) {
    double sum = 0;
    for (int k = 0; k < n; ++k) {
        const StatsPoint& a = p[k];
        const StatsPoint& b = p[(k + 1) % n];
        sum += a.x * b.y - b.x * a.y;
    }
    return sum;
}

struct Bounds {
    double min_x, max_x, min_y, max_y;
};

Bounds bounds_of(const StatsPoint* p, int n) {
    Bounds b{p[0].x, p[0].x, p[0].y, p[0].y};
    for (int k = 1; k < n; ++k) {
        b.min_x = std::min(b.min_x, p[k].x);
        b.max_x = std::max(b.max_x, p[k].x);
        b.min_y = std::min(b.min_y, p[k].y);
        b.max_y = std::max(b.max_y, p[k].y);
    }
    return b;
}

}  // namespace

bool segments_cross(const StatsPoint* p, int i, int j, int k, int l) {
    // A negative product means opposite signs. A corner lying exactly on the other line gives 0,
    // so touching segments do not count as crossing.
    return sign(orientation(p[i], p[j], p[k])) * sign(orientation(p[i], p[j], p[l])) < 0 &&
           sign(orientation(p[k], p[l], p[i])) * sign(orientation(p[k], p[l], p[j])) < 0;
}

PolygonShape classify_quad(const StatsPoint* corners) {
    StatsPoint d[4];
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        // Repeated corners go first, adjacent or not, so A, B, A, C is judged as the triangle A,
        // B, C. Exact comparison works because the corners are whole numbers.
        bool seen = false;
        for (int m = 0; m < n && !seen; ++m)
            seen = d[m].x == corners[k].x && d[m].y == corners[k].y;
        if (!seen) d[n++] = corners[k];
    }
    if (n == 3) return shoelace(d, 3) != 0 ? kShapeTriangle : kShapeDegenerate;
    if (n < 3) return kShapeDegenerate;
    if (segments_cross(d, 0, 1, 2, 3) || segments_cross(d, 1, 2, 3, 0)) return kShapeBowtie;
    const double area2 = shoelace(d, 4);
    if (area2 == 0) return kShapeDegenerate;
    int positive = 0, negative = 0, zero = 0;
    for (int k = 0; k < 4; ++k) {
        // The turn at corner k. Mixed signs mean a dent; a zero beside equal signs means a corner
        // on a straight side, as (2,0) in (0,0), (2,0), (4,0), (0,4), which leaves a triangle.
        const int s = sign(orientation(d[(k + 3) % 4], d[k], d[(k + 1) % 4]));
        positive += s > 0;
        negative += s < 0;
        zero += s == 0;
    }
    if (positive > 0 && negative > 0) return kShapeConcave;
    if (zero > 0) return kShapeTriangle;
    const Bounds b = bounds_of(d, 4);
    // Only an upright rectangle fills its bounding box; a square standing on its tip covers half
    // of it and counts as convex.
    return std::abs(area2) / 2 == (b.max_x - b.min_x) * (b.max_y - b.min_y) ? kShapeRect
                                                                            : kShapeConvex;
}

void ZarnUnit::count_polygon_shapes(const PolygonCommand& cmd) {
    if ((cmd.flags() & PolygonCommand::kShadow) && shadow_mode != 0 &&
        !video.is_2d_polygon(cpu->m_pc))
        return;
    StatsPoint raw[4], s[4];
    float dx[4], dy[4];
    fill_rule_nudge(cmd, dx, dy);
    for (int k = 0; k < 4; ++k) {
        raw[k] = {double(cmd.x(k)), double(cmd.y(k))};
        s[k] = {raw[k].x + 0.5 + double(dx[k]), raw[k].y + 0.5 + double(dy[k])};
    }
    // The corners in the wide page: a full-screen untextured backdrop reaches both margins.
    const std::int32_t m = hud_margin != 0 ? hud_margin : options.widescreen_px;
    const double page_w = 2.0 * m + 512;
    if (m != 0) {
        const Bounds r = bounds_of(raw, 4);
        const bool picture = cmd.textured() && !cmd.flat();
        const bool full = r.min_x <= 0 && r.max_x >= 511 && r.min_y <= 0 && r.max_y >= 399;
        for (int k = 0; k < 4; ++k) {
            // With m = 64, a backdrop's left corners go to 0.5 and a right corner at 511 moves by
            // 128, while other polygons just shift by 64.
            if (!picture && full)
                s[k].x = raw[k].x > 0 ? s[k].x + 2.0 * m : 0.5;
            else
                s[k].x += m;
        }
    }
    // Classified from the raw corners: the nudge and the margin would upset the exact comparisons.
    const PolygonShape shape = classify_quad(raw);
    PolygonStats& st = polygon_stats;
    ++st.polygons;
    ++st.shapes[shape];

    const Bounds sb = bounds_of(s, 4);
    const double min_x = sb.min_x, max_x = sb.max_x, min_y = sb.min_y, max_y = sb.max_y;
    for (std::size_t j = 0; j < kStatsScales.size(); ++j) {
        const int sc = kStatsScales[j];
        const double g = sc == 1 ? 0 : 1;
        const double bx0 = std::clamp(std::floor(min_x - g), 0.0, page_w);
        const double bx1 = std::clamp(std::ceil(max_x + g), 0.0, page_w);
        const double by0 = std::clamp(std::floor(min_y - g), 0.0, 512.0);
        const double by1 = std::clamp(std::ceil(max_y + g), 0.0, 512.0);
        if (bx1 <= bx0 || by1 <= by0) continue;
        const double box = (bx1 - bx0) * (by1 - by0) * sc * sc;
        double covered = 0;
        for (double r = sc * by0; r < sc * by1; ++r) {
            double y = std::clamp((r + 0.5) / sc, 0.5, 511.5);
            if (sc >= 2) {
                if (!(min_y - 0.5 <= y && y < max_y + 0.5)) continue;
                // Rows up to half a pixel outside are pulled back inside, since the edge test
                // below would find nothing there. The 0.001 is needed because that test excludes
                // the lower end.
                y = std::min(std::max(y, min_y), max_y - 0.001);
            }
            double lo = 0, hi = 0;
            int crossings = 0;
            for (int k = 0; k < 4; ++k) {
                const StatsPoint& a = s[k];
                const StatsPoint& b = s[(k + 1) % 4];
                // The half-open range counts a corner shared by two edges once and skips
                // horizontal edges, so the division below has no zero divisor.
                if (!((a.y <= y && y < b.y) || (b.y <= y && y < a.y))) continue;
                const double x = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
                lo = crossings == 0 ? x : std::min(lo, x);
                hi = crossings == 0 ? x : std::max(hi, x);
                ++crossings;
            }
            if (crossings < 2) continue;
            if (sc >= 2) {
                lo -= 0.5;
                hi += 0.5;
            }
            // Counts sample centres from lo up to but not including hi, cut to the box. At scale
            // 1, lo = 0.5 and hi = 10.5 give 10. Gaps between inner crossings count as covered.
            const double run = std::min(std::ceil(sc * hi - 0.5), sc * bx1) -
                               std::max(std::ceil(sc * lo - 0.5), sc * bx0);
            if (run > 0) covered += run;
        }
        st.box[j] += box;
        st.poly[j] += covered;
        if (sc == 1) {
            st.class_box[shape] += box;
            st.class_poly[shape] += covered;
        }
    }
}

void ZarnUnit::write_picture_stats() {
    PolygonStats& st = polygon_stats;
    if (!stats_enabled || st.polygons <= 0) return;
    if (std::FILE* f = stats_file) {
        if (std::ftell(f) == 0) {
            std::fputs("picture,mode,polygons,rect,triangle,convex,concave,bowtie,degenerate", f);
            for (int sc : kStatsScales) std::fprintf(f, ",box_%dx,poly_%dx", sc, sc);
            std::fputs(",discarded_6x,efficiency_6x\n", f);
        }
        std::fprintf(f, "%llu,%X,%u", static_cast<unsigned long long>(flip_count),
                     unsigned(ram_word(0xC8F5)), unsigned(st.polygons));
        for (std::int32_t n : st.shapes) std::fprintf(f, ",%u", unsigned(n));
        for (std::size_t j = 0; j < kStatsScales.size(); ++j)
            std::fprintf(f, ",%.0f,%.0f", st.box[j], st.poly[j]);
        // Index 5 is scale 6 in kStatsScales. The floor of 1 avoids dividing by zero when no box
        // reached the page.
        std::fprintf(f, ",%.0f,%.4f\n", st.box[5] - st.poly[5],
                     st.poly[5] / std::max(st.box[5], 1.0));
    }
    // Cleared even without an open file, so counts do not run on into the next picture.
    st = PolygonStats{};
}
