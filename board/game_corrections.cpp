// The games' own 2D pictures on the GPU path: the sub-pixel places their integer corners lose
// (the first game's fraction pictures, the second game's sky, the third game's rotated
// pictures), which become the per-polygon offsets gpu_add_quad adds, and the third game's
// backdrop row repeated into the sides of a wide picture.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cmath>

namespace {

double word_float(const ZarnUnit& b, std::uint32_t a) {
    return polygon_rules::tms_float(b.peek(a));
}

}  // namespace

void ZarnUnit::gpu_polygon(const PolygonCommand& cmd) {
    // The program counter tells which of the game's routines wrote this polygon. The offsets must
    // be set before gpu_add_quad, which applies them.
    const std::uint32_t pc = cpu->m_pc;
    const bool sky = is_tundel && video.sky_routine.contains(pc);
    if (sky) {
        if (textures.export_enabled) export_sky_series(cmd);
        if (subpixel) place_sky_fraction(cmd);
    }
    if (subpixel) {
        if (!is_tundel && !is_krayle && pc >= brava_fraction_routine[0] &&
            pc < brava_fraction_routine[1])
            place_brava_fraction(cmd);
        if (is_krayle && krayle_rotated_range[1] > krayle_rotated_range[0])
            place_rotated_picture(cmd);
    }
    if (sky && hud_margin != 0 && in_race()) {
        widen_sky(cmd);
        return;
    }
    // A quad that does not go through widen_sky ends the current series of sky tiles.
    sky_tile_count = 0;
    gpu_add_quad(cmd);
    if (is_krayle) extend_backdrop_row(cmd);
}

void ZarnUnit::place_brava_fraction(const PolygonCommand& cmd) {
    // Cleared first, so each early return below leaves the polygon at its integer corners.
    video.poly_offset = {};
    video.corner_offsets = {};
    const std::uint32_t ar6 = static_cast<std::uint32_t>(cpu->m_r[tms_reg::AR6].mantissa);
    // Where each corner's x lies relative to AR6, in the command's corner order; y is in the next
    // word.
    constexpr std::int32_t kOffsets[4] = {-6, -3, 3, 0};
    double x[4], y[4];
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t a = ar6 + static_cast<std::uint32_t>(kOffsets[i]);
        x[i] = word_float(*this, a);
        y[i] = word_float(*this, a + 1);
        // Written as a negated test so that a value that is not a number is rejected too.
        if (!(std::fabs(x[i]) < 30000 && std::fabs(y[i]) < 30000)) return;
    }
    // Finds the edge along which the texture's u changes: corner 0 to 3 if corners 0 and 1 share
    // the same u, else 0 to 1. The sign turns it towards rising u, and fraction_x is then applied
    // along that direction.
    const bool same = cmd.u(0) == cmd.u(1);
    const double s = (same ? cmd.u(0) < cmd.u(3) : cmd.u(0) < cmd.u(1)) ? 1.0 : -1.0;
    const int j = same ? 3 : 1;
    const double gx = (x[j] - x[0]) * s, gy = (y[j] - y[0]) * s;
    const double len = std::hypot(gx, gy);
    if (len < 8) return;
    const double fx = fraction_x * gx / len, fy = fraction_x * gy / len;
    bool all = true;
    // The floats are trusted only if they round down to the command's corners. y is not compared
    // for corners at 400 or below on the screen.
    for (int k = 0; k < 4 && all; ++k)
        all = std::floor(x[k]) == cmd.x(k) && (cmd.y(k) >= 400 || std::floor(y[k]) == cmd.y(k));
    if (all) {
        for (int k = 0; k < 4; ++k) {
            // The offset is measured from the pixel's centre: an x of 100.75 on corner 100 gives
            // 0.25 before the shift along u.
            video.corner_offsets[k] = {
                float(x[k] - std::floor(x[k]) - 0.5 + fx),
                cmd.y(k) < 400 ? float(y[k] - std::floor(y[k]) - 0.5 + fy) : 0.0f};
        }
        return;
    }
    // If the corners do not all match, one offset serves the whole polygon, taken from the first
    // corner with y under 400, or from corner 3 if there is none.
    int k = 3;
    for (int c = 0; c < 3; ++c) {
        if (cmd.y(c) < 400) {
            k = c;
            break;
        }
    }
    video.poly_offset = {float(x[k] - std::floor(x[k]) - 0.5 + fx),
                         float(y[k] - std::floor(y[k]) - 0.5 + fy)};
}

void ZarnUnit::place_sky_fraction(const PolygonCommand& cmd) {
    video.poly_offset = {};
    if (fraction_site == -1 || !cmd.textured()) return;
    double sn = 0, cs = 1;
    if (sky_rotation_vars[0] != 0 && sky_rotation_vars[1] != 0) {
        const double c = polygon_rules::tms_float(ram_word(sky_rotation_vars[1]));
        const double s = polygon_rules::tms_float(ram_word(sky_rotation_vars[0]));
        // The pair is used only if it is close to a real sine and cosine; otherwise the sky counts
        // as unrotated.
        if (std::fabs(c) <= 1.01 && std::fabs(s) <= 1.01 && std::fabs(s * s + c * c - 1) <= 0.05) {
            cs = c;
            sn = s;
        }
    }
    double fx = -0.5, fy = -0.5;
    if (sky_points_var != 0) {
        const std::uint32_t a = ram_word(sky_points_var);
        const double px = word_float(*this, a - 8), py = word_float(*this, a - 7);
        const double qx = word_float(*this, a - 4), qy = word_float(*this, a - 3);
        // The stored points must round down to corners 0 and 2 of this command. If not, they
        // belong to something else and the offset stays at -0.5.
        if (std::floor(px) == cmd.x(0) && std::floor(py) == cmd.y(0) &&
            std::floor(qx) == cmd.x(2) && std::floor(qy) == cmd.y(2)) {
            fx = px - std::floor(px) - 0.5;
            fy = py - std::floor(py) - 0.5;
        }
    }
    // The fraction is taken off along the rotated x axis. Unrotated, a point at 100.75 with
    // fraction_x at 0.5 gives 0.25 - 0.5 = -0.25.
    video.poly_offset = {float(fx - fraction_x * cs), float(fy + fraction_x * sn)};
}

void ZarnUnit::place_rotated_picture(const PolygonCommand& cmd) {
    video.corner_offsets = {};
    const std::uint32_t r1 = static_cast<std::uint32_t>(cpu->m_r[tms_reg::R1].mantissa);
    const double cs = krayle_rotation[0], sn = krayle_rotation[1];
    if (!video.is_2d_polygon(cpu->m_pc) || !cmd.textured() || r1 < krayle_rotated_range[0] ||
        r1 >= krayle_rotated_range[1] || !(std::fabs(cs * cs + sn * sn - 1) < 0.02))
        return;
    const double fx = krayle_rotated_fraction[0], fy = krayle_rotated_fraction[1];
    constexpr int kTries[9][2] = {{0, 0}, {1, 0},  {-1, 0}, {0, 1},  {0, -1},
                                  {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
    std::array<BoardVideo::Offset, 4> offsets{};
    for (int k = 0; k < 4; ++k) {
        const double X = cmd.x(k), Y = cmd.y(k);
        const double a = Y + 0.5 - 200, b = X + 0.5 - 256;
        // The unrotated pixel of the corner; the search below checks it.
        const double h = std::round(a * sn + b * cs), l = std::round(a * cs - b * sn);
        bool found = false;
        for (const auto& t : kTries) {
            const double m = h + t[0], o = l + t[1];
            if (std::floor(m * cs - o * sn) + 256 == X && std::floor(m * sn + o * cs) + 200 == Y) {
                offsets[k] = {float((m + fx) * cs - (o + fy) * sn + 256 - (X + 0.5)),
                              float((o + fy) * cs + (m + fx) * sn + 200 - (Y + 0.5))};
                found = true;
                break;
            }
        }
        // One unmatched corner leaves all four offsets at zero, since moving only some of them
        // would bend the picture.
        if (!found) return;
    }
    video.corner_offsets = offsets;
}

void ZarnUnit::extend_backdrop_row(const PolygonCommand& cmd) {
    BackdropRow& row = backdrop_row;
    const polygon_rules::CommandBounds bounds = polygon_rules::command_bounds(cmd);
    const int xmin = bounds.xmin, xmax = bounds.xmax, ymin = bounds.ymin, ymax = bounds.ymax;
    if (!video.is_2d_polygon(cpu->m_pc) || !cmd.textured() || xmax - xmin != 256 ||
        ymax - ymin != 256) {
        // Any polygon that is not a 256 by 256 textured 2D tile ends the row. The period is kept,
        // so the next row can use it from its first tile.
        row.count = 0;
        return;
    }
    if (row.count == 0) {
        row.first_x = xmin;
        row.y = ymin;
    }
    if (ymin == row.y) {
        const std::int32_t n = (xmin - row.first_x) / 256;
        if (n >= 0 && n <= 3) {
            const std::int32_t id =
                std::int32_t(std::uint32_t(cmd.texture()) << 16 | cmd.palette());
            row.ids[std::size_t(n)] = id;
            // The row repeats where a later tile matches the first: with first_x at 0, a match at
            // x 512 gives a period of 512. A fourth tile unlike the other three means 1024.
            if (n > 0 && id == row.ids[0] && row.period != n * 256) {
                row.period = n * 256;
            } else if (n == 3 && id != row.ids[0] && id != row.ids[1] && id != row.ids[2]) {
                row.period = 1024;
            }
        }
    }
    ++row.count;
    if (hud_margin == 0 || !in_race()) return;
    for (const int side : {-1, 1}) {
        for (int k = 1; k <= 2; ++k) {
            const std::int64_t shift = std::int64_t(k) * row.period * side;
            const std::int64_t w = xmin + shift;
            // Skips copies that would cover the row's own 1024 pixels, then those wholly outside
            // the widened picture. With first_x at 0, a period of 1024 and a margin of 100, the
            // tile at 768 gets a copy at -256, which fills the left side.
            if (w + 256 > row.first_x && w < std::int64_t(row.first_x) + 1024) continue;
            if (w + 256 <= -hud_margin || w >= hud_margin + 512) continue;
            PolygonCommand copy = cmd;
            for (int c = 0; c < 4; ++c)
                copy.words[PolygonCommand::kCorners + 2 * c] =
                    static_cast<std::uint16_t>(cmd.words[PolygonCommand::kCorners + 2 * c] + shift);
            gpu_add_quad(copy);
        }
    }
}
