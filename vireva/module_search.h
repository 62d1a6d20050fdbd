#pragma once
// Finding the module of a ROM version and, where none exists, producing one: the search over
// the modules folders and the cache, and the pipeline that runs the recompiler and the compiler
// as child processes.
//
// Places, with F the program folder (no trailing '/') and V the version:
//   F/modules/V.so, F/../../modules/V.so        modules shipped beside the program
//   F/compiler/velto_recompile                  the recompiler
//   F/compiler/zig/zig                          the compiler (a launcher in front of g++)
//   F/compiler/src                              the sources modules are compiled against
//   F/vireva/<key>.so, F/vireva/<key>.failed    cached module and failure marker
//   F/vireva/zig-cache, F/vireva/work-<key>     compiler cache and work folder
//   F/vireva/<key>.lock                         held while the module is made
// The key is V + "-" + 16 hexadecimal digits over the ROM zip's, the host program's and the
// recompiler's file fingerprints, so it changes when any of the three is replaced or touched.
//
// Both run on the main thread before any core does.

#include <cstdint>
#include <functional>
#include <string>

/// The caller's hooks into a long production: `status` shows a two-line text, `pump` keeps the
/// window alive and returns false when the user gives up. Either may be empty.
struct PipelineCallbacks {
    std::function<void(const std::string&)> status;
    std::function<bool()> pump;
};

/// The outside programs of production.
struct ModuleTools {
    std::string recompiler;
    std::string compiler;
    std::string sources;  ///< folder of the headers and the compatibility source
};

/// Finds, binds or produces the module of `version`. True when a module is bound; `message`
/// (empty on entry) says what was done or why nothing could be.
bool find_or_build_module(const std::string& folder, const std::string& rom_zip,
                          const std::string& version, std::int32_t pace_mode,
                          const PipelineCallbacks& callbacks, std::string& message);

/// The search's cache key of a version: V + "-" + 16 upper-case hexadecimal digits.
std::string module_cache_key(const std::string& version, const std::string& rom_zip,
                             const std::string& host_program, const std::string& recompiler);

/// Runs the recompiler, the compilers and the link; the module ends up at `keep_path`.
/// 0 = made ("made " + path), 1 = the user gave up ("given up"), 2 = failed (a reason followed
/// by " (see " + work folder + ")"; the work folder is left for inspection), 3 = failed for a
/// cause that passes (the disk full, a tool killed, the work folder not made: the reason; the
/// work folder is removed and no marker is due). Every path given should be absolute: the
/// tools run in the work folder.
std::int32_t recompile_module(const ModuleTools& tools, const std::string& rom_zip,
                              const std::string& version, std::int32_t pace_mode,
                              const std::string& keep_path, const std::string& work_folder,
                              const std::string& compiler_cache, const PipelineCallbacks& callbacks,
                              std::string& message);
