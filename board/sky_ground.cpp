// The second game's sky and ground in a wide picture: the sky band stretched, sky pictures
// added on both sides (continuing the game's series), and the area below each sky picture
// filled with the sky's bottom colour and, when the game's ground colour is known, a tiled
// ground pattern. The ground colour is a running sample of the game's ground polygons that
// the frame driver settles once a frame.

#include "board/zarn_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Samples candidate ground polygons through a frame and adds the extra sky and ground quads of the
// wide picture. sample_ground keeps the heaviest candidate in ground_candidate; settle_ground may
// promote it to ground and then clears it, so it has to run after the frame's samples. widen_sky
// collects textured commands in sky_tiles across calls and, on the third, works out the step
// between pictures, continues the row on both sides and calls fill_below_sky for old and new
// pictures alike. fill_below_sky reads ground, so it paints with what an earlier settle_ground
// chose.
struct Rgb {
    std::int32_t r, g, b;
};

Rgb rgb_of(std::uint32_t c) {
    return {std::int32_t(c >> 16 & 0xFF), std::int32_t(c >> 8 & 0xFF), std::int32_t(c & 0xFF)};
}

// Keeps a moved corner inside the 16-bit range, since repeated steps outward could otherwise wrap
// to the opposite side; the cast drops the fraction.
std::int16_t clamp_coord(double v) {
    return static_cast<std::int16_t>(std::clamp(v, -32000.0, 32000.0));
}

}  // namespace

void ZarnUnit::sample_ground(const PolygonCommand& cmd) {
    const auto [xmin, xmax, ymin, ymax, umin, umax, vmin, vmax] =
        polygon_rules::command_bounds(cmd);
    const std::int64_t area = std::int64_t(std::min(400, ymax) - std::max(0, ymin)) *
                              (std::min(700, xmax) - std::max(-190, xmin));
    const double cx = (xmin + xmax) / 2.0;
    // The polygon must lie wholly at or below row 215 with its centre outside 150 to 362. The area
    // test is an early exit: the final weight is at most the area, so such a polygon could not win
    // below.
    if (ymin < 215 || !(cx < 150 || cx > 362) || area <= ground_candidate.weight / 6) return;
    Rgb samples[9];
    std::uint8_t texels[9];
    Rgb sum{0, 0, 0};
    // Nine texels on a 3 by 3 grid, at 1/6, 3/6 and 5/6 of each range: u from 0 to 60 gives 10, 30
    // and 50.
    for (int i = 0; i < 9; ++i) {
        const int u = umin + (umax - umin) * (2 * (i % 3) + 1) / 6;
        const int v = vmin + (vmax - vmin) * (2 * (i / 3) + 1) / 6;
        const std::size_t at =
            ((std::size_t(v & 0xFF) + cmd.texture()) * 256 + std::size_t(u)) & 0x3FFFFF;
        texels[i] = at < texture_ram.size() ? texture_ram[at] : 0;
        samples[i] = rgb_of(palette_rgb[(texels[i] + cmd.palette()) & 0x7FFF]);
        sum.r += samples[i].r;
        sum.g += samples[i].g;
        sum.b += samples[i].b;
    }
    // Picks the sample nearest the mean, comparing 9 * sample with the sum to avoid dividing. A
    // real texel is needed, not an average, because fill_below_sky reuses its index with the
    // palette.
    int best = 0, best_d = 0;
    for (int i = 0; i < 9; ++i) {
        const int d = std::abs(9 * samples[i].r - sum.r) + std::abs(9 * samples[i].g - sum.g) +
                      std::abs(9 * samples[i].b - sum.b);
        if (i == 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    const Rgb c = samples[best];
    // Greyish samples count for a sixth: an area of 6000 weighs 6000 with a channel spread of 40,
    // but 1000 with a spread of 10.
    const int spread = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
    const std::int32_t weight = static_cast<std::int32_t>(spread >= 28 ? area : area / 6);
    if (weight <= ground_candidate.weight) return;
    ground_candidate = {weight, cmd.palette(), texels[best], cmd.texture(), c.r, c.g,
                        c.b,    umin,          umax,         vmin,          vmax};
}

void ZarnUnit::settle_ground() {
    const GroundSample& c = ground_candidate;
    if (c.weight > 3000) {
        const int d =
            std::abs(c.r - ground.r) + std::abs(c.g - ground.g) + std::abs(c.b - ground.b);
        // The first strong candidate is taken at once. Later, 31 strong candidates in a row must
        // each differ by more than 60 before the ground changes; a close one resets the count, a
        // weak one leaves it alone.
        ground_change_count = d > 60 ? ground_change_count + 1 : 0;
        if (!ground_valid || ground_change_count > 30) {
            ground = c;
            ground_valid = 1;
            ground_change_count = 0;
        }
    }
    // Clears the weight too, so the next frame's polygons compete from zero. c refers to this
    // object, so the copy into ground must come first.
    ground_candidate = {};
}

void ZarnUnit::widen_sky(const PolygonCommand& cmd) {
    if (!cmd.textured()) {
        // The band: its longer edge pair moves out past the wide picture's sides.
        sky_tile_count = 0;
        PolygonCommand band = cmd;
        const double ax = cmd.x(1) - cmd.x(0), ay = cmd.y(1) - cmd.y(0);
        const double bx = cmd.x(2) - cmd.x(1), by = cmd.y(2) - cmd.y(1);
        // Corners run round the quad, so edge 0-1 pairs with 3-2 and edge 1-2 with 0-3. Moving
        // along the edge's unit vector keeps a tilted band's slope.
        const bool use_a = std::hypot(ax, ay) >= std::hypot(bx, by);
        const double ex = use_a ? ax : bx, ey = use_a ? ay : by;
        const double len = std::hypot(ex, ey);
        // A shorter band is passed on unchanged; the test also keeps the division below away from
        // a zero length.
        if (len > 400) {
            const double ux = ex / len * (hud_margin + 8), uy = ey / len * (hud_margin + 8);
            const int minus[2] = {use_a ? 0 : 1, use_a ? 3 : 0};
            const int plus[2] = {use_a ? 1 : 2, use_a ? 2 : 3};
            for (int k : minus)
                band.set_corner(k, clamp_coord(cmd.x(k) - ux), clamp_coord(cmd.y(k) - uy));
            for (int k : plus)
                band.set_corner(k, clamp_coord(cmd.x(k) + ux), clamp_coord(cmd.y(k) + uy));
        }
        gpu_add_quad(band);
        return;
    }
    gpu_add_quad(cmd);
    sky_tiles[std::size_t(sky_tile_count)] = cmd;
    // The count returns to zero before the checks below, so a rejected group of three is dropped
    // whole and the next picture starts a new one.
    if (++sky_tile_count < 3) return;
    sky_tile_count = 0;
    const PolygonCommand* tile = sky_tiles.data();
    // The step is taken per corner. The third picture must continue it within 3 pixels: corners at
    // 0, 256 and 513 pass, as 512 was expected.
    int sx[4], sy[4];
    for (int k = 0; k < 4; ++k) {
        sx[k] = tile[1].x(k) - tile[0].x(k);
        sy[k] = tile[1].y(k) - tile[0].y(k);
        if (std::abs(tile[2].x(k) - (tile[1].x(k) + sx[k])) > 3 ||
            std::abs(tile[2].y(k) - (tile[1].y(k) + sy[k])) > 3)
            return;
    }
    if (std::hypot(double(sx[0]), double(sy[0])) < 100) return;
    SkyContext ctx;
    // Two neighbours with the same texture do not follow the series. The non-zero step and count
    // also protect the remainders taken below.
    ctx.known = tile[1].texture() != tile[0].texture() && sky_series.step != 0 &&
                sky_series.count != 0 && sky_series.base_var != 0 &&
                sky_series.base_var < ram.size();
    if (ctx.known) ctx.base = ram_word(sky_series.base_var) & 0xFFFF;
    for (int i = 0; i < 3; ++i) fill_below_sky(ctx, tile[i]);
    const std::int32_t step = std::int32_t(sky_series.step), count = std::int32_t(sky_series.count);
    // side is a direction in tile order, not left or right on screen; the exit test below checks
    // both screen edges, so it holds for either order.
    for (const int side : {-1, 1}) {
        PolygonCommand pic = side < 0 ? tile[0] : tile[2];
        for (int n_new = 0; n_new < 3; ++n_new) {
            int xmin = 0, xmax = 0;
            for (int k = 0; k < 4; ++k) {
                pic.set_corner(k, clamp_coord(double(pic.x(k)) + sx[k] * side),
                               clamp_coord(double(pic.y(k)) + sy[k] * side));
                xmin = k == 0 ? pic.x(k) : std::min(xmin, pic.x(k));
                xmax = k == 0 ? pic.x(k) : std::max(xmax, pic.x(k));
            }
            if (xmax < -hud_margin || xmin > hud_margin + 511) break;
            if (ctx.known) {
                const std::int32_t offset = std::int32_t(pic.texture()) - std::int32_t(ctx.base);
                // A texture that is not an exact member of the series is repeated as it is.
                if (offset >= 0 && offset % step == 0 && offset / step < count) {
                    const std::int32_t n = offset / step;
                    // Wraps round the series in both directions: with 6 pictures, 0 going back
                    // gives (6 + -1) % 6 = 5, and 5 going forward gives 0.
                    pic.words[PolygonCommand::kTexture] = static_cast<std::uint16_t>(
                        ctx.base + std::uint32_t(step * ((count + (n + side) % count) % count)));
                }
            }
            // Must precede gpu_add_quad, so that the new quad is built after any change to its
            // texels.
            if (clean_sky) clean_sky_picture(pic);
            gpu_add_quad(pic);
            fill_below_sky(ctx, pic);
        }
    }
}

// Paints from the picture's bottom edge down to row 400: first one flat quad, then rows of ground
// cells over it. Pictures that are short, tilted or already reach row 399 are left alone.
void ZarnUnit::fill_below_sky(const SkyContext& ctx, const PolygonCommand& cmd) {
    const polygon_rules::CommandBounds bounds = polygon_rules::command_bounds(cmd);
    const int ymin = bounds.ymin, ymax = bounds.ymax;
    if (ymax >= 399 || ymax - ymin < 100) return;
    for (int k = 0; k < 4; ++k)
        if (cmd.y(k) != ymin && cmd.y(k) != ymax) return;
    // Finds the bottom corners with the lowest and highest u; their x positions bound the fill.
    int v = 0, lo = -1, hi = -1;
    for (int k = 0; k < 4; ++k) {
        if (cmd.y(k) != ymax) continue;
        v = cmd.v(k);
        if (lo < 0 || cmd.u(k) < cmd.u(lo)) lo = k;
        if (hi < 0 || cmd.u(k) > cmd.u(hi)) hi = k;
    }
    if (cmd.u(hi) - cmd.u(lo) < 128) return;
    const int xl = cmd.x(lo), xr = cmd.x(hi);

    // The bottom row of every picture of the series (or of this picture): its most typical
    // texel fills the area below.
    std::uint32_t pictures[16];
    int count = 0;
    if (ctx.known) {
        // Using the whole series, up to the array's 16 entries, gives neighbouring pictures the
        // same fill colour, so no step shows between them.
        for (std::uint32_t j = 0; j < sky_series.count && j < 16; ++j)
            pictures[count++] = (ctx.base + j * sky_series.step) & 0xFFFF;
    } else {
        pictures[count++] = cmd.texture();
    }
    std::int64_t sr = 0, sg = 0, sb = 0;
    for (int p = 0; p < count; ++p) {
        const std::size_t row = (std::size_t(pictures[p]) + std::size_t(v)) * 256;
        if (row + 256 > texture_ram.size()) return;
        for (std::size_t u = 0; u < 256; ++u) {
            const Rgb c = rgb_of(palette_rgb[(texture_ram[row + u] + cmd.palette()) & 0x7FFF]);
            sr += c.r;
            sg += c.g;
            sb += c.b;
        }
    }
    // As in sample_ground, the texel nearest the mean wins; scaling by n keeps the comparison in
    // whole numbers.
    const std::int64_t n = 256 * std::int64_t(count);
    std::uint8_t fill = 0;
    std::int64_t best = -1;
    for (int p = 0; p < count; ++p) {
        const std::size_t row = (std::size_t(pictures[p]) + std::size_t(v)) * 256;
        for (std::size_t u = 0; u < 256; ++u) {
            const Rgb c = rgb_of(palette_rgb[(texture_ram[row + u] + cmd.palette()) & 0x7FFF]);
            const std::int64_t d =
                std::llabs(n * c.r - sr) + std::llabs(n * c.g - sg) + std::llabs(n * c.b - sb);
            if (best < 0 || d < best) {
                best = d;
                fill = texture_ram[row + u];
            }
        }
    }
    PolygonCommand flat = cmd;
    flat.words[PolygonCommand::kFlags] = static_cast<std::uint16_t>((cmd.flags() & 0xF000) | fill);
    // A settled ground replaces the sky colour just found. Texel and palette change together,
    // because the index has meaning only in its own palette.
    if (ground_valid) {
        flat.words[PolygonCommand::kFlags] =
            static_cast<std::uint16_t>((cmd.flags() & 0xF000) | ground.texel);
        flat.words[PolygonCommand::kPalette] = ground.palette;
    }
    flat.set_corner(0, xl, ymax);
    flat.set_corner(1, xr, ymax);
    flat.set_corner(2, xr, 400);
    flat.set_corner(3, xl, 400);
    gpu_add_quad(flat);

    if (!ground_valid || ground.umax - ground.umin <= 23 || ground.vmax - ground.vmin <= 23) return;
    // Stays raised for the cells' gpu_add_quad calls; an early return added inside the loop would
    // leave it set.
    ground_drawing = 1;
    double top = ymax, h = 5;
    // Rows grow by half each time, like ground coming nearer: 5, 7.5, 11.25. From ymax 200 seven
    // rows end near 361; the eighth would pass 400, so the flat fill shows there.
    for (int j = 0; j < 16 && top + h < 400; ++j) {
        const int w = std::max(8, int(3 * h));
        // The extra pixel overlaps the next row, so cutting off fractions leaves no gap.
        const int bottom = std::min(int(top + h) + 1, 400);
        // Cells sit on a grid counted from x = 0, so fills with the same ymax line up. floor is
        // needed for negative x: -100 with width 15 starts at -105, where plain division would
        // start at -90.
        for (int x = w * int(std::floor(double(xl) / w)); x < xr; x += w) {
            PolygonCommand cell;
            cell.page = cmd.page;
            cell.words[PolygonCommand::kFlags] = 0x100;
            cell.words[PolygonCommand::kPalette] = ground.palette;
            cell.words[PolygonCommand::kTexture] = ground.texture;
            cell.set_corner(0, x, int(top));
            cell.set_corner(1, x + w, int(top));
            cell.set_corner(2, x + w, bottom);
            cell.set_corner(3, x, bottom);
            // Every other cell and row is mirrored, so neighbouring cells meet on the same texels
            // and the pattern shows no hard edges.
            const bool even_cell = (int(std::floor(double(x) / w)) & 1) == 0;
            const bool even_row = (j & 1) == 0;
            const int ul = even_cell ? ground.umin : ground.umax;
            const int ur = even_cell ? ground.umax : ground.umin;
            const int vt = even_row ? ground.vmin : ground.vmax;
            const int vb = even_row ? ground.vmax : ground.vmin;
            cell.set_uv(0, ul, vt);
            cell.set_uv(1, ur, vt);
            cell.set_uv(2, ur, vb);
            cell.set_uv(3, ul, vb);
            gpu_add_quad(cell);
        }
        top += h;
        h *= 1.5;
    }
    ground_drawing = 0;
}
