#include "tests/kit/interp/interp_scene.h"

#include <cmath>
#include <random>

namespace kit {

namespace {

struct Motion {
    float dx, dy, angle, scale_z;
};

GpuQuad make_quad(float cx, float cy, float size, const float z[4], std::uint16_t flags,
                  std::uint16_t texture) {
    GpuQuad q{};
    const float off[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) {
        q.p[k] = {cx + off[k][0] * size, cy + off[k][1] * size};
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

GpuQuad square_quad(float x, float y, float size, float z) {
    const float zs[4] = {z, z, z, z};
    GpuQuad q = make_quad(x, y, size, zs, 0x100, 0x12);
    for (float& v : q.zp) v = z;
    return q;
}

GpuQuad::Point InterpScene::corner_at(int i, int k, float x) const {
    const GpuQuad& n = now.record.quads[static_cast<std::size_t>(i)];
    const std::int32_t p = partner[static_cast<std::size_t>(i)];
    if (p < 0) return n.p[k];
    const int pk = corner_of[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
    const GpuQuad& b = before.record.quads[static_cast<std::size_t>(p)];
    const float z0 = before.record.sources[static_cast<std::size_t>(p)].depth[pk];
    const float z1 = now.record.sources[static_cast<std::size_t>(i)].depth[k];
    if (z0 > 0 && z1 > 0) {
        const float w0 = z0 * (1 - x), w1 = z1 * x;
        return {(w1 * n.p[k].x + w0 * b.p[pk].x) / (w0 + w1),
                (w1 * n.p[k].y + w0 * b.p[pk].y) / (w0 + w1)};
    }
    return {b.p[pk].x + (n.p[k].x - b.p[pk].x) * x, b.p[pk].y + (n.p[k].y - b.p[pk].y) * x};
}

InterpScene make_scene(const ScenePlan& contents) {
    std::mt19937 rng(contents.seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    InterpScene s;
    struct Item {
        std::uint32_t object;
        std::uint16_t texture;
        float cx, cy, size, z[4];
        int object_index;
    };
    std::vector<Item> items;
    std::vector<Motion> motions;
    for (int o = 0; o < contents.objects; ++o) {
        motions.push_back({unit(rng) * 40 - 20, unit(rng) * 30 - 15, unit(rng) * 0.3f - 0.15f,
                           contents.motion_3d ? 0.8f + unit(rng) * 0.4f : 1.0f});
        const float ox = 40 + unit(rng) * 380, oy = 40 + unit(rng) * 280;
        const float depth = contents.depth * (0.5f + unit(rng));
        for (int q = 0; q < contents.quads_per_object; ++q) {
            Item it;
            it.object = 0x8000u + static_cast<std::uint32_t>(o) * 0x40u;
            it.texture = static_cast<std::uint16_t>(0x100 + q);
            it.cx = ox + static_cast<float>(q % 4) * 12;
            it.cy = oy + static_cast<float>(q / 4) * 12;
            it.size = 10;
            for (float& z : it.z) z = depth + unit(rng) * 10;
            it.object_index = o;
            items.push_back(it);
        }
    }
    auto emit = [&](ScenePicture& pic, const Item& it, const GpuQuad& q, const float* z,
                    std::uint32_t second) {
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
        pic.record.quads.push_back(q);
        pic.record.sources.push_back(src);
        pic.polygons.push_back(poly);
    };
    // The picture before: every item.
    for (const Item& it : items) {
        GpuQuad q = make_quad(it.cx, it.cy, it.size, it.z, 0x100, it.texture);
        emit(s.before, it, q, it.z, 0);
    }
    // The new picture: items moved, some dropped, renumbered, duplicated; additions at the end.
    const int n = static_cast<int>(items.size());
    std::vector<bool> drop(static_cast<std::size_t>(n), false);
    for (int d = 0; d < contents.dropped && d < n; ++d)
        drop[static_cast<std::size_t>((d * 7 + 3) % n)] = true;
    int renumbered = 0, duplicated = 0;
    for (int i = 0; i < n; ++i) {
        if (drop[static_cast<std::size_t>(i)]) continue;
        const Item& it = items[static_cast<std::size_t>(i)];
        const Motion& m = motions[static_cast<std::size_t>(it.object_index)];
        GpuQuad b = s.before.record.quads[static_cast<std::size_t>(i)];
        GpuQuad q = b;
        const float c = std::cos(m.angle), sn = std::sin(m.angle);
        float z[4];
        for (int k = 0; k < 4; ++k) {
            const float rx = b.p[k].x - 250, ry = b.p[k].y - 200;
            q.p[k] = {250 + c * rx - sn * ry + m.dx, 200 + sn * rx + c * ry + m.dy};
            z[k] =
                it.z[k] * (contents.motion_3d ? m.scale_z + 0.05f * static_cast<float>(k) : 1.0f);
        }
        std::array<std::int8_t, 4> corners{0, 1, 2, 3};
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
        const bool renumber = renumbered < contents.renumbered && i % 5 == 1;
        if (renumber) ++renumbered;
        emit(s.now, it, q, z, renumber ? 0x77u : 0u);
        s.partner.push_back(renumber ? -1 : i);
        s.corner_of.push_back(corners);
        if (duplicated < contents.duplicated && i % 6 == 2) {
            ++duplicated;
            emit(s.now, it, q, z, 0);
            s.partner.push_back(-1);
            s.corner_of.push_back(corners);
        }
    }
    for (int a = 0; a < contents.added; ++a) {
        Item it{0x9000u + static_cast<std::uint32_t>(a),
                static_cast<std::uint16_t>(0x300 + a),
                20.0f + static_cast<float>(a) * 11,
                380,
                10,
                {500, 500, 500, 500},
                0};
        GpuQuad q = make_quad(it.cx, it.cy, it.size, it.z, 0x100, it.texture);
        emit(s.now, it, q, it.z, 0);
        s.partner.push_back(-1);
        s.corner_of.push_back({0, 1, 2, 3});
    }
    for (ScenePicture* pic : {&s.before, &s.now}) {
        const auto count = static_cast<std::int32_t>(pic->record.quads.size());
        pic->record.commands.push_back({DrawCommand::kOccluders, 0, count, {0, 0, 0, 0}});
        pic->record.commands.push_back({DrawCommand::kRun, 0, count, {0, 0, 0, 0}});
        pic->record.recording = 1;
    }
    return s;
}

void truth_prepare(PictureInterp& in, int bank, const InterpScene& s) {
    const PictureRecord& r = in.records[static_cast<std::size_t>(bank & 1)];
    const std::size_t n = r.quads.size();
    QuadPairing& p = in.pairing;
    p.command_kind.assign(n, 0);
    p.order_place.resize(n);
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
    in.worth_drawing = (looked >= 64 && 2 * found >= looked) ? 1 : 0;
    in.looked_for = looked;
    in.found = found;
}

}  // namespace kit
