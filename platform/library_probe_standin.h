#pragma once
// Whether a system library can be loaded by its bare name (the system's search path finds it);
// loaded and freed again at once. The Vulkan back end's loader call takes this place when it
// is in the tree.

namespace platform {

bool library_loadable(const char* bare_name);

}  // namespace platform
