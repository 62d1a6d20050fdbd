#pragma once
// The board's state of the second run of the game's drawing routine: snapshot bookkeeping, the
// run in progress, the frame thread's backups and the statistics.

#include "interp/interp.h"
#include "interp/routine.h"

#include <cstdint>
#include <vector>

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
    std::vector<std::uint16_t> backup_queue;

    struct Statistics {
        std::uint64_t second_runs = 0, failed = 0, loop_runs = 0, with_before = 0, not_as_first = 0,
                      unchanged = 0, changed = 0, other_cutout = 0, waited = 0, asked_late = 0,
                      drawn = 0, last_log_vblank = 0;
        double total_ms = 0, processor_ms = 0, polygons_ms = 0, points_ms = 0, twin_ms = 0;
    } stats;
};

struct TmsCore;
void save_cpu_context(const TmsCore& core, CpuContext& out);
void restore_cpu_context(TmsCore& core, const CpuContext& context, bool clear_interrupts);
