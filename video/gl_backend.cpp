// The OpenGL 4.5 back end: set-up, resources, the drawing passes and uploads, present, GPU
// timing and readback.

#include "video/gl_backend.h"

#include "platform/platform.h"
#include "video/gl_functions_private.h"
#include "video/shaders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// The process-wide table of driver entry points, null until load_functions fills it during init. A
// call written `g_gl.glX(...)` goes through timed_call, while `g_gl.glX.entry(...)` goes straight
// to the driver and is neither counted nor logged.
GlApi g_gl;

namespace {

constexpr const char* kTargetsFailed = "OpenGL: the page targets could not be created";

// The assert ties the batch size to the layout of GpuQuad. A change to either one stops the build
// here, where the attribute offsets in create_resources and the 96 bytes per quad reported by the
// phases need the same care.
constexpr int kInstanceBytes = kQuadBatch * static_cast<int>(sizeof(GpuQuad));
static_assert(kInstanceBytes == 786432);

// The four vertices of a strip, `instances` times.
void draw_strip(int instances) {
    // No buffer supplies the corners. The attributes of vao_instances_ advance once per instance
    // and vao_empty_ has none, so the vertex shader has to tell the four corners apart by the
    // vertex index.
    g_gl.glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, instances);
}

// A query's result when the GPU has it; never waits.
bool query_result(GLuint query, GLuint64* ns) {
    // Availability is asked first because reading GL_QUERY_RESULT of an unfinished query would
    // block the caller until the GPU gets there.
    GLint available = 0;
    g_gl.glGetQueryObjectiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) return false;
    g_gl.glGetQueryObjectui64v(query, GL_QUERY_RESULT, ns);
    return true;
}

}  // namespace

/// Measures one operation's GPU time in its category, ended on every way out.
class GpuQuery {
public:
    GpuQuery(GlBackend* backend, int category) : backend_(backend) {
        backend_->begin_gpu_query(category);
    }
    // present ends its query early; the call made here then finds no query open and returns.
    ~GpuQuery() { backend_->end_gpu_query(); }
    GpuQuery(const GpuQuery&) = delete;
    GpuQuery& operator=(const GpuQuery&) = delete;

private:
    GlBackend* backend_;
};

std::unique_ptr<IVideoBackend> create_gl_backend() {
    return std::make_unique<GlBackend>();
}

// build_programs takes the shader texts from `sources`, not from the `shaders` namespace, so what
// counts is what `sources` holds when init runs.
GlBackend::GlBackend()
    : sources{shaders::header,       shaders::quad_vert,        shaders::quad_frag,
              shaders::edge_frag,    shaders::fullscreen_vert,  shaders::present_frag,
              shaders::overlay_frag, shaders::shadow_mask_frag, shaders::blur_frag,
              shaders::darken_frag} {}

GlBackend::~GlBackend() = default;

int GlBackend::mask_scale(const VideoOptions& o) {
    return ::shadow_mask_scale(o);
}

// ---------------------------------------------------------------------------------------------
// Set-up

bool GlBackend::init(platform::Window* window, const VideoOptions& options, std::string* error) {
    // With a null `error` the messages go to a local string, so the steps below and the functions
    // they call can write through the pointer without testing it.
    std::string ignored;
    if (!error) error = &ignored;
    window_ = window;
    options_ = options;
    // From here on options_.scale holds the clamped scale. The pixel sizes in the passes are
    // computed from it, so the raw request must not be stored.
    options_.scale = clamp_scale(options.scale);

    platform::GlContext::Failure failure = platform::GlContext::Failure::None;
    std::string detail;
    context_ = platform::GlContext::create(window, &failure, &detail, egl_lookup);
    if (!context_) {
        *error = failure == platform::GlContext::Failure::Context
                     ? "OpenGL 4.5 core context creation failed"
                     : "OpenGL: pixel format failed";
        return false;
    }
    if (!load_functions()) {
        *error = "OpenGL: missing functions";
        return false;
    }
    // Remembers whether the driver accepted a swap interval; set_options changes it later only if
    // this first attempt worked.
    swap_interval_ok_ = context_->set_swap_interval(options_.vsync ? 1 : 0);
    GLint max_size = 0;
    g_gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // The texture memory is one texture 16384 rows high, so a smaller limit could not hold it.
    if (max_size < 16384) {
        *error = "OpenGL: GL_MAX_TEXTURE_SIZE < 16384";
        return false;
    }
    if (!build_programs(error)) return false;
    // Empties the error queue, so that an out-of-memory error found by targets_complete comes from
    // create_resources and not from an earlier step.
    while (g_gl.glGetError() != GL_NO_ERROR) {
    }
    create_resources();
    // Out of memory at a high scale would otherwise leave the window black without a word.
    if (!targets_complete()) {
        *error = kTargetsFailed;
        return false;
    }
    int w = 1, h = 1;
    context_->client_size(&w, &h);
    // The size is kept at 1 or more. In a headless context the next bind_window_framebuffer
    // compares it with the window texture and makes a new one if they differ.
    client_width_ = std::max(w, 1);
    client_height_ = std::max(h, 1);
    return true;
}

// Tells whether the targets just made can be used. An incomplete page framebuffer counts as
// failure, and so does any GL_OUT_OF_MEMORY waiting in the queue; other errors are removed and
// ignored. Call it right after create_targets, since it empties the error queue and leaves the
// window framebuffer bound.
bool GlBackend::targets_complete() {
    bool ok = true;
    for (int slot = 0; slot < pages(); ++slot) {
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, page_fbo_[slot]);
        if (g_gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok = false;
    }
    // Bound before the errors are read: in a headless context this can allocate the window
    // texture, and running out of memory there counts as well.
    bind_window_framebuffer();
    for (GLenum e = g_gl.glGetError(); e != GL_NO_ERROR; e = g_gl.glGetError()) {
        if (e == GL_OUT_OF_MEMORY) ok = false;
    }
    return ok;
}

bool GlBackend::load_functions() {
    auto lookup = [this](const char* name) -> void* {
        // A lookup set in `gl_lookup` takes the place of the context's own for every function, not
        // only for those the context does not find.
        return gl_lookup ? gl_lookup(name) : context_->proc(name);
    };
    auto load = [&](auto& function, const char* name) {
        using Entry = std::remove_reference_t<decltype(function.entry)>;
        // The pointer is cast to the type of the table member it is stored in, so the signature
        // comes from the function list alone.
        function.entry = reinterpret_cast<Entry>(lookup(name));
        if (function.entry) return true;
        std::fprintf(stderr, "GL: missing %s\n", name);
        return false;
    };
// Expanded once for each entry of the two function lists. The first missing function ends the
// loading, so only that one is named on standard error.
#define ZARN_GL_LOAD(name, type) \
    if (!load(g_gl.name, #name)) return false;
    ZARN_GL_LOADED(ZARN_GL_LOAD)
    ZARN_GL_11(ZARN_GL_LOAD)
#undef ZARN_GL_LOAD
    return true;
}

unsigned GlBackend::compile_shader(unsigned type, const char* body, std::string* error) {
    const GLuint shader = g_gl.glCreateShader(type);
    // The common header goes in as a separate string before the body. The #define lines that
    // build_programs puts in front of a body therefore come after the header.
    const GLchar* strings[2] = {sources.header, body};
    g_gl.glShaderSource(shader, 2, strings, nullptr);
    g_gl.glCompileShader(shader);
    GLint ok = 0;
    g_gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // The driver's message is cut to 2047 characters. `error` must not be null here; init sees
        // to that.
        char log[2048] = {};
        g_gl.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        *error = std::string("GLSL compile error: ") + log;
        g_gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

unsigned GlBackend::link_program(const char* vertex, const char* fragment, std::string* error) {
    const GLuint vs = compile_shader(GL_VERTEX_SHADER, vertex, error);
    if (!vs) return 0;
    const GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fragment, error);
    if (!fs) {
        g_gl.glDeleteShader(vs);
        return 0;
    }
    const GLuint program = g_gl.glCreateProgram();
    g_gl.glAttachShader(program, vs);
    g_gl.glAttachShader(program, fs);
    g_gl.glLinkProgram(program);
    GLint ok = 0;
    g_gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    // The shaders are not needed after linking. GL keeps a deleted shader alive while it is
    // attached to a program, so the program's name is the only one to hold on to.
    g_gl.glDeleteShader(vs);
    g_gl.glDeleteShader(fs);
    if (!ok) {
        char log[2048] = {};
        g_gl.glGetProgramInfoLog(program, sizeof log, nullptr, log);
        *error = std::string("GLSL link error: ") + log;
        return 0;
    }
    return program;
}

bool GlBackend::build_programs(std::string* error) {
    // Three of the programs share the text of quad_frag: as it is, with LATE_DEPTH for draw_depth,
    // and with PLAIN_QUADS for batches that draw_batches finds plain. A change to that shader has
    // to hold under all three.
    const std::string late = std::string("#define LATE_DEPTH\n") + sources.quad_frag;
    const std::string plain = std::string("#define PLAIN_QUADS\n") + sources.quad_frag;
    // Linking goes on after a failure, and a failure overwrites the message, so with several
    // broken programs the caller sees the last one's text.
    prog_quad_ = link_program(sources.quad_vert, sources.quad_frag, error);
    prog_occluder_ = link_program(sources.quad_vert, sources.edge_frag, error);
    prog_late_ = link_program(sources.quad_vert, late.c_str(), error);
    prog_present_ = link_program(sources.fullscreen_vert, sources.present_frag, error);
    prog_overlay_ = link_program(sources.fullscreen_vert, sources.overlay_frag, error);
    prog_mask_ = link_program(sources.quad_vert, sources.shadow_mask_frag, error);
    prog_darken_ = link_program(sources.fullscreen_vert, sources.darken_frag, error);
    prog_blur_ = link_program(sources.fullscreen_vert, sources.blur_frag, error);
    prog_plain_ = link_program(sources.quad_vert, plain.c_str(), error);
    return prog_quad_ && prog_occluder_ && prog_late_ && prog_present_ && prog_overlay_ &&
           prog_mask_ && prog_darken_ && prog_blur_ && prog_plain_;
}

void GlBackend::create_texture(unsigned* name, unsigned format, int width, int height) {
    g_gl.glGenTextures(1, name);
    g_gl.glBindTexture(GL_TEXTURE_2D, *name);
    // glTexStorage2D gives storage of a fixed size, so a texture is never resized, only deleted
    // and made again. It stays bound to the active unit on return, and create_targets relies on
    // that to change its filter.
    g_gl.glTexStorage2D(GL_TEXTURE_2D, 1, format, width, height);
    // Integer formats such as GL_R8UI cannot be sampled with linear filtering, so nearest is the
    // setting for all; apply_filters and create_targets change it where smoothing is wanted.
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void GlBackend::create_resources() {
    // The three sizes are the limits the uploads clamp to: 16384 rows of 256 bytes, 128 rows of
    // 256 colours (32768 in all) and 512 rows of 512 overlay words.
    create_texture(&texture_memory_, GL_R8UI, 256, 16384);
    create_texture(&palette_tex_, GL_RGBA8, 256, 128);
    create_texture(&overlay_tex_, GL_R16UI, 512, 512);
    // One-texel arrays stand in until create_replacement_arrays runs, so bind_quad_textures has a
    // complete texture for units 2 and 4 from the first draw.
    for (unsigned* array : {&repl_array_, &ref_array_}) {
        g_gl.glGenTextures(1, array);
        g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, *array);
        g_gl.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 1, 1, 1);
        g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    g_gl.glGenVertexArrays(1, &vao_empty_);
    g_gl.glGenVertexArrays(1, &vao_instances_);
    g_gl.glGenBuffers(1, &instance_buffer_);
    g_gl.glGenBuffers(1, &params_buffer_);
    g_gl.glBindVertexArray(vao_instances_);
    // Must be bound before the glVertexAttribPointer calls, which record the buffer bound at that
    // moment in the vertex array. draw_instanced later gives the same buffer name new stores, so
    // the record stays valid.
    g_gl.glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
    g_gl.glBufferData(GL_ARRAY_BUFFER, kInstanceBytes, nullptr, GL_STREAM_DRAW);
    constexpr GLsizei stride = sizeof(GpuQuad);
    // Attributes 0 to 3 are the first 64 bytes of a quad as four groups of four floats, at offsets
    // 0, 16, 32 and 48. Divisor 1 moves on by one quad per instance and not per vertex.
    for (GLuint i = 0; i < 4; ++i) {
        g_gl.glEnableVertexAttribArray(i);
        g_gl.glVertexAttribPointer(i, 4, GL_FLOAT, GL_FALSE, stride,
                                   reinterpret_cast<const void*>(std::uintptr_t(16 * i)));
        g_gl.glVertexAttribDivisor(i, 1);
    }
    g_gl.glEnableVertexAttribArray(4);
    // The integer form of the call passes the flag words on bit for bit; glVertexAttribPointer
    // would turn them into floats.
    g_gl.glVertexAttribIPointer(4, 4, GL_UNSIGNED_INT, stride,
                                reinterpret_cast<const void*>(offsetof(GpuQuad, flags)));
    g_gl.glVertexAttribDivisor(4, 1);
    g_gl.glEnableVertexAttribArray(5);
    g_gl.glVertexAttribPointer(5, 4, GL_FLOAT, GL_FALSE, stride,
                               reinterpret_cast<const void*>(offsetof(GpuQuad, zp)));
    g_gl.glVertexAttribDivisor(5, 1);
    g_gl.glBindVertexArray(0);
    g_gl.glBindBuffer(GL_UNIFORM_BUFFER, params_buffer_);
    g_gl.glBufferData(GL_UNIFORM_BUFFER, sizeof(Params), nullptr, GL_STREAM_DRAW);
    g_gl.glBindBufferBase(GL_UNIFORM_BUFFER, 3, params_buffer_);
    create_targets();
}

// Makes every texture whose size depends on the options: pages, display copy, shadow mask and
// blur. Framebuffer names are made once and get the new textures attached. The pictures on the
// pages are lost. It is used both at set-up and when set_options changes the geometry, and does
// not check for success itself; targets_complete does.
void GlBackend::create_targets() {
    std::vector<GLuint> old;
    // All three slots are emptied, also those beyond pages(), so textures of a third page go away
    // when the new options use fewer.
    for (int i = 0; i < 3; ++i) {
        if (page_color_[i]) old.push_back(page_color_[i]);
        if (page_depth_[i]) old.push_back(page_depth_[i]);
        page_color_[i] = page_depth_[i] = 0;
    }
    if (display_tex_) old.push_back(display_tex_);
    display_tex_ = 0;
    if (!old.empty()) g_gl.glDeleteTextures(static_cast<GLsizei>(old.size()), old.data());

    const int w = page_width(), h = page_height();
    g_gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    // Depth counts upwards here: the passes let a pixel through when its depth is greater or
    // equal, so 0 is the value that hides nothing. This setting also serves the later depth
    // clears.
    g_gl.glClearDepth.entry(0.0);
    for (int slot = 0; slot < pages(); ++slot) {
        create_texture(&page_color_[slot], GL_RGBA8, w, h);
        if (!page_fbo_[slot]) g_gl.glGenFramebuffers(1, &page_fbo_[slot]);
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, page_fbo_[slot]);
        g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                    page_color_[slot], 0);
        create_texture(&page_depth_[slot], GL_DEPTH_COMPONENT24, w, h);
        g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D,
                                    page_depth_[slot], 0);
        g_gl.glViewport(0, 0, w, h);
        g_gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // The depth has just been cleared, so the numbering of draw places starts over with it;
        // one without the other would compare new quads with places that no longer exist.
        places_[slot] = PagePlaces{};
        page_narrow_[slot] = false;
    }
    create_texture(&display_tex_, GL_RGBA8, w, h);

    const int s = mask_scale(options_);
    // The mask covers the margins as well as the 512 columns. With a mask scale of 2 and a margin
    // of 64 it is 2 * (128 + 512) = 1280 wide and 1024 high.
    mask_width_ = s * (2 * options_.margin + 512);
    mask_height_ = s * 512;
    for (auto [tex, fbo] : {std::pair{&mask_tex_, &mask_fbo_}, std::pair{&blur_tex_, &blur_fbo_}}) {
        if (*tex) g_gl.glDeleteTextures(1, tex);
        create_texture(tex, GL_R8, mask_width_, mask_height_);
        if (!*fbo) g_gl.glGenFramebuffers(1, fbo);
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
        g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
        g_gl.glViewport(0, 0, mask_width_, mask_height_);
        g_gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        g_gl.glClear(GL_COLOR_BUFFER_BIT);
        // Acts on the texture create_texture left bound. Linear filtering is set here because
        // apply_filters handles the pages and the display copy only.
        g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    g_gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    bind_window_framebuffer();
    apply_filters();
}

void GlBackend::apply_filters() {
    const GLint filter = options_.smooth_output ? GL_LINEAR : GL_NEAREST;
    // The loop runs one step past the pages: with two pages, slots 0 and 1 are page textures and
    // step 2 is the display copy.
    for (int slot = 0; slot <= pages(); ++slot) {
        g_gl.glBindTexture(GL_TEXTURE_2D, slot < pages() ? page_color_[slot] : display_tex_);
        g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
}

void GlBackend::shutdown() {
    // Textures, buffers and programs are not deleted one by one; they belong to the context and go
    // with it.
    context_.reset();
}

void GlBackend::resize(int width, int height) {
    // Only the size is noted. A size of 0, as a minimised window can report, becomes 1, so the
    // viewport and the headless window texture keep a valid size.
    client_width_ = std::max(width, 1);
    client_height_ = std::max(height, 1);
}

bool GlBackend::set_options(const VideoOptions& options, std::string* error) {
    ScopedPhase phase("options", 0, 0);
    // True when the page or mask textures would get another size or number. A request outside the
    // range of clamp_scale also rebuilds, even if the clamped scale is the one in use. All other
    // options take effect without new textures.
    const bool rebuild =
        clamp_scale(options.scale) != options_.scale ||
        options.scale != clamp_scale(options.scale) || options.margin != options_.margin ||
        mask_scale(options) != mask_scale(options_) || options.interpolate != options_.interpolate;
    const VideoOptions previous = options_;
    options_ = options;
    options_.scale = clamp_scale(options.scale);
    if (swap_interval_ok_) context_->set_swap_interval(options_.vsync ? 1 : 0);
    bool ok = true;
    if (rebuild) {
        create_targets();
        // Too large for the driver: the pages of the previous geometry, which fitted before.
        if (!targets_complete()) {
            ok = false;
            if (error) *error = kTargetsFailed;
            // Goes back to the old page geometry while the rest of the new options stays in force.
            // The caller gets false, yet the back end can go on drawing. If even the old geometry
            // fails now, lost_ is set and lost() reports it.
            keep_page_geometry(&options_, previous);
            create_targets();
            if (!targets_complete()) lost_ = kTargetsFailed;
        }
    }
    // Needed without a rebuild too, since smooth_output may be the only option that changed.
    apply_filters();
    return ok;
}

bool GlBackend::lost(std::string* error) {
    if (lost_.empty()) return false;
    if (error) *error = lost_;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shared steps of the passes

void GlBackend::bind_window_framebuffer() {
    // A headless context has no window to draw to, so a texture of the client size takes the place
    // of framebuffer 0. It is made again here when the client size has changed.
    if (!context_ || !context_->headless()) {
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return;
    }
    if (window_tex_width_ != client_width_ || window_tex_height_ != client_height_) {
        if (window_tex_) g_gl.glDeleteTextures(1, &window_tex_);
        create_texture(&window_tex_, GL_RGBA8, client_width_, client_height_);
        if (!window_fbo_) g_gl.glGenFramebuffers(1, &window_fbo_);
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, window_fbo_);
        g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                    window_tex_, 0);
        window_tex_width_ = client_width_;
        window_tex_height_ = client_height_;
    }
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, window_fbo_);
}

int GlBackend::scissor_left(int slot) const {
    // On a narrow page 8 columns of the margin stay in use on each side. With margin 64 and scale
    // 3 the first (64 - 8) * 3 = 168 pixels are left out. begin_page sets the flag only for
    // margins over 8, so the result is not negative.
    return page_narrow_[slot] ? (options_.margin - 8) * options_.scale : 0;
}

int GlBackend::drawn_rows() const {
    // The height comes from the last latch plus 8 rows to spare: 400 latched rows give 408, and
    // 508 give 512, the most a page has.
    return std::min(latched_rows_ + 8, 512);
}

void GlBackend::bind_page(int slot) {
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, page_fbo_[slot]);
    g_gl.glViewport(0, 0, page_width(), page_height());
}

// Opens a pass on a page: framebuffer, instance buffer, scissor to the columns and rows in use,
// depth test on. Each call needs an end_pass on every way out, because the passes without depth
// test or scissor count on finding both off.
Params GlBackend::begin_page(int slot) {
    bind_page(slot);
    g_gl.glBindVertexArray(vao_instances_);
    g_gl.glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
    // Kept per page because `narrow` may change before the page is latched; scissor_left and latch
    // need the value the page was drawn with.
    page_narrow_[slot] = narrow && options_.keep_aspect && options_.margin > 8;
    const int left = scissor_left(slot);
    g_gl.glEnable(GL_SCISSOR_TEST);
    g_gl.glScissor(left, 0, page_width() - 2 * left, drawn_rows() * options_.scale);
    g_gl.glEnable(GL_DEPTH_TEST);
    return quad_pass_params(options_);
}

void GlBackend::end_pass() {
    g_gl.glDisable(GL_DEPTH_TEST);
    g_gl.glDisable(GL_SCISSOR_TEST);
}

void GlBackend::bind_quad_textures() {
    // The units are fixed: 0 texture memory, 1 palette, 2 replacement textures, 4 reference
    // textures. Unit 0 is made active again at the end, since create_texture and readback bind
    // without choosing a unit.
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindTexture(GL_TEXTURE_2D, texture_memory_);
    g_gl.glActiveTexture(GL_TEXTURE1);
    g_gl.glBindTexture(GL_TEXTURE_2D, palette_tex_);
    g_gl.glActiveTexture(GL_TEXTURE2);
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, repl_array_);
    g_gl.glActiveTexture(GL_TEXTURE4);
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, ref_array_);
    g_gl.glActiveTexture(GL_TEXTURE0);
}

void GlBackend::set_params(const Params& p) {
    g_gl.glBindBuffer(GL_UNIFORM_BUFFER, params_buffer_);
    // Each draw reads the one parameter block, so this has to come before the draw it belongs to.
    // It leaves GL_ARRAY_BUFFER alone, which draw_instanced needs to stay on the instance buffer.
    g_gl.glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(Params), &p);
    g_gl.glBindBufferBase(GL_UNIFORM_BUFFER, 3, params_buffer_);
}

// Needs vao_instances_ and the instance buffer bound, as begin_page leaves them; draw_shadows
// binds them itself. A list of kQuadBatch + 1 quads goes out as one full batch and a batch of one,
// and a count of 0 or less draws nothing.
void GlBackend::draw_instanced(const GpuQuad* quads, int count) {
    for (int i = 0; i < count; i += kQuadBatch) {
        const int n = std::min(kQuadBatch, count - i);
        // A fresh store for every batch, so a batch never waits for the previous one.
        g_gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(n) * sizeof(GpuQuad), quads + i,
                          GL_STREAM_DRAW);
        draw_strip(n);
    }
}

void GlBackend::clear_depth_whole() {
    // glClear respects the scissor, which would leave old depth outside the drawn area. The
    // scissor test is switched on again afterwards, so this belongs between begin_page and
    // end_pass, and only while depth writes are on.
    g_gl.glDisable(GL_SCISSOR_TEST);
    g_gl.glClear(GL_DEPTH_BUFFER_BIT);
    g_gl.glEnable(GL_SCISSOR_TEST);
}

std::int32_t GlBackend::take_places(int slot, int n) {
    bool clear = false;
    const std::int32_t first = places_[slot].take(n, &clear);
    // The clear has to happen before the caller draws with the returned place, or its quads would
    // be tested against depth from the old numbering.
    if (clear) clear_depth_whole();
    return first;
}

// ---------------------------------------------------------------------------------------------
// Quad passes

void GlBackend::draw_batches(int slot, const GpuQuad* quads, int count) {
    // Paints quads in list order. Each quad's place in the order is its depth, and depth is tested
    // but not written, so quads of this pass never hide one another; only depth already on the
    // page, such as that of occlude, can reject a pixel.
    const VideoOptions& o = options_;
    bool clear = false;
    const std::int32_t first = places_[slot].draw(count, &clear);
    if (clear) clear_depth_whole();
    g_gl.glDepthFunc.entry(GL_GEQUAL);
    g_gl.glDepthMask.entry(GL_FALSE);
    for (int i = 0; i < count;) {
        bool blended = false, plain = false;
        // quad_batch gives the length of the next run that can go out in one draw, with its
        // blending and program choice. Runs are taken strictly from front to back, as sorting them
        // would change the picture.
        const int n = quad_batch(quads + i, count - i, kQuadBatch, &blended, &plain);
        // The plain program is used only with texture filtering off; with it on, plain runs take
        // the full program too.
        g_gl.glUseProgram(plain && !o.texture_filter ? prog_plain_ : prog_quad_);
        if (blended) {
            g_gl.glEnable(GL_BLEND);
            g_gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        }
        // The place of the run's first quad. With `first` at 100 and runs of 30 and 50 quads the
        // two draws start at 100 and 130.
        set_params(draw_params(o, first + i));
        draw_instanced(quads + i, n);
        if (blended) g_gl.glDisable(GL_BLEND);
        i += n;
    }
    // Writes must be on again, because a depth clear does nothing while the depth mask is off.
    g_gl.glDepthMask.entry(GL_TRUE);
}

void GlBackend::draw(int page, const GpuQuad* quads, int count) {
    ScopedPhase phase("polygons", page, std::int64_t(std::max(count, 0)) * 96);
    GpuQuery query(this, kGpuPolygons);
    if (count <= 0) return;
    const int slot = slot_of(page);
    begin_page(slot);
    bind_quad_textures();
    draw_batches(slot, quads, count);
    end_pass();
}

void GlBackend::draw_unordered(int page, const GpuQuad* quads, int count) {
    const int slot = slot_of(page);
    // Draws without using up places in the page's order. The reservation is set aside so that draw
    // takes other places, and afterwards cursor and reservation return to their old values, so the
    // next ordered draw goes on as if this one had not happened.
    const PagePlaces kept = places_[slot];
    places_[slot].reserved = 0;
    draw(page, quads, count);
    places_[slot].cursor = kept.cursor;
    places_[slot].reserved = kept.reserved;
}

// Writes only depth, at the occluders' places in the order. When quads are drawn later, the
// GL_GEQUAL test in draw_batches drops pixels whose place is lower than the one stored here, which
// saves painting what would be covered anyway.
void GlBackend::occlude(int page, const GpuQuad* quads, int count) {
    ScopedPhase phase("occluders", page, std::int64_t(std::max(count, 0)) * 96);
    GpuQuery query(this, kGpuPolygons);
    if (count <= 0) return;
    const int slot = slot_of(page);
    begin_page(slot);
    bool clear = false;
    // Places are taken for the whole list, before it is known how many of the quads are occluders,
    // because the numbering follows positions in the list.
    const std::int32_t first = places_[slot].occlude(count, &clear);
    if (clear) clear_depth_whole();
    collect_occluders(quads, count, first, &scratch_);
    if (!scratch_.empty()) {
        g_gl.glUseProgram(prog_occluder_);
        g_gl.glColorMask.entry(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        // Where occluders overlap, the highest place stays, whatever order they are drawn in.
        g_gl.glDepthFunc.entry(GL_GREATER);
        set_params(occluder_params(options_));
        draw_instanced(scratch_.data(), static_cast<int>(scratch_.size()));
        g_gl.glColorMask.entry(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    end_pass();
}

// Draws quads by their own depth and not by their place in the list. It borrows the page's depth
// buffer inside the quads' box: clear, optional quads that leave depth only, the visible quads,
// clear again. Outside the box the depth is untouched.
void GlBackend::draw_depth(int page, const GpuQuad* quads, int count, const GpuQuad* depth_quads,
                           int depth_count, bool keep_depth_writes, int places) {
    ScopedPhase phase("depth quads", page,
                      std::int64_t(std::max(count, 0) + std::max(depth_count, 0)) * 96);
    GpuQuery query(this, kGpuPolygons);
    if (count <= 0) return;
    const int slot = slot_of(page);
    // Moves the page's numbering on by `places` although this pass does not use them; it happens
    // even when the box turns out empty.
    places_[slot].skip(places);
    begin_page(slot);
    QuadBox b;
    b.add(quads, count);
    const int scale = options_.scale, left = scissor_left(slot);
    PixelRect r;
    // The box gets 2 units to spare, is rounded outwards and then scaled. At scale 3 an x range of
    // 10.4 to 20.2 becomes 8 to 23, so pixels 24 to 69, before it is limited to the columns in
    // use.
    r.x0 = std::max(left, static_cast<int>(std::floor(b.x0 - 2)) * scale);
    r.x1 = std::min(static_cast<int>(std::ceil(b.x1 + 2)) * scale, page_width() - left);
    r.y0 = std::max(0, static_cast<int>(std::floor(b.y0 - 2)) * scale);
    // The limit is applied in rows, before scaling, because drawn_rows() counts unscaled rows.
    r.y1 = std::min(static_cast<int>(std::ceil(b.y1 + 2)), drawn_rows()) * scale;
    // A box wholly outside the drawn area would give a negative scissor size, which GL rejects.
    // The pass is already open, so it must be closed before leaving.
    if (r.empty()) {
        end_pass();
        return;
    }
    g_gl.glScissor(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
    g_gl.glClear(GL_DEPTH_BUFFER_BIT);
    bind_quad_textures();
    g_gl.glUseProgram(prog_late_);
    g_gl.glDepthFunc.entry(GL_GEQUAL);
    // Parts of a quad in front of or behind the depth range are kept with a limited depth; without
    // this they would be cut away.
    g_gl.glEnable(GL_DEPTH_CLAMP);
    set_params(depth_plane_params(options_));
    // These quads set the depth the visible ones are tested against, without showing up
    // themselves, so they must come first.
    if (depth_count > 0) {
        g_gl.glColorMask.entry(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        draw_instanced(depth_quads, depth_count);
        g_gl.glColorMask.entry(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    // Without depth writes the visible quads are tested against the depth quads but not against
    // one another, so among themselves list order decides.
    if (!keep_depth_writes) g_gl.glDepthMask.entry(GL_FALSE);
    draw_instanced(quads, count);
    g_gl.glDepthMask.entry(GL_TRUE);
    g_gl.glDisable(GL_DEPTH_CLAMP);
    // Removes this pass's depth before place numbers are compared with it. The scissor still
    // limits the clear to the box, and depth writes have to be on again by now.
    g_gl.glClear(GL_DEPTH_BUFFER_BIT);
    end_pass();
}

// Draws quads only where the masks allow it. The masks raise the stored depth, the cutouts put it
// down to the lowest place taken, and the quads are then drawn with GL_LEQUAL, so a pixel appears
// only where the stored depth is at or above the quad's own. Nothing is drawn without masks.
void GlBackend::draw_under(int page, const GpuQuad* masks, int mask_count, const GpuQuad* cutouts,
                           int cutout_count, const GpuQuad* quads, int count) {
    ScopedPhase phase(
        "polygons under", page,
        std::int64_t(std::max(mask_count, 0) + std::max(cutout_count, 0) + std::max(count, 0)) *
            96);
    GpuQuery query(this, kGpuPolygons);
    if (count <= 0 || mask_count <= 0) return;
    const int slot = slot_of(page);
    begin_page(slot);
    // An open reservation is given up here for good; draw_unordered, in contrast, puts it back.
    places_[slot].reserved = 0;
    const std::int32_t first = take_places(slot, count + 3);
    g_gl.glUseProgram(prog_occluder_);
    g_gl.glColorMask.entry(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    g_gl.glDepthFunc.entry(GL_GREATER);
    set_params(under_mask_params(options_, first, count));
    draw_instanced(masks, mask_count);
    if (cutout_count > 0) {
        scratch_.assign(cutouts, cutouts + cutout_count);
        // The occluder program gets its place from the `edge` field, so all cutouts receive the
        // first place taken. scratch_ is a copy because the caller's quads are const; occlude uses
        // the same vector, so its contents last for one call only.
        for (GpuQuad& q : scratch_) q.edge = static_cast<std::uint32_t>(first);
        // GL_ALWAYS, because a cutout has to lower depth the masks have just raised, which
        // GL_GREATER would refuse.
        g_gl.glDepthFunc.entry(GL_ALWAYS);
        set_params(occluder_params(options_));
        draw_instanced(scratch_.data(), cutout_count);
    }
    g_gl.glColorMask.entry(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    bind_quad_textures();
    g_gl.glUseProgram(prog_quad_);
    g_gl.glDepthFunc.entry(GL_LEQUAL);
    // The quads must not change the depth they are tested against, or one quad would alter what
    // the next one may show.
    g_gl.glDepthMask.entry(GL_FALSE);
    for (int i = 0; i < count; i += kQuadBatch) {
        set_params(under_quad_params(options_, first, i));
        draw_instanced(quads + i, std::min(kQuadBatch, count - i));
    }
    g_gl.glDepthMask.entry(GL_TRUE);
    end_pass();
}

// Darkens the page in three steps: the quads into mask_tex_, a blurred copy into blur_tex_, then
// one blended strip over the page that reads the blur. begin_page is not used, so no depth test
// applies. Each step is limited to a rectangle around the quads to save work.
void GlBackend::draw_shadows(int page, const GpuQuad* quads, int count) {
    ScopedPhase phase("shadows", page, std::int64_t(std::max(count, 0)) * 96);
    GpuQuery query(this, kGpuShadows);
    if (count <= 0) return;
    const int slot = slot_of(page);
    const int s = mask_scale(options_), scale = options_.scale;
    const int ws = mask_width_, hs = mask_height_, w = page_width(), h = page_height();
    const float radius = std::max(options_.shadow_softness, 0.5f);
    QuadBox b;
    b.add(quads, count);
    // The mask rectangle reaches two radii out and the blur rectangle one. The blur reads up to a
    // radius around each pixel, so it finds only mask pixels cleared in this call and none left by
    // an earlier shadow.
    const PixelRect rm = shadow_rect(b, 2 * radius, static_cast<float>(s), ws, hs);
    const PixelRect rb = shadow_rect(b, radius, static_cast<float>(s), ws, hs);
    PixelRect rd = shadow_rect(b, radius, static_cast<float>(scale), w, h);
    if (rm.empty() || rb.empty() || rd.empty()) return;
    // Page and mask have different scales, so their rectangles may round differently; the page
    // rectangle is cut down to what the blur step fills.
    rd = narrow_to_blur(rd, rb, scale, s, ws, hs);
    if (rd.empty()) return;

    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, mask_fbo_);
    g_gl.glViewport(0, 0, ws, hs);
    g_gl.glEnable(GL_SCISSOR_TEST);
    g_gl.glScissor(rm.x0, rm.y0, rm.x1 - rm.x0, rm.y1 - rm.y0);
    g_gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    g_gl.glClear(GL_COLOR_BUFFER_BIT);
    g_gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    g_gl.glUseProgram(prog_mask_);
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindTexture(GL_TEXTURE_2D, texture_memory_);
    Params mask{};
    // The width the mask stands for in unscaled columns: 640 with a margin of 64.
    mask.pa[1] = static_cast<float>(2 * options_.margin + 512);
    set_params(mask);
    g_gl.glBindVertexArray(vao_instances_);
    g_gl.glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
    // Blending is off here, so where quads overlap they overwrite each other in the mask and the
    // shadow does not add up.
    draw_instanced(quads, count);

    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, blur_fbo_);
    g_gl.glScissor(rb.x0, rb.y0, rb.x1 - rb.x0, rb.y1 - rb.y0);
    g_gl.glUseProgram(prog_blur_);
    g_gl.glBindTexture(GL_TEXTURE_2D, mask_tex_);
    // The blur gets its radius in mask pixels and the size of one mask pixel: a softness of 3 at
    // mask scale 2 means 6 pixels.
    set_params({{-1, -1, 1, 1},
                {0, 0, 1, 1},
                {0, static_cast<float>(s) * radius, 1.0f / static_cast<float>(ws),
                 1.0f / static_cast<float>(hs)}});
    g_gl.glBindVertexArray(vao_empty_);
    draw_strip(1);

    // Also sets the viewport back from mask size to page size; the scissor that follows is in page
    // pixels.
    bind_page(slot);
    g_gl.glScissor(rd.x0, rd.y0, rd.x1 - rd.x0, rd.y1 - rd.y0);
    g_gl.glEnable(GL_BLEND);
    g_gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    g_gl.glUseProgram(prog_darken_);
    g_gl.glBindTexture(GL_TEXTURE_2D, blur_tex_);
    set_params({{-1, -1, 1, 1}, {0, 0, 1, 1}, {options_.shadow_strength, 0, 0, 0}});
    draw_strip(1);
    g_gl.glDisable(GL_BLEND);
    g_gl.glDisable(GL_SCISSOR_TEST);
}

// ---------------------------------------------------------------------------------------------
// Overlay, margins, latch

void GlBackend::set_overlay_offsets(int left, int centre, int right) {
    overlay_left_ = left;
    overlay_centre_ = centre;
    overlay_right_ = right;
}

void GlBackend::draw_overlay(int page, const std::uint16_t* overlay, int first_row, int last_row) {
    first_row = std::clamp(first_row, 0, 511);
    last_row = std::clamp(last_row, 0, 511);
    const int rows = last_row - first_row + 1;
    ScopedPhase phase("overlay", page, std::int64_t(std::max(rows, 0)) * 1024);
    GpuQuery query(this, kGpuOverlay);
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindTexture(GL_TEXTURE_2D, overlay_tex_);
    // Both row limits are inclusive: rows 10 to 20 are 11 rows, read from word 5120 on. With a
    // null `overlay` or an empty range nothing is uploaded and the tiles are drawn from what the
    // texture already holds, for instance from upload_overlay.
    if (rows > 0 && overlay) {
        // Overlay words are two bytes, so rows are read with an alignment of 2.
        g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first_row, 512, rows, GL_RED_INTEGER,
                             GL_UNSIGNED_SHORT, overlay + std::size_t(first_row) * 512);
    }
    bind_page(slot_of(page));
    g_gl.glUseProgram(prog_overlay_);
    g_gl.glActiveTexture(GL_TEXTURE1);
    g_gl.glBindTexture(GL_TEXTURE_2D, palette_tex_);
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindVertexArray(vao_empty_);
    const int offsets[3] = {overlay_left_, overlay_centre_, overlay_right_};
    Params tiles[9];
    // Cuts the rows into strips, shifted by the left, centre and right offsets. `tiles` has room
    // for nine, which is the most overlay_tiles may return.
    const int n = overlay_tiles(first_row, last_row, offsets, options_.margin, tiles);
    for (int i = 0; i < n; ++i) {
        set_params(tiles[i]);
        draw_strip(1);
    }
}

void GlBackend::upload_overlay(const std::uint16_t* overlay) {
    ScopedPhase phase("overlay", 0, 524288);
    if (!overlay) return;
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindTexture(GL_TEXTURE_2D, overlay_tex_);
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 512, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                         overlay);
}

void GlBackend::clear_margins(int page) {
    ScopedPhase phase("margins", page, 0);
    GpuQuery query(this, kGpuOverlay);
    if (options_.margin <= 0) return;
    // The margin in page pixels, cleared on both sides: 64 columns at scale 3 are 192 pixels each.
    // The scissor confines the clears, since glClear ignores the viewport.
    const int m = options_.margin * options_.scale, w = page_width(), h = page_height();
    bind_page(slot_of(page));
    g_gl.glEnable(GL_SCISSOR_TEST);
    g_gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    g_gl.glScissor(0, 0, m, h);
    g_gl.glClear(GL_COLOR_BUFFER_BIT);
    g_gl.glScissor(w - m, 0, m, h);
    g_gl.glClear(GL_COLOR_BUFFER_BIT);
    g_gl.glDisable(GL_SCISSOR_TEST);
}

// Copies the finished page to the display texture, so present can show it while the page is drawn
// over. The row count is kept and sets the height of the following passes through drawn_rows().
void GlBackend::latch(int page, int rows) {
    ScopedPhase phase("latch", page, 0);
    GpuQuery query(this, kGpuLatch);
    const int slot = slot_of(page);
    latched_rows_ = std::clamp(rows, 1, 512);
    display_narrow_ = page_narrow_[slot];
    // A narrow page is copied without its unused side columns. Source and target use the same x,
    // so the picture keeps its position, and display_narrow_ tells present about it.
    const int x = scissor_left(slot);
    g_gl.glCopyImageSubData(page_color_[slot], GL_TEXTURE_2D, 0, x, 0, 0, display_tex_,
                            GL_TEXTURE_2D, 0, x, 0, 0, page_width() - 2 * x,
                            latched_rows_ * options_.scale, 1);
}

void GlBackend::copy_page(int from, int to) {
    ScopedPhase phase("copy page", to, 0);
    GpuQuery query(this, kGpuLatch);
    // Pages above 1 are accepted only with interpolation on; otherwise the request is ignored.
    if (!options_.interpolate && (from > 1 || to > 1)) return;
    const int a = slot_of(from), b = slot_of(to);
    // The flag goes with the picture, because latch uses it to choose the columns. Only colour is
    // copied; the target keeps its own depth and places.
    page_narrow_[b] = page_narrow_[a];
    // Onto itself the regions would overlap, which glCopyImageSubData leaves undefined.
    if (a == b) return;
    g_gl.glCopyImageSubData(page_color_[a], GL_TEXTURE_2D, 0, 0, 0, 0, page_color_[b],
                            GL_TEXTURE_2D, 0, 0, 0, 0, page_width(), page_height(), 1);
}

// ---------------------------------------------------------------------------------------------
// Uploads

void GlBackend::upload_palette(const std::uint32_t* colours, int first, int last) {
    first = std::clamp(first, 0, 32767);
    last = std::clamp(last, 0, 32767);
    // Whole rows of 256 colours are sent. Colours 300 to 900 lie in rows 1 to 3, so three rows go
    // up, read from colour 256 on; `colours` must therefore be the start of the full table.
    const int rows = (last >> 8) - (first >> 8) + 1;
    ScopedPhase phase("palette", palette_tex_, std::int64_t(std::max(rows, 0)) * 1024);
    GpuQuery query(this, kGpuUpload);
    if (rows <= 0 || !colours) return;
    g_gl.glActiveTexture(GL_TEXTURE1);
    g_gl.glBindTexture(GL_TEXTURE_2D, palette_tex_);
    g_gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first >> 8, 256, rows, GL_BGRA,
                         GL_UNSIGNED_INT_8_8_8_8_REV, colours + (first & ~255));
}

void GlBackend::upload_texture_rows(const std::uint8_t* texture_ram, int first_row, int last_row) {
    first_row = std::clamp(first_row, 0, 16383);
    last_row = std::clamp(last_row, 0, 16383);
    const int rows = last_row - first_row + 1;
    ScopedPhase phase("textures", texture_memory_, std::int64_t(std::max(rows, 0)) * 256);
    GpuQuery query(this, kGpuUpload);
    if (rows <= 0 || !texture_ram) return;
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindTexture(GL_TEXTURE_2D, texture_memory_);
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // `texture_ram` is the start of the whole memory, not of the changed part: rows 100 to 103 are
    // four rows read from byte 25600 on.
    g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first_row, 256, rows, GL_RED_INTEGER,
                         GL_UNSIGNED_BYTE, texture_ram + std::size_t(first_row) * 256);
}

bool GlBackend::create_replacement_arrays(int width, int height, int layers, bool bc7,
                                          int ref_width, int ref_height, int mip_levels) {
    const int levels = mip_levels < 2 ? 1 : mip_levels;
    GLuint old[2] = {repl_array_, ref_array_};
    // The old arrays go first, the one-texel ones from create_resources included, since their
    // storage cannot change size and old and new need not fit in memory together.
    g_gl.glDeleteTextures(2, old);
    repl_array_ = ref_array_ = 0;
    while (g_gl.glGetError() != GL_NO_ERROR) {
    }
    g_gl.glGenTextures(1, &repl_array_);
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, repl_array_);
    g_gl.glTexStorage3D(GL_TEXTURE_2D_ARRAY, levels, bc7 ? GL_COMPRESSED_RGBA_BPTC_UNORM : GL_RGBA8,
                        width, height, layers);
    bc7_ = bc7;
    g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER,
                         levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (levels > 1) {
        const bool pending = g_gl.glGetError() != GL_NO_ERROR;
        g_gl.glTexParameterf.entry(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_ANISOTROPY, 16.0f);
        // A driver without anisotropic filtering leaves no error behind.
        if (!pending) {
            while (g_gl.glGetError() != GL_NO_ERROR) {
            }
        }
    }
    g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g_gl.glGenTextures(1, &ref_array_);
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, ref_array_);
    // The reference array has as many layers as the replacement array, so one layer number fits
    // both. It keeps a single level and nearest filtering, which return its texels unmixed.
    g_gl.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, ref_width, ref_height, layers);
    g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g_gl.glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    repl_width_ = width;
    repl_height_ = height;
    ref_width_ = ref_width;
    ref_height_ = ref_height;
    mip_levels_ = levels;
    return g_gl.glGetError() == GL_NO_ERROR;
}

void GlBackend::upload_replacement_layer(int layer, const void* data) {
    ScopedPhase phase("replace", layer, std::int64_t(repl_width_) * repl_height_ * (bc7_ ? 1 : 4));
    GpuQuery query(this, kGpuUpload);
    // The array name alone does not show that there is real storage, since create_resources makes
    // a one-texel array, so the width is tested too.
    if (!repl_array_ || repl_width_ <= 0 || !data) return;
    g_gl.glActiveTexture(GL_TEXTURE2);
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, repl_array_);
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // `data` holds all levels back to back, the largest first. For 256 x 128 RGBA the first level
    // takes 131072 bytes and the 128 x 64 level starts right after it with 32768. A side never
    // goes below 1.
    for (int i = 0; i < mip_levels_; ++i) {
        const int wi = std::max(repl_width_ >> i, 1), hi = std::max(repl_height_ >> i, 1);
        const std::size_t size = std::size_t(wi) * hi * (bc7_ ? 1 : 4);
        if (bc7_) {
            g_gl.glCompressedTexSubImage3D(GL_TEXTURE_2D_ARRAY, i, 0, 0, layer, wi, hi, 1,
                                           GL_COMPRESSED_RGBA_BPTC_UNORM,
                                           static_cast<GLsizei>(size), bytes);
        } else {
            g_gl.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, i, 0, 0, layer, wi, hi, 1, GL_RGBA,
                                 GL_UNSIGNED_BYTE, bytes);
        }
        bytes += size;
    }
}

void GlBackend::upload_reference_layer(int layer, const void* rgba) {
    ScopedPhase phase("reference", layer, std::int64_t(ref_width_) * ref_height_ * 4);
    GpuQuery query(this, kGpuUpload);
    if (!ref_array_ || ref_width_ <= 0 || !rgba) return;
    g_gl.glActiveTexture(GL_TEXTURE4);
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, ref_array_);
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    g_gl.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, layer, ref_width_, ref_height_, 1, GL_RGBA,
                         GL_UNSIGNED_BYTE, rgba);
}

void GlBackend::flush() {
    ScopedPhase phase("flush", 0, 0);
    g_gl.glFlush();
}

// ---------------------------------------------------------------------------------------------
// Present, GPU timing, readback

bool GlBackend::set_overlay_callback(std::function<void()>&& callback) {
    // The callback runs in present, after the picture is drawn and before the swap, with the
    // window framebuffer bound. An empty function switches it off.
    overlay_callback_ = std::move(callback);
    return true;
}

// Shows the display texture in the window. The order matters: picture, overlay callback, time
// stamp and fence, readback of the window, swap. The time stamp and fence thus cover the overlay,
// and the readback still sees the picture.
void GlBackend::present(int width, int rows) {
    ScopedPhase phase("present", 0, 0);
    GpuQuery query(this, kGpuPresent);
    bind_window_framebuffer();
    g_gl.glViewport(0, 0, client_width_, client_height_);
    g_gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    g_gl.glClear(GL_COLOR_BUFFER_BIT);
    const WindowFit fit =
        fit_window(client_width_, client_height_, width, rows, options_, narrow, display_narrow_);
    set_params(present_params(fit, client_width_, client_height_, options_));
    g_gl.glUseProgram(prog_present_);
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glBindTexture(GL_TEXTURE_2D, display_tex_);
    g_gl.glBindVertexArray(vao_empty_);
    // Draws the picture extra times as a load for tests: flags of 0x340 give three extra strips
    // before the real one.
    if (debug_flags_ & 0x40) {
        for (int i = 0; i < (debug_flags_ >> 8); ++i) draw_strip(1);
    }
    draw_strip(1);
    // Ended before the callback, so the callback's drawing is not counted as present time; the
    // destructor of `query` then has nothing left to end.
    end_gpu_query();
    if (overlay_callback_) {
        ScopedPhase overlay("overlay", 0, 0);
        overlay_callback_();
    }
    // One ring entry always stays free, because head equal to tail means empty. With the ring full
    // this frame gets no stamp.
    if (gpu_timing_ && (stamp_head_ + 1) % kStampRing != stamp_tail_) {
        StampEntry& e = stamps_[stamp_head_];
        if (!e.query) g_gl.glGenQueries(1, &e.query);
        e.frame = presented_;
        g_gl.glQueryCounter(e.query, GL_TIMESTAMP);
        stamp_head_ = (stamp_head_ + 1) % kStampRing;
    }
    // Limits how far the CPU runs ahead: it waits for the fence of the previous present, at most
    // 100 ms, and then sets a new one. Flag 0x04 forces this and 0x80 switches it off.
    if ((options_.frame_ahead_limit || (debug_flags_ & 0x04)) && !(debug_flags_ & 0x80)) {
        if (fence_) {
            g_gl.glClientWaitSync(static_cast<GLsync>(fence_), GL_SYNC_FLUSH_COMMANDS_BIT,
                                  100000000);
            g_gl.glDeleteSync(static_cast<GLsync>(fence_));
        }
        fence_ = g_gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    }
    // Read before the swap, after which the back buffer's contents are undefined. The framebuffer
    // is bound again because the callback may have bound another.
    if (keep_window_picture) {
        bind_window_framebuffer();
        window_picture_.resize(std::size_t(client_width_) * client_height_);
        window_picture_width_ = client_width_;
        window_picture_height_ = client_height_;
        g_gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
        g_gl.glReadPixels(0, 0, client_width_, client_height_, GL_RGBA, GL_UNSIGNED_BYTE,
                          window_picture_.data());
    }
    if (debug_flags_ & 0x01) g_gl.glFinish();
    if (debug_flags_ & 0x02) g_gl.glFlush();
    platform::GlContext* context = context_.get();
    auto swap = [context] {
        context->swap();
        return 1;
    };
    if (gpu_timing_) {
        // Polled before the clock is read, so the swap time holds the swap alone.
        poll_gpu_queries();
        const double before = platform::clock_ms();
        timed_call("SwapBuffers", swap);
        const double after = platform::clock_ms();
        last_swap_ms_ = after - before;
        swap_start_ms_ = before;
        swap_end_ms_ = after;
        g_call_timer.presents.fetch_add(1);
        // Counts only while GPU timing is on; the queries and stamps carry it as their frame
        // number. g_call_timer.presents counts in both cases.
        ++presented_;
    } else {
        timed_call("SwapBuffers", swap);
        g_call_timer.presents.fetch_add(1);
    }
}

void GlBackend::enable_gpu_timing(bool on) {
    gpu_timing_ = on;
    if (!on) return;
    const double t0 = platform::clock_ms();
    GLint64 ns = 0;
    g_gl.glGetInteger64v(GL_TIMESTAMP, &ns);
    const double t1 = platform::clock_ms();
    gpu_base_ns_ = ns;
    // Pairs a GPU time with a host time so that stamps can be converted. The GPU clock was read
    // somewhere between t0 and t1, so the middle is taken: 100.0 and 100.2 ms give 100.1.
    host_base_ms_ = (t0 + t1) / 2;
}

void GlBackend::begin_gpu_query(int category) {
    // GL allows one GL_TIME_ELAPSED query at a time, so nothing starts while one is open. With the
    // ring full the operation goes unmeasured and nothing waits.
    if (!gpu_timing_ || query_open_ || (elapsed_head_ + 1) % kElapsedRing == elapsed_tail_) return;
    ElapsedEntry& e = elapsed_[elapsed_head_];
    // Query objects are made when a ring entry is first used and then used again on each round.
    if (!e.query) g_gl.glGenQueries(1, &e.query);
    e.category = static_cast<std::uint8_t>(category);
    e.frame = presented_;
    g_gl.glBeginQuery(GL_TIME_ELAPSED, e.query);
    query_open_ = true;
}

void GlBackend::end_gpu_query() {
    if (!query_open_) return;
    g_gl.glEndQuery(GL_TIME_ELAPSED);
    query_open_ = false;
    // The head moves only when the query has ended, so poll_gpu_queries never asks for one still
    // open.
    elapsed_head_ = (elapsed_head_ + 1) % kElapsedRing;
}

void GlBackend::poll_gpu_queries() {
    while (elapsed_tail_ != elapsed_head_) {
        ElapsedEntry& e = elapsed_[elapsed_tail_];
        GLuint64 ns = 0;
        // Results are taken in the order of issue, and the first unfinished one ends the loop
        // until the next present.
        if (!query_result(e.query, &ns)) break;
        // A frame is complete when the first result of another frame turns up. With results of
        // frames 7, 7 and 8, the first two are added up and the third publishes frame 7 and starts
        // the sum of frame 8.
        if (e.frame != frame_accumulated_) {
            double sum = 0;
            for (int i = 0; i < 6; ++i) {
                last_ms_[i] = accumulated_ms_[i];
                sum += accumulated_ms_[i];
            }
            last_gpu_frame_ms_ = sum;
            // If nobody calls pop_gpu_frame, 256 frames are kept and later ones are left out;
            // last_ms_ is still updated.
            if (gpu_frames_.size() < 256) {
                GpuFrame f{frame_accumulated_, {}};
                std::copy(accumulated_ms_, accumulated_ms_ + 6, f.ms);
                gpu_frames_.push_back(f);
            }
            std::fill(accumulated_ms_, accumulated_ms_ + 6, 0.0);
            frame_accumulated_ = e.frame;
        }
        accumulated_ms_[e.category] += static_cast<double>(ns) / 1e6;
        elapsed_tail_ = (elapsed_tail_ + 1) % kElapsedRing;
    }
    while (stamp_tail_ != stamp_head_) {
        StampEntry& e = stamps_[stamp_tail_];
        GLuint64 ns = 0;
        if (!query_result(e.query, &ns)) break;
        // Converts the stamp to host time: with the base pair 5000000000 ns and 1000 ms, a stamp
        // of 5016000000 ns becomes 1016 ms. The subtraction is signed, so a stamp before the base
        // gives an earlier time.
        present_times_.push_back(
            {e.frame, static_cast<double>(static_cast<std::int64_t>(ns) - gpu_base_ns_) / 1e6 +
                          host_base_ms_});
        stamp_tail_ = (stamp_tail_ + 1) % kStampRing;
    }
}

double GlBackend::gpu_ms(int category) {
    // The value of the last completed frame, not of the one being added up; -1 marks an unknown
    // category.
    return category >= 0 && category < 6 ? last_ms_[category] : -1.0;
}

void GlBackend::swap_times(double* start, double* end) {
    if (start) *start = swap_start_ms_;
    if (end) *end = swap_end_ms_;
}

bool GlBackend::pop_present_time(int* frame, double* ms) {
    // Hands out the oldest entry and removes it; a null pointer drops that part of it.
    if (present_times_.empty()) return false;
    if (frame) *frame = present_times_.front().frame;
    if (ms) *ms = present_times_.front().ms;
    present_times_.pop_front();
    return true;
}

bool GlBackend::pop_gpu_frame(int* frame, double ms[6]) {
    if (gpu_frames_.empty()) return false;
    if (frame) *frame = gpu_frames_.front().frame;
    if (ms) std::copy(gpu_frames_.front().ms, gpu_frames_.front().ms + 6, ms);
    gpu_frames_.pop_front();
    return true;
}

bool GlBackend::readback(std::vector<std::uint32_t>& pixels, int* width, int* height) {
    ScopedPhase phase("readback", 0, 0);
    const int w = page_width(), h = page_height();
    if (width) *width = w;
    if (height) *height = h;
    pixels.resize(std::size_t(w) * h);
    g_gl.glBindTexture(GL_TEXTURE_2D, display_tex_);
    g_gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Returns the whole display texture at page size, in texture row order, including rows the
    // last latch did not write. It makes the CPU wait for the GPU.
    g_gl.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return true;
}

bool GlBackend::read_window(std::vector<std::uint32_t>& pixels, int* width, int* height) {
    // There is a picture only after a present with keep_window_picture set. Unlike in readback,
    // `width` and `height` must not be null.
    if (window_picture_.empty()) return false;
    const int w = window_picture_width_, h = window_picture_height_;
    // A framebuffer's row 0 is the window's bottom row.
    pixels.resize(window_picture_.size());
    for (int y = 0; y < h; ++y) {
        std::copy_n(window_picture_.data() + std::size_t(h - 1 - y) * w, w,
                    pixels.data() + std::size_t(y) * w);
    }
    *width = w;
    *height = h;
    return true;
}
