// The launcher window (before a game), the popup over a paused game, and the pause overlay.

#include "board/video/board_video.h"
#include "launcher/launcher_logic.h"
#include "launcher/launcher_private.h"
#include "net/waiting_room.h"
#include "resources/resources.h"

#include <algorithm>
#include <cstdlib>

using namespace launcher_detail;

namespace {

/// Decodes an icon resource for a window description.
void set_icon(platform::WindowDesc& desc, const char* name) {
    // A resource that is missing or does not decode leaves the icon fields untouched, so the
    // window is still described, just without this icon.
    const auto data = find_resource(name);
    if (data.empty()) return;
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    if (decode_png(data.data(), data.size(), &w, &h, &rgba, nullptr)) {
        desc.icon_rgba = std::move(rgba);
        desc.icon_width = w;
        desc.icon_height = h;
    }
}

// Owns one texture id, with 0 meaning none. Releasing sets the id back to 0, so a second release
// or the destructor after it no longer refers to the deleted texture.
struct Texture {
    std::uint32_t id = 0;
    int width = 0, height = 0;
    ~Texture() { release(); }
    void release() {
        delete_texture(id);
        id = 0;
    }
    void load(const char* name) {
        // Does nothing once a texture is held, so several calls in a row act as a list of
        // fallbacks in which the first name that loads wins.
        if (!id) id = load_png_texture(name, &width, &height);
    }
};

/// The viewport-covering crop of a picture: its (u0, v0, u1, v1).
ImVec4 cover_uv(float view_aspect, float picture_aspect) {
    // A view wider than the picture keeps the full width and loses equal strips at top and bottom.
    // For a 16:9 view and a 4:3 picture, t = (1 - 1.333 / 1.778) / 2 = 0.125, so v runs from 0.125
    // to 0.875.
    if (view_aspect > picture_aspect) {
        const float t = (1 - picture_aspect / view_aspect) / 2;
        return ImVec4(0, t, 1, 1 - t);
    }
    // A narrower view keeps the full height and cuts the sides instead: view 1.0 and picture 2.0
    // give t = 0.25, so u runs from 0.25 to 0.75.
    const float t = (1 - view_aspect / picture_aspect) / 2;
    return ImVec4(t, 0, 1 - t, 1);
}

constexpr ImGuiWindowFlags kRootFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;

/// The launcher window before a game (`popup` false) or the popup over a paused game: its
/// window, GL context and user interface, and the pictures it draws behind the pages.
class LauncherWindow {
public:
    LauncherWindow(bool popup, platform::Window* parent, Settings& settings)
        : popup_(popup), parent_(parent), settings_(settings) {
        const float dpi = platform::display_dpi(parent);
        // The pages are laid out for 96 DPI: 144 gives a scale of 1.5, and a DPI of zero or less
        // counts as 96.
        scale_ = (dpi > 0 ? dpi : 96.0f) / 96.0f;
    }

    /// The window, its context and the user interface; false with the user's text.
    bool open(std::string* text) {
        platform::WindowDesc desc = describe();
        std::string error;
        window_ = platform::create_window(desc, &error);
        if (!window_) {
            *text = "The launcher window could not be opened: " + error + ".";
            return false;
        }
        // The popup is put explicitly on the rectangle that describe() took from the paused game's
        // window, before it is first shown.
        if (popup_) window_->place(false, desc.x, desc.y, desc.width, desc.height);
        window_->show();
        window_->raise();
        platform::GlContext::Failure failure;
        // The user interface needs the GL context, so it is only tried when this succeeds. Both
        // steps write to the same error string, so the one check below reports whichever failed.
        gl_ = platform::GlContext::create(window_.get(), platform::GlContext::Profile::Default,
                                          &failure, &error);
        ui_context_ =
            gl_ ? UiContext::create(window_.get(), scale_, "#version 130", &error) : nullptr;
        if (!ui_context_) {
            *text = "The launcher could not draw: " + error + ".";
            return false;
        }
        return true;
    }

    /// The game's logo and the paused picture over a game, the launcher's own pictures before.
    void load_pictures(const Picture& picture) {
        if (popup_) {
            // The clamp keeps the game index within the three game logos; a result of -1 would
            // otherwise select the launcher's own logo, as in the other branch.
            logo_.load(logo_resource(std::clamp(game_of_version(settings_.version), 0, 2)));
            // The buffer must hold four bytes per pixel, so 640 x 480 needs 1,228,800. The sizes
            // are widened before multiplying so that large pictures cannot overflow an int. A
            // picture that fails the test is skipped and the popup shows only the dimming.
            if (picture.width > 0 && picture.height > 0 &&
                picture.rgba.size() >=
                    std::size_t(picture.width) * std::size_t(picture.height) * 4) {
                paused_.id = texture_from_rgba(picture.rgba.data(), picture.width, picture.height);
                paused_.width = picture.width;
                paused_.height = picture.height;
            }
        } else {
            logo_.load(logo_resource(-1));
            // The second name is used only if the first did not load.
            background_.load("LAUNCHER_BACKGROUND");
            background_.load("BACKGROUND");
        }
    }

    /// The window's messages: a close leaves, Tab moves between the page list and the page.
    void take_messages(LauncherUi& ui) {
        platform::WindowMessage m;
        // Empties the queue on every frame. A close only sets a flag, so the current frame is
        // still finished before the loop in launcher_window ends.
        while (window_->poll_message(&m)) {
            if (m.message == platform::WM_CLOSE) ui.quit = true;
            if ((m.message == platform::WM_KEYDOWN) && m.wparam == std::uintptr_t(platform::VK_TAB))
                ui.tab_pressed = true;
        }
    }

    /// One frame of the pages over the window's picture, drawn into the window.
    void draw(LauncherUi& ui) {
        ui_context_->begin_frame(&ui, nullptr);
        const ImGuiViewport* view = ImGui::GetMainViewport();
        // The pictures go to ImGui's background draw list, which lies behind every window, so the
        // pages stay on top.
        if (!popup_) draw_background(*view);
        ImGui::SetNextWindowPos(view->Pos);
        ImGui::SetNextWindowSize(view->Size);
        ImGui::Begin("##root", nullptr, kRootFlags);
        if (popup_) {
            draw_paused_picture(*view);
            const float w = view->Size.x, h = view->Size.y;
            // The panel has the launcher's usual size but never exceeds the window. At scale 1 in
            // a 1920 x 1080 window it is 1120 x 760, placed at (400, 160).
            const ImVec2 size(std::min(1120 * scale_, w), std::min(760 * scale_, h));
            ImGui::SetNextWindowPos(
                ImVec2(view->Pos.x + (w - size.x) / 2, view->Pos.y + (h - size.y) / 2));
            ImGui::SetNextWindowSize(size);
            ImGui::Begin("##pause_panel", nullptr, kRootFlags);
            ui.frame(scale_, logo_.id, logo_.width, logo_.height, window_.get());
            ImGui::End();
        } else {
            ui.frame(scale_, logo_.id, logo_.width, logo_.height, window_.get());
        }
        ImGui::End();
        ui_context_->end_frame();
        ui_context_->draw(true);
    }

    /// A scripted pause (--pause-do): the popup's picture written at frame 20 and its answer
    /// given at frame 120; 0 until then.
    int scripted_pause(const std::string& pause_do, const std::string& pause_shot) {
        // Called once per loop pass between draw() and swap(), so the counter counts drawn frames
        // and the picture read back is the frame just drawn. Without a script it returns 0 and the
        // user decides.
        if (!popup_ || pause_do.empty()) return 0;
        ++frames_;
        if (frames_ == 20 && !pause_shot.empty()) {
            std::vector<std::uint8_t> rgba;
            int sw = 0, sh = 0;
            if (ui_context_->read_rgba(&rgba, &sw, &sh))
                write_png(pause_shot, sw, sh, rgba.data(), nullptr);
        }
        // Gives 2 for "attract", 3 for "exit" and 1 for any other script text; a nonzero value
        // ends the loop in launcher_window.
        if (frames_ == 120) return pause_do == "attract" ? 2 : pause_do == "exit" ? 3 : 1;
        return 0;
    }

    void swap() { gl_->swap(); }

    /// The textures and the user interface go before their context.
    void close() {
        // Must run while the GL context still exists. The ids are 0 afterwards, so the Texture
        // destructors that run later have nothing left to delete.
        logo_.release();
        background_.release();
        paused_.release();
        ui_context_.reset();
        gl_.reset();
    }

    float scale() const { return scale_; }
    platform::Window* window() const { return window_.get(); }

private:
    platform::WindowDesc describe() const {
        platform::WindowDesc desc;
        desc.kind = platform::WindowKind::OpenGl;
        desc.width = int(1120 * scale_);
        desc.height = int(760 * scale_);
        desc.title = popup_ ? "Zarn Vireva - Paused" : "Zarn Launcher";
        set_icon(desc, "ICON1");
        if (popup_ && parent_) {
            // Laid over the paused game's client area.
            int parent_w = 0, parent_h = 0;
            parent_->client_position(&desc.x, &desc.y);
            parent_->client_size(&parent_w, &parent_h);
            // A parent without a client area, such as a minimised one, would give a size of zero;
            // the popup stays at least one pixel each way.
            desc.width = std::max(parent_w, 1);
            desc.height = std::max(parent_h, 1);
        }
        return desc;
    }

    void draw_background(const ImGuiViewport& view) {
        if (!background_.id || background_.height <= 0) return;
        const float w = view.Size.x, h = view.Size.y;
        const ImVec4 uv = cover_uv(w / h, float(background_.width) / float(background_.height));
        ImGui::GetBackgroundDrawList()->AddImage(ImTextureID(std::uintptr_t(background_.id)),
                                                 view.Pos, ImVec2(view.Pos.x + w, view.Pos.y + h),
                                                 ImVec2(uv.x, uv.y), ImVec2(uv.z, uv.w));
    }

    /// The paused game's picture, fitted and dimmed.
    void draw_paused_picture(const ImGuiViewport& view) {
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        const float w = view.Size.x, h = view.Size.y;
        // Fits the whole picture inside the view without cropping, unlike cover_uv. A 4:3 picture
        // in a 1920 x 1080 view becomes 1440 x 1080 and starts at x = 240.
        if (paused_.id) {
            const float p = float(paused_.width) / float(paused_.height);
            const float pw = std::min(p * h, w), ph = std::min(w / p, h);
            const ImVec2 a(view.Pos.x + (w - pw) / 2, view.Pos.y + (h - ph) / 2);
            back->AddImage(ImTextureID(std::uintptr_t(paused_.id)), a, ImVec2(a.x + pw, a.y + ph));
        }
        // Drawn after the picture so that it darkens it, and drawn even when there is no picture.
        // Alpha 150 of 255 is about 59 percent.
        back->AddRectFilled(view.Pos, ImVec2(view.Pos.x + w, view.Pos.y + h),
                            IM_COL32(6, 8, 12, 150));
    }

    bool popup_;
    // Borrowed from the caller, and null for the window before a game.
    platform::Window* parent_;
    Settings& settings_;
    float scale_ = 1.0f;
    // Members are destroyed in reverse order, so the textures and the user interface go before the
    // GL context, and the window goes last.
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::GlContext> gl_;
    std::unique_ptr<UiContext> ui_context_;
    Texture logo_, background_, paused_;
    int frames_ = 0;
};

// Runs the window until the user decides. Before a game it returns 0 to play, 1 to leave and -1 if
// the window could not open; over a game it returns 1, 2 or 3, with 1 also standing for a failed
// open.
int launcher_window(bool popup, platform::Window* parent, Settings& settings,
                    const std::string& ini_path, InputDevices& devices, Controls& controls,
                    const Picture& picture, const std::string& pause_do,
                    const std::string& pause_shot, std::string* failure_text) {
    LauncherWindow host(popup, parent, settings);
    std::string text;
    if (!host.open(&text)) {
        if (failure_text)
            *failure_text = text;
        else
            std::fprintf(stderr, "%s\n", text.c_str());
        return popup ? 1 : -1;
    }
    // Before a game the device list is built afresh from the saved settings. The popup keeps the
    // devices the running game already uses.
    if (!popup) {
        devices.release();
        devices.init(settings.controls.ignore_devices, settings.controls.allow_duplicate_devices);
    }
    host.load_pictures(picture);
    LauncherUi ui(&settings, ini_path, &devices, &controls);
    ui.in_game = popup;
    ui.window = host.window();
    if (popup) ui.page = 1;
    // The default page is set first and handed over as the fallback for the environment variable.
    ui.page = launcher::start_page(std::getenv("VELTO_PAGE"), ui.page);
    CabinetInputs scratch;
    int outcome = 0;
    while (!ui.quit && !ui.play && ui.result == 0 && outcome == 0) {
        host.take_messages(ui);
        // Called so that the pages can show live steering, pedals and key presses from controls;
        // the mapped inputs themselves go into scratch and are never read.
        controls.map_inputs(&scratch, host.window()->has_focus());
        host.draw(ui);
        outcome = host.scripted_pause(pause_do, pause_shot);
        host.swap();
        // Limits the loop to at most 125 passes a second, even where swapping does not wait for
        // the display.
        platform::sleep_ms(8);
    }
    if (!popup) {
        ui.write_game_settings();
    } else {
        settings.video.renderer = ui.renderer_choice;
    }
    // Starting a game saves even when no page has marked a change.
    if (ui.unsaved || ui.play) settings.save(ini_path);
    host.close();
    if (!popup) return ui.play ? 0 : 1;
    // A scripted answer takes precedence over the pages' own. Everything except 2 and 3 becomes 1,
    // so closing the window, which leaves the result at 0, also returns 1.
    const int result = outcome ? outcome : ui.result;
    return result == 2 || result == 3 ? result : 1;
}

}  // namespace

int run_launcher(Settings& settings, const std::string& ini_path, InputDevices& devices,
                 Controls& controls, std::string* error) {
    const int result = launcher_window(false, nullptr, settings, ini_path, devices, controls,
                                       Picture{}, {}, {}, error);
    // Closed on every way out, including a window that failed to open and a game about to start.
    launcher_room().close(false);
    return result;
}

int run_pause_launcher(platform::Window* window, Settings& settings, const std::string& ini_path,
                       InputDevices& devices, Controls& controls, const Picture& picture,
                       const std::string& pause_do, const std::string& pause_shot) {
    return launcher_window(true, window, settings, ini_path, devices, controls, picture, pause_do,
                           pause_shot, nullptr);
}

bool choose_folder(platform::Window* owner, std::string* path, const std::string& title,
                   const std::atomic<bool>* cancel) {
    return platform::choose_folder(owner, path, title, cancel);
}

// ---------------------------------------------------------------------------------------------
// The pause overlay

struct PauseOverlay::Backends {
    std::unique_ptr<UiContext> context;
};

PauseOverlay::PauseOverlay() = default;

PauseOverlay::~PauseOverlay() {
    shutdown();
}

// Can be called again: once ui exists it returns true at once. The ui pointer is set only on
// success and serves the other methods as the sign that the overlay is ready, so a failure leaves
// them doing nothing. No GL context is created here, so the caller's must be current.
bool PauseOverlay::init(platform::Window* window, Settings& settings, const std::string& ini_path,
                        InputDevices& devices, Controls& controls, std::string* error) {
    if (ui) return true;
    float dpi = platform::display_dpi(window);
    if (dpi < 48) dpi = 96;
    std::string reason;
    auto backends = std::make_unique<Backends>();
    backends->context = UiContext::create(window, dpi / 96.0f, "#version 330 core", &reason);
    if (!backends->context) {
        if (error) *error = reason;
        return false;
    }
    ui = std::make_unique<LauncherUi>(&settings, ini_path, &devices, &controls);
    ui->window = window;
    ui->scale = dpi / 96.0f;
    int w = 0, h = 0;
    ui->logo_texture = load_png_texture(
        logo_resource(std::clamp(game_of_version(settings.version), 0, 2)), &w, &h);
    ui->logo_width = w;
    ui->logo_height = h;
    ui->in_game = true;
    ui->page = 1;
    backends_ = std::move(backends);
    return true;
}

void PauseOverlay::open_overlay() {
    if (!ui) return;
    open = true;
    // Clears the answer and status text of an earlier visit, so that neither shows up in the new
    // one.
    ui->result = 0;
    ui->status.clear();
    ui->focus_request = 1;
    ui->back_held = true;
}

// Builds one frame and returns 0 while the menu stays up, or the user's answer from 1 to 3. It
// does not close the overlay; `open` stays set until close() is called. The frame reaches the
// screen through render().
int PauseOverlay::draw() {
    if (!ui || !open) return 0;
    bool leave = false;
    backends_->context->begin_frame(ui.get(), &leave);
    // Set before the pages run, so a choice made on a page in the same frame replaces it.
    if (leave) ui->result = 1;
    const ImGuiViewport* view = ImGui::GetMainViewport();
    ImGui::GetBackgroundDrawList()->AddRectFilled(
        view->Pos, ImVec2(view->Pos.x + view->Size.x, view->Pos.y + view->Size.y),
        IM_COL32(6, 8, 12, 150));
    const ImVec2 size(std::min(1240 * ui->scale, view->Size.x),
                      std::min(840 * ui->scale, view->Size.y));
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + (view->Size.x - size.x) / 2,
                                   view->Pos.y + (view->Size.y - size.y) / 2));
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("##game_menu", nullptr, kRootFlags);
    ui->frame(ui->scale, ui->logo_texture, ui->logo_width, ui->logo_height, ui->window);
    ImGui::End();
    backends_->context->end_frame();
    const int result = ui->result;
    // Cleared after reading, so each answer is reported once.
    ui->result = 0;
    return result >= 1 && result <= 3 ? result : 0;
}

bool PauseOverlay::capturing() const {
    return ui && ui->capture_kind != 0;
}

void PauseOverlay::close() {
    // A second call does nothing, so the settings are written at most once per visit.
    if (!ui || !open) return;
    open = false;
    // Drops a binding that was still waiting for input, so the bind modal does not reappear at the
    // next opening.
    ui->capture_kind = 0;
    ui->capture_action.clear();
    ui->settings->video.renderer = ui->renderer_choice;
    if (ui->unsaved) {
        ui->settings->save(ui->ini_path);
        ui->unsaved = false;
    }
}

// Returns true when the message is used up. Tab is kept from the game in all three key messages,
// but only the key-down moves the focus, so one press counts once. The comparison also works for
// WM_CHAR because the tab character and VK_TAB are both 9.
bool PauseOverlay::on_message(const platform::WindowMessage& message) {
    if (!ui || !open) return false;
    const bool key = message.message == platform::WM_KEYDOWN ||
                     message.message == platform::WM_KEYUP || message.message == platform::WM_CHAR;
    if (key && message.wparam == std::uintptr_t(platform::VK_TAB)) {
        if (message.message == platform::WM_KEYDOWN) ui->tab_pressed = true;
        return true;
    }
    // Dear ImGui saw the event already (the window's event tap); everything else reaches the
    // game window's own handling.
    return false;
}

void PauseOverlay::render() {
    if (ui && open && backends_) backends_->context->draw(false, true);
}

void PauseOverlay::shutdown() {
    // The texture goes first, while the GL context is still in use. With ui reset, a repeated
    // call, such as the destructor's after an explicit shutdown, finds nothing to free.
    if (ui) delete_texture(ui->logo_texture);
    backends_.reset();
    ui.reset();
    open = false;
}
