// LauncherUi: its state, the frame with the left column, navigation, the shared widgets, and
// the actions of the left column (Play, SAVE) and of the capture and game-settings calls.

#include "launcher/launcher_logic.h"
#include "launcher/launcher_private.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace launcher;
using namespace launcher_detail;

// Draws the launcher one frame at a time and carries out what is pressed in it. frame() polls the
// background folder jobs, draws the left column and then the chosen page, and leaves focus and
// busy flags behind for menu_keys(). Changes go straight into the shared settings and raise
// unsaved, while status holds the message for the column. Play runs through play_game() to
// start_game(), with a folder dialog between them when the ROM set is missing. A binding is opened
// by begin_capture() and advanced by capture_step() until it is stored, cancelled or out of time.
// The settings pointer must not be null, but devices and controls may be.
LauncherUi::LauncherUi(Settings* settings_in, const std::string& ini_path_in,
                       InputDevices* devices_in, Controls* controls_in)
    : settings(settings_in), ini_path(ini_path_in), devices(devices_in), controls(controls_in) {
    // Starts equal to the stored renderer, so a save over a game writes the same renderer back
    // unless another one was chosen.
    renderer_choice = settings->video.renderer;
    // The selection is kept in two flags, and game 0 is the case where both are false, as after
    // select_game(0).
    game_krayle = game_of_version(settings->version) == 2;
    game_tundel = game_of_version(settings->version) == kSecondGame;
    // A list longer than the edit buffer is cut to fit and stays terminated.
    std::snprintf(ignore_edit, sizeof ignore_edit, "%s", settings->controls.ignore_devices.c_str());
    // Seconds with the fraction kept: 1500 ms gives 1.5. The capture timing reads the clock
    // through this member, so replacing it changes that timing too.
    now = [] { return platform::clock_ms() / 1000.0; };
    // No owner window: the dialog runs on a thread of its own, and zenity takes none.
    choose_folder = [](std::string* path, const std::string& title,
                       const std::atomic<bool>& cancel) {
        return ::choose_folder(nullptr, path, title, &cancel);
    };
    // Comes after the settings pointer and the game flags are set, because it binds the page to
    // the selected game's fields.
    bind_game_page();
}

namespace {
// One list serves all LauncherUi objects and outlives them; the last one to finish a frame
// determines its content.
std::vector<LoggedItem>& frame_items() {
    static std::vector<LoggedItem> items;
    return items;
}
}  // namespace

// The reference is to the shared list, which the next frame() overwrites, so copy what must be
// kept. It is empty before the first frame.
const std::vector<LoggedItem>& last_frame_items() {
    return frame_items();
}

// Must directly follow the widget it logs: the rectangle and the disabled flag are those of
// ImGui's last item, so a widget drawn in between would be logged under this label.
void LauncherUi::note(const char* label) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    items.push_back({label, a.x, a.y, b.x, b.y, imgui_compat::ItemDisabled()});
}

// Returns true on the frame a row is picked, even if it is the row already stored, and then marks
// the settings unsaved. The count must be at least 1, since the clamp and the preview both need a
// valid entry.
bool LauncherUi::combo(const char* label, int* value, const char* const* names, int count) {
    bool chosen = false;
    // Clamped for the preview text alone. With 4 names a stored 7 shows names[3], yet the value
    // stays 7 and no row is highlighted until the user picks one.
    const int current = std::clamp(*value, 0, count - 1);
    if (ImGui::BeginCombo(label, names[current])) {
        for (int i = 0; i < count; ++i) {
            if (ImGui::Selectable(names[i], i == *value)) {
                *value = i;
                chosen = true;
            }
            note(names[i]);
        }
        ImGui::EndCombo();
    }
    note(label);
    if (chosen) unsaved = true;
    return chosen;
}

// The 4 in the parameter is not enforced by the language, as the array arrives as a plain pointer;
// the caller must really supply four names.
bool LauncherUi::combo4(const char* label, int* value, const char* const names[4]) {
    return combo(label, value, names, 4);
}
bool LauncherUi::combo5(const char* label, int* value, const char* const names[5]) {
    return combo(label, value, names, 5);
}

// ---------------------------------------------------------------------------------------------
// Navigation

bool LauncherUi::menu_keys() {
    // During a capture the pad's presses belong to the binding, so an empty MenuNav replaces them
    // and the menu does not move.
    const bool capture = capture_kind != 0;
    MenuNav nav = capture || !controls ? MenuNav{} : controls->menu_nav();
    ImGuiIO& io = ImGui::GetIO();
    // While a text field takes input, accept and back are dropped but the directions still pass.
    if (io.WantTextInput) nav.accept = nav.back = false;
    using imgui_compat::AddKeyEvent;
    // Sent on every call, pressed or not: ImGui holds a key down until it is told of the release,
    // so sending only the presses would leave it stuck.
    AddKeyEvent(io, imgui_compat::GamepadDpadUp, nav.up);
    AddKeyEvent(io, imgui_compat::GamepadDpadDown, nav.down);
    AddKeyEvent(io, imgui_compat::GamepadDpadLeft, nav.left);
    AddKeyEvent(io, imgui_compat::GamepadDpadRight, nav.right);
    AddKeyEvent(io, imgui_compat::GamepadFaceDown, nav.accept);
    AddKeyEvent(io, imgui_compat::GamepadFaceRight, nav.back);
    // Having no window counts as being in front. Escape is read from the input devices instead of
    // ImGui, hence the separate focus test.
    const bool in_front = !window || window->has_focus();
    const bool escape = in_front && devices && devices->key_down(platform::VK_ESCAPE);
    // The members are copied into a plain struct and back, so the decision itself needs no
    // LauncherUi. keyboard_busy and page_focused are the values the latest frame() left.
    MenuKeysState state{back_held, tab_pressed, focus_request};
    const bool leave =
        menu_keys_step(state, {nav.back, escape, capture, keyboard_busy, page_focused});
    back_held = state.back_held;
    tab_pressed = state.tab_pressed;
    focus_request = state.focus_request;
    return leave;
}

// ---------------------------------------------------------------------------------------------
// The frame

void LauncherUi::nav_column(float s, std::uint32_t logo, int logo_w, int logo_h) {
    // The group makes the logo and the list one item, so the SameLine in frame() places the page
    // to the right of both.
    ImGui::BeginGroup();
    bool logo_drawn = false;
    // The width test also guards the division. A 500 x 200 logo at scale 1 is drawn 250 x 100.
    if (!in_game && logo && logo_w > 0) {
        ImGui::Image(ImTextureID(std::uintptr_t(logo)),
                     ImVec2(250 * s, 250 * s * float(logo_h) / float(logo_w)));
        logo_drawn = true;
    }
    imgui_compat::BeginChild(
        "nav", ImVec2(250 * s, 0),
        imgui_compat::ChildFlags_Borders | imgui_compat::ChildFlags_NavFlattened);
    // focus_request is 1 for this column, 2 for the page and 0 for no move.
    if (focus_request == 1) {
        ImGui::SetWindowFocus();
        imgui_compat::SetNavCursorVisible(true);
    }
    nav_focused = ImGui::IsWindowFocused();
    if (!logo_drawn) {
        if (in_game && logo && logo_w > 0) {
            // The logo takes 86% of the free width and is centred: with 200 free it is 172 wide
            // and starts 14 further right.
            const float w = ImGui::GetContentRegionAvail().x * 0.86f;
            ImGui::SetCursorPosX((ImGui::GetContentRegionAvail().x - w) / 2 +
                                 ImGui::GetCursorPosX());
            ImGui::Image(ImTextureID(std::uintptr_t(logo)),
                         ImVec2(w, w * float(logo_h) / float(logo_w)));
        } else {
            ImGui::TextDisabled("%s", game_title_text(settings->version));
        }
        ImGui::Separator();
    }
    for (int p = 0; p < kPageCount; ++p) {
        if (!page_listed(p, in_game)) continue;
        // Applies to the next widget submitted, so it has to stand before the Selectable.
        if (focus_request == 1 && p == page) ImGui::SetKeyboardFocusHere();
        if (ImGui::Selectable(kPageLabels[std::size_t(p)], p == page, 0, ImVec2(0, 30 * s))) {
            page = p;
            // A mouse click arrives on the button's release, so a choice without one came from the
            // keyboard or pad, and the focus then moves on into the page.
            if (!ImGui::IsMouseReleased(0)) focus_request = 2;
        }
        note(kPageLabels[std::size_t(p)]);
        // Moving the focus along the list switches pages without accept. It is skipped while a
        // focus move is pending, and while the mouse button is down, so that pressing does not
        // switch before the release.
        if (focus_request == 0 && ImGui::IsItemFocused() && !ImGui::IsMouseDown(0) && p != page)
            page = p;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float h = 36 * s;
    // The factor is the number of buttons drawn below: four over a game, five otherwise (three
    // Play buttons, SAVE, QUIT). It must change with them. At scale 1 and a spacing of 4, five
    // buttons take 200.
    const float block = (h + style.ItemSpacing.y) * (in_game ? 4 : 5);
    const float window_h = ImGui::GetWindowHeight();
    // Two text lines are reserved above the buttons at the bottom. In a short window the cursor
    // position wins, so the text follows the page list instead of covering it.
    ImGui::SetCursorPosY(std::max(
        window_h - block - 2 * ImGui::GetTextLineHeightWithSpacing() - style.WindowPadding.y,
        ImGui::GetCursorPosY()));
    // The unsaved warning takes precedence, so a status message shows only while nothing is
    // unsaved.
    if (unsaved) {
        ImGui::TextColored(kWarnColour, "unsaved changes");
    } else if (!status.empty()) {
        ImGui::PushTextWrapPos(0);
        ImGui::TextDisabled("%s", status.c_str());
        note(status.c_str());
        ImGui::PopTextWrapPos();
    } else {
        ImGui::NewLine();
    }
    // Pinned to the bottom again, whatever the status text took up; a long wrapped message pushes
    // the buttons down instead of being overdrawn.
    ImGui::SetCursorPosY(
        std::max(window_h - block - style.WindowPadding.y, ImGui::GetCursorPosY()));
    const ImVec2 size(-1, h);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.16f, 0.45f, 0.26f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.20f, 0.58f, 0.33f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.24f, 0.70f, 0.40f, 1.0f));
    if (in_game) {
        // The column only records the choice: 1 continues, 2 returns to attract, 3 exits the game.
        if (ImGui::Button("CONTINUE", size)) result = 1;
        note("CONTINUE");
    } else {
        static const char* const kPlay[] = {"Play Brava", "Play Tundel", "Play Krayle"};
        for (int g = 0; g < 3; ++g) {
            if (ImGui::Button(kPlay[g], size)) play_game(g);
            note(kPlay[g]);
        }
    }
    ImGui::PopStyleColor(3);
    if (ImGui::Button("SAVE", size)) save_button();
    note("SAVE");
    if (in_game) {
        if (ImGui::Button("RETURN TO ATTRACT", size)) result = 2;
        note("RETURN TO ATTRACT");
        if (ImGui::Button("EXIT GAME", size)) result = 3;
        note("EXIT GAME");
    } else {
        if (ImGui::Button("QUIT", size)) quit = true;
        note("QUIT");
    }
    ImGui::EndChild();
    ImGui::EndGroup();
}

void LauncherUi::frame(float s, std::uint32_t logo, int logo_w, int logo_h,
                       platform::Window* frame_window) {
    window = frame_window;
    items.clear();
    // Polled before drawing, so whatever a finished job changes is already visible in this frame.
    folder_dialog.poll();
    folder_opener.poll();
    room_step();
    // The folder dialog is modal: the pages stay drawn and the window answers, but nothing
    // else can be pressed until it is answered.
    const bool waiting = folder_dialog.running();
    // The flag was read once before the column is drawn, so a dialog started by a Play button
    // disables the widgets from the next frame on.
    ImGui::BeginDisabled(waiting);
    nav_column(s, logo, logo_w, logo_h);
    ImGui::SameLine();
    imgui_compat::BeginChild(
        "page", ImVec2(0, 0),
        imgui_compat::ChildFlags_Borders | imgui_compat::ChildFlags_NavFlattened);
    // SetWindowFocus acts on the window being built, so this must come after BeginChild. A request
    // made by the column above is served in the same frame.
    if (focus_request == 2) {
        ImGui::SetWindowFocus();
        imgui_compat::SetNavCursorVisible(true);
    }
    page_focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
    if (in_game && page == 1) {
        ImGui::PushStyleColor(ImGuiCol_Text, kWarnColour);
        ImGui::TextWrapped(
            "Renderer, monitor, aspect ratio, draw distance, display sync and textures: from the "
            "next start. The rest applies at once.");
        ImGui::PopStyleColor();
    }
    draw_page();
    ImGui::EndChild();
    ImGui::EndDisabled();
    // Published only after the page is drawn, so readers get a complete frame and not a
    // half-filled list.
    frame_items() = items;
    // A request lasts for one frame; one made while the page itself draws is dropped here.
    focus_request = 0;
    // Taken after all widgets are drawn, for the next menu_keys() call to see an open popup or a
    // widget in use.
    keyboard_busy =
        ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) ||
        ImGui::IsAnyItemActive();
}

// The case numbers follow the order of kPageLabels, so a page added or moved there must change
// here too. An index outside the list draws an empty page.
void LauncherUi::draw_page() {
    switch (page) {
        case 0:
            home_page();
            break;
        case 1:
            video_page();
            break;
        case 2:
            audio_page();
            break;
        case 3:
            controls_page();
            break;
        case 4:
            game_settings_page();
            break;
        case 5:
            dip_page();
            break;
        case 6:
            outputs_page();
            break;
        case 7:
            network_page();
            break;
        case 8:
            about_page();
            break;
        default:
            break;
    }
}

void LauncherUi::controls_page() {
    if (ImGui::BeginTabBar("ctl")) {
        static const char* const kTabs[] = {"Bindings", "Analog", "Force feedback", "Devices"};
        // A tab choice takes effect one frame later. Clicking tab 2 while tab 0 is open sets
        // wanted to 2; the next frame passes SetSelected for tab 2, and wanted falls back to -1 so
        // the selection is not forced again.
        int wanted = -1;
        for (int t = 0; t < 4; ++t) {
            const bool open = ImGui::BeginTabItem(
                kTabs[t], nullptr, t == controls_tab_wanted ? ImGuiTabItemFlags_SetSelected : 0);
            note(kTabs[t]);
            // The tab bar alone misses a click when the pointer was last seen over another
            // widget (a window without the keyboard hears of the pointer only at the click),
            // and the keyboard only moves its focus: a click or the focus arriving chooses.
            if (t != controls_tab &&
                (ImGui::IsItemClicked(0) || imgui_compat::NavJustMovedToLastItem()))
                wanted = t;
            if (!open) continue;
            controls_tab = t;
            if (t == 0) bindings_tab();
            if (t == 1) analog_tab();
            if (t == 2) ffb_tab();
            if (t == 3) devices_tab();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
        controls_tab_wanted = wanted;
    }
    // Outside the tab bar, so the capture is handled whichever tab is open.
    bind_modal();
}

// ---------------------------------------------------------------------------------------------
// Actions

namespace {
bool rom_set_present(Settings& settings, int game) {
    const std::string& rom = settings.game(game).rom;
    return !rom.empty() && platform::file_exists(program_path(rom));
}
}  // namespace

void LauncherUi::play_game(int game) {
    // If the dialog cannot be started, ask_folder() returns false and start_game() runs at once to
    // report the missing set. Otherwise the callback starts the game later; it holds this object's
    // pointer, so the object must outlive the job.
    if (!rom_set_present(*settings, game) && platform::folder_dialog_available() &&
        ask_folder(program_path(settings->rom_folder),
                   std::string("Choose the folder with ") + rom_set_zip(game),
                   [this, game](bool chosen, const std::string& folder) {
                       if (chosen) {
                           settings->rom_folder = folder;
                           // The per-game ROM paths must follow the new folder before start_game()
                           // checks them.
                           settings->rebuild_rom_paths();
                           unsaved = true;
                       }
                       // Also runs after a cancelled dialog, where start_game() reports the
                       // missing set.
                       start_game(game);
                   }))
        return;
    start_game(game);
}

// True means the dialog is under way and done takes over; false means the caller must carry on
// itself. Only one folder dialog runs at a time.
bool LauncherUi::ask_folder(const std::string& start, const std::string& title,
                            HelperJob::Done done) {
    if (!choose_folder || folder_dialog.running()) return false;
    // The chooser and the title are captured by copy, because the work can still be running after
    // this call has returned.
    auto work = [dialog = choose_folder, title](std::string* path,
                                                const std::atomic<bool>& cancel) {
        return dialog(path, title, cancel);
    };
    std::string error;
    if (folder_dialog.start(work, start, std::move(done), &error)) return true;
    status = "The folder dialog could not open: " + error + ".";
    return false;
}

void LauncherUi::open_folder(const std::string& folder) {
    auto work = [](std::string* path, const std::atomic<bool>& cancel) {
        return platform::open_folder(*path, &cancel);
    };
    // A second click while the file manager still starts opens nothing more.
    folder_opener.poll();
    // This job is separate from folder_dialog, so the pages stay usable meanwhile. With no
    // callback and no error string, a failure is not reported here.
    folder_opener.start(work, folder, {}, nullptr);
}

void LauncherUi::start_game(int game) {
    // Checked again although play_game() looked already, since this is also reached after a
    // cancelled dialog or a folder without the set.
    if (!rom_set_present(*settings, game)) {
        // A room's game that cannot start leaves the room's link behind it.
        settings->network.room_link_mode = 0;
        settings->network.room_host.clear();
        page = 0;
        status = std::string(rom_set_zip(game)) + " is not in the ROM folder.";
        return;
    }
    // The order matters: the save path is derived from the version just stored, and
    // prepare_nvram() then needs both. play is raised only when that succeeds.
    settings->rom = settings->game(game).rom;
    settings->version = game_version(*settings, game);
    settings->nvram = nvram_path(settings->version);
    if (prepare_nvram(game_adjustments(*settings, game), settings->version,
                      program_path(settings->nvram))) {
        play = true;
    } else {
        status = "Could not prepare this version's save in nvram/.";
    }
}

void LauncherUi::save_button() {
    // Cleared before the writing, because write_game_settings() can raise it again through
    // take_page_status().
    unsaved = false;
    bool saved;
    std::string error;
    if (in_game) {
        // The file gets the renderer chosen over the game; the record keeps the running one
        // until the overlay closes.
        Settings copy = *settings;
        copy.video.renderer = renderer_choice;
        saved = copy.save(ini_path, &error);
    } else {
        write_game_settings();
        saved = settings->save(ini_path, &error);
    }
    status = save_status(saved, error);
}

// Must run again whenever the game or its version changes: the adjustments are a pointer into the
// settings, but the version and save path are copies that would go stale.
void LauncherUi::bind_game_page() {
    const int game = selected_game();
    game_page.adjustments = &game_adjustments(*settings, game);
    game_page.version = game_version(*settings, game);
    game_page.save_path = program_path(nvram_path(game_page.version));
    // Holds this object's pointer, so a copied or moved LauncherUi would need binding anew.
    game_page.save_settings = [this] { return settings->save(ini_path); };
}

// Takes the page's message over once and empties it, so an old one does not replace later
// messages. The unsaved flag is only raised here, not lowered.
void LauncherUi::take_page_status() {
    if (!game_page.status.empty()) {
        status = game_page.status;
        game_page.status.clear();
    }
    if (game_page.unsaved) unsaved = true;
}

void LauncherUi::load_game_settings() {
    bind_game_page();
    ::load_game_settings(game_page);
    take_page_status();
}

void LauncherUi::write_game_settings() {
    // Nothing is written for values that were not loaded or not edited.
    if (!game_page.loaded || !game_page.changed) return;
    ::write_game_settings(game_page);
    // A cleared changed flag is the sign that the write went through. This precedes
    // take_page_status(), which may raise unsaved again.
    if (!game_page.changed) unsaved = false;
    take_page_status();
}

void LauncherUi::prepare_save() {
    bind_game_page();
    ::prepare_save(game_page);
    take_page_status();
}

void LauncherUi::select_game(int game) {
    // Before the flags change, while game_page is still bound to the previous game; later, its
    // edits would no longer go to that game's save.
    write_game_settings();
    game_tundel = game == 1;
    game_krayle = game == kThirdGame;
    // Marks the old game's values as not loaded before prepare_save() binds the page to the new
    // game.
    game_page.loaded = false;
    prepare_save();
}

void LauncherUi::edit_adjustment(const AdjustmentInfo& row, std::int32_t value) {
    ::edit_adjustment(game_page, row, value);
    take_page_status();
}

void LauncherUi::reset_controls() {
    reset_controls_keep_axes(*settings);
    // The edit copy of the ignore list follows the reset, or the next edit would write the old
    // list back.
    std::snprintf(ignore_edit, sizeof ignore_edit, "%s", settings->controls.ignore_devices.c_str());
    unsaved = true;
}

void LauncherUi::begin_capture(int kind, const std::string& action, bool left) {
    capture_kind = kind;
    capture_action = action;
    capture_left = left;
    capture_start = now();
    if (controls) controls->capture_baseline();
    capture_rest = 0;
    // The result is dropped on purpose, so a key reported before the capture opened is not taken
    // as the binding.
    if (kind == 1 && controls) (void)controls->capture_key();
}

// Meant to run once per frame while the modal is open; with no capture it does nothing. An empty
// result from controls leaves the capture open for the next frame.
void LauncherUi::capture_step(bool escape_down, bool backspace_down) {
    if (capture_kind == 0) return;
    const double t = now() - capture_start;
    bool done = false;
    switch (bind_step(capture_kind, t, escape_down, backspace_down)) {
        case BindStep::Cancel:
            done = true;
            break;
        case BindStep::Clear:
            clear_binding(*settings, capture_kind, capture_action);
            unsaved = done = true;
            break;
        case BindStep::TryKey: {
            const std::string key = controls ? controls->capture_key() : std::string();
            if (!key.empty()) {
                settings->controls.keys[capture_action] = key;
                unsaved = done = true;
            }
            break;
        }
        case BindStep::TryButton: {
            std::string binding, description;
            if (controls && controls->capture_button(&binding, &description)) {
                // Through the helper, which first takes the same binding away from other actions.
                // The key case above has no such step, so two actions may share a key.
                store_pad_binding(*settings, capture_action, binding);
                unsaved = done = true;
            }
            break;
        }
        case BindStep::TryAxis: {
            AxisBinding binding;
            // capture_rest keeps its value between frames for this call; begin_capture() resets it
            // to 0 for each new capture.
            if (controls && controls->capture_axis(axis_role(capture_action), capture_left,
                                                   &binding, &capture_rest)) {
                axis_binding_of(*settings, capture_action) = binding;
                unsaved = done = true;
            }
            break;
        }
        case BindStep::Wait:
        case BindStep::TimedOut:
            break;
    }
    // The time limit is applied here, not in the TimedOut case: at exactly 15 seconds the capture
    // is still open, just after that it closes without a change.
    if (done || t > 15) {
        // The context test lets a capture finish without ImGui. CloseCurrentPopup closes the popup
        // being built, so this has to be called from inside the modal.
        if (ImGui::GetCurrentContext() && ImGui::IsPopupOpen("Bind input"))
            ImGui::CloseCurrentPopup();
        // Back at 0, menu_keys() passes the pad's navigation on again.
        capture_kind = 0;
        capture_action.clear();
    }
}
