// The modern effects' thread against the frame thread: updates, refreshes, releases and inits,
// test pulses and restarts while the thread sends. No call may reach a released effect, every
// restart joins the old thread before releasing anything, and after a refresh the thread sends
// nothing until force feedback is started again.

#include "platform/platform.h"
#include "tests/controls/controls_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Lines = std::vector<std::string>;

class FfbThread : public ControlsFixture {
protected:
    FfbThread() {
        settings.ffb.mode = kFfbModern;
        fake->joysticks = {kit::fake_wheel("Wheel", 5)};
        fake->pads[0].connected = true;
        refresh();
    }

    void TearDown() override {
        controls.reset();
        EXPECT_EQ(fake->faults(), Lines{});
        EXPECT_EQ(fake->live_effects(), 0);
    }

    // Starts force feedback; any effect released meanwhile must find no thread left running.
    void start() {
        in_start = true;
        EXPECT_EQ(controls->start_ffb(), "active on Wheel (modern effects)");
        in_start = false;
        ASSERT_TRUE(controls->modern_ffb()->joinable());
    }

    int sends() const {
        int n = 0;
        for (const std::string& c : fake->calls())
            if (c.rfind("constant", 0) == 0 || c.rfind("damper", 0) == 0) ++n;
        return n;
    }

    std::atomic<bool> in_start{false};
    std::atomic<int> releases_with_thread{0};
};

TEST_F(FfbThread, FrameThreadCallsWhileTheModelThreadSends) {
    fake->on_call([this](const std::string& line) {
        if (in_start && line.rfind("release", 0) == 0 && controls->modern_ffb() &&
            controls->modern_ffb()->joinable())
            ++releases_with_thread;
    });
    start();
    CarState car;
    car.valid = 1;
    for (int i = 0; i < 300; ++i) {
        car.speed = float(i % 50) * 6.0f;
        car.heading = float(i) * 0.05f;
        car.event_counters[i % 5] += (i % 11 == 0);
        car.hit_count += (i % 23 == 0);
        controls->update_ffb(std::int8_t(i % 120 - 60), i % 40 < 30 ? &car : nullptr, false);
        if (i % 7 == 0) {
            devices->test_pulse(i % 2 ? 0 : 1);
            devices->tick();
        }
        if (i % 31 == 0) {
            // After a refresh the thread finds no effect and sends nothing.
            devices->refresh();
            fake->clear_calls();
            platform::sleep_ms(12);
            EXPECT_EQ(sends(), 0) << i;
            start();
        } else if (i % 37 == 0) {
            devices->release();
            devices->init("", false);
            start();
        } else if (i % 13 == 0) {
            start();
        }
        platform::sleep_ms(0.5);
    }
    controls->stop_ffb();
    EXPECT_FALSE(controls->modern_ffb()->joinable());
    EXPECT_FALSE(controls->modern_ffb()->running());
    EXPECT_FALSE(devices->ffb_ready());
    EXPECT_EQ(releases_with_thread.load(), 0);
    fake->on_call(nullptr);
}

TEST_F(FfbThread, DestroyingTheControlsStopsTheThread) {
    start();
    // The thread's first pass sends the damper and the force; a loaded machine may take long.
    for (int ms = 0; ms < 10000 && sends() == 0; ++ms) platform::sleep_ms(1);
    EXPECT_GT(sends(), 0);
    controls.reset();  // joins, then the devices release the effects
    devices->release();
    EXPECT_EQ(fake->live_effects(), 0);
}

// The model thread is held inside its first send of one kind while the frame thread stops force
// feedback. The effect lock keeps the stop out until the send is done; without it the stop
// would release the effect under the send, which the backend reports as a call on an effect
// that does not exist.
class FfbThreadSend : public FfbThread, public ::testing::WithParamInterface<const char*> {};

TEST_P(FfbThreadSend, AStopWaitsForASendInProgress) {
    const std::string kind = GetParam();
    const std::thread::id frame_thread = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable changed;
    bool in_send = false, stopped = false, held = false, stopped_during_send = false;
    fake->gate_force_calls([&](const char* call) {
        if (std::this_thread::get_id() == frame_thread || kind != call) return;
        std::unique_lock lock(m);
        if (held) return;
        held = in_send = true;
        changed.notify_all();
        // Long enough for an unguarded stop to finish; a guarded one cannot start meanwhile.
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopped; });
        stopped_during_send = stopped;
    });
    start();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return in_send; }));
    }
    devices->stop_ffb();
    {
        std::lock_guard lock(m);
        stopped = true;
    }
    changed.notify_all();
    controls->stop_ffb_thread();
    fake->gate_force_calls(nullptr);
    EXPECT_FALSE(stopped_during_send);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FfbThreadSend, ::testing::Values("constant", "damper"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
