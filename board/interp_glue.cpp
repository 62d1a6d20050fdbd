// The board's side of the picture interpolation: the view it reads, the picture starts and
// flips of the page-control word, and the source of every quad the GPU path adds.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <array>

namespace {

/// The polygon command a quad was made of, as far as the texture store reads it: its words and
/// texture coordinates, corners 0.
PolygonCommand texture_command(const GpuQuad& q) {
    PolygonCommand cmd;
    cmd.words[PolygonCommand::kFlags] = static_cast<std::uint16_t>(q.flags);
    cmd.words[PolygonCommand::kPalette] = static_cast<std::uint16_t>(q.palette);
    cmd.words[PolygonCommand::kTexture] = static_cast<std::uint16_t>(q.texture);
    for (int k = 0; k < 4; ++k)
        cmd.set_uv(k, static_cast<int>(q.t[k].x - 0.5f), static_cast<int>(q.t[k].y - 0.5f));
    return cmd;
}

}  // namespace

void ZarnUnit::connect_interp_view() {
    InterpView& v = pictures.view;
    v.backend = backend;
    v.palette = &palette_rgb;
    v.texture = &texture_ram;
    v.quads_3d = &quads_3d;
    v.quads_shadow = &quads_shadow;
    v.quads_car = &quads_car;
    v.runs = &quad_runs;
    v.object_depths = &object_depths;
    v.ordinary_runs = &drawn_ranges;
    v.scene_depth = &scene_depth;
    v.is_krayle = &is_krayle;
    v.hud_margin = &hud_margin;
    v.visible_height = &visible_height;
    v.frame_count = &frame_count;
    v.read_word = [this](std::uint32_t address) { return read_word(address); };
    v.draw_distance_units = [this] { return draw_distance_units(); };
    // A twin's texture store neither exports nor holds the pack.
    v.textures_again = [this] { return tween.twin.board != nullptr && textures.active(); };
    v.look_up_texture = [this](GpuQuad& q) {
        const PolygonCommand cmd = texture_command(q);
        const std::uint32_t kept = q.texture & 0x03FF0000;  // the checkerboard picture's bits
        q.edge = 0;
        q.texture &= 0xFFFF;
        textures.on_quad(cmd, texture_ram.data(), palette_rgb.data(), texture_generation, &q);
        q.texture |= kept;
    };
    // At the flip the CPU is inside its own write: a second run on this thread would run it
    // inside that instruction, so only the twin's picture is taken there. Without a twin the
    // flip's in-between waits until the frame driver has the CPU back (frame.cpp).
    pictures.tween_hook = [this](int bank, float x) {
        if (pictures.at_flip && !tween.twin.board) return false;
        return tween_picture(bank, x);
    };
    pictures.flip_must_wait = [this] {
        return !tween.twin.board && !is_twin && pictures.options.tween && draw_routine_entry >= 0;
    };
    // A point without its object (the interpolated points of a loop run) has no table to be
    // projected by: it fails, and its quad moves by its match.
    pictures.project_hook = [this](const PictureObject* o, const float p[3], float* sx, float* sy,
                                   float* z) {
        return o && ::project_object_point(game_memory(), *o, p, sx, sy, z);
    };
}

void ZarnUnit::interp_begin_picture(int bank) {
    pictures.begin_picture(bank);
}

void ZarnUnit::interp_end_picture(int a) {
    upload_changes();
    pictures.end_picture(a, frame_count, scanline, visible_height);
}

void ZarnUnit::polygon_source(PolygonSource& out, const PolygonCommand& cmd, bool no_source) {
    PolygonContext c;
    c.pc = cpu->m_pc;
    c.ar0 = cpu->m_r[tms_reg::AR0].mantissa;
    c.ar1 = cpu->m_r[tms_reg::AR1].mantissa;
    c.krayle = is_krayle != 0;
    if (!no_source) c.word_at_sp = read_word(cpu->m_r[tms_reg::SP].mantissa);
    polygon_identity(out, cmd.words.data(), c, no_source);
    if (no_source) return;
    float depths[4];
    if (quad_z(cmd, nullptr, depths))
        for (int k = 0; k < 4; ++k) out.depth[k] = depths[k];
    const bool on_chip = (out.id & 2) != 0;
    const bool snapshot_open =
        pictures.options.tween && std::any_of(pictures.snapshots.begin(), pictures.snapshots.end(),
                                              [](const TweenSnapshot& s) { return s.open != 0; });
    if (!pictures.options.interp3d || on_chip || second_run_active || snapshot_open) return;
    if (is_krayle) {
        // The game took the corners from its points at AR3, AR4, AR5 and AR6.
        const std::array<std::uint32_t, 4> at = {std::uint32_t(cpu->m_r[tms_reg::AR3].mantissa),
                                                 std::uint32_t(cpu->m_r[tms_reg::AR4].mantissa),
                                                 std::uint32_t(cpu->m_r[tms_reg::AR5].mantissa),
                                                 std::uint32_t(cpu->m_r[tms_reg::AR6].mantissa)};
        const KraylePointTables tables{&pictures.point_object, &pictures.point_index, &point_sub_x,
                                       &point_sub_y};
        identify_krayle_points(cmd.words.data(), at, game_memory(), tables, &out.object_index,
                               out.point);
        return;
    }
    PointRegisters regs;
    regs.base = std::uint32_t(cpu->m_r[tms_reg::IR0].mantissa);
    // The game names corner c's point by IR0 plus AR4, AR5, AR2, AR3.
    constexpr int kOffsetRegister[4] = {tms_reg::AR4, tms_reg::AR5, tms_reg::AR2, tms_reg::AR3};
    for (int k = 0; k < 4; ++k)
        regs.offsets[std::size_t(k)] = std::uint32_t(cpu->m_r[kOffsetRegister[k]].mantissa);
    PictureRecord& record = pictures.records[std::size_t(pictures.recording_bank & 1)];
    identify_loop_points(cmd.words.data(), regs, game_memory(), recent_loop_runs, record,
                         pictures.recording_bank, &out.object_index, out.point);
}
