// Depth recovery: the games' projected points behind a polygon's integer corners, found again
// from the CPU's registers at the polygon trigger, give each corner its depth and, where the
// game kept it, its exact screen position.

#include "board/polygon_rules.h"
#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "interp/routine.h"

#include <algorithm>
#include <cmath>

using polygon_rules::decode_krayle_z;
using polygon_rules::map_depth_first_games;
using polygon_rules::map_depth_krayle;

namespace {

constexpr std::uint32_t kUnmapped = 0xDEADBEEF;

bool in_onchip_block(std::uint32_t a) {
    return a >= 0x809800 && a <= 0x809FFF;
}

}  // namespace

std::int32_t ZarnUnit::point_slot(std::uint32_t address) const {
    return krayle_point_slot(address, ram_word(0x11202));
}

bool ZarnUnit::quad_z(const PolygonCommand& cmd, float* depths) {
    return quad_z(cmd, nullptr, depths);
}

// True means all four depths are set. On false some depths and positions may already be written,
// so the caller must drop both.
bool ZarnUnit::quad_z(const PolygonCommand& cmd, GpuQuad::Point* positions, float* depths) {
    const TmsRegister* r = cpu->m_r;
    auto reg = [r](int i) { return static_cast<std::uint32_t>(r[i].mantissa); };
    int X[4], Y[4];
    for (int k = 0; k < 4; ++k) {
        X[k] = cmd.x(k);
        Y[k] = cmd.y(k);
    }
    auto pixel_centres = [&] {
        if (positions) {
            for (int k = 0; k < 4; ++k)
                positions[k] = {static_cast<float>(X[k]) + 0.5f, static_cast<float>(Y[k]) + 0.5f};
        }
    };

    if (is_krayle) {
        // The pixel centres go in first because the call replaces only those positions for which
        // it finds a fitting sub-pixel point.
        pixel_centres();
        return quad_z_krayle(X, Y, positions, depths);
    }

    const std::uint32_t ar0 = reg(tms_reg::AR0), ir0 = reg(tms_reg::IR0);
    if (!in_onchip_block(ar0)) {
        // The object lies in RAM; its projected points form a list at IR0.
        const std::uint32_t offsets[4] = {reg(tms_reg::AR4), reg(tms_reg::AR5), reg(tms_reg::AR2),
                                          reg(tms_reg::AR3)};
        double px[4], py[4], z[4];
        for (int c = 0; c < 4; ++c) {
            if (offsets[c] > 0xC00) return false;
            const std::uint32_t a = ir0 + offsets[c];
            std::uint32_t w[3];
            // Testing the room left after a, not a + 2, avoids wrap-around near the top of the
            // address range. A triple that crosses the end of RAM goes through read_word instead.
            if (a < ram.size() && ram.size() - a >= 3) {
                w[0] = ram[a];
                w[1] = ram[a + 1];
                w[2] = ram[a + 2];
            } else {
                w[0] = read_word(a);
                w[1] = read_word(a + 1);
                w[2] = read_word(a + 2);
            }
            if (w[0] == kUnmapped || w[1] == kUnmapped || w[2] == kUnmapped) return false;
            px[c] = polygon_rules::tms_float(w[0]);
            py[c] = polygon_rules::tms_float(w[1]);
            if (!map_depth_first_games(polygon_rules::tms_float(w[2]), &z[c])) return false;
        }
        // floor(p) == X is X <= p < X + 1, compared in doubles for values of any size (the
        // corners' doubles are exact).
        double xd[4], yd[4];
        for (int k = 0; k < 4; ++k) {
            xd[k] = X[k];
            yd[k] = Y[k];
        }
        // For corner 100 this accepts 100.0 up to but not 101.0. Below zero, -0.3 belongs to
        // corner -1, as floor gives, and not to 0.
        auto on = [&](int c, int k) {
            return px[c] >= xd[k] && px[c] < xd[k] + 1.0 && py[c] >= yd[k] && py[c] < yd[k] + 1.0;
        };
        // One pixel of slack on either side: corner 100 takes a point from 99.0 up to but not
        // 102.0.
        auto near = [&](int c, int k) {
            return px[c] >= xd[k] - 1.0 && px[c] < xd[k] + 2.0 && py[c] >= yd[k] - 1.0 &&
                   py[c] < yd[k] + 2.0;
        };
        for (int k = 0; k < 4; ++k) {
            // Corner k tries its own point first, then the others in order. The preference matters
            // when two points of different depth fall on the same pixel.
            int m = on(k, k) ? k : -1;
            for (int c = 0; c < 4 && m < 0; ++c)
                if (on(c, k)) m = c;
            // An exact match gives both depth and position. A near match only lends its depth, and
            // the position falls back to the pixel centre, so the corner stays within the pixel of
            // its integer coordinates.
            int from = m;
            for (int c = 0; c < 4 && from < 0; ++c)
                if (near(c, k)) from = c;
            if (from < 0) return false;
            depths[k] = static_cast<float>(z[from]);
            if (positions) {
                positions[k] = m >= 0 ? GpuQuad::Point{float(px[m]), float(py[m])}
                                      : GpuQuad::Point{static_cast<float>(X[k]) + 0.5f,
                                                       static_cast<float>(Y[k]) + 0.5f};
            }
        }
        return true;
    }

    // The points were projected into on-chip memory.
    if (!in_onchip_block(ir0)) return false;
    pixel_centres();
    bool found[4] = {false, false, false, false};
    int left = 4;
    // Only whole triples before the block's end at 0x80A000 are read, at most 256: from 0x809FFE
    // two words remain, which makes none.
    const std::uint32_t triples = std::min<std::uint32_t>(256, (0x80A000 - ir0) / 3);
    for (std::uint32_t i = 0; i < triples && left > 0; ++i) {
        const std::uint32_t a = ir0 + 3 * i;
        const double x = polygon_rules::tms_float(read_word(a));
        const double y = polygon_rules::tms_float(read_word(a + 1));
        if (!(std::fabs(x) < 32768 && std::fabs(y) < 32768)) continue;
        const double ix = std::floor(x), iy = std::floor(y);
        for (int k = 0; k < 4; ++k) {
            if (found[k] || ix != X[k] || iy != Y[k]) continue;
            double z;
            if (map_depth_first_games(polygon_rules::tms_float(read_word(a + 2)), &z)) {
                found[k] = true;
                --left;
                depths[k] = static_cast<float>(z);
                if (positions) positions[k] = {float(x), float(y)};
            }
            // One point serves at most one corner in this pass, even when its depth was refused. A
            // second corner on the same pixel waits for a further point or for the copy below.
            break;
        }
    }
    // A quad with a repeated corner, such as a triangle with corners 2 and 3 both at (80, 40), may
    // have just one point there. The unfilled corner copies its twin's depth and position; without
    // a twin the quad fails.
    for (int k = 0; k < 4; ++k) {
        if (found[k]) continue;
        for (int j = 0; j < 4; ++j) {
            if (j != k && found[j] && X[j] == X[k] && Y[j] == Y[k]) {
                depths[k] = depths[j];
                if (positions) positions[k] = positions[j];
                found[k] = true;
                break;
            }
        }
        if (!found[k]) return false;
    }
    return true;
}

bool ZarnUnit::quad_z_krayle(const int* X, const int* Y, GpuQuad::Point* positions,
                             float* depths) const {
    if (!options.point_depth) return false;
    const TmsRegister* r = cpu->m_r;
    const std::uint32_t a[4] = {
        std::uint32_t(r[tms_reg::AR3].mantissa), std::uint32_t(r[tms_reg::AR4].mantissa),
        std::uint32_t(r[tms_reg::AR5].mantissa), std::uint32_t(r[tms_reg::AR6].mantissa)};
    bool any_ram = false;
    for (std::uint32_t at : a) {
        // The upper bounds leave room for all three words: 0x809FFD + 2 is the on-chip block's
        // last word.
        const bool ram_point = at >= 0x10000 && at <= 0x1FFFC;
        if (!ram_point && !(at >= 0x809800 && at <= 0x809FFD)) return false;
        any_ram = any_ram || ram_point;
    }
    // Points take three words each, so the addresses must differ by multiples of three: 0x10000
    // and 0x10006 agree, 0x10000 and 0x10004 do not. The signed 64-bit difference matters when a
    // later corner has the lower address, as a wrapped 32-bit one would change the remainder.
    if (any_ram) {
        for (int c = 1; c < 4; ++c)
            if ((std::int64_t(a[c]) - std::int64_t(a[0])) % 3 != 0) return false;
    }
    std::int32_t px[4], py[4];
    double z[4];
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t w[3] = {read_word(a[c]), read_word(a[c] + 1), read_word(a[c] + 2)};
        if (w[0] == kUnmapped || w[1] == kUnmapped || w[2] == kUnmapped) return false;
        // Here x and y are whole pixel numbers, so the corners are compared for equality, without
        // floor.
        px[c] = static_cast<std::int32_t>(w[0]);
        py[c] = static_cast<std::int32_t>(w[1]);
        double raw;
        if (!decode_krayle_z(w[2], &raw) || !map_depth_krayle(raw, &z[c])) return false;
    }
    const bool sub = positions && point_sub_x.size() >= 4096 && point_sub_y.size() >= 4096;
    for (int k = 0; k < 4; ++k) {
        int m = -1;
        if (px[k] == X[k] && py[k] == Y[k]) {
            m = k;
        } else {
            for (int c = 0; c < 4 && m < 0; ++c)
                if (px[c] == X[k] && py[c] == Y[k]) m = c;
        }
        if (m < 0) return false;
        depths[k] = static_cast<float>(z[m]);
        if (!sub) continue;
        const std::int32_t slot = point_slot(a[m]);
        if (slot < 0 || std::size_t(slot) >= point_sub_x.size()) continue;
        const double sx = point_sub_x[std::size_t(slot)], sy = point_sub_y[std::size_t(slot)];
        // A stored sub-pixel point counts only if its floor is this very corner: for corner 120,
        // 120.6 is used, while 121.2 leaves the pixel centre in place.
        if (std::floor(sx) == X[k] && std::floor(sy) == Y[k]) positions[k] = {float(sx), float(sy)};
    }
    return true;
}
