// Picture records: the quads and steps of each flush, overlay rows, margins, objects, and the
// upload log that puts back the palette and textures a recorded picture was drawn with.

#include "interp/interp.h"
#include "video/video_backend.h"

#include <algorithm>
#include <cstring>

namespace {

// The limits on quads, overlay words and objects are tested before appending, so the last batch
// let in may carry a record past them. Too many quads ends the recording; too many objects or
// overlay words only makes record_object or record_overlay skip the new data.
constexpr std::size_t kMaxQuads = 60000;
constexpr std::size_t kMaxOverlayWords = 4000000;
constexpr std::size_t kMaxObjects = 20000;
constexpr std::uint64_t kMaxLoggedBytes = 0x1800000;
constexpr std::size_t kOverlayWords = 512 * 512;
constexpr int kPointIds = 4096;

}  // namespace

PictureInterp::PictureInterp() {
    // -1 means that no object owns the id. record_object returns early unless point_object has
    // exactly this size.
    point_object.assign(kPointIds, -1);
    point_index.assign(kPointIds, -1);
}

// Sources must be added in the same order as the quads of their list, because record_quads pairs
// the two by index.
void PictureInterp::add_source(int kind, const PolygonSource& s) {
    (kind == 1 ? sources_shadow : kind == 2 ? sources_car : sources_3d).push_back(s);
}

void PictureInterp::clear_sources() {
    sources_3d.clear();
    sources_shadow.clear();
    sources_car.clear();
}

void PictureInterp::begin_picture(int bank) {
    bank &= 1;
    PictureRecord& r = records[static_cast<std::size_t>(bank)];
    // The clear comes before the flag is set, so the record starts empty and open. If work had
    // been prepared for this bank, it is marked as not prepared, since the data it was made from
    // is gone.
    r.clear();
    r.recording = 1;
    if (bank == prepared_bank) prepared = 0;
    recording_bank = bank;
    // The tables hold indices into the record's object list, so they must be emptied along with
    // it.
    point_object.assign(kPointIds, -1);
    point_index.assign(kPointIds, -1);
    object_map.clear();
    ++picture_counter[static_cast<std::size_t>(bank)];
}

// Appends one flush: all 3D quads as a block with their sources, an occluder command covering that
// block, then one command for each known run. Runs of kind 0 and 3 point into the block, while
// kinds 1 and 2 copy their quads to the end of the record. Quads and sources grow together, so one
// index serves both.
void PictureInterp::record_quads(PictureRecord& record) {
    if (!record.recording) return;
    const std::size_t base = record.quads.size();
    // An overfull record is emptied rather than cut short, and begin_picture opens it again. If it
    // is the one the schedule refers to, the schedule goes too, since its quads no longer exist.
    if (base > kMaxQuads || record.overlay_words.size() > kMaxOverlayWords) {
        record.clear();
        record.recording = 0;
        if (&record != &second_run_record &&
            &record == &records[static_cast<std::size_t>(scheduled_bank & 1)])
            drop_schedule();
        return;
    }
    static const std::vector<GpuQuad> none;
    const std::vector<GpuQuad>& q3 = view.quads_3d ? *view.quads_3d : none;
    const std::vector<GpuQuad>& qs = view.quads_shadow ? *view.quads_shadow : none;
    const std::vector<GpuQuad>& qc = view.quads_car ? *view.quads_car : none;
    // The source lists follow their quad lists; a list filled without interpolate has none.
    sources_3d.resize(q3.size());
    sources_shadow.resize(qs.size());
    sources_car.resize(qc.size());
    record.quads.insert(record.quads.end(), q3.begin(), q3.end());
    record.sources.insert(record.sources.end(), sources_3d.begin(), sources_3d.end());
    const auto b = static_cast<std::int32_t>(base);
    DrawCommand occ;
    occ.type = DrawCommand::kOccluders;
    occ.first = b;
    occ.count = static_cast<std::int32_t>(q3.size());
    record.commands.push_back(occ);
    if (!view.runs) return;
    for (const QuadRun& run : *view.runs) {
        DrawCommand c;
        c.count = run.count;
        switch (run.kind) {
            case 0:
                c.type = DrawCommand::kRun;
                // Run positions count from the start of this flush. If the record already held 100
                // quads, a run starting at 5 is stored as 105.
                c.first = b + run.first;
                break;
            case 3:
                c.type = DrawCommand::kSceneGroup;
                c.first = b + run.first;
                c.a[0] = run.extra;
                break;
            case 1:
            case 2: {
                c.type = static_cast<std::uint8_t>(run.kind);
                // The position is taken before the copy, so it is where the copied quads will
                // begin.
                c.first = static_cast<std::int32_t>(record.quads.size());
                c.a[0] = run.extra;
                const std::vector<GpuQuad>& list = run.kind == 1 ? qs : qc;
                const std::vector<PolygonSource>& src =
                    run.kind == 1 ? sources_shadow : sources_car;
                // Clamps the range to the list: with 10 quads, a run starting at 8 for 5 copies
                // numbers 8 and 9. A start past the end copies nothing.
                const auto from = static_cast<std::size_t>(std::max(run.first, 0));
                const std::size_t to =
                    std::min(list.size(), from + static_cast<std::size_t>(std::max(run.count, 0)));
                if (from < to) {
                    record.quads.insert(record.quads.end(), list.begin() + from, list.begin() + to);
                    record.sources.insert(record.sources.end(), src.begin() + from,
                                          src.begin() + to);
                }
                break;
            }
            default:
                // This continues the loop over the runs, so a run of another kind adds no command.
                continue;
        }
        record.commands.push_back(c);
    }
}

// The command carries only its type; its place in the list tells when the margins come, relative
// to the quads and overlays around it.
void PictureInterp::record_margins(int bank) {
    PictureRecord& r = records[static_cast<std::size_t>(bank & 1)];
    if (!r.recording) return;
    DrawCommand c;
    c.type = DrawCommand::kMargins;
    r.commands.push_back(c);
}

// Copies the rows into the mirror first, even when the page is not being recorded, so the mirror
// follows every valid call. Then it stores the rows that hold something, with a command that says
// where they lie in overlay_words.
void PictureInterp::record_overlay(int page, const std::uint16_t* rows, int first, int last,
                                   int left, int centre, int right) {
    if (overlay_mirror.size() != kOverlayWords) overlay_mirror.assign(kOverlayWords, 0);
    first = std::max(first, 0);
    last = std::min(last, 511);
    if (first > last) return;
    std::memcpy(overlay_mirror.data() + static_cast<std::size_t>(first) * 512,
                rows + static_cast<std::size_t>(first) * 512,
                static_cast<std::size_t>(last - first + 1) * 512 * sizeof(std::uint16_t));
    PictureRecord& r = records[static_cast<std::size_t>(page & 1)];
    if (!r.recording || r.overlay_words.size() > kMaxOverlayWords) return;
    // A row counts as written if any of its 512 words has the top bit set. Only empty rows at the
    // two ends are trimmed: if rows 10 to 20 come in and just 12 and 15 are written, rows 12 to 15
    // are stored, 2048 words in all.
    auto written = [rows](int row) {
        const std::uint16_t* w = rows + static_cast<std::size_t>(row) * 512;
        for (int i = 0; i < 512; ++i)
            if (w[i] & 0x8000) return true;
        return false;
    };
    while (first <= last && !written(first)) ++first;
    while (last >= first && !written(last)) --last;
    if (first > last) return;
    DrawCommand c;
    c.type = DrawCommand::kOverlay;
    c.first = first;
    c.count = last - first + 1;
    // The offset must be read before the insert below, while the size still marks the start of the
    // new rows.
    c.a[0] = static_cast<std::uint32_t>(r.overlay_words.size());
    c.a[1] = static_cast<std::uint32_t>(left);
    c.a[2] = static_cast<std::uint32_t>(centre);
    c.a[3] = static_cast<std::uint32_t>(right);
    r.commands.push_back(c);
    r.overlay_words.insert(r.overlay_words.end(), rows + static_cast<std::size_t>(first) * 512,
                           rows + static_cast<std::size_t>(last + 1) * 512);
}

// Appends the object's points to the bank being recorded and notes which object and point each id
// belongs to. points holds three floats per point and ids one number per point, both for
// object.point_count entries.
void PictureInterp::record_object(const PictureObject& object, const float* points,
                                  const std::int32_t* ids) {
    PictureRecord& r = records[static_cast<std::size_t>(recording_bank & 1)];
    if (!r.recording || r.objects.size() > kMaxObjects ||
        point_object.size() != static_cast<std::size_t>(kPointIds))
        return;
    PictureObject o = object;
    const std::size_t first = r.points.size() / 3;
    // Counted in points, not in floats, so the index can be used with the screen and validity
    // lists as well.
    o.first_point = static_cast<std::int32_t>(first);
    const std::size_t count = object.point_count;
    r.points.insert(r.points.end(), points, points + 3 * count);
    const std::size_t total = first + count;
    // The side lists are brought to the same number of points: two values each for screen, three
    // for space and one for validity. New points start as valid with zero positions.
    r.point_screen.resize(2 * total, 0.0f);
    r.point_space.resize(3 * total, 0.0f);
    r.point_valid.resize(total, 1);
    const auto index = static_cast<std::int32_t>(r.objects.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t id = ids[i];
        // A point with an id outside the table stays in the record but cannot be looked up by id.
        // When an id comes again, the later object takes it over.
        if (id < 0 || id >= kPointIds) continue;
        point_object[static_cast<std::size_t>(id)] = index;
        point_index[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(i);
    }
    r.objects.push_back(o);
}

// Saves what a range held before an upload, then brings the mirror up to date. The view must
// already hold the new data, while the mirror still holds the old. first and last are inclusive
// and count palette entries of 4 bytes, or texture rows of 256.
void PictureInterp::log_upload(bool texture, int first, int last) {
    static const std::vector<std::uint32_t> no_palette;
    static const std::vector<std::uint8_t> no_texture;
    const std::vector<std::uint32_t>& pal = view.palette ? *view.palette : no_palette;
    const std::vector<std::uint8_t>& tex = view.texture ? *view.texture : no_texture;
    // A mirror of the wrong size, as on the first call, is replaced whole by the current data, so
    // the entry saved in this call holds the current contents.
    if (palette_mirror.size() != pal.size()) palette_mirror = pal;
    if (texture_mirror.size() != tex.size()) texture_mirror = tex;
    const std::int64_t units = texture ? static_cast<std::int64_t>(tex.size() / 256)
                                       : static_cast<std::int64_t>(pal.size());
    first = std::max(first, 0);
    // An empty palette or texture has no units, so last becomes -1 and the call returns below.
    last = static_cast<int>(std::min<std::int64_t>(last, units - 1));
    if (last < first) return;
    const std::uint64_t unit_bytes = texture ? 256 : 4;
    const std::uint64_t bytes = static_cast<std::uint64_t>(last - first + 1) * unit_bytes;
    // l is one past the end: texture rows 2 to 3 give f = 2 and l = 4, which is bytes 512 up to
    // 1024.
    const std::size_t f = static_cast<std::size_t>(first), l = static_cast<std::size_t>(last) + 1;
    if (scheduled != 0) {
        // The log must be complete to be undone, so when the next entry would pass the limit the
        // whole schedule is dropped instead of that entry. The mirror is still updated below.
        if (logged_bytes + bytes > kMaxLoggedBytes) {
            drop_schedule();
        } else {
            UploadLogEntry e;
            e.kind = texture ? 1 : 0;
            e.first = first;
            e.last = last;
            if (texture)
                e.texture.assign(texture_mirror.begin() + f * 256,
                                 texture_mirror.begin() + l * 256);
            else
                e.palette.assign(palette_mirror.begin() + f, palette_mirror.begin() + l);
            upload_log.push_back(std::move(e));
            logged_bytes += bytes;
        }
    }
    // This has to come after the entry is saved, or the log would keep the new contents in place
    // of the old ones.
    if (texture)
        std::copy(tex.begin() + f * 256, tex.begin() + l * 256, texture_mirror.begin() + f * 256);
    else
        std::copy(pal.begin() + f, pal.begin() + l, palette_mirror.begin() + f);
}

// With restore set, puts back the contents from before the logged uploads; without it, sends the
// current contents of the same ranges again. The log and the mirrors are not changed, so the two
// calls can be used as a pair around drawing a recorded picture.
void PictureInterp::replay_uploads(bool restore) {
    if (upload_log.empty() || !view.backend) return;
    IVideoBackend& b = *view.backend;
    if (!restore) {
        // The mirrors already hold the newest data, so the order of the entries does not matter
        // here.
        for (const UploadLogEntry& e : upload_log) {
            if (e.kind == 1)
                b.upload_texture_rows(texture_mirror.data(), e.first, e.last);
            else
                b.upload_palette(palette_mirror.data(), e.first, e.last);
        }
        return;
    }
    // The scratch starts as the mirrors: the back end's palette uploads send whole rows, and the
    // words of a row that no entry saved must stay as they are, not turn black or stale.
    scratch_palette = palette_mirror;
    scratch_texture = texture_mirror;
    // Going from newest to oldest leaves the oldest saved contents in place. If a row went from A
    // to B to C, the log holds A and then B; undoing sends B first and A last.
    for (auto it = upload_log.rbegin(); it != upload_log.rend(); ++it) {
        const UploadLogEntry& e = *it;
        const auto f = static_cast<std::size_t>(e.first);
        if (e.kind == 1) {
            std::copy(e.texture.begin(), e.texture.end(), scratch_texture.begin() + f * 256);
            b.upload_texture_rows(scratch_texture.data(), e.first, e.last);
        } else {
            std::copy(e.palette.begin(), e.palette.end(), scratch_palette.begin() + f);
            b.upload_palette(scratch_palette.data(), e.first, e.last);
        }
    }
}
