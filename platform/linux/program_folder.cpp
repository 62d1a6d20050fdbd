/*
 * Gives the folder of the running program with a slash at its end, or an override while one is
 * set. The mutex guards the override; the real folder is worked out once and kept.
 */
#include "platform/platform.h"

#include <limits.h>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

std::mutex folder_mutex;
std::string folder_override;

std::string executable_folder() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "./";
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // "/opt/app/tool" gives "/opt/app/".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

std::string program_folder() {
    {
        std::lock_guard<std::mutex> lock(folder_mutex);
        if (!folder_override.empty()) return folder_override;
    }
    static const std::string folder = executable_folder();
    return folder;
}

void set_program_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(folder_mutex);
    folder_override = folder;
    // An empty folder removes the override, so it must not be turned into "/".
    if (!folder_override.empty() && folder_override.back() != '/') folder_override += '/';
}

}  // namespace platform
