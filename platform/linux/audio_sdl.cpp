// SDL2's default audio output in queue mode: the caller's released frames are queued with
// SDL_QueueAudio and SDL's own thread plays them; the padding is what is still queued.

#include "platform/audio.h"

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <string>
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

// libasound writes eight lines of its own on standard error when SDL tries it on a machine
// without a sound card; the reason reaches the user once, in the note of the device chosen.
// Its handler is silenced while SDL opens a device and given back afterwards.
class QuietAlsa {
public:
    QuietAlsa() {
        library_ = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library_)
            set_handler_ =
                reinterpret_cast<SetHandler>(dlsym(library_, "snd_lib_error_set_handler"));
        if (set_handler_) set_handler_(&silent);
    }
    ~QuietAlsa() {
        if (set_handler_) set_handler_(nullptr);
        if (library_) dlclose(library_);
    }
    QuietAlsa(const QuietAlsa&) = delete;
    QuietAlsa& operator=(const QuietAlsa&) = delete;

private:
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    static void silent(const char*, int, const char*, int, const char*, ...) {}

    void* library_ = nullptr;
    SetHandler set_handler_ = nullptr;
};

SDL_AudioDeviceID open_default_output() {
    SDL_AudioSpec want{};
    want.freq = int(AudioDevice::kRate);
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(AudioDevice::kChannels);
    want.samples = 480;  // a 10 ms period
    want.callback = nullptr;
    SDL_AudioSpec have{};
    return SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
}

// Drivers tried only when SDL itself picks them or SDL_AUDIODRIVER names them: "dummy" plays
// nothing (the clock device does that better), "disk" writes a file into the working folder,
// and "sndio" reaches the same ALSA devices on Linux and prints each failure itself.
bool tried_only_by_name(const std::string& driver) {
    return driver == "dummy" || driver == "disk" || driver == "sndio";
}

}  // namespace

std::unique_ptr<AudioDevice> open_sdl_audio_device(std::string* error) {
    QuietAlsa quiet;
    // SDL starts the first driver that starts, or the one SDL_AUDIODRIVER names.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *error = SDL_GetError();
        return nullptr;
    }
    const char* named = SDL_getenv("SDL_AUDIODRIVER");
    const bool one_driver = named && *named;
    std::string reasons;
    const auto note_failure = [&reasons](const std::string& driver) {
        reasons += (reasons.empty() ? "" : "; ") + driver + ": " + SDL_GetError();
    };
    // A driver that starts may still have no device (ALSA without a card): the next is tried.
    std::vector<std::string> drivers;
    if (const char* first = SDL_GetCurrentAudioDriver()) drivers.push_back(first);
    if (!one_driver) {
        for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
            const std::string d = SDL_GetAudioDriver(i);
            if (!tried_only_by_name(d) && (drivers.empty() || d != drivers.front()))
                drivers.push_back(d);
        }
    }
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        if (i > 0 && SDL_AudioInit(drivers[i].c_str()) != 0) {
            note_failure(drivers[i]);
            continue;
        }
        if (const SDL_AudioDeviceID device = open_default_output())
            return std::make_unique<SdlAudioDevice>(device, drivers[i]);
        note_failure(drivers[i]);
    }
    *error = reasons.empty() ? std::string("no audio driver") : reasons;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
}

}  // namespace platform
