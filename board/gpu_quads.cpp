// The GPU polygon path: each polygon command becomes a GpuQuad in one of three lists, runs keep
// the drawing order, and the flush hands them to the video back end together with what changed
// in the memories the back end copies.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"
#include "video/video_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Low end of an empty dirty range, paired with a high end of -1. Whether a range holds anything is
// judged by its high end alone; this value only keeps the low end above every real index.
constexpr std::int32_t kClean = 0x7FFFFFFF;
// Counted over the three quad lists together after each added quad, so a picture with very many
// polygons is drawn in several flushes.
constexpr std::size_t kFlushThreshold = 16384;

// Adds the milliseconds from its construction to the end of the scope to *total, on an early
// return too. The double must outlive the timer.
class ScopeTimer {
public:
    explicit ScopeTimer(double* total) : total_(total), start_(platform::clock_ms()) {}
    ~ScopeTimer() { *total_ += platform::clock_ms() - start_; }

private:
    double* total_;
    double start_;
};

// Only bits 8 to 11 of the word decide: 0x0123 and 0x5200 count as cars, 0x0300 does not.
bool is_car_object(std::uint32_t w) {
    return w != 0xDEADBEEF && ((w & 0xF00) == 0x100 || (w & 0xF00) == 0x200);
}

}  // namespace

// The option is a percentage of the game's own distance: 150 gives 120000 units, or 70944 in the
// third game.
float ZarnUnit::draw_distance_units() const {
    return static_cast<float>(options.draw_distance) * (is_krayle ? 47296.0f : 80000.0f) / 100.0f;
}

// Gives the weight of a polygon at depth zmin in *e and returns false when it is too faint to
// draw. The weight is 1 up to d * (1 - fade_factor) and falls linearly to 0 at d. With d = 120000
// and fade_factor = 0.25 the fade is 30000 long, so depth 90000 gives 1 and 105000 gives 0.5.
bool ZarnUnit::fade_weight(float zmin, float* e) const {
    *e = 1.0f;
    const float d = draw_distance_units();
    // A fade needs a positive fade length: without one (perspective alone, or a draw distance of
    // 100 % or less) every polygon keeps its full weight.
    if (!(distance_fade && fade_factor > 0 && d > 0)) return true;
    double fade;
    if (is_krayle && version == "krayle-1.63") {
        // This version fades by its own camera distance rather than the polygon's depth.
        const double a = tms_word_to_double(read_word(ram_word(0x1120C) + 11));
        const double b = tms_word_to_double(ram_word(0x1B70C));
        // Words outside these ranges give no usable camera distance, so the polygon is kept with
        // *e still at 1 instead of vanishing.
        if (!(a > 0 && a < 10000000.0 && b >= 0 && b < 1000000.0)) return true;
        fade = (d - (a - b)) / (double(fade_factor) * d);
    } else {
        fade = (double(d) - zmin) / (double(fade_factor) * d);
    }
    *e = static_cast<float>(std::clamp(fade, 0.0, 1.0));
    // Below 4 % the caller drops the polygon altogether, so *e matters only when this returns
    // true.
    return *e >= 0.04f;
}

// Switches to another back end, or to none when b is null. Quads collected so far are dropped
// undrawn, and for a new back end every copied memory is marked as changed in full, so the next
// upload_changes fills it from nothing.
void ZarnUnit::attach_backend(IVideoBackend* b) {
    backend = b;
    pictures.view.backend = b;
    pictures.clear_sources();
    quads_3d.clear();
    quads_shadow.clear();
    quads_car.clear();
    quad_runs.clear();
    if (quads_3d.capacity() < 4096) quads_3d.reserve(4096);
    // The pending quads index quads_3d.
    pending_quads.clear();
    pending_corners.clear();
    known_points.clear();
    update_video_seams();
    if (!b) return;
    // Both ends of a dirty range are inclusive, so these cover 32768 palette entries and 16384
    // texture rows.
    dirty_palette_min = 0;
    dirty_palette_max = 32767;
    dirty_texture_min = 0;
    dirty_texture_max = 16383;
    replacement_pending = textures.pack.layers > 0 ? 1 : 0;
    dirty_vram_min = {0, 0};
    dirty_vram_max = {511, 511};
    // Bit 15 marks an overlay word as new. Setting it on every word makes the first overlay
    // drawing see the whole picture as new; upload_changes takes the bit off again once the rows
    // are drawn.
    for (std::size_t i = 0; i < overlay_vram.size() && i < vram.size(); ++i)
        overlay_vram[i] = static_cast<std::uint16_t>(vram[i] | 0x8000);
}

// Turns one polygon command into a GpuQuad and appends it to one of the three lists, extending or
// opening a run. It reads the program counter, AR0 and SP as they stand, so it has to run while
// the CPU is still at the code that sent the polygon. Nothing is appended for scene shadows in
// shadow mode 2 or for polygons that fade_weight rejects.
void ZarnUnit::gpu_add_quad(const PolygonCommand& cmd) {
    const std::uint32_t pc = cpu->m_pc;
    const std::uint16_t flags = cmd.flags();
    const bool shadow = (flags & PolygonCommand::kShadow) != 0;

    // Shadows.
    const bool two_d = video.is_2d_polygon(pc);
    const bool scene_shadow = shadow && !two_d;
    if (scene_shadow && shadow_mode == 2) return;
    // Modern shadows go to their own list and skip depth recovery, car grouping and fading. A 2D
    // shadow qualifies only without a texture; a textured one stays an ordinary picture.
    const bool modern = shadow_mode == 1 && (scene_shadow || (two_d && shadow && !cmd.textured()));

    // Page.
    if (!quad_runs.empty() && cmd.page != last_page) flush_quads();
    // The lists hold quads of a single page, and flush_quads draws to last_page. The flush for the
    // old page must therefore come before this assignment.
    last_page = cmd.page;

    // The quad at pixel centres.
    GpuQuad q{};
    auto pixel_centres = [&] {
        for (int k = 0; k < 4; ++k)
            q.p[k] = {static_cast<float>(cmd.x(k)) + 0.5f, static_cast<float>(cmd.y(k)) + 0.5f};
    };
    pixel_centres();
    for (int k = 0; k < 4; ++k)
        q.t[k] = {static_cast<float>(cmd.u(k)) + 0.5f, static_cast<float>(cmd.v(k)) + 0.5f};

    // Exact corners. The depth recovery answers once per polygon and every later step that
    // needs the corners' depths takes that answer. Exact corners go straight into the quad; a
    // recovery that fails midway puts the pixel centres back.
    bool asked = false, found = false;
    float depths[4];
    // Asks quad_z for depths only, without touching the corners, and at most once: a failed answer
    // is remembered as well. `depths` is valid only after this has returned true.
    auto recovered = [&] {
        if (!asked) {
            asked = true;
            found = quad_z(cmd, nullptr, depths);
        }
        return found;
    };
    bool exact = false;
    if (subpixel && !two_d && !modern) {
        asked = true;
        found = exact = quad_z(cmd, q.p, depths);
        if (!exact) pixel_centres();
        if (subpixel_log) {
            SubpixelStats& st = subpixel_stats;
            ++st.scene;
            if (exact) {
                ++st.found;
                // Counts corners, not polygons: up to four for each polygon found.
                for (int k = 0; k < 4; ++k) {
                    if (q.p[k].x != static_cast<float>(cmd.x(k)) + 0.5f ||
                        q.p[k].y != static_cast<float>(cmd.y(k)) + 0.5f)
                        ++st.moved;
                }
            } else {
                // A polygon that was not found is taken for a backdrop if it is an upright
                // rectangle: each corner must share its x and its y with corner 0 or corner 2, and
                // these two must differ in both. Backdrops are taken out of the percentages below.
                const int x0 = cmd.x(0), x2 = cmd.x(2), y0 = cmd.y(0), y2 = cmd.y(2);
                bool rect = x0 != x2 && y0 != y2;
                for (int k = 0; k < 4 && rect; ++k) {
                    rect = (cmd.x(k) == x0 || cmd.x(k) == x2) && (cmd.y(k) == y0 || cmd.y(k) == y2);
                }
                if (rect) ++st.backdrops;
            }
            // One report at most every 300 frames; the counters then start again from zero, with
            // only the frame number kept.
            if (frame_count >= st.last_frame + 300) {
                const std::uint64_t scene = st.scene - st.backdrops;
                const double found_pc = scene ? double(st.found) * 100.0 / double(scene) : 0.0;
                // 25 is 100 % divided by the four corners: 600 moved corners in 200 polygons give
                // 75 %.
                const double moved_pc = scene ? double(st.moved) * 25.0 / double(scene) : 0.0;
                std::fprintf(stderr,
                             "SUBPIXEL f%llu: 3D-scene polygons %llu, found in the game's points "
                             "%llu (%.2f %%), corners at their exact place %.2f %% of all; "
                             "backdrop rectangles %llu%c",
                             static_cast<unsigned long long>(frame_count),
                             static_cast<unsigned long long>(scene),
                             static_cast<unsigned long long>(st.found), found_pc, moved_pc,
                             static_cast<unsigned long long>(st.backdrops), '\n');
                st = SubpixelStats{};
                st.last_frame = frame_count;
            }
        }
    }

    // The fill rule's nudges, on the command's integer corners.
    if (!exact) {
        // Exact corners skip this, because the nudges are worked out from the integer corners,
        // which they have left.
        float dx[4], dy[4];
        fill_rule_nudge(cmd, dx, dy);
        for (int k = 0; k < 4; ++k) {
            q.p[k].x += dx[k];
            q.p[k].y += dy[k];
        }
    }

    // Wide picture.
    if (hud_margin != 0) place_wide(cmd, q, two_d);

    // Offsets of the game-specific corrections (not on the ground pattern under the sky).
    if (!ground_drawing) {
        const BoardVideo::Offset off = video.poly_offset;
        if (off.dx != 0.0f || off.dy != 0.0f) {
            for (int k = 0; k < 4; ++k) {
                q.p[k].x += off.dx;
                // The test uses the command's own y, not the moved one, so corners at row 400 or
                // below shift sideways only. A polygon that crosses this row is stretched rather
                // than moved.
                if (cmd.y(k) < 400) q.p[k].y += off.dy;
            }
        }
        for (int k = 0; k < 4; ++k) {
            q.p[k].x += video.corner_offsets[k].dx;
            q.p[k].y += video.corner_offsets[k].dy;
        }
    }

    // Words.
    q.flags = flags;
    q.palette = cmd.palette();
    q.texture = cmd.texture();
    q.edge = 0;
    const std::uint32_t mark = (two_d && shadow_mode == 1 && cmd.textured() &&
                                (flags & PolygonCommand::kModeBits) == PolygonCommand::kModeCutout)
                                   ? board_picture(cmd)
                                   : 0;
    if (textures.active() && cmd.textured() && !cmd.flat())
        textures.on_quad(cmd, texture_ram.data(), palette_rgb.data(), texture_generation, &q);
    // Added only after textures.on_quad has had the quad, so the mark is not in the texture word
    // that call receives.
    q.texture |= mark;
    if (clean_cutouts && !modern) {
        std::uint32_t first = 0, last = 0;
        // The window travels in the upper halves of two words, first in flags and last in palette.
        // The lower 16 bits keep their meaning, so whoever reads flags or palette must mask them,
        // as write_carz_lines does.
        if (cutout_clip(cmd, &first, &last)) {
            q.flags |= first << 16;
            q.palette |= last << 16;
        }
    }

    // The second game's ground colour under a wide sky.
    if (is_tundel && hud_margin != 0 && !two_d && !ground_drawing && (flags & 0x2F00) == 0x100 &&
        cmd.texture() < 0x4000)
        sample_ground(cmd);

    // Kind, key and depths.
    int kind = 0;
    // The object a quad belongs to. It splits runs of kinds 2 and 3 only; kinds 0 and 1 leave it
    // at 0.
    std::uint32_t key = 0;
    float g[4] = {0, 0, 0, 0};
    bool have_g = false;
    if (modern) {
        // Kind 1 is a modern shadow, 2 a car quad kept in quads_car, 3 a quad of an object's group
        // inside quads_3d, and 0 everything else, also in quads_3d.
        kind = 1;
    } else {
        bool car = false;
        if (car_depth && !shadow) {
            const std::uint32_t obj = cpu->m_r[tms_reg::AR0].mantissa;
            // A car polygon whose depths cannot be recovered fails here and ends up as an ordinary
            // quad of kind 0.
            if (is_car_object(read_word(obj + 15)) && recovered()) {
                // For kind 2 zp holds the plain corner depths, not the weights the other quads get
                // below.
                std::copy(depths, depths + 4, q.zp);
                kind = 2;
                key = obj;
                car = true;
            }
        }
        // Quads already taken as car quads are left out: writing weights into zp would destroy
        // their depths, and they are never faded.
        if (!car && !two_d && (perspective || distance_fade || scene_depth) && recovered()) {
            std::copy(depths, depths + 4, g);
            have_g = true;
            if (scene_depth) {
                if (is_krayle) {
                    // The third game's groups are told apart by the word at the stack pointer
                    // rather than by an object in AR0; a word outside the range leaves the quad
                    // ungrouped.
                    const std::uint32_t w = read_word(cpu->m_r[tms_reg::SP].mantissa);
                    if (w >= 0x10039 && w <= 0x101FF) {
                        kind = 3;
                        key = w;
                    }
                } else if (!shadow) {
                    const std::uint32_t obj = cpu->m_r[tms_reg::AR0].mantissa;
                    if (is_car_object(read_word(obj + 15))) {
                        kind = 3;
                        key = obj;
                    }
                }
            }
            if (perspective || distance_fade) {
                const float zmin = *std::min_element(g, g + 4);
                float e = 0.0f;
                // Leaving here is harmless to the lists, as neither a quad, a run nor a depth has
                // been added yet.
                if (!fade_weight(zmin, &e)) return;
                // With perspective, zp is proportional to 1/z and the nearest corner gets the full
                // weight: depths 1000, 1000, 2000, 4000 with e = 1 give 1, 1, 0.5, 0.25. The fade
                // scales all four alike, which keeps their ratios. Without perspective each corner
                // just gets e.
                for (int k = 0; k < 4; ++k) q.zp[k] = perspective ? zmin / g[k] * e : e;
            }
        }
    }

    // The third game's strips whose corner depths come later.
    if (is_krayle && perspective && options.point_depth) note_pending(cmd, q, kind, two_d);

    // Run and list.
    std::vector<GpuQuad>& list = kind == 1 ? quads_shadow : (kind == 2 ? quads_car : quads_3d);
    // A run is an unbroken stretch of quads of one kind and, for kinds 2 and 3, one key. Kinds 0,
    // 0, 3(A), 3(A), 3(B), 0 give four runs starting at 0, 2, 4 and 5 of quads_3d, since kinds 0
    // and 3 share that list. Drawing the runs in sequence restores the order of the commands
    // across the lists.
    if (quad_runs.empty() || quad_runs.back().kind != kind ||
        (kind >= 2 && quad_runs.back().extra != key)) {
        quad_runs.push_back({kind, static_cast<std::int32_t>(list.size()), 0, key});
    }
    ++quad_runs.back().count;
    // Taken before the push, so it is the new quad's own index, which the depth arrays below must
    // match.
    const std::size_t index = list.size();
    list.push_back(q);
    if (pictures.options.interpolate) {
        PolygonSource source;
        polygon_source(source, cmd, two_d);
        pictures.add_source(kind, source);
    }

    // Scene depths.
    if (scene_depth) {
        if (kind == 0 || kind == 3) {
            // Keeps quad_depths[i] belonging to quads_3d[i]: quads added while scene_depth was off
            // have no entry, and the resize fills those gaps with zeros.
            quad_depths.resize(index);
            quad_depths.push_back({g[0], g[1], g[2], g[3]});
        } else if (kind == 1) {
            // The same index rule for the shadow arrays: entry i describes quads_shadow[i].
            shadow_objects.resize(index, 0);
            shadow_depths.resize(index, 0.0f);
            if (scene_shadow) {
                const std::uint32_t obj = is_krayle ? read_word(cpu->m_r[tms_reg::SP].mantissa)
                                                    : cpu->m_r[tms_reg::AR0].mantissa;
                shadow_objects.push_back(static_cast<std::int32_t>(obj));
                shadow_depths.push_back(have_g ? *std::min_element(g, g + 4) : 0.0f);
            } else {
                shadow_objects.push_back(0);
                shadow_depths.push_back(0.0f);
            }
        }
    }

    // Flush threshold.
    if (quads_3d.size() + quads_shadow.size() + quads_car.size() >= kFlushThreshold) flush_quads();
}

// Brings the back end's copies of the replacement textures, palette, texture rows and overlay up
// to date and marks each range clean. It must run before quads that use the new contents are
// drawn; flush_quads and latch_page both see to that.
void ZarnUnit::upload_changes() {
    if (!backend) return;
    IVideoBackend& b = *backend;
    TextureStore::ReplacementPack& pack = textures.pack;
    if (replacement_pending) {
        replacement_pending = 0;
        // If the back end refuses the arrays, the whole pack is given up and the game's own
        // textures stay in use.
        if (b.create_replacement_arrays(pack.width, pack.height, pack.layers, true, 256, 1024,
                                        texture_mipmaps ? pack.levels : 1)) {
            for (int i = 0; i < pack.layers; ++i) {
                const std::size_t li = static_cast<std::size_t>(i);
                // A layer without pixel data is still announced, with a null pointer, so layer
                // numbers stay in step with the pack.
                b.upload_replacement_layer(
                    i, li < pack.layer_data.size() ? pack.layer_data[li].data() : nullptr);
                b.upload_reference_layer(
                    i, li < pack.reference_data.size() ? pack.reference_data[li].data() : nullptr);
            }
        } else {
            drop_texture_pack();
        }
        // Emptied on both paths, since the pixels are needed only for this one upload.
        pack.layer_data = {};
        pack.reference_data = {};
    }
    const bool logging = pictures.options.interpolate != 0;
    if (dirty_palette_max >= 0) {
        // Logged while the range is still set; the lines below reset it.
        if (logging) interp_log_upload(false, std::max(dirty_palette_min, 0), dirty_palette_max);
        b.upload_palette(palette_rgb.data(), std::max(dirty_palette_min, 0), dirty_palette_max);
        dirty_palette_min = kClean;
        dirty_palette_max = -1;
    }
    if (dirty_texture_max >= 0) {
        if (logging) interp_log_upload(true, std::max(dirty_texture_min, 0), dirty_texture_max);
        b.upload_texture_rows(texture_ram.data(), std::max(dirty_texture_min, 0),
                              dirty_texture_max);
        dirty_texture_min = kClean;
        dirty_texture_max = -1;
    }
    const std::int32_t c = hud_margin;
    std::int32_t left = c, right = c;
    if (hud_spread > 0 && race_running()) {
        // The side parts of the overlay move outwards during a race while the middle stays at the
        // margin: a margin of 100 with hud_spread 0.5 gives offsets of 50 and 150, and a spread of
        // 1 gives 0 and 200.
        left = static_cast<std::int32_t>(std::lroundf((1 - hud_spread) * static_cast<float>(c)));
        right = static_cast<std::int32_t>(std::lroundf((1 + hud_spread) * static_cast<float>(c)));
    }
    b.set_overlay_offsets(left, c, right);
    for (int page = 0; page < 2; ++page) {
        if (dirty_vram_max[page] < 0) continue;
        // The second game redraws all 512 rows of a page as soon as any row has changed; the
        // others redraw only the changed rows.
        const int first = is_tundel ? 0 : std::max(dirty_vram_min[page], 0);
        const int last = is_tundel ? 511 : std::min(dirty_vram_max[page], 511);
        // Each page takes 0x40000 words, 512 rows of 512.
        std::uint16_t* words = overlay_vram.data() + static_cast<std::size_t>(page) * 0x40000;
        // Must come before the loop below, which strips the bit 15 marks from the same words.
        if (logging) interp_record_overlay(page, words, first, last, left, c, right);
        b.draw_overlay(page, words, first, last);
        for (std::size_t i = static_cast<std::size_t>(first) * 512;
             i < static_cast<std::size_t>(last + 1) * 512; ++i)
            words[i] &= 0x7FFF;
        dirty_vram_min[page] = kClean;
        dirty_vram_max[page] = -1;
    }
}

// Draws all collected runs to last_page and empties the lists. Without runs it does nothing, not
// even an upload. With no back end, the quads stay in the lists unless this is a twin, which
// discards them.
void ZarnUnit::flush_quads() {
    if (quad_runs.empty() || (!backend && !is_twin)) return;
    // Pending quads refer to entries of quads_3d, so their depths have to be filled in before
    // anything is recorded, drawn or cleared.
    fill_pending_depths();
    // Neither case uploads anything, so the dirty ranges stay set for a later real flush.
    if (second_run_active || !backend) {
        // A second run only records its picture.
        if (second_run_active) interp_record_quads(pictures.second_run_record);
    } else {
        ScopeTimer timer(&video_ms);
        quad_count += quads_3d.size();
        upload_changes();
        // Recorded before any drawing: the car groups' drawing rewrites their zp.
        if (pictures.options.interpolate) interp_record_quads(pictures.records[last_page & 1]);
        // Notes that 3D quads went into the page page_control currently selects; latch_page resets
        // it.
        if (!quads_3d.empty() && (page_control & 1) == last_page) drawn_on_display = 1;
        IVideoBackend& b = *backend;
        const int page = last_page;
        b.occlude(page, quads_3d.data(), static_cast<int>(quads_3d.size()));
        if (scene_depth) {
            // Quads added while scene_depth was off may have left the arrays short; from here on
            // each has one entry per quad.
            quad_depths.resize(quads_3d.size());
            shadow_objects.resize(quads_shadow.size(), 0);
            shadow_depths.resize(quads_shadow.size(), 0.0f);
            object_depths.clear();
            drawn_ranges.clear();
            for (const QuadRun& run : quad_runs) {
                if (run.kind < 2) continue;
                // Corners without a positive depth are ignored; a group that has none keeps 1e30
                // and so counts as very far. Every group is entered before the first run is drawn,
                // so object_depths is complete when group_is_far is asked.
                float nearest = 1e30f;
                for (int i = run.first; i < run.first + run.count; ++i) {
                    const float* z = run.kind == 2 ? quads_car[i].zp : quad_depths[i].data();
                    for (int k = 0; k < 4; ++k)
                        if (z[k] > 0 && z[k] < nearest) nearest = z[k];
                }
                object_depths.push_back({run.extra, nearest});
            }
        } else {
            quad_depths.clear();
            shadow_objects.clear();
            shadow_depths.clear();
        }
        cover_grid_reset();
        const int n3d = static_cast<int>(quads_3d.size());
        const std::array<float, 4>* depths = scene_depth ? quad_depths.data() : nullptr;
        for (const QuadRun& run : quad_runs) {
            ++draw_calls;
            switch (run.kind) {
                case 0:
                    b.draw(page, quads_3d.data() + run.first, run.count);
                    // Only ranges of quads_3d are listed, in drawing order; shadow and car runs
                    // index other lists and are left out.
                    if (scene_depth) drawn_ranges.push_back({run.first, run.count});
                    break;
                case 1:
                    if (scene_depth) {
                        visible_shadows.clear();
                        for (int i = run.first; i < run.first + run.count; ++i) {
                            // Each shadow quad is tested on its own against the 3D quads, so a run
                            // may be drawn in part or not at all.
                            if (!pictures.far_quad_covered(
                                    quads_shadow[i], static_cast<std::uint32_t>(shadow_objects[i]),
                                    shadow_depths[i], quads_3d.data(), depths, n3d))
                                visible_shadows.push_back(quads_shadow[i]);
                        }
                        if (!visible_shadows.empty())
                            b.draw_shadows(page, visible_shadows.data(),
                                           static_cast<int>(visible_shadows.size()));
                    } else {
                        b.draw_shadows(page, quads_shadow.data() + run.first, run.count);
                    }
                    break;
                case 3:
                    // The group is drawn from a copy whose zp holds plain depths, while the quads
                    // in quads_3d keep their perspective weights and are passed alongside.
                    // Overwriting them in place would lose those weights.
                    group_scratch.assign(quads_3d.begin() + run.first,
                                         quads_3d.begin() + run.first + run.count);
                    for (int i = 0; i < run.count; ++i) {
                        if (scene_depth) {
                            std::copy(quad_depths[run.first + i].begin(),
                                      quad_depths[run.first + i].end(), group_scratch[i].zp);
                        }
                    }
                    pictures.draw_quad_group(page, quads_3d.data(), depths, n3d,
                                             group_scratch.data(), quads_3d.data() + run.first,
                                             run.count, false, group_is_far(run.extra, run.count),
                                             run.count);
                    // Entered after the call, so a group does not find itself among the ranges
                    // already drawn.
                    drawn_ranges.push_back({run.first, run.count});
                    break;
                default:
                    // Written before the drawing, which rewrites the zp values shown in the log.
                    if (car_depth_log > 0) write_carz_lines(run);
                    pictures.draw_quad_group(page, quads_3d.data(), depths, n3d,
                                             quads_car.data() + run.first, nullptr, run.count, true,
                                             scene_depth && group_is_far(run.extra, run.count), 0);
                    break;
            }
        }
    }
    // The depth and shadow arrays and the runs are tied to the quad lists by index, so all of them
    // have to be emptied together.
    quads_3d.clear();
    quad_depths.clear();
    shadow_objects.clear();
    shadow_depths.clear();
    quads_shadow.clear();
    quads_car.clear();
    quad_runs.clear();
    pictures.clear_sources();
}

// Writes one line per quad of a car run. Subtracting 0.5 turns texel centres back into the
// command's whole coordinates, and the masks hide what was packed into the upper bits of the
// words.
void ZarnUnit::write_carz_lines(const QuadRun& run) const {
    for (int i = 0; i < run.count; ++i) {
        const GpuQuad& q = quads_car[run.first + i];
        std::fprintf(stderr,
                     "CARZ obj %06X q%d flags %04X pal %04X tex %04X uv %.0f,%.0f %.0f,%.0f "
                     "%.0f,%.0f %.0f,%.0f z %.1f %.1f %.1f %.1f xy %.0f,%.0f %.0f,%.0f %.0f,%.0f "
                     "%.0f,%.0f%c",
                     run.extra, i, q.flags & 0xFFFF, q.palette & 0xFFFF, q.texture & 0x3FFF,
                     q.t[0].x - 0.5, q.t[0].y - 0.5, q.t[1].x - 0.5, q.t[1].y - 0.5, q.t[2].x - 0.5,
                     q.t[2].y - 0.5, q.t[3].x - 0.5, q.t[3].y - 0.5, q.zp[0], q.zp[1], q.zp[2],
                     q.zp[3], q.p[0].x, q.p[0].y, q.p[1].x, q.p[1].y, q.p[2].x, q.p[2].y, q.p[3].x,
                     q.p[3].y, '\n');
    }
}

void ZarnUnit::backend_latch(int page, int rows) {
    if (backend) backend->latch(page, rows);
}

void ZarnUnit::backend_clear_margins(int page) {
    if (backend) backend->clear_margins(page);
}

// Finishes the page selected by page_control: remaining quads first, then remaining memory
// changes, then the latch, so the latched picture holds everything sent so far.
void ZarnUnit::latch_page() {
    if (!backend) return;
    fast_boot = 0;
    latched_page = page_control & 1;
    flush_quads();
    // Needed although flush_quads uploads too: with no quads waiting it returns early, and overlay
    // changes alone would miss this latch. After a real flush the ranges are clean and little is
    // left to do.
    upload_changes();
    for (int page = 0; page < 2; ++page) {
        // The counts start again at every latch, so only a page largely rewritten since the last
        // one has its margins cleared.
        if (hud_margin != 0 && vram_writes[page] > 102400) backend->clear_margins(page);
        vram_writes[page] = 0;
    }
    backend->latch(latched_page, visible_height);
    last_latch_flip = flip_count;
    last_latch_page = latched_page;
    present_needed = 1;
    drawn_on_display = 0;
}

// Shows the picture and counts the time in video_ms. It neither flushes nor uploads, so quads
// still waiting are not part of it.
void ZarnUnit::present() {
    if (!backend) return;
    ScopeTimer timer(&video_ms);
    backend->present(visible_width, visible_height);
}
