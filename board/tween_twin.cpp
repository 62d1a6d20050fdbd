// The twin board: a second board of the same ROM set whose thread runs the second runs of the
// main board's snapshots, so that the frame thread finds the in-betweens' pictures made.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"
#include "platform/thread.h"

#include <algorithm>
#include <cmath>

namespace {

// A negative slot stands for every slot; otherwise a request matches through either of its two
// snapshots, because second_run is given both.
bool uses_slot(const TweenRequest& r, int slot) {
    return slot < 0 || r.snapshot_a == slot || r.snapshot_b == slot;
}

/// The main board's settings a second run depends on.
void copy_settings(const ZarnUnit& from, ZarnUnit& to) {
    to.options = from.options;
    to.natives_on = from.natives_on;
    to.pace_mode = from.pace_mode;
    to.car_depth = from.car_depth;
    to.subpixel = from.subpixel;
    to.scene_depth = from.scene_depth;
    to.perspective = from.perspective;
    to.distance_fade = from.distance_fade;
    to.fade_factor = from.fade_factor;
    to.clean_cutouts = from.clean_cutouts;
    to.clean_sky = from.clean_sky;
    to.shadow_mode = from.shadow_mode;
    to.hud_margin = from.hud_margin;
    InterpOptions& o = to.pictures.options;
    o = from.pictures.options;
    // These overrides must follow the whole-struct copy above, which would undo them. With
    // tween_thread at 0 the twin cannot start a worker of its own.
    o.interpolate = 1;
    o.tween = 1;
    o.interp3d = 0;
    o.tween_thread = 0;
    o.interp_t = 0;
    to.sound_thread_mode = 0;
    to.draw_ns_per_pixel = 0;
    to.cpu->blocks_on = from.cpu->blocks_on;
    to.cpu->use_module = from.cpu->use_module;
    to.cpu->natives_on = from.cpu->natives_on;
}

// The two CPU switches are written after reset(), so the main board's values stand whatever the
// reset leaves. The hook filter is only marked here: tween_twin_main rebuilds it on the worker
// before the next second run.
void reset_twin(const ZarnUnit& main, ZarnUnit& twin) {
    twin.reset();
    twin.cpu->interpret_missing = main.cpu->interpret_missing;
    twin.cpu->stop_on_missing = main.cpu->stop_on_missing;
    twin.tween.rebuild_hook_filter = 1;
}

}  // namespace

// Loads, configures and resets the second board before its thread starts. A failure at any stage
// sets t.failed, which makes later calls return at the first test instead of loading the ROM set
// again for each request.
void ZarnUnit::tween_start_twin() {
    TwinLink& t = tween.twin;
    if (is_twin || t.board || t.failed || !pictures.options.tween ||
        !pictures.options.tween_thread || rom_zip_path.empty() || draw_routine_entry < 0)
        return;
    auto twin = std::make_unique<ZarnUnit>();
    twin->is_twin = 1;
    std::string error;
    if (!twin->load_roms(rom_zip_path, version, &error)) {
        t.failed = 1;
        return;
    }
    copy_settings(*this, *twin);
    twin->pictures.options.tween_test = pictures.options.tween_test;
    reset_twin(*this, *twin);
    // All ones marks the twin's texture RAM as stale: the next tween_request finds a different
    // generation and copies the array.
    t.texture_generation = ~std::uint64_t(0);
    // A twin that finds another routine would replay other code than the snapshots hold.
    if (twin->draw_routine_entry != draw_routine_entry) {
        t.failed = 1;
        return;
    }
    // The board and the cleared stop flag must be in place before the thread starts, since
    // tween_twin_main dereferences t.board at once and leaves when stop is set.
    t.board = std::move(twin);
    t.stop = 0;
    if (!platform::start_thread(
            &t.thread, [this] { tween_twin_main(); }, &error)) {
        // Without its thread nobody would ever answer a request.
        t.board.reset();
        t.failed = 1;
    }
}

// Queues the second runs for a snapshot before their pictures are needed, starting the twin on
// first use. Without a usable snapshot just before this one it queues nothing.
void ZarnUnit::tween_request(int slot) {
    TwinLink& t = tween.twin;
    const InterpOptions& o = pictures.options;
    if (is_twin || !o.tween_thread || !o.interpolate || slot < 0 || slot > 3) return;
    const TweenSnapshot& s = pictures.snapshots[std::size_t(slot)];
    if (!s.valid) return;
    int before = -1;
    for (int i = 0; i < 4; ++i) {
        const TweenSnapshot& b = pictures.snapshots[std::size_t(i)];
        // The partner must be closed, directly precede this snapshot and be at most 6 vblanks
        // older: for sequence 12 at vblank 100, sequence 11 from vblank 94 is accepted and from 93
        // is not.
        if (b.valid && !b.open && b.sequence + 1 == s.sequence && b.vblank + 6 >= s.vblank)
            before = i;
    }
    if (before < 0) return;
    if (!t.board) tween_start_twin();
    if (!t.board) return;
    if (texture_generation != t.texture_generation) {
        {
            // The texture copy must not overlap a second run on the same board. With the queue
            // empty and working at 0 the worker has nothing to start, so the copy can follow after
            // the mutex is released.
            std::unique_lock<std::mutex> lock(t.mutex);
            t.queue.clear();
            t.done.wait(lock, [&] { return !t.working; });
        }
        t.board->texture_ram = texture_ram;
        t.board->texture_generation = texture_generation;
        t.texture_generation = texture_generation;
    }
    const int c = pictures.frames_per_picture >= 2 && pictures.frames_per_picture <= 4
                      ? pictures.frames_per_picture
                      : 2;
    // The settings travel by value with the request, so the worker uses those of the posting
    // moment and need not read them from the main board while the frame thread changes them.
    TweenRequest r;
    r.snapshot_a = slot;
    r.snapshot_b = before;
    r.sequence = s.sequence;
    r.vblank = frame_count;
    r.shadows = shadow_mode;
    r.tween_test = o.tween_test;
    r.clean_sky = clean_sky;
    r.page_control = page_control;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // A fixed interp_t gives one request. Otherwise c pictures need c - 1 evenly spaced
        // in-betweens: 4 gives 0.25, 0.5 and 0.75, and 2 gives 0.5 alone.
        if (o.interp_t > 0) {
            r.x = o.interp_t;
            t.queue.push_back(r);
        } else {
            for (int i = 1; i < c; ++i) {
                r.x = float(i) / float(c);
                t.queue.push_back(r);
            }
        }
    }
    t.requests.notify_all();
}

// Call before a snapshot slot is overwritten: the worker reads snapshots without the mutex. Queued
// requests for the slot are discarded, and a run already using it is waited for, so this can block
// for the length of a second run.
void ZarnUnit::tween_release_slot(int slot) {
    TwinLink& t = tween.twin;
    if (!t.board) return;
    std::unique_lock<std::mutex> lock(t.mutex);
    t.queue.erase(std::remove_if(t.queue.begin(), t.queue.end(),
                                 [slot](const TweenRequest& r) { return uses_slot(r, slot); }),
                  t.queue.end());
    // t.current keeps its old value after a run, so it only counts while working is set.
    t.done.wait(lock, [&] { return !t.working || !uses_slot(t.current, slot); });
}

// Touches the twin without taking the mutex, so the worker must be idle; tween_release_slot(-1)
// empties the queue and waits for that.
void ZarnUnit::tween_sync_twin() {
    TwinLink& t = tween.twin;
    if (!t.board) return;
    copy_settings(*this, *t.board);
    t.board->pictures.options.tween_test = pictures.options.tween_test;
    reset_twin(*this, *t.board);
    t.texture_generation = ~std::uint64_t(0);
}

// Does nothing without a running thread, so a second call is harmless. The worker tests stop only
// at its waits, so a second run in progress finishes before the join returns.
void ZarnUnit::tween_stop_twin() {
    TwinLink& t = tween.twin;
    if (!t.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.stop = 1;
    }
    t.requests.notify_all();
    // Also wakes a caller waiting in tween_picture_from_twin, whose condition includes stop.
    t.done.notify_all();
    t.thread.join();
}

void ZarnUnit::tween_twin_main() {
    TwinLink& t = tween.twin;
    ZarnUnit& twin = *t.board;
    std::unique_lock<std::mutex> lock(t.mutex);
    for (;;) {
        t.requests.wait(lock, [&] { return t.stop || (!t.queue.empty() && !t.hold_queue); });
        if (t.stop) return;
        // Leaving the queue and becoming t.current happen under one lock, so other threads find a
        // request in one place or the other and never miss it between them.
        t.current = t.queue.front();
        t.queue.erase(t.queue.begin());
        t.working = 1;
        // hold_run parks the worker with a request already taken and working set, whereas
        // hold_queue above keeps it from taking one.
        t.requests.wait(lock, [&] { return t.stop || !t.hold_run; });
        if (t.stop) {
            t.working = 0;
            t.done.notify_all();
            return;
        }
        const TweenRequest r = t.current;
        lock.unlock();

        twin.shadow_mode = r.shadows;
        twin.clean_sky = r.clean_sky;
        twin.page_control = r.page_control;
        twin.frame_count = r.vblank;
        twin.pictures.options.tween_test = r.tween_test;
        if (twin.tween.rebuild_hook_filter) {
            twin.tween.rebuild_hook_filter = 0;
            twin.cpu->rebuild_hook_filter();
        }
        TweenState::Statistics& st = twin.tween.stats;
        // Cleared for each run, because tween_picture_from_twin adds a result's figures to the
        // main board's totals.
        st.loop_runs = st.with_before = st.not_as_first = 0;
        st.processor_ms = st.polygons_ms = st.points_ms = 0;
        const double t0 = platform::clock_ms();
        const bool ok = twin.second_run(pictures.snapshots[std::size_t(r.snapshot_a)],
                                        pictures.snapshots[std::size_t(r.snapshot_b)], r.x);
        const double ms = platform::clock_ms() - t0;

        lock.lock();
        // Six results form a ring: the seventh replaces the first, whether or not it was
        // collected.
        TwinResult& out = t.results[std::size_t(t.result_counter % 6)];
        ++t.result_counter;
        out.sequence = r.sequence;
        out.x = r.x;
        out.ok = ok;
        out.run_ms = ms;
        out.loop_runs = st.loop_runs;
        out.with_before = st.with_before;
        out.not_as_first = st.not_as_first;
        out.processor_ms = st.processor_ms;
        out.polygons_ms = st.polygons_ms;
        out.points_ms = st.points_ms;
        // Swapped, not copied: the twin keeps the old buffers for its next run.
        std::swap(out.picture, twin.pictures.second_run_record);
        t.working = 0;
        t.done.notify_all();
    }
}

// Collects a finished picture, or waits for it, asking first if nobody has. On false *ok is
// untouched; on true it holds second_run's own answer, which may still be false. The snapshot must
// be an element of pictures.snapshots, as its slot comes from pointer subtraction.
bool ZarnUnit::tween_picture_from_twin(const TweenSnapshot& a, float x, bool* ok) {
    TwinLink& t = tween.twin;
    TweenState::Statistics& st = tween.stats;
    auto near = [&](std::uint64_t sequence, float rx) {
        return sequence == a.sequence && std::fabs(rx - x) < 1e-4f;
    };
    const int slot = int(&a - pictures.snapshots.data());
    std::unique_lock<std::mutex> lock(t.mutex);
    auto find = [&]() -> TwinResult* {
        // Sequence 0 marks an entry that is empty or already collected.
        for (TwinResult& r : t.results)
            if (r.sequence != 0 && near(r.sequence, r.x)) return &r;
        return nullptr;
    };
    if (!find()) {
        // A request that is running or queued is only waited for, so the same picture is not made
        // twice.
        const bool asked = (t.working && near(t.current.sequence, t.current.x)) ||
                           std::any_of(t.queue.begin(), t.queue.end(), [&](const TweenRequest& r) {
                               return near(r.sequence, r.x);
                           });
        if (asked) {
            ++st.waited;
        } else {
            int before = -1;
            for (int i = 0; i < 4; ++i) {
                const TweenSnapshot& b = pictures.snapshots[std::size_t(i)];
                if (b.valid && !b.open && b.sequence + 1 == a.sequence) before = i;
            }
            TweenRequest r;
            r.snapshot_a = slot;
            r.snapshot_b = before;
            r.x = x;
            r.sequence = a.sequence;
            r.vblank = frame_count;
            r.shadows = shadow_mode;
            r.tween_test = pictures.options.tween_test;
            r.clean_sky = clean_sky;
            r.page_control = page_control;
            // Goes to the front, since the frame thread is waiting for this one now.
            t.queue.insert(t.queue.begin(), r);
            t.requests.notify_all();
            ++st.asked_late;
        }
    }
    // Bounded: a twin that cannot answer in time leaves this in-between to the moved quads.
    TwinResult* found = nullptr;
    // The lock is held again whenever the condition runs and after the wait, so the worker cannot
    // refill the entry behind found. A stop ends the wait in time but without a result, hence both
    // tests below.
    const bool in_time = t.done.wait_for(lock, std::chrono::milliseconds(100), [&] {
        found = find();
        return found != nullptr || t.stop;
    });
    if (!in_time || !found) return false;
    *ok = found->ok;
    // Swapping sends the main board's old buffers into the ring, from where a later result swaps
    // them to the twin.
    std::swap(found->picture, pictures.second_run_record);
    st.loop_runs += found->loop_runs;
    st.with_before += found->with_before;
    st.not_as_first += found->not_as_first;
    st.processor_ms += found->processor_ms;
    st.polygons_ms += found->polygons_ms;
    st.points_ms += found->points_ms;
    st.twin_ms += found->run_ms;
    found->sequence = 0;
    return true;
}
