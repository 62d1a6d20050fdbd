// The GPU polygon path through the board: polygon commands written to the queue become GpuQuads
// in lists and runs, and the flush hands them, with the changed memories, to the back end in
// the order the recording back end sees.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "tests/board/quad_commands.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using board_test::quad;
using board_test::square;

class GpuQuads : public ::testing::Test {
protected:
    void SetUp() override {
        unit = std::make_unique<ZarnUnit>();
        unit->attach_backend(&rec);
    }
    // The command as the game sends it: page control, sixteen queue writes, one trigger read.
    void send(const PolygonCommand& cmd, int page = 0) {
        unit->write_unpaged(0x980040, static_cast<std::uint32_t>(page) << 2);
        for (std::uint16_t w : cmd.words) unit->write_unpaged(0x600000, w);
        unit->read_unpaged(0x980083);
    }
    // The first games' projected points behind square(0, 0, 8): a list at IR0 with the four
    // corners' candidates at offsets 0, 3, 6, 9 (AR4, AR5, AR2, AR3), corner k at depth
    // `base` + k (depths from 1008 on are used as the game stores them).
    void find_depths(float base) {
        TmsRegister* r = unit->cpu->m_r;
        r[tms_reg::IR0].mantissa = 0x8000;
        const int offsets[4] = {0, 3, 6, 9};
        const int regs[4] = {tms_reg::AR4, tms_reg::AR5, tms_reg::AR2, tms_reg::AR3};
        const int xy[4][2] = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
        for (int k = 0; k < 4; ++k) {
            r[regs[k]].mantissa = offsets[k];
            std::uint32_t* at = &unit->ram[0x8000 + std::size_t(offsets[k])];
            at[0] = double_to_tms_word(xy[k][0] + 0.25);
            at[1] = double_to_tms_word(xy[k][1] + 0.25);
            at[2] = double_to_tms_word(base + static_cast<float>(k));
        }
    }
    // Makes AR0 point at an object whose word 15 marks a car (or not).
    void set_object(std::uint32_t address, bool car) {
        unit->cpu->m_r[tms_reg::AR0].mantissa = address;
        unit->ram[address + 15] = car ? 0x100 : 0x400;
    }

    RecordingBackend rec;
    std::unique_ptr<ZarnUnit> unit;
};

TEST_F(GpuQuads, CornersAtPixelCentresWithTheFillRuleNudge) {
    struct Case {
        const char* what;
        PolygonCommand cmd;
        GpuQuad::Point p[4];
    };
    const Case cases[] = {
        {"square",
         square(10, 10, 10),
         {{10.5f, 10.5f}, {20.501f, 10.5f}, {20.501f, 20.501f}, {10.5f, 20.501f}}},
        {"triangle: corner 2 takes the edge 3 -> 0",
         quad(0, 0, 10, 0, 10, 10, 10, 10),
         {{0.5f, 0.5f}, {10.501f, 0.5f}, {10.5f, 10.501f}, {10.5f, 10.501f}}},
        {"all corners equal",
         quad(5, 5, 5, 5, 5, 5, 5, 5),
         {{5.5f, 5.5f}, {5.5f, 5.5f}, {5.5f, 5.5f}, {5.5f, 5.5f}}},
    };
    for (const Case& c : cases) {
        unit->quads_3d.clear();
        unit->quad_runs.clear();
        send(c.cmd);
        ASSERT_EQ(unit->quads_3d.size(), 1u) << c.what;
        const GpuQuad& q = unit->quads_3d[0];
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(q.p[k].x, c.p[k].x) << c.what << " corner " << k;
            EXPECT_FLOAT_EQ(q.p[k].y, c.p[k].y) << c.what << " corner " << k;
        }
        EXPECT_EQ(q.t[2].x, 31.5f);
        EXPECT_EQ(q.flags, c.cmd.flags());
        EXPECT_EQ(q.palette, 0x40u);
        EXPECT_EQ(q.texture, 0x12u);
        EXPECT_EQ(q.zp[0], 0.0f);
    }
}

TEST_F(GpuQuads, NudgeIsTheRasterizersOwn) {
    // The same command drawn by the CPU rasterizer covers the pixel whose centre the nudged
    // corner passes: the right column and bottom row.
    std::vector<std::uint16_t> vram(kVramEntries, 0);
    VideoMemory memory;
    memory.vram = vram.data();
    memory.vram_entries = vram.size();
    raster_polygon(square(10, 10, 10, 0x400), memory, RasterClip{});
    EXPECT_NE(vram[20 * 512 + 20], 0);
    float dx[4], dy[4];
    fill_rule_nudge(square(10, 10, 10), dx, dy);
    EXPECT_EQ(dx[1], 0.001f);
    EXPECT_EQ(dy[2], 0.001f);
    EXPECT_EQ(dx[0] + dy[0], 0.0f);
}

TEST_F(GpuQuads, ShadowModesAndWidePlacement) {
    unit->shadow_mode = 2;
    send(square(0, 0, 8, 0x2000));  // a shadow of the 3D scene, switched off
    EXPECT_TRUE(unit->quad_runs.empty());
    // A 2D shadow (the third game's 2D routine holds the PC) is drawn as an ordinary quad.
    unit->video.is_krayle = true;
    unit->video.krayle_2d_routine = {0, 0x100};
    unit->cpu->m_pc = 0x10;
    send(square(0, 0, 8, 0x2000));
    ASSERT_EQ(unit->quad_runs.size(), 1u);
    EXPECT_EQ(unit->quad_runs[0].kind, 0);

    unit->video.krayle_2d_routine = {};
    unit->shadow_mode = 1;
    unit->hud_margin = 86;
    send(square(0, 0, 8, 0x2000));  // modern shadow: kind 1 in its own list
    ASSERT_EQ(unit->quad_runs.size(), 2u);
    EXPECT_EQ(unit->quad_runs[1].kind, 1);
    ASSERT_EQ(unit->quads_shadow.size(), 1u);
    EXPECT_FLOAT_EQ(unit->quads_shadow[0].p[0].x, 86.5f);
}

TEST_F(GpuQuads, RunsOpenPerKindAndPerCar) {
    find_depths(1100.0f);
    unit->car_depth = 1;
    set_object(0x1000, true);
    send(square(0, 0, 8));
    set_object(0x2000, true);
    send(square(0, 0, 8));
    set_object(0x3000, false);
    send(square(0, 0, 8));
    set_object(0x4000, false);
    send(square(0, 0, 8));
    ASSERT_EQ(unit->quad_runs.size(), 3u);
    EXPECT_EQ(unit->quad_runs[0].kind, 2);
    EXPECT_EQ(unit->quad_runs[0].extra, 0x1000u);
    EXPECT_EQ(unit->quad_runs[1].kind, 2);
    EXPECT_EQ(unit->quad_runs[1].extra, 0x2000u);
    EXPECT_EQ(unit->quad_runs[1].first, 1);
    EXPECT_EQ(unit->quad_runs[2].kind, 0);
    EXPECT_EQ(unit->quad_runs[2].count, 2);
    EXPECT_EQ(unit->quads_car[0].zp[3], 1103.0f);  // raw corner depths
}

TEST_F(GpuQuads, PerspectiveWeightsAndDistanceFade) {
    unit->perspective = 1;
    unit->distance_fade = 1;
    unit->fade_factor = 0.25f;
    unit->options.draw_distance = 200;  // D = 160000
    const float d = 160000.0f;
    find_depths(d * (1 - 0.04f * 0.25f) + 10.0f);  // beyond the last visible fade step
    send(square(0, 0, 8));
    EXPECT_TRUE(unit->quad_runs.empty());
    find_depths(2000.0f);
    send(square(0, 0, 8));
    ASSERT_EQ(unit->quads_3d.size(), 1u);
    const GpuQuad& q = unit->quads_3d[0];
    EXPECT_FLOAT_EQ(q.zp[0], 1.0f);  // zmin / g0 x e with e = 1
    EXPECT_FLOAT_EQ(q.zp[2], 2000.0f / 2002.0f);
}

TEST_F(GpuQuads, ThresholdAndPageChangeFlush) {
    for (int i = 0; i < 16383; ++i) unit->gpu_add_quad(square(0, 0, 4));
    EXPECT_EQ(rec.count("occlude"), 0u);
    unit->gpu_add_quad(square(0, 0, 4));  // the 16384th
    EXPECT_EQ(rec.count("occlude"), 1u);
    EXPECT_EQ(rec.calls_of("occlude")[0]->args[1], 16384);
    EXPECT_TRUE(unit->quad_runs.empty());
    unit->gpu_add_quad(square(0, 0, 4));
    ASSERT_EQ(unit->quad_runs.size(), 1u);
    EXPECT_EQ(unit->quad_runs[0].first, 0);
    EXPECT_GE(unit->quads_3d.capacity(), 4096u);

    PolygonCommand other = square(0, 0, 4);
    other.page = 1;
    unit->gpu_add_quad(other);
    EXPECT_EQ(rec.count("occlude"), 2u);
    EXPECT_EQ(rec.calls_of("occlude")[1]->args[0], 0);
    EXPECT_EQ(unit->last_page, 1);
}

TEST_F(GpuQuads, FlushOrderOfOnePicture) {
    unit->flush_quads();  // nothing waits: not even uploads
    EXPECT_TRUE(rec.calls.empty());

    find_depths(1050.0f);
    unit->scene_depth = 1;
    unit->car_depth = 1;
    unit->shadow_mode = 1;
    set_object(0x1000, false);
    send(square(0, 0, 8));  // kind 0
    send(square(0, 0, 8));
    send(square(0, 0, 8, 0x2000));  // kind 1
    set_object(0x2000, true);
    send(square(0, 0, 8));  // kind 2 (car_depth first)
    unit->car_depth = 0;
    send(square(0, 0, 8));  // kind 3 (scene depth, a car object)
    set_object(0x1000, false);
    send(square(0, 0, 8));  // kind 0 again
    rec.clear();
    unit->flush_quads();
    EXPECT_EQ(rec.trace(),
              "upload_palette 0 32767\n"
              "upload_texture_rows 0 16383\n"
              "set_overlay_offsets 0 0 0\n"
              "draw_overlay 0 0 511\n"
              "draw_overlay 1 0 511\n"
              "occlude 0 4\n"
              "draw 0 2\n"
              "draw_shadows 0 1\n"
              "draw_depth 0 1 0 1 0\n"  // a car group always by its own depths
              "draw 0 1\n"
              "draw 0 1\n");
    ASSERT_EQ(unit->object_depths.size(), 2u);
    EXPECT_EQ(unit->object_depths[0].object, 0x2000u);
    EXPECT_EQ(unit->object_depths[0].nearest, 1050.0f);
    EXPECT_TRUE(unit->quad_runs.empty());
    EXPECT_TRUE(unit->quads_3d.empty());
    EXPECT_EQ(unit->draw_calls, 5u);

    // Without scene depth the shadow runs go whole and no side lists exist.
    rec.clear();
    unit->scene_depth = 0;
    send(square(0, 0, 8, 0x2000));
    send(square(0, 0, 8, 0x2000));
    EXPECT_TRUE(unit->shadow_objects.empty());
    unit->flush_quads();
    EXPECT_EQ(rec.trace(),
              "set_overlay_offsets 0 0 0\n"
              "occlude 0 0\n"
              "draw_shadows 0 2\n");
}

// With pictures in between on, the flush records the picture before it draws anything: the car
// group's drawing rewrites its quads' zp into depth planes, the record keeps the corner depths.
TEST_F(GpuQuads, FlushRecordsThePictureBeforeDrawingIt) {
    find_depths(50.0f);
    unit->car_depth = 1;
    unit->pictures.options.interpolate = 1;
    unit->interp_begin_picture(0);
    set_object(0x1000, false);
    send(square(0, 0, 8));
    // The car's two parts lie on the laid-out points too, so that their corner depths are found.
    set_object(0x2000, true);
    send(square(0, 0, 8));
    send(square(0, 0, 8));
    unit->flush_quads();
    const PictureRecord& r = unit->pictures.records[0];
    ASSERT_EQ(r.quads.size(), 3u);
    ASSERT_EQ(r.sources.size(), 3u);
    // The upload before the flush sends every overlay row (all written since the attach).
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[0].type, DrawCommand::kOverlay);
    EXPECT_EQ(r.commands[0].count, 512);
    EXPECT_EQ(r.commands[1].type, DrawCommand::kOccluders);
    EXPECT_EQ(r.commands[3].type, DrawCommand::kCarGroup);
    EXPECT_EQ(r.commands[3].a[0], 0x2000u);
    // The car part keeps its corner depths (the board's car depths of the laid-out points), not
    // the depth plane the group is drawn with.
    EXPECT_GT(r.quads[1].zp[0], 1.0f);
    EXPECT_GT(r.quads[1].zp[3], r.quads[1].zp[0]);
    // Every quad's source: the object from AR0 and its corner depths.
    EXPECT_EQ(r.sources[0].object, 0x1000u);
    EXPECT_EQ(r.sources[1].object, 0x2000u);
    EXPECT_EQ(r.sources[1].depth[3], r.quads[1].zp[3]);
    EXPECT_EQ(r.sources[2].depth[3], r.quads[2].zp[3]);
    EXPECT_EQ(r.sources[0].id & 1, 0u);
    const auto groups = rec.calls_of("draw_depth");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->quads[0][0].zp[3], 1.0f) << "drawn by a depth plane";
    EXPECT_TRUE(unit->pictures.sources_3d.empty() && unit->pictures.sources_car.empty());
}

TEST_F(GpuQuads, OverlayRowsValidForOneUploadAndOffsets) {
    unit->hud_margin = 100;
    unit->hud_spread = 0.5f;
    unit->upload_changes();
    rec.clear();
    unit->write_unpaged(0x900000 + 3 * 512 + 7, 0x1234);  // page 0, row 3
    unit->upload_changes();
    EXPECT_EQ(rec.trace(), "set_overlay_offsets 100 100 100\ndraw_overlay 0 3 3\n");
    EXPECT_EQ(rec.calls[1].words[7], 0x9234u);
    EXPECT_EQ(unit->overlay_vram[3 * 512 + 7], 0x1234u);
    unit->ram[51445] = 4;                                       // a race runs
    unit->write_unpaged(0x900000 + 0x40000 + 9 * 512, 0x0001);  // page 1, row 9
    rec.clear();
    unit->upload_changes();
    EXPECT_EQ(rec.trace(), "set_overlay_offsets 50 100 150\ndraw_overlay 1 9 9\n");

    // The second game sends every row of a written page.
    unit->is_tundel = 1;
    unit->write_unpaged(0x900000 + 5 * 512, 0x0001);
    rec.clear();
    unit->upload_changes();
    EXPECT_EQ(rec.calls_of("draw_overlay").at(0)->args, (std::vector<std::int64_t>{0, 0, 511}));
}

TEST_F(GpuQuads, ReplacementPackUploadedOnceOrDropped) {
    for (bool accepted : {true, false}) {
        TextureStore::ReplacementPack& pack = unit->textures.pack;
        pack.width = 64;
        pack.height = 32;
        pack.layers = 2;
        pack.levels = 3;
        pack.layer_data.assign(2, std::vector<std::uint8_t>(64 * 32 * 2));
        pack.reference_data.assign(2, std::vector<std::uint8_t>(256 * 1024 * 4));
        rec.accept_replacement_arrays = accepted;
        unit->texture_mipmaps = 1;
        unit->attach_backend(&rec);
        rec.clear();
        unit->upload_changes();
        const std::vector<std::string> uploads = rec.ops_without(
            {"upload_palette", "upload_texture_rows", "set_overlay_offsets", "draw_overlay"});
        if (accepted) {
            EXPECT_EQ(uploads, (std::vector<std::string>{
                                   "create_replacement_arrays", "upload_replacement_layer",
                                   "upload_reference_layer", "upload_replacement_layer",
                                   "upload_reference_layer"}));
            EXPECT_EQ(rec.calls[0].args, (std::vector<std::int64_t>{64, 32, 2, 1, 256, 1024, 3}));
        } else {
            EXPECT_EQ(uploads, (std::vector<std::string>{"create_replacement_arrays"}));
        }
        EXPECT_TRUE(pack.layer_data.empty());
        EXPECT_TRUE(pack.reference_data.empty());
        rec.clear();
        unit->upload_changes();  // once per pack
        EXPECT_EQ(rec.count("create_replacement_arrays"), 0u);
    }
}

TEST_F(GpuQuads, LatchPageClearsMarginsOnlyAfterManyWrites) {
    unit->upload_changes();
    unit->hud_margin = 86;
    for (int i = 0; i < 102401; ++i) unit->write_unpaged(0x900000 + (i & 0x3FFFF), 1);
    unit->write_unpaged(0x900000 + 0x40000, 1);
    rec.clear();
    unit->latch_page();
    EXPECT_EQ(rec.ops_without({"set_overlay_offsets", "draw_overlay"}),
              (std::vector<std::string>{"clear_margins", "latch"}));
    EXPECT_EQ(rec.calls_of("clear_margins")[0]->args[0], 0);
    EXPECT_EQ(rec.calls_of("latch")[0]->args, (std::vector<std::int64_t>{0, 400}));
    EXPECT_EQ(unit->vram_writes[1], 0u);
    rec.clear();
    unit->present();
    EXPECT_EQ(rec.trace(), "present 512 400\n");
}

}  // namespace
