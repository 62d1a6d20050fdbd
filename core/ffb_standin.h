#pragma once
// Force feedback as the host calls it. This stand-in starts on no device (its status text is
// "off") and sends no force; force feedback replaces it behind the same calls.

#include "board/game_support.h"
#include "platform/platform.h"

#include <string>

class ForceFeedback final {
public:
    /// Starts on the first device that accepts it; the status names the device or says why not.
    bool start(std::string* status, platform::Window* /*window*/) {
        *status = status_ = "off";
        return false;
    }
    void stop() {}
    /// Per frame: the game's wheel-motor byte (0 = no force) and the car, or none.
    void update(int /*force*/, const CarState* /*car*/, bool /*second_game*/) {}
    const std::string& status() const { return status_; }

private:
    std::string status_ = "off";
};
