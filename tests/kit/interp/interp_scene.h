#pragma once
// Seeded pictures of moving objects for the picture interpolation: N quads of M objects as a
// PictureRecord (and as the polygon words and registers that give them their ids), a second
// picture with every object moved by a known rigid motion, some quads dropped, added, renumbered
// or duplicated, and the truth: each new quad's partner and each corner's place at any x.

#include "interp/interp.h"

#include <cstdint>
#include <vector>

namespace kit {

struct ScenePlan {
    int objects = 4;
    int quads_per_object = 16;
    std::uint32_t seed = 1;
    float depth = 1000;           ///< the objects' depths spread around this
    int dropped = 0;              ///< quads of the picture before missing from the new one
    int added = 0;                ///< new quads without partner
    int renumbered = 0;           ///< new quads whose id changed (no partner by id)
    int duplicated = 0;           ///< quads drawn twice with the same id
    bool rotate_corners = false;  ///< the new picture names every quad's corners from corner 1
    bool motion_3d = false;       ///< motions turn in depth (corners at different depths)
    bool turns = true;            ///< objects turn on the screen (else they only move)
    int shadow_quads = 0;         ///< a shadow object of this many quads, in a shadow command
    int car_quads = 0;            ///< a car object of this many quads, in a car-part group
    int cutout_objects = 0;       ///< the first objects' quads are cut-outs (texel 0 clear)
    /// Every ordinary object keeps 3D points (four a quad, flags 0x10): a point is its corner's
    /// screen place with its depth as z, so `orthographic_point` projects it.
    bool points = false;
};

/// One quad as the game queued it: its words and the registers at the queueing.
struct ScenePolygon {
    std::uint16_t words[16];
    PolygonContext context;
};

struct ScenePicture {
    PictureRecord record;
    std::vector<ScenePolygon> polygons;  ///< one per record quad
};

struct InterpScene {
    ScenePicture before, now;
    /// For each new quad: its partner in the picture before, -1 for none.
    std::vector<std::int32_t> partner;
    /// For each new quad: which corner of the partner corner k is (0..3).
    std::vector<std::array<std::int8_t, 4>> corner_of;

    /// Corner k of new quad i at fraction x (x = 0: in the picture before, 1: now), with the
    /// perspective weighting of the drawing when both depths are known.
    GpuQuad::Point corner_at(int i, int k, float x) const;
};

/// The lists and memories a board keeps for its interpolation: a 32768-word palette, 4 MiB of
/// texture bytes, the quad lists, runs and depth lists, all empty.
struct InterpBoardLists {
    InterpBoardLists();
    /// Points the interpolation's view at these lists and at the back end.
    void connect(PictureInterp& interp, IVideoBackend* backend);

    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> texture;
    std::vector<GpuQuad> quads_3d, quads_shadow, quads_car;
    std::vector<QuadRun> runs;
    std::vector<ObjectDepth> object_depths;
    std::vector<OrdinaryRun> ordinary_runs;
    std::uint8_t scene_depth = 0;
    std::uint8_t is_krayle = 0;
};

/// Builds both pictures from the contents; the same seed always gives the same scene.
InterpScene make_scene(const ScenePlan& contents);

/// The truth preparation: fills the pairing tables of `interp` for the new picture of `bank`
/// from the scene (partners, geometry and depths before, command kinds) and finds it worth
/// drawing. Installed as `prepare_hook`, it takes the scene by pointer.
void truth_prepare(PictureInterp& interp, int bank, const InterpScene& scene);

/// The projection the scene's points are made for: screen x, y and depth are the point's own.
bool orthographic_point(const PictureObject* object, const float p[3], float* sx, float* sy,
                        float* z);

/// The routine's range of a snapshot: commands and quads of the bank record it drew.
struct SnapshotRange {
    std::int32_t commands_at_entry = 0, commands_at_end = 0;
    std::int32_t quads_at_entry = 0, quads_at_end = 0;
};

/// Makes slot `slot` the closed, valid snapshot `sequence` of bank 1 with that range, and the
/// second-run record the picture run from it for x = 0.5.
void hold_second_run(PictureInterp& interp, int slot, std::uint64_t sequence,
                     const SnapshotRange& range);

/// A quad covering the square [x, x + size) x [y, y + size) with depth z at every corner.
GpuQuad square_quad(float x, float y, float size, float z = 0);

/// Two pictures as the board passes them: `before` flipped at vblank 0, `now` recorded into
/// bank 1 (not yet prepared).
void flip_pair(PictureInterp& interp, const PictureRecord& before, const PictureRecord& now);

}  // namespace kit
