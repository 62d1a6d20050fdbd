#pragma once
// AudioOut as the host calls it. This stand-in has no device: start fails, so the host runs
// without sound and installs no sound hooks. The audio output replaces it behind the same calls.

#include <cstdint>

class AudioOut final {
public:
    bool start() { return false; }
    void stop() {}
    void flush() {}
    void push(const std::int16_t* /*samples*/, std::int32_t /*count*/, double /*rate*/) {}
    void set_volume(float /*v*/) {}
    void set_latency_ms(float /*ms*/) {}
    float latency_ms() const { return 0; }
};
