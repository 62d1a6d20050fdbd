#pragma once
// The module search as the host calls it. This stand-in looks for a module registered already
// and for the file in the "modules" folder beside the program; it produces none. Module
// production replaces it behind the same call.

#include "cpu/callable.h"
#include "vireva/vireva.h"

#include <cstdint>
#include <functional>
#include <string>

/// The caller's status text and pump (false cancels) for the module production.
struct PipelineCallbacks {
    std::function<void(const std::string&)> status;
    std::function<bool()> pump;
};

/// True when a module is bound; `message` says what was done or why nothing could be.
inline bool find_or_build_module(const std::string& folder, const std::string& /*rom_zip*/,
                                 const std::string& version, std::int32_t /*pace_mode*/,
                                 const PipelineCallbacks& /*callbacks*/, std::string& message) {
    for (const ModuleBlockTable* t = module_tables(); t; t = t->next) {
        if (t->name && version == t->name) {
            message = "compiled into the program";
            return true;
        }
    }
    std::string notes;
    const std::string path = folder + "/modules/" + version + ".so";
    const bool exists = platform::file_exists(path);
    if (exists) {
        std::string refusal;
        if (bind_module(path, &refusal)) {
            message = "loaded " + path;
            return true;
        }
        notes = refusal + "; ";
    }
    message =
        exists ? notes : notes + "no module for this version beside the program (" + path + ")";
    return false;
}
