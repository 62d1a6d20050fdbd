/*
 * Plays pushed mono samples on a stereo device through a ring guarded by one mutex. push() fills
 * the ring at the input rate; each render pass asks the device how much room it has and fills it
 * by linear interpolation, bending the speed slightly to hold the backlog near the target latency.
 * write_ and read_ are running counts, masked when the ring is indexed, so their difference is the
 * number of samples waiting.
 */
#include "sound/audio_out.h"

#include "platform/thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
constexpr std::uint64_t kRingMask = AudioOut::kRingSamples - 1;
}

AudioOut::AudioOut() : ring_(std::make_unique<Ring>()) {}

AudioOut::~AudioOut() {
    stop();
}

bool AudioOut::start() {
    const bool ok = start(platform::open_audio_device(&device_note_), true);
    // One line a start says which device plays, or why none does.
    std::fprintf(stderr, "%s\n", device_note_.c_str());
    return ok;
}

bool AudioOut::start(std::unique_ptr<platform::AudioDevice> device, bool render_thread) {
    stop();
    device_ = std::move(device);
    if (!device_) return false;
    // The device starts with a buffer of silence, so the first events find it full.
    const std::uint32_t frames = device_->buffer_frames();
    if (!device_->get_buffer(frames) || !device_->release_buffer(frames, true)) return false;
    // Set before the thread starts, because render_loop() tests it on entry and would return at
    // once.
    running_.store(true);
    if (render_thread) {
        std::string error;
        if (!platform::start_thread(
                &thread_, [this] { render_loop(); }, &error)) {
            running_.store(false);
            device_note_ += (device_note_.empty() ? "" : "; ") + ("no render thread: " + error);
            return false;
        }
    }
    std::string error;
    if (!device_->start(&error)) {
        device_note_ += (device_note_.empty() ? "" : "; ") + error;
        return false;
    }
    return true;
}

void AudioOut::stop() {
    if (running_.exchange(false)) {
        // Waking the device ends the render thread's wait early. The device is released after the
        // join, as the loop uses it until then.
        if (device_) device_->wake();
        if (thread_.joinable()) thread_.join();
        if (device_) device_->stop();
    }
    device_.reset();
}

void AudioOut::render_loop() {
    platform::set_current_thread_priority(platform::ThreadPriority::highest);
    while (running_.load()) {
        device_->wait_for_event(kEventTimeoutMs);
        // stop() may have been what ended the wait, so the flag is tested again before rendering.
        if (!running_.load()) break;
        render_pass();
    }
}

void AudioOut::render_pass() {
    if (!device_) return;
    std::uint32_t padding = 0;
    if (!device_->padding(&padding)) return;
    const std::uint32_t total = device_->buffer_frames();
    if (padding >= total) return;
    const std::uint32_t free = total - padding;
    std::int16_t* out = device_->get_buffer(free);
    if (!out) return;
    fill(out, free);
    device_->release_buffer(free, false);
}

void AudioOut::fill(std::int16_t* out, std::uint32_t frames) {
    const float volume = volume_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t write = write_;
    const double buffered = double(write - read_);
    latency_ms_.store(float(buffered / input_rate_ * 1000), std::memory_order_relaxed);
    const double target = double(target_latency_.load(std::memory_order_relaxed)) * input_rate_;
    // A backlog of twice the target plays 2% faster and an empty one 2% slower; the 3% limit is
    // reached at 2.5 times the target.
    factor_ = 1 + std::clamp(0.02 * (buffered - target) / target, -0.03, 0.03);
    const double step = input_rate_ / kDeviceRate * factor_;
    std::uint64_t underruns = 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
        float s;
        // Interpolation needs the current sample and the one after it, so a single remaining
        // sample counts as run dry.
        if (write - read_ < 2) {
            // Run dry: decay from the last value instead of a click. The read position stays, so
            // play resumes where it stopped when samples return.
            s = last_ * 0.995f;
            ++underruns;
        } else {
            const float x0 = ring_->samples[read_ & kRingMask];
            const float x1 = ring_->samples[(read_ + 1) & kRingMask];
            s = x0 + (x1 - x0) * float(phase_);
            phase_ += step;
            // Whole steps consume samples and the fraction stays: phase 0.8 plus step 1.3 is 2.1,
            // which takes two samples and leaves 0.1.
            while (phase_ >= 1 && write - read_ >= 2) {
                phase_ -= 1;
                ++read_;
            }
        }
        last_ = s;
        const float v = std::clamp(s * volume, -1.0f, 1.0f);
        const auto sample = std::int16_t(std::lroundf(v * 32767));
        out[2 * f] = out[2 * f + 1] = sample;
    }
    if (underruns) underruns_.fetch_add(underruns, std::memory_order_relaxed);
}

void AudioOut::push(const std::int16_t* samples, std::int32_t count, double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rates of 1000 or less keep the previous one, so the divisor in fill() cannot become zero
    // from here.
    if (rate > 1000) input_rate_ = rate;
    if (count <= 0) return;
    const auto n = std::uint64_t(count);
    // On overflow the oldest samples are dropped, leaving kOverflowRoom free after this block so
    // that the next push does not overflow at once.
    if (write_ + n - read_ >= kRingSamples) read_ = write_ + n - kRingSamples + kOverflowRoom;
    for (std::uint64_t i = 0; i < n; ++i)
        ring_->samples[(write_ + i) & kRingMask] = float(samples[i]) / 32768.0f;
    write_ += n;
}

void AudioOut::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    // last_ is kept, so the output fades from its last value after a flush instead of jumping to
    // zero.
    read_ = write_;
    phase_ = 0;
}

void AudioOut::set_volume(float v) {
    // Values above 1 amplify; fill() clamps the product to full scale.
    volume_.store(std::clamp(v, 0.0f, 2.0f));
}

void AudioOut::set_latency_ms(int ms) {
    // The lower bound of 20 ms also keeps the target above zero, which fill() divides by.
    target_latency_.store(float(std::clamp(ms, 20, 400)) / 1000.0f);
}

double AudioOut::rate_factor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return factor_;
}

double AudioOut::input_rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_rate_;
}

std::uint64_t AudioOut::buffered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_ - read_;
}
