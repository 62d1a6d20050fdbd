/*
 * Shows message boxes through the zenity program, with a general way to find and run such helpers
 * as child processes. A box is tried only with a display set and zenity on PATH; its flags become
 * command-line options, run_helper waits for the program, and the exit code becomes the answer.
 * What the program prints goes through a temporary file that is removed afterwards.
 */
#include "platform/linux/helper_private.h"
#include "platform/process.h"
#include "platform/window.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::detail {

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    const std::string list = path;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        // An empty entry means the current folder: "/usr/bin::/bin" has one where at and end are
        // both 9. The <= in the loop also finds one after a trailing colon.
        const std::string folder = end > at ? list.substr(at, end - at) : ".";
        const std::string file = folder + "/" + name;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        at = end + 1;
    }
    return {};
}

int run_helper(const std::vector<std::string>& argv, std::string* output,
               const std::function<bool()>& keep_waiting) {
    char log[] = "/tmp/zarn-helper-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) return -1;
    // Only the unique name is needed; the process layer is given the log by path.
    close(fd);
    Process process;
    std::string error;
    int code = -1;
    if (process.start(argv, current_environment(), ".", log, &error)) {
        bool ended = true;
        // With keep_waiting each wait is shorter, so it is asked more often. When it says no, code
        // stays -1 and output is left alone.
        while (!process.wait(keep_waiting ? 16 : 100)) {
            if (keep_waiting && !keep_waiting()) {
                process.kill_group();
                ended = false;
                break;
            }
        }
        if (ended) {
            code = process.exit_code();
            std::ifstream in(log, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            *output = text.str();
        }
    }
    std::remove(log);
    return code;
}

bool zenity_message_box(const std::string& text, const std::string& caption, unsigned flags,
                        int* answer) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(x11 && *x11) && !(wayland && *wayland)) return false;
    const std::string zenity = find_on_path("zenity");
    if (zenity.empty()) return false;
    // The low four bits choose the buttons and the next four the icon: 0x14 splits into 4 and
    // 0x10. The icon has no effect on a question.
    const unsigned buttons = flags & 0xF;
    const unsigned icon = flags & 0xF0;
    std::vector<std::string> argv = {zenity};
    if (buttons == MB_OKCANCEL || buttons == MB_YESNO) {
        argv.push_back("--question");
        if (buttons == MB_OKCANCEL) {
            argv.push_back("--ok-label=OK");
            argv.push_back("--cancel-label=Cancel");
        }
    } else {
        argv.push_back(icon == MB_ICONERROR     ? "--error"
                       : icon == MB_ICONWARNING ? "--warning"
                                                : "--info");
    }
    argv.push_back("--no-markup");
    // Joined by '=' into one argument, so a caption beginning with dashes is not read as an
    // option.
    argv.push_back("--title=" + caption);
    argv.push_back("--text=" + text);
    std::string output;
    const int code = run_helper(argv, &output);
    // 1 is also what zenity ends with when it cannot open the display: then it said so.
    if (code != 0 && code != 1) return false;
    if (code == 1 && output.find("display") != std::string::npos) return false;
    if (buttons == MB_OKCANCEL)
        *answer = code == 0 ? IDOK : IDCANCEL;
    else if (buttons == MB_YESNO)
        *answer = code == 0 ? IDYES : IDNO;
    else
        *answer = IDOK;
    return true;
}

}  // namespace platform::detail
