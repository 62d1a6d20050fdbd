# The Vulkan back end's ten SPIR-V modules, built from the same GLSL files as the OpenGL back end:
# each stage is the common header followed by its body (late depth: "#define LATE_DEPTH" before
# the body), compiled with VULKAN defined by glslangValidator -V, checked by spirv-val and linked
# in as arrays of words.
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(SPIRV_VAL spirv-val REQUIRED)

set(zarn_spirv_dir ${CMAKE_CURRENT_BINARY_DIR}/spirv)
file(MAKE_DIRECTORY ${zarn_spirv_dir})
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/shaders/header.glsl zarn_spirv_header)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/shaders/header.glsl)

# name, source file, stage, extra line before the body
set(zarn_spirv_modules
    "quad_vert|quad.vert|vert|"
    "quad_frag|quad.frag|frag|"
    "quad_late_frag|quad.frag|frag|#define LATE_DEPTH"
    "quad_plain_frag|quad.frag|frag|#define PLAIN_QUADS"
    "edge_frag|edge.frag|frag|"
    "shadow_mask_frag|shadow_mask.frag|frag|"
    "fullscreen_vert|fullscreen.vert|vert|"
    "present_frag|present.frag|frag|"
    "overlay_frag|overlay.frag|frag|"
    "blur_frag|blur.frag|frag|"
    "darken_frag|darken.frag|frag|")

set(zarn_spirv_outputs "")
set(zarn_spirv_cpp "// Written by the build from video/shaders/; do not edit.\n")
string(APPEND zarn_spirv_cpp "#include \"video/vk_spirv_private.h\"\n\n#include <cstdint>\n\n")
string(APPEND zarn_spirv_cpp "namespace spirv {\n")
foreach(entry IN LISTS zarn_spirv_modules)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    list(GET parts 2 stage)
    list(LENGTH parts n)
    set(extra "")
    if(n GREATER 3)
        list(GET parts 3 extra)
    endif()
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/shaders/${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} body)
    set(source ${zarn_spirv_dir}/${name}.${stage})
    if(extra STREQUAL "")
        file(CONFIGURE OUTPUT ${source} CONTENT "${zarn_spirv_header}${body}" @ONLY)
    else()
        file(CONFIGURE OUTPUT ${source} CONTENT "${zarn_spirv_header}${extra}\n${body}" @ONLY)
    endif()
    set(words ${zarn_spirv_dir}/${name}.inc)
    set(binary ${zarn_spirv_dir}/${name}.spv)
    add_custom_command(OUTPUT ${words}
        COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 -S ${stage} -o ${binary} ${source}
        COMMAND ${SPIRV_VAL} --target-env vulkan1.0 ${binary}
        COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 -S ${stage} --vn ${name}_words
            -o ${words} ${source}
        DEPENDS ${source}
        COMMENT "SPIR-V ${name}"
        VERBATIM)
    list(APPEND zarn_spirv_outputs ${words})
    string(APPEND zarn_spirv_cpp "#include \"${words}\"\n")
    string(APPEND zarn_spirv_cpp
        "const Module ${name}{${name}_words, sizeof(${name}_words)};\n")
endforeach()
string(APPEND zarn_spirv_cpp "}  // namespace spirv\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/spirv_modules.cpp CONTENT "${zarn_spirv_cpp}"
    @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/spirv_modules.cpp PROPERTIES
    OBJECT_DEPENDS "${zarn_spirv_outputs}")
