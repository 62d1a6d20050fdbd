// The preparation of a new picture against the picture before: its phases in order, over the
// pairing tables, with the scheduling state it leaves.

#include "interp/prepare.h"

namespace {

/// The second run's covered range: the newest complete snapshot of this bank's current picture,
/// when the snapshot before it is complete and less than 7 vblanks older.
void second_run_coverage(const PictureInterp& in, int bank, std::size_t n, PrepareFrame& f) {
    // An empty range makes covered() false, so the returns below mean that nothing is covered.
    f.covered_first = f.covered_end = 0;
    if (!in.options.tween || !in.routine_known) return;
    const TweenSnapshot* newest = nullptr;
    // Open or invalid snapshots are passed over, as are those of another bank or an earlier
    // picture; the highest sequence wins.
    for (const TweenSnapshot& s : in.snapshots)
        if (s.valid && !s.open && s.bank == bank &&
            s.picture == in.picture_counter[static_cast<std::size_t>(bank)] &&
            (!newest || s.sequence > newest->sequence))
            newest = &s;
    if (!newest) return;
    bool predecessor = false;
    // The predecessor needs the sequence number just below. With the newest at vblank 100, one at
    // 94 is accepted and one at 93 is not.
    for (const TweenSnapshot& s : in.snapshots)
        predecessor = predecessor || (s.valid && !s.open && s.sequence == newest->sequence - 1 &&
                                      newest->vblank - s.vblank < 7);
    // Negative counts give no usable range, and an end beyond n would point past the recorded
    // quads.
    if (!predecessor || newest->quads_at_end < 0 || newest->quads_at_entry < 0 ||
        n < static_cast<std::size_t>(newest->quads_at_end))
        return;
    f.covered_first = newest->quads_at_entry;
    f.covered_end = newest->quads_at_end;
}

}  // namespace

// Unset view pointers fall back to no margin, 400 rows and vblank 0. A margin of 44 gives a width
// of 512 + 88 = 600. The covered range stays empty here until second_run_coverage sets it.
PrepareFrame PictureInterp::prepare_frame() const {
    PrepareFrame f;
    f.width = 512.0f + 2.0f * static_cast<float>(view.hud_margin ? *view.hud_margin : 0);
    f.height = static_cast<float>(view.visible_height ? *view.visible_height : 400);
    f.vblank = view.frame_count ? *view.frame_count : 0;
    f.third_game = krayle();
    f.options = options;
    return f;
}

// Runs the phases in a fixed order over shared tables, later ones building on what earlier ones
// left there.
void PictureInterp::interp_prepare(int a) {
    const int bank = a & 1;
    const PictureRecord& r = records[static_cast<std::size_t>(bank)];
    // The moves by projection read the latest set as the points before.
    before_set = 0;
    PrepareFrame f = prepare_frame();
    const PictureBefore before{&quads_before, &sources_before, &objects_before, &before_points(),
                               before_had_quads != 0};
    // Moves by projection at x = 0, for the quads of paired objects.
    const std::function<bool(std::size_t, float*)> project = [this, &r](std::size_t i,
                                                                        float* offset) {
        // Both tables are checked, because the same index then reads the new object and its fit.
        const std::int64_t k = source_of(r.sources, i).object_index;
        if (k < 1 || static_cast<std::uint64_t>(k) > r.objects.size() ||
            static_cast<std::uint64_t>(k) > pairing.object_fit.size())
            return false;
        float at_x[4], now[4];
        return move_by_projection(r.objects[std::size_t(k - 1)],
                                  pairing.object_fit[std::size_t(k - 1)], r.points, r.point_screen,
                                  r.sources[i].point, 0, offset, at_x, now);
    };
    // args keeps references to f and before, so both must outlive the phases, and the covered
    // range written into f later is visible through args.
    PrepareArgs args{pairing, r, before, f};
    args.project = &project;
    const std::size_t n = args.count();
    prepared = 1;
    prepared_bank = bank;
    prepared_quads = n;
    // Cleared before the phases, so the early return below leaves a picture not worth drawing and
    // counts of zero.
    worth_drawing = 0;
    looked_for = found = 0;

    phase_command_kinds(args);
    phase_reset_tables(args);
    // Must precede the object pairing, which is skipped when args.covered() reports a range.
    second_run_coverage(*this, bank, n, f);
    // The record is passed again as mutable because args sees it as const while the pairing fills
    // in source addresses.
    if (options.interp3d && !r.objects.empty() && !args.covered())
        phase_object_pairing(args, records[static_cast<std::size_t>(bank)]);
    phase_keys_and_places(args);
    // Needs the object pairs and the keys, so it follows both phases.
    if (options.interp3d_log) phase_statistics(args);
    phase_maps(args);
    if (options.interp_new && before.had_quads) phase_new_object_log(args, view);
    // Matching needs quads on both sides. The phases above run regardless.
    if (n == 0 || !before.had_quads) return;

    phase_size_tables(args);
    phase_object_table(args);
    phase_texture_matching(args);
    const std::uint64_t looked = phase_key_matching(args);

    phase_motion_samples(args);
    phase_retry_refused(args);
    phase_object_groups(args);
    phase_taken_marks(args);
    phase_texture_reidentify(args);
    phase_cutout_runs(args);

    phase_box_errors(args);
    phase_error_limits(args);
    phase_strays(args);
    const std::uint64_t grid_found = phase_corner_grid(args);
    phase_object_models(args);
    phase_model_check(args);
    phase_leftovers(args);
    phase_without_partner(args);
    phase_by_projection(args);
    phase_quad_log(args);

    if (options.interp_order) phase_order_log(args);
    phase_fill(args);
    phase_carried(args);
    phase_carried_log(args);
    phase_uncover(args);
    // The verdict weighs the polygons looked for in key matching against those the corner grid
    // found, which is why both counts are kept until here.
    const Verdict v = phase_verdict(args, looked, grid_found);
    worth_drawing = v.worth_drawing;
    looked_for = v.looked;
    found = v.found;
}
