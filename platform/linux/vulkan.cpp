// The Vulkan loader opened with dlopen and handed to volk; surfaces through SDL2 on windows made
// for Vulkan. The null window (and no window) has no surface.

#include "platform/vulkan.h"

#include "platform/window.h"

#include <SDL2/SDL_vulkan.h>

#include <dlfcn.h>

namespace platform {

namespace {

SDL_Window* sdl_window(Window* window) {
    return window ? static_cast<SDL_Window*>(window->native_handle()) : nullptr;
}

}  // namespace

VkResult vulkan_load(const char* library) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return VK_ERROR_INITIALIZATION_FAILED;
    auto get_instance_proc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
    if (!get_instance_proc) {
        dlclose(handle);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    volkInitializeCustom(get_instance_proc);
    return VK_SUCCESS;
}

std::vector<const char*> vulkan_instance_extensions(Window* window) {
    SDL_Window* w = sdl_window(window);
    unsigned count = 0;
    if (w && SDL_Vulkan_GetInstanceExtensions(w, &count, nullptr) && count > 0) {
        std::vector<const char*> names(count);
        if (SDL_Vulkan_GetInstanceExtensions(w, &count, names.data())) {
            names.resize(count);
            return names;
        }
    }
    return {VK_KHR_SURFACE_EXTENSION_NAME};
}

VkResult vulkan_surface(Window* window, VkInstance instance, VkSurfaceKHR* surface) {
    *surface = VK_NULL_HANDLE;
    SDL_Window* w = sdl_window(window);
    if (!w) return VK_SUCCESS;
    // SDL makes the surface only on a window made with SDL_WINDOW_VULKAN.
    if (!SDL_Vulkan_CreateSurface(w, instance, surface)) {
        *surface = VK_NULL_HANDLE;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    return VK_SUCCESS;
}

}  // namespace platform
