// The performance records: spike detection and reports, the exit summary, the CSV file and the
// five-second line.

#include "core/perf.h"

#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

// Frame numbers start at 1, so the record at index i is frame i + 1.
std::vector<FramePerf> records(int count, float dt) {
    std::vector<FramePerf> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out[std::size_t(i)].frame = std::uint32_t(i + 1);
        out[std::size_t(i)].dt = dt;
    }
    return out;
}

// Google Test builds a new fixture for each test, so no records or counts carry over from one to
// the next.
class Perf : public ::testing::Test {
protected:
    void SetUp() override {
        log.on = true;
        log.spike_log_path = dir / "perf_spikes.log";
        log.csv_path = dir / "p.csv";
    }
    void push(const std::vector<FramePerf>& list) {
        for (const FramePerf& r : list) log.push_frame(r);
    }
    kit::TempDir dir;
    PerfLog log;
};

TEST_F(Perf, SpikesAreReportedWithTheirRowsAndTheSummaryCountsThem) {
    std::vector<FramePerf> list = records(400, 16);
    // The spike at 308 counts again, as it lies exactly 8 records after the one at 300; that makes
    // two.
    for (int i : {300, 305, 308}) list[std::size_t(i)].dt = 40;
    push(list);
    EXPECT_EQ(log.spikes_noted, 2u);  // 305 lies within 8 records of 300
    log.summary("label");
    const char* data = std::getenv("ZARN_TEST_DATA");
    // Building a string from a null pointer is undefined, so the test must stop here if the
    // variable is not set.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(kit::read_text(dir / "perf_spikes.log"),
              kit::read_text(std::string(data) + "/perf_spikes_two_reports.log"));
}

// Index 300 is frame 301. The loop ends with index 305, the fifth record after the spike, and
// index 306 is the sixth, which completes the report.
TEST_F(Perf, AReportWaitsForTheSixRecordsAfterItsSpike) {
    std::vector<FramePerf> list = records(307, 16);
    list[300].dt = 40;
    for (int i = 0; i < 306; ++i) log.push_frame(list[std::size_t(i)]);
    EXPECT_TRUE(log.spike_text.empty());
    log.push_frame(list[306]);
    EXPECT_EQ(log.spike_text.rfind("spike: frame 301 took 40.00 ms", 0), 0u) << log.spike_text;
}

// A spike_ms of 0 selects the median rule: with a median of 16 ms the limit falls between 23.9 and
// 24.1, in line with 1.5 x 16 = 24. Any other value tried is the limit itself, so 30 lets 29 ms
// pass although the median rule would note it.
TEST_F(Perf, AFixedThresholdReplacesTheMedianRule) {
    struct Case {
        double spike_ms;
        float dt;
        std::uint64_t noted;
    } cases[] = {{0, 23.9f, 0}, {0, 24.1f, 1}, {20, 20.5f, 1}, {20, 19.5f, 0}, {30, 29.0f, 0}};
    for (const Case& c : cases) {
        PerfLog l;
        l.on = true;
        l.spike_ms = c.spike_ms;
        std::vector<FramePerf> list = records(260, 16);
        list[250].dt = c.dt;
        for (const FramePerf& r : list) l.push_frame(r);
        EXPECT_EQ(l.spikes_noted, c.noted) << c.spike_ms << " " << c.dt;
    }
}

TEST_F(Perf, NoSummaryBelowThreeHundredRecords) {
    push(records(299, 16));
    log.summary("label");
    EXPECT_FALSE(platform::file_exists(dir / "perf_spikes.log"));
    EXPECT_FALSE(platform::file_exists(dir / "p.csv"));
    // This is frame 300, which continues the numbering and brings the log to the required count.
    log.push_frame(records(300, 16).back());
    log.summary("label");
    EXPECT_NE(kit::read_text(dir / "perf_spikes.log").find("== label: 60 frames | median 16.00"),
              std::string::npos);
}

TEST_F(Perf, TheCsvHoldsEveryRecordAndTheLateGpuResults) {
    std::vector<FramePerf> list = records(300, 16);
    for (std::size_t i = 0; i < list.size(); ++i) list[i].present_id = std::uint32_t(i + 10);
    list[0].mode = 0xABCDE;
    list[0].clock_q4 = 8;
    push(list);
    const double six[6] = {1, 2, 3, 4, 5, 6};
    log.gpu_frame(309, six);  // the newest record
    log.gpu_frame(10, six);   // too old: dropped
    log.gpu_done(300, 1234.5);
    log.summary("label");
    std::istringstream csv(kit::read_text(dir / "p.csv"));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(csv, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines[0].substr(0, 21), "frame,dt,msg,input,em");
    EXPECT_EQ(lines[1],
              "1,16.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,"
              "0.0,0,0,ABCDE,0,8,0,0,0,0.00,-1.000,-1.000,-1.000,-1.000,-1.000,-1.000,0.000,0.000,"
              "0.000,0.000,0.000,0.000");
    EXPECT_NE(lines[300].find(",21.000,"), std::string::npos) << lines[300];  // gpu = sum
    EXPECT_NE(lines[300].find(",1.000,2.000,3.000,4.000,5.000,6.000,"), std::string::npos);
    EXPECT_NE(lines[291].find(",1234.500"), std::string::npos) << lines[291];
}

// The manual clock is shared by the whole process; TearDown hands back the real one even after a
// failed check.
class Fps : public ::testing::Test {
protected:
    void SetUp() override {
        platform::use_manual_clock(true);
        stats.on = true;
        stats.log_path.assign(1, 'x');  // (any text: the lines are kept)
    }
    void TearDown() override { platform::use_manual_clock(false); }
    void present_after(double ms) {
        // The clock advances in nanoseconds, hence the factor of 1e6.
        platform::advance_manual_clock(std::uint64_t(ms * 1e6));
        stats.add_present(0);
    }
    FpsStats stats;
};

// One percent of the intervals is rounded down: 150 give one, the 50 ms interval, so 1000 / 50 =
// 20 fps. 250 give two, 50 and 30 ms, whose mean of 40 ms makes 25 fps.
TEST_F(Fps, OnePercentLowTakesTheLargestIntervals) {
    struct Case {
        int intervals;
        const char* low;
    } cases[] = {{150, "1% low 20.0 fps"}, {250, "1% low 25.0 fps"}};
    for (const Case& c : cases) {
        FpsStats s;
        s.on = true;
        s.window_start = now_ms() + 1e9;  // no report on its own
        // The first present only sets the starting point, so n more presents give n intervals.
        s.add_present(0);
        for (int i = 0; i < c.intervals; ++i) {
            const double ms = i == 0 ? 50 : i == 1 ? 30 : 10;
            platform::advance_manual_clock(std::uint64_t(ms * 1e6));
            s.add_present(0);
        }
        s.report(now_ms());
        EXPECT_NE(s.line().find(c.low), std::string::npos) << s.line();
    }
}

TEST_F(Fps, OnlyTheFirstSlowIntervalOfAWindowIsNoted) {
    stats.window_start = now_ms();
    stats.add_present(0);
    present_after(30);
    present_after(40);
    // The intervals add up to 30 + 40 + 4950 = 5020 ms, which passes the five seconds and triggers
    // the report.
    present_after(4950);
    EXPECT_NE(stats.line().find(" | slow frames: [30.0 ms: emu 0.0 present 0.0] "),
              std::string::npos)
        << stats.line();
    EXPECT_EQ(stats.line().find("[40.0"), std::string::npos);
    // The log equals this one line, so exactly one report was written.
    EXPECT_EQ(stats.log_text, stats.line() + "\n");
}

}  // namespace
