// Loading a module file, checking its tables against this build's layouts and registering
// them; the host's callback table handed to every module.

#include "cpu/callable.h"
#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "vireva/vireva.h"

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

std::vector<ModuleBlockTable*> collect(ModuleBlockTable* head) {
    std::vector<ModuleBlockTable*> nodes;
    for (ModuleBlockTable* t = head; t; t = t->next) nodes.push_back(t);
    return nodes;
}

}  // namespace

const ModuleHostTable* module_host_functions() {
    return &kHostTable;
}

bool bind_module(const std::string& path, std::string* message) {
    platform::DynamicLibrary library;
    std::string reason;
    if (!library.open(path, &reason)) {
        if (message) *message = "cannot load " + path + " (" + reason + ")";
        return false;
    }
    auto* export_fn = reinterpret_cast<ModuleExportFn>(library.symbol(kModuleExportName));
    ModuleBlockTable* main_head = nullptr;
    ModuleBlockTable* sound_head = nullptr;
    if (!export_fn ||
        export_fn(kModuleInterfaceVersion, module_host_functions(), &main_head, &sound_head) == 0) {
        if (message) *message = path + " is not a recompiled module of this program";
        return false;  // the library is unloaded here
    }
    // Registration rewrites each node's `next`, so the lists are collected first.
    const std::vector<ModuleBlockTable*> main_nodes = collect(main_head);
    const std::vector<ModuleBlockTable*> sound_nodes = collect(sound_head);
    const std::uint32_t main_print = layout_fingerprint();
    const std::uint32_t sound_print = sound_layout_fingerprint();
    for (const ModuleBlockTable* t : main_nodes) {
        if (t->fingerprint != main_print) {
            if (message) *message = path + " was made for another build of this program";
            return false;
        }
    }
    for (const ModuleBlockTable* t : sound_nodes) {
        if (t->fingerprint != sound_print) {
            if (message) *message = path + " was made for another build of this program";
            return false;
        }
    }
    for (ModuleBlockTable* t : main_nodes) register_module_table(t);
    for (ModuleBlockTable* t : sound_nodes) (void)register_sound_table(t);
    library.keep_loaded();
    return true;
}
