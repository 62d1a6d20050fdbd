#pragma once
// The user's folders and desktop links.

#include "platform/process.h"

#include <string>

namespace platform {

/// A file the user may run.
bool is_executable(const std::string& path);

enum class KnownFolder { desktop };

/// The folder's path; false when the user has none.
bool known_folder(KnownFolder folder, std::string* path);

struct ShortcutDesc {
    std::string folder;       ///< where the link goes
    std::string title;        ///< its name and description
    std::string target;       ///< the program it starts
    std::string working_dir;  ///< the folder the program starts in
    std::string icon;         ///< a picture file, empty for none
};

/// Writes the link `folder`/`title` (replacing one of the same name); false with the reason.
/// A control character in any of the texts writes nothing.
bool create_shortcut(const ShortcutDesc& desc, std::string* error);

}  // namespace platform
