// The audio output: the fill's rate control and resampler, the ring, and the two devices: the
// clock device under the manual clock (with its WAV sink) and SDL2 with its dummy driver.

#include "sound/audio_out.h"

#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<std::int16_t> constant(std::size_t n, std::int16_t v) {
    return std::vector<std::int16_t>(n, v);
}

/// Left channel of `frames` filled frames.
std::vector<std::int16_t> fill(AudioOut& out, std::uint32_t frames) {
    std::vector<std::int16_t> stereo(2 * frames);
    out.fill(stereo.data(), frames);
    std::vector<std::int16_t> left(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        EXPECT_EQ(stereo[2 * i], stereo[2 * i + 1]);
        left[i] = stereo[2 * i];
    }
    return left;
}

// --- The fill, the ring and the settings ---

struct FactorCase {
    std::size_t buffered;
    int latency_ms;
    double factor;
};

class AudioFactor : public ::testing::TestWithParam<FactorCase> {};

TEST_P(AudioFactor, ProportionalAndClamped) {
    const FactorCase c = GetParam();
    AudioOut out;
    out.set_latency_ms(c.latency_ms);
    const auto samples = constant(c.buffered, 100);
    out.push(samples.data(), std::int32_t(samples.size()), 31250);
    fill(out, 1);
    EXPECT_NEAR(out.rate_factor(), c.factor, 1e-9);
    EXPECT_NEAR(out.latency_ms(), c.buffered / 31.25, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioFactor,
                         ::testing::Values(FactorCase{3000, 60, 1.012},  // 1 + 0.02 * 0.6
                                           FactorCase{1875, 60, 1.0}, FactorCase{10000, 60, 1.03},
                                           FactorCase{0, 60, 0.98}, FactorCase{0, 20, 0.98}));

TEST(AudioOut, SettingsAreClamped) {
    AudioOut out;
    out.set_latency_ms(5);
    EXPECT_FLOAT_EQ(out.target_latency(), 0.02f);
    out.set_latency_ms(1000);
    EXPECT_FLOAT_EQ(out.target_latency(), 0.4f);
    out.set_volume(3);
    EXPECT_FLOAT_EQ(out.volume(), 2.0f);
    out.set_volume(-1);
    EXPECT_FLOAT_EQ(out.volume(), 0.0f);
}

TEST(AudioOut, PushKeepsTheRateAndDropsTheOldestOnOverflow) {
    AudioOut out;
    const auto big = constant(70000, 1);
    out.push(big.data(), 70000, 22050);
    EXPECT_EQ(out.buffered(), 65536u - 1024u);  // read = 70000 - 65536 + 1024
    EXPECT_EQ(out.input_rate(), 22050);
    out.push(big.data(), 1, 0);  // a rate of 1000 Hz or less keeps the last one
    out.push(big.data(), 0, 1000);
    EXPECT_EQ(out.input_rate(), 22050);
    out.flush();
    EXPECT_EQ(out.buffered(), 0u);
}

TEST(AudioOut, VolumeClampsAndTheExtremeSampleStaysInRange) {
    AudioOut out;
    out.set_volume(2);
    const auto low = constant(4, -32768);
    out.push(low.data(), 4, 48000);
    EXPECT_EQ(fill(out, 1)[0], -32767);
    out.set_volume(0.5f);
    const auto half = constant(4, 16384);
    out.flush();
    out.push(half.data(), 4, 48000);
    EXPECT_EQ(fill(out, 1)[0], 8192);
}

TEST(AudioOut, AnEmptyRingDecaysFromTheLastValue) {
    AudioOut out;
    const auto s = constant(100, 16384);
    out.push(s.data(), 100, 48000);
    fill(out, 50);
    out.flush();
    const auto decay = fill(out, 3);
    EXPECT_EQ(decay[0], std::lroundf(0.5f * 0.995f * 32767));
    EXPECT_EQ(decay[1], std::lroundf(0.5f * 0.995f * 0.995f * 32767));
    EXPECT_LT(decay[2], decay[1]);
    EXPECT_EQ(out.underrun_frames(), 3u);
    // One sample is not enough to interpolate between: still decaying.
    out.push(s.data(), 1, 48000);
    EXPECT_LT(fill(out, 1)[0], decay[2]);
    out.push(s.data(), 1, 48000);
    EXPECT_EQ(fill(out, 1)[0], 16384);
}

// --- The clock device under the manual clock ---

/// Drives an AudioOut on the clock device as its render thread would, one millisecond of the
/// manual clock at a time, with an event every 10 ms.
class ClockAudio : public ::testing::Test {
protected:
    void SetUp() override { platform::use_manual_clock(true); }
    void TearDown() override {
        out.stop();
        platform::use_manual_clock(false);
    }

    void start(bool with_wav) {
        std::string error;
        auto device = platform::open_clock_audio_device(with_wav ? wav_path() : "", &error);
        ASSERT_TRUE(device) << error;
        ASSERT_TRUE(out.start(std::move(device), false));
    }
    std::string wav_path() const { return dir / "out.wav"; }

    /// `seconds` of play; `produce(n)` is asked for the samples due by each millisecond.
    template <typename Produce>
    void play(double seconds, double rate, Produce produce) {
        const int ms = int(seconds * 1000 + 0.5);
        for (int i = 0; i < ms; ++i) {
            platform::advance_manual_clock(1000000);
            ++elapsed_ms;
            // Frame-sized chunks: the board delivers at the end of each 17.26 ms frame.
            const double due = elapsed_ms / 1000.0 * rate;
            if (elapsed_ms * 57.928298089756424 / 1000.0 >= frames_pushed + 1) {
                const auto n = std::int32_t(due - produced);
                if (n > 0) {
                    std::vector<std::int16_t> chunk = produce(n);
                    out.push(chunk.data(), std::int32_t(chunk.size()), rate);
                    produced += n;
                }
                ++frames_pushed;
            }
            if (elapsed_ms % 10 == 0) out.render_pass();
        }
    }

    /// The left channel of the WAV file after stop, checking its header on the way.
    std::vector<std::int16_t> read_wav() {
        out.stop();
        const std::string bytes = kit::read_text(wav_path());
        EXPECT_GE(bytes.size(), 44u);
        auto u32 = [&](std::size_t at) {
            std::uint32_t v;
            std::memcpy(&v, bytes.data() + at, 4);
            return v;
        };
        auto u16 = [&](std::size_t at) {
            std::uint16_t v;
            std::memcpy(&v, bytes.data() + at, 2);
            return v;
        };
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(4), bytes.size() - 8);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(16), 16u);
        EXPECT_EQ(u16(20), 1u);  // PCM
        EXPECT_EQ(u16(22), 2u);
        EXPECT_EQ(u32(24), 48000u);
        EXPECT_EQ(u32(28), 192000u);
        EXPECT_EQ(u16(32), 4u);
        EXPECT_EQ(u16(34), 16u);
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(u32(40), bytes.size() - 44);
        std::vector<std::int16_t> left((bytes.size() - 44) / 4);
        for (std::size_t i = 0; i < left.size(); ++i)
            std::memcpy(&left[i], bytes.data() + 44 + 4 * i, 2);
        return left;
    }

    kit::TempDir dir;
    AudioOut out;
    int elapsed_ms = 0;
    double produced = 0;
    std::int64_t frames_pushed = 0;
};

/// Positive-going zero crossings a second in samples [from, to) at 48 kHz.
double frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
    return crossings * 48000.0 / double(to - from);
}

TEST_F(ClockAudio, ASlightlyFastStreamSettlesAtTheTargetWithoutUnderrun) {
    start(false);
    const double rate = 31250 * 1.02;
    play(1, rate, [](std::int32_t n) { return constant(std::size_t(n), 1000); });
    const std::uint64_t underruns = out.underrun_frames();
    double low = 2, high = 0;
    for (int s = 0; s < 59; ++s) {
        play(1, rate, [](std::int32_t n) { return constant(std::size_t(n), 1000); });
        low = std::min(low, out.rate_factor());
        high = std::max(high, out.rate_factor());
    }
    EXPECT_EQ(out.underrun_frames(), underruns);
    EXPECT_NEAR(out.latency_ms(), 60, 12);
    EXPECT_GE(low, 0.97);
    EXPECT_LE(high, 1.03);
}

TEST_F(ClockAudio, ASineLeavesAtItsFrequency) {
    start(true);
    double phase = 0;
    play(3, 31250, [&](std::int32_t n) {
        std::vector<std::int16_t> v(static_cast<std::size_t>(n));
        for (auto& s : v) {
            s = std::int16_t(std::lround(12000 * std::sin(phase)));
            phase += 2 * kPi * 1000 / 31250;
        }
        return v;
    });
    const auto left = read_wav();
    ASSERT_GE(left.size(), 3u * 48000 - 2000);
    EXPECT_NEAR(frequency(left, 48000, 2 * 48000), 1000, 30);
}

TEST_F(ClockAudio, NewSamplesPlayAfterAnUnderrun) {
    start(true);
    play(0.5, 31250, [](std::int32_t n) { return constant(std::size_t(n), -8000); });
    play(1, 31250, [](std::int32_t) { return std::vector<std::int16_t>(); });
    const std::uint64_t underruns = out.underrun_frames();
    EXPECT_GT(underruns, 40000u);
    play(0.5, 31250, [](std::int32_t n) { return constant(std::size_t(n), 16000); });
    const auto left = read_wav();
    // The last 100 ms play the new value, not the decay.
    std::size_t heard = 0;
    for (std::size_t i = left.size() - 4800; i < left.size(); ++i) heard += left[i] == 16000;
    EXPECT_GT(heard, 4000u);
}

TEST_F(ClockAudio, StartsFullOfSilenceAndDrainsByTheClock) {
    start(false);
    // 1920 frames of silence are queued at start; 10 ms of the clock plays 480 of them.
    out.render_pass();
    EXPECT_EQ(out.underrun_frames(), 0u);
    platform::advance_manual_clock(10000000);
    out.render_pass();
    EXPECT_EQ(out.underrun_frames(), 480u);  // refilled from an empty ring
}

TEST(ClockDevice, WaitsTakeRealTimeAndLeaveTheManualClock) {
    platform::use_manual_clock(true);
    std::string error;
    auto device = platform::open_clock_audio_device("", &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->start(&error));
    const std::uint64_t before = platform::clock_counter();
    EXPECT_FALSE(device->wait_for_event(20));  // the manual clock stands: no event
    EXPECT_EQ(platform::clock_counter(), before);
    platform::advance_manual_clock(10000000);
    EXPECT_TRUE(device->wait_for_event(20));
    EXPECT_FALSE(device->wait_for_event(0));  // the next one is 10 ms on
    device->stop();
    platform::use_manual_clock(false);
}

// Counted, not timed: a wait that looked every millisecond would wake about ten times an event.
TEST(ClockDevice, OnTheRealClockAWaitWakesWhenItsEventIsDue) {
    std::string error;
    auto device = platform::open_clock_audio_device("", &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->start(&error));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(device->wait_for_event(1000)) << i;
    EXPECT_GE(device->wake_ups(), 5u);
    EXPECT_LE(device->wake_ups(), 10u);  // one an event, and room for a spurious one
    device->stop();
}

// A file size limit stands in for a full disk: the writes past it fail as they would there.
TEST(ClockDevice, AFailedWavWriteIsReportedOnceAndTheHeaderCountsWhatWasWritten) {
    platform::use_manual_clock(true);
    kit::TempDir dir;
    const std::string path = dir / "full.wav";
    std::string error;
    auto device = platform::open_clock_audio_device(path, &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->start(&error));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 44 + 10000;
    const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    ::testing::internal::CaptureStderr();
    for (int pass = 0; pass < 100; ++pass) {
        std::int16_t* buffer = device->get_buffer(480);
        ASSERT_TRUE(buffer);
        std::fill_n(buffer, 2 * 480, std::int16_t(pass));
        EXPECT_TRUE(device->release_buffer(480, pass % 2 == 1));
    }
    device->stop();
    const std::string said = ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_signal);
    platform::use_manual_clock(false);

    const std::string line = "audio: " + path + ": writing it failed";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    const std::string bytes = kit::read_text(path);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_LE(bytes.size(), 44u + 10000u);
    std::uint32_t riff, data;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(data, bytes.size() - 44);
}

// --- Device choice and SDL2 ---

class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentVariable() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(AudioDevices, TheEnvironmentForcesTheClockDevice) {
    kit::TempDir dir;
    const std::string wav = "wav:" + dir / "forced.wav";
    EnvironmentVariable choice("ZARN_AUDIO", wav.c_str());
    AudioOut out;
    ASSERT_TRUE(out.start());
    EXPECT_NE(out.device_note().find("clock device writing"), std::string::npos);
    out.stop();
    EXPECT_TRUE(platform::file_exists(dir / "forced.wav"));
}

TEST(AudioDevices, AnUnknownSdlDriverGivesTheClockDevice) {
    EnvironmentVariable choice("ZARN_AUDIO", nullptr);
    EnvironmentVariable driver("SDL_AUDIODRIVER", "no-such-driver");
    std::string note;
    auto device = platform::open_audio_device(&note);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "clock");
    EXPECT_NE(note.find("clock device"), std::string::npos);
}

TEST(AudioDevices, SdlDummyDriverPlaysWhatIsQueued) {
    EnvironmentVariable driver("SDL_AUDIODRIVER", "dummy");
    std::string error;
    auto device = platform::open_sdl_audio_device(&error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->name(), "SDL2 dummy");
    const std::uint32_t frames = device->buffer_frames();
    ASSERT_TRUE(device->get_buffer(frames));
    EXPECT_FALSE(device->get_buffer(frames + 1));
    ASSERT_TRUE(device->release_buffer(frames, true));
    std::uint32_t padding = 0;
    ASSERT_TRUE(device->padding(&padding));
    EXPECT_EQ(padding, frames);
    // The driver takes a 10 ms period at once and one more every 10 ms: never more than 48
    // frames a millisecond beyond the first period (a slow machine only plays later).
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(device->start(&error));
    const auto deadline = started + std::chrono::seconds(10);
    while (padding > 0 && std::chrono::steady_clock::now() < deadline) {
        device->wait_for_event(100);
        ASSERT_TRUE(device->padding(&padding));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        EXPECT_LE(double(frames - padding), 480 + 48 * ms) << ms;
    }
    EXPECT_EQ(padding, 0u);
    device->wake();
    EXPECT_FALSE(device->wait_for_event(10000));  // at once after a wake
    device->stop();
}

// Whatever the machine has (a sound server, ALSA without a card, nothing), the start says in
// one line which device plays, and no driver's own messages come with it.
TEST(AudioDevices, AStartSaysInOneLineWhichDevicePlays) {
    EnvironmentVariable choice("ZARN_AUDIO", nullptr);
    EnvironmentVariable driver("SDL_AUDIODRIVER", nullptr);
    AudioOut out;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(out.start());
    out.stop();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, out.device_note() + "\n");
    EXPECT_EQ(said.rfind("audio: ", 0), 0u) << said;
}

TEST(AudioDevices, AnUnknownChoiceIsNamedAndSdlPlays) {
    EnvironmentVariable choice("ZARN_AUDIO", "wave:x");
    EnvironmentVariable driver("SDL_AUDIODRIVER", "dummy");
    AudioOut out;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(out.start());
    out.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "audio: ZARN_AUDIO \"wave:x\" is neither \"clock\" nor \"wav:<path>\" and is "
              "ignored; SDL2 dummy\n");
}

TEST(AudioDevices, SdlDummyDriverDrainsThePushedSound) {
    EnvironmentVariable choice("ZARN_AUDIO", nullptr);
    EnvironmentVariable driver("SDL_AUDIODRIVER", "dummy");
    AudioOut out;
    ASSERT_TRUE(out.start()) << out.device_note();
    EXPECT_EQ(out.device_note(), "audio: SDL2 dummy");
    const auto s = constant(3125, 2000);  // 100 ms
    out.push(s.data(), 3125, 31250);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.buffered() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(out.buffered(), 1u);  // all but the last, which has no neighbour to interpolate to
    out.stop();                     // joins the render thread, cutting its wait short
}

}  // namespace
