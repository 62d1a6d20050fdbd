// Moving a loop run's points in the second run when the run cannot be fitted by its own points:
// by a sibling run of the same object, by the motion of the whole scene, or by its centroid.
// The loop-end hook is called as the routine's projection loops would call it, with snapshots
// built from bodies whose motion between the pictures is known. Last, the code a second run
// runs when its snapshot's differs from the game's.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "interp/routine.h"
#include "platform/thread.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/routine_set.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/kit/video/recording_backend.h"
#include "vireva/translator/tms_translator.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Vec = std::array<double, 3>;

constexpr std::uint32_t kTable = 0x8000;  // the depth table: scale 2 at every depth
constexpr std::uint32_t kOutput = 0x9000;

/// A body's motion from the picture before (time 0) to this picture (time 1): a turn of
/// `degrees` x time about the vertical through a pivot moving from `from` to `to`.
struct Motion {
    Vec from, to;
    double degrees;
};

Vec place(const Motion& m, const Vec& p, double time) {
    const double a = m.degrees * time * M_PI / 180;
    const double dx = p[0] - m.from[0], dy = p[1] - m.from[1], dz = p[2] - m.from[2];
    Vec out;
    for (int c = 0; c < 3; ++c) out[std::size_t(c)] = m.from[std::size_t(c)];
    out[0] += std::cos(a) * dx + std::sin(a) * dz + (m.to[0] - m.from[0]) * time;
    out[1] += dy + (m.to[1] - m.from[1]) * time;
    out[2] += -std::sin(a) * dx + std::cos(a) * dz + (m.to[2] - m.from[2]) * time;
    return out;
}

/// `n` points on a ring of `radius` about a centre, tilted so that they span three dimensions.
std::vector<Vec> ring(const Vec& centre, double radius, int n) {
    std::vector<Vec> p;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n + 0.3;
        p.push_back({centre[0] + radius * std::cos(a), centre[1] + radius * std::sin(a),
                     centre[2] + radius * 0.5 * std::sin(2 * a)});
    }
    return p;
}

/// Snapshot A (this picture) and B (the picture before) with the loop runs the first runs
/// recorded, and each run's points at time 0 and its motion.
struct Scenes {
    TweenSnapshot a, b;
    struct Body {
        std::vector<Vec> points;
        Motion motion;
    };
    std::vector<Body> bodies;

    Scenes() { renumber(); }
    /// New sequences: snapshots the board has not seen before.
    void renumber() {
        static std::uint64_t sequence = 1000;
        sequence += 2;
        b.sequence = sequence - 1;
        a.sequence = sequence;
    }

    /// A run of key `key` in both pictures, with AR1 `before` in B and `now` in A.
    void add(std::uint32_t key, std::uint32_t before, std::uint32_t now, std::vector<Vec> points,
             const Motion& motion) {
        const std::uint32_t output = kOutput + 0x40 * std::uint32_t(bodies.size());
        for (auto [s, second, time] : {std::tuple{&b, before, 0.0}, std::tuple{&a, now, 1.0}}) {
            LoopRun r;
            r.key = key;
            r.second_key = second;
            r.output = output;
            r.count = std::int32_t(points.size());
            r.first_point = std::int32_t(s->points.size());
            r.table_base = kTable;
            r.table_limit = 4999;
            for (const LoopRun& o : s->runs) {
                r.occurrence += o.key == key && o.second_key == second;
                r.key_occurrence += o.key == key;
            }
            s->runs.push_back(r);
            for (const Vec& p : points) {
                const Vec q = place(motion, p, time);
                s->points.push_back(double_to_tms_short(q[0] * 2 + 256));
                s->points.push_back(double_to_tms_short(q[1] * 2 + 200));
                s->points.push_back(double_to_tms_short(q[2]));
            }
        }
        bodies.push_back({std::move(points), motion});
    }

    /// Body i's points at `time` as its own motion places them.
    std::vector<Vec> truth(std::size_t i, double time) const {
        std::vector<Vec> out;
        for (const Vec& p : bodies[i].points) out.push_back(place(bodies[i].motion, p, time));
        return out;
    }
    /// Run i's points in this picture, as read back from its words.
    std::vector<Vec> now(std::size_t i) const { return truth(i, 1); }
};

class SecondRunPoints : public ::testing::Test {
protected:
    void SetUp() override {
        clear_installed_rom_rows();
        std::string error;
        ASSERT_TRUE(kit::write_routine_set(dir.path(), &set, &error)) << error;
        board = std::make_unique<ZarnUnit>();
        ASSERT_NO_FATAL_FAILURE(load(*board));
    }
    void TearDown() override { clear_installed_rom_rows(); }

    /// The routine set on `b`, its depth table scale 2 at every depth.
    void load(ZarnUnit& b) {
        std::string error;
        ASSERT_TRUE(b.load_roms(set.zip, set.version, &error)) << error;
        b.reset();
        b.pictures.options.interpolate = 1;
        b.pictures.options.tween = 1;
        ASSERT_GE(b.draw_routine_entry, 0);
        ASSERT_GE(b.projection_loops[0].start, 0);
        for (int i = -80; i <= 300; ++i)
            b.ram[std::size_t(std::int64_t(kTable) + i)] = double_to_tms_short(2.0);
    }

    std::vector<std::vector<Vec>> run_loops(const Scenes& s, float x) {
        return run_loops(*board, s.a, s.b, x);
    }
    /// The second run's loop ends at x, in A's order, each run's points in RAM as the game
    /// computed them; then every run's points as the routine would go on to read them.
    static std::vector<std::vector<Vec>> run_loops(ZarnUnit& b, const TweenSnapshot& a,
                                                   const TweenSnapshot& before, float x) {
        b.begin_run_matching(a, before, x);
        for (const LoopRun& r : a.runs) {
            for (std::int32_t k = 0; k < 3 * r.count; ++k)
                b.ram[r.output + std::uint32_t(k)] = a.points[std::size_t(r.first_point + k)];
            OpenLoopRun& o = b.tween.open_run;
            o = OpenLoopRun{};
            o.active = 1;
            o.output = r.output;
            o.count = std::uint32_t(r.count);
            o.key_ar0 = r.key;
            o.key_ar1 = r.second_key;
            o.pair_occurrence = r.occurrence;
            o.object_occurrence = r.key_occurrence;
            o.table_base = kTable;
            b.cpu->m_r[tms_reg::AR3].mantissa = std::int32_t(r.output + 3 * std::uint32_t(r.count));
            b.second_run_active = 1;
            b.on_drawing_routine_hook(std::uint32_t(b.projection_loops[0].end));
            b.second_run_active = 0;
        }
        std::vector<std::vector<Vec>> out;
        for (const LoopRun& r : a.runs) {
            out.emplace_back();
            for (std::int32_t i = 0; i < r.count; ++i) {
                const std::uint32_t at = r.output + 3 * std::uint32_t(i);
                out.back().push_back({(game_float_value(b.ram[at]) - 256) / 2,
                                      (game_float_value(b.ram[at + 1]) - 200) / 2,
                                      game_float_value(b.ram[at + 2])});
            }
        }
        return out;
    }

    static double farthest(const std::vector<Vec>& u, const std::vector<Vec>& v) {
        double d = u.size() == v.size() ? 0 : 1e9;
        for (std::size_t i = 0; i < u.size() && i < v.size(); ++i)
            for (int c = 0; c < 3; ++c)
                d = std::max(d, std::fabs(u[i][std::size_t(c)] - v[i][std::size_t(c)]));
        return d;
    }

    kit::TempDir dir;
    kit::RoutineSet set;
    std::unique_ptr<ZarnUnit> board;
};

// One body turning 30 degrees about its first run's centre (the sibling, six points, the same
// AR1) and moving; its second run changes AR1 between the pictures.
TEST_F(SecondRunPoints, ARunWithAnotherAr1AndFourPointsMovesAsItsSibling) {
    const Motion body{{100, 0, 1200}, {140, -10, 1250}, 30};
    struct Case {
        int points;
        bool own_fit;
    };
    for (const Case c : {Case{4, false}, Case{5, true}}) {
        Scenes s;
        s.add(0x1234, 0x10, 0x10, ring({100, 0, 1200}, 60, 6), body);
        s.add(0x1234, 0x20, 0x21, ring({-250, 50, 1300}, 50, c.points), body);
        const auto moved = run_loops(s, 0.5f);
        EXPECT_LT(farthest(moved[0], s.truth(0, 0.5)), 0.05) << "the sibling by its own fit";
        // Its own fit turns it about its own centroid, which does not follow the body's arc.
        std::vector<Vec> own;
        const std::vector<Vec> before = s.truth(1, 0), now = s.truth(1, 1);
        Vec c0{}, c1{};
        for (std::size_t i = 0; i < before.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                c0[std::size_t(k)] += before[i][std::size_t(k)] / double(before.size());
                c1[std::size_t(k)] += now[i][std::size_t(k)] / double(now.size());
            }
        const Motion about_itself{c0, c1, 30};
        for (const Vec& p : before) own.push_back(place(about_itself, p, 0.5));
        ASSERT_GT(farthest(own, s.truth(1, 0.5)), 3) << "the two ways do not differ";
        EXPECT_LT(farthest(moved[1], c.own_fit ? own : s.truth(1, 0.5)), 0.05) << c.points;
        EXPECT_EQ(board->tween.stats.with_before, 2u);
        board->tween.stats = {};
    }
}

// The scene turns 10 degrees about (0, 0, 1500) and moves; a first run moving otherwise is no
// more than an outlier among the candidates. The object (its own key, another AR1, four
// points) has no sibling and goes with the scene when three candidates or more agree on it.
// A candidate turns the scene about its own centre, near the pivot: half a unit at most off.
/// A scene of `scene_runs` runs moving by `m` beside one moving otherwise; then the object
/// without sibling (its own key, another AR1, four points, moving by `m`), and one far from its
/// size against the scene.
void build_scene(Scenes& s, int scene_runs, const Motion& m) {
    const Motion other{{300, 0, 1000}, {300, 40, 1000}, -20};
    s.add(0x50, 0x10, 0x10, ring({300, 0, 1000}, 70, 8), other);
    const Vec centres[3] = {{-90, 0, 1500}, {0, 100, 1520}, {60, -120, 1480}};
    for (int i = 0; i < scene_runs; ++i)
        s.add(0x100 * std::uint32_t(i + 1), 0x10, 0x10, ring(centres[i], 80, 8), m);
    s.add(0x777, 0x20, 0x21, ring({0, 0, 1400}, 80, 4), m);
    s.add(0x888, 0x20, 0x21, ring({-100, 80, 1100}, 20, 4),
          Motion{{-100, 80, 1100}, {100, 80, 1100}, 0});
}

TEST_F(SecondRunPoints, AnObjectWithoutSiblingMovesWithTheScene) {
    const Motion scene{{0, 0, 1500}, {20, 0, 1480}, 10};
    struct Case {
        int scene_runs;  // with the outlier: 2 or 3 candidates, or 4
        bool scene;
    };
    for (const Case c : {Case{1, false}, Case{2, true}, Case{3, true}}) {
        Scenes s;
        build_scene(s, c.scene_runs, scene);
        const auto moved = run_loops(s, 0.5f);
        const std::size_t object = moved.size() - 2, far = moved.size() - 1;
        if (c.scene) {
            EXPECT_LT(farthest(moved[object], s.truth(object, 0.5)), 0.5) << c.scene_runs;
        } else {
            ASSERT_GT(farthest(s.now(object), s.truth(object, 0.5)), 5) << "shows nothing";
            EXPECT_LT(farthest(moved[object], s.now(object)), 1e-3) << "kept where it is now";
        }
        EXPECT_LT(farthest(moved[far], s.truth(far, 0.5)), 0.05) << c.scene_runs;
    }

    // A new pair of snapshots on the same thread: the scene's motion is found again.
    Scenes s;
    build_scene(s, 3, scene);
    run_loops(s, 0.5f);
    const Motion back{{0, 0, 1500}, {-20, 0, 1480}, -10};
    s = Scenes{};
    build_scene(s, 3, back);
    const auto moved = run_loops(s, 0.5f);
    EXPECT_LT(farthest(moved[4], s.truth(4, 0.5)), 0.5);

    // At x = 1 (near enough) the second run draws this picture.
    const auto last = run_loops(s, 0.9995f);
    for (std::size_t i = 0; i < last.size(); ++i) EXPECT_LT(farthest(last[i], s.now(i)), 1e-3);
}

// The scene's motion is kept per thread for a pair of snapshots. A board made where another was
// destroyed has its snapshots at the same addresses with the same sequences: a thread that
// found the old board's motion must find the new board's, wherever the old one was destroyed.
TEST_F(SecondRunPoints, ABoardMadeWhereAnotherWasDestroyedHasItsOwnSceneMotion) {
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> task;
        bool quit = false;
        std::thread thread;
        bool run(std::function<void()> f) {
            std::unique_lock<std::mutex> lock(mutex);
            task = std::move(f);
            wake.notify_all();
            return wake.wait_for(lock, std::chrono::seconds(20), [this] { return !task; });
        }
        void main() {
            std::unique_lock<std::mutex> lock(mutex);
            while (!quit) {
                wake.wait_for(lock, std::chrono::milliseconds(100),
                              [this] { return quit || task; });
                if (!task) continue;
                task();
                task = nullptr;
                wake.notify_all();
            }
        }
        // Also ends the thread when an assertion leaves the test early.
        ~Worker() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                quit = true;
            }
            wake.notify_all();
            if (thread.joinable()) thread.join();
        }
    } worker;
    std::string error;
    ASSERT_TRUE(platform::start_thread(
        &worker.thread, [&worker] { worker.main(); }, &error))
        << error;

    std::optional<ZarnUnit> b;
    const Motion motions[2] = {{{0, 0, 1500}, {20, 0, 1480}, 10},
                               {{0, 0, 1500}, {-20, 0, 1480}, -10}};
    const void* address = nullptr;
    for (const Motion& m : motions) {
        b.reset();
        b.emplace();
        ASSERT_NO_FATAL_FAILURE(load(*b));
        if (!address) address = &*b;
        ASSERT_EQ(address, &*b) << "not made in place";
        Scenes s;
        build_scene(s, 3, m);
        s.b.sequence = 1;
        s.a.sequence = 2;
        b->pictures.snapshots[0] = s.a;
        b->pictures.snapshots[1] = s.b;
        std::vector<std::vector<Vec>> moved;
        ASSERT_TRUE(worker.run([&] {
            moved = run_loops(*b, b->pictures.snapshots[0], b->pictures.snapshots[1], 0.5f);
        }));
        ASSERT_EQ(moved.size(), 6u);
        EXPECT_LT(farthest(moved[4], s.truth(4, 0.5)), 0.5) << m.degrees;
    }
}

}  // namespace

namespace {

// The copies into and out of the memories bypass the bus. With the run-time translator's
// blocks, a second run from a snapshot whose routine differs from the code the game runs now
// must run the snapshot's code, and the game's next call its own again.
TEST(SecondRunCode, ASnapshotsOtherCodeRunsAndTheGamesCodeComesBack) {
    clear_installed_rom_rows();
    kit::TempDir dir;
    kit::RoutineSet set;
    std::string error;
    ASSERT_TRUE(kit::write_routine_set(dir.path(), &set, &error)) << error;
    set_tms_runtime_translator(&tms_translator::runtime_translator());
    RecordingBackend backend;
    auto board = std::make_unique<ZarnUnit>();
    ASSERT_TRUE(board->load_roms(set.zip, set.version, &error)) << error;
    board->reset();
    board->attach_backend(&backend);
    board->pictures.options.interpolate = 1;
    board->pictures.options.tween_thread = 0;
    ZarnUnit& b = *board;
    TmsCore& c = *b.cpu;
    c.blocks_on = 1;
    c.use_module = 0;
    c.interpret_missing = 0;
    c.m_r[tms_reg::SP].mantissa = 0x7000;
    c.m_pc = set.main;

    // The other code reads its polygon's words from another table: the same polygon moved.
    kit::TmsProgram one, other, count, nop;
    ASSERT_TRUE(kit::assemble_tms("LDI @0x3FF4, AR3\n", 0, &one, &error)) << error;
    ASSERT_TRUE(kit::assemble_tms("LDI @0x3FF6, AR3\n", 0, &other, &error)) << error;
    ASSERT_TRUE(kit::assemble_tms("STI R0, @0x3FF0\nNOP\n", 0, &count, &error)) << error;
    auto find = [&](std::uint32_t word) {
        std::uint32_t at = set.routine;
        while (at < set.routine + 64 && b.ram[at] != word) ++at;
        return at;
    };
    const std::uint32_t at = find(one.words[0]);
    ASSERT_EQ(b.ram[at], one.words[0]);
    // Its count of calls is stored into its own code page, which makes every call check the
    // page's code again: without the count, only the copies can tell the blocks of a change.
    const std::uint32_t store = find(count.words[0]);
    ASSERT_EQ(b.ram[store], count.words[0]);
    b.ram[store] = count.words[1];
    b.ram[0x3FF6] = 0x3FA0;
    for (std::uint32_t k = 0; k < 16; ++k)
        b.ram[0x3FA0 + k] = b.ram[b.ram[0x3FF4] + k] + (k >= 2 && k < 10 ? 20 : 0);

    // One call in one slice, as the game's frames run it (single steps would interpret it):
    // its cycles counted once by single steps.
    int cycles = 0;
    b.pictures.options.tween = 0;
    for (int i = 0; i < 400 && !(i > 0 && c.m_pc == set.after); ++i) {
        c.execute(1);
        cycles += 1 - c.m_icount;
    }
    c.execute(1);
    b.pictures.options.tween = 1;
    auto call = [&](bool new_picture) {
        if (new_picture) b.pictures.begin_picture((b.page_control >> 2) & 1);
        c.execute(cycles);
        for (int i = 0; i < 400 && c.m_pc != set.after; ++i) c.execute(1);
        EXPECT_EQ(c.m_pc, set.after);
        c.execute(1);
        b.flush_quads();
        return b.pictures.records[std::size_t((b.page_control >> 2) & 1)].quads.back();
    };
    auto same = [](const GpuQuad& u, const GpuQuad& v) {
        return std::memcmp(&u, &v, sizeof u) == 0;
    };
    call(true);
    const GpuQuad first = call(true);  // the snapshot of this picture holds the first code
    // The game writes its other code (as its own store would) and runs it, no snapshot taken.
    b.ram[at] = other.words[0];
    c.note_pages_written(at >> 12, 1);
    b.pictures.options.tween = 0;
    const GpuQuad moved = call(false);
    b.pictures.options.tween = 1;
    ASSERT_FALSE(same(first, moved));

    ASSERT_TRUE(b.tween_picture((b.page_control >> 2) & 1, 0.5f));
    ASSERT_EQ(b.pictures.second_run_record.quads.size(), 1u);
    EXPECT_TRUE(same(b.pictures.second_run_record.quads[0], first)) << "ran the game's new code";
    EXPECT_EQ(b.ram[at], other.words[0]);
    EXPECT_TRUE(same(call(true), moved)) << "ran the snapshot's code after the run";
    board.reset();
    set_tms_runtime_translator(nullptr);
    clear_installed_rom_rows();
}

}  // namespace
