#pragma once
// The node of a module's block-table list, shared by both CPUs' registries. A module chains its
// tables of one CPU into a singly linked list; the host reads the first 36 bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

/// One block table of a module, a node of a singly linked list.
struct ModuleBlockTable {
    const char* name;    ///< ROM version the table was made for
    const void* blocks;  ///< TmsModuleBlock[count] or, for the sound CPU, AdspModuleBlock[count]
    std::uint64_t count;
    ModuleBlockTable* next;  ///< rewritten by registration
    std::uint32_t fingerprint;
};
static_assert(offsetof(ModuleBlockTable, name) == 0);
static_assert(offsetof(ModuleBlockTable, blocks) == 8);
static_assert(offsetof(ModuleBlockTable, count) == 16);
static_assert(offsetof(ModuleBlockTable, next) == 24);
static_assert(offsetof(ModuleBlockTable, fingerprint) == 32);

/// The nodes of a table list in list order. A list that leads back into itself (a module's
/// malformed list) ends at the first node seen again, so no walk of it loops.
template <typename Node>
std::vector<Node*> module_table_nodes(Node* list) {
    std::vector<Node*> nodes;
    for (Node* t = list; t; t = t->next) {
        if (std::find(nodes.begin(), nodes.end(), t) != nodes.end()) break;
        nodes.push_back(t);
    }
    return nodes;
}

/// True when `node` stands in the registry list that begins at `list`.
inline bool module_table_listed(const ModuleBlockTable* list, const ModuleBlockTable* node) {
    for (const ModuleBlockTable* t = list; t; t = t->next) {
        if (t == node) return true;
    }
    return false;
}
