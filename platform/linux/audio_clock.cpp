// The clock audio device and the choice of device. The clock device plays nothing: its buffer
// drains at 48 frames per millisecond of platform::clock, so with the manual clock a test decides
// how much has played. Its waits take real time only and never move the manual clock.

#include "platform/audio.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000;
constexpr std::uint64_t kEventNs = 10000000;  // 10 ms
constexpr std::uint32_t kWavHeaderBytes = 44;
// The RIFF size fields are 32 bits: data stops there.
constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

/// A 16-bit stereo PCM WAV file written as it plays; the two sizes are filled in at close and
/// count the bytes that reached the file. The stream is unbuffered, so a write that fails (a
/// full disk) fails at once and what it took is known; the first failure is reported on
/// standard error and ends the writing, the file keeping what came before.
class WavSink {
public:
    bool open(const std::string& path, std::string* error) {
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) {
            *error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        path_ = path;
        std::setvbuf(file_, nullptr, _IONBF, 0);
        const auto header = make_header(0);
        if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            std::fclose(file_);
            file_ = nullptr;
            return false;
        }
        return true;
    }
    void write(const std::int16_t* frames, std::uint32_t count) {
        if (!file_ || failed_) return;
        std::uint64_t bytes = std::uint64_t(count) * AudioDevice::kBytesPerFrame;
        bytes = std::min(bytes, kWavMaxDataBytes - data_bytes_);
        std::array<std::uint8_t, 4096> out;
        const auto* samples = reinterpret_cast<const std::uint8_t*>(frames);
        for (std::uint64_t done = 0; done < bytes;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(out.size(), bytes - done));
            // Little-endian on disk, whatever the machine.
            for (std::size_t i = 0; i < n; i += 2) {
                std::int16_t s;
                std::memcpy(&s, samples + done + i, 2);
                put_le(out.data() + i, std::uint16_t(s), 2);
            }
            const std::size_t written = std::fwrite(out.data(), 1, n, file_);
            data_bytes_ += written;
            if (written != n) {
                fail("writing it failed");
                return;
            }
            done += n;
        }
    }
    void write_silence(std::uint32_t count) {
        static const std::int16_t zeros[2 * 1024] = {};
        while (count > 0) {
            const std::uint32_t n = std::min<std::uint32_t>(count, 1024);
            write(zeros, n);
            count -= n;
        }
    }
    void close() {
        if (!file_) return;
        const auto header = make_header(std::uint32_t(data_bytes_));
        if (std::fseek(file_, 0, SEEK_SET) != 0 ||
            std::fwrite(header.data(), 1, header.size(), file_) != header.size())
            fail("its sizes could not be written");
        if (std::fclose(file_) != 0) fail("closing it failed");
        file_ = nullptr;
    }
    ~WavSink() { close(); }

private:
    void fail(const char* what) {
        const int code = errno;
        if (failed_) return;
        failed_ = true;
        std::fprintf(stderr, "audio: %s: %s (%s); it holds the %llu bytes of sound before\n",
                     path_.c_str(), what, std::strerror(code),
                     static_cast<unsigned long long>(data_bytes_));
    }

    static std::array<std::uint8_t, kWavHeaderBytes> make_header(std::uint32_t data_bytes) {
        std::array<std::uint8_t, kWavHeaderBytes> h{};
        std::memcpy(h.data(), "RIFF", 4);
        put_le(h.data() + 4, data_bytes + kWavHeaderBytes - 8, 4);
        std::memcpy(h.data() + 8, "WAVEfmt ", 8);
        put_le(h.data() + 16, 16, 4);  // format chunk size
        put_le(h.data() + 20, 1, 2);   // PCM
        put_le(h.data() + 22, AudioDevice::kChannels, 2);
        put_le(h.data() + 24, AudioDevice::kRate, 4);
        put_le(h.data() + 28, AudioDevice::kRate * AudioDevice::kBytesPerFrame, 4);
        put_le(h.data() + 32, AudioDevice::kBytesPerFrame, 2);
        put_le(h.data() + 34, 16, 2);
        std::memcpy(h.data() + 36, "data", 4);
        put_le(h.data() + 40, data_bytes, 4);
        return h;
    }

    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint64_t data_bytes_ = 0;
    bool failed_ = false;
};

class ClockAudioDevice final : public AudioDevice {
public:
    ClockAudioDevice() : buffer_(kBufferFrames * kChannels) {}

    bool open_wav(const std::string& path, std::string* error) { return wav_.open(path, error); }

    std::string name() const override { return "clock"; }

    bool start(std::string*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        woken_ = false;
        last_ns_ = clock_counter();
        carry_ = 0;
        next_event_ns_ = last_ns_ + kEventNs;
        wake_.notify_all();
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        drain();
        running_ = false;
        wav_.close();
    }

    bool wait_for_event(std::uint32_t timeout_ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (woken_) return false;
            const std::uint64_t now = clock_counter();
            if (running_ && now >= next_event_ns_) {
                // One event however long the clock jumped; the next is 10 ms on from now.
                next_event_ns_ = now + kEventNs;
                return true;
            }
            const auto real_now = std::chrono::steady_clock::now();
            if (real_now >= deadline) return false;
            // On the real clock the wait ends when the event is due. The manual clock moves only
            // when a test advances it: an advance made meanwhile is seen at the end of the wait,
            // at most one event period late. A stopped device waits for its start.
            const auto until =
                running_
                    ? std::min(deadline, real_now + std::chrono::nanoseconds(next_event_ns_ - now))
                    : deadline;
            wake_.wait_until(lock, until);
            wake_ups_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        wake_.notify_all();
    }
    std::uint64_t wake_ups() const override { return wake_ups_.load(std::memory_order_relaxed); }

    bool padding(std::uint32_t* frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        drain();
        *frames = queued_;
        return true;
    }
    std::int16_t* get_buffer(std::uint32_t frames) override {
        return frames <= kBufferFrames ? buffer_.data() : nullptr;
    }
    bool release_buffer(std::uint32_t frames, bool silent) override {
        if (frames > kBufferFrames) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        drain();
        queued_ += frames;
        if (silent)
            wav_.write_silence(frames);
        else
            wav_.write(buffer_.data(), frames);
        return true;
    }

private:
    // Plays what the clock has moved on since the last look; an empty buffer plays nothing and
    // keeps no debt.
    void drain() {
        if (!running_) return;
        const std::uint64_t now = clock_counter();
        const std::uint64_t elapsed = now > last_ns_ ? now - last_ns_ : 0;
        last_ns_ = now;
        // 64-bit: elapsed * 48000 stays exact for over four days between looks.
        const std::uint64_t units = elapsed * kRate + carry_;
        const std::uint64_t played = units / kNsPerSecond;
        carry_ = units % kNsPerSecond;
        if (played >= queued_) {
            queued_ = 0;
            carry_ = 0;
        } else {
            queued_ -= std::uint32_t(played);
        }
    }

    std::vector<std::int16_t> buffer_;
    WavSink wav_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool woken_ = false;
    std::uint32_t queued_ = 0;
    std::uint64_t last_ns_ = 0;
    std::uint64_t carry_ = 0;
    std::uint64_t next_event_ns_ = 0;
    std::atomic<std::uint64_t> wake_ups_{0};
};

}  // namespace

std::unique_ptr<AudioDevice> open_clock_audio_device(const std::string& wav_path,
                                                     std::string* error) {
    auto device = std::make_unique<ClockAudioDevice>();
    if (!wav_path.empty() && !device->open_wav(wav_path, error)) return nullptr;
    return device;
}

std::unique_ptr<AudioDevice> open_audio_device(std::string* note) {
    const char* choice = std::getenv("ZARN_AUDIO");
    const std::string wanted = choice ? choice : "";
    std::string error;
    if (wanted == "clock" || wanted.rfind("wav:", 0) == 0) {
        const std::string path = wanted == "clock" ? std::string() : wanted.substr(4);
        auto device = open_clock_audio_device(path, &error);
        *note = device ? "audio: clock device" + (path.empty() ? "" : " writing " + path)
                       : "audio: " + error;
        return device;
    }
    // A value of another form is a typo more often than not: the user hears why it is not taken.
    *note = wanted.empty() ? "audio: "
                           : "audio: ZARN_AUDIO \"" + wanted +
                                 "\" is neither \"clock\" nor \"wav:<path>\" and is ignored; ";
    if (auto device = open_sdl_audio_device(&error)) {
        *note += device->name();
        return device;
    }
    *note += "no SDL2 output (" + error + "), the clock device keeps time";
    return open_clock_audio_device(std::string(), &error);
}

}  // namespace platform
