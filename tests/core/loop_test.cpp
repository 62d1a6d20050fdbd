// The frame loop and the start-up, run in this process on the manual clock with null windows
// and the test kit's recording back end. The synthetic game's module is bound once for the
// process, so every run finds it registered.

#include "core/diagnostics.h"
#include "platform/thread.h"
#include "tests/core/board_video_cases.h"
#include "tests/core/host_fixture.h"
#include "tests/kit/input/fake_input_backend.h"
#include "tests/kit/video/recording_backend.h"
#include "video/vk_backend.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

using host_test::contains;
using namespace platform;

constexpr int kF(int n) {
    return VK_F1 + n - 1;
}

class Loop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string message;
        ASSERT_TRUE(bind_module(ZARN_HOST_MODULE, &message)) << message;
    }

    void SetUp() override {
        // Runs whose settings leave the sound on play into SDL2's silent driver.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        use_manual_clock(true);
        use_headless_message_boxes(true);
        clear_shown_message_boxes();
        host_test_hooks() = HostTestHooks{};
        host_test_hooks().on_iteration = [this](const IterationRecord& r) {
            records.push_back(r);
            last_title = r.window->title();
            // A loop that has stopped moving on fails its test rather than filling the memory.
            if (records.size() == 1000000) {
                ADD_FAILURE() << "the loop went round a million times";
                if (auto* w = dynamic_cast<NullWindow*>(r.window)) w->push_message({WM_CLOSE});
            }
        };
        set_window_factory([this](const WindowDesc& desc, std::string*) {
            auto w = std::make_unique<NullWindow>(desc);
            windows.push_back(w.get());
            kinds.push_back(desc.kind);
            titles.push_back(desc.title);
            if (script) script(*w);
            return std::unique_ptr<Window>(std::move(w));
        });
    }
    void TearDown() override {
        set_window_factory({});
        host_test_hooks() = HostTestHooks{};
        use_manual_clock(false);
    }

    /// A run of the synthetic game; `extra` adds options.
    int run(const std::string& extra) {
        return win_main("--app brava --version 4.4 --rom " + folder.zip() +
                        " --autoplay --no-fastboot " + extra);
    }
    /// Video back ends from the recording back end: `gl` and `vk` say whether their init works.
    void recording_backends(bool gl, bool vk, double present_ms = 0) {
        host_test_hooks().make_backend = [=, this](int renderer) {
            auto b = std::make_unique<RecordingBackend>();
            b->init_result = renderer == 1 ? gl : vk;
            b->init_error = renderer == 1 ? "no context" : "no loader";
            b->keep_data = false;
            // The back end goes with the run: what the tests read is noted while it lives.
            RecordingBackend* self = b.get();
            b->on_call = [this, self, present_ms](const char* op) {
                if (self->options.texture_filter != filter_seen) {
                    filter_seen = self->options.texture_filter;
                    ++filter_changes;
                }
                if (present_ms > 0 && std::string(op) == "present")
                    advance_manual_clock(std::uint64_t(present_ms * 1e6));
            };
            return std::unique_ptr<IVideoBackend>(std::move(b));
        };
    }
    /// A key pressed (and released) in loop iteration n: each iteration polls once, and once
    /// more for each message it finds. Keys are given in the order of their iterations.
    void key_at(std::uint64_t iteration, int vk) {
        const std::uint64_t poll = iteration + 2 * keys++;
        auto previous = script;
        script = [=](NullWindow& w) {
            if (previous) previous(w);
            w.at_poll(poll, [&w, vk] {
                w.push_message({WM_KEYDOWN, std::uintptr_t(vk), 0});
                w.push_message({WM_KEYUP, std::uintptr_t(vk), 0});
            });
        };
    }
    /// Force feedback on the game's own force (vanilla mode) through the test kit's scripted
    /// devices: one wheel with a motor and a pad (its rumble). Their force calls are noted as they
    /// come, and its faults (calls on effects that do not exist) at every iteration, while it
    /// lives.
    void wheel_with_motor(const char* mode = "vanilla") {
        kit::write_text(folder.dir / "velto.ini",
                        std::string("[audio]\nenabled = 0\n\n[ffb]\nmode = ") + mode + "\n");
        host_test_hooks().make_input_backend = [this] {
            auto fake = std::make_unique<kit::FakeInputBackend>();
            fake->joysticks.push_back(kit::fake_wheel("Test Wheel"));
            fake->pads[0].connected = true;
            fake->on_call([this](const std::string& line) {
                std::lock_guard lock(force_mutex);
                force_calls.push_back(line);
            });
            kit::FakeInputBackend* self = fake.get();
            auto previous = host_test_hooks().on_iteration;
            host_test_hooks().on_iteration = [this, self, previous](const IterationRecord& r) {
                previous(r);
                force_faults = self->faults();
            };
            return std::unique_ptr<InputBackend>(std::move(fake));
        };
    }
    /// "--poke" of the motor word (and more pairs) from frame 5 on.
    std::string motor_poke(const char* motor, const std::string& more = "") const {
        char text[64];
        std::snprintf(text, sizeof text, " --poke %X=%s", folder.layout.motor, motor);
        return text + more + " --poke-from 5";
    }
    /// Where the line is in the noted force calls (from `from` on), -1 when it is not there.
    int force_call(const std::string& line, int from = 0) const {
        for (std::size_t i = std::size_t(from); i < force_calls.size(); ++i)
            if (force_calls[i] == line) return int(i);
        return -1;
    }

    std::string frames_pattern(std::size_t from, std::size_t count) const {
        std::string p;
        for (std::size_t i = from; i < from + count && i < records.size(); ++i)
            p += char('0' + records[i].frames);
        return p;
    }

    host_test::ProgramFolder folder;
    std::vector<IterationRecord> records;
    std::vector<NullWindow*> windows;  ///< valid during the run only
    bool filter_seen = false;
    int filter_changes = 0;
    std::function<void(NullWindow&)> script;
    int keys = 0;
    std::vector<WindowKind> kinds;
    std::vector<std::string> titles;
    std::string last_title;
    std::mutex force_mutex;
    std::vector<std::string> force_calls;
    std::vector<std::string> force_faults;
};

TEST_F(Loop, WithoutVsyncFramesFollowTheBoardRateAndIdleIterationsWait) {
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 10"), 0);
    EXPECT_EQ(frames_pattern(0, 8), "10101010");
    for (const IterationRecord& r : records) EXPECT_EQ(r.presented, r.frames > 0);
    const std::string log = folder.log();
    EXPECT_TRUE(contains(log,
                         "4.4 pace: 10 game frames in 0.2 s = 57.93 a second (the machine: "
                         "57.93), 10 pictures; sound: 0 samples at 0 Hz = 0.0 s; display "
                         "60.00 Hz, display sync off (1 game frame per 0 refreshes, speed "
                         "1.000), vsync\n"))
        << log;
    EXPECT_TRUE(contains(log, "4.4 recompiled, static: compiled into the program\n")) << log;
}

TEST_F(Loop, AStallRunsThreeFramesThenRebasesTheGameClock) {
    script = [](NullWindow& w) { w.at_poll(11, [] { advance_manual_clock(2000000000ull); }); };
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 20"), 0);
    ASSERT_GT(records.size(), 12u);
    EXPECT_EQ(frames_pattern(0, 10), "1010101010");
    const IterationRecord& stall = records[10];
    EXPECT_EQ(stall.frames, 3);
    EXPECT_GT(stall.w, 2.0);
    EXPECT_DOUBLE_EQ(stall.game_clock, stall.w);  // not 2 s of frames to catch up
    EXPECT_EQ(frames_pattern(11, 6), "101010");   // from the rebased clock on as before
}

TEST_F(Loop, BenchRunsOneFrameAnIterationWithoutWaiting) {
    ASSERT_EQ(run("--backend cpu --bench --shot " + (folder.dir / "s.png") + " --shot-frames 30"),
              0);
    ASSERT_EQ(records.size(), 30u);
    for (const IterationRecord& r : records) {
        EXPECT_EQ(r.frames, 1);
        EXPECT_EQ(r.game_clock, 0);
        EXPECT_EQ(r.w, 0);  // the manual clock never moved: nothing waited
    }
}

TEST_F(Loop, DisplaySyncOnAFakeRefreshRunsAFrameEverySecondRefresh) {
    recording_backends(true, true);
    ASSERT_EQ(run("--backend gl --fake-refresh 120 --shot " + (folder.dir / "s.png") +
                  " --shot-frames 20"),
              0);
    EXPECT_EQ(frames_pattern(0, 10), "1010101010");
    for (const IterationRecord& r : records) EXPECT_TRUE(r.presented);
    const std::string log = folder.log();
    EXPECT_TRUE(contains(log,
                         "display 120.00 Hz, display sync on (1 game frame per 2 refreshes, "
                         "speed 1.036), paced by the buffer swap\n"))
        << log;
}

TEST_F(Loop, BoardVideoSwitchesFollowTheSettingsAndOptions) {
    for (const board_video_cases::Case& c : board_video_cases::kCases) {
        kit::write_text(folder.dir / "velto.ini", board_video_cases::ini(c));
        recording_backends(true, true);
        std::vector<board_video_cases::Fields> seen;
        host_test_hooks().on_iteration = [&](const IterationRecord& r) {
            if (r.board) seen.push_back(board_video_cases::fields(*r.board));
        };
        ASSERT_EQ(run(std::string("--backend ") + c.backend + " " + c.options + " --shot " +
                      (folder.dir / "s.png") + " --shot-frames 2"),
                  0)
            << c.what;
        ASSERT_FALSE(seen.empty()) << c.what;
        board_video_cases::expect(c, seen.front());
    }
}

TEST_F(Loop, F4StepsTheBoardsShadowMode) {
    recording_backends(true, true);
    key_at(3, kF(4));
    std::vector<int> modes;
    host_test_hooks().on_iteration = [&](const IterationRecord& r) {
        if (r.board) modes.push_back(r.board->shadow_mode);
    };
    ASSERT_EQ(run("--backend gl --shot " + (folder.dir / "s.png") + " --shot-frames 8"), 0);
    ASSERT_GT(modes.size(), 5u);
    EXPECT_EQ(modes.front(), 1);  // modern, the default
    EXPECT_EQ(modes.back(), 2);   // then off
}

TEST_F(Loop, WidelogPrintsTheWideStatisticsFromItsFrame) {
    setenv("WIDELOG", "5", 1);
    recording_backends(true, true);
    testing::internal::CaptureStderr();
    const int code = run("--backend gl --shot " + (folder.dir / "s.png") + " --shot-frames 8");
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("WIDELOG");
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(contains(err, "WIDE f4 ")) << err;
    EXPECT_TRUE(contains(err, "WIDE f5 ")) << err;
}

TEST_F(Loop, F7TogglesTheFilterOnceAlsoBetweenTicks) {
    recording_backends(true, true);
    key_at(4, kF(7));  // iteration 4 runs no frame (N = 2)
    ASSERT_EQ(run("--backend gl --fake-refresh 120 --shot " + (folder.dir / "s.png") +
                  " --shot-frames 10"),
              0);
    EXPECT_EQ(records[3].frames, 0);
    EXPECT_EQ(filter_changes, 1);
    EXPECT_TRUE(filter_seen);
}

TEST_F(Loop, F8EndsDisplaySyncForTheRun) {
    recording_backends(true, true, 1000.0 / 60.0);  // each present waits for a 60 Hz refresh
    key_at(6, kF(8));
    ASSERT_EQ(run("--backend gl --shot " + (folder.dir / "s.png") + " --shot-frames 20"), 0);
    EXPECT_EQ(frames_pattern(0, 5), "11111");  // display sync: a frame every refresh
    const std::string log = folder.log();
    EXPECT_TRUE(contains(log,
                         "display sync off (1 game frame per 0 refreshes, speed 1.000), no "
                         "vsync\n"))
        << log;
    // After it the clock decides: iterations without a frame wait for it.
    EXPECT_TRUE(contains(frames_pattern(6, 14), "0")) << frames_pattern(6, 14);
}

TEST_F(Loop, F10PausesAndStepsOneFrameAPressAndPauseContinues) {
    key_at(5, kF(10));
    key_at(8, kF(10));
    key_at(11, VK_PAUSE);
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 8"), 0);
    // Iteration 5 pauses with its single step; 6, 7 stand; 8 steps; 9, 10 stand; 11 goes on.
    EXPECT_EQ(frames_pattern(4, 8), "10010010") << frames_pattern(0, 20);
}

TEST_F(Loop, PauseAtWithPauseDoExitEndsTheRun) {
    ASSERT_EQ(run("--backend cpu --pause-at 5 --pause-do exit"), 0);
    ASSERT_EQ(records.size(), 4u);  // the fifth iteration opened the menu and left with exit
    EXPECT_TRUE(contains(folder.log(), "4.4 pace: ")) << folder.log();
}

TEST_F(Loop, PauseAtWithPauseDoAttractRestartsTheGame) {
    ASSERT_EQ(run("--backend cpu --pause-at 5 --pause-do attract --shot " + (folder.dir / "s.png") +
                  " --shot-frames 12"),
              0);
    // The menu took iteration 5; the game then runs on from its reset.
    ASSERT_GT(records.size(), 5u);
    EXPECT_EQ(records[3].iteration, 4u);
    EXPECT_EQ(records[4].iteration, 6u);
}

TEST_F(Loop, TheGameMotorByteDrivesTheWheelAndTheTitleNamesIt) {
    wheel_with_motor();
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 90" +
                  motor_poke("3F")),
              0);
    // 0x3F of 126 at full strength, turned against the wheel's positive direction.
    EXPECT_GE(force_call("constant -5000"), 0) << ::testing::PrintToString(force_calls);
    EXPECT_TRUE(contains(last_title, "  ffb: active on Test Wheel")) << last_title;
    EXPECT_GE(force_call("rumble 0 22937 32767"), 0) << ::testing::PrintToString(force_calls);
    EXPECT_EQ(force_faults, std::vector<std::string>{});
    // The shut-down stops the pad's rumble and gives the wheel back.
    std::string last_rumble;
    for (const std::string& line : force_calls)
        if (line.rfind("rumble ", 0) == 0) last_rumble = line;
    EXPECT_EQ(last_rumble, "rumble 0 0 0");
    EXPECT_GE(force_call("release constant"), 0) << ::testing::PrintToString(force_calls);
}

TEST_F(Loop, InAttractModeTheMotorByteGivesNoForce) {
    wheel_with_motor();
    // The first game's mode word says attract mode.
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 30" +
                  motor_poke("3F", ",C8F5=2")),
              0);
    int forces = 0;
    for (const std::string& line : force_calls) {
        if (line.rfind("constant ", 0) != 0) continue;
        ++forces;
        EXPECT_EQ(line, "constant 0");
    }
    EXPECT_GT(forces, 0) << ::testing::PrintToString(force_calls);
}

TEST_F(Loop, APauseStopsTheForceAndForceFeedbackStartsAgainAfterIt) {
    wheel_with_motor();
    ASSERT_EQ(run("--backend cpu --pause-at 20 --pause-do attract --shot " +
                  (folder.dir / "s.png") + " --shot-frames 40" + motor_poke("3F")),
              0);
    const std::string create = "create constant Test Wheel axis 0x1000102";
    const int first_start = force_call(create);
    const int force = force_call("constant -5000", first_start);
    // The pause request sends no force before the restart stops the effects.
    const int no_force = force_call("constant 0", force);
    const int stop = force_call("stop damper", force);
    const int restart = force_call(create, stop);
    ASSERT_GE(first_start, 0) << ::testing::PrintToString(force_calls);
    EXPECT_GT(force, first_start);
    EXPECT_GT(no_force, force) << ::testing::PrintToString(force_calls);
    EXPECT_GT(stop, no_force) << ::testing::PrintToString(force_calls);
    EXPECT_GT(restart, stop) << ::testing::PrintToString(force_calls);
    EXPECT_GT(force_call("constant -5000", restart), restart)
        << ::testing::PrintToString(force_calls);
    EXPECT_EQ(force_faults, std::vector<std::string>{});
}

// The model thread drives the wheel while the frame loop feeds it and restarts it around a pause.
TEST_F(Loop, ModernEffectsRunBesideTheLoopAndAcrossAPause) {
    wheel_with_motor("modern");
    ASSERT_EQ(run("--backend cpu --pause-at 20 --pause-do attract --shot " +
                  (folder.dir / "s.png") + " --shot-frames 90" + motor_poke("3F")),
              0);
    EXPECT_TRUE(contains(last_title, "  ffb: active on Test Wheel (modern effects)")) << last_title;
    const std::string create = "create constant Test Wheel axis 0x1000102";
    const int restart = force_call(create, force_call(create) + 1);
    EXPECT_GT(restart, 0) << ::testing::PrintToString(force_calls);
    EXPECT_EQ(force_faults, std::vector<std::string>{});
}

std::vector<double> warmup_times(const std::string& log) {
    std::vector<double> times;
    std::istringstream in(log.substr(log.find(':') + 1));
    std::string token;
    while (in >> token)
        if (token != "|" && token != "clean" && token != "reaction")
            times.push_back(std::stod(token));
    return times;
}

TEST_F(Loop, WarmUpKindZeroRepeatsReactionRounds) {
    recording_backends(true, true, 50);  // slower than the threshold (2600 / 60 ms)
    ASSERT_EQ(run("--backend gl --warmup-log " + (folder.dir / "w.log") + " --shot " +
                  (folder.dir / "s.png") + " --shot-frames 2"),
              0);
    const std::string log = kit::read_text(folder.dir / "w.log");
    EXPECT_EQ(log.rfind("warm-up kind 0:", 0), 0u) << log;
    EXPECT_EQ(warmup_times(log).size(), 22u) << log;
    EXPECT_FALSE(contains(log, "clean")) << log;
}

TEST_F(Loop, WarmUpKindZeroStopsAfterTwoCleanRounds) {
    recording_backends(true, true, 1);
    ASSERT_EQ(run("--backend gl --warmup-log " + (folder.dir / "w.log") + " --shot " +
                  (folder.dir / "s.png") + " --shot-frames 2"),
              0);
    const std::string log = kit::read_text(folder.dir / "w.log");
    EXPECT_EQ(warmup_times(log).size(), 10u) << log;
    EXPECT_TRUE(contains(log, " | clean 1.0 1.0 1.0 | clean\n")) << log;
}

// Threads the system refuses from the warm-up on: each is noted, the presents
// go on (one waiter a round for kind 0, one thread for kinds 1 and 2, three for kind 3).
TEST_F(Loop, WarmUpThreadsTheSystemRefusesAreNotedAndThePresentsGoOn) {
    recording_backends(true, true, 1);
    auto recording = host_test_hooks().make_backend;
    host_test_hooks().make_backend = [recording](int renderer) {
        auto made = recording(renderer);
        auto* b = static_cast<RecordingBackend*>(made.get());
        b->on_call = [inner = b->on_call](const char* op) {
            if (std::string(op) == "enable_gpu_timing") platform::refuse_thread_starts(1000);
            if (inner) inner(op);
        };
        return made;
    };
    struct Case {
        int kind;
        std::size_t notes, presents;
    };
    for (const Case& c :
         {Case{0, 2, 10}, Case{1, 1, 6}, Case{2, 1, 6}, Case{3, 3, 6}, Case{7, 0, 6}}) {
        const std::string path = folder.dir / ("w" + std::to_string(c.kind) + ".log");
        const int code =
            run("--backend gl --warmup-kind " + std::to_string(c.kind) + " --warmup-log " + path +
                " --shot " + (folder.dir / "s.png") + " --shot-frames 2");
        platform::refuse_thread_starts(0);
        ASSERT_EQ(code, 0) << c.kind;
        std::string log = kit::read_text(path);
        std::size_t notes = 0;
        for (std::size_t at = log.find(" | no thread ("); at != std::string::npos;
             at = log.find(" | no thread (", at + 1))
            ++notes;
        EXPECT_EQ(notes, c.notes) << log;
        for (std::size_t at; (at = log.find(" | no thread (")) != std::string::npos;)
            log.erase(at, log.find(')', at) + 1 - at);
        EXPECT_EQ(warmup_times(log).size(), c.presents) << log;
        EXPECT_EQ(log.rfind("warm-up kind " + std::to_string(c.kind) + ":", 0), 0u) << log;
    }
}

// The fast boot of the first game runs until its check passes at frame 401: 402 frames.
TEST_F(Loop, TheFastBootCountsTheFramesItRan) {
    ASSERT_EQ(win_main("--app brava --version 4.4 --rom " + folder.zip() +
                       " --autoplay --backend cpu --bench --perf --perf-log " +
                       (folder.dir / "spikes.log") + " --shot " + (folder.dir / "s.png") +
                       " --shot-frames 310"),
              0);
    const std::string log = kit::read_text(folder.dir / "spikes.log");
    EXPECT_TRUE(contains(log, "   fast boot: 402 frames in ")) << log;
}

TEST_F(Loop, VulkanRefusedRecreatesTheWindowForOpenGl) {
    recording_backends(true, false, 1000.0 / 60.0);
    ASSERT_EQ(run("--backend vk --shot " + (folder.dir / "s.png") + " --shot-frames 70"), 0);
    EXPECT_EQ(kinds, (std::vector<WindowKind>{WindowKind::Vulkan, WindowKind::OpenGl}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Velto Brava (PC)", "Velto Brava (PC)"}));
    EXPECT_TRUE(contains(last_title, "Vulkan unavailable (no loader) - using OpenGL"))
        << last_title;
}

// The real Vulkan back end without a driver: its own text in the title, OpenGL in its place.
TEST_F(Loop, RealVulkanWithoutADriverFallsBackToOpenGl) {
    recording_backends(true, false, 1000.0 / 60.0);
    auto recording = host_test_hooks().make_backend;
    host_test_hooks().make_backend = [recording](int renderer) {
        return renderer == 2 ? create_vk_backend() : recording(renderer);
    };
    const char* old = std::getenv("VK_ICD_FILENAMES");
    const std::string kept = old ? old : "";
    setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    const int code = run("--backend vk --shot " + (folder.dir / "s.png") + " --shot-frames 70");
    if (old)
        setenv("VK_ICD_FILENAMES", kept.c_str(), 1);
    else
        unsetenv("VK_ICD_FILENAMES");
    ASSERT_EQ(code, 0);
    EXPECT_EQ(kinds, (std::vector<WindowKind>{WindowKind::Vulkan, WindowKind::OpenGl}));
    EXPECT_TRUE(
        contains(last_title, "Vulkan unavailable (vkCreateInstance (VkResult -9)) - using OpenGL"))
        << last_title;
}

// A back end that cannot build the pages of new options keeps its previous ones: the title
// and "vireva.log" say so, and the game goes on.
TEST_F(Loop, RefusedPageRebuildIsShownInTheTitleAndLog) {
    recording_backends(true, true, 1000.0 / 60.0);  // the title is written once a second
    auto recording = host_test_hooks().make_backend;
    host_test_hooks().make_backend = [recording](int renderer) {
        auto b = recording(renderer);
        static_cast<RecordingBackend*>(b.get())->options_error = "vkCreateImage (VkResult -2)";
        return b;
    };
    key_at(4, kF(7));
    ASSERT_EQ(run("--backend gl --shot " + (folder.dir / "s.png") + " --shot-frames 90"), 0);
    EXPECT_TRUE(contains(last_title, "Video pages at scale ")) << last_title;
    EXPECT_TRUE(contains(last_title, " unavailable (vkCreateImage (VkResult -2)) - using scale "))
        << last_title;
    const std::string log = folder.log();
    EXPECT_TRUE(contains(log, " unavailable (vkCreateImage (VkResult -2)) - using scale ")) << log;
    EXPECT_TRUE(shown_message_boxes().empty());
}

// A back end that lost its device ends the game with a box naming the call.
TEST_F(Loop, LostBackEndShowsItsBoxAndEndsTheGame) {
    recording_backends(true, true);
    auto recording = host_test_hooks().make_backend;
    int presents = 0;
    host_test_hooks().make_backend = [recording, &presents](int renderer) {
        auto b = recording(renderer);
        auto* r = static_cast<RecordingBackend*>(b.get());
        r->lost_error = "vkQueueSubmit (VkResult -4)";
        r->lost_after_presents = 5;
        auto previous = r->on_call;
        r->on_call = [previous, r, &presents](const char* op) {
            if (previous) previous(op);
            presents = r->presents;
        };
        return b;
    };
    ASSERT_EQ(run("--backend gl --shot " + (folder.dir / "s.png") + " --shot-frames 200"), 0);
    const auto boxes = shown_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Video backend failed:\nvkQueueSubmit (VkResult -4)");
    EXPECT_EQ(boxes[0].flags, MB_ICONERROR);
    EXPECT_LT(presents, 20);
    EXPECT_TRUE(contains(folder.log(), "video back end lost: vkQueueSubmit (VkResult -4)\n"))
        << folder.log();
}

TEST_F(Loop, OpenGlRefusedAfterVulkanShowsItsBoxAndEnds) {
    recording_backends(false, false);
    EXPECT_EQ(run("--backend vk --shot " + (folder.dir / "s.png")), 1);
    const auto boxes = shown_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Velto Brava");
    EXPECT_EQ(boxes[0].text, "Video backend failed:\nno context");
    EXPECT_EQ(boxes[0].flags, MB_ICONERROR);
}

TEST_F(Loop, SaveIniWritesTheSettingsAndEnds) {
    EXPECT_EQ(win_main("--save-ini --ini " + (folder.dir / "velto.ini")), 0);
    EXPECT_TRUE(contains(kit::read_text(folder.dir / "velto.ini"), "[video]"));
    EXPECT_EQ(win_main("--save-ini --ini " + (folder.dir / "missing/velto.ini")), 1);
    EXPECT_TRUE(records.empty());
}

// One line a device: name, kind, axes, buttons, motor and the count of the same product.
TEST_F(Loop, ListDevicesWritesTheListAndEnds) {
    wheel_with_motor();
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(folder.dir.path());
    const int code = win_main("--list-devices --app brava");
    std::filesystem::current_path(here);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kit::read_text(folder.dir / "devices.txt"),
              "Test Wheel | DirectInput | axes: x y z | buttons 12 | ffb 1 | same hardware 0\n"
              "XInput | XInput | axes: lx ly rx ry lt rt | buttons 11 | ffb 1 | same hardware 0\n");
    EXPECT_TRUE(kinds.empty());
}

void put_record(std::FILE* f, std::uint32_t address, std::uint32_t data, std::uint32_t control) {
    const std::uint32_t words[3] = {address, data, control};
    std::fwrite(words, 4, 3, f);
}

// Two recorded frames and a short tail: the palette written in the first frame, a read of
// another entry (control bit 31) that must not write it, then the end.
TEST_F(Loop, AReplayDrivesTheBoardUntilItsFileEnds) {
    const std::string path = folder.dir / "replay.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    put_record(f, 0x9E0000, 0x001F, 0x00000100);       // palette 0 blue
    put_record(f, 0xFFFFFFFF, 0, 0);                   // end of frame 1
    put_record(f, 0x9E0000, 0x7C00, 0x80000300);       // a read: palette 0 stays blue
    put_record(f, 0xFFFFFFFF, 0, 0);                   // end of frame 2
    const std::uint32_t tail[2] = {0x9E0000, 0x7FFF};  // fewer than three words
    std::fwrite(tail, 4, 2, f);
    std::fclose(f);
    ASSERT_EQ(run("--backend cpu --replay " + path + " --shot " + (folder.dir / "s.png") +
                  " --shot-frames 2"),
              0);
    int w = 0, h = 0;
    std::vector<std::uint8_t> png, rgba;
    std::string error;
    ASSERT_TRUE(read_file(folder.dir / "s.png", &png, &error)) << error;
    ASSERT_TRUE(decode_png(png.data(), png.size(), &w, &h, &rgba, nullptr));
    ASSERT_EQ(w, 512);
    EXPECT_EQ(rgba[0], 0);
    EXPECT_EQ(rgba[2], 255);  // blue: the read did not write red
    // Without the screenshot: two frames replayed, the third finds the file's end.
    records.clear();
    ASSERT_EQ(run("--backend cpu --replay " + path), 0);
    EXPECT_EQ(frames_pattern(0, 10), "10101");
}

}  // namespace

namespace {

std::vector<std::string> box_texts() {
    std::vector<std::string> texts;
    for (const ShownBox& b : shown_message_boxes()) texts.push_back(b.caption + ": " + b.text);
    return texts;
}

/// A home folder of the test's own, with a desktop folder or without one.
class OwnHome {
public:
    OwnHome(const std::string& home, bool desktop) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::filesystem::create_directories(home);
        if (desktop) std::filesystem::create_directories(home + "/Desktop");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    }
    ~OwnHome() {
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(Loop, LauncherAskedForOpensItBeforeAnyWindow) {
    unsetenv("ZARNLAUNCHER");
    // The launcher's window is closed at once: the program ends as after QUIT.
    script = [](NullWindow& w) { w.push_message({WM_CLOSE, 0, 0}); };
    {
        OwnHome home(folder.dir / "home", true);
        EXPECT_EQ(win_main("--app tundel --launcher --ini " + (folder.dir / "fresh.ini")), 0);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Zarn Launcher"}));  // no game window
    // The first run wrote the settings and asked for the shortcut; no ROM-set box, since the
    // launcher was decided on.
    EXPECT_TRUE(std::filesystem::exists(folder.dir / "fresh.ini"));
    EXPECT_EQ(box_texts(), (std::vector<std::string>{
                               "Velto Tundel: Would you like a shortcut to Velto Tundel on your "
                               "desktop?"}));
    // Without a desktop folder the first run offers no link.
    clear_shown_message_boxes();
    OwnHome bare(folder.dir / "bare", false);
    EXPECT_EQ(win_main("--app tundel --launcher --ini " + (folder.dir / "other.ini")), 0);
    EXPECT_TRUE(box_texts().empty()) << ::testing::PrintToString(box_texts());
}

// The ROM set named with --rom is missing: the box names that path.
TEST_F(Loop, TheRomSetBoxNamesThePathGivenWithRom) {
    setenv("ZARNLAUNCHER", "1", 1);
    script = [](NullWindow& w) { w.push_message({WM_CLOSE, 0, 0}); };
    const std::string absent = folder.dir / "absent.zip";
    EXPECT_EQ(win_main("--app tundel --rom " + absent + " --ini " + (folder.dir / "fresh.ini")), 0);
    unsetenv("ZARNLAUNCHER");
    const auto texts = box_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Velto Tundel - ROM set needed: Velto Tundel needs its ROM set, and "
                             "there is none at " +
                                 absent + " (the path given with --rom).\n\n",
                             0),
              0u)
        << texts[0];
}

TEST_F(Loop, AScreenshotRunWithoutItsRomSetShowsOnlyTheRomLoadBox) {
    EXPECT_EQ(win_main("--app brava --shot " + (folder.dir / "s.png") + " --rom " +
                       (folder.dir / "none.zip")),
              1);
    const auto texts = box_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Velto Brava: ROM load failed:\n", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("in the launcher (Home > ROM folder)."), std::string::npos) << texts[0];
    EXPECT_TRUE(kinds.empty());
}

TEST_F(Loop, ARunThatIsNotScriptedChecksTheRomSetAndAsksForTheShortcutOnce) {
    setenv("ZARNLAUNCHER", "1", 1);
    const std::string line = "--app brava --version 4.4 --rom " + folder.zip() +
                             " --backend cpu --no-fastboot --pause-at 2 --pause-do exit --ini " +
                             (folder.dir / "fresh.ini");
    EXPECT_EQ(win_main(line), 0);
    EXPECT_TRUE(box_texts().empty());  // no question with ZARNLAUNCHER=1
    unsetenv("ZARNLAUNCHER");
    EXPECT_TRUE(std::filesystem::exists(folder.dir / "fresh.ini"));
    EXPECT_EQ(win_main(line), 0);  // not the first run any more
    EXPECT_TRUE(box_texts().empty());
}

TEST_F(Loop, TheCpuPictureFillsTheClientAtItsAspect) {
    std::vector<NullWindow::Call> presents;
    host_test_hooks().on_iteration = [&](const IterationRecord& r) {
        for (const auto& c : static_cast<NullWindow*>(r.window)->calls())
            if (c.name == "present_pixels") presents.push_back(c);
    };
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 2"), 0);
    ASSERT_FALSE(presents.empty());
    // 512 x 400 into the 1280 x 960 client at 4:3, smooth output on by default. The aspect is
    // the float 1.3333334, so 1280 / aspect is 959.99997 and the picture 959 rows high.
    EXPECT_EQ(presents.back().args, (std::vector<long long>{512, 400, 0, 0, 1280, 959, 1}));
}

std::vector<std::uint8_t> png_pixels(const std::string& path, int* w, int* h) {
    std::vector<std::uint8_t> bytes, rgba;
    std::string error;
    if (!platform::read_file(path, &bytes, &error) ||
        !decode_png(bytes.data(), bytes.size(), w, h, &rgba, nullptr))
        return {};
    return rgba;
}

// F12 writes the board's picture into screenshots/ beside the program, numbered past the files
// already there.
TEST_F(Loop, F12WritesTheBoardsPictureAsTheNextNumberedFile) {
    std::filesystem::create_directories(folder.dir / "screenshots");
    kit::write_text(folder.dir / "screenshots/frame_0001.png", "taken before");
    key_at(4, kF(12));
    key_at(6, kF(12));
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 12"), 0);
    EXPECT_EQ(kit::read_text(folder.dir / "screenshots/frame_0001.png"), "taken before");
    int w = 0, h = 0, sw = 0, sh = 0;
    const auto shot = png_pixels(folder.dir / "s.png", &sw, &sh);
    ASSERT_FALSE(shot.empty());
    for (const char* name : {"frame_0002.png", "frame_0003.png"}) {
        const auto pixels = png_pixels(folder.dir / ("screenshots/" + std::string(name)), &w, &h);
        EXPECT_EQ(w, 512) << name;
        EXPECT_EQ(h, 400) << name;
        EXPECT_TRUE(pixels == shot) << name;  // the picture stays until the first coin
    }
    EXPECT_FALSE(std::filesystem::exists(folder.dir / "screenshots/frame_0004.png"));
}

TEST_F(Loop, AScreenshotSequenceWritesItsPicturesAndEnds) {
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "a.png") +
                  " --shot-frames 5 --shot-seq 3 --shot-step 2"),
              0);
    for (const char* name : {"a_000.png", "a_001.png", "a_002.png"})
        EXPECT_TRUE(std::filesystem::exists(folder.dir / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(folder.dir / "a.png"));
    int frames = 0;
    for (const IterationRecord& r : records) frames += r.frames;
    EXPECT_EQ(frames, 9);  // pictures after frames 5, 7 and 9
}

}  // namespace

namespace {

TEST_F(Loop, NoDisplayEndsTheStartWithAClearError) {
    set_window_factory([](const WindowDesc&, std::string* error) {
        *error = "no display";
        return std::unique_ptr<Window>();
    });
    EXPECT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png")), 1);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{
                               "Velto Brava: The game window could not be opened: no display."}));
}

}  // namespace

namespace {

/// The window placements of a run, as "place b x y w h" and "fullscreen on".
std::vector<std::string> placements(const NullWindow& w) {
    std::vector<std::string> out;
    for (const auto& c : w.calls()) {
        if (c.name == "place")
            out.push_back("place " + std::to_string(c.args[0]) + " " + std::to_string(c.args[3]) +
                          "x" + std::to_string(c.args[4]));
        if (c.name == "set_fullscreen") out.push_back("fullscreen " + std::to_string(c.args[0]));
    }
    return out;
}

TEST_F(Loop, F11TogglesFullscreenAndBack) {
    std::vector<std::string> placed;
    host_test_hooks().on_iteration = [&](const IterationRecord& r) {
        placed = placements(*static_cast<NullWindow*>(r.window));
    };
    key_at(3, kF(11));
    key_at(5, kF(11));
    ASSERT_EQ(run("--backend cpu --shot " + (folder.dir / "s.png") + " --shot-frames 5"), 0);
    // Placed at the start (1280 x 960 fits the null display), fullscreen, then the window again.
    EXPECT_EQ(placed, (std::vector<std::string>{"place 1 1280x960", "place 0 1920x1080",
                                                "fullscreen 1", "place 1 1280x960"}));
}

TEST_F(Loop, F11FromAFullscreenSettingGivesAPlainWindow) {
    std::vector<std::string> placed;
    host_test_hooks().on_iteration = [&](const IterationRecord& r) {
        placed = placements(*static_cast<NullWindow*>(r.window));
    };
    key_at(3, kF(11));
    ASSERT_EQ(
        run("--backend cpu --fullscreen --shot " + (folder.dir / "s.png") + " --shot-frames 5"), 0);
    EXPECT_EQ(placed,
              (std::vector<std::string>{"place 0 1920x1080", "fullscreen 1", "place 1 1280x960"}));
}

TEST_F(Loop, ClosingTheWindowDuringTheFastBootEndsTheRunWithoutAPaceLine) {
    script = [](NullWindow& w) { w.push_message({WM_CLOSE, 0, 0}); };
    ASSERT_EQ(win_main("--app brava --version 4.4 --rom " + folder.zip() +
                       " --autoplay --backend cpu --shot " + (folder.dir / "s.png")),
              0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frames, 0);
    const std::string log = folder.log();
    EXPECT_FALSE(contains(log, "pace:")) << log;
    EXPECT_TRUE(contains(log, "4.4 recompiled, static")) << log;
}

}  // namespace

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
}

TEST_F(Loop, APerformanceRunOnTheCpuRendererRecordsEveryPresent) {
    const std::string csv = folder.dir / "p.csv";
    ASSERT_EQ(run("--backend cpu --perf --perf-csv " + csv + " --perf-seconds 11 --stall-ms 0"), 0);
    // Without vsync a frame is due every 17.263 ms and each is presented; the run ends at the
    // first recording point past 11 s.
    std::size_t presents = 0;
    double last_w = 0;
    for (const IterationRecord& r : records)
        if (r.presented) {
            ++presents;
            last_w = r.w;
        }
    EXPECT_GT(last_w, 11.0);
    const std::vector<std::string> rows = lines_of(kit::read_text(csv));
    ASSERT_EQ(rows.size(), presents);  // the header, and every present but the first
    // Presents at k x 17.263 ms from k = 0; the k-th is recorded as frame k, the one past 11 s
    // (k = 638) is the last.
    EXPECT_EQ(rows.size() - 1, std::size_t(11.0 / 0.017263) + 1);
    const std::vector<std::string> head = fields_of(rows[0]);
    ASSERT_EQ(head.size(), 36u);
    auto column = [&](const char* name) {
        return std::size_t(std::find(head.begin(), head.end(), name) - head.begin());
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = fields_of(rows[i]);
        ASSERT_EQ(f.size(), 36u) << rows[i];
        EXPECT_EQ(f[column("frame")], std::to_string(i));
        EXPECT_EQ(f[column("dt")], "17.263") << rows[i];
        for (const char* name :
             {"swap", "gpu", "g_poly", "g_shadow", "g_overlay", "g_latch", "g_present", "g_upload"})
            EXPECT_EQ(f[column(name)], "-1.000") << name;
        EXPECT_EQ(f[column("refresh")], "0");
        EXPECT_EQ(f[column("ran")], "1");
    }
    const std::string spikes = kit::read_text(folder.dir / "perf_spikes.log");
    EXPECT_NE(spikes.find(
                  "== CPU 1x, draw distance 100%, vsync: " + std::to_string(rows.size() - 1 - 240) +
                  " frames | median 17.26 ms, p99 17.26, p99.9 17.26, max 17.26 | over "
                  "1.25x median: 0, 1.5x: 0, 2x: 0 | spikes logged 0\n"),
              std::string::npos)
        << spikes;
    EXPECT_EQ(spikes.find("spike:"), std::string::npos);
    const std::vector<std::string> perf = lines_of(kit::read_text(folder.dir / "perf.log"));
    ASSERT_EQ(perf.size(), 2u);
    for (const std::string& line : perf)
        EXPECT_EQ(line.rfind("fps 57.9 | frame avg 17.26 ms max 17.26 | 1% low 57.9 fps 0.1% low "
                             "57.9 fps | ",
                             0),
                  0u)
            << line;
    EXPECT_FALSE(std::filesystem::exists(csv + ".vblank"));
    EXPECT_NE(last_title.find("Velto Brava (PC) - fps 57.9 | "), std::string::npos) << last_title;
}

TEST_F(Loop, PaceOneWithoutAVerticalBlankWaitIsPacedByTheClock) {
    // The recording back end presents at once: the loop finds that out and spaces the presents
    // by the display's 60 Hz itself.
    std::vector<double> presents;
    host_test_hooks().make_backend = [&](int) {
        auto b = std::make_unique<RecordingBackend>();
        b->keep_data = false;
        b->on_call = [&](const char* op) {
            if (std::string(op) == "present") presents.push_back(clock_ms());
        };
        return std::unique_ptr<IVideoBackend>(std::move(b));
    };
    ASSERT_EQ(run("--backend gl --pace 1 --no-warmup --shot " + (folder.dir / "s.png") +
                  " --shot-frames 30"),
              0);
    ASSERT_GT(presents.size(), 25u);
    // After the warm-up and the fast boot's presents, the loop's own.
    const std::size_t first = presents.size() - records.size();
    for (std::size_t i = first + 1; i < first + 9; ++i)
        EXPECT_NEAR(presents[i] - presents[i - 1], 0, 0.01) << i - first;
    for (std::size_t i = first + 9; i < presents.size(); ++i)
        EXPECT_NEAR(presents[i] - presents[i - 1], 1000.0 / 60, 0.01) << i - first;
    EXPECT_NE(folder.log().find("paced by the clock"), std::string::npos) << folder.log();
}

TEST_F(Loop, APerformanceRunThatEndsInItsStartStopsTheStallWatcher) {
    kit::SyntheticGameLayout layout{};
    kit::write_rom_set(folder.dir / "v45.zip", kit::synthetic_game_set("4.5", &layout));
    EXPECT_EQ(win_main("--app brava --version 4.5 --rom " + (folder.dir / "v45.zip") +
                       " --backend cpu --perf --shot " + (folder.dir / "s.png")),
              1);
    const std::string log = kit::read_text(folder.dir / "perf_calls.log");
    EXPECT_EQ(log.rfind("== stall watch: ", 0), 0u) << log;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");  // the watcher's closing line
}

TEST_F(Loop, TheFirstRunOffersTheShortcutUnlessZarnLauncherIsOne) {
    kit::TempDir home;
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home / "Desktop");
    struct Case {
        std::map<std::string, std::string> env;
        bool asked;
    } cases[] = {
        {{{"OTHER", "x"}}, true},  // unset
        {{{"ZARNLAUNCHER", "1"}}, false},
        {{{"ZARNLAUNCHER", "0"}}, true},
        {{{"ZARNLAUNCHER", ""}}, true},
    };
    for (const Case& c : cases) {
        set_diagnostics_environment(c.env);
        clear_shown_message_boxes();
        std::filesystem::remove(folder.dir / "velto.ini");
        std::filesystem::remove(home / "Desktop/Velto Brava.desktop");
        set_message_box_answer(IDYES);
        EXPECT_EQ(win_main("--app brava --version 4.4 --rom " + folder.zip() +
                           " --backend cpu --no-fastboot --pause-at 2 --pause-do exit --ini " +
                           (folder.dir / "velto.ini")),
                  0);
        set_message_box_answer(0);
        const std::vector<std::string> texts = box_texts();
        EXPECT_EQ(texts.size(), c.asked ? 1u : 0u);
        if (c.asked && !texts.empty()) {
            EXPECT_EQ(texts[0],
                      "Velto Brava: Would you like a shortcut to Velto Brava on your desktop?");
        }
        EXPECT_EQ(std::filesystem::exists(home / "Desktop/Velto Brava.desktop"), c.asked);
    }
    set_diagnostics_environment({});
    setenv("HOME", old_home.c_str(), 1);
}

TEST_F(Loop, WithoutAModuleTheStartedBackEndIsShutDownBeforeItGoes) {
    kit::SyntheticGameLayout layout{};
    kit::write_rom_set(folder.dir / "v45.zip", kit::synthetic_game_set("4.5", &layout));
    std::vector<std::string> ops;
    host_test_hooks().make_backend = [&](int) {
        auto b = std::make_unique<RecordingBackend>();
        b->on_call = [&](const char* op) { ops.push_back(op); };
        return std::unique_ptr<IVideoBackend>(std::move(b));
    };
    EXPECT_EQ(win_main("--app brava --version 4.5 --rom " + (folder.dir / "v45.zip") +
                       " --backend gl --shot " + (folder.dir / "s.png")),
              1);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), "init");
    EXPECT_EQ(ops.back(), "shutdown");
    EXPECT_TRUE(contains(folder.log(),
                         "4.5 not started, no recompiled program: no module for this "
                         "version beside the program"))
        << folder.log();
}

// "--interpolate" keeps page 2 in the back end and switches the board's interpolation on, with
// the options of the command line; the exit line goes to "vireva.log". The CPU renderer has no
// page 2, and its board records nothing.
TEST_F(Loop, InterpolateReachesTheBackEndAndTheBoard) {
    struct Seen {
        bool backend_interpolate = false;
        InterpOptions options;
        std::uint64_t preparations = 0;
    };
    for (const char* renderer : {"gl", "cpu"}) {
        SCOPED_TRACE(renderer);
        Seen seen;
        host_test_hooks().make_backend = [&seen](int) {
            auto b = std::make_unique<RecordingBackend>();
            b->keep_data = false;
            RecordingBackend* self = b.get();
            b->on_call = [&seen, self](const char*) {
                seen.backend_interpolate = seen.backend_interpolate || self->options.interpolate;
            };
            return std::unique_ptr<IVideoBackend>(std::move(b));
        };
        auto previous = host_test_hooks().on_iteration;
        host_test_hooks().on_iteration = [&seen, previous](const IterationRecord& r) {
            previous(r);
            seen.options = r.board->pictures.options;
            seen.preparations = r.board->pictures.stats.preparations;
        };
        std::filesystem::remove(folder.dir / "vireva.log");
        ASSERT_EQ(run(std::string("--backend ") + renderer +
                      " --interp-t 0.25 --interp-log 7 --interp-new 1 --interp-order 1 "
                      "--interp-fill 0 --interp3d 0 --interp3d-log 1 --tween 0 --tween-log 1 "
                      "--tween-test 2 --tween-thread 0 --shot " +
                      (folder.dir / "s.png") + " --shot-frames 10 --interpolate"),
                  0);
        const bool gpu = std::string(renderer) == "gl";
        EXPECT_EQ(seen.backend_interpolate, gpu);
        EXPECT_EQ(seen.options.interpolate, gpu ? 1 : 0);
        EXPECT_EQ(seen.options.interp_t, 0.25f);
        EXPECT_EQ(seen.options.interp_log, 7u);
        EXPECT_EQ(seen.options.interp_new, 1);
        EXPECT_EQ(seen.options.interp_order, 1);
        EXPECT_EQ(seen.options.interp_fill, 0);
        EXPECT_EQ(seen.options.interp3d, 0);
        EXPECT_EQ(seen.options.interp3d_log, 1);
        EXPECT_EQ(seen.options.tween, 0);
        EXPECT_EQ(seen.options.tween_log, 1);
        EXPECT_EQ(seen.options.tween_test, 2);
        EXPECT_EQ(seen.options.tween_thread, 0);
        EXPECT_EQ(seen.preparations > 0, gpu) << "the flips reach the scheduling";
        const std::string log = folder.log();
        EXPECT_EQ(contains(log, "4.4 pictures in between: 0 drawn, "), gpu) << log;
        host_test_hooks().on_iteration = previous;
    }
}

}  // namespace
