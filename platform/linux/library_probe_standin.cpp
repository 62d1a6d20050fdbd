/*
 * Tells whether the dynamic loader can load a library, by loading and releasing it.
 */
#include "platform/library_probe_standin.h"

#include <dlfcn.h>

namespace platform {

bool library_loadable(const char* bare_name) {
    void* handle = dlopen(bare_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

}  // namespace platform
