#pragma once
// The game's drawing routine as the host finds it in the program the board holds in main RAM:
// its projection loops, the routine's entry and returns, and the projected points the loops
// leave behind, which give polygons their object and point indices. Pure functions over the
// board's memories; the board keeps the state and installs the hooks.

#include "interp/interp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// A loop of the game that projects an object's points (start -1 = empty entry).
struct ProjectionLoop {
    std::int32_t start = -1;  ///< the RPTB word opening the loop, the hook address
    std::int32_t ash = 0;     ///< the ASH -4 word inside it
    std::int32_t end = -1;    ///< the first address after the repeated block
    std::uint8_t other_register = 0;
};
using ProjectionLoops = std::array<ProjectionLoop, 16>;

/// The drawing routine and the return addresses of its (at most four) call sites.
struct DrawingRoutine {
    std::int32_t routine = -1;
    std::array<std::int32_t, 4> returns{-1, -1, -1, -1};
    std::int32_t candidate = -1;  ///< the address searched or given, before its call sites
    std::int32_t calls = 0;  ///< the call sites counted (also when too many dropped the routine)
};

/// One of the last eight runs of a first-pattern loop, newest first.
struct RecentLoopRun {
    std::uint32_t object = 0;
    std::uint32_t output = 0;
    std::int32_t capacity = 0;
    std::uint32_t table_base = 0;
    std::uint32_t second = 0;
    std::int32_t occurrence = 0;
    std::int32_t table_limit = 4999;
    std::int32_t object_index = -1;
    std::int32_t bank = -1;
    std::int32_t tries = 0;
};
using RecentLoopRuns = std::array<RecentLoopRun, 8>;

/// The board's memories as the analysis reads them. `peek` answers what lies outside them.
struct GameMemory {
    const std::uint32_t* ram = nullptr;  ///< 0x000000
    std::size_t ram_words = 0;
    const std::uint32_t* fast_ram = nullptr;  ///< 0x400000
    std::size_t fast_words = 0;
    const std::uint32_t* on_chip = nullptr;  ///< 0x809000, 4096 words
    std::function<std::uint32_t(std::uint32_t)> peek;

    /// On-chip block, main RAM or fast RAM; 0xDEADBEEF elsewhere.
    std::uint32_t word(std::uint32_t address) const;
};

/// The loops of a program in main RAM: ASH -4, IR1 first, then ASH -4 into other registers,
/// each inside an RPTB block that opens less than 96 words before it and ends at most 128 after.
ProjectionLoops find_projection_loops(const std::uint32_t* ram, std::size_t words);

/// The lowest loop start, -1 when there is none.
std::int32_t lowest_loop_start(const ProjectionLoops& loops);

/// Searches the routine (when `preset` is -1 and `search`) from the lowest loop start down for
/// the nearest address exactly one CALL targets; a nearer address two CALLs target ends the
/// search. Then collects the call sites: one to four keep the routine.
DrawingRoutine find_drawing_routine(const std::uint32_t* ram, std::size_t words,
                                    const ProjectionLoops& loops, std::int32_t preset, bool search);

/// The lines the loop and routine searches log.
std::string projection_loops_line(const ProjectionLoops& loops);
std::string drawing_routine_line(const DrawingRoutine& routine, const ProjectionLoops& loops,
                                 bool with_loops);

/// The address register (0..7) of the table a first-pattern loop reads by *+ARn(IR1), in the
/// three words after its ASH; 2 when none does.
int loop_table_register(const GameMemory& memory, std::int32_t ash);
/// The signed immediate of a CMPI #imm16 at `address` (any register, or IR1 only), else 4999.
std::int32_t loop_table_limit(const GameMemory& memory, std::int32_t address, bool ir1_only);

/// The game's projection scale at depth z: its table entry at base + clamp(floor(z) / 16).
double depth_scale(const GameMemory& memory, std::uint32_t base, std::int32_t limit, double z);

/// A memory float word of the game as a double.
double game_float_value(std::uint32_t word);

/// The registers that name a polygon's four points (IR0 and the offsets AR4, AR5, AR2, AR3).
struct PointRegisters {
    std::uint32_t base = 0;
    std::array<std::uint32_t, 4> offsets{};
};

/// Finds the loop run whose output holds the polygon's four corners and the object made of it
/// in the recording record (making it when needed). Out: the 1-based object index and each
/// corner's point within it.
bool identify_loop_points(const std::uint16_t* polygon, const PointRegisters& registers,
                          const GameMemory& memory, RecentLoopRuns& runs, PictureRecord& record,
                          int recording_bank, std::int32_t* object_out, std::int16_t point_out[4]);

/// The third game's tables behind its points, all indexed by point id: the picture's two point
/// tables (object index and point within it, -1 = not seen) and the exact screen positions its
/// object hook works out.
struct KraylePointTables {
    const std::vector<std::int32_t>* object = nullptr;
    const std::vector<std::int32_t>* point = nullptr;
    const std::vector<float>* screen_x = nullptr;
    const std::vector<float>* screen_y = nullptr;
};

/// The slot of a third-game point address, shared by the point ids and the exact-position
/// tables: the upper on-chip half 0x809800-0x809FFF gives 0..2047; an address within 2048 words
/// from `list_base` (the game's point list, itself in 0x10000-0x1EFFF, so the whole list lies in
/// main RAM) gives 2048 onwards; anything else -1.
std::int32_t krayle_point_slot(std::uint32_t address, std::uint32_t list_base);

/// The point id of a third-game point address: its slot, with the game's point list read from
/// the word at 0x11202.
std::int32_t krayle_point_id(const GameMemory& memory, std::uint32_t address);

/// Names the object and corner points of a third-game polygon whose corners the game took from
/// the points at `addresses` (AR3, AR4, AR5, AR6). Out: the 1-based object index and each
/// corner's point within it.
bool identify_krayle_points(const std::uint16_t* polygon,
                            const std::array<std::uint32_t, 4>& addresses, const GameMemory& memory,
                            const KraylePointTables& tables, std::int32_t* object_out,
                            std::int16_t point_out[4]);

/// Shifts the recent runs down and fills the newest from a first-pattern loop start.
struct LoopStartRegisters {
    std::uint32_t ar0 = 0, ar1 = 0, ar2 = 0, ar3 = 0, rc = 0;
};
void note_loop_run(RecentLoopRuns& runs, const LoopStartRegisters& r, std::int32_t occurrence,
                   std::int32_t table_limit);

/// The projection loop run in progress (first and second games).
struct OpenLoopRun {
    std::uint8_t active = 0;
    std::int32_t loop_index = 0;
    std::uint32_t output = 0;
    std::uint32_t count = 0;
    std::uint32_t key_ar0 = 0;
    std::uint32_t key_ar1 = 0;
    std::int32_t pair_occurrence = 0;
    std::int32_t object_occurrence = 0;
    std::uint32_t table_base = 0;
    std::int32_t table_limit = 4999;
};

// -------------------------------------------------------------------------------------------------
// Fits of a loop run's points to the picture before's

/// The keys the second run finds the picture before's run by.
std::uint64_t exact_run_key(const LoopRun& r);
std::uint64_t loose_run_key(const LoopRun& r);

/// A point's three words normalised to camera space ((x - 256) / s, (y - 200) / s, z); false
/// when |x| or |y| reach 1e6 or the scale is not positive.
bool normalise_point(const GameMemory& memory, const std::uint32_t words[3], std::uint32_t base,
                     std::int32_t limit, double out[3]);

/// The unit quaternion (w first, w >= 0) of the rotation best mapping the picture before's
/// points onto this picture's, from their cross covariance S (row j, column k).
std::array<double, 4> fit_rotation_quaternion(const double s[9]);

/// The rotation by the fraction x of q's angle.
void slerp_from_identity(const std::array<double, 4>& q, double x, double out[9]);

struct RigidFit {
    double centre_before[3] = {}, centre_now[3] = {};
    std::array<double, 4> quaternion{1, 0, 0, 0};
    double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double residual = 0;
};

/// A pair of points a fit used: the point's number in both runs and its normalised position in
/// this picture and in the picture before.
struct FitPair {
    std::int32_t index = 0;
    std::array<double, 3> now{}, before{};
};

/// Fits run a's points (this picture) to run b's (the picture before), pair by pair; returns the
/// number of pairs both valid. `points_a`/`points_b` are the snapshots' point words. `pairs`,
/// when given, receives those pairs in the runs' order (else a vector of the thread is used).
int rigid_fit(const GameMemory& memory, const LoopRun& a,
              const std::vector<std::uint32_t>& points_a, const LoopRun& b,
              const std::vector<std::uint32_t>& points_b, RigidFit& out,
              std::vector<FitPair>* pairs = nullptr);

/// A well-fitted run's motion as a candidate for the motion of the whole scene: its centroids,
/// its rotation and where it carries three reference points of the camera's space.
struct SceneCandidate {
    double centre_before[3] = {}, centre_now[3] = {};
    std::array<double, 4> quaternion{1, 0, 0, 0};
    double images[9] = {};
};

SceneCandidate scene_candidate(const RigidFit& fit);

/// The candidate nearest the per-coordinate medians of all candidates' images; -1 with two
/// candidates or fewer (two runs moving apart tell nothing of the scene).
int choose_scene_motion(const std::vector<SceneCandidate>& candidates);

/// Projects a stored point of an object with the object's own transform fields: a loop run's
/// object (flags 0x10) by the game's depth table, a flat object (0x04) by its scale and
/// offsets, a third-game object by its rotation, position and reciprocal table.
bool project_object_point(const GameMemory& memory, const PictureObject& object, const float p[3],
                          float* x, float* y, float* depth);
