#pragma once
// The GLSL 4.50 sources of the back ends' stages, kept once in video/shaders/ and compiled into
// the program by the build. Every stage is the common header followed by its body; the
// late-depth quad stage is the quad body with "#define LATE_DEPTH" put in front.

namespace shaders {
extern const char* const header;
extern const char* const quad_vert;
extern const char* const quad_frag;
extern const char* const edge_frag;
extern const char* const fullscreen_vert;
extern const char* const present_frag;
extern const char* const overlay_frag;
extern const char* const shadow_mask_frag;
extern const char* const blur_frag;
extern const char* const darken_frag;
}  // namespace shaders
