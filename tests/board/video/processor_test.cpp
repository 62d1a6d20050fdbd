// The polygon command processor: the queue and its trigger, routing to the GPU seam or the
// rasterizer, the second game's fixed corrections and drawing-time model, the 2D test and the
// WIDE statistics.

#include "board/video/board_video.h"
#include "platform/platform.h"
#include "tests/board/video/raster_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace video_test;

// Adds program RAM and a BoardVideo to the raster memories. The board is given raw pointers into
// the vectors, so tests may change their contents but must not resize them.
class ProcessorTest : public RasterTest {
protected:
    std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(kProgramRamWords, 0);
    BoardVideo video;
    std::vector<PolygonCommand> gpu_seen;

    ProcessorTest() {
        VideoMemory m = memory();
        m.ram = ram.data();
        m.ram_words = ram.size();
        video.set_memory(m);
        // Keeps a copy of each command that reaches the GPU seam, in order. A test that installs
        // its own callback loses this record.
        video.gpu_add_quad = [this](const PolygonCommand& cmd) { gpu_seen.push_back(cmd); };
    }
    // The upper half of each bus word is filled with 0xABCD to show that only the low 16 bits
    // enter the queue; the queue test compares the stored words with the originals.
    void queue(const PolygonCommand& cmd) {
        for (std::uint16_t w : cmd.words) video.queue_write(0xABCD0000u | w);
    }
    std::uint32_t trigger(bool gpu, std::uint64_t cycle = 0, std::uint32_t pc = 0) {
        TriggerState s;
        s.gpu_path = gpu;
        s.current_cycle = cycle;
        s.pc = pc;
        return video.trigger(s);
    }
};

// Sixteen consecutive values, so a word stored in the wrong slot is noticed.
PolygonCommand numbered(std::uint16_t first) {
    PolygonCommand cmd;
    for (int i = 0; i < 16; ++i) cmd.words[i] = static_cast<std::uint16_t>(first + i);
    return cmd;
}

TEST_F(ProcessorTest, QueueKeepsUnwrittenWordsAndDropsTheSeventeenth) {
    queue(numbered(0x100));
    EXPECT_EQ(video.queue_count(), 16);
    EXPECT_EQ(trigger(true), 0u);
    EXPECT_EQ(video.queue_count(), 0);

    // Three new words, then the previous command's remaining thirteen.
    for (std::uint32_t w : {0x1u, 0x2u, 0x3u}) video.queue_write(w);
    // The trigger sets the count back to 0 but keeps the words, so three writes replace words 0 to
    // 2 and the rest remain from the command before.
    trigger(true);
    // A trigger without new words processes the old ones again.
    trigger(true);
    // Seventeen writes: the last is ignored.
    queue(numbered(0x200));
    video.queue_write(0x9999);
    trigger(true);

    ASSERT_EQ(gpu_seen.size(), 4u);
    EXPECT_EQ(gpu_seen[0].words, numbered(0x100).words);
    PolygonCommand mixed = numbered(0x100);
    mixed.words[0] = 1, mixed.words[1] = 2, mixed.words[2] = 3;
    EXPECT_EQ(gpu_seen[1].words, mixed.words);
    EXPECT_EQ(gpu_seen[2].words, mixed.words);
    // Had the seventeenth write wrapped round to the start, word 0 would be 0x9999 instead of
    // 0x200.
    EXPECT_EQ(gpu_seen[3].words, numbered(0x200).words);
    EXPECT_EQ(video.polygons_processed, 4u);
}

TEST_F(ProcessorTest, RoutesToTheRasterizerOrTheGpuSeam) {
    int texture_seen = 0;
    video.software_texture_quad = [&](const PolygonCommand&) { ++texture_seen; };
    // The three squares lie side by side and do not overlap. Flag 0x100 makes a command textured,
    // and 0x400 on top of it makes it flat again, which is what the texture callback count
    // separates.
    PolygonCommand flat = make_command({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0x0007, 0x10);
    PolygonCommand textured = make_command({{4, 0}, {5, 0}, {5, 1}, {4, 1}}, 0x0100, 0x10);
    PolygonCommand textured_flat = make_command({{8, 0}, {9, 0}, {9, 1}, {8, 1}}, 0x0500, 0x10);

    // Software path: drawn into the page that bit 2 of the page control selects.
    for (const PolygonCommand& c : {flat, textured, textured_flat}) {
        queue(c);
        TriggerState s;
        s.page_control = 0x4;
        video.trigger(s);
    }
    EXPECT_EQ(written(0), 0);
    // Corners are inclusive, so a square from 0 to 1 covers 2 x 2 pixels, and three of them write
    // 12.
    EXPECT_EQ(written(1), 12);
    // Palette 0x10 combined with the 7 in the low bits of the flags gives 0x17.
    EXPECT_EQ(pixel(0, 0, 1), 0x17);
    EXPECT_EQ(texture_seen, 1);  // textured and not flat only
    EXPECT_TRUE(gpu_seen.empty());

    // GPU path (back end attached or the twin): nothing drawn, the page travels with the command.
    queue(flat);
    TriggerState s;
    s.gpu_path = true;
    s.page_control = 0x4;
    video.trigger(s);
    ASSERT_EQ(gpu_seen.size(), 1u);
    EXPECT_EQ(gpu_seen[0].page, 1);
    // The count is still the 12 pixels of the software path, so the GPU command drew nothing in
    // either page.
    EXPECT_EQ(written(0) + written(1), 12);
    EXPECT_EQ(video.polygons_processed, 4u);
}

TEST_F(ProcessorTest, GpuPathClearsTheCorrectionOffsetsAndTimesSecondRuns) {
    platform::use_manual_clock(true);
    // The offsets are set inside the callback, on both triggers. Finding them at zero afterwards
    // shows that they are cleared after the callback returns, not only before it.
    video.gpu_add_quad = [this](const PolygonCommand&) {
        video.poly_offset = {1.5f, 2.0f};
        video.corner_offsets[2] = {3.0f, 4.0f};
        platform::advance_manual_clock(5'000'000);  // 5 ms
    };
    queue(numbered(0));
    TriggerState s;
    s.gpu_path = true;
    s.second_run_active = true;
    video.trigger(s);
    s.second_run_active = false;
    // No new words were queued, so the same command runs again and the clock moves another 5 ms.
    // feed_ms must stay at 5, not reach 10.
    video.trigger(s);  // outside a second run: not timed
    // The manual clock is a platform-wide switch, so it is turned off before the checks.
    platform::use_manual_clock(false);
    EXPECT_EQ(video.poly_offset.dx, 0.0f);
    EXPECT_EQ(video.corner_offsets[2].dy, 0.0f);
    EXPECT_DOUBLE_EQ(video.feed_ms, 5.0);
}

// The second game's strip on rows 360..372: dropped, moved 203 pixels right, or left alone.
TEST_F(ProcessorTest, SecondGameStripCorrections) {
    // With a cost per pixel set, a timed command moves draw_busy_until, which is how the cases
    // below tell timed from untimed.
    video.draw_ns_per_pixel = 40.0;
    auto strip = [](int x0, int x1, std::uint16_t uv0 = 0, std::uint16_t uv1 = 0) {
        PolygonCommand c = make_command({{x0, 360}, {x1, 360}, {x1, 372}, {x0, 372}}, 0x900, 0xA00);
        c.words[PolygonCommand::kUv] = uv0;
        c.words[PolygonCommand::kUv + 1] = uv1;
        return c;
    };
    struct Case {
        const char* name;
        bool tundel;
        PolygonCommand cmd;
        int shift;  // -1: dropped
    };
    // The wide strips span 580 pixels in either direction and are dropped, while 400 is kept. The
    // narrow strip moves from 300..309 to 503..512, but only with both texture words as given:
    // 0x00E1 instead of 0x00E0 leaves it alone.
    const Case cases[] = {
        {"wide strip dropped", true, strip(300, 880), -1},
        {"wide strip the other way dropped", true, strip(880, 300), -1},
        {"difference 400 unchanged", true, strip(300, 700), 0},
        {"x0 below 0x101 unchanged", true, strip(0x100, 880), 0},
        {"narrow strip moved", true, strip(300, 309, 0x00D7, 0x00E0), 203},
        {"narrow strip with other texture words", true, strip(300, 309, 0x00D7, 0x00E1), 0},
        {"first game untouched", false, strip(300, 880), 0},
    };
    for (const Case& c : cases) {
        gpu_seen.clear();
        video.is_tundel = c.tundel;
        const std::uint64_t busy = video.draw_busy_until();
        const std::uint64_t processed = video.polygons_processed;
        queue(c.cmd);
        // Triggering at the cycle where the previous drawing ends means that a timed command must
        // push the end later.
        trigger(true, busy);
        if (c.shift < 0) {
            EXPECT_TRUE(gpu_seen.empty()) << c.name;
            EXPECT_EQ(video.draw_busy_until(), busy)
                << c.name << ": a dropped command is not timed";
            EXPECT_EQ(video.polygons_processed, processed) << c.name;
            EXPECT_EQ(video.queue_count(), 0) << c.name;
            continue;
        }
        ASSERT_EQ(gpu_seen.size(), 1u) << c.name;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(gpu_seen[0].x(k), c.cmd.x(k) + c.shift) << c.name;
        // The first game's command passes through but adds no drawing time.
        EXPECT_EQ(video.draw_busy_until() > busy, c.tundel) << c.name;
    }
}

TEST_F(ProcessorTest, SecondGameDrawingTime) {
    video.is_tundel = true;
    video.draw_ns_per_pixel = 40.0;  // one pixel = one board cycle at 25 MHz
    struct Case {
        const char* name;
        PolygonCommand cmd;
        std::uint64_t now, before, after;
    };
    // At one cycle per pixel, the square costs 10 * 10 = 100 cycles, so 1000 becomes 1100.
    // Triggered at 1050 while busy until 1100, it starts at 1100 and ends at 1200. The oversized
    // one is cut to 512 * 400 = 204800, and the empty one costs 1, from 7 to 8.
    const Case cases[] = {
        {"10 x 10 square", make_command({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 1000, 0, 1100},
        {"starts after the previous one", make_command({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 1050,
         1100, 1200},
        {"clamped to the page", make_command({{-100, -100}, {600, -100}, {600, 500}, {-100, 500}}),
         0, 0, 204800},
        {"no area counts as one pixel", make_command({{5, 5}, {5, 5}, {5, 5}, {5, 5}}), 7, 0, 8},
    };
    for (const Case& c : cases) {
        // A new board for each case, so the busy time starts at 0 and does not carry over from the
        // case before.
        BoardVideo fresh(memory());
        fresh.is_tundel = true;
        fresh.draw_ns_per_pixel = 40.0;
        // Brings the board to the wanted busy time with a 100-cycle square started 100 cycles
        // earlier: for 1100 it is triggered at 1000.
        if (c.before) {
            for (std::uint16_t w : make_command({{0, 0}, {10, 0}, {10, 10}, {0, 10}}).words)
                fresh.queue_write(w);
            TriggerState s;
            s.current_cycle = c.before - 100;
            fresh.trigger(s);
            ASSERT_EQ(fresh.draw_busy_until(), c.before);
        }
        for (std::uint16_t w : c.cmd.words) fresh.queue_write(w);
        TriggerState s;
        s.current_cycle = c.now;
        fresh.trigger(s);
        EXPECT_EQ(fresh.draw_busy_until(), c.after) << c.name;
    }
}

TEST_F(ProcessorTest, FirstGameWideBackdropDropped) {
    auto backdrop = [](int width) {
        PolygonCommand c = make_command({{0, 0}, {width, 0}, {width, 100}, {0, 100}}, 0x100, 0);
        set_uvs(&c, {{0, 0x40}, {0, 0}, {0xFF, 0}, {0xFF, 0x40}});
        return c;
    };
    struct Case {
        int margin, width;
        bool gpu, drawn;
    };
    // The first case is dropped; each other case changes one condition and is drawn: a width of
    // 400 instead of 401, no margin, or the software path.
    const Case cases[] = {{100, 401, true, false},
                          {100, 400, true, true},
                          {0, 401, true, true},
                          {100, 401, false, true}};
    for (const Case& c : cases) {
        gpu_seen.clear();
        // The software case is judged by the pixels written, so drawing from an earlier round must
        // be wiped first.
        std::fill(vram.begin(), vram.end(), kUntouched);
        video.hud_margin = c.margin;
        queue(backdrop(c.width));
        trigger(c.gpu);
        const bool drawn = c.gpu ? !gpu_seen.empty() : written(0) > 0;
        EXPECT_EQ(drawn, c.drawn) << c.margin << " " << c.width << " " << c.gpu;
    }
}

TEST_F(ProcessorTest, TwoDimensionalRoutineTest) {
    // The low halves, 0x0012 and 0x0013, are arbitrary: the match must depend on the upper halves
    // alone.
    auto pair_at = [&](std::uint32_t at) {
        ram[at] = 0x15390012;
        ram[at + 1] = 0x153A0013;
    };
    // The scan looks back a limited distance: a pair starting 95 words before the address is
    // found, one starting 96 before is not.
    pair_at(1000 - 95);
    EXPECT_TRUE(video.is_2d_polygon(1000));
    pair_at(3000 - 96);
    EXPECT_FALSE(video.is_2d_polygon(3000));
    ram[5000 - 10] = 0x153A0000;  // RE before RS is no routine start
    ram[5000 - 9] = 0x15390000;
    EXPECT_FALSE(video.is_2d_polygon(5000));
    pair_at(0);
    EXPECT_TRUE(video.is_2d_polygon(2));  // the scan reaches address 0
    // An address past the end of program RAM gets false.
    EXPECT_FALSE(video.is_2d_polygon(kProgramRamWords + 5));
    // Asked again, in runs and alternating, each address keeps its first answer.
    for (const auto& [pc, routine] : {std::pair{1000u, true},
                                      {1000u, true},
                                      {3000u, false},
                                      {3000u, false},
                                      {2u, true},
                                      {5000u, false},
                                      {1000u, true}})
        EXPECT_EQ(video.is_2d_polygon(pc), routine) << pc;
    // Answers are kept for the board's lifetime.
    ram[1000 - 95] = 0;
    EXPECT_TRUE(video.is_2d_polygon(1000));

    // With is_krayle set, a fixed range decides, with its end excluded. Address 1000 now gives
    // false although its earlier answer was true, so the kept answers do not apply here.
    video.is_krayle = true;
    video.krayle_2d_routine = {0x4000, 0x4100};
    EXPECT_TRUE(video.is_2d_polygon(0x4000));
    EXPECT_FALSE(video.is_2d_polygon(0x4100));
    EXPECT_FALSE(video.is_2d_polygon(1000));
}

TEST_F(ProcessorTest, WideCounters) {
    // The pair at 0x700 is within reach of 0x710 but 512 words before 0x900, so the two addresses
    // fall on different sides of the 2D test.
    ram[0x700] = 0x15390000;
    ram[0x701] = 0x153A0000;
    // Counting starts at frame 5, so the command sent in frame 4 is left out and four of the five
    // are counted.
    video.wide_log_from = 5;
    const PolygonCommand full = make_command({{-3, 0}, {511, 0}, {511, 399}, {-3, 399}}, 0x100);
    const PolygonCommand big_flat = make_command({{0, 0}, {400, 0}, {400, 300}, {0, 300}}, 0x000);
    const PolygonCommand small = make_command({{0, 0}, {4, 0}, {4, 4}, {0, 4}}, 0x000);
    struct Send {
        PolygonCommand cmd;
        std::uint32_t pc;
        std::uint64_t frame;
    };
    for (const Send& s : {Send{small, 0x710, 4}, Send{full, 0x710, 5}, Send{big_flat, 0x710, 5},
                          Send{small, 0x900, 6}, Send{full, 0x900, 6}}) {
        queue(s.cmd);
        TriggerState t;
        t.gpu_path = true;
        t.pc = s.pc;
        t.frame_count = s.frame;
        video.trigger(t);
    }
    const WideCounters& w = video.wide_counters;
    EXPECT_EQ(w.quads, 4);
    EXPECT_EQ(w.d2, 2);
    // The two commands from 0x710 count in d2 and the two from 0x900 here.
    EXPECT_EQ(w.d3, 2);
    // Only the textured command from -3 to 511 counts as full, once from each address. The 400 x
    // 300 one does not, so full_flat stays 0, but it is large enough for d2_big.
    EXPECT_EQ(w.full_tex, 2);
    EXPECT_EQ(w.full_flat, 0);
    EXPECT_EQ(w.d2_full, 1);
    EXPECT_EQ(w.d2_big, 2);
    EXPECT_EQ(w.bd, 0);
}

}  // namespace
