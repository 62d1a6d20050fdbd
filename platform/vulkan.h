#pragma once
// Vulkan for the video back end: the loader opened at run time and its entry points given to
// volk (no Vulkan library is linked), and the window's surface. Every Vulkan function is then
// reached through volk's pointers, declared by <volk.h>.

#include <volk.h>

#include <string>
#include <vector>

namespace platform {

class Window;

/// The loader's file name, opened by bare name so the system's search path finds it.
inline constexpr const char* kVulkanLoader = "libvulkan.so.1";

/// Opens the loader `library` and hands its vkGetInstanceProcAddr to volk, which loads the
/// global functions. VK_ERROR_INITIALIZATION_FAILED (-3) when the library or the entry point is
/// missing. The library stays open for the rest of the run.
VkResult vulkan_load(const char* library = kVulkanLoader);

/// What the instance needs to present into `window`: VK_KHR_surface and the window system's
/// surface extension. Without a window only VK_KHR_surface (the device's swapchain extension
/// depends on it).
std::vector<const char*> vulkan_instance_extensions(Window* window);

/// Makes the window's presentation surface; without a window none is made and the result is
/// VK_SUCCESS with a null surface. The window must have been made for Vulkan.
VkResult vulkan_surface(Window* window, VkInstance instance, VkSurfaceKHR* surface);

}  // namespace platform
