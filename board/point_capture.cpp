// The third game's point capture and scenery window. The game projects its points with integer
// arithmetic and a reciprocal-depth table; the capture works each point of an object out again
// in floating point with the game's own matrix, registers and table, and keeps the exact screen
// position at the point's slot for the depth recovery. The scenery window counts the segments
// around the camera that the longer draw distance should keep.

#include "board/polygon_rules.h"
#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <algorithm>
#include <cmath>

namespace {

// Marks a slot in point_sub_x and point_sub_y as having no exact place. It lies so far below the
// screen range that the floor comparison in read_known_points can't match it to a point.
constexpr float kNoDepth = -1000000000.0f;

/// A float for the arrays: game values reach far beyond a float's range.
float to_float(double v) {
    // Only NaN differs from itself. std::clamp would hand it through, so it becomes the marker
    // first; infinities end at 3.0e38, which a float still holds.
    if (!(v == v)) return kNoDepth;
    return static_cast<float>(std::clamp(v, -3.0e38, 3.0e38));
}

/// Squared distance from (px, py) to the segment (x1, y1)-(x2, y2), the foot clamped to its ends.
double segment_distance_sq(double px, double py, double x1, double y1, double x2, double y2) {
    // For the segment (0, 0)-(10, 0) and the point (13, 4), t is 1.3 and clamps to 1, so the
    // offsets are -3 and -4 and the result is 25. A segment of zero length keeps t at 0 and
    // measures to its first end.
    const double dx = x2 - x1, dy = y2 - y1;
    const double len = dx * dx + dy * dy;
    double t = len > 0 ? ((px - x1) * dx + (py - y1) * dy) / len : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = x1 + t * dx - px, ey = y1 + t * dy - py;
    return ex * ex + ey * ey;
}

}  // namespace

std::uint32_t ZarnUnit::table_word(std::uint32_t address) const {
    // Addresses from 0x500000 read the board's table by index, so 0x500010 is entry 16; past its
    // end, and everywhere else, peek answers.
    if (address >= 0x500000 && address - 0x500000 < inverse_depth_table.size())
        return inverse_depth_table[address - 0x500000];
    return peek(address);
}

double ZarnUnit::game_tms_float(std::uint32_t address) const {
    return polygon_rules::tms_float(table_word(address));
}

// Takes its inputs from the processor registers as they stand at the call, so it has to run while
// they still describe the object. Mode 8 reads points through a list of offsets, mode 4 scales
// flat points, and other modes carry clamp bits in bits 0 and 1 and a matrix register from bit 4
// up.
void ZarnUnit::capture_object_points(std::uint8_t mode) {
    const TmsRegister* r = cpu->m_r;
    auto reg = [r](int i) { return static_cast<std::uint32_t>(r[i].mantissa); };
    auto fr = [r](int i) { return tms_to_double(&r[i]); };
    // RC holds the repeats less one; the sum is 64 bits wide so that 0xFFFFFFFF can't wrap to 0.
    // The limit of 682 points is what fits in 2048 words at three words each.
    const std::uint64_t count = std::uint64_t(reg(tms_reg::RC)) + 1;
    if (count > 682 || reg(tms_reg::IR1) != 2 || point_sub_x.size() < 4096 ||
        point_sub_y.size() < 4096)
        return;
    const std::uint32_t ar0 = reg(tms_reg::AR0), ar1 = reg(tms_reg::AR1), ar3 = reg(tms_reg::AR3);
    const std::int32_t limit = static_cast<std::int32_t>(ram_word(0x111A8));
    // The reciprocal of a view depth from the game's table, its index clamped by the mode.
    auto reciprocal = [&](double zv, bool low_clamp, bool high_clamp) {
        // ar0 addresses the entry for depth 0 and negative depths lie below it: -2.5 floors to -3
        // and reads ar0 - 3. The step through a signed 64-bit integer makes that wrap well
        // defined, and the callers' 1e9 bound keeps the value in its range.
        double k = std::floor(zv);
        if (low_clamp) k = std::max(k, -4096.0);
        if (high_clamp && double(limit) < k) k = limit;
        const std::uint32_t at = ar0 + static_cast<std::uint32_t>(static_cast<std::int64_t>(k));
        return game_tms_float(at);
    };

    // The picture interpolation records the object as the game holds it, before the capture.
    const bool record = pictures.options.interpolate && pictures.options.interp3d;
    PictureObject object;
    if (record) {
        object.object_address = ar1;
        object.second_address = ar0;
        object.point_count = static_cast<std::uint32_t>(count);
        object.flags = mode == 8 || mode == 4 ? mode : static_cast<std::uint8_t>(mode & 3);
        object.game_word = limit;
        capture_points.assign(3 * count, 0.0f);
        capture_slots.assign(count, -1);
    }
    // Coordinates stay in object space; the slot ties the recorded point to its place in the
    // capture arrays, with -1 for none.
    auto keep_point = [&](std::uint32_t j, double x, double y, double z, std::int32_t slot) {
        capture_points[3 * j] = to_float(x);
        capture_points[3 * j + 1] = to_float(y);
        capture_points[3 * j + 2] = to_float(z);
        capture_slots[j] = slot;
    };

    if (mode == 8) {
        // Three rows of four words, each a rotation row followed by its translation.
        double m[12];
        const std::uint32_t matrix = ram_word(0x1120C);
        for (std::uint32_t i = 0; i < 12; ++i) m[i] = game_tms_float(matrix + i);
        const double cx = polygon_rules::tms_float(ram_word(0x11230));
        const double dy = fr(tms_reg::R7);
        const std::uint32_t out = ram_word(0x11201);
        if (record) {
            for (int row = 0; row < 3; ++row) {
                for (int c = 0; c < 3; ++c) object.rotation[3 * row + c] = m[4 * row + c];
                object.position[row] = m[4 * row + 3];
            }
            object.x_centre = cx;
            object.y_shift = dy;
            for (std::uint32_t j = 0; j < count; ++j) {
                const std::uint32_t b = read_word(ar3 + j);
                // An offset out of range still takes an entry, so index j keeps matching the
                // game's list.
                if (b > 2047) {
                    keep_point(j, 0, 0, 0, -1);
                    continue;
                }
                keep_point(j, game_tms_float(ar1 + b), game_tms_float(ar1 + b + 1),
                           game_tms_float(ar1 + b + 2), point_slot(out + b));
            }
            interp_record_object(object, capture_points.data(), capture_slots.data());
        }
        for (std::uint32_t j = 0; j < count; ++j) {
            const std::uint32_t b = read_word(ar3 + j);
            const std::int32_t slot = point_slot(out + b);
            if (b > 2047 || slot < 0) continue;
            const double x = game_tms_float(ar1 + b), z = game_tms_float(ar1 + b + 2);
            const double y = game_tms_float(ar1 + b + 1) + dy;
            const std::size_t s = std::size_t(slot);
            // Cleared before the depth test, so a rejected point can't keep the place of an
            // earlier object.
            point_sub_x[s] = point_sub_y[s] = kNoDepth;
            const double zv = m[8] * x + m[9] * y + m[10] * z + m[11];
            // Written as a negation so that NaN is rejected too.
            if (!(std::fabs(zv) < 1e9)) continue;
            const double rz = reciprocal(zv, true, true);
            point_sub_x[s] = to_float(rz * (m[0] * x + m[1] * y + m[2] * z + m[3]) + cx);
            // Screen y grows downwards from row 200: a row sum of 60 with a reciprocal of 0.5
            // gives 170.
            point_sub_y[s] = to_float(200 - rz * (m[4] * x + m[5] * y + m[6] * z + m[7]));
        }
        return;
    }

    // In the remaining modes ar3 is the output address, three words a point. The first and last
    // words must map to slots the same distance apart (5 for two points), because the loops below
    // index from s0 without asking point_slot again.
    const std::int32_t s0 = point_slot(ar3);
    if (s0 < 0 ||
        point_slot(ar3 + std::uint32_t(3 * count - 1)) != s0 + 3 * std::int32_t(count - 1) + 2)
        return;
    if (mode == 4) {
        // Flat points need no matrix or depth: with scale 2, x = 10 and an x offset of 100 land at
        // 120.
        const double scale = fr(tms_reg::R7), ox = fr(tms_reg::R4), oy = fr(tms_reg::R5);
        if (record) {
            object.scale = scale;
            object.x_offset = ox;
            object.y_offset = oy;
            for (std::uint32_t j = 0; j < count; ++j)
                keep_point(j, game_tms_float(ar1 + 3 * j), game_tms_float(ar1 + 3 * j + 1), 0,
                           s0 + std::int32_t(3 * j));
            interp_record_object(object, capture_points.data(), capture_slots.data());
        }
        for (std::uint32_t j = 0; j < count; ++j) {
            const std::size_t s = std::size_t(s0) + 3 * j;
            const double x = game_tms_float(ar1 + 3 * j), y = game_tms_float(ar1 + 3 * j + 1);
            point_sub_x[s] = to_float(x * scale + ox);
            point_sub_y[s] = to_float(oy - y * scale);
        }
        return;
    }
    // The matrix address is the integer value of a register of the file (AR0..AR7 in practice).
    const int matrix_reg = mode >> 4;
    // Mode 0x13, for example, takes the matrix from register index 1 and clamps the table index at
    // both ends.
    const std::uint32_t matrix = reg(matrix_reg);
    double m[11];
    // The rows keep their stride of four, but the translation comes from R4 to R6, so the fourth
    // word of a row goes unused and the twelfth isn't read.
    for (std::uint32_t i = 0; i < 11; ++i) m[i] = game_tms_float(matrix + i);
    const double tx = fr(tms_reg::R4), ty = fr(tms_reg::R5), tz = fr(tms_reg::R6),
                 cx = fr(tms_reg::R7);
    if (record) {
        for (int row = 0; row < 3; ++row)
            for (int c = 0; c < 3; ++c) object.rotation[3 * row + c] = m[4 * row + c];
        object.position[0] = tx;
        object.position[1] = ty;
        object.position[2] = tz;
        object.x_centre = cx;
        for (std::uint32_t j = 0; j < count; ++j)
            keep_point(j, game_tms_float(ar1 + 3 * j), game_tms_float(ar1 + 3 * j + 1),
                       game_tms_float(ar1 + 3 * j + 2), s0 + std::int32_t(3 * j));
        interp_record_object(object, capture_points.data(), capture_slots.data());
    }
    for (std::uint32_t j = 0; j < count; ++j) {
        const std::size_t s = std::size_t(s0) + 3 * j;
        const std::uint32_t a = ar1 + 3 * j;
        const double x = game_tms_float(a), y = game_tms_float(a + 1), z = game_tms_float(a + 2);
        point_sub_x[s] = point_sub_y[s] = kNoDepth;
        const double zv = m[8] * x + m[9] * y + m[10] * z + tz;
        if (!(std::fabs(zv) < 1e9)) continue;
        const double rz = reciprocal(zv, (mode & 1) != 0, (mode & 2) != 0);
        point_sub_x[s] = to_float(rz * (m[0] * x + m[1] * y + m[2] * z + tx) + cx);
        point_sub_y[s] = to_float(200 - rz * (m[4] * x + m[5] * y + m[6] * z + ty));
    }
}

// Odd sites return the farthest entry in range; even sites return how far the game's own walk may
// go towards it. Sites 0 and 1 step forward through the list, others backward.
std::int32_t ZarnUnit::scenery_window(int site) const {
    const bool count_mode = (site & 1) != 0, forward = site < 2;
    std::int32_t pool = 0;
    // Counts a linked list whose nodes begin with the next address; the cap of 10000 ends the walk
    // if the links form a loop.
    for (std::uint32_t p = ram_word(0x1B754); p != 0 && p < 0x440000 && pool < 10000;
         p = read_word(p))
        ++pool;
    if (count_mode && pool < 150) return 0;

    double cx = polygon_rules::tms_float(ram_word(0x196FF)),
           cy = polygon_rules::tms_float(ram_word(0x19701));
    const std::uint32_t cam = ram_word(0x19803);
    // The upper bound keeps cam + 13 at or below 0x1FFFF.
    if (cam > 0 && cam < 0x1FFF3) {
        cx = polygon_rules::tms_float(read_word(cam + 11));
        cy = polygon_rules::tms_float(read_word(cam + 13));
    }
    const double radius = std::sqrt(double(ram_word(count_mode ? 0x11207 : 0x11209))) * 32 * 1.15;
    const double radius_sq = radius * radius;

    auto end_mark = [&](std::uint32_t entry) {
        const std::uint32_t w = read_word(entry);
        return forward ? (w & 0x80000000u) != 0 : (w & 1u) != 0;
    };
    const std::uint32_t step = forward ? 4u : std::uint32_t(-4);
    std::int32_t result = 0;
    std::uint32_t e = ram_word(0x1B4B5);
    for (std::int32_t i = 1; i <= 48; ++i, e += step) {
        if (end_mark(e)) break;
        std::uint32_t g = read_word(e + 3);
        std::uint32_t n = read_word(g);
        // Going backward, the second group counts: a first group of 2 pieces is skipped by 9
        // words, its count and four per piece.
        if (!forward) {
            if (n > 4) break;
            g += 1 + 4 * n;
            n = read_word(g);
        }
        if (n > 4) break;
        double best = 1e300;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t piece = g + 1 + 4 * k;
            best = std::min(best,
                            segment_distance_sq(cx, cy, polygon_rules::tms_float(read_word(piece)),
                                                polygon_rules::tms_float(read_word(piece + 1)),
                                                polygon_rules::tms_float(read_word(piece + 2)),
                                                polygon_rules::tms_float(read_word(piece + 3))));
        }
        // Keeps the last entry in range, so a distant one in between doesn't end the window. An
        // entry without pieces stays at 1e300 and never qualifies.
        if (best < radius_sq) result = i;
    }
    if (count_mode) return result;

    std::int64_t i = static_cast<std::int32_t>(ram_word(forward ? 0x1B4B9 : 0x1B4BC));
    std::uint32_t h = ram_word(forward ? 0x1B4B7 : 0x1B4BA);
    // The walk moves one entry a pass; the game's list holds at most 48 of them.
    for (int pass = 0; pass < 48 && i < result; ++pass) {
        if (end_mark(h)) break;
        // Both offsets reach word 3 of the entry about to be entered, the group pointer used
        // above. Its cost leaves the pool before i advances, so 400 less 60 stops the walk without
        // counting that entry.
        const std::uint32_t w = read_word(read_word(forward ? h + 7 : h - 1) + 16);
        if (w > 256) break;
        pool -= std::int32_t(w);
        if (pool < 350) break;
        ++i;
        h += step;
    }
    // A starting count already beyond the window is cut back: 12 with a result of 9 returns 9.
    return static_cast<std::int32_t>(std::min<std::int64_t>(i, result));
}
