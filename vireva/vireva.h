#pragma once
// The module runtime: loading and binding a recompiled module, the process-wide registry of its
// main-CPU block tables with the two lookup maps, the host's callback table and the main core's
// layout text and fingerprint.
//
// The seam to the main CPU core: cpu/tms binds, validates, runs and flushes module blocks
// (cpu/tms/tms_blocks.h) but does not know where they come from. The registry here installs
// its lookups into the core library (set_tms_module_source) when the first table is
// registered, so cpu/tms never depends on this library. The sound CPU's tables go to the sound
// library's own registry (sound/adsp_core.h: register_sound_table, sound_layout_fingerprint).
//
// Registration happens on the main thread before any core runs; afterwards the registry and
// its maps are only read (a lazy map rebuild is locked, so two cores may make their first
// lookups at once).

#include "vireva/module_abi.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

/// Loads the module at `path` (a path that names its folder) and registers its tables. On
/// refusal returns false with `message` set and registers nothing:
///   "cannot load <path> (<the loader's reason>)"
///   "<path> is not a recompiled module of this program"   (no export, or it refused)
///   "<path> was made for another build of this program"    (a table of another layout)
/// A bound module stays loaded until the process ends. On success `message` is untouched. A
/// module that is bound already (the same file again) is bound: true, nothing registered twice.
bool bind_module(const std::string& path, std::string* message);
/// The same for the module of ROM version `version`: a module whose tables carry another name
/// is refused too, with "<path> was made for ROM version "<name>", not "<version>"".
bool bind_module(const std::string& path, const std::string& version, std::string* message);

/// Links `table` in front of the main-CPU registry (its `next` is overwritten); a table that is
/// registered already stays where it is. Blocks the host cannot bind safely (more words than a
/// record holds, a delayed branch whose slots leave the block, no expected words, entry or slot
/// pair) are left out of the lookup maps, each with a line in "vireva.log".
void register_module_table(ModuleBlockTable* table);
/// The newest registered main-CPU table, or null.
ModuleBlockTable* module_tables();

/// A covered address of a block with a range entry, and its offset within the block.
struct ModuleBlockAt {
    const TmsModuleBlock* block;
    std::int32_t offset;
};

using ModuleBlocksByStart = std::unordered_map<std::uint32_t, std::vector<const TmsModuleBlock*>>;
using ModuleBlocksByAddress = std::unordered_map<std::uint32_t, std::vector<ModuleBlockAt>>;

/// Every block of every registered table by its start; within a start, tables newest first and
/// blocks in array order. Rebuilt first when a table was registered since the last call.
const ModuleBlocksByStart& module_blocks_by_start();
/// Every address a block with a range entry can be entered at (its words, or up to its delayed
/// branch), in the same order.
const ModuleBlocksByAddress& module_blocks_by_address();

/// Exact binding: the first block at `rec.start` with `count` words whose expected words equal
/// `rec.copy` under its masks; null when none.
const TmsModuleBlock* find_module_block(TmsCore& core, const JitBlock& rec, std::int32_t count);
/// Binding to part of a block that covers `rec.start`; sets [first, end). Null when none, or
/// when the record crosses a page (`check_paged`).
const TmsModuleBlock* find_module_block_containing(TmsCore& core, const JitBlock& rec,
                                                   std::int32_t count, bool single,
                                                   std::int32_t& first, std::int32_t& end);

/// The static table of host callback functions handed to every module.
const ModuleHostTable* module_host_functions();

/// The text that describes the main core's fixed fields to module code.
std::string layout_text();
/// FNV-1a 32 over layout_text() followed by the record size in decimal (0x408C7560).
std::uint32_t layout_fingerprint();

/// Appends `line` (ending in a line feed, beginning with the ROM version) to "vireva.log"
/// beside the program; a log that cannot be opened is skipped.
void append_vireva_log(const std::string& line);

/// Empties the main-CPU registry. Tests only: a real table is never unregistered.
void reset_module_registry();
