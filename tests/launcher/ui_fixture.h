#pragma once
// A launcher frame on the null window and EGL (no display): scripted pointer and keys, the
// frame's item log to find widgets, and the picture read back.

#include "board/video/board_video.h"
#include "launcher/launcher.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/input/fake_input_backend.h"

#include <imgui.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace launcher_test {

/// A null window's description of that client size.
inline platform::WindowDesc window_desc(int width, int height) {
    platform::WindowDesc desc;
    desc.width = width;
    desc.height = height;
    return desc;
}

/// The test's own seconds clock for captures.
struct ManualSeconds {
    double t = 0;
};

class UiFixture {
public:
    UiFixture(platform::GlContext::Profile profile = platform::GlContext::Profile::Default,
              const char* glsl = "#version 130")
        : devices(make_backend()), controls(&settings, &devices), window(window_desc(1120, 760)) {
        platform::use_null_windows(true);
        platform::set_program_folder(dir.path());
        ini = dir / "velto.ini";
        devices.init(settings.controls.ignore_devices, false);
        platform::GlContext::Failure failure;
        std::string error;
        // The video back end's core context is made without a window, as the back end does.
        gl = platform::GlContext::create(
            profile == platform::GlContext::Profile::Core45 ? nullptr : &window, profile, &failure,
            &error);
        if (gl) context = UiContext::create(&window, 1.0f, glsl, &error);
        this->error = error;
        ui = std::make_unique<LauncherUi>(&settings, ini, &devices, &controls);
        ui->window = &window;
        ui->now = [this] { return clock.t; };
    }

    bool ready() const { return context != nullptr; }

    /// One frame inside a root window as the launcher window draws it.
    void frame(const platform::ScriptedUiInput& input = {}) {
        context->set_scripted_input(input);
        CabinetInputs scratch;
        controls.map_inputs(&scratch, true);
        context->begin_frame(ui.get(), &left);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        ui->frame(1.0f, 0, 0, 0, &window);
        ImGui::End();
        context->end_frame();
        context->draw(true);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame(hover);
    }

    const LoggedItem* find(const std::string& label) const {
        for (const LoggedItem& item : ui->items)
            if (item.label == label) return &item;
        return nullptr;
    }

    /// Presses the widget with the pointer: down one frame, up the next (no input queue in 1.86).
    bool click(const std::string& label) {
        const LoggedItem* item = find(label);
        if (!item) return false;
        hover = {};
        hover.mouse_x = (item->x0 + item->x1) / 2;
        hover.mouse_y = (item->y0 + item->y1) / 2;
        frame(hover);
        platform::ScriptedUiInput down = hover;
        down.mouse_down[0] = true;
        frame(down);
        frame(hover);
        return true;
    }

    /// Writes what the window shows into the build folder.
    bool shot(const std::string& name) {
        std::vector<std::uint8_t> rgba;
        int w = 0, h = 0;
        if (!context->read_rgba(&rgba, &w, &h)) return false;
        const char* out = std::getenv("ZARN_TEST_OUT");
        const std::string path = std::string(out ? out : ".") + "/" + name + ".png";
        return write_png(path, w, h, rgba.data());
    }

    kit::TempDir dir;
    std::string ini;
    Settings settings;
    kit::FakeInputBackend* keys = nullptr;
    InputDevices devices;
    Controls controls;
    platform::NullWindow window;
    std::unique_ptr<platform::GlContext> gl;
    std::unique_ptr<UiContext> context;
    std::unique_ptr<LauncherUi> ui;
    ManualSeconds clock;
    platform::ScriptedUiInput hover;
    bool left = false;
    std::string error;

private:
    std::unique_ptr<platform::InputBackend> make_backend() {
        auto backend = std::make_unique<kit::FakeInputBackend>();
        keys = backend.get();
        return backend;
    }
};

}  // namespace launcher_test
