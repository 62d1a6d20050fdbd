#pragma once
// The launcher, the pause window and the in-game overlay as the host calls them. This
// stand-in has no window: the launcher says so and is left without Play, the pause window
// answers by its "--pause-do" text, and no overlay is ever made. The launcher replaces it
// behind the same calls.

#include "controls/controls.h"
#include "core/settings/settings.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/// 1 when the launcher was left without Play, 0 when a game starts.
inline int run_launcher(Settings& /*settings*/, const std::string& /*ini_path*/,
                        InputDevices& /*devices*/, Controls& /*controls*/) {
    std::fprintf(stderr,
                 "The launcher is not built yet: start a game with --app and its ROM set "
                 "(--rom).\n");
    return 1;
}

/// The picture a pause window shows behind itself: RGBA bytes, rows top down.
struct Picture {
    std::vector<std::uint8_t> rgba;
    int width = 0, height = 0;
};

/// 1 continue, 2 return to attract mode, 3 exit the game.
inline int run_pause_launcher(platform::Window* /*window*/, Settings& /*settings*/,
                              const std::string& /*ini_path*/, InputDevices& /*devices*/,
                              Controls& /*controls*/, const Picture& /*picture*/,
                              const std::string& pause_do, const std::string& /*pause_shot*/) {
    if (pause_do == "attract") return 2;
    if (pause_do == "exit") return 3;
    return 1;
}

/// A folder chooser; none here.
inline bool choose_folder(platform::Window* /*owner*/, std::string* /*path*/,
                          const std::string& /*title*/) {
    return false;
}

class PauseOverlay final {
public:
    bool init(platform::Window* /*window*/, Settings& /*settings*/, const std::string& /*ini_path*/,
              InputDevices& /*devices*/, Controls& /*controls*/) {
        return false;
    }
    void open_overlay() { open = true; }
    void close() { open = false; }
    bool capturing() const { return false; }
    int draw() { return 0; }
    void render() {}
    void shutdown() { open = false; }

    bool open = false;
};
