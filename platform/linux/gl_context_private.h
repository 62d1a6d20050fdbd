#pragma once
// The SDL2 half of the OpenGL contexts (sdl_gl_context.cpp).

#include "platform/gl_context.h"

#include <memory>
#include <string>

namespace platform {

/// A context on an SDL2 window made for OpenGL; null with the failure's kind otherwise. The
/// default profile is SDL2's context without version or profile attributes.
std::unique_ptr<GlContext> create_sdl_gl_context(Window* window, GlContext::Profile profile,
                                                 GlContext::Failure* failure, std::string* detail);

}  // namespace platform
