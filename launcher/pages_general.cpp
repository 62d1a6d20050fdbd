// Home, Video, Audio and Outputs pages.

#include "controls/outputs.h"
#include "launcher/launcher_logic.h"
#include "launcher/launcher_private.h"
#include "platform/vulkan.h"
#include "window/game_window.h"

#include <cstdio>
#include <cstring>

using namespace launcher;
using namespace launcher_detail;

namespace {

/// The monitor list, refreshed at most every 0.5 s of Dear ImGui time.
const std::vector<DisplayMonitor>& monitor_list() {
    static std::vector<DisplayMonitor> list;
    // Negative means not read yet, which makes the first call fetch the list whatever the time is.
    static double refreshed = -1;
    const double t = ImGui::GetTime();
    // A list read at 10.0 s serves until 10.5 s. Callers get a reference to the one static list,
    // so a later call can replace its contents: use it within the frame and do not keep pointers
    // into it.
    if (refreshed < 0 || t - refreshed >= 0.5) {
        list = list_monitors();
        refreshed = t;
    }
    return list;
}

/// The Vulkan loader's presence, by the Vulkan back end's own loader call (asked once: the
/// loader stays loaded for the back end anyway).
bool vulkan_loader_present() {
    // The answer is kept for the life of the process, so a loader installed while the launcher
    // runs is noticed only after a restart.
    static const bool present = platform::vulkan_load() == VK_SUCCESS;
    return present;
}

}  // namespace

// Sets the ROM folder and reports which sets are there. Typing and the folder dialog end in the
// same three steps: store the folder, rebuild the ROM paths, mark the settings as unsaved.
void LauncherUi::home_page() {
    ImGui::TextWrapped(
        "Zarn Launcher runs the arcade programs of the three Zarn board games (\"Velto Brava\", "
        "\"Velto Tundel\", \"Krayle\"), recompiled from the ROMs. Everything configured here is "
        "written to \"velto.ini\" next to the program.");
    ImGui::Spacing();
    imgui_compat::SeparatorText("ROMs");
    // Filled anew from the settings in each frame, so a folder chosen in the dialog appears in the
    // field without further work. It holds up to 511 bytes.
    char folder[512];
    std::snprintf(folder, sizeof folder, "%s", settings->rom_folder.c_str());
    // A negative width is measured from the right edge: the field ends 220 pixels before it,
    // leaving room for its label and the Browse button.
    ImGui::SetNextItemWidth(-220);
    if (ImGui::InputText("ROM folder", folder, sizeof folder)) {
        settings->rom_folder = folder;
        // The ROM checks below look at the three separate paths, not at the folder, so these must
        // be rebuilt after a change or the old folder's result would stay.
        settings->rebuild_rom_paths();
        unsaved = true;
    }
    note("ROM folder");
    ImGui::SameLine();
    // Grey where the platform offers no folder dialog; the path can still be typed.
    ImGui::BeginDisabled(!platform::folder_dialog_available());
    if (button(*this, "Browse...")) {
        // The answer comes through a callback, which captures only this and no local of the page,
        // so it does not depend on the page's call still running. The LauncherUi must still exist
        // when it is called.
        ask_folder(program_path(settings->rom_folder),
                   "Choose the folder with veltobrava.zip, veltotundel.zip and kraylerom.zip",
                   [this](bool chosen, const std::string& folder) {
                       // A cancelled dialog leaves the folder and the unsaved mark as they are.
                       if (!chosen) return;
                       settings->rom_folder = folder;
                       settings->rebuild_rom_paths();
                       unsaved = true;
                   });
    }
    ImGui::EndDisabled();
    help_marker(
        "The folder that holds the games' ROM sets as MAME names them: veltobrava.zip, "
        "veltotundel.zip, kraylerom.zip (merged, non-merged or split sets). \"roms\" is a folder "
        "of that name beside the programs; any other folder can be chosen. A game whose set is "
        "missing cannot be started.");
    // In the order of the game index, as the same g picks the title and the zip name.
    const std::string* paths[3] = {&settings->rom_brava, &settings->rom_tundel,
                                   &settings->rom_krayle};
    for (int g = 0; g < 3; ++g) {
        // Looked up while drawing, so a set copied into the folder turns green without a restart.
        // An empty path counts as missing and is not looked up.
        if (!paths[g]->empty() && platform::file_exists(program_path(*paths[g])))
            ImGui::TextColored(kGreenText, "%s: %s found", kGameTitles[g], rom_set_zip(g));
        else
            ImGui::TextColored(kWarnColour, "%s: %s is not in this folder", kGameTitles[g],
                               rom_set_zip(g));
    }
    imgui_compat::SeparatorText("Startup");
    check(*this, "Hide the power-up tests (loading picture, about two seconds)",
          &settings->fast_boot);
    help_marker(
        "The arcade board tests its ROMs, RAM and sound board at every start. On: they run at "
        "full speed behind a loading picture until the first attract image. Both games start "
        "with pre-calibrated controls.");
    check(*this, "Show this launcher at startup", &settings->show_launcher);
    help_marker(
        "Off by default: the game programs start their game. Zarn Launcher always opens here. "
        "The game executables start directly when this is off; hold Shift to open the launcher.");
}

// Most controls here write straight into settings->video. The renderer is the exception: it goes
// through page_renderer, because a choice made during a game is kept apart from the stored
// setting.
void LauncherUi::video_page() {
    VideoSettings& v = settings->video;
    const int r = page_renderer(*settings, in_game, renderer_choice);
    // Taken once at the top. After a change of renderer or preset further down, the parts greyed
    // for the CPU renderer follow in the next frame.
    const bool cpu = r == kRendererCpu;
    // Presets.
    imgui_compat::SeparatorText("Presets");
    static const char* const kPresets[2] = {"Original", "Modern"};
    for (int p = 0; p < 2; ++p) {
        if (p) ImGui::SameLine();
        // Kept in a variable because the click below can change whether the preset matches. Asking
        // again before the pop could give another answer than before the push and leave ImGui's
        // colour stack unbalanced.
        const bool active = preset_matches(*settings, p, r);
        if (active)
            ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        if (button(*this, kPresets[p], ImVec2(180, 34))) {
            // Gets renderer_choice as well as the settings, since during a game the renderer shown
            // on this page comes from there.
            apply_video_preset(*settings, p, in_game, &renderer_choice);
            unsaved = true;
        }
        if (active) ImGui::PopStyleColor();
    }
    help_marker(
        "Original: the cabinet's picture and pace - 4:3 at 512x400 from the software renderer, "
        "the game's own draw distance, models, shadows and textures, no corrections, 57.9 "
        "pictures a second with the game's slowdowns, the opponents as the game sets them. "
        "Modern: every enhancement on - widescreen content on a wide aspect, the longest draw "
        "distance, full models, perspective-correct textures, exact polygon corners, depth-tested "
        "cars, soft shadows, the corrections. Both set the switches below (and game timing and "
        "rubber band on the Game page); each can still be changed afterwards. Window, monitor and "
        "the picture-tube look are left alone. Applies when the game is started.");
    // Renderer.
    imgui_compat::SeparatorText("Renderer");
    // The combo edits a copy, as the place to store the result depends on in_game: renderer_choice
    // during a game, the video settings otherwise.
    int renderer = r;
    if (combo("Renderer", &renderer, renderer_display_names(), 3)) {
        if (in_game)
            renderer_choice = renderer;
        else
            v.renderer = renderer;
    }
    help_marker(
        "OpenGL and Vulkan render on the GPU at the internal resolution below. The CPU renderer "
        "is the exact reference rasterizer, always at the original 512x400.");
    // The loader is asked for only if Vulkan is selected, thanks to the order of the two tests;
    // with another renderer this line does not load it.
    if (r == kRendererVulkan && !vulkan_loader_present())
        ImGui::TextColored(ImVec4(1.0f, 0.6f, 0.2f, 1.0f),
                           "libvulkan.so.1 not found: the game falls back to OpenGL.");
    // Window.
    imgui_compat::SeparatorText("Window");
    static const char* const kModes[3] = {"Window", "Borderless window",
                                          "Fullscreen (borderless, desktop resolution)"};
    combo("Mode", &v.window_mode, kModes, 3);
    const auto& monitors = monitor_list();
    // With no monitor listed the whole combo is left out and the stored choice stays untouched.
    if (!monitors.empty()) {
        const int current = find_monitor(monitors, v.monitor_device, v.monitor);
        // The index is checked before use: if find_monitor returns one outside the list, the combo
        // opens with an empty preview instead of reading past the end.
        const std::string preview = current >= 0 && current < int(monitors.size())
                                        ? monitor_label(monitors[std::size_t(current)], current)
                                        : std::string();
        if (ImGui::BeginCombo("Monitor", preview.c_str())) {
            for (std::size_t i = 0; i < monitors.size(); ++i) {
                const std::string label = monitor_label(monitors[i], int(i));
                if (ImGui::Selectable(label.c_str(), int(i) == current)) {
                    // Position and device name are stored together, because find_monitor is given
                    // both to find the monitor again. Changing one alone would make them disagree.
                    v.monitor = int(i);
                    v.monitor_device = monitors[i].gdi_name;
                    unsaved = true;
                }
            }
            ImGui::EndCombo();
        }
        note("Monitor");
    }
    // In this mode the picture takes the desktop's size, so the size controls are grey; their
    // values are kept for the other modes.
    ImGui::BeginDisabled(v.window_mode == kWindowModeFullscreen);
    char size_text[48];
    // The preview is the actual size, not a preset's name, so a size typed below shows correctly
    // even when no entry of the list matches it.
    std::snprintf(size_text, sizeof size_text, "%d x %d", v.window_width, v.window_height);
    if (ImGui::BeginCombo("Window resolution", size_text)) {
        for (const auto& preset : window_size_presets()) {
            if (ImGui::Selectable(preset.label, preset.width == v.window_width &&
                                                    preset.height == v.window_height)) {
                v.window_width = preset.width;
                v.window_height = preset.height;
                unsaved = true;
            }
        }
        ImGui::EndCombo();
    }
    note("Window resolution");
    ImGui::SetNextItemWidth(120);
    // The two zeros are the steps of ImGui's plus and minus buttons; a step of 0 leaves the
    // buttons out.
    if (ImGui::InputInt("Width", &v.window_width, 0, 0)) unsaved = true;
    note("Width");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120);
    if (ImGui::InputInt("Height", &v.window_height, 0, 0)) unsaved = true;
    note("Height");
    // Both limits are applied whenever the page is drawn, not just after typing, so a size from a
    // preset or from the settings file is brought into range as well.
    v.window_width = clamp_window_width(v.window_width);
    v.window_height = clamp_window_height(v.window_height);
    ImGui::EndDisabled();
    check(*this, "Integer scaling", &v.integer_scale);
    check(*this, "Smooth scaling to the window", &v.smooth_output);
    check(*this, "Hide the mouse pointer over the game", &v.hide_mouse);
    // Aspect ratio.
    imgui_compat::SeparatorText("Aspect ratio and widescreen");
    static const char* const kAspects[4] = {"4:3 (original)", "16:9", "21:9", "Stretch to window"};
    combo4("Aspect ratio", &v.aspect, kAspects);
    help_marker(
        "Shape of the picture in the window. 16:9 and 21:9 stretch the 4:3 image unless real "
        "widescreen below is on.");
    // Greys the controls but leaves the stored values alone: back on a GPU renderer, the former
    // choices are still there.
    ImGui::BeginDisabled(cpu);
    check(*this, "Real widescreen (show more of the world at the sides)", &v.widescreen_hack);
    help_marker(
        "With the aspect ratio set to 16:9 or 21:9 the 3D view is widened instead of stretched: "
        "the game's culling is extended and the image gets extra room left and right (about +86 "
        "px at 16:9, 192 px at 21:9 on the arcade's 512). Takes effect at the next start of the "
        "game. Needs the OpenGL or Vulkan renderer.");
    static const char* const kHud[5] = {"Centre (4:3)", "Screen edges", "25% towards the edges",
                                        "50% towards the edges", "75% towards the edges"};
    combo5("HUD placement", &v.hud, kHud);
    help_marker(
        "Where the race HUD sits on a wide picture: in the 4:3 centre, or spread towards the left "
        "and right edge (left items left, right items right, time and rank stay centred). Only "
        "has an effect with real widescreen. Takes effect at the next start.");
    ImGui::EndDisabled();
    // Image quality.
    imgui_compat::SeparatorText("Image quality");
    ImGui::BeginDisabled(cpu);
    slider(*this, "Internal resolution", &v.internal_scale, 1, 8, "%dx", 300);
    ImGui::SameLine();
    // The resulting size, worked out from the slider's new value: 3x gives 1536 x 1200.
    ImGui::TextDisabled("%d x %d", 512 * v.internal_scale, 400 * v.internal_scale);
    help_marker(
        "Multiple of the arcade's 512x400. Geometry is rendered smoothly at this size; textures "
        "stay point-sampled unless filtering is on.");
    check(*this, "Texture filtering (bilinear)", &v.texture_filter);
    // The setting is a number, the box a yes or no: 2 and above count as on. A click stores 2 or
    // 1; without a click a higher number, say 4, stays as it is.
    bool supersampling = v.supersampling >= 2;
    if (check(*this, "Supersampling", &supersampling)) v.supersampling = supersampling ? 2 : 1;
    help_marker(
        "With an internal resolution above 1x the picture is rendered finer than set - up to "
        "twice the window's resolution - and averaged down. Smooths every edge and every "
        "texture, and stops the flicker of fine detail in the distance. Costs graphics memory and "
        "fill rate; at 1x (the arcade's own pixels) it does nothing.");
    check(*this, "Perspective-correct textures", &v.perspective);
    help_marker(
        "The arcade board steps through a texture evenly along the screen, so the texture bends "
        "and swims on polygons that lead away from the camera (road, walls, large signs). With "
        "the game's own depth of each polygon the texture is laid on it as it lies in the world. "
        "Applies when the game is started.");
    check(*this, "Exact polygon corners (no pixel grid)", &v.subpixel);
    help_marker(
        "The cabinet puts every corner of a polygon on a whole pixel of its 512x400 picture. At "
        "a higher internal resolution each corner then still jumps by a whole arcade pixel - four "
        "or eight pixels of the picture: edges tremble, and what stands at the roadside wobbles "
        "as it comes nearer. On: the corners lie where the game computed them, before it "
        "rounded. All three games; at 1x and with the software renderer it does nothing. Applies "
        "when the game is started.");
    check(*this, "Fade in at the draw distance", &v.distance_fade);
    help_marker(
        "Scenery and cars fade in over the last part of the draw distance instead of appearing "
        "at once. Applies when the game is started.");
    static const char* const kLooks[2] = {"As rendered", "Picture tube (scanlines, mask)"};
    // look_index and look_from_index translate between the stored look and the position in this
    // list of two, so the stored number need not equal the position.
    int look = look_index(v.look);
    if (combo("Picture", &look, kLooks, 2)) v.look = look_from_index(look);
    // Judged by the look just chosen, so the slider wakes up in the same frame. It sits inside the
    // part greyed for the CPU renderer, and ImGui does not let an inner BeginDisabled(false) lift
    // an outer one.
    ImGui::BeginDisabled(!look_strength_enabled(v.look));
    slider(*this, "Picture strength", &v.look_strength, 0, 100, "%d%%");
    ImGui::EndDisabled();
    help_marker(
        "What is done to the finished picture. Picture tube: the look of the cabinet's monitor - "
        "scanlines between the rows, a colour mask, darker corners; best at 4x or more.");
    ImGui::EndDisabled();
    // Frame pacing.
    imgui_compat::SeparatorText("Frame pacing");
    check(*this, "Display sync (smoothest)", &v.display_sync);
    help_marker(
        "The arcade board draws 57.9 pictures per second, which fits no PC display: with VSync a "
        "picture is shown twice about twice a second, without VSync the picture tears. Display "
        "sync computes exactly one game frame per display refresh instead, so every picture is "
        "shown equally long. The game then runs at the display's pace: 3.6 % faster on a 60 Hz "
        "display (the sound follows). Used when the display rate is within 6 % of a multiple of "
        "57.9 Hz (60, 120, 175 Hz ...); otherwise the exact arcade speed is kept. Turns VSync "
        "on.");
    // Display sync takes charge of VSync, so the box is grey while it is on. The box's own value
    // is not changed here and counts again when display sync is off.
    ImGui::BeginDisabled(v.display_sync);
    check(*this, "VSync", &v.vsync);
    ImGui::EndDisabled();
    check(*this, "Low input lag (driver at most one frame behind)", &v.frame_ahead_limit);
    help_marker(
        "The graphics driver otherwise queues several frames: the picture then follows the wheel "
        "about 35 ms later, and at high internal resolutions single pictures are shown a refresh "
        "early or late.");
    // Detail in the distance.
    imgui_compat::SeparatorText("Detail in the distance");
    const auto& distances = draw_distance_entries();
    // The setting holds the entry's value, not its position. The index is used on the table
    // without a check, so draw_distance_index has to return a valid one for any stored value.
    int distance = draw_distance_index(v.draw_distance);
    if (ImGui::BeginCombo("Draw distance", distances[std::size_t(distance)].name)) {
        for (std::size_t i = 0; i < distances.size(); ++i) {
            if (ImGui::Selectable(distances[i].name, int(i) == distance)) {
                v.draw_distance = distances[i].value;
                unsaved = true;
            }
            note(distances[i].name);
        }
        ImGui::EndCombo();
    }
    note("Draw distance");
    help_marker(
        "Below 100% far objects are dropped earlier (faster). Above 100% detailed models are "
        "kept at greater distances and traffic stays active further out (slower on weak "
        "hardware). Takes effect at the next start of the game.");
    // Starts after the draw distance, which therefore stays usable with the CPU renderer; only the
    // level of detail is greyed.
    ImGui::BeginDisabled(cpu);
    check(*this, "Full detail at any distance (no level of detail)", &v.no_lod);
    help_marker(
        "The games draw far things more crudely and switch as they come near. Velto Tundel: the "
        "road and the scenery along it get simpler polygons beyond a distance (the far road is a "
        "plain dark surface), the cars cruder models. Velto Brava: the cars only (already off "
        "there from a draw distance of 200 % on). On: always the full version. About half as many "
        "polygons again in Velto Tundel. Takes effect at the next start of the game.");
    ImGui::EndDisabled();
    // Shadows.
    imgui_compat::SeparatorText("Shadows");
    ImGui::BeginDisabled(cpu);
    static const char* const kShadows[3] = {"Original (dithered raster quads)",
                                            "Modern (soft shadows)", "Off"};
    combo("Shadow style", &v.shadows, kShadows, 3);
    help_marker(
        "The arcade draws car shadows as dithered pixel patterns. Modern replaces them with a "
        "smooth blended shadow at the internal resolution. F4 cycles the style in game.");
    // A second condition inside the first: the two sliders need a GPU renderer and the modern
    // style. Both EndDisabled calls below belong to this pair of blocks.
    ImGui::BeginDisabled(v.shadows != kShadowsModern);
    slider(*this, "Shadow darkness", &v.shadow_strength, 0, 100, "%d%%", 300);
    slider(*this, "Shadow softness", &v.shadow_softness, 0, 100, "%d", 300);
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    if (cpu) ImGui::TextDisabled("Modern shadows need the OpenGL or Vulkan renderer.");
    // Corrections.
    imgui_compat::SeparatorText("Corrections to the original picture");
    // Stands before the greyed block on purpose of its position: this correction can be switched
    // with any renderer, the three after it only with a GPU renderer.
    check(*this, "Clean sky pictures (Velto Tundel)", &v.clean_sky);
    help_marker(
        "The sky pictures in Velto Tundel's ROM contain single wrong pixels: dark dots in the "
        "clouds, easy to see in Hawaii. On: each such pixel takes the colour of its neighbour. "
        "Off: the pictures as they are on the cabinet.");
    ImGui::BeginDisabled(cpu);
    check(*this, "Clean edges of car parts (wing mirrors)", &v.clean_cutouts);
    help_marker(
        "A car's cut-out parts read a rectangle of the texture sheet that catches the edge of the "
        "parts next to them: a few dark dots in the air beside a wing mirror, on the cabinet as "
        "well. On: those texels are not drawn. Not with the software renderer.");
    check(*this, "Sort car parts by depth", &v.car_depth);
    help_marker(
        "The games paint a car's parts in a fixed order - far wheels, body, near wheels - so a "
        "wheel shows over the body when the car rolls on a kerb or spins (on the cabinet as well, "
        "a few pixels wide; at a high resolution it is a wide band). On: the parts hide each "
        "other by the depth the game itself computes. Velto Brava and Velto Tundel; not with the "
        "software renderer.");
    check(*this, "Hide cars behind ground and scenery (depth test)", &v.scene_depth);
    help_marker(
        "The games paint the scene back to front, object by object, and a car goes in after the "
        "piece of ground it stands on: just behind a crest its wheels show over the hill for a "
        "few pictures, and a car can show over a wall or a sign it is behind. On: every pixel of "
        "a car is compared with the depth of the ground and scenery painted before it, and is "
        "left out where those are nearer. Not the car right in front of the camera. All three "
        "games; not with the software renderer. Applies when the game is started.");
    ImGui::EndDisabled();
    // Textures.
    imgui_compat::SeparatorText("Textures");
    // The two export switches are outside the greyed block, so they can be set with the CPU
    // renderer as well; using replacements cannot.
    check(*this, "Export textures while playing", &v.export_textures);
    help_marker(
        "Writes every picture the game draws to textures/brava/dump or textures/tundel/dump next "
        "to the program, each as a PNG of its own size (tex_<hash>.png), and lists where it "
        "belongs in pictures.txt. Only what you see gets exported: play every track, car and "
        "screen. Upscale the PNGs with any tool, keep their names and proportions. The export is "
        "switched here only (there is no key for it in the game).");
    check(*this, "Export every palette variant (car colours etc.)", &v.export_variants);
    help_marker(
        "On: a picture is one set of texels in one palette, so a car in five colours is five "
        "files, and a cliff that the game paints as rock and as foliage is two; the replacement "
        "is chosen by the palette in use, which gives the right colours. Off: one file per set of "
        "texels in the first colours seen - fewer files, but a replacement then shows those "
        "colours everywhere the texels are drawn.");
    // Reaches down past the folder button, which is therefore grey too with the CPU renderer.
    ImGui::BeginDisabled(cpu);
    check(*this, "Use replacement textures", &v.replace_textures);
    help_marker(
        "A pack file (pack.zpx, built from the upscaled PNGs with tools/texpack/mkpack.py) in "
        "textures/brava/replace or textures/tundel/replace, the picture's proportions), together "
        "with pictures.txt from the export, are drawn instead of the original textures. Takes "
        "effect at the next start of the game. See docs/TEXTURES.md.");
    check(*this, "Smooth replacement textures in the distance (mipmaps, anisotropic filter)",
          &v.texture_mipmaps);
    help_marker(
        "On: where a replacement texture is drawn smaller than it is - far away, or at a flat "
        "angle like the road - its texels are averaged (smaller levels of the pack, 16x "
        "anisotropic filter): calm in motion. Off: the full texture is read point by point there "
        "- grainier and sharper in a still picture, flickering in motion, a quarter less "
        "graphics memory. Up close there is no difference. This is not the games' level of "
        "detail (models and road), which has its own switch.");
    if (button(*this, "Open texture folder")) {
        const std::string root = program_path("textures");
        // Creates three folders for each of the three games before opening the root, so the user
        // finds the places ready. The empty string stands for the game's own folder: "/brava"
        // gives textures/brava, textures/brava/dump and textures/brava/replace. No error text is
        // asked for, and the root is opened in any case.
        for (const char* game : {"/brava", "/tundel", "/krayle"})
            for (const char* sub : {"", "/dump", "/replace"})
                platform::make_directories(root + game + sub, nullptr);
        open_folder(root);
    }
    ImGui::EndDisabled();
    ImGui::Spacing();
    ImGui::Separator();
    // ImGui shows only what stands before the two hash signs, but uses the whole text for the
    // button's identity, so another button may carry the same caption.
    if (button(*this, "Save settings##video", ImVec2(180, 34))) {
        unsaved = false;
        std::string error;
        const bool saved = settings->save(ini_path, &error);
        // Success and failure both become a line of text, which the lines below draw beside the
        // button in the same frame.
        status = save_status(saved, error);
    }
    if (!status.empty()) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", status.c_str());
    }
}

void LauncherUi::audio_page() {
    check(*this, "Sound enabled", &settings->audio_enabled);
    // The range comes from shared constants rather than numbers written here. In the format, the
    // doubled percent sign prints a single one after the value.
    slider(*this, "Volume", &settings->volume, kVolumeRange.min, kVolumeRange.max, "%d%%", 300);
    slider(*this, "Buffered audio (ms)", &settings->latency_ms, kLatencyRange.min,
           kLatencyRange.max, "%d", 300);
    help_marker(
        "How much sound is kept queued. Lower = less delay but more risk of crackle on a slow "
        "system.");
    ImGui::Spacing();
    ImGui::TextWrapped(
        "The Arvo sound board's program runs as translated x86 code; its stream is resampled to "
        "48 kHz for the Linux mixer.");
}

// Edits the output settings in place and lists the outputs for reference; the list itself cannot
// be changed here.
void LauncherUi::outputs_page() {
    OutputSettings& o = settings->outputs;
    ImGui::TextWrapped(
        "Cabinet lamps and the wheel motor for lamp tools, sent the way MAME sends them.");
    static const char* const kModes[3] = {"Off", "Linux (MAMEOutput window - MameHooker)",
                                          "Network (TCP - Hook Of The Reaper)"};
    combo("Output", &o.mode, kModes, 3);
    // The port matters to the network output alone, so it is grey in the other modes, with its
    // value kept.
    ImGui::BeginDisabled(o.mode != kOutputsNetwork);
    ImGui::SetNextItemWidth(160);
    if (ImGui::InputInt("TCP port", &o.port, 0, 0)) unsaved = true;
    note("TCP port");
    ImGui::EndDisabled();
    // Outside both the edit test and the greyed part, so the port is held in range in all modes,
    // also when it came from the settings file.
    o.port = clamp_port(o.port);
    // ImGui edits a plain character array, so the name is copied in for each frame and back after
    // an edit. Up to 63 bytes fit.
    char name[64];
    std::snprintf(name, sizeof name, "%s", o.game_name.c_str());
    ImGui::SetNextItemWidth(260);
    if (ImGui::InputText("Game name", name, sizeof name)) {
        o.game_name = name;
        unsaved = true;
    }
    note("Game name");
    help_marker("What the tools see as the running game. MAME's name for this game is veltobrava.");
    imgui_compat::SeparatorText("Outputs (named like the game's lamp test)");
    // Read from output_names() instead of being typed out, so the page follows that table when an
    // output is added.
    for (const char* output : output_names()) ImGui::BulletText("%s", output);
    ImGui::TextDisabled(
        "Lamps are 0/1. WHEEL MOTOR is the signed force byte the game sends (-126..126).");
}
