#pragma once
// The binary interface between the host and a recompiled module (a shared object). Host and
// module sources both include this header, so each record and signature has one definition.
//
// A module exports one C function, velto_vireva_module. The host calls it once per load with
// the interface version, its table of callback functions and two list heads; the module stores
// the first node of its main-CPU table list and of its sound-CPU table list and returns nonzero
// to accept. Module code reaches the core records only through the fields their layout texts
// name, and their callbacks only through ModuleHostTable.

#include "cpu/tms/tms_blocks.h"

#include <cstddef>
#include <cstdint>

/// The interface version the host passes to the export.
inline constexpr std::int32_t kModuleInterfaceVersion = 2;
/// The export's name.
inline constexpr char kModuleExportName[] = "velto_vireva_module";
/// The layout fingerprints of this build that a module's tables must carry: the main core's
/// (tms_layout_fingerprint) and the sound core's (sound_layout_fingerprint).
inline constexpr std::uint32_t kMainLayoutFingerprint = 0x408C7560u;
inline constexpr std::uint32_t kSoundLayoutFingerprint = 0xC3074BB9u;

/// Tests whether a callback member of a core record holds a target: 1 or 0.
using ModuleCallbackIsSet = std::int32_t (*)(const void* callback);
/// Calls a callback without arguments and passes its result back (0 for none).
using ModuleInvokeCallback = std::int32_t (*)(const void* callback);
/// Calls a callback with one argument and passes its result back (0 for none).
using ModuleInvokeCallbackInt = std::int32_t (*)(const void* callback, std::int32_t a);
/// Calls a callback with two arguments and passes its result back (0 for none).
using ModuleInvokeCallbackIntInt = std::int32_t (*)(const void* callback, std::int32_t a,
                                                    std::int32_t b);

/// The host's callback functions, five pairs in a fixed order. `callback` is the address of a
/// callback member of a core record; invoking an empty one throws std::bad_function_call, so
/// module code asks the pair's first function before calling. Which members each pair serves:
///   0  InplaceFunction<bool()>: TmsCore::on_hook
///   1  as pair 0
///   2  InplaceFunction<void(int)>: TmsCore::on_xf0, on_xf1, AdspCore::on_timer_enable
///   3  InplaceFunction<void(int, uint32_t)>: AdspCore::on_sport_tx (port, value)
///   4  InplaceFunction<int(int)>: AdspCore::on_sport_rx (port), returning the value
struct ModuleHostTable {
    ModuleCallbackIsSet is_set0;
    ModuleInvokeCallback invoke0;
    ModuleCallbackIsSet is_set1;
    ModuleInvokeCallback invoke1;
    ModuleCallbackIsSet is_set2;
    ModuleInvokeCallbackInt invoke2;
    ModuleCallbackIsSet is_set3;
    ModuleInvokeCallbackIntInt invoke3;
    ModuleCallbackIsSet is_set4;
    ModuleInvokeCallbackInt invoke4;
};

static_assert(sizeof(ModuleHostTable) == 80);
static_assert(offsetof(ModuleHostTable, invoke0) == 8);
static_assert(offsetof(ModuleHostTable, is_set2) == 32);
static_assert(offsetof(ModuleHostTable, invoke3) == 56);
static_assert(offsetof(ModuleHostTable, invoke4) == 72);

/// The module's export. Returns nonzero when it accepts the host; the tables it stores must stay
/// valid and unchanged (but for the slot pairs and `next`) for the life of the process.
using ModuleExportFn = std::int32_t (*)(std::int32_t version, const ModuleHostTable* host,
                                        ModuleBlockTable** main_tables,
                                        ModuleBlockTable** sound_tables);

/// Marks the export in a module source; modules are built with hidden visibility otherwise.
#define VIREVA_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
