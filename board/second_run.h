#pragma once
// The board's state of the second run of the game's drawing routine: snapshot bookkeeping, the
// run in progress, the frame thread's backups and the statistics.

#include "interp/interp.h"
#include "interp/routine.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ZarnUnit;

/// One second run asked of the twin board.
struct TweenRequest {
    std::int32_t snapshot_a = -1;
    std::int32_t snapshot_b = -1;
    float x = 0;
    std::uint64_t sequence = 0;
    std::uint64_t vblank = 0;
    std::int32_t shadows = 0;
    std::int32_t tween_test = 0;
    float hud_factor = 0;
    std::uint8_t clean_sky = 0;
    std::uint16_t page_control = 0;
};

/// A second-run picture the twin left for the frame thread; sequence 0 = free.
struct TwinResult {
    std::uint64_t sequence = 0;
    float x = 0;
    std::uint8_t ok = 0;
    PictureRecord picture;
    std::uint64_t loop_runs = 0, with_before = 0, not_as_first = 0;
    double run_ms = 0, processor_ms = 0, polygons_ms = 0, points_ms = 0;
};

/// The twin board and its thread, on the main board. The mutex guards the queue, the current
/// request, working, stop, the result counter and the results.
struct TwinLink {
    std::unique_ptr<ZarnUnit> board;
    std::uint8_t failed = 0;
    std::uint64_t texture_generation = ~std::uint64_t(0);
    std::thread thread;
    std::mutex mutex;
    std::condition_variable requests, done;
    std::vector<TweenRequest> queue;
    TweenRequest current;
    std::uint8_t working = 0, stop = 0;
    std::int32_t result_counter = 0;
    std::array<TwinResult, 6> results;
    /// Tests (under the mutex): while hold_queue is set the thread takes no request; while
    /// hold_run is set it holds the request it took before running it.
    std::uint8_t hold_queue = 0, hold_run = 0;
};

struct TweenState {
    std::uint64_t sequence = 0;  ///< never reset: an old result must not match a new snapshot
    std::int32_t current_slot = -1;
    OpenLoopRun open_run;
    std::uint32_t table_base_found = 0;
    IdMap<std::uint64_t, std::int32_t> pair_counts, object_counts;

    // The run in progress.
    std::uint8_t return_reached = 0;
    float x = 0;
    const TweenSnapshot* a = nullptr;
    const TweenSnapshot* b = nullptr;
    std::uint64_t run_index = 0;
    IdMap<std::uint64_t, std::int32_t> b_by_key, b_by_object, a_by_key;

    // The frame thread's backups around a run.
    std::vector<std::uint32_t> backup_ram, backup_fast_ram, backup_on_chip;
    std::uint8_t keep_memory = 0;          ///< the run copies pages it replaces into the backups
    std::vector<std::uint8_t> kept_pages;  ///< one flag a page: the snapshot's copy replaced it
    std::vector<std::uint16_t> backup_queue;

    struct Statistics {
        std::uint64_t second_runs = 0, failed = 0, loop_runs = 0, with_before = 0, not_as_first = 0,
                      unchanged = 0, changed = 0, other_cutout = 0, waited = 0, asked_late = 0,
                      drawn = 0, last_log_vblank = 0;
        double total_ms = 0, processor_ms = 0, polygons_ms = 0, points_ms = 0, twin_ms = 0;
    } stats;

    TwinLink twin;
    /// On a twin: its core's hook filter must be rebuilt before its next run.
    std::uint8_t rebuild_hook_filter = 0;
};

/// A rigid motion between the pictures: a turn about `before` (the picture before's centre),
/// then the move to `now` (this picture's).
struct RigidMotion {
    const double* rotation;
    const std::array<double, 4>* quaternion;
    const double* before;
    const double* now;
};

struct SceneMotionCache;
/// Called as a board is destroyed: every thread's scene motion found so far is stale, as a new
/// board may take the old one's address (and so its snapshots' addresses and sequences).
void forget_scene_motions();

struct TmsCore;
void save_cpu_context(const TmsCore& core, CpuContext& out);
void restore_cpu_context(TmsCore& core, const CpuContext& context, bool clear_interrupts);
