#pragma once
// The preparation of pictures in between: the pure geometry of quads and motions it decides
// by, and its phases. Each phase works on the pairing tables, the new picture, the picture
// before and the frame's few numbers, so a test can run one phase on tables made by hand.

#include "interp/interp.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

// -------------------------------------------------------------------------------------------------
// Quad geometry and motion estimates

/// The size of four points: the width plus the height of their box.
inline float quad_box_size(const GpuQuad::Point p[4]) {
    float x0 = p[0].x, y0 = p[0].y, x1 = p[0].x, y1 = p[0].y;
    for (int k = 1; k < 4; ++k) {
        x0 = std::min(x0, p[k].x);
        x1 = std::max(x1, p[k].x);
        y0 = std::min(y0, p[k].y);
        y1 = std::max(y1, p[k].y);
    }
    return (y1 - y0) + (x1 - x0);
}
float quad_signed_area(const GpuQuad::Point p[4]);
bool quad_convex(const GpuQuad::Point p[4]);
/// An axis-aligned rectangle to within 1.5 pixels.
bool quad_is_rectangle(const GpuQuad::Point p[4]);
/// Neither a shadow nor see-through at texel 0, and at least `min_area` large.
bool quad_opaque_large(const GpuQuad& q, float min_area);
/// Whether the quad and the box (min x, min y, max x, max y) meet.
bool quad_meets_box(const GpuQuad::Point p[4], const float box[4]);
/// Whether (x, y) lies inside the quad or on an edge.
bool quad_holds(const GpuQuad::Point p[4], float x, float y);
/// Whether the quad flipped or one of its edges turned by more than about 32 degrees.
bool quad_turned(const GpuQuad::Point before[4], const GpuQuad::Point now[4]);
/// Every corner moved at most `limit` and all four moved together (within size / 2 + 8).
bool quad_move_plausible(const GpuQuad::Point before[4], const GpuQuad::Point now[4], float limit,
                         float size);
GpuQuad::Point quad_bilinear_point(const GpuQuad::Point p[4], float a, float b);
/// The (a, b) at which the bilinear quad reaches (px, py), by Newton's method.
bool quad_bilinear_inverse(const GpuQuad::Point p[4], float px, float py, float* a, float* b);
/// A coordinate of the new box mapped into the box before (axis 0 = x, 1 = y).
inline float box_map_coordinate(const float box_now[4], const float box_before[4], int axis,
                                float v) {
    const float lo = box_now[axis], hi = box_now[axis + 2];
    const float lo_b = box_before[axis], hi_b = box_before[axis + 2];
    if (hi - lo > 2) return lo_b + (v - lo) * (hi_b - lo_b) / (hi - lo);
    return v + ((lo_b + hi_b) - (lo + hi)) / 2;
}
void motion_model_at(const MotionModel& m, float x, float y, float* dx, float* dy);
/// The least-squares affine fit of the samples (the gradient only where they spread far enough).
MotionModel fit_motion_model(const MotionSample* samples, std::size_t n);
/// The motion at (x, y) from the k samples nearest to it, clamped to twice their largest.
/// `selection` is the caller's scratch.
bool nearest_motion(const std::vector<MotionSample>& samples, float x, float y, int k, float* dx,
                    float* dy, std::vector<std::pair<float, std::int32_t>>& selection);
/// The same through an index built over `samples` (the linear scan when it was built over
/// another list, or the list changed since); the same k nearest and the same motion to the bit.
bool nearest_motion(const MotionSamples& samples, const NearestIndex& index, float x, float y,
                    int k, float* dx, float* dy,
                    std::vector<std::pair<float, std::int32_t>>& selection);

/// nearest_motion over every sample, as a fit made once: the fit and the largest motion.
bool all_samples_fit(const std::vector<MotionSample>& samples, MotionModel* m, double* h);
/// A nearest-motion fit evaluated at (x, y), clamped to twice the largest motion plus 4.
void fitted_motion_at(const MotionModel& m, double h, float x, float y, float* dx, float* dy);

/// The (texture base, palette) key of a quad's look.
inline std::uint64_t texture_palette_key(const GpuQuad& q) {
    return (std::uint64_t(q.texture & 0xFFFF) << 16) | (q.palette & 0xFFFF);
}
inline bool is_textured(const GpuQuad& q) {
    return (q.flags & 0x300) == 0x100;
}

// -------------------------------------------------------------------------------------------------
// The phases

/// The picture before as the flip left it.
struct PictureBefore {
    const std::vector<GpuQuad>* quads = nullptr;
    const std::vector<PolygonSource>* sources = nullptr;
    const std::vector<PictureObject>* objects = nullptr;
    const PictureInterp::PointSet* points = nullptr;
    bool had_quads = false;
};

/// The frame's numbers the phases read.
struct PrepareFrame {
    float width = 512;   ///< W: 512 plus both widescreen margins
    float height = 400;  ///< H: the rows latched
    std::uint64_t vblank = 0;
    bool third_game = false;
    InterpOptions options;
    /// The second run's covered range of quad indices, [c0, c1).
    std::int32_t covered_first = 0, covered_end = 0;
};

/// Everything one phase reads and writes.
struct PrepareArgs {
    QuadPairing& pairing;
    const PictureRecord& now;
    const PictureBefore& before;
    const PrepareFrame& frame;
    /// The quads of the new picture the preparation looks at (0 unless it was recorded).
    std::size_t count() const { return now.recording ? now.quads.size() : 0; }
    bool covered() const { return frame.covered_end > frame.covered_first; }
    /// Moves new quad i by projecting its object's points at x = 0: per corner the offset from
    /// its new place to its place before. Absent, or false, when it cannot.
    const std::function<bool(std::size_t i, float offset[8])>* project = nullptr;
};

/// The object table's entry of new quad i, or null.
inline ObjectMotion* object_motion_of(QuadPairing& p, std::size_t i) {
    if (i >= p.object_entry.size()) return nullptr;
    const std::int32_t e = p.object_entry[i];
    if (e < 0 || static_cast<std::size_t>(e) >= p.objects.size()) return nullptr;
    return &p.objects[static_cast<std::size_t>(e)];
}

/// What a quad without source reads: a polygon without source.
inline constexpr PolygonSource kSourceless{1};

/// The source of new quad i; a quad without one reads as a polygon without source.
inline const PolygonSource& source_of(const std::vector<PolygonSource>& sources, std::size_t i) {
    return i < sources.size() ? sources[i] : kSourceless;
}
/// A float as x86 converts it to a 32-bit integer: INT32_MIN for NaN and out of range.
std::int32_t to_int32_x86(double v);

// Matching (kinds, keys, places, maps, the object table, texture and key matching).
void phase_command_kinds(const PrepareArgs& a);
void phase_reset_tables(const PrepareArgs& a);
void phase_keys_and_places(const PrepareArgs& a);
void phase_maps(const PrepareArgs& a);
void phase_new_object_log(const PrepareArgs& a, const InterpView& view);
void phase_size_tables(const PrepareArgs& a);
void phase_object_table(const PrepareArgs& a);
void phase_texture_matching(const PrepareArgs& a);
/// Returns the polygons looked for (quads with a key of their own).
std::uint64_t phase_key_matching(const PrepareArgs& a);

// Object pairing. It fills the new objects' source addresses in the record itself (the flip
// carries them to the picture before).
void phase_object_pairing(const PrepareArgs& a, PictureRecord& now);
void fit_object_motion(const PrepareArgs& a, std::size_t object);
/// The cosine of the turn of a matrix made orthogonal by averaging with its inverse
/// transposed (at most 12 steps, until the change is below 1e-9); 2 when it cannot be inverted.
double rotation_cosine(const double* r);
/// The 3D statistics of the matching, printed every 300 vblanks.
void phase_statistics(const PrepareArgs& a);

// Second chances for refused matches.
void phase_motion_samples(const PrepareArgs& a);
void phase_retry_refused(const PrepareArgs& a);
void phase_object_groups(const PrepareArgs& a);
void phase_taken_marks(const PrepareArgs& a);
void phase_texture_reidentify(const PrepareArgs& a);
void phase_cutout_runs(const PrepareArgs& a);

// Corner grid and motions; returns the polygons found.
void phase_box_errors(const PrepareArgs& a);
void phase_error_limits(const PrepareArgs& a);
void phase_strays(const PrepareArgs& a);
std::uint64_t phase_corner_grid(const PrepareArgs& a);
void phase_object_models(const PrepareArgs& a);
void phase_model_check(const PrepareArgs& a);
void phase_leftovers(const PrepareArgs& a);
void phase_without_partner(const PrepareArgs& a);
void phase_by_projection(const PrepareArgs& a);
void phase_quad_log(const PrepareArgs& a);
/// Whether new quad i's object is paired (its points can move it by projection).
bool object_paired(const PrepareArgs& a, std::size_t i);

// The verdict.
struct Verdict {
    std::uint8_t worth_drawing = 0;
    std::uint64_t looked = 0, found = 0;
};
void phase_fill(const PrepareArgs& a);
/// Where quad before j is drawn: kept ahead of the shadow and car-part quads that followed it.
std::int32_t carried_order_place(const PrepareArgs& a, std::size_t j, std::int32_t place);
void phase_carried(const PrepareArgs& a);
void phase_carried_log(const PrepareArgs& a);
/// The diagnostic of drawing order: rows of a car drawn before ground that lies in front.
void phase_order_log(const PrepareArgs& a);
void phase_uncover(const PrepareArgs& a);
Verdict phase_verdict(const PrepareArgs& a, std::uint64_t looked, std::uint64_t found);
