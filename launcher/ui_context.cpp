/*
 * Owns one ImGui context and the host that renders it, and can read the drawn pixels back. A frame
 * runs through begin_frame, end_frame and draw, optionally followed by read_rgba. begin_frame
 * makes this context current and end_frame relies on that. A window without a native handle is
 * drawn into an off-screen target, which draw sizes and read_rgba binds again.
 */
#include "launcher/gl_calls.h"
#include "launcher/launcher_private.h"

#include <imgui.h>

struct UiContext::Impl {
    ImGuiContext* context = nullptr;
    std::unique_ptr<platform::ImGuiHost> host;
    launcher_gl::Target target;  // the null window's frame buffer
};

std::unique_ptr<UiContext> UiContext::create(platform::Window* window, float scale,
                                             const char* glsl_version, std::string* error) {
    IMGUI_CHECKVERSION();
    std::unique_ptr<UiContext> ui(new UiContext);
    ui->impl_ = std::make_unique<Impl>();
    ui->window_ = window;
    // Kept so that a failed create can restore the caller's context; on success the new one stays
    // current.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ui->impl_->context = ImGui::CreateContext();
    ImGui::SetCurrentContext(ui->impl_->context);
    launcher_detail::load_ui_font(scale);
    launcher_detail::apply_ui_style();
    ImGui::GetStyle().ScaleAllSizes(scale);
    ui->impl_->host = platform::ImGuiHost::create(window, glsl_version, error);
    if (!ui->impl_->host) {
        ImGui::DestroyContext(ui->impl_->context);
        // A null context makes the destructor return early, so it is not destroyed twice when ui
        // goes out of scope.
        ui->impl_->context = nullptr;
        ImGui::SetCurrentContext(previous);
        return nullptr;
    }
    return ui;
}

UiContext::~UiContext() {
    if (!impl_ || !impl_->context) return;
    ImGui::SetCurrentContext(impl_->context);
    // The host must go first, while its context still exists and is current.
    impl_->host.reset();
    ImGui::DestroyContext(impl_->context);
}

void UiContext::begin_frame(LauncherUi* ui, bool* leave) {
    ImGui::SetCurrentContext(impl_->context);
    impl_->host->new_frame();
    // Menu keys are handled before ImGui::NewFrame starts the frame; without a ui, leave receives
    // false.
    const bool left = ui ? ui->menu_keys() : false;
    if (leave) *leave = left;
    ImGui::NewFrame();
}

void UiContext::end_frame() {
    ImGui::Render();
}

void UiContext::draw(bool clear, bool into_bound) {
    using namespace launcher_gl;
    ImGui::SetCurrentContext(impl_->context);
    int w = 0, h = 0;
    window_->client_size(&w, &h);
    w = std::max(w, 1);
    h = std::max(h, 1);
    const Calls& c = calls();
    // The caller's frame buffer keeps its viewport and contents, so clear has no effect here.
    if (into_bound) {
        impl_->host->render();
        return;
    }
    if (!window_->native_handle()) {
        if (!impl_->target.resize(w, h)) return;
        impl_->target.bind();
    }
    if (c.Viewport) c.Viewport(0, 0, w, h);
    if (clear && c.ClearColor && c.Clear) {
        c.ClearColor(0.09f, 0.10f, 0.12f, 1.0f);
        c.Clear(COLOR_BUFFER_BIT);
    }
    impl_->host->render();
}

bool UiContext::read_rgba(std::vector<std::uint8_t>* rgba, int* width, int* height) {
    int w = 0, h = 0;
    window_->client_size(&w, &h);
    if (w <= 0 || h <= 0) return false;
    if (!window_->native_handle()) impl_->target.bind();
    rgba->assign(std::size_t(w) * std::size_t(h) * 4, 0);
    *width = w;
    *height = h;
    return launcher_gl::read_rgba(w, h, rgba->data());
}

void UiContext::set_scripted_input(const platform::ScriptedUiInput& input) {
    impl_->host->set_scripted_input(input);
}
