// The GPU path's per-polygon corrections that need the board: the horizontal placement in a
// wide picture and the two cached texel analyses (cut-out windows, checkerboard pictures).

#include "board/polygon_rules.h"
#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>

namespace {

// Bits 8 to 11 decide: 1 or 2 passes, so 0x0123 is accepted and 0x0345 is not.
bool is_car_word(std::uint32_t w) {
    return w != 0xDEADBEEF && ((w & 0xF00) == 0x100 || (w & 0xF00) == 0x200);
}

polygon_rules::TexelBox texel_box(const ZarnUnit& b, const PolygonCommand& cmd) {
    const polygon_rules::CommandBounds c = polygon_rules::command_bounds(cmd);
    return {
        b.texture_ram.data(), b.texture_ram.size(), cmd.texture(), c.umin, c.umax, c.vmin, c.vmax};
}

// Each bound gets eight bits, so keys stay distinct only while the bounds lie in 0 to 255. The
// texture generation is not part of the key: the entry holds it, and a changed texture reuses the
// same slot.
std::uint64_t box_key(const polygon_rules::TexelBox& box) {
    return std::uint64_t(box.texture) << 32 | std::uint64_t(box.vmax) << 24 |
           std::uint64_t(box.vmin) << 16 | std::uint64_t(box.umax) << 8 | std::uint64_t(box.umin);
}

}  // namespace

bool ZarnUnit::race_hud_shown() const {
    if (is_krayle) return krayle_race_running();
    if (is_tundel) {
        const std::uint32_t a = tundel_state_word();
        // The mode word sits just before a, so a zero address must leave before a - 1 wraps round.
        if (a == 0) return false;
        const std::uint32_t mode = ram_word(a - 1), flags = ram_word(a);
        return (mode == 4 && (flags & 0xC)) || (mode == 5 && (flags & 0x2));
    }
    const std::uint32_t m = ram_word(0xC8F5) & 0xF;
    return m == 4 || m == 5 || m == 7;
}

void ZarnUnit::place_wide(const PolygonCommand& cmd, GpuQuad& q, bool two_d) {
    polygon_rules::WideInput in;
    in.game = is_krayle   ? polygon_rules::Game::krayle
              : is_tundel ? polygon_rules::Game::tundel
                          : polygon_rules::Game::brava;
    in.hud_margin = hud_margin;
    in.hud_spread = hud_spread;
    in.two_d = two_d;
    in.untextured_or_flat = !cmd.textured() || cmd.flat();
    in.hud_text_active = hud_text_active != 0;
    in.hud_text_shift = hud_text_shift;
    in.frame = frame_count;
    const polygon_rules::CommandBounds c = polygon_rules::command_bounds(cmd);
    in.xmin = c.xmin;
    in.xmax = c.xmax;
    in.ymin = c.ymin;
    in.ymax = c.ymax;
    // The game's RAM is read only for a 2D item with spreading on, the one case in which the rules
    // use the answer.
    in.race_hud = two_d && hud_spread > 0 && race_hud_shown();
    const polygon_rules::WidePlacement w = polygon_rules::wide_placement(in, hud_row_memo);
    // For a stretched backdrop the left corners are pinned to the first pixel's centre and the
    // others move by both margins: with a margin of 64, a corner at 511.5 goes to 639.5.
    for (int k = 0; k < 4; ++k) {
        if (!w.stretch)
            q.p[k].x += w.shift;
        else if (cmd.x(k) <= 0)
            q.p[k].x = 0.5f;
        else
            q.p[k].x += 2.0f * static_cast<float>(hud_margin);
    }
}

bool ZarnUnit::cutout_clip(const PolygonCommand& cmd, std::uint32_t* first, std::uint32_t* last) {
    if ((cmd.flags() & 0x2F00) != 0x900) return false;
    if (!is_car_word(read_word(static_cast<std::uint32_t>(cpu->m_r[tms_reg::AR0].mantissa) + 15)))
        return false;
    const polygon_rules::TexelBox box = texel_box(*this, cmd);
    const int du = box.umax - box.umin, dv = box.vmax - box.vmin;
    // Both sides must span 4 to 96 texels, as du and dv are one less than the count.
    if (!(du > 2 && du <= 95 && dv > 2 && dv <= 95 && box.texture < 0x4000)) return false;
    CutoutEntry& e = cutout_cache[box_key(box)];
    // A search that finds nothing is stored too, with valid 0, so the box is not searched again
    // until the texture generation changes. The outputs are then 0, while the early returns above
    // leave them untouched; they mean something only on true.
    if (e.generation != texture_generation) {
        e = {texture_generation, 0, 0, 0};
        std::uint32_t f = 0, l = 0;
        if (polygon_rules::find_cutout_window(box, &f, &l)) e = {texture_generation, f, l, 1};
    }
    *first = e.first;
    *last = e.last;
    return e.valid != 0;
}

std::uint32_t ZarnUnit::board_picture(const PolygonCommand& cmd) {
    const polygon_rules::TexelBox box = texel_box(*this, cmd);
    if (!(box.umax - box.umin + 1 > 5 && box.vmax - box.vmin + 1 > 5)) return 0;
    BoardPictureEntry& e = board_cache[box_key(box)];
    if (e.generation != texture_generation)
        e = {texture_generation, polygon_rules::find_checkerboard(box)};
    return e.result;
}
