#pragma once
// The Vulkan back end's factory as the host calls it. This stand-in makes no back end, so the
// start-up falls back to OpenGL; the Vulkan back end replaces it behind the same call.

#include "video/video_backend.h"

#include <memory>

inline std::unique_ptr<IVideoBackend> create_vk_backend() {
    return nullptr;
}
