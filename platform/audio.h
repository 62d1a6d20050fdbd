#pragma once
// Audio output devices: a stream of 48000 Hz, 2 x 16-bit frames that the caller keeps filled.
// The caller waits for the device's event, asks how many frames are still queued (the padding),
// and writes the free part of the device buffer through get_buffer and release_buffer.
//
// Two devices exist: SDL2's default output (queue mode) and a clock device that drains like a
// 48 kHz buffer by platform::clock, for machines without a sound card and for tests; it can write
// what it plays into a WAV file. The environment variable ZARN_AUDIO chooses: "clock" forces the
// clock device, "wav:<path>" the clock device writing <path>; otherwise SDL2 is tried first.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class AudioDevice {
public:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kBytesPerFrame = 4;
    /// The device buffer: 40 ms.
    static constexpr std::uint32_t kBufferFrames = 1920;

    virtual ~AudioDevice() = default;

    /// What plays the sound ("SDL2 pulseaudio", "clock", ...).
    virtual std::string name() const = 0;
    std::uint32_t buffer_frames() const { return kBufferFrames; }

    /// Starts playing what was released; false with the reason.
    virtual bool start(std::string* error) = 0;
    /// Stops playing; a WAV file gets its sizes now.
    virtual void stop() = 0;

    /// Waits for the device's next event, at most `timeout_ms` of real time; true when it came.
    /// After wake() every wait returns false at once until the next start().
    virtual bool wait_for_event(std::uint32_t timeout_ms) = 0;
    /// Cuts the current and every later wait short (the stop of a render thread).
    virtual void wake() = 0;
    /// How often the waits have woken to look at the clock (tests count them); 0 where the
    /// device does not count.
    virtual std::uint64_t wake_ups() const { return 0; }

    /// Frames released and not yet played; false when the device cannot tell.
    virtual bool padding(std::uint32_t* frames) = 0;
    /// Room for `frames` frames (at most buffer_frames()), interleaved left and right; null when
    /// refused.
    virtual std::int16_t* get_buffer(std::uint32_t frames) = 0;
    /// Queues the first `frames` frames of the last get_buffer, or as many frames of silence.
    virtual bool release_buffer(std::uint32_t frames, bool silent) = 0;
};

/// The device ZARN_AUDIO asks for; SDL2 by default (and for a value of ZARN_AUDIO it does not
/// know, which the note names), the clock device when SDL2 cannot open an output. `note` is one
/// line that says which device was taken and, on a fallback, why.
std::unique_ptr<AudioDevice> open_audio_device(std::string* note);

/// SDL2's default output in queue mode, on the first of SDL2's drivers that opens one (only the
/// driver SDL_AUDIODRIVER names, when set; never "dummy" or "disk" otherwise); null with each
/// driver's reason when none can. ALSA's own error lines are kept off standard error meanwhile.
std::unique_ptr<AudioDevice> open_sdl_audio_device(std::string* error);

/// The clock device: the padding falls by 48 frames per millisecond of platform::clock once
/// started, an event comes every 10 ms of that clock, and its waits never advance the manual
/// clock. A wait on the real clock wakes once, when the event is due. With a path, every released
/// frame is written to that WAV file (48 kHz, 16-bit stereo PCM; its sizes are written at stop).
/// Null with the reason when the file cannot be created.
std::unique_ptr<AudioDevice> open_clock_audio_device(const std::string& wav_path,
                                                     std::string* error);

}  // namespace platform
