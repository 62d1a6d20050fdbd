/*
 * Two X-macro lists pair GL function names with their pointer types, and one struct expands both
 * lists into fields, so adding a function takes a single list entry. Each record starts with a
 * null entry point and the function's name as text, so the pointers must be filled in before the
 * first call through them. Calls then go through the one shared object, where the record supplies
 * both the function to run and the name its time is kept under. The type in an entry must match
 * the real signature, since a pointer looked up by name carries no type to check.
 */
#pragma once
// The GL functions the OpenGL back end calls, each a GlFunction record (entry point and name)
// so every call is timed under the function's name. The first 44 are loaded by name in the
// order below; the OpenGL 1.1 set follows. All are required.

#include "video/call_timer.h"

#include <GL/glcorearb.h>

#include <type_traits>

// clang-format off
#define ZARN_GL_LOADED(X) \
    X(glCreateShader, PFNGLCREATESHADERPROC) \
    X(glShaderSource, PFNGLSHADERSOURCEPROC) \
    X(glCompileShader, PFNGLCOMPILESHADERPROC) \
    X(glGetShaderiv, PFNGLGETSHADERIVPROC) \
    X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC) \
    X(glDeleteShader, PFNGLDELETESHADERPROC) \
    X(glCreateProgram, PFNGLCREATEPROGRAMPROC) \
    X(glAttachShader, PFNGLATTACHSHADERPROC) \
    X(glLinkProgram, PFNGLLINKPROGRAMPROC) \
    X(glGetProgramiv, PFNGLGETPROGRAMIVPROC) \
    X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC) \
    X(glUseProgram, PFNGLUSEPROGRAMPROC) \
    X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC) \
    X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC) \
    X(glGenBuffers, PFNGLGENBUFFERSPROC) \
    X(glBindBuffer, PFNGLBINDBUFFERPROC) \
    X(glBufferData, PFNGLBUFFERDATAPROC) \
    X(glBufferSubData, PFNGLBUFFERSUBDATAPROC) \
    X(glBindBufferBase, PFNGLBINDBUFFERBASEPROC) \
    X(glVertexAttribPointer, PFNGLVERTEXATTRIBPOINTERPROC) \
    X(glVertexAttribIPointer, PFNGLVERTEXATTRIBIPOINTERPROC) \
    X(glVertexAttribDivisor, PFNGLVERTEXATTRIBDIVISORPROC) \
    X(glEnableVertexAttribArray, PFNGLENABLEVERTEXATTRIBARRAYPROC) \
    X(glDrawArraysInstanced, PFNGLDRAWARRAYSINSTANCEDPROC) \
    X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC) \
    X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC) \
    X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC) \
    X(glCheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC) \
    X(glActiveTexture, PFNGLACTIVETEXTUREPROC) \
    X(glTexStorage2D, PFNGLTEXSTORAGE2DPROC) \
    X(glTexStorage3D, PFNGLTEXSTORAGE3DPROC) \
    X(glTexSubImage3D, PFNGLTEXSUBIMAGE3DPROC) \
    X(glCompressedTexSubImage3D, PFNGLCOMPRESSEDTEXSUBIMAGE3DPROC) \
    X(glGenQueries, PFNGLGENQUERIESPROC) \
    X(glBeginQuery, PFNGLBEGINQUERYPROC) \
    X(glEndQuery, PFNGLENDQUERYPROC) \
    X(glGetQueryObjectiv, PFNGLGETQUERYOBJECTIVPROC) \
    X(glGetQueryObjectui64v, PFNGLGETQUERYOBJECTUI64VPROC) \
    X(glQueryCounter, PFNGLQUERYCOUNTERPROC) \
    X(glGetInteger64v, PFNGLGETINTEGER64VPROC) \
    X(glFenceSync, PFNGLFENCESYNCPROC) \
    X(glClientWaitSync, PFNGLCLIENTWAITSYNCPROC) \
    X(glDeleteSync, PFNGLDELETESYNCPROC) \
    X(glCopyImageSubData, PFNGLCOPYIMAGESUBDATAPROC)

// The OpenGL 1.1 functions. glDepthFunc, glDepthMask, glColorMask, glClearDepth and
// glTexParameterf are called untimed through their entry points.
#define ZARN_GL_11(X) \
    X(glBindTexture, PFNGLBINDTEXTUREPROC) \
    X(glTexParameteri, PFNGLTEXPARAMETERIPROC) \
    X(glViewport, PFNGLVIEWPORTPROC) \
    X(glScissor, PFNGLSCISSORPROC) \
    X(glEnable, PFNGLENABLEPROC) \
    X(glDisable, PFNGLDISABLEPROC) \
    X(glClear, PFNGLCLEARPROC) \
    X(glClearColor, PFNGLCLEARCOLORPROC) \
    X(glPixelStorei, PFNGLPIXELSTOREIPROC) \
    X(glTexSubImage2D, PFNGLTEXSUBIMAGE2DPROC) \
    X(glGetTexImage, PFNGLGETTEXIMAGEPROC) \
    X(glReadPixels, PFNGLREADPIXELSPROC) \
    X(glGenTextures, PFNGLGENTEXTURESPROC) \
    X(glDeleteTextures, PFNGLDELETETEXTURESPROC) \
    X(glGetIntegerv, PFNGLGETINTEGERVPROC) \
    X(glGetError, PFNGLGETERRORPROC) \
    X(glFlush, PFNGLFLUSHPROC) \
    X(glFinish, PFNGLFINISHPROC) \
    X(glBlendFunc, PFNGLBLENDFUNCPROC) \
    X(glDepthFunc, PFNGLDEPTHFUNCPROC) \
    X(glDepthMask, PFNGLDEPTHMASKPROC) \
    X(glColorMask, PFNGLCOLORMASKPROC) \
    X(glClearDepth, PFNGLCLEARDEPTHPROC) \
    X(glTexParameterf, PFNGLTEXPARAMETERFPROC)
// clang-format on

/// The loaded records, one set for the process.
struct GlApi {
// `remove_pointer_t` turns the PFN pointer type into the plain function type that GlFunction
// takes, and `#name` makes the text from the same token as the field, so the two cannot differ.
// X(glFlush, PFNGLFLUSHPROC) thus becomes a field glFlush holding {nullptr, "glFlush"}. The entry
// point comes first in the braces and the name second.
#define ZARN_GL_FIELD(name, type) GlFunction<std::remove_pointer_t<type>> name{nullptr, #name};
    // Both lists expand through the same macro, so the records lie in list order with the loaded
    // set first. A function named in both lists would declare the same field twice and fail to
    // compile.
    ZARN_GL_LOADED(ZARN_GL_FIELD)
    ZARN_GL_11(ZARN_GL_FIELD)
#undef ZARN_GL_FIELD
};

// Files that include this header share these records, so loading the functions again for another
// context changes the pointers for all of them.
extern GlApi g_gl;
