// The Vulkan loader opened with dlopen, handed to volk; surfaces by SDL2 once windows exist.

#include "platform/vulkan.h"

#include <dlfcn.h>

namespace platform {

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
    (void)window;
    return {VK_KHR_SURFACE_EXTENSION_NAME};
}

VkResult vulkan_surface(Window* window, VkInstance instance, VkSurfaceKHR* surface) {
    (void)window;
    (void)instance;
    *surface = VK_NULL_HANDLE;
    return VK_SUCCESS;
}

}  // namespace platform
