#pragma once
// The node of a module's block-table list, shared by both CPUs' registries. A module chains its
// tables of one CPU into a singly linked list; the host reads the first 36 bytes.

#include <cstddef>
#include <cstdint>

/// One block table of a module, a node of a singly linked list.
struct ModuleBlockTable {
    const char* name;        ///< ROM version the table was made for
    const void* blocks;      ///< TmsModuleBlock[count] or, for the sound CPU, AdspModuleBlock[count]
    std::uint64_t count;
    ModuleBlockTable* next;  ///< rewritten by registration
    std::uint32_t fingerprint;
};
static_assert(offsetof(ModuleBlockTable, name) == 0);
static_assert(offsetof(ModuleBlockTable, blocks) == 8);
static_assert(offsetof(ModuleBlockTable, count) == 16);
static_assert(offsetof(ModuleBlockTable, next) == 24);
static_assert(offsetof(ModuleBlockTable, fingerprint) == 32);
