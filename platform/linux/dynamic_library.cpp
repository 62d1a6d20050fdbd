/*
 * Owns at most one handle from the dynamic loader and looks names up in it. Opening, move
 * assignment and destruction let go of the old handle through close. A moved-from or closed object
 * holds null, and symbol then answers null.
 */
#include "platform/platform.h"

#include <dlfcn.h>
#include <utility>

namespace platform {

DynamicLibrary::~DynamicLibrary() {
    close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool DynamicLibrary::open(const std::string& path, std::string* error) {
    close();
    if (path.find('/') == std::string::npos) {
        // A bare name would make the loader search the library path.
        if (error) *error = "the path names no folder";
        return false;
    }
    // Clears any older error, so the text read below belongs to this dlopen.
    dlerror();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        if (error) *error = why ? why : "unknown loader error";
        return false;
    }
    return true;
}

void* DynamicLibrary::symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace platform
