#pragma once
// Polygon statistics: per shown picture, how many polygons of each shape the game drew and how
// much of their bounding boxes they really cover at seven supersampling scales. An analysis aid
// that serves only while the board's stats_enabled is set (no option sets it).

#include <array>
#include <cstdint>

/// The supersampling scales, in column order.
inline constexpr std::array<int, 7> kStatsScales = {1, 2, 3, 4, 5, 6, 8};

/// Shape classes, in column order.
enum PolygonShape : int {
    kShapeRect,
    kShapeTriangle,
    kShapeConvex,
    kShapeConcave,
    kShapeBowtie,
    kShapeDegenerate,
};

/// The accumulators of one picture, all zero after each line written.
struct PolygonStats {
    std::int32_t polygons = 0;
    std::array<std::int32_t, 6> shapes{};
    std::array<double, 6> class_box{}, class_poly{};  ///< box and covered pixels at scale 1
    std::array<double, 7> box{}, poly{};              ///< sample counts per scale
};

struct StatsPoint {
    double x, y;
};

/// True when corners i-j and k-l of a quad cross properly: k and l lie strictly on opposite
/// sides of i-j, and i and j strictly on opposite sides of k-l.
bool segments_cross(const StatsPoint* points, int i, int j, int k, int l);

/// The shape class of a quad's corners (exact integer corners, in drawing order).
PolygonShape classify_quad(const StatsPoint* corners);
