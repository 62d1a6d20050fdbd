// Dear ImGui's back ends on the platform windows, the display DPI, and the folder dialog.

#include "platform/imgui_host.h"

#include "platform/linux/helper_private.h"
#include "platform/linux/sdl_event_tap_private.h"
#include "platform/process.h"
#include "platform/window.h"

#include <SDL.h>
#include <imgui.h>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Runs Dear ImGui on a real SDL window. Its events come through a tap registered under the
// window's id, so the host never polls SDL itself. Both back ends are already started by
// ImGuiHost::create when this object is made; its destructor stops them.
class SdlImGuiHost final : public ImGuiHost {
public:
    explicit SdlImGuiHost(SDL_Window* window) : id_(SDL_GetWindowID(window)) {
        detail::set_sdl_event_tap(id_, [](const SDL_Event& e) { ImGui_ImplSDL2_ProcessEvent(&e); });
    }
    ~SdlImGuiHost() override {
        // The tap is removed first, so no event can reach the SDL2 back end once it is shut down.
        detail::set_sdl_event_tap(id_, {});
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
    }
    void new_frame() override {
        ImGuiIO& io = ImGui::GetIO();
        const ImGuiConfigFlags flags = io.ConfigFlags;
        // With this flag off, the SDL2 back end does not read a controller of its own during its
        // new frame. The caller's flags are put back straight after.
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        io.ConfigFlags = flags;
        // Dear ImGui takes gamepad navigation only when both the config flag and this back-end
        // flag are set, so it is set again each frame whatever the back end found.
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    }
    void render() override { ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData()); }
    void set_scripted_input(const ScriptedUiInput&) override {}

private:
    Uint32 id_;
};

/// The null window: display size from the window, a fixed 60 Hz step, and the window's
/// scripted input.
class ScriptedImGuiHost final : public ImGuiHost {
public:
    // input_ refers to the window's own ui_input, so set_scripted_input writes into the window and
    // changes made there show up here. The window must outlive the host.
    explicit ScriptedImGuiHost(NullWindow* window) : window_(window), input_(window->ui_input) {
        ImGuiIO& io = ImGui::GetIO();
        io.BackendPlatformName = "zarn_null_window";
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        // Dear ImGui 1.86 checks that the key map is filled: slot k is key k.
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    }
    ~ScriptedImGuiHost() override {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::GetIO().BackendPlatformName = nullptr;
    }
    void new_frame() override {
        ImGui_ImplOpenGL3_NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        int w = 0, h = 0;
        window_->client_size(&w, &h);
        // Keeps the display size positive: a client area of 0 by 0 is given as 1 by 1.
        io.DisplaySize = ImVec2(float(w > 0 ? w : 1), float(h > 0 ? h : 1));
        io.DisplayFramebufferScale = ImVec2(1, 1);
        // Interface time advances by frames, not by the clock, so the same script gives the same
        // timing on each run.
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = ImVec2(input_.mouse_x, input_.mouse_y);
        for (int b = 0; b < 3; ++b) io.MouseDown[b] = input_.mouse_down[b];
        io.MouseWheel = input_.wheel;
        // Key states are rebuilt every frame: a key that has left keys_down counts as released,
        // and numbers outside the array are skipped.
        for (bool& down : io.KeysDown) down = false;
        for (int k : input_.keys_down)
            if (k >= 0 && k < int(IM_ARRAYSIZE(io.KeysDown))) io.KeysDown[k] = true;
        if (!input_.text.empty()) io.AddInputCharactersUTF8(input_.text.c_str());
        // Text and wheel movement count for one frame and are then used up. Mouse position,
        // buttons and held keys stay until the script changes them.
        input_.text.clear();
        input_.wheel = 0;
        for (float& v : io.NavInputs) v = 0;
    }
    void render() override { ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData()); }
    void set_scripted_input(const ScriptedUiInput& input) override { input_ = input; }

private:
    NullWindow* window_;
    ScriptedUiInput& input_;
};

}  // namespace

// A native handle selects the SDL host; without one the window must be the null window. The back
// ends are started here and stopped by the host's destructor, so a failure midway has to undo its
// own part.
std::unique_ptr<ImGuiHost> ImGuiHost::create(Window* window, const char* glsl_version,
                                             std::string* error) {
    if (!window || !ImGui::GetCurrentContext()) {
        if (error) *error = "no window or no Dear ImGui context";
        return nullptr;
    }
    auto* sdl = static_cast<SDL_Window*>(window->native_handle());
    if (sdl) {
        // Dear ImGui's OpenGL3 back end reads the version of the current context and fails
        // badly without one: say why instead.
        if (!SDL_GL_GetCurrentContext() || SDL_GL_GetCurrentWindow() != sdl) {
            if (error) *error = "the window's OpenGL context is not current";
            return nullptr;
        }
        using GetString = const unsigned char* (*)(unsigned);
        auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
        constexpr unsigned kGlVersion = 0x1F02;
        if (!get_string || !get_string(kGlVersion)) {
            if (error) *error = "the window's OpenGL context gives no version";
            return nullptr;
        }
        if (!ImGui_ImplSDL2_InitForOpenGL(sdl, SDL_GL_GetCurrentContext())) {
            if (error) *error = "Dear ImGui's SDL2 back end did not start";
            return nullptr;
        }
        if (!ImGui_ImplOpenGL3_Init(glsl_version)) {
            // No host exists yet whose destructor would stop the SDL2 back end, so it is stopped
            // here.
            ImGui_ImplSDL2_Shutdown();
            if (error) *error = "Dear ImGui's OpenGL3 back end did not start";
            return nullptr;
        }
        return std::make_unique<SdlImGuiHost>(sdl);
    }
    auto* null_window = dynamic_cast<NullWindow*>(window);
    if (!null_window) {
        if (error) *error = "Dear ImGui needs an SDL2 window or the null window";
        return nullptr;
    }
    if (!ImGui_ImplOpenGL3_Init(glsl_version)) {
        if (error) *error = "Dear ImGui's OpenGL3 back end did not start";
        return nullptr;
    }
    return std::make_unique<ScriptedImGuiHost>(null_window);
}

// Gives the horizontal DPI of the display the window is on, or 96 where there is no SDL window or
// SDL knows no positive value.
float display_dpi(const Window* window) {
    if (!window || !window->native_handle()) return 96.0f;
    const int display =
        SDL_GetWindowDisplayIndex(static_cast<SDL_Window*>(window->native_handle()));
    float dpi = 0;
    if (display < 0 || SDL_GetDisplayDPI(display, nullptr, &dpi, nullptr) != 0 || dpi <= 0)
        return 96.0f;
    return dpi;
}

bool folder_dialog_available() {
    return !detail::find_on_path("zenity").empty();
}

namespace {
// Turns a cancel flag into the "keep going" test run_helper takes; no flag gives an empty
// function. The lambda holds the pointer, so the flag must outlive the run.
std::function<bool()> until(const std::atomic<bool>* cancel) {
    if (!cancel) return {};
    return [cancel] { return !cancel->load(); };
}
}  // namespace

// *path is both the start folder and the result, and changes only on success.
bool choose_folder(const Window* /*owner*/, std::string* path, const std::string& title,
                   const std::atomic<bool>* cancel) {
    const std::string zenity = detail::find_on_path("zenity");
    if (zenity.empty()) return false;
    std::string start = *path;
    // The closing slash makes zenity open the folder itself: "/home/a" would select "a" inside
    // "/home", "/home/a/" opens it. An empty path starts at "/".
    if (start.empty() || start.back() != '/') start += '/';
    std::string output;
    if (detail::run_helper(
            {zenity, "--file-selection", "--directory", "--title=" + title, "--filename=" + start},
            &output, until(cancel)) != 0)
        return false;
    // The chosen folder is the last line that names one (the toolkit may warn on the same log
    // before it).
    std::istringstream lines(output);
    std::string line, chosen;
    while (std::getline(lines, line)) {
        struct stat st;
        // stat follows links, so a link to a folder counts. A warning line names no folder and is
        // passed over.
        if (!line.empty() && stat(line.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chosen = line;
    }
    if (chosen.empty()) return false;
    *path = chosen;
    return true;
}

// True means the opener was found and exited with 0; its output is dropped.
bool open_folder(const std::string& path, const std::atomic<bool>* cancel) {
    const std::string opener = detail::find_on_path("xdg-open");
    std::string output;
    return !opener.empty() && detail::run_helper({opener, path}, &output, until(cancel)) == 0;
}

}  // namespace platform
