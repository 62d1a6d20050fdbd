#pragma once
// What the Vulkan back end's files share: the timed-call shorthand.

#include "video/call_timer.h"

#include <volk.h>

/// A Vulkan call through the call timer, under the function's own name.
#define VKC(function, ...) vk_timed_call(#function, function, __VA_ARGS__)

/// A zeroed Vulkan structure of that type.
template <typename T>
T vk_struct(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}
