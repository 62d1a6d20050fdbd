// Picture records, the upload log and polygon identity.

#include "tests/interp/interp_fixture.h"

#include <cstring>

namespace {

using Recording = InterpFixture;

// Pins exact hash values, so any change to the hash step shows here, and then checks the map
// through insertion, growth, clearing and swapping.
TEST(Identity, HashAndIdMapAreExact) {
    // Worked by hand from the hash step's definition.
    EXPECT_EQ(hash_combine(1, 0x1234), 0x9e81e114efce82e8ull);
    // Values are chained by passing one result as the seed of the next step.
    EXPECT_EQ(hash_combine(hash_combine(2, 0x8000), 0), 0x4c02fa2113259794ull);

    IdMap<std::uint64_t, std::int32_t> map;
    // Key 0 is an ordinary key: it must be absent from an empty map and found once inserted, so it
    // cannot serve as the mark of a free slot.
    EXPECT_EQ(map.find(0), map.end());
    EXPECT_TRUE(map.insert(0, 7).second);
    // The size of the index after the first insertion.
    EXPECT_EQ(map.index_size(), 128u);
    EXPECT_EQ(map.find(0)->value, 7);
    // Inserting a key that is present reports false and keeps the old value, 7 and not 9.
    EXPECT_FALSE(map.insert(0, 9).second);
    EXPECT_EQ(map.find(0)->value, 7);
    // Both 32-bit halves of these keys hold k, for example 0x0000000500000005 for k = 5. A hash
    // that only xored the halves together would send them all to one slot.
    for (std::uint64_t k = 1; k < 200; ++k) map.insert(k * 0x100000001ull, static_cast<int>(k));
    // With key 0 there are 200 entries, so the index needs at least 402 slots and must have grown
    // from 128. The lookups that follow prove that growing lost no entry.
    EXPECT_GE(map.index_size(), 2 * map.size() + 2);
    for (std::uint64_t k = 1; k < 200; ++k) EXPECT_EQ(map.find(k * 0x100000001ull)->value, int(k));
    const std::size_t size = map.index_size();
    map.clear();
    EXPECT_EQ(map.find(5 * 0x100000001ull), map.end());
    // Clearing drops the entries but keeps the index at its size, so refilling the map need not
    // grow it again.
    EXPECT_EQ(map.index_size(), size);

    IdMap<std::uint64_t, std::int32_t> other;
    other.insert(42, 1);
    // The map was empty after clear, so the swap must leave the other one without key 42.
    map.swap(other);
    EXPECT_EQ(map.find(42)->value, 1);
    EXPECT_EQ(other.find(42), other.end());
}

// Checks the two flag bits at the bottom of a polygon id, where its object comes from, and which
// inputs change the id. Bit 0 says that there is no source, bit 1 that the pointer in ar0 was
// on-chip.
TEST(Identity, PolygonIdsTellObjectsAndOnChipPieces) {
    std::uint16_t words[16] = {0x100, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x12, 0};
    // Captures words by reference, so a later change to the array reaches the next call.
    auto id = [&](std::uint32_t ar0, std::uint32_t sp_word, bool krayle, bool none) {
        PolygonContext c;
        c.pc = 0x1234;
        c.ar0 = ar0;
        c.ar1 = 5;
        c.word_at_sp = sp_word;
        c.krayle = krayle;
        PolygonSource s;
        polygon_identity(s, words, c, none);
        return s;
    };
    // The on-chip range tested runs from 0x809800 to 0x809FFF, both included. Inside it the object
    // is the word at SP (0x4444 here); one below, at 0x8097FF, it is ar0 itself.
    struct Case {
        const char* what;
        std::uint32_t ar0;
        bool on_chip;
        std::uint32_t object;
    } cases[] = {
        {"on-chip pointer", 0x809800, true, 0x4444},
        {"last on-chip word", 0x809FFF, true, 0x4444},
        {"just below", 0x8097FF, false, 0x8097FF},
        {"ordinary object", 0x8000, false, 0x8000},
    };
    for (const Case& c : cases) {
        const PolygonSource s = id(c.ar0, 0x4444, false, false);
        EXPECT_EQ((s.id >> 1) & 1, c.on_chip ? 1u : 0u) << c.what;
        EXPECT_EQ(s.id & 1, 0u) << c.what;
        EXPECT_EQ(s.object, c.object) << c.what;
    }
    // Another object address gives another id, while equal inputs give an equal id; matching
    // polygons between pictures relies on both.
    EXPECT_NE(id(0x8000, 0, false, false).id, id(0x8040, 0, false, false).id);
    EXPECT_EQ(id(0x8000, 0, false, false).id, id(0x8000, 0, false, false).id);
    // The third game takes the object from the word at SP.
    EXPECT_EQ(id(0x8000, 0x4444, true, false).object, 0x4444u);
    // No source: bit 0 set, bit 1 never, no object; the registers do not matter.
    for (std::uint32_t ar0 : {0x8000u, 0x809800u}) {
        const PolygonSource s = id(ar0, 0, false, true);
        EXPECT_EQ(s.id & 3, 1u);
        EXPECT_EQ(s.object, 0u);
        EXPECT_EQ(s.id, id(0x1, 0, false, true).id);
    }
    // A corner word is no part of the id.
    const std::uint64_t before = id(0, 0, false, true).id;
    // Goes from 0 to 99 while everything else stays, so a polygon whose corner moves keeps its
    // identity.
    words[2] = 99;
    EXPECT_EQ(id(0, 0, false, true).id, before);
}

// Checks how a flush lays the three quad lists out in the record and rewrites the runs to match.
// The 3D list is copied whole, while shadow and car quads are copied run by run, so their new
// positions differ from those in their lists.
TEST_F(Recording, FlushesAppendQuadsAndStepsInDrawingOrder) {
    in.begin_picture(1);
    quads_3d.assign(5, kit::square_quad(0, 0, 10));
    quads_shadow.assign(2, kit::square_quad(20, 0, 10));
    quads_car.assign(3, kit::square_quad(40, 0, 10));
    for (int i = 0; i < 5; ++i) in.add_source(0, PolygonSource{std::uint64_t(i) << 2});
    for (int i = 0; i < 2; ++i) in.add_source(1, PolygonSource{std::uint64_t(10 + i) << 2});
    for (int i = 0; i < 3; ++i) in.add_source(2, PolygonSource{std::uint64_t(20 + i) << 2});
    // Each run is kind, first quad in its list, count and a word that is passed on to the command.
    // The car run starts at 1, so car quad 0 is never copied.
    runs = {{0, 0, 2, 0}, {1, 0, 2, 0x55}, {3, 2, 3, 0x77}, {2, 1, 2, 0x99}};
    in.record_quads(in.records[1]);
    in.clear_sources();
    // The quad lists and runs are still filled, so the same steps are recorded again, this time
    // without sources.
    in.record_quads(in.records[1]);  // a second flush starts at the record's quad count
    const PictureRecord& r = in.records[1];
    // Each flush adds 5 + 2 + 2 = 9 quads.
    ASSERT_EQ(r.quads.size(), 18u);
    ASSERT_EQ(r.sources.size(), 18u);
    // A flush opens with a type 5 command over the whole 3D list. Kinds 0 and 3 (type 6) index
    // that list, so only the flush's base is added: 2 becomes 2, then 9 + 2 = 11. The shadow copy
    // lands behind the 3D quads at 5 and the car copy at 7, then at 14 and 16.
    struct Expect {
        int type, first, count;
        std::uint32_t a0;
    } expect[] = {{5, 0, 5, 0}, {0, 0, 2, 0}, {1, 5, 2, 0x55},  {6, 2, 3, 0x77},  {2, 7, 2, 0x99},
                  {5, 9, 5, 0}, {0, 9, 2, 0}, {1, 14, 2, 0x55}, {6, 11, 3, 0x77}, {2, 16, 2, 0x99}};
    ASSERT_EQ(r.commands.size(), std::size(expect));
    for (std::size_t i = 0; i < std::size(expect); ++i) {
        EXPECT_EQ(r.commands[i].type, expect[i].type) << i;
        EXPECT_EQ(r.commands[i].first, expect[i].first) << i;
        EXPECT_EQ(r.commands[i].count, expect[i].count) << i;
        EXPECT_EQ(r.commands[i].a[0], expect[i].a0) << i;
    }
    // The copies of the shadow and car runs carry their own sources.
    EXPECT_EQ(r.sources[5].id, 10u << 2);
    // Car quad 1 is the first one copied, hence source 21 and not 20.
    EXPECT_EQ(r.sources[7].id, 21u << 2);
    EXPECT_EQ(r.sources[8].id, 22u << 2);
    // Sources lost with the lists (a flush without interpolate) are zero, never stale.
    EXPECT_EQ(r.sources[9].id, 0u);
}

// A record that already holds more than 60,000 quads when a flush begins is emptied and stops
// recording. If in-betweens are scheduled from that bank, they are cancelled too, since their
// quads are gone.
TEST_F(Recording, LimitsDropTheRecordAndCancelItsInBetweens) {
    in.begin_picture(0);
    in.records[0].quads.assign(60001, GpuQuad{});
    in.scheduled = 3;
    in.scheduled_bank = 0;
    quads_3d.assign(4, GpuQuad{});
    in.record_quads(in.records[0]);
    EXPECT_TRUE(in.records[0].quads.empty());
    EXPECT_EQ(in.records[0].recording, 0);
    EXPECT_EQ(in.scheduled, 0);
    // Recording is off now, so a further flush must not start the record afresh halfway through a
    // picture.
    in.record_quads(in.records[0]);
    EXPECT_TRUE(in.records[0].commands.empty());

    // 60,000 quads still record.
    in.begin_picture(1);
    in.records[1].quads.assign(60000, GpuQuad{});
    in.record_quads(in.records[1]);
    // The limit is tested before appending, so a record at exactly 60,000 still takes the 4 quads
    // of this flush and ends above the limit.
    EXPECT_EQ(in.records[1].quads.size(), 60004u);
    EXPECT_EQ(in.records[1].recording, 1);

    // The second-run record never cancels the schedule.
    in.scheduled = 2;
    // This record belongs to no bank, so its recording flag is set by hand instead of through
    // begin_picture.
    in.second_run_record.recording = 1;
    in.second_run_record.quads.assign(60001, GpuQuad{});
    in.record_quads(in.second_run_record);
    EXPECT_EQ(in.second_run_record.recording, 0);
    EXPECT_EQ(in.scheduled, 2);
}

TEST_F(Recording, OverlayRowsAreTrimmedToTheWrittenOnes) {
    std::vector<std::uint16_t> page(512 * 512, 0x0123);
    // Bit 15 marks a written word; the filler 0x0123 does not have it. One such word makes its
    // whole row count.
    for (int row = 105; row <= 110; ++row) page[static_cast<std::size_t>(row) * 512 + 7] = 0x8001;
    in.begin_picture(0);
    in.record_overlay(0, page.data(), 100, 120, 3, 4, 5);
    const PictureRecord& r = in.records[0];
    ASSERT_EQ(r.commands.size(), 1u);
    const DrawCommand& c = r.commands[0];
    EXPECT_EQ(c.type, DrawCommand::kOverlay);
    // Rows 100 to 120 were offered, but only 105 to 110 hold written words: first 105, count 6,
    // and 6 x 512 = 3072 words kept.
    EXPECT_EQ(c.first, 105);
    EXPECT_EQ(c.count, 6);
    EXPECT_EQ(c.a[0], 0u);
    EXPECT_EQ(c.a[1], 3u);
    EXPECT_EQ(c.a[2], 4u);
    EXPECT_EQ(c.a[3], 5u);
    EXPECT_EQ(r.overlay_words.size(), 3072u);
    // The stored words begin with row 105, so its column 7 is at index 7.
    EXPECT_EQ(r.overlay_words[7], 0x8001);
    // Rows without a written word record nothing, but the mirror follows.
    std::vector<std::uint16_t> plain(512 * 512, 0x0042);
    in.record_overlay(1, plain.data(), 0, 3, 0, 0, 0);
    EXPECT_TRUE(in.records[1].commands.empty());
    // The mirror is shared by both banks. This call overwrote rows 0 to 3 only, and row 120 still
    // holds the first call's words, which also shows that the last row is inclusive.
    EXPECT_EQ(in.overlay_mirror[2 * 512 + 9], 0x0042);
    EXPECT_EQ(in.overlay_mirror[120 * 512], 0x0123);
}

TEST_F(Recording, ObjectsAndTheirPointTables) {
    in.begin_picture(0);
    PictureObject o;
    o.object_address = 0x1234;
    o.point_count = 3;
    const float points[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Only ids from 0 to 4095 have a place in the lookup tables; 5000 and -1 must be skipped
    // without writing outside them, though their points are still stored.
    const std::int32_t ids[3] = {7, 5000, -1};
    in.record_object(o, points, ids);
    in.record_object(o, points, ids);
    const PictureRecord& r = in.records[0];
    ASSERT_EQ(r.objects.size(), 2u);
    // Counted in points, not floats: the first object's three points come before.
    EXPECT_EQ(r.objects[1].first_point, 3);
    EXPECT_EQ(r.points.size(), 18u);
    // Two floats a point here and three in points and point_space, for six points.
    EXPECT_EQ(r.point_screen.size(), 12u);
    EXPECT_EQ(r.point_space.size(), 18u);
    EXPECT_EQ(r.point_valid, std::vector<std::uint8_t>(6, 1));
    // Both objects claim id 7, and the later one wins.
    EXPECT_EQ(in.point_object[7], 1);
    // The index counts within the object: in the whole table the point would be number 3.
    EXPECT_EQ(in.point_index[7], 0);
    for (std::size_t id = 0; id < 4096; ++id)
        if (id != 7) {
            EXPECT_EQ(in.point_object[id], -1) << id;
        }
    // A picture start resets the tables.
    in.begin_picture(1);
    EXPECT_EQ(in.point_object[7], -1);
    // The cap: 20,001 objects at most.
    in.records[1].objects.resize(20000);
    in.record_object(o, points, ids);
    in.record_object(o, points, ids);
    // The count is tested before adding: at 20,000 one more object fits, and at 20,001 the next is
    // refused.
    EXPECT_EQ(in.records[1].objects.size(), 20001u);
}

// The first argument chooses texture rows (true) or palette words (false), followed by the first
// and last index, both inclusive. An entry saves the contents from before the upload, which it
// takes from the mirror, so the mirror must be kept current even when nothing is logged.
TEST_F(Recording, UploadLogOnlyWhileScheduledAndMirrorsAlways) {
    palette[5] = 0x111111;
    in.log_upload(false, 0, 40);
    EXPECT_TRUE(in.upload_log.empty());
    EXPECT_EQ(in.palette_mirror[5], 0x111111u);
    in.scheduled = 2;
    palette[5] = 0x222222;
    in.log_upload(false, 5, 5);
    ASSERT_EQ(in.upload_log.size(), 1u);
    // The entry holds the old word and the mirror the new one, so saving has to come before the
    // mirror is updated. One palette word counts as 4 bytes.
    EXPECT_EQ(in.upload_log[0].palette, std::vector<std::uint32_t>{0x111111});
    EXPECT_EQ(in.logged_bytes, 4u);
    EXPECT_EQ(in.palette_mirror[5], 0x222222u);
    // Out-of-range rows are clipped; nothing left logs nothing.
    in.log_upload(true, 16383, 20000);
    EXPECT_EQ(in.upload_log.back().last, 16383);
    const std::size_t entries = in.upload_log.size();
    in.log_upload(true, 20000, 20001);
    EXPECT_EQ(in.upload_log.size(), entries);
    // A log past 25,165,824 bytes cancels the in-betweens and logs nothing.
    in.log_upload(true, 0, 16383);  // 4 MiB
    // Only 100 bytes are left, while palette words 0 to 100 need 101 x 4 = 404.
    in.logged_bytes = 0x1800000 - 100;
    const std::size_t before = in.upload_log.size();
    in.log_upload(false, 0, 100);
    EXPECT_EQ(in.scheduled, 0);
    EXPECT_EQ(in.upload_log.size(), before);
}

// The restore puts back, last, what the oldest entry saved; and a palette row holds the words
// as they were before the log, also where no entry saved them.
TEST_F(Recording, RestoreUploadsTheOldestContentsAndKeepsWholeRows) {
    // Nothing is scheduled yet, so these two calls fill the mirrors without making log entries.
    in.log_upload(false, 0, 0x7FFF);
    in.log_upload(true, 0, 16383);
    for (std::size_t i = 0; i < 256; ++i) palette[i] = 0xA00000u + static_cast<std::uint32_t>(i);
    in.log_upload(false, 0, 255);  // the mirror now holds the A words
    in.scheduled = 2;
    texture[3 * 256] = 1;
    // This entry saves the row as it was, beginning with 0, and the next one saves it beginning
    // with 1. Replaying from newest to oldest therefore ends with 0.
    in.log_upload(true, 3, 3);
    texture[3 * 256] = 2;
    in.log_upload(true, 3, 3);
    palette[10] = 0xBBBBBB;
    in.log_upload(false, 10, 10);
    // Forgets the calls recorded so far, so that the counts below cover the replay alone.
    rec.clear();
    in.replay_uploads(true);
    const auto tex = rec.calls_of("upload_texture_rows");
    ASSERT_EQ(tex.size(), 2u);
    EXPECT_EQ(tex.back()->bytes.at(0), 0) << "the oldest saved contents win";
    const auto pal = rec.calls_of("upload_palette");
    ASSERT_EQ(pal.size(), 1u);
    // Only word 10 was logged, but the upload covers its whole row of 256: word 10 comes from the
    // entry and the others from the mirror.
    ASSERT_EQ(pal[0]->words.size(), 256u);
    EXPECT_EQ(pal[0]->words[10], 0xA0000Au);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(pal[0]->words[i], 0xA00000u + i) << i;
    // Re-applying sends the mirror's current contents.
    rec.clear();
    in.replay_uploads(false);
    ASSERT_EQ(rec.calls_of("upload_palette").size(), 1u);
    // The restore must leave the mirror untouched, or the new contents could not be sent again
    // here.
    EXPECT_EQ(rec.calls_of("upload_palette")[0]->words[10], 0xBBBBBBu);
    EXPECT_EQ(rec.calls_of("upload_texture_rows").back()->bytes.at(0), 2);
}

}  // namespace
