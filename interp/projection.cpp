// Moving a quad by projecting its object's points at the in-between time, and the arithmetic
// of rotations: column blending, polar rotation and quaternions.

#include "interp/interp.h"

#include <algorithm>
#include <cmath>

// Finds how far a quad's four corners are, at an in-between time x, from where they stand now, and
// holds the 3x3 matrix and quaternion arithmetic for such blends. Matrices are row-major and act
// on column vectors; x = 0 gives the earlier state and x = 1 the current one. move_by_projection
// blends either the object's placement or the points themselves, then projects them and returns
// offsets from the current picture. interpolate_transform chains the inverse, the polar rotation
// and the quaternion steps to blend two whole matrices. The free functions keep no state between
// calls.
double matrix_det3(const double m[9]) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Divides the cofactors by the determinant. On false, out is left untouched; with positive_only, a
// mirroring matrix is refused as well as a nearly flat one.
bool matrix_invert3(const double m[9], double out[9], double min_det, bool positive_only) {
    const double d = matrix_det3(m);
    // The comparisons are negated so that a NaN determinant is refused too.
    if (positive_only ? !(d > min_det) : !(std::fabs(d) > min_det)) return false;
    // Entries are written while m is still being read, so out must not be the same array as m.
    out[0] = (m[4] * m[8] - m[5] * m[7]) / d;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / d;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / d;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / d;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / d;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / d;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / d;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / d;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / d;
    return true;
}

// Applying the product to a vector applies b first and then a. The sum is built in a local array,
// so out may be a or b itself.
void matrix_multiply3(const double a[9], const double b[9], double out[9]) {
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    std::copy(r, r + 9, out);
}

void lerp_matrix_columns(const double a[9], const double b[9], double x, double out[9]) {
    double r[9];
    for (int i = 0; i < 3; ++i) {
        const double ac[3] = {a[i], a[3 + i], a[6 + i]};
        const double bc[3] = {b[i], b[3 + i], b[6 + i]};
        const double la = std::sqrt(ac[0] * ac[0] + ac[1] * ac[1] + ac[2] * ac[2]);
        const double lb = std::sqrt(bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2]);
        const double dot = ac[0] * bc[0] + ac[1] * bc[1] + ac[2] * bc[2];
        // This holds when the columns are more than 120 degrees apart. A straight blend would then
        // pass close to zero length, so b's column is taken whole, whatever x is.
        if (la > 1e-12 && lb > 1e-12 && dot < -0.5 * la * lb) {
            for (int k = 0; k < 3; ++k) r[3 * k + i] = bc[k];
            continue;
        }
        double c[3];
        for (int k = 0; k < 3; ++k) c[k] = (1 - x) * ac[k] + x * bc[k];
        const double l = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        const double s = l > 1e-12 ? (lb * x + la * (1 - x)) / l : 1.0;
        for (int k = 0; k < 3; ++k) r[3 * k + i] = c[k] * s;
    }
    std::copy(r, r + 9, out);
}

// Newton's iteration for the rotation nearest to r: average the matrix with its inverse transpose
// until it stops changing. A uniform scale of 2 goes to 1.25, then 1.025, and on towards 1. It
// needs a positive determinant; on false, out is not written.
bool polar_rotation(const double r[9], double out[9]) {
    double p[9];
    std::copy(r, r + 9, p);
    for (int step = 0; step < 16; ++step) {
        double inv[9];
        if (!matrix_invert3(p, inv, 1e-12, true)) return false;
        double next[9], change = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // inv is read with its indices swapped, which gives the transpose of the inverse.
                next[3 * i + j] = (p[3 * i + j] + inv[3 * j + i]) / 2;
                change += std::fabs(next[3 * i + j] - p[3 * i + j]);
            }
        std::copy(next, next + 9, p);
        if (change < 1e-10) break;
    }
    std::copy(p, p + 9, out);
    return true;
}

// Returns w, x, y, z for a rotation matrix. The branches pick the largest usable component to
// divide by, so s stays well away from zero. A half turn about z has the diagonal -1, -1, 1, so t
// = -1 and the last branch gives s = 4, z = 1, w = 0.
std::array<double, 4> quaternion_of_rotation(const double m[9]) {
    double w, x, y, z;
    const double t = m[0] + m[4] + m[8];
    if (t > 0) {
        const double s = 2 * std::sqrt(t + 1);
        w = s / 4;
        x = (m[7] - m[5]) / s;
        y = (m[2] - m[6]) / s;
        z = (m[3] - m[1]) / s;
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const double s = 2 * std::sqrt(1 + m[0] - m[4] - m[8]);
        x = s / 4;
        w = (m[7] - m[5]) / s;
        y = (m[3] + m[1]) / s;
        z = (m[6] + m[2]) / s;
    } else if (m[4] > m[8]) {
        const double s = 2 * std::sqrt(1 + m[4] - m[0] - m[8]);
        y = s / 4;
        w = (m[2] - m[6]) / s;
        x = (m[1] + m[3]) / s;
        z = (m[5] + m[7]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + m[8] - m[0] - m[4]);
        z = s / 4;
        w = (m[3] - m[1]) / s;
        x = (m[6] + m[2]) / s;
        y = (m[5] + m[7]) / s;
    }
    double len = std::sqrt(w * w + x * x + y * y + z * z);
    // A zero or NaN length cannot be divided by and falls back to no rotation.
    if (!(len > 0)) return {1, 0, 0, 0};
    // A quaternion and its negative are the same rotation. Dividing by a negative length makes w
    // non-negative, so interpolate_transform turns the shorter way round.
    if (w < 0) len = -len;
    return {w / len, x / len, y / len, z / len};
}

// out is filled while v is still read, so the two must be separate arrays.
void matrix_apply3(const double m[9], const double v[3], double out[3]) {
    for (int c = 0; c < 3; ++c)
        out[c] = m[3 * c] * v[0] + m[3 * c + 1] * v[1] + m[3 * c + 2] * v[2];
}

// Multiplies by the transpose, which for a pure rotation undoes matrix_apply3.
void matrix_apply_transposed3(const double m[9], const double v[3], double out[3]) {
    for (int c = 0; c < 3; ++c) out[c] = m[c] * v[0] + m[3 + c] * v[1] + m[6 + c] * v[2];
}

// Expects a unit quaternion, since nothing is normalised here. With w = z = 0.7071 it gives m[0] =
// 0, m[1] = -1 and m[3] = 1, a quarter turn taking the x axis to the y axis.
void rotation_of_quaternion(double w, double x, double y, double z, double m[9]) {
    m[0] = 1 - 2 * (y * y + z * z);
    m[1] = 2 * (x * y - z * w);
    m[2] = 2 * (x * z + y * w);
    m[3] = 2 * (x * y + z * w);
    m[4] = 1 - 2 * (x * x + z * z);
    m[5] = 2 * (y * z - x * w);
    m[6] = 2 * (x * z - y * w);
    m[7] = 2 * (y * z + x * w);
    m[8] = 1 - 2 * (x * x + y * y);
}

// Splits the change from a to b into a rotation p and a remainder b - p*a. The rotation is applied
// in part, by angle, and the remainder is added in proportion to x, so x = 0 gives a and x = 1
// gives b. If a cannot be inverted, or the change has no positive determinant, the entries are
// blended linearly.
void interpolate_transform(const double a[9], const double b[9], double x, double out[9]) {
    double ainv[9], r[9], p[9];
    if (matrix_invert3(a, ainv, 1e-12, false)) {
        matrix_multiply3(b, ainv, r);
        if (polar_rotation(r, p)) {
            const std::array<double, 4> q = quaternion_of_rotation(p);
            // q[0] is the cosine of half the turn. The clamp keeps a value rounded just past 1
            // from making acos return NaN.
            const double angle = std::acos(std::min(std::max(q[0], -1.0), 1.0));
            double qx[4] = {1, 0, 0, 0};
            // With no turn the sine is zero and cannot be a divisor, so qx stays the identity. For
            // a quarter turn, angle is 45 degrees; at x = 0.5 it is halved to 22.5, which is a
            // turn of 45 degrees.
            if (std::sin(angle) > 1e-9) {
                const double s = std::sin(angle * x) / std::sin(angle);
                qx[0] = std::cos(angle * x);
                qx[1] = q[1] * s;
                qx[2] = q[2] * s;
                qx[3] = q[3] * s;
            }
            double rx[9], rxa[9], pa[9];
            rotation_of_quaternion(qx[0], qx[1], qx[2], qx[3], rx);
            matrix_multiply3(rx, a, rxa);
            matrix_multiply3(p, a, pa);
            for (int i = 0; i < 9; ++i) out[i] = rxa[i] + x * (b[i] - pa[i]);
            return;
        }
    }
    for (int i = 0; i < 9; ++i) out[i] = a[i] + (b[i] - a[i]) * x;
}

// Fills delta only when all four corners succeed, but the depth arrays may already be partly
// written when it returns false. corners holds point numbers counted from the object's first
// point.
bool PictureInterp::move_by_projection(const PictureObject& object, const PictureObject& fit,
                                       const std::vector<float>& points,
                                       const std::vector<float>& screen,
                                       const std::int16_t corners[4], float x, float delta[8],
                                       float depth_at_x[4], float depth_now[4]) {
    const double e = 1.0 - x;
    float out[8];
    auto point_at = [&](std::size_t index, double p[3]) {
        if (3 * index + 2 >= points.size()) return false;
        for (int c = 0; c < 3; ++c) p[c] = points[3 * index + static_cast<std::size_t>(c)];
        return true;
    };
    // With this bit clear, the same points are projected through two placements, the current one
    // and the blended one, and the offset is the difference.
    if (!(object.flags & 0x10)) {
        PictureObject at = object;
        // A spinning fit keeps the object's current rotation, while position, scale and the
        // offsets are still blended.
        if (!fit.spinning) lerp_matrix_columns(fit.rotation, object.rotation, x, at.rotation);
        for (int c = 0; c < 3; ++c) at.position[c] = fit.position[c] * e + object.position[c] * x;
        at.scale = fit.scale * e + object.scale * x;
        at.y_shift = fit.y_shift * e + object.y_shift * x;
        at.x_offset = fit.x_offset * e + object.x_offset * x;
        at.y_offset = fit.y_offset * e + object.y_offset * x;
        at.x_centre = fit.x_centre * e + object.x_centre * x;
        for (int k = 0; k < 4; ++k) {
            const int w = corners[k];
            if (w < 0 || static_cast<std::uint32_t>(w) >= object.point_count) return false;
            double p[3];
            if (!point_at(static_cast<std::size_t>(object.first_point + w), p)) return false;
            const float pf[3] = {float(p[0]), float(p[1]), float(p[2])};
            float sx, sy, sx2, sy2;
            if (!project_object_point(&object, pf, &sx, &sy, &depth_now[k])) return false;
            if (!project_object_point(&at, pf, &sx2, &sy2, &depth_at_x[k])) return false;
            out[2 * k] = sx2 - sx;
            out[2 * k + 1] = sy2 - sy;
        }
        std::copy(out, out + 8, delta);
        return true;
    }
    // Here the points themselves are blended and projected without an object, and the current
    // position comes from screen rather than from a second projection.
    const PointSet& before = before_points();
    static const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double r[9];
    std::copy(identity, identity + 9, r);
    if (fit.fitted) lerp_matrix_columns(identity, fit.rotation, x, r);
    for (int k = 0; k < 4; ++k) {
        const int w = corners[k];
        if (w < 0 || static_cast<std::uint32_t>(w) >= object.point_count) return false;
        const auto index = static_cast<std::size_t>(object.first_point + w);
        double p[3];
        if (!point_at(index, p)) return false;
        double b[3];
        bool real = false;
        const auto bi = static_cast<std::size_t>(fit.first_point + w);
        // The recorded earlier point is used only if the fit is not spinning and the point exists
        // and is marked valid. Otherwise a fitted object carries the current point back: its
        // offset from the current centre goes through fit_matrix and is added to the earlier
        // centre.
        if (!fit.spinning && static_cast<std::uint32_t>(w) < fit.point_count &&
            bi < before.valid.size() && before.valid[bi] == 1 &&
            3 * bi + 2 < before.points.size()) {
            for (int c = 0; c < 3; ++c) b[c] = before.points[3 * bi + std::size_t(c)];
            real = true;
        } else if (fit.fitted) {
            double d[3];
            for (int c = 0; c < 3; ++c) d[c] = p[c] - fit.fit_centre_now[c];
            matrix_apply3(fit.fit_matrix, d, b);
            for (int c = 0; c < 3; ++c) b[c] += fit.fit_centre_before[c];
        } else {
            return false;
        }
        depth_now[k] = static_cast<float>(p[2]);
        if (2 * index + 1 >= screen.size()) return false;
        const float sx = screen[2 * index], sy = screen[2 * index + 1];
        // At the earlier time itself the recorded screen position is exact, so no projection is
        // needed.
        if (x <= 0 && real) {
            depth_at_x[k] = static_cast<float>(b[2]);
            if (!(depth_at_x[k] > 32) || !(depth_now[k] > 32)) return false;
            if (2 * bi + 1 >= before.screen.size()) return false;
            out[2 * k] = before.screen[2 * bi] - sx;
            out[2 * k + 1] = before.screen[2 * bi + 1] - sy;
            continue;
        }
        double q[3];
        if (fit.fitted) {
            double bc[3], rb[3], fb[3];
            for (int c = 0; c < 3; ++c) bc[c] = b[c] - fit.fit_centre_before[c];
            matrix_apply3(r, bc, rb);
            matrix_apply3(fit.rotation, bc, fb);
            for (int c = 0; c < 3; ++c) fb[c] += fit.fit_centre_now[c];
            for (int c = 0; c < 3; ++c) {
                const double cx = fit.fit_centre_before[c] +
                                  (fit.fit_centre_now[c] - fit.fit_centre_before[c]) * x;
                // The centre moves in a straight line, the offset turns by r, and the part the fit
                // does not explain, p - fb, is added in proportion to x. At x = 0 this gives b and
                // at x = 1 it gives p.
                q[c] = cx + rb[c] + x * (p[c] - fb[c]);
            }
        } else {
            for (int c = 0; c < 3; ++c) q[c] = b[c] * e + p[c] * x;
        }
        const float qf[3] = {float(q[0]), float(q[1]), float(q[2])};
        float sx2, sy2;
        if (!project_object_point(nullptr, qf, &sx2, &sy2, &depth_at_x[k])) return false;
        if (!(depth_at_x[k] > 32) || !(depth_now[k] > 32)) return false;
        if (std::fabs(sx2 - sx) > 2048 || std::fabs(sy2 - sy) > 2048) return false;
        out[2 * k] = sx2 - sx;
        out[2 * k + 1] = sy2 - sy;
    }
    std::copy(out, out + 8, delta);
    return true;
}
