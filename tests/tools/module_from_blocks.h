#pragma once
// Makes a module of recorded blocks through the real pipeline (recompile_module with the
// build's compiler folder); its recompiler only hands over the sources already written. For
// tests and benchmarks of kit programs that have no ROM set.

#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tools/recompiler/recorder.h"
#include "vireva/module_search.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace kit {

/// The module's path in `dir`, or "" with the reason in `message`.
inline std::string module_from_blocks(const TempDir& dir, const std::string& name,
                                      const std::vector<recompiler::RecordedBlock>& blocks,
                                      const std::string& compiler_dir, std::string* message) {
    std::string error;
    if (!recompiler::write_module_sources(blocks, dir / "sources", name, 4, &error)) {
        *message = error;
        return "";
    }
    const std::string tool = dir / "hand_over";
    write_text(tool, "#!/bin/sh\nout=$(dirname \"$VIREVA_OUT\")\nfor f in " + dir.path() +
                         "/sources_*.cpp; do cp \"$f\" \"$out/p_${f##*/sources_}\"; done\n");
    ::chmod(tool.c_str(), 0755);
    const ModuleTools tools{tool, compiler_dir + "/zig/zig", compiler_dir + "/src"};
    const std::string keep = dir / (name + ".so");
    if (recompile_module(tools, dir / "zip", name, 1, keep, dir / "work", dir / "cache",
                         PipelineCallbacks{}, *message) != 0) {
        return "";
    }
    return keep;
}

}  // namespace kit
