/*
 * Finds the desktop directory, tests whether a path can be run, and writes .desktop launcher
 * files. The folder lookup prefers the user-dirs configuration, falls back to Desktop under the
 * home directory, and reports only a directory that exists. A launcher is built as text in memory
 * and then written in one call; the execute permission is set last, on the finished file.
 */
#include "platform/shell.h"

#include "platform/platform.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// user-dirs.dirs holds lines XDG_DESKTOP_DIR="$HOME/Desktop": read, never run by a shell.
bool desktop_from_user_dirs(const std::string& home, std::string* path) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string dir = config && *config ? config : home + "/.config";
    std::ifstream in(dir + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        std::size_t at = line.find_first_not_of(" \t");
        // Comment lines and other keys fail here. Blanks may stand before the key but not around
        // the '='.
        if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
        std::string value = line.substr(at + key.size());
        if (value.size() < 2 || value.front() != '"') continue;
        const std::size_t end = value.find('"', 1);
        if (end == std::string::npos) continue;
        value = value.substr(1, end - 1);
        // With home /home/u, "$HOME/Desktop" becomes /home/u plus what follows the five characters
        // of $HOME. A value that is neither this nor absolute is skipped, and the scan goes on to
        // later lines.
        if (value.rfind("$HOME", 0) == 0)
            value = home + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue;
        *path = value;
        return true;
    }
    return false;
}

// The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count
// as below 0x20.
bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string escape_backslashes(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The Exec key: the program quoted, with the quoting's own characters escaped, then every
// backslash doubled for the file's string rules and '%' doubled for the field codes.
std::string exec_value(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        // One backslash in the program ends as four in the file: two from the quoting, each
        // doubled again below. A '$' ends as two backslashes and the '$'.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : escape_backslashes(quoted)) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

}  // namespace

// stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
// directories, where execute permission means only that they can be searched.
bool is_executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool known_folder(KnownFolder folder, std::string* path) {
    (void)folder;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return false;
    std::string found;
    if (!desktop_from_user_dirs(home, &found)) found = std::string(home) + "/Desktop";
    struct stat st;
    if (stat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    *path = found;
    return true;
}

bool create_shortcut(const ShortcutDesc& desc, std::string* error) {
    // A line break inside a value would end its key early and start another one, so the text is
    // refused before anything is written.
    for (const std::string* t : {&desc.title, &desc.target, &desc.working_dir, &desc.icon})
        if (has_control(*t)) {
            if (error) *error = "a control character in the link";
            return false;
        }
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + desc.title + "\n";
    text += "Comment=" + desc.title + "\n";
    text += "Exec=" + exec_value(desc.target) + "\n";
    text += "Path=" + escape_backslashes(desc.working_dir) + "\n";
    if (!desc.icon.empty()) text += "Icon=" + escape_backslashes(desc.icon) + "\n";
    text += "Terminal=false\n";
    const std::string path = desc.folder + "/" + desc.title + ".desktop";
    if (!replace_file(path, text.data(), text.size(), "", error)) return false;
    if (chmod(path.c_str(), 0755) != 0) {
        if (error) *error = "the link cannot be made executable";
        return false;
    }
    return true;
}

}  // namespace platform
