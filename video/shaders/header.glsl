#version 450
// The common header of every stage. Vulkan builds the same sources with VULKAN defined.
#ifdef VULKAN
#define BIND(b) layout(set = 0, binding = b)
#define VID gl_VertexIndex
#define IID gl_InstanceIndex
#else
#define BIND(b) layout(binding = b)
#define VID gl_VertexID
#define IID gl_InstanceID
#endif
