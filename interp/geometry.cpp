// The pure geometry of the preparation: sizes, areas and shapes of quads, whether a quad turned
// or moved as one, bilinear places inside a quad, and motion estimates from samples.

#include "interp/prepare.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

struct Bounds {
    float x0, y0, x1, y1;
};
// Starts from the first corner, so the corners may come in any order and x0 <= x1, y0 <= y1 holds
// for finite ones.
Bounds bounds(const GpuQuad::Point p[4]) {
    Bounds b{p[0].x, p[0].y, p[0].x, p[0].y};
    for (int k = 1; k < 4; ++k) {
        b.x0 = std::min(b.x0, p[k].x);
        b.x1 = std::max(b.x1, p[k].x);
        b.y0 = std::min(b.y0, p[k].y);
        b.y1 = std::max(b.y1, p[k].y);
    }
    return b;
}

}  // namespace

// Half the cross product of the two diagonals. The sign gives the winding: (0,0), (1,0), (1,1),
// (0,1) gives 0.5 * (1 * 1 + 1 * 1) = 1, and the same corners in reverse order give -1. Corners
// must go round the perimeter, since opposite ones are paired as 0-2 and 1-3.
float quad_signed_area(const GpuQuad::Point p[4]) {
    return 0.5f * ((p[3].y - p[1].y) * (p[2].x - p[0].x) - (p[3].x - p[1].x) * (p[2].y - p[0].y));
}

// Walks the corners and checks that no turn goes against the winding given by the signed area. A
// turn of exactly zero passes, so three corners in a line still count as convex.
bool quad_convex(const GpuQuad::Point p[4]) {
    const float s = quad_signed_area(p) > 0 ? 1.0f : -1.0f;
    for (int i = 0; i < 4; ++i) {
        const GpuQuad::Point c0 = p[i], c1 = p[(i + 1) & 3], c2 = p[(i + 2) & 3];
        if (((c2.y - c1.y) * (c1.x - c0.x) - (c1.y - c0.y) * (c2.x - c1.x)) * s < 0) return false;
    }
    return true;
}

// Tests for an upright rectangle only: each corner must lie within 1.5 of one of the two vertical
// sides of the bounding box, and likewise of one of the horizontal sides. A turned rectangle fails
// once a corner sits further than that from both.
bool quad_is_rectangle(const GpuQuad::Point p[4]) {
    const Bounds b = bounds(p);
    for (int k = 0; k < 4; ++k) {
        if (p[k].x - b.x0 > 1.5f && b.x1 - p[k].x > 1.5f) return false;
        if (p[k].y - b.y0 > 1.5f && b.y1 - p[k].y > 1.5f) return false;
    }
    return true;
}

bool quad_opaque_large(const GpuQuad& q, float min_area) {
    if (q.flags & 0x2000) return false;
    // This bit rules out textured quads only; an untextured quad carrying it goes on to the area
    // test.
    if (is_textured(q) && (q.flags & 0x800)) return false;
    // The magnitude is taken because either winding is accepted.
    return std::fabs(quad_signed_area(q.p)) >= min_area;
}

// Here box is {left, top, right, bottom} with the smaller coordinate first. It tests points, not
// edges: first the quad's corners strictly inside the box, then five points of the box inside the
// quad.
bool quad_meets_box(const GpuQuad::Point p[4], const float box[4]) {
    for (int k = 0; k < 4; ++k)
        if (box[0] < p[k].x && p[k].x < box[2] && box[1] < p[k].y && p[k].y < box[3]) return true;
    // The box's corners catch a quad that covers the box or coincides with it, where no quad
    // corner is strictly inside. The centre catches a band running through the middle that leaves
    // all the corners of both shapes out.
    const float test[5][2] = {{box[0], box[1]},
                              {box[2], box[1]},
                              {box[2], box[3]},
                              {box[0], box[3]},
                              {(box[0] + box[2]) / 2, (box[1] + box[3]) / 2}};
    for (const auto& t : test)
        if (quad_holds(p, t[0], t[1])) return true;
    return false;
}

// The point must be on the inner side of all four edges, which describes the inside only for a
// convex quad. Points on an edge count as held.
bool quad_holds(const GpuQuad::Point p[4], float x, float y) {
    const float s = quad_signed_area(p) > 0 ? 1.0f : -1.0f;
    for (int i = 0; i < 4; ++i) {
        const GpuQuad::Point a = p[i], b = p[(i + 1) & 3];
        // Multiplying by s makes the test work for both windings. The negated form makes a NaN
        // coordinate give false.
        if (!(((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) * s >= 0)) return false;
    }
    return true;
}

// True if the quad flipped over, or if even one edge changed direction by more than about 32
// degrees, the angle whose cosine is 0.85. Corner k of one quad is compared with corner k of the
// other, so both need the same corner order.
bool quad_turned(const GpuQuad::Point before[4], const GpuQuad::Point now[4]) {
    const float ab = quad_signed_area(before), an = quad_signed_area(now);
    // Opposite signs mean the winding reversed. Both areas must exceed 8, as the sign of a sliver
    // can change through tiny corner shifts.
    if (std::fabs(ab) > 8 && std::fabs(an) > 8 && ab * an < 0) return true;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) & 3;
        const float bx = before[j].x - before[i].x, by = before[j].y - before[i].y;
        const float nx = now[j].x - now[i].x, ny = now[j].y - now[i].y;
        const float g = std::sqrt(bx * bx + by * by), l = std::sqrt(nx * nx + ny * ny);
        // The dot product is compared with the cosine scaled by both lengths, which avoids a
        // division. Edges shorter than 4 are skipped because a small shift of one end swings their
        // direction widely.
        if (g >= 4 && l >= 4 && bx * nx + by * ny < 0.85f * g * l) return true;
    }
    return false;
}

// Accepts a move when no corner travels further than limit, measured as |dx| + |dy|, and the
// corners move nearly together.
bool quad_move_plausible(const GpuQuad::Point before[4], const GpuQuad::Point now[4], float limit,
                         float size) {
    float dx[4], dy[4], mx = 0, my = 0;
    for (int k = 0; k < 4; ++k) {
        dx[k] = now[k].x - before[k].x;
        dy[k] = now[k].y - before[k].y;
        // Written as a negated test so a NaN motion is refused too.
        if (!(std::fabs(dx[k]) + std::fabs(dy[k]) <= limit)) return false;
        mx += dx[k];
        my += dy[k];
    }
    mx /= 4;
    my /= 4;
    // Each corner may differ from the mean motion by half of size plus 8, so a quad of size 20
    // tolerates 18. The constant part leaves small quads some room.
    for (int k = 0; k < 4; ++k)
        if (std::fabs(dx[k] - mx) + std::fabs(dy[k] - my) > size * 0.5f + 8) return false;
    return true;
}

// Corners 0, 1, 2 and 3 sit at (a, b) = (0,0), (1,0), (1,1) and (0,1). The a * b term vanishes for
// a parallelogram, where the map is affine. Values outside 0 to 1 extrapolate.
GpuQuad::Point quad_bilinear_point(const GpuQuad::Point p[4], float a, float b) {
    return {p[0].x + (p[1].x - p[0].x) * a + (p[3].x - p[0].x) * b +
                (p[0].x - p[1].x + p[2].x - p[3].x) * a * b,
            p[0].y + (p[1].y - p[0].y) * a + (p[3].y - p[0].y) * b +
                (p[0].y - p[1].y + p[2].y - p[3].y) * a * b};
}

// Finds the (a, b) that quad_bilinear_point maps to (px, py), by Newton steps from the quad's
// centre. The result is not confined to 0 to 1, so a caller wanting only places inside must check
// that. The outputs are written at each step, so after a false return they may hold an unfinished
// estimate.
bool quad_bilinear_inverse(const GpuQuad::Point p[4], float px, float py, float* a_out,
                           float* b_out) {
    float a = 0.5f, b = 0.5f;
    const float m = p[0].x - p[1].x + p[2].x - p[3].x;
    const float n = p[0].y - p[1].y + p[2].y - p[3].y;
    for (int step = 0; step < 10; ++step) {
        // Partial derivatives of the bilinear map: xa and ya along a, xb and yb along b. For a
        // parallelogram m and n are zero, so the first step lands on the answer and the second
        // merely confirms it.
        const float xa = (p[1].x - p[0].x) + b * m, xb = (p[3].x - p[0].x) + a * m;
        const float ya = (p[1].y - p[0].y) + b * n, yb = (p[3].y - p[0].y) + a * n;
        const float det = xa * yb - ya * xb;
        // A vanishing determinant means the two directions are parallel here and the step cannot
        // be solved. The negated test also stops on NaN.
        if (!(std::fabs(det) > 1e-6f)) return false;
        const GpuQuad::Point at = quad_bilinear_point(p, a, b);
        const float rx = at.x - px, ry = at.y - py;
        const float da = (rx * yb - ry * xb) / det, db = (ry * xa - rx * ya) / det;
        a -= da;
        b -= db;
        *a_out = a;
        *b_out = b;
        // Gives up when the estimate runs far off the quad.
        if (!(std::fabs(a) < 16 && std::fabs(b) < 16)) return false;
        if (std::fabs(da) + std::fabs(db) < 1e-5f) return true;
    }
    return false;
}

// Evaluates the model without any limit, unlike fitted_motion_at. Offsets are taken from the
// sample mean, because the fit is centred there.
void motion_model_at(const MotionModel& m, float x, float y, float* dx, float* dy) {
    const double X = double(x) - m.mean_x, Y = double(y) - m.mean_y;
    *dx = static_cast<float>(m.mean_dx + X * m.gxx + Y * m.gxy);
    *dy = static_cast<float>(m.mean_dy + X * m.gyx + Y * m.gyy);
}

namespace {

// The least-squares affine fit of n samples, sample i being at(i): a gradient only where the
// samples spread far enough (det > 0.001 tr^2 and tr > 144 n; that bounds det far above 1).
template <typename At>
MotionModel fit_over(At at, std::size_t n) {
    MotionModel m;
    if (n == 0) return m;
    // The first pass finds the means; the second sums products of offsets from them, which removes
    // the constant term and leaves a 2 by 2 system.
    for (std::size_t i = 0; i < n; ++i) {
        const MotionSample& s = at(i);
        m.mean_x += s.x;
        m.mean_y += s.y;
        m.mean_dx += s.dx;
        m.mean_dy += s.dy;
    }
    const double k = static_cast<double>(n);
    m.mean_x /= k;
    m.mean_y /= k;
    m.mean_dx /= k;
    m.mean_dy /= k;
    double sxx = 0, syy = 0, sxy = 0, dxx = 0, dxy = 0, dyx = 0, dyy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const MotionSample& s = at(i);
        const double X = s.x - m.mean_x, Y = s.y - m.mean_y;
        const double Dx = s.dx - m.mean_dx, Dy = s.dy - m.mean_dy;
        sxx += X * X;
        syy += Y * Y;
        sxy += X * Y;
        dxx += Dx * X;
        dxy += Dx * Y;
        dyx += Dy * X;
        dyy += Dy * Y;
    }
    const double det = sxx * syy - sxy * sxy, tr = sxx + syy;
    // The trace test asks for a root-mean-square distance above 12 from the centre. Four samples
    // on the corners of a 20-wide square give tr = 800 > 576 and pass; a 16-wide square gives 512
    // and keeps only the mean motion. The first test turns away samples lying almost on one line.
    if (det > 0.001 * tr * tr && det > 1 && tr > 144 * k) {
        m.gxx = (dxx * syy - dxy * sxy) / det;
        m.gxy = (dxy * sxx - dxx * sxy) / det;
        m.gyx = (dyx * syy - dyy * sxy) / det;
        m.gyy = (dyy * sxx - dyx * sxy) / det;
    }
    return m;
}

// Orders NaN distances last, so the selection stays a strict weak order. An object, not a
// function, so the heap and sort calls inline it.
constexpr auto nearer = [](const std::pair<float, std::int32_t>& a,
                           const std::pair<float, std::int32_t>& b) {
    const bool na = std::isnan(a.first), nb = std::isnan(b.first);
    if (na != nb) return nb;
    if (!na && a.first != b.first) return a.first < b.first;
    // Breaking ties by index makes the order total, so the samples chosen do not depend on the
    // order in which they are visited.
    return a.second < b.second;
};

}  // namespace

MotionModel fit_motion_model(const MotionSample* samples, std::size_t n) {
    return fit_over([samples](std::size_t i) -> const MotionSample& { return samples[i]; }, n);
}

namespace {

using Selection = std::vector<std::pair<float, std::int32_t>>;

// Keeps in `sel` (a max-heap under `nearer`) the `want` nearest samples seen so far.
inline void consider(const std::vector<MotionSample>& samples, std::size_t i, float x, float y,
                     std::size_t want, Selection& sel) {
    const float ex = samples[i].x - x, ey = samples[i].y - y;
    const std::pair<float, std::int32_t> e{ex * ex + ey * ey, static_cast<std::int32_t>(i)};
    // While the heap is short, everything enters. After that a sample must beat the front, which
    // is the farthest one kept. The caller must pass want >= 1, or front() would read an empty
    // list.
    if (sel.size() < want) {
        sel.push_back(e);
        std::push_heap(sel.begin(), sel.end(), nearer);
    } else if (nearer(e, sel.front())) {
        std::pop_heap(sel.begin(), sel.end(), nearer);
        sel.back() = e;
        std::push_heap(sel.begin(), sel.end(), nearer);
    }
}

// The motion from the selected samples, taken nearest first so that every way of finding the
// same samples gives the same sums.
void motion_of_selection(const std::vector<MotionSample>& samples, Selection& sel, float x, float y,
                         float* dx, float* dy) {
    // Sorting ends the heap order, so no more samples can be considered for this selection
    // afterwards.
    std::sort(sel.begin(), sel.end(), nearer);
    auto at = [&](std::size_t i) -> const MotionSample& {
        return samples[static_cast<std::size_t>(sel[i].second)];
    };
    // The largest |dx| + |dy| among the chosen samples, from which fitted_motion_at sets its
    // clamp.
    double h = 0;
    for (std::size_t i = 0; i < sel.size(); ++i)
        h = std::max(h, double(std::fabs(at(i).dx) + std::fabs(at(i).dy)));
    // Three samples or fewer give their mean motion.
    MotionModel m = fit_over(at, sel.size());
    if (sel.size() <= 3) m.gxx = m.gxy = m.gyx = m.gyy = 0;
    fitted_motion_at(m, h, x, y, dx, dy);
}

// Places farther off than this, and lists shorter than the least, are scanned whole.
constexpr double kIndexReach = 1e6;
constexpr std::size_t kIndexLeast = 48;

// NaN fails both comparisons, so a NaN place counts as out of reach and is never turned into a
// cell number.
bool within_reach(float x, float y) {
    return std::fabs(x) <= kIndexReach && std::fabs(y) <= kIndexReach;
}

}  // namespace

// Scans the whole list. Uses fewer than k samples when the list is shorter, and returns false with
// dx and dy untouched when there is nothing to choose. The caller's sel is scratch space: its old
// contents are dropped.
bool nearest_motion(const std::vector<MotionSample>& samples, float x, float y, int k, float* dx,
                    float* dy, Selection& sel) {
    if (samples.empty() || k <= 0) return false;
    const std::size_t want = std::min(samples.size(), static_cast<std::size_t>(k));
    sel.clear();
    for (std::size_t i = 0; i < samples.size(); ++i) consider(samples, i, x, y, want, sel);
    motion_of_selection(samples, sel, x, y, dx, dy);
    return true;
}

// Sorts the samples' indices into a grid of cells by counting sort: members holds the indices
// grouped by cell, and cell c owns the range starts[c] up to starts[c + 1]. Samples out of reach
// go to outside instead.
void build_nearest_index(NearestIndex& g, MotionSamples& list) {
    // Stamps are unique across lists and threads (boards may prepare on threads of their own).
    static std::atomic<std::uint64_t> last_stamp{0};
    // Adding 1 keeps 0 free, which the query treats as no index. Relaxed order is enough, as only
    // the uniqueness of the number matters.
    list.stamp_ = g.stamp = last_stamp.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::vector<MotionSample>& samples = list.values();
    // Stays false until the last line, so that each early return leaves an index that sends
    // queries to the full scan.
    g.grid = false;
    g.outside.clear();
    g.members.clear();
    g.starts.clear();
    g.cell_of.assign(samples.size(), -1);
    if (samples.size() < kIndexLeast) return;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::size_t inside = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const MotionSample& s = samples[i];
        if (!within_reach(s.x, s.y)) {
            g.outside.push_back(static_cast<std::int32_t>(i));
            continue;
        }
        // The first sample in reach sets the box, replacing the zeros, which need not lie near any
        // sample.
        x0 = inside ? std::min(x0, double(s.x)) : s.x;
        y0 = inside ? std::min(y0, double(s.y)) : s.y;
        x1 = inside ? std::max(x1, double(s.x)) : s.x;
        y1 = inside ? std::max(y1, double(s.y)) : s.y;
        ++inside;
    }
    if (inside < kIndexLeast) return;
    // About two samples a cell, the cells as near square as the samples' box allows.
    const double cells = double(inside) / 2, w = x1 - x0 + 1, h = y1 - y0 + 1;
    // The 1 added to w and h keeps both above zero when the samples share a coordinate. For 200
    // samples with w = 400 and h = 100, cells is 100, giving sqrt(400) = 20 columns and 5 rows of
    // 20 by 20 cells.
    g.cols = static_cast<std::int32_t>(std::clamp(std::sqrt(cells * w / h), 1.0, 256.0));
    g.rows = static_cast<std::int32_t>(std::clamp(cells / g.cols, 1.0, 256.0));
    g.x0 = x0;
    g.y0 = y0;
    g.cell_w = w / g.cols;
    g.cell_h = h / g.rows;
    const std::size_t total = std::size_t(g.cols) * std::size_t(g.rows);
    g.starts.assign(total + 1, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const MotionSample& s = samples[i];
        if (!within_reach(s.x, s.y)) continue;
        // The minimum keeps a sample on the far edge in the last cell should the division round up
        // to cols.
        const auto cx = std::min(g.cols - 1, static_cast<std::int32_t>((s.x - x0) / g.cell_w));
        const auto cy = std::min(g.rows - 1, static_cast<std::int32_t>((s.y - y0) / g.cell_h));
        g.cell_of[i] = cy * g.cols + cx;
        ++g.starts[std::size_t(g.cell_of[i]) + 1];
    }
    // Turns counts into end positions. Counts of 2, 0, 1 become starts = 0, 2, 2, 3; the placement
    // below lowers each end to its cell's first member, giving 0, 0, 2, 2, and the shift with the
    // final entry restores 0, 2, 2, 3.
    for (std::size_t c = 0; c < total; ++c) g.starts[c + 1] += g.starts[c];
    g.members.resize(inside);
    // Placed from the back, so each cell's members stay in ascending order.
    for (std::size_t i = samples.size(); i-- > 0;)
        if (g.cell_of[i] >= 0)
            g.members[std::size_t(--g.starts[std::size_t(g.cell_of[i]) + 1])] =
                static_cast<std::int32_t>(i);
    // starts[c + 1] now holds cell c's first member: shift to starts[c].
    for (std::size_t c = 0; c < total; ++c) g.starts[c] = g.starts[c + 1];
    g.starts[total] = static_cast<std::int32_t>(inside);
    g.grid = true;
}

// Makes the same selection as the full scan, but reads the grid in growing square rings around the
// query's cell and stops once no unread cell can hold a nearer sample.
bool nearest_motion(const MotionSamples& list, const NearestIndex& g, float x, float y, int k,
                    float* dx, float* dy, Selection& sel) {
    const std::vector<MotionSample>& samples = list.values();
    // A differing stamp means the grid was not the last one built for this list, so its indices
    // may not fit the samples.
    if (!g.grid || g.stamp == 0 || g.stamp != list.stamp() || !within_reach(x, y))
        return nearest_motion(samples, x, y, k, dx, dy, sel);
    if (k <= 0) return false;
    const std::size_t want = std::min(samples.size(), static_cast<std::size_t>(k));
    sel.clear();
    // These samples have no cell and the ring bound says nothing about them, so they are
    // considered up front on every query.
    for (const std::int32_t i : g.outside) consider(samples, std::size_t(i), x, y, want, sel);
    const double fx = (x - g.x0) / g.cell_w, fy = (y - g.y0) / g.cell_h;
    // A query off the grid starts from the nearest edge cell. Clamping before the cast also keeps
    // the value within the integer's range.
    const auto qx = static_cast<std::int32_t>(std::clamp(std::floor(fx), 0.0, double(g.cols - 1)));
    const auto qy = static_cast<std::int32_t>(std::clamp(std::floor(fy), 0.0, double(g.rows - 1)));
    auto visit = [&](std::int32_t cx, std::int32_t cy) {
        const std::size_t c = std::size_t(cy) * std::size_t(g.cols) + std::size_t(cx);
        for (std::int32_t m = g.starts[c]; m < g.starts[c + 1]; ++m)
            consider(samples, std::size_t(g.members[std::size_t(m)]), x, y, want, sel);
    };
    const double off_x = std::max({0.0, g.x0 - x, x - (g.x0 + g.cols * g.cell_w)});
    const double off_y = std::max({0.0, g.y0 - y, y - (g.y0 + g.rows * g.cell_h)});
    for (std::int32_t r = 0;; ++r) {
        const std::int32_t lx = qx - r, hx = qx + r, ly = qy - r, hy = qy + r;
        for (std::int32_t cy = std::max(ly, 0); cy <= std::min(hy, g.rows - 1); ++cy) {
            // Only the ring's outline is read, as its inside was read in earlier rounds. Around
            // cell (5,5), ring 1 reads columns 4 to 6 in rows 4 and 6, but only columns 4 and 6 in
            // row 5.
            if (cy == ly || cy == hy) {
                for (std::int32_t cx = std::max(lx, 0); cx <= std::min(hx, g.cols - 1); ++cx)
                    visit(cx, cy);
            } else {
                if (lx >= 0) visit(lx, cy);
                if (hx < g.cols && hx != lx) visit(hx, cy);
            }
        }
        // The cells not read yet lie beyond the sides of the square of rings read, and no
        // nearer across than the grid itself (a query off the grid's side is that far from all).
        double bound = std::numeric_limits<double>::infinity();
        auto side = [&bound](double along, double across) {
            along = std::max(0.0, along);
            bound =
                std::min(bound, across > 0 ? std::sqrt(along * along + across * across) : along);
        };
        // A side counts only if grid cells remain beyond it; with none on any side the bound stays
        // infinite and the search ends. With along = 3 and across = 4, the unread cells are at
        // least 5 away.
        if (lx > 0) side(x - (g.x0 + lx * g.cell_w), off_y);
        if (hx < g.cols - 1) side(g.x0 + (hx + 1) * g.cell_w - x, off_y);
        if (ly > 0) side(y - (g.y0 + ly * g.cell_h), off_x);
        if (hy < g.rows - 1) side(g.y0 + (hy + 1) * g.cell_h - y, off_x);
        if (std::isinf(bound)) break;
        // Stops only with room for the rounding of places to cells and of float distances.
        bound -= 1e-3;
        // The heap holds squared distances, hence the squared bound, and bound must be positive
        // since squaring would hide a negative one. With a bound near 20, a farthest kept sample
        // 15 away ends the search, as 225 is below about 400.
        if (sel.size() == want && bound > 0 &&
            double(sel.front().first) < bound * bound * (1 - 1e-4))
            break;
    }
    motion_of_selection(samples, sel, x, y, dx, dy);
    return true;
}

// Fits one model to the whole list and returns its clamp height h, so that fitted_motion_at can be
// called for many places without refitting. An empty list leaves both outputs untouched.
bool all_samples_fit(const std::vector<MotionSample>& samples, MotionModel* m, double* h) {
    if (samples.empty()) return false;
    *h = 0;
    for (const MotionSample& s : samples)
        *h = std::max(*h, double(std::fabs(s.dx) + std::fabs(s.dy)));
    *m = fit_motion_model(samples.data(), samples.size());
    // The same rule as for a nearest selection: so few samples give only their mean motion.
    if (samples.size() <= 3) m->gxx = m->gxy = m->gyx = m->gyy = 0;
    return true;
}

void fitted_motion_at(const MotionModel& m, double h, float x, float y, float* dx, float* dy) {
    // Keeps extrapolation far from the samples bounded on each axis: with h = 6 the result stays
    // within -16 to 16. The added 4 leaves some play when the samples hardly move.
    const double lim = 2 * h + 4;
    const double rx = m.mean_dx + (x - m.mean_x) * m.gxx + (y - m.mean_y) * m.gxy;
    const double ry = m.mean_dy + (x - m.mean_x) * m.gyx + (y - m.mean_y) * m.gyy;
    *dx = static_cast<float>(std::clamp(rx, -lim, lim));
    *dy = static_cast<float>(std::clamp(ry, -lim, lim));
}

// Truncates toward zero, so -2.7 gives -2. NaN and values out of range give the minimum integer,
// as the x86 conversion instruction does; in C++ the plain cast would be undefined for them, so
// the test must come first.
std::int32_t to_int32_x86(double v) {
    if (!(v >= -2147483648.0 && v < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}
