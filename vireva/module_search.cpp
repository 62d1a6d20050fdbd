// The module search: modules beside the program, then the cache, then production.

#include "vireva/module_search.h"

#include "platform/platform.h"
#include "vireva/vireva.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool registered_already(const std::string& version) {
    for (const ModuleBlockTable* t = module_tables(); t; t = t->next) {
        if (t->name && version == t->name) return true;
    }
    return false;
}

/// Binds a module of a modules folder; on refusal its text and "; " go into the notes.
bool bind_into_notes(const std::string& path, const std::string& version, std::string& notes,
                     std::string& message) {
    std::string refusal;
    if (bind_module(path, version, &refusal)) {
        message = "loaded " + path;
        return true;
    }
    notes += refusal + "; ";
    return false;
}

}  // namespace

std::string module_cache_key(const std::string& version, const std::string& rom_zip,
                             const std::string& host_program, const std::string& recompiler) {
    const std::uint64_t k = platform::file_fingerprint(rom_zip) * 31u ^
                            platform::file_fingerprint(host_program) ^
                            platform::file_fingerprint(recompiler);
    char key[96];
    std::snprintf(key, sizeof key, "%s-%016llX", version.c_str(),
                  static_cast<unsigned long long>(k));
    return key;
}

bool find_or_build_module(const std::string& program_folder, const std::string& rom_zip,
                          const std::string& version, std::int32_t pace_mode,
                          const PipelineCallbacks& callbacks, std::string& message) {
    // Paths are built as F + "/" + name; a folder given with its trailing '/' means the same.
    // The tools run in their work folder, so every path handed to them is absolute.
    std::string folder = platform::absolute_path(program_folder);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string notes;
    if (registered_already(version)) {
        message = "compiled into the program";
        return true;
    }
    const std::string beside = folder + "/modules/" + version + ".so";
    const bool beside_exists = platform::path_exists(beside);
    if (beside_exists && bind_into_notes(beside, version, notes, message)) return true;
    if (!beside_exists) {
        // Two levels up lies outside the program's folder: code is loaded from there only when
        // no other user can have put it there.
        const std::string above = folder + "/../../modules/" + version + ".so";
        if (platform::path_exists(above)) {
            if (!platform::owned_safely(above)) {
                notes += above + " was not loaded: other users can change it; ";
            } else if (bind_into_notes(above, version, notes, message)) {
                return true;
            }
        }
    }

    ModuleTools tools{folder + "/compiler/velto_recompile", folder + "/compiler/zig/zig",
                      folder + "/compiler/src"};
    const std::string key =
        module_cache_key(version, rom_zip, platform::executable_path(), tools.recompiler);
    const std::string cache = folder + "/vireva";
    const std::string cached = cache + "/" + key + ".so";
    const std::string marker = cache + "/" + key + ".failed";

    // The cached module bound, or a refused one deleted (bind_module has unloaded it again, so
    // a module remade at this path is loaded anew).
    auto bind_cached = [&] {
        if (!platform::path_exists(cached)) return false;
        if (bind_module(cached, version, &message)) {
            message = "loaded " + cached;
            return true;
        }
        platform::remove_file(cached);
        message.clear();
        return false;
    };
    auto failed_before = [&] {
        if (!platform::path_exists(marker)) return false;
        message = notes + "an earlier attempt to make one failed (" + marker +
                  "; delete it to try again)";
        return true;
    };
    if (bind_cached()) return true;
    if (failed_before()) return false;
    if (platform::path_exists(tools.compiler) && platform::path_exists(tools.recompiler) &&
        platform::path_exists(tools.sources)) {
        if (!platform::make_directory(cache)) {
            message = notes + "the module cannot be made: the folder " + cache +
                      " cannot be created (" + std::strerror(errno) + ")";
            return false;
        }
        // Two programs started at once on this folder make the module once: the second waits
        // here, then finds the first's module.
        platform::FileLock lock;
        std::string lock_error;
        const std::string lock_path = cache + "/" + key + ".lock";
        bool status_shown = false;
        while (!lock.try_lock(lock_path, &lock_error)) {
            if (!lock_error.empty()) {
                message = notes + "the module cannot be made: " + lock_error;
                return false;
            }
            if (!status_shown && callbacks.status) {
                callbacks.status("Virevailing the game from your ROMs\nwaiting for another start");
                status_shown = true;
            }
            if (callbacks.pump && !callbacks.pump()) {
                message = "given up";
                return false;
            }
            platform::sleep_ms(100);
        }
        if (bind_cached()) return true;
        if (failed_before()) return false;
        const std::int32_t result =
            recompile_module(tools, platform::absolute_path(rom_zip), version, pace_mode, cached,
                             cache + "/work-" + key, cache + "/zig-cache", callbacks, message);
        if (result == 1 || result == 3) return false;
        if (result == 2) {
            const std::string line = message + "\n";
            std::string error;
            platform::replace_file(marker, line.data(), line.size(), "", &error);
            return false;
        }
        if (bind_module(cached, version, &message)) {
            message = "made and loaded " + cached;
            return true;
        }
        return false;
    }
    message = beside_exists
                  ? notes
                  : notes + "no module for this version beside the program (" + beside + ")";
    return false;
}
