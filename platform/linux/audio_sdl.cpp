// SDL2's default audio output in queue mode: the caller's released frames are queued with
// SDL_QueueAudio and SDL's own thread plays them; the padding is what is still queued.

#include "platform/audio.h"

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// SDL2 has no event for queue mode, so the event is a 10 ms wait (a quarter of the buffer).
constexpr auto kEventPeriod = std::chrono::milliseconds(10);

class SdlAudioDevice final : public AudioDevice {
public:
    SdlAudioDevice(SDL_AudioDeviceID device, std::string driver)
        : device_(device), driver_(std::move(driver)), buffer_(kBufferFrames * kChannels) {}
    ~SdlAudioDevice() override {
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    std::string name() const override { return "SDL2 " + driver_; }

    bool start(std::string*) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = false;
        }
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }
    void stop() override { SDL_PauseAudioDevice(device_, 1); }

    bool wait_for_event(std::uint32_t timeout_ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto wait = std::min<std::chrono::milliseconds>(
            kEventPeriod, std::chrono::milliseconds(timeout_ms));
        return !wake_.wait_for(lock, wait, [this] { return woken_; });
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        wake_.notify_all();
    }

    bool padding(std::uint32_t* frames) override {
        *frames = SDL_GetQueuedAudioSize(device_) / kBytesPerFrame;
        return true;
    }
    std::int16_t* get_buffer(std::uint32_t frames) override {
        return frames <= kBufferFrames ? buffer_.data() : nullptr;
    }
    bool release_buffer(std::uint32_t frames, bool silent) override {
        if (frames > kBufferFrames) return false;
        if (silent) std::fill_n(buffer_.begin(), frames * kChannels, std::int16_t(0));
        return SDL_QueueAudio(device_, buffer_.data(), frames * kBytesPerFrame) == 0;
    }

private:
    SDL_AudioDeviceID device_;
    std::string driver_;
    std::vector<std::int16_t> buffer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

}  // namespace

std::unique_ptr<AudioDevice> open_sdl_audio_device(std::string* error) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *error = SDL_GetError();
        return nullptr;
    }
    SDL_AudioSpec want{};
    want.freq = int(AudioDevice::kRate);
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(AudioDevice::kChannels);
    want.samples = 480;  // a 10 ms period
    want.callback = nullptr;
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        *error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    return std::make_unique<SdlAudioDevice>(device, driver ? driver : "");
}

}  // namespace platform
