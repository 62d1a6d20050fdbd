#pragma once
// The splash window and the desktop shortcut as the host calls them. This stand-in shows no
// splash and makes no shortcut; the host diagnostics replace it behind the same calls (and add
// the performance records, the stall watcher and the vblank wait, which the host leaves out).

#include "platform/platform.h"

#include <string>

inline void show_splash(platform::Window* /*window*/, const std::string& /*text*/,
                        bool /*is_tundel*/, bool /*is_krayle*/) {}
inline void set_splash_text(const std::string& /*text*/) {}
inline void close_splash() {}
inline bool splash_open() {
    return false;
}

/// False: no shortcut is made.
inline bool create_desktop_shortcut(const std::string& /*title*/) {
    return false;
}
