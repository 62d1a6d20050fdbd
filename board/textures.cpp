// The board's side of the texture store: the software path's seam and dropping a pack the back
// end could not take.

#include "board/zarn_unit.h"

void ZarnUnit::update_video_seams() {
    if (textures.active()) {
        video.software_texture_quad = [this](const PolygonCommand& cmd) {
            // The CPU rasterizer draws the game's own texels; a pack's lookup only counts.
            if (textures.pack.layers > 0) {
                GpuQuad scratch{};
                scratch.texture = cmd.texture();
                textures.on_quad(cmd, texture_ram.data(), palette_rgb.data(), texture_generation,
                                 &scratch);
            } else {
                textures.on_quad(cmd, texture_ram.data(), palette_rgb.data(), texture_generation,
                                 nullptr);
            }
        };
    } else {
        video.software_texture_quad = {};
    }
    if (stats_enabled) {
        video.count_polygon_shapes = [this](const PolygonCommand& cmd) {
            count_polygon_shapes(cmd);
        };
    } else {
        video.count_polygon_shapes = {};
    }
}

void ZarnUnit::drop_texture_pack() {
    textures.clear_pack();
    for (std::vector<GpuQuad>* list : {&quads_3d, &quads_shadow, &quads_car}) {
        for (GpuQuad& q : *list) {
            q.edge = 0;
            q.texture &= 0x3FFFFFFF;
        }
    }
}
