/*
 * Builds pairs of synthetic pictures whose in-between positions are known, and loads them into a
 * PictureInterp so its results can be held against that truth. make_scene writes the picture
 * before, then derives the new one from it while pushing the partner and corner tables in step
 * with the quads. corner_at reads those tables to place a corner at any fraction, and
 * truth_prepare reads them to fill the pairing tables without searching for matches. flip_pair
 * loads the two records into banks 0 and 1. truth_prepare needs its bank to hold the scene's new
 * picture, because one index serves both the record's quads and the scene's tables.
 */
#include "tests/kit/interp/interp_scene.h"

#include <cmath>
#include <random>

namespace kit {

namespace {

// How one object moves between the two pictures: a screen offset, a turn in radians about the
// fixed point (250, 200), and a factor on its depth, where 1 leaves the depth alone.
struct Motion {
    float dx, dy, angle, scale_z;
};

GpuQuad make_quad(float cx, float cy, float size, const float z[4], std::uint16_t flags,
                  std::uint16_t texture) {
    GpuQuad q{};
    // Corners run around the square from its low x, low y corner; corner_of and the corner
    // rotation in make_scene count in this cyclic order.
    const float off[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) {
        q.p[k] = {cx + off[k][0] * size, cy + off[k][1] * size};
        // Texture coordinates run from 0.5 to 31.5, the centres of the first and last of 32
        // texels.
        q.t[k] = {off[k][0] * 31 + 0.5f, off[k][1] * 31 + 0.5f};
        q.zp[k] = 0;
    }
    (void)z;
    q.flags = flags;
    q.palette = 0x40;
    q.texture = texture;
    return q;
}

}  // namespace

InterpBoardLists::InterpBoardLists() : palette(0x8000, 0), texture(0x400000, 0) {}

// The view receives addresses of the members, not copies. The vectors may grow or be refilled
// afterwards, but this object must stay in place and outlive the view's use of it.
void InterpBoardLists::connect(PictureInterp& in, IVideoBackend* backend) {
    InterpView& v = in.view;
    v.backend = backend;
    v.palette = &palette;
    v.texture = &texture;
    v.quads_3d = &quads_3d;
    v.quads_shadow = &quads_shadow;
    v.quads_car = &quads_car;
    v.runs = &runs;
    v.object_depths = &object_depths;
    v.ordinary_runs = &ordinary_runs;
    v.scene_depth = &scene_depth;
    v.is_krayle = &is_krayle;
}

void hold_second_run(PictureInterp& interp, int slot, std::uint64_t sequence,
                     const SnapshotRange& range) {
    TweenSnapshot& s = interp.snapshots[static_cast<std::size_t>(slot)];
    s.sequence = sequence;
    s.valid = 1;
    s.bank = 1;
    s.commands_at_entry = range.commands_at_entry;
    s.commands_at_end = range.commands_at_end;
    s.quads_at_entry = range.quads_at_entry;
    s.quads_at_end = range.quads_at_end;
    // The same sequence number goes into the snapshot and into the result, so the two refer to the
    // same run.
    interp.tween_result = {1, 1, 0.5f, sequence};
}

GpuQuad square_quad(float x, float y, float size, float z) {
    const float zs[4] = {z, z, z, z};
    GpuQuad q = make_quad(x, y, size, zs, 0x100, 0x12);
    // make_quad leaves zp at zero, so the depth has to be written after it returns.
    for (float& v : q.zp) v = z;
    return q;
}

GpuQuad::Point InterpScene::corner_at(int i, int k, float x) const {
    const GpuQuad& n = now.record.quads[static_cast<std::size_t>(i)];
    const std::int32_t p = partner[static_cast<std::size_t>(i)];
    // A quad without a partner has nowhere to come from, so it stands at its new place for every
    // x.
    if (p < 0) return n.p[k];
    const int pk = corner_of[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
    const GpuQuad& b = before.record.quads[static_cast<std::size_t>(p)];
    const float z0 = before.record.sources[static_cast<std::size_t>(p)].depth[pk];
    const float z1 = now.record.sources[static_cast<std::size_t>(i)].depth[k];
    // Weighting by depth gives the projection of a point moving evenly in space, not on the
    // screen. With z0 = 1000, z1 = 500 and x = 0.5 the weights are 500 and 250, so the corner has
    // gone only a third of the way. At x = 0 or 1 one weight is zero and the result is exactly
    // that picture's corner. If either depth is not positive, the plain screen blend below is
    // used.
    if (z0 > 0 && z1 > 0) {
        const float w0 = z0 * (1 - x), w1 = z1 * x;
        return {(w1 * n.p[k].x + w0 * b.p[pk].x) / (w0 + w1),
                (w1 * n.p[k].y + w0 * b.p[pk].y) / (w0 + w1)};
    }
    return {b.p[pk].x + (n.p[k].x - b.p[pk].x) * x, b.p[pk].y + (n.p[k].y - b.p[pk].y) * x};
}

InterpScene make_scene(const ScenePlan& contents) {
    // Every random value comes from this one generator, so the order of the draws is part of the
    // scene: adding or moving a draw changes everything placed after it.
    std::mt19937 rng(contents.seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    InterpScene s;
    struct Item {
        std::uint32_t object;
        std::uint16_t texture;
        float cx, cy, size, z[4];
        int object_index;
        int group;  // 0 ordinary, 1 shadow, 2 car part
        int slot;   // the quad's place in its object
    };
    std::vector<Item> items;
    std::vector<Motion> motions;
    for (int o = 0; o < contents.objects; ++o) {
        // The depth factor takes a draw only when motion_3d is set, so switching that option also
        // changes the later positions and depths for the same seed. The turns option takes no draw
        // and leaves them alone.
        motions.push_back({unit(rng) * 40 - 20, unit(rng) * 30 - 15, unit(rng) * 0.3f - 0.15f,
                           contents.motion_3d ? 0.8f + unit(rng) * 0.4f : 1.0f});
        const float ox = 40 + unit(rng) * 380, oy = 40 + unit(rng) * 280;
        const float depth = contents.depth * (0.5f + unit(rng));
        for (int q = 0; q < contents.quads_per_object; ++q) {
            Item it;
            it.object = 0x8000u + static_cast<std::uint32_t>(o) * 0x40u;
            it.texture = static_cast<std::uint16_t>(0x100 + q);
            // Four quads to a row, 12 apart and 10 wide, so neighbours leave a gap of 2. Quad 5
            // lands at (ox + 12, oy + 12).
            it.cx = ox + static_cast<float>(q % 4) * 12;
            it.cy = oy + static_cast<float>(q / 4) * 12;
            it.size = 10;
            for (float& z : it.z) z = depth + unit(rng) * 10;
            it.object_index = o;
            it.group = 0;
            it.slot = q;
            items.push_back(it);
        }
    }
    // The shadow and the car move as object 0 does, drawn after every ordinary quad.
    for (int g = 1; g <= 2 && contents.objects > 0; ++g) {
        // Both groups use motions[0], which is why the loop needs at least one ordinary object.
        const int count = g == 1 ? contents.shadow_quads : contents.car_quads;
        for (int q = 0; q < count; ++q) {
            Item it;
            it.object = 0xA000u + static_cast<std::uint32_t>(g) * 0x40u;
            it.texture = static_cast<std::uint16_t>(0x200 + q);
            it.cx = 60 + static_cast<float>(q % 8) * 12;
            it.cy = (g == 1 ? 330 : 20) + static_cast<float>(q / 8) * 12;
            it.size = 10;
            for (float& z : it.z) z = contents.depth * (g == 1 ? 1.5f : 0.5f);
            it.object_index = 0;
            it.group = g;
            it.slot = q;
            items.push_back(it);
        }
    }
    // Shadow and car items carry object_index 0 as well, so the cut-out test checks the group
    // first; otherwise the car would turn into a cut-out with object 0.
    auto flags_of = [&](const Item& it) -> std::uint16_t {
        if (it.group == 1) return 0x2000;
        if (it.group == 0 && it.object_index < contents.cutout_objects) return 0x900;
        return 0x100;
    };
    // The objects with points: every ordinary object, four points a quad.
    const bool points = contents.points;
    auto add_objects = [&](ScenePicture& pic) {
        if (!points) return;
        for (int o = 0; o < contents.objects; ++o) {
            PictureObject obj;
            obj.object_address = 0x8000u + static_cast<std::uint32_t>(o) * 0x40u;
            obj.flags = 0x10;
            // Points lie object by object, four for each quad in slot order. With 16 quads an
            // object, object 2 starts at point 128.
            obj.first_point = o * 4 * contents.quads_per_object;
            obj.point_count = static_cast<std::uint32_t>(4 * contents.quads_per_object);
            for (int c = 0; c < 3; ++c) obj.rotation[4 * c] = 1;
            obj.scale = 1;
            pic.record.objects.push_back(obj);
        }
        const std::size_t total = static_cast<std::size_t>(contents.objects) *
                                  static_cast<std::size_t>(4 * contents.quads_per_object);
        pic.record.points.assign(3 * total, 0);
        pic.record.point_screen.assign(2 * total, 0);
        pic.record.point_space.assign(3 * total, 0);
        // Points start out invalid and become valid only when a quad is emitted for them, so the
        // points of a dropped quad stay invalid in the new picture.
        pic.record.point_valid.assign(total, 0);
    };
    auto set_point = [&](ScenePicture& pic, const Item& it, int corner, GpuQuad::Point at,
                         float z) {
        const std::size_t i = static_cast<std::size_t>(
            (it.object_index * contents.quads_per_object + it.slot) * 4 + corner);
        pic.record.points[3 * i] = at.x;
        pic.record.points[3 * i + 1] = at.y;
        pic.record.points[3 * i + 2] = z;
        pic.record.point_space[3 * i] = at.x;
        pic.record.point_space[3 * i + 1] = at.y;
        pic.record.point_space[3 * i + 2] = z;
        pic.record.point_screen[2 * i] = at.x;
        pic.record.point_screen[2 * i + 1] = at.y;
        pic.record.point_valid[i] = 1;
    };
    // This must come before any emit, since set_point writes into arrays that are sized here.
    add_objects(s.before);
    add_objects(s.now);
    std::vector<int> group_before, group_now;
    // Appends one quad with its source and polygon, keeping the three lists parallel. The identity
    // is worked out from the words and registers, so a different `second` is what renumbers a
    // quad. The caller must push the matching group entry, and for the new picture the partner and
    // corner entries too.
    auto emit = [&](ScenePicture& pic, const Item& it, const GpuQuad& q, const float* z,
                    std::uint32_t second, int first_corner) {
        ScenePolygon poly{};
        poly.words[0] = static_cast<std::uint16_t>(q.flags);
        poly.words[1] = static_cast<std::uint16_t>(q.palette);
        poly.words[14] = it.texture;
        poly.context.ar0 = it.object;
        poly.context.ar1 = second;
        poly.context.pc = 0x1000;
        PolygonSource src;
        polygon_identity(src, poly.words, poly.context, false);
        for (int k = 0; k < 4; ++k) src.depth[k] = z[k];
        // Added quads have addresses from 0x9000 up and own no place in the point arrays, so they
        // are kept out here. Ordinary addresses stay below that limit for the first 64 objects.
        if (points && it.group == 0 && it.object < 0x9000u) {
            src.object_index = it.object_index + 1;
            for (int k = 0; k < 4; ++k) {
                // Undoes the corner rotation so that a point index means the same physical corner
                // in both pictures. With first_corner 1, corner 3 of slot 2 maps to corner 0 and
                // gets point 8, as corner 0 did before.
                const int corner = first_corner < 0 ? k : (k + first_corner) & 3;
                // The index stored in the source counts from the object's first_point, while
                // set_point works out the place in the whole picture's arrays.
                src.point[k] = static_cast<std::int16_t>(it.slot * 4 + corner);
                set_point(pic, it, corner, q.p[k], z[k]);
            }
        }
        pic.record.quads.push_back(q);
        pic.record.sources.push_back(src);
        pic.polygons.push_back(poly);
    };
    // The picture before: every item.
    for (const Item& it : items) {
        GpuQuad q = make_quad(it.cx, it.cy, it.size, it.z, flags_of(it), it.texture);
        emit(s.before, it, q, it.z, 0, -1);
        group_before.push_back(it.group);
    }
    // The new picture: items moved, some dropped, renumbered, duplicated; additions at the end.
    const int n = static_cast<int>(items.size());
    // Dropped items are picked in steps of 7 starting at 3: with 64 items and three drops these
    // are 3, 10 and 17.
    std::vector<bool> drop(static_cast<std::size_t>(n), false);
    for (int d = 0; d < contents.dropped && d < n; ++d)
        drop[static_cast<std::size_t>((d * 7 + 3) % n)] = true;
    int renumbered = 0, duplicated = 0;
    for (int i = 0; i < n; ++i) {
        if (drop[static_cast<std::size_t>(i)]) continue;
        const Item& it = items[static_cast<std::size_t>(i)];
        const Motion& m = motions[static_cast<std::size_t>(it.object_index)];
        // The picture before holds exactly one quad per item in item order, so i serves as item
        // index, quad index and partner number.
        GpuQuad b = s.before.record.quads[static_cast<std::size_t>(i)];
        GpuQuad q = b;
        const float c = std::cos(m.angle), sn = std::sin(m.angle);
        float z[4];
        for (int k = 0; k < 4; ++k) {
            const float rx = b.p[k].x - 250, ry = b.p[k].y - 200;
            q.p[k] = contents.turns ? GpuQuad::Point{250 + c * rx - sn * ry + m.dx,
                                                     200 + sn * rx + c * ry + m.dy}
                                    : GpuQuad::Point{b.p[k].x + m.dx, b.p[k].y + m.dy};
            // With motion_3d each corner gets its own factor: at scale_z = 1, corners 0 to 3 are
            // scaled by 1, 1.05, 1.1 and 1.15, which tilts the quad in depth.
            z[k] =
                it.z[k] * (contents.motion_3d ? m.scale_z + 0.05f * static_cast<float>(k) : 1.0f);
        }
        std::array<std::int8_t, 4> corners{0, 1, 2, 3};
        // Position, texture coordinate and depth must shift together, and corners[k] records which
        // old corner the new corner k is: 1, 2, 3, 0.
        if (contents.rotate_corners) {
            GpuQuad r = q;
            float rz[4];
            for (int k = 0; k < 4; ++k) {
                r.p[k] = q.p[(k + 1) & 3];
                r.t[k] = q.t[(k + 1) & 3];
                rz[k] = z[(k + 1) & 3];
                corners[static_cast<std::size_t>(k)] = static_cast<std::int8_t>((k + 1) & 3);
            }
            q = r;
            std::copy(rz, rz + 4, z);
        }
        // Candidates are items 1, 6, 11 and so on. Dropped ones are passed over without using up
        // the count, so a small scene may renumber fewer than asked.
        const bool renumber = renumbered < contents.renumbered && i % 5 == 1;
        if (renumber) ++renumbered;
        const int first_corner = contents.rotate_corners ? 1 : 0;
        emit(s.now, it, q, z, renumber ? 0x77u : 0u, first_corner);
        group_now.push_back(it.group);
        s.partner.push_back(renumber ? -1 : i);
        s.corner_of.push_back(corners);
        // The copy takes an extra place in the new picture, so from here on new quad numbers run
        // ahead of item numbers. It has no partner, which leaves each old quad with at most one.
        if (duplicated < contents.duplicated && i % 6 == 2 && it.group == 0) {
            ++duplicated;
            emit(s.now, it, q, z, 0, first_corner);
            group_now.push_back(it.group);
            s.partner.push_back(-1);
            s.corner_of.push_back(corners);
        }
    }
    // Added quads come after the shadow and the car but belong to group 0, so they form a second
    // ordinary run when either of those is present.
    for (int a = 0; a < contents.added; ++a) {
        Item it{0x9000u + static_cast<std::uint32_t>(a),
                static_cast<std::uint16_t>(0x300 + a),
                20.0f + static_cast<float>(a) * 11,
                380,
                10,
                {500, 500, 500, 500},
                0,
                0,
                a};
        GpuQuad q = make_quad(it.cx, it.cy, it.size, it.z, 0x100, it.texture);
        emit(s.now, it, q, it.z, 0, -1);
        group_now.push_back(0);
        s.partner.push_back(-1);
        s.corner_of.push_back({0, 1, 2, 3});
    }
    // The steps: the occluders, then a command per stretch of one group (ordinary runs,
    // the shadow command, the car's group).
    const std::pair<ScenePicture*, const std::vector<int>*> pictures[] = {
        {&s.before, &group_before}, {&s.now, &group_now}};
    for (const auto& [pic, groups] : pictures) {
        const auto count = static_cast<std::int32_t>(pic->record.quads.size());
        pic->record.commands.push_back({DrawCommand::kOccluders, 0, count, {0, 0, 0, 0}});
        // Each pass takes the longest stretch of equal group. Groups 0 0 0 1 1 2 give a run of 3
        // from quad 0, a shadow command of 2 from quad 3 and a car group of 1 from quad 5. The
        // first quad always matches its own group, so the loop advances every time.
        for (std::int32_t first = 0; first < count;) {
            std::int32_t end = first;
            const int g = (*groups)[static_cast<std::size_t>(first)];
            while (end < count && (*groups)[static_cast<std::size_t>(end)] == g) ++end;
            static const std::uint8_t types[] = {DrawCommand::kRun, DrawCommand::kShadows,
                                                 DrawCommand::kCarGroup};
            const std::uint32_t a0 = g == 2 ? pic->record.sources[std::size_t(first)].object : 0;
            pic->record.commands.push_back({types[g], first, end - first, {a0, 0, 0, 0}});
            first = end;
        }
        pic->record.recording = 1;
    }
    return s;
}

// Ignores the object, so its rotation and scale have no effect, and reports success for every
// point.
bool orthographic_point(const PictureObject*, const float p[3], float* sx, float* sy, float* z) {
    *sx = p[0];
    *sy = p[1];
    *z = p[2];
    return true;
}

void truth_prepare(PictureInterp& in, int bank, const InterpScene& s) {
    const PictureRecord& r = in.records[static_cast<std::size_t>(bank & 1)];
    const std::size_t n = r.quads.size();
    QuadPairing& p = in.pairing;
    p.command_kind.assign(n, 0);
    for (const DrawCommand& c : r.commands) {
        if (c.type != DrawCommand::kShadows && c.type != DrawCommand::kCarGroup) continue;
        // The 64-bit index keeps first + count from overflowing, and places outside the quad list
        // are skipped. Quads under other commands keep kind 0.
        for (std::int64_t i = c.first; i < std::int64_t(c.first) + c.count; ++i)
            if (i >= 0 && i < std::int64_t(n)) p.command_kind[std::size_t(i)] = c.type;
    }
    p.order_place.resize(n);
    // Everything starts at zero, so a quad without a partner is left with match kind 0 and empty
    // geometry.
    p.match_kind.assign(n, 0);
    p.prev_geometry.assign(n, GpuQuad{});
    p.prev_depth.assign(n, {0, 0, 0, 0});
    p.new_depth.assign(n, {0, 0, 0, 0});
    p.by_projection.assign(n, 0);
    p.carried.clear();
    p.uncover.clear();
    p.fill_index = -1;
    p.fill_masks_before.clear();
    p.fill_masks_new.clear();
    std::uint64_t looked = 0, found = 0;
    for (std::size_t i = 0; i < n && i < s.partner.size(); ++i) {
        p.order_place[i] = static_cast<std::int32_t>(i);
        const std::int32_t j = s.partner[i];
        if (j < 0) continue;
        const GpuQuad& b = s.before.record.quads[static_cast<std::size_t>(j)];
        // Starts from the new quad to keep its flags, palette and texture, then takes the
        // partner's corners in the new quad's corner order.
        GpuQuad g = r.quads[i];
        for (int k = 0; k < 4; ++k) {
            const int pk = s.corner_of[i][static_cast<std::size_t>(k)];
            g.p[k] = b.p[pk];
            g.t[k] = b.t[pk];
            g.zp[k] = b.zp[pk];
            p.prev_depth[i][static_cast<std::size_t>(k)] =
                s.before.record.sources[static_cast<std::size_t>(j)].depth[pk];
            p.new_depth[i][static_cast<std::size_t>(k)] = r.sources[i].depth[k];
        }
        p.prev_geometry[i] = g;
        p.match_kind[i] = 1;
        ++found;
    }
    looked = s.before.record.quads.size();
    in.prepared = 1;
    in.prepared_bank = bank & 1;
    in.prepared_quads = r.recording ? n : 0;
    // Needs at least 64 quads in the picture before and partners for at least half as many: 64
    // with 32 found passes, 64 with 31 or 63 with all found does not.
    in.worth_drawing = (looked >= 64 && 2 * found >= looked) ? 1 : 0;
    in.looked_for = looked;
    in.found = found;
}

// Each record is assigned after begin_picture, so it replaces whatever that call left in the bank,
// the recording flag included. Bank 1 gets no end_picture here and stays open for the caller.
void flip_pair(PictureInterp& interp, const PictureRecord& before, const PictureRecord& now) {
    interp.begin_picture(0);
    interp.records[0] = before;
    interp.end_picture(0, 0, 420, 400);
    interp.begin_picture(1);
    interp.records[1] = now;
}

}  // namespace kit
