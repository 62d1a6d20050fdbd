#pragma once
// The Vulkan back end's shader modules as SPIR-V words, built from video/shaders/.

#include <cstddef>
#include <cstdint>

namespace spirv {

struct Module {
    const std::uint32_t* words;
    std::size_t bytes;
};

extern const Module quad_vert;
extern const Module quad_frag;
extern const Module quad_late_frag;   ///< the quad fragment stage with LATE_DEPTH
extern const Module quad_plain_frag;  ///< the quad fragment stage with PLAIN_QUADS
extern const Module edge_frag;
extern const Module shadow_mask_frag;
extern const Module fullscreen_vert;
extern const Module present_frag;
extern const Module overlay_frag;
extern const Module blur_frag;
extern const Module darken_frag;

}  // namespace spirv
