// Loading a module file, checking its tables against this build's layouts and registering
// them; the host's callback table handed to every module.

#include "cpu/callable.h"
#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "vireva/vireva.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

// The fingerprints a module's tables must carry are this build's own.
static_assert(layout::fingerprint(kTmsLayoutFields, sizeof(TmsCore)) == kMainLayoutFingerprint);
static_assert(layout::fingerprint(kAdspLayoutFields, sizeof(AdspCore)) == kSoundLayoutFingerprint);

namespace {

template <typename Signature>
std::int32_t callback_is_set(const void* callback) {
    return static_cast<bool>(*static_cast<const InplaceFunction<Signature>*>(callback)) ? 1 : 0;
}

std::int32_t invoke_callback(const void* callback) {
    return (*static_cast<const InplaceFunction<bool()>*>(callback))() ? 1 : 0;
}

std::int32_t invoke_callback_int(const void* callback, std::int32_t a) {
    (*static_cast<const InplaceFunction<void(int)>*>(callback))(a);
    return 0;
}

std::int32_t invoke_callback_int_int(const void* callback, std::int32_t a, std::int32_t b) {
    (*static_cast<const InplaceFunction<void(int, std::uint32_t)>*>(callback))(
        a, static_cast<std::uint32_t>(b));
    return 0;
}

std::int32_t invoke_callback_int_result(const void* callback, std::int32_t a) {
    return (*static_cast<const InplaceFunction<int(int)>*>(callback))(a);
}

constexpr ModuleHostTable kHostTable = {
    &callback_is_set<bool()>,
    &invoke_callback,
    &callback_is_set<bool()>,
    &invoke_callback,
    &callback_is_set<void(int)>,
    &invoke_callback_int,
    &callback_is_set<void(int, std::uint32_t)>,
    &invoke_callback_int_int,
    &callback_is_set<int(int)>,
    &invoke_callback_int_result,
};

/// A module bound in this process: its export and the nodes it gave.
struct BoundModule {
    const void* export_fn;
    std::vector<ModuleBlockTable*> main_nodes;
    std::vector<ModuleBlockTable*> sound_nodes;
};

std::mutex g_bound_lock;
std::vector<BoundModule> g_bound;

/// True when the module with this export is bound and its tables are registered. Its export
/// must not run again then: it would fill the `next` fields the registries have rewritten.
bool bound_already(const void* export_fn) {
    std::lock_guard<std::mutex> guard(g_bound_lock);
    for (const BoundModule& m : g_bound) {
        if (m.export_fn != export_fn) continue;
        for (const ModuleBlockTable* t : m.main_nodes) {
            if (module_table_listed(module_tables(), t)) return true;
        }
        for (const ModuleBlockTable* t : m.sound_nodes) {
            if (module_table_listed(sound_tables(), t)) return true;
        }
    }
    return false;
}

void remember_bound(const void* export_fn, std::vector<ModuleBlockTable*> main_nodes,
                    std::vector<ModuleBlockTable*> sound_nodes) {
    std::lock_guard<std::mutex> guard(g_bound_lock);
    g_bound.push_back({export_fn, std::move(main_nodes), std::move(sound_nodes)});
}

}  // namespace

const ModuleHostTable* module_host_functions() {
    return &kHostTable;
}

namespace {

/// The name of a table of the lists that is not `version`, or null.
const char* other_name(const std::vector<ModuleBlockTable*>& main_nodes,
                       const std::vector<ModuleBlockTable*>& sound_nodes,
                       const std::string& version) {
    for (const auto* nodes : {&main_nodes, &sound_nodes}) {
        for (const ModuleBlockTable* t : *nodes) {
            const char* name = t->name ? t->name : "";
            if (version != name) return name;
        }
    }
    return nullptr;
}

/// True when the file at `path` is an ELF object whose program headers and loadable segments
/// all lie inside it. The loader maps a cut-short file and faults on the first page past its
/// end; this check keeps such a file (a module written only in part) from being loaded.
bool segments_inside(const std::string& path, std::string* reason) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        *reason = "cannot be read";
        return false;
    }
    Elf64_Ehdr header{};
    if (size < sizeof header || !in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        *reason = "not a 64-bit shared object";
        return false;
    }
    const std::uint64_t table_end =
        header.e_phoff + std::uint64_t(header.e_phnum) * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || table_end > size) {
        *reason = "the file is cut short";
        return false;
    }
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
            *reason = "the file is cut short";
            return false;
        }
        if (segment.p_type == PT_LOAD &&
            (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
            *reason = "the file is cut short";
            return false;
        }
    }
    return true;
}

bool bind_checked(const std::string& path, const std::string* version, std::string* message) {
    platform::DynamicLibrary library;
    std::string reason;
    if (platform::path_exists(path) && !segments_inside(path, &reason)) {
        if (message) *message = "cannot load " + path + " (" + reason + ")";
        return false;
    }
    if (!library.open(path, &reason)) {
        if (message) *message = "cannot load " + path + " (" + reason + ")";
        return false;
    }
    auto* export_fn = reinterpret_cast<ModuleExportFn>(library.symbol(kModuleExportName));
    // The same file again: the loader hands back the library it holds, so the export is the
    // one bound before. The module is bound; its tables stand in the registries once.
    if (export_fn && bound_already(reinterpret_cast<const void*>(export_fn))) return true;
    ModuleBlockTable* main_head = nullptr;
    ModuleBlockTable* sound_head = nullptr;
    if (!export_fn ||
        export_fn(kModuleInterfaceVersion, module_host_functions(), &main_head, &sound_head) == 0) {
        if (message) *message = path + " is not a recompiled module of this program";
        return false;  // the library is unloaded here
    }
    // Registration rewrites each node's `next`, so the lists are collected first.
    std::vector<ModuleBlockTable*> main_nodes = module_table_nodes(main_head);
    std::vector<ModuleBlockTable*> sound_nodes = module_table_nodes(sound_head);
    const std::uint32_t main_print = layout_fingerprint();
    for (const ModuleBlockTable* t : main_nodes) {
        if (t->fingerprint != main_print) {
            if (message) *message = path + " was made for another build of this program";
            return false;
        }
    }
    if (version) {
        if (const char* name = other_name(main_nodes, sound_nodes, *version)) {
            if (message)
                *message =
                    path + " was made for ROM version \"" + name + "\", not \"" + *version + "\"";
            return false;
        }
    }
    // The sound registry checks and registers the whole list, or none of it.
    if (!register_sound_tables(sound_head, path, message)) return false;
    for (ModuleBlockTable* t : main_nodes) register_module_table(t);
    remember_bound(reinterpret_cast<const void*>(export_fn), std::move(main_nodes),
                   std::move(sound_nodes));
    library.keep_loaded();
    return true;
}

}  // namespace

bool bind_module(const std::string& path, std::string* message) {
    return bind_checked(path, nullptr, message);
}

bool bind_module(const std::string& path, const std::string& version, std::string* message) {
    return bind_checked(path, &version, message);
}
