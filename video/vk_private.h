#pragma once
// What the Vulkan back end's files share: the timed-call shorthand.

#include "video/call_timer.h"

#include <volk.h>

#include <cstdint>
#include <vector>

/// A Vulkan call through the call timer, under the function's own name.
#define VKC(function, ...) vk_timed_call(#function, function, __VA_ARGS__)

/// A Vulkan call whose result the back end checks, inside a VkBackend member: the test seam
/// may make it fail without reaching the driver.
#define VKR(function, ...) \
    (seam_fails(#function) ? fail_result : vk_timed_call(#function, function, __VA_ARGS__))

/// A zeroed Vulkan structure of that type.
template <typename T>
T vk_struct(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

/// The driver's list of a two-call query (count first, then the entries), timed under `name`.
template <typename T, typename F, typename... A>
std::vector<T> vk_list(const char* name, F function, A... args) {
    std::uint32_t n = 0;
    vk_timed_call(name, function, args..., &n, static_cast<T*>(nullptr));
    std::vector<T> out(n);
    if (n) vk_timed_call(name, function, args..., &n, out.data());
    out.resize(n);
    return out;
}
#define VK_LIST(T, function, ...) vk_list<T>(#function, function, __VA_ARGS__)
