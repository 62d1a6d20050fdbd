// Pictures in between on both real back ends, read back in pixels: OpenGL on Mesa's software
// rasterizer through EGL without a window, and Vulkan on lavapipe.

#include "interp/interp.h"
#include "tests/interp/prepare_pair.h"
#include "tests/kit/interp/interp_scene.h"
#include "tests/video/quad_fixtures.h"
#include "video/gl_backend.h"
#include "video/vk_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

using namespace quad_fixtures;

class InterpGpu : public ::testing::TestWithParam<const char*>, public kit::InterpBoardLists {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "gl")
            backend = std::make_unique<GlBackend>();
        else
            backend = std::make_unique<VkBackend>();
        VideoOptions o;
        o.scale = 1;
        o.smooth_output = false;
        o.interpolate = true;
        std::string error;
        ASSERT_TRUE(backend->init(nullptr, o, &error)) << error;
        palette[1] = kRed;
        palette[2] = kGreen;
        palette[3] = kBlue;
        backend->upload_palette(palette.data(), 0, 0x7FFF);
        connect(in, backend.get());
        in.options.interpolate = 1;
        in.log_upload(false, 0, 0x7FFF);  // the mirrors hold what the back end holds
    }
    void TearDown() override {
        if (backend) backend->shutdown();
    }
    std::uint32_t at(int page, int x, int y) {
        backend->latch(page, 512);
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        backend->readback(px, &w, &h);
        return rgb_of(px[std::size_t(y) * std::size_t(w) + std::size_t(x)]);
    }
    // Bank 1's record holds `now`, each quad paired with the same quad of `before`.
    void record(const std::vector<GpuQuad>& before, const std::vector<GpuQuad>& now) {
        PictureRecord& r = in.records[1];
        r.clear();
        r.recording = 1;
        r.quads = now;
        r.sources.assign(now.size(), PolygonSource{});
        const auto n = static_cast<std::int32_t>(now.size());
        r.commands = {{DrawCommand::kOccluders, 0, n, {}}, {DrawCommand::kRun, 0, n, {}}};
        in.prepared_bank = 1;
        QuadPairing& p = in.pairing;
        p.match_kind.assign(now.size(), 1);
        p.prev_geometry = before;
        p.prev_depth.assign(now.size(), {0, 0, 0, 0});
        p.new_depth.assign(now.size(), {0, 0, 0, 0});
        p.command_kind.assign(now.size(), 0);
    }

    std::unique_ptr<IVideoBackend> backend;
    PictureInterp in;
};

TEST_P(InterpGpu, ASquareMovedHundredPixelsLiesHalfwayInPageTwo) {
    record({rect(0, 10, 20, 30, 2)}, {rect(100, 10, 120, 30, 2)});
    in.draw(0.5f, 1, false);
    EXPECT_EQ(at(2, 60, 20), kGreen);
    EXPECT_EQ(at(2, 10, 20), 0u);
    EXPECT_EQ(at(2, 110, 20), 0u);
    EXPECT_EQ(at(0, 60, 20), 0u) << "the game's pages stay as they were";
}

// The game changed palette entry 1 after its picture; the in-between restores it, and entry 2
// of the same palette row, which no upload changed, keeps its colour.
TEST_P(InterpGpu, RestoredPaletteRowsKeepTheirOtherEntries) {
    record({rect(0, 10, 20, 30, 1), rect(0, 40, 20, 60, 2)},
           {rect(0, 10, 20, 30, 1), rect(0, 40, 20, 60, 2)});
    in.scheduled = 2;
    palette[1] = kBlue;
    in.log_upload(false, 1, 1);
    backend->upload_palette(palette.data(), 1, 1);
    in.draw(0.5f, 1, true);
    EXPECT_EQ(at(2, 10, 20), kRed);
    EXPECT_EQ(at(2, 10, 50), kGreen);
}

// A far car group (8 quads at depth 4000) behind an earlier, nearer ordinary quad is hidden by
// it where they overlap; a group that is not far is drawn over it in painting order.
TEST_P(InterpGpu, AFarCarGroupHidesBehindANearerQuad) {
    scene_depth = 1;
    std::vector<GpuQuad> quads = {rect(0, 0, 200, 200, 3)};
    std::vector<std::array<float, 4>> depths = {{100, 100, 100, 100}};
    backend->occlude(0, quads.data(), 1);
    backend->draw(0, quads.data(), 1);
    ordinary_runs = {{0, 1}};
    object_depths = {{0x2000, 4000}};
    std::vector<GpuQuad> car;
    for (int i = 0; i < 8; ++i) {
        car.push_back(rect(50 + 10 * i, 50, 60 + 10 * i, 100, 1));
        for (float& z : car.back().zp) z = 4000;
    }
    ASSERT_TRUE(in.group_is_far(0x2000, 8));
    std::vector<GpuQuad> group = car;
    in.draw_quad_group(0, quads.data(), depths.data(), 1, group.data(), nullptr, 8, true,
                       in.group_is_far(0x2000, 8), 0);
    EXPECT_EQ(at(0, 75, 75), kBlue);
    group = car;
    in.draw_quad_group(0, quads.data(), depths.data(), 1, group.data(), nullptr, 8, true, false, 0);
    EXPECT_EQ(at(0, 75, 75), kRed);
}

// A turned square of the picture before that its object carries past the left edge (its 40
// neighbours all moved 30 to the left) is drawn halfway along, and only there: every pixel more
// than 1 px inside that place is red, every pixel more than 1 px outside it is not.
TEST_P(InterpGpu, AQuadCarriedPastTheLeftEdgeLiesAtItsTruthPlace) {
    auto turned = [](float x, float y, float side, std::uint32_t colour) {
        GpuQuad q = rect(0, 0, 1, 1, colour);
        const float cx = x + side / 2, cy = y + side / 2, c = std::cos(0.2f), s = std::sin(0.2f);
        const float off[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int k = 0; k < 4; ++k) {
            const float ox = off[k][0] * side / 2, oy = off[k][1] * side / 2;
            q.p[k] = {cx + c * ox - s * oy, cy + s * ox + c * oy};
        }
        return q;
    };
    auto add = [](PictureRecord& r, std::uint64_t id, const GpuQuad& q) {
        r.quads.push_back(q);
        PolygonSource s;
        s.id = id;
        s.object = 0x100;
        for (float& d : s.depth) d = 500;
        r.sources.push_back(s);
    };
    PictureRecord before, now;
    before.recording = now.recording = 1;
    const GpuQuad leaving = turned(5, 200, 30, 1);
    add(before, 0x70000, leaving);
    for (int i = 0; i < 40; ++i) {
        GpuQuad q = turned(70, 10 + 9.5f * float(i), 8, 2);
        add(before, 0x70004 + 4 * std::uint64_t(i), q);
        for (GpuQuad::Point& c : q.p) c.x -= 30;
        add(now, 0x70004 + 4 * std::uint64_t(i), q);
    }
    before.commands = {{DrawCommand::kRun, 0, 41, {}}};
    now.commands = {{DrawCommand::kRun, 0, 40, {}}};
    prepare_pair(in, before, now);
    ASSERT_EQ(in.pairing.carried.size(), 1u);

    in.draw(0.5f, 1, false);
    backend->latch(2, 512);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    backend->readback(px, &w, &h);
    ASSERT_GE(h, 260);
    GpuQuad truth = leaving;
    for (GpuQuad::Point& c : truth.p) c.x -= 15;
    // The least signed distance of (x, y) to the truth's edge lines: positive inside.
    auto inside_by = [&truth](float x, float y) {
        float d = 1e9f;
        for (int k = 0; k < 4; ++k) {
            const GpuQuad::Point a = truth.p[k], b = truth.p[(k + 1) % 4];
            const float ex = b.x - a.x, ey = b.y - a.y;
            d = std::min(d, (ex * (y - a.y) - ey * (x - a.x)) / std::hypot(ex, ey));
        }
        return d;
    };
    int red = 0;
    for (int y = 170; y < 260; ++y)
        for (int x = 0; x < 48; ++x) {
            const float d = inside_by(float(x) + 0.5f, float(y) + 0.5f);
            const bool is_red =
                rgb_of(px[std::size_t(y) * std::size_t(w) + std::size_t(x)]) == kRed;
            red += is_red;
            if (d > 1) {
                EXPECT_TRUE(is_red) << x << ", " << y;
            } else if (d < -1) {
                EXPECT_FALSE(is_red) << x << ", " << y;
            }
        }
    EXPECT_GT(red, 400);
}

// The routine's square moved 100 pixels; the game's own second run drew it at 50 (in blue), and
// that picture, not the moved quad, lies in page 2.
TEST_P(InterpGpu, TheSecondRunSquareLiesWhereTheRoutineDrewIt) {
    record({rect(0, 10, 20, 30, 2)}, {rect(100, 10, 120, 30, 2)});
    in.records[1].sources[0].id = 1u << 2;
    in.pairing.prev_geometry = {rect(100, 10, 120, 30, 2)};  // moved quads would stay at 100
    kit::hold_second_run(in, 0, 3, {1, 2, 0, 1});
    PictureRecord& second = in.second_run_record;
    second.clear();
    second.recording = 1;
    second.quads = {rect(50, 10, 70, 30, 3)};
    PolygonSource source{std::uint64_t(0xA) << 8};
    source.object = 0xA;
    second.sources = {source};
    second.commands = {{DrawCommand::kRun, 0, 1, {}}};
    in.draw(0.5f, 1, false);
    EXPECT_EQ(in.stats.second_runs, 1u);
    EXPECT_EQ(at(2, 60, 20), kBlue);
    EXPECT_EQ(at(2, 110, 20), 0u) << "the routine's range was drawn as moved quads too";
    EXPECT_EQ(at(2, 10, 20), 0u);
}

std::string backend_name(const ::testing::TestParamInfo<const char*>& i) {
    return i.param;
}

INSTANTIATE_TEST_SUITE_P(Backends, InterpGpu, ::testing::Values("gl", "vk"), backend_name);

}  // namespace
