// Quad groups drawn by depth (cars and scene-depth objects) with the scenery in front of them
// written into depth first, and the coarse cover grid that leaves out far hidden shadows.

#include "interp/interp.h"
#include "video/video_backend.h"

#include <algorithm>
#include <cmath>

namespace {

// Draws a group of quads on a depth scale of its own and decides whether a distant quad is hidden.
// For a group, draw_quad_group gathers nearer, overlapping quads from the runs already drawn, lets
// depth_ramp turn the group's corner depths into planes, puts the gathered quads on the same scale
// and hands both to the back end. For the hidden test, far_quad_covered enters new runs in a
// screen grid, then searches only the cell under the quad's centre. Both paths read
// view.ordinary_runs, and cover_grid_reset empties grid and runs together.
constexpr float kNearer = 1.06f;  // 1.059999942779541 in single precision
constexpr std::size_t kMaxOccluders = 768;
// The product must match the size of cover_cells, which is indexed by cy * kCellsX + cx.
constexpr int kCellsX = 64, kCellsY = 28;

bool all_positive(const std::array<float, 4>& d) {
    return d[0] > 0 && d[1] > 0 && d[2] > 0 && d[3] > 0;
}
float max_of(const std::array<float, 4>& d) {
    return std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
}
int cell_x(float x) {
    // Cells are 16 pixels wide from x = -256: x = 100 gives 356 / 16 = 22.25, cell 22. Clamping
    // before the cast keeps a huge coordinate from overflowing the int and folds places off the
    // grid into the edge cells.
    return static_cast<int>(std::clamp(std::floor((x + 256.0f) / 16.0f), 0.0f, float(kCellsX - 1)));
}
int cell_y(float y) {
    return static_cast<int>(std::clamp(std::floor((y + 24.0f) / 16.0f), 0.0f, float(kCellsY - 1)));
}

}  // namespace

float quad_signed_area(const GpuQuad& q) {
    return 0.5f * ((q.p[2].x - q.p[0].x) * (q.p[3].y - q.p[1].y) -
                   (q.p[2].y - q.p[0].y) * (q.p[3].x - q.p[1].x));
}

RunBox quad_run_box(const GpuQuad* quads, int n) {
    // An empty run leaves the box inverted, min above max, so overlap tests against it fail.
    RunBox b{1e9f, 1e9f, -1e9f, -1e9f, 1e30f};
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            b.min_x = std::min(b.min_x, quads[i].p[k].x);
            b.min_y = std::min(b.min_y, quads[i].p[k].y);
            b.max_x = std::max(b.max_x, quads[i].p[k].x);
            b.max_y = std::max(b.max_y, quads[i].p[k].y);
            if (quads[i].zp[k] > 0) b.nearest = std::min(b.nearest, quads[i].zp[k]);
        }
    }
    return b;
}

// On return zp holds no depths: zp[0] and zp[1] are the change per pixel in x and y, zp[2] is the
// value at corner 0 plus the bias.
void quad_depth_plane(GpuQuad& q, const double v[4], double bias) {
    double mx = 0, my = 0, mv = 0;
    for (int k = 0; k < 4; ++k) {
        mx += q.p[k].x;
        my += q.p[k].y;
        mv += v[k];
    }
    mx /= 4;
    my /= 4;
    mv /= 4;
    double sxx = 0, syy = 0, sxy = 0, sxv = 0, syv = 0;
    for (int k = 0; k < 4; ++k) {
        const double dx = q.p[k].x - mx, dy = q.p[k].y - my, dv = v[k] - mv;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
        sxv += dx * dv;
        syv += dy * dv;
    }
    const double det = sxx * syy - sxy * sxy;
    double ax = 0, ay = 0;
    // A sliver gives no reliable slope, so it keeps the flat mean value. For a w by h rectangle
    // sxx is w * w and syy is h * h, so one longer than about 32 times its height ends up flat.
    if (det > 0.001 * (sxx + syy) * (sxx + syy) && det > 0.05) {
        ax = (sxv * syy - syv * sxy) / det;
        ay = (syv * sxx - sxv * sxy) / det;
    }
    q.zp[0] = static_cast<float>(ax);
    q.zp[1] = static_cast<float>(ay);
    q.zp[2] = static_cast<float>(mv - (mx - q.p[0].x) * ax - (my - q.p[0].y) * ay + bias);
    q.zp[3] = 1.0f;
}

float depth_ramp(GpuQuad* quads, int n) {
    float m = 1e30f;
    for (int i = 0; i < n; ++i) {
        const float c = (quads[i].flags & 0xB00) == 0x900 ? 30.0f : 0.0f;
        for (float& z : quads[i].zp) {
            // Each place in the group pulls a quad one unit nearer, and see-through quads 30 more:
            // depth 500 at index 3 becomes 497, or 467 for a cutout. The floor of 1 keeps the
            // division below defined.
            z = std::max(1.0f, z - static_cast<float>(i) - c);
            m = std::min(m, z);
        }
    }
    for (int j = 0; j < n; ++j) {
        double v[4];
        // Needs the minimum of the whole group, hence the second loop. The nearest corner maps to
        // 0.95 and one twice as deep to 0.5; the reciprocal is used because 1 / depth is linear
        // across the screen, as a plane requires.
        for (int k = 0; k < 4; ++k) v[k] = 0.9 * m / quads[j].zp[k] + 0.05;
        quad_depth_plane(quads[j], v, j * 2e-6);
    }
    return m;
}

void PictureInterp::collect_occluders(const GpuQuad* quads, const std::array<float, 4>* depths,
                                      int n, const RunBox& box) {
    occluders.clear();
    if (!view.ordinary_runs || !depths) return;
    for (const OrdinaryRun& run : *view.ordinary_runs) {
        for (int i = run.first; i < run.first + run.count && i < n; ++i) {
            if (i < 0) continue;
            const std::array<float, 4>& d = depths[i];
            if (!all_positive(d)) continue;
            // The farthest corner plus 6 percent must still be nearer than the group: 900 becomes
            // 954, which passes against 960 but not against 950. The negated form also rejects
            // NaN.
            if (!(max_of(d) * kNearer < box.nearest)) continue;
            const GpuQuad& q = quads[i];
            if (is_shadow_quad(q)) continue;
            const RunBox qb = quad_run_box(&q, 1);
            if (!(qb.max_x > box.min_x && qb.min_x < box.max_x && qb.max_y > box.min_y &&
                  qb.min_y < box.max_y))
                continue;
            GpuQuad copy = q;
            // Raw depths travel in zp until draw_quad_group replaces them with a plane.
            std::copy(d.begin(), d.end(), copy.zp);
            occluders.push_back(copy);
            if (occluders.size() >= kMaxOccluders) return;
        }
    }
}

void PictureInterp::draw_quad_group(int page, const GpuQuad* quads,
                                    const std::array<float, 4>* depths, int n, GpuQuad* group,
                                    const GpuQuad* group_in_list, int count, bool keep,
                                    bool collect, int places) {
    if (!view.backend) return;
    // Without collect, occluders of an earlier group would otherwise be drawn again.
    occluders.clear();
    // The box must be taken before depth_ramp, which overwrites the depths in group; group_in_list
    // stays as it was for the plain draw.
    if (collect) collect_occluders(quads, depths, n, quad_run_box(group, count));
    if (occluders.empty() && !keep && group_in_list) {
        view.backend->draw(page, group_in_list, count);
        return;
    }
    const float m = depth_ramp(group, count);
    for (GpuQuad& o : occluders) {
        double v[4];
        // Sharing m makes these values comparable with the group's, and the factor sets the
        // occluder slightly back.
        for (int k = 0; k < 4; ++k) v[k] = 0.9 * m / (o.zp[k] * kNearer) + 0.05;
        quad_depth_plane(o, v, 0);
    }
    view.backend->draw_depth(page, group, count, occluders.data(),
                             static_cast<int>(occluders.size()), keep, places);
}

bool PictureInterp::group_is_far(std::uint32_t object, int count) const {
    if (count < 8 || !view.object_depths || view.object_depths->empty()) return false;
    float d = 1e30f;
    for (const ObjectDepth& e : *view.object_depths)
        if (e.object == object) d = std::min(d, e.nearest);
    // An object without an entry leaves d at 1e30 and counts as not far.
    return d < 1e29f && d >= (krayle() ? 300.0f : 3000.0f);
}

// The cells hold indices into the quad list and entered_runs counts into the run list, so none of
// the three may outlive the others.
void PictureInterp::cover_grid_reset() {
    if (view.ordinary_runs) view.ordinary_runs->clear();
    for (std::vector<std::int32_t>& c : cover_cells) c.clear();
    entered_runs = 0;
}

void PictureInterp::build_cover_grid(const GpuQuad* quads, const std::array<float, 4>* depths,
                                     int n) {
    if (!view.ordinary_runs) return;
    const std::vector<OrdinaryRun>& runs = *view.ordinary_runs;
    // Resumes where the last call stopped, so a run is entered once and quads added to it
    // afterwards are not seen.
    for (; entered_runs < runs.size(); ++entered_runs) {
        const OrdinaryRun& run = runs[entered_runs];
        for (int i = std::max(run.first, 0); i < run.first + run.count && i < n; ++i) {
            // Only quads with four positive depths enter, which lets far_quad_covered divide by
            // them unchecked.
            if (!depths || !all_positive(depths[i])) continue;
            const GpuQuad& q = quads[i];
            if (is_shadow_quad(q) || is_cutout_quad(q)) continue;
            const RunBox b = quad_run_box(&q, 1);
            if (!(b.min_x <= b.max_x && b.min_y <= b.max_y)) continue;
            for (int cy = cell_y(b.min_y); cy <= cell_y(b.max_y); ++cy)
                for (int cx = cell_x(b.min_x); cx <= cell_x(b.max_x); ++cx)
                    cover_cells[static_cast<std::size_t>(cy * kCellsX + cx)].push_back(i);
        }
    }
}

bool PictureInterp::far_quad_covered(const GpuQuad& quad, std::uint32_t object, float depth,
                                     const GpuQuad* quads, const std::array<float, 4>* depths,
                                     int n) {
    if (object == 0) return false;
    float d = depth;
    // Without a depth of its own the quad takes the nearest one listed for its object.
    if (!(d > 0)) {
        d = 1e30f;
        bool any = false;
        if (view.object_depths) {
            for (const ObjectDepth& e : *view.object_depths) {
                if (e.object == object) {
                    d = std::min(d, e.nearest);
                    any = true;
                }
            }
        }
        if (!any) d = 0;
        if (!(d > 0)) return false;
    }
    if (d > 1e29f || d < (krayle() ? 1400.0f : 3000.0f)) return false;
    float cx = 0, cy = 0;
    for (const GpuQuad::Point& p : quad.p) {
        cx += p.x;
        cy += p.y;
    }
    cx /= 4;
    cy /= 4;
    if (std::isnan(cx) || std::isnan(cy)) return false;
    const int gx = cell_x(std::clamp(cx, -30000.0f, 30000.0f));
    const int gy = cell_y(std::clamp(cy, -30000.0f, 30000.0f));
    build_cover_grid(quads, depths, n);
    for (const std::int32_t i : cover_cells[static_cast<std::size_t>(gy * kCellsX + gx)]) {
        const GpuQuad& q = quads[i];
        const std::array<float, 4>& z = depths[i];
        if (!(max_of(z) * kNearer < d)) continue;
        // The centre is inside when no two edges see it on opposite sides, whichever way the
        // corners wind; a centre exactly on an edge counts as inside.
        bool pos = false, neg = false;
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point& a = q.p[k];
            const GpuQuad::Point& b = q.p[(k + 1) & 3];
            const float cross = (b.x - a.x) * (cy - a.y) - (b.y - a.y) * (cx - a.x);
            if (cross > 0) pos = true;
            if (cross < 0) neg = true;
        }
        if (pos && neg) continue;
        GpuQuad copy = q;
        double v[4];
        for (int k = 0; k < 4; ++k) v[k] = 1.0 / z[k];
        quad_depth_plane(copy, v, 0);
        const float e =
            copy.zp[2] + (cx - copy.p[0].x) * copy.zp[0] + (cy - copy.p[0].y) * copy.zp[1];
        // e is the reciprocal depth at the centre: 1 / 3000 demands d above 3180.
        if (e > 0 && d > kNearer / e) return true;
    }
    return false;
}
