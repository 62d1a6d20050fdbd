#pragma once
// Keys and clicks on the display of xvfb-run through xdotool, as a user gives them: the pointer
// moved and the buttons and keys pressed by the X server's test extension.

#include "platform/process.h"
#include "tests/kit/common/temp_dir.h"

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kit {

inline bool xdotool_available() {
    return access("/usr/bin/xdotool", X_OK) == 0;
}

/// Runs xdotool with `args`; the first line it printed (`code`: its exit code).
inline std::string xdotool(const std::vector<std::string>& args, int* code = nullptr) {
    TempDir scratch;
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Process p;
    std::string error;
    const std::string log = scratch / "out.txt";
    if (!p.start(argv, platform::current_environment(), scratch.path(), log, &error)) {
        if (code) *code = -1;
        return {};
    }
    p.wait(20000);
    if (code) *code = p.exit_code();
    const std::string out = read_text(log);
    const std::size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

/// The id of a window whose title matches `pattern` (a regular expression), "" when none.
inline std::string find_window(const std::string& pattern) {
    int code = 0;
    const std::string id = xdotool({"search", "--name", pattern}, &code);
    return code == 0 ? id : std::string();
}

/// Moves the pointer to (x, y) of the window, rests there a moment and clicks the left button.
inline void click_in(const std::string& window, int x, int y) {
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool({"click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

/// Gives the window the keyboard and presses `key` there.
inline void press_in(const std::string& window, const std::string& key) {
    xdotool({"windowfocus", "--sync", window});
    xdotool({"key", key});
}

}  // namespace kit
