// The sound worker: entries run in order on one thread at a time, a full ring drains on the
// frame thread, the frame thread's sync drains what is left, and a sleeping worker wakes for a
// post.

#include "sound/arvo_thread.h"

#include "platform/thread.h"
#include "sound/arvo1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

/// What the worker ran, in order, and on which thread. Only the thread holding the busy byte
/// appends, so the list needs no lock of its own.
struct Record {
    std::vector<double> values;
    std::vector<std::thread::id> threads;
};

std::unique_ptr<ArvoThread> start_recording(Record* record) {
    std::string error;
    auto t = ArvoThread::start(
        [record](double v) {
            record->values.push_back(v);
            record->threads.push_back(std::this_thread::get_id());
        },
        &error);
    EXPECT_TRUE(t) << error;
    return t;
}

std::vector<double> counting(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = double(i);
    return v;
}

TEST(ArvoThread, AFullRingDrainsOnTheFrameThreadInOrder) {
    Record record;
    auto worker = start_recording(&record);
    worker->hold_worker(true);
    for (int i = 0; i < 4096; ++i) worker->post(i);
    EXPECT_EQ(worker->pending(), 4096u);
    EXPECT_TRUE(record.values.empty());
    worker->post(4096);  // the 4097th
    EXPECT_EQ(record.values, counting(4096));
    for (std::thread::id id : record.threads) ASSERT_EQ(id, std::this_thread::get_id());
    for (int i = 4097; i < 5000; ++i) worker->post(i);
    EXPECT_EQ(worker->pending(), 904u);
    worker->hold_worker(false);
    worker->sync();
    EXPECT_EQ(record.values, counting(5000));
    EXPECT_EQ(worker->pending(), 0u);
}

TEST(ArvoThread, SyncRunsWhatIsLeft) {
    Record record;
    auto worker = start_recording(&record);
    worker->sync();  // nothing pending: returns at once
    EXPECT_TRUE(record.values.empty());
    for (int i = 0; i < 1000; ++i) worker->post(i);
    worker->sync();
    EXPECT_EQ(record.values, counting(1000));
}

// Each entry takes at least 2 ms, so the busy time has a floor whichever thread ran it.
TEST(ArvoThread, TheBusyTimeOfBothThreadsIsTakenOnce) {
    std::string error;
    auto worker = ArvoThread::start(
        [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, &error);
    ASSERT_TRUE(worker) << error;
    EXPECT_EQ(worker->take_busy_ms(), 0.0);
    // The worker's own runs.
    for (int i = 0; i < 3; ++i) worker->post(i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker->pending() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(worker->pending(), 0u);
    worker->sync();
    EXPECT_GE(worker->take_busy_ms(), 6.0);
    EXPECT_EQ(worker->take_busy_ms(), 0.0);
    // The frame thread's, with the worker held.
    worker->hold_worker(true);
    for (int i = 0; i < 3; ++i) worker->post(i);
    worker->sync();
    EXPECT_GE(worker->take_busy_ms(), 6.0);
    EXPECT_EQ(worker->take_busy_ms(), 0.0);
    worker->hold_worker(false);
}

TEST(ArvoThread, DestroyingRightAfterAPostRunsThatEntry) {
    Record record;
    auto worker = start_recording(&record);
    worker->hold_worker(true);
    worker->post(7);
    worker.reset();
    EXPECT_EQ(record.values, std::vector<double>{7});
}

TEST(ArvoThread, APostWakesASleepingWorker) {
    // A plain value: the frame thread may read it once the worker has released the entry.
    double seen = 0;
    std::string error;
    auto worker = ArvoThread::start([&seen](double v) { seen = v; }, &error);
    ASSERT_TRUE(worker) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!worker->worker_sleeping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(worker->worker_sleeping());
    worker->post(1);
    // No sync: the worker itself must run the entry.
    while (worker->pending() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(worker->pending(), 0u);
    worker->sync();  // nothing pending, yet what the worker did is seen from here on
    EXPECT_EQ(seen, 1.0);
}

TEST(ArvoThread, AWorkerThatCannotStartIsReported) {
    platform::refuse_thread_starts(1);
    std::string error;
    auto worker = ArvoThread::start([](double) {}, &error);
    EXPECT_FALSE(worker);
    EXPECT_FALSE(error.empty());
    platform::refuse_thread_starts(0);
}

TEST(ArvoThread, TheBoardsWorkerThatCannotStartIsReportedOncePerRun) {
    std::vector<std::uint16_t> rom(Arvo1::kBankWords, 0);
    Arvo1 board(rom.data(), rom.size());
    platform::refuse_thread_starts(2);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ArvoThread::start_reported(board));
    EXPECT_FALSE(ArvoThread::start_reported(board));  // the next reset's try
    const std::string said = ::testing::internal::GetCapturedStderr();
    platform::refuse_thread_starts(0);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("sound worker not started", 0), 0u) << said;
    EXPECT_TRUE(ArvoThread::start_reported(board));
}

TEST(ArvoThread, AutomaticModeWantsMoreThanThreeHardwareThreads) {
    platform::override_hardware_threads(4);
    EXPECT_TRUE(arvo_thread_auto());
    platform::override_hardware_threads(3);
    EXPECT_FALSE(arvo_thread_auto());
    platform::override_hardware_threads(0);
}

}  // namespace
