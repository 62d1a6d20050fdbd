#pragma once
// AudioOut: plays the sound board's mono 16-bit stream on a 48000 Hz stereo device. A ring of
// 65536 samples decouples the board's chunks from the device; a linear-interpolating resampler
// converts the rate, and a correction of at most 3 % steers the buffered amount toward the target
// latency, so neither clock drift nor a game-speed change lets the ring run dry or overflow.
//
// Threads: the render thread fills the device; the frame thread pushes, flushes and sets the
// volume and latency. Fill, push and flush run under one mutex; volume, target latency and the
// published latency are atomics read without it.

#include "platform/audio.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AudioOut final {
public:
    static constexpr std::uint64_t kRingSamples = 65536;
    /// Slots left free when a push overflows the ring.
    static constexpr std::uint64_t kOverflowRoom = 1024;
    static constexpr double kDeviceRate = platform::AudioDevice::kRate;
    /// The render thread's wait for the device's event.
    static constexpr std::uint32_t kEventTimeoutMs = 100;

    /// Silent until started; no device is touched.
    AudioOut();
    ~AudioOut();
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;

    /// Opens the device the environment asks for (platform::open_audio_device) and starts the
    /// stream. False on any failure; the object then stays silent and everything else works.
    bool start();
    /// Starts on a given device; without `render_thread` nothing fills it but render_pass().
    bool start(std::unique_ptr<platform::AudioDevice> device, bool render_thread = true);
    /// Stops the stream and releases the device.
    void stop();

    /// Appends samples; a rate above 1000 Hz becomes the input rate. An overflow drops the oldest.
    void push(const std::int16_t* samples, std::int32_t count, double rate);
    /// Drops everything buffered.
    void flush();
    /// 0..2 (the setting "volume" / 100).
    void set_volume(float v);
    /// The target latency, 20..400 ms.
    void set_latency_ms(int ms);
    /// The latency of the buffered samples at the last fill, in milliseconds.
    float latency_ms() const { return latency_ms_.load(std::memory_order_relaxed); }

    /// One pass of the render loop after its wait: fills the device's free frames.
    void render_pass();
    /// Produces `frames` stereo frames from the ring into `out`.
    void fill(std::int16_t* out, std::uint32_t frames);

    float volume() const { return volume_.load(std::memory_order_relaxed); }
    float target_latency() const { return target_latency_.load(std::memory_order_relaxed); }
    /// The rate correction of the last fill.
    double rate_factor() const;
    double input_rate() const;
    /// Frames filled from an empty ring (the decaying last value) since construction.
    std::uint64_t underrun_frames() const { return underruns_.load(std::memory_order_relaxed); }
    std::uint64_t buffered() const;
    /// Which device start() opened, and why (empty before a start).
    const std::string& device_note() const { return device_note_; }

private:
    void render_loop();

    std::unique_ptr<platform::AudioDevice> device_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::string device_note_;

    mutable std::mutex mutex_;
    struct alignas(32) Ring {
        float samples[kRingSamples];
    };
    std::unique_ptr<Ring> ring_;  ///< mono samples as floats, sample / 32768
    std::uint64_t read_ = 0;
    std::uint64_t write_ = 0;
    double input_rate_ = 31250.0;
    double phase_ = 0;
    float last_ = 0;
    double factor_ = 1.0;

    std::atomic<float> volume_{1.0f};
    std::atomic<float> target_latency_{0.06f};
    std::atomic<float> latency_ms_{0.0f};
    std::atomic<std::uint64_t> underruns_{0};
};
