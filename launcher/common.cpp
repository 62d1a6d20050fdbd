// The launcher's style, font, help markers and picture textures.

#include "board/video/board_video.h"
#include "launcher/gl_calls.h"
#include "launcher/launcher_private.h"
#include "platform/platform.h"
#include "resources/resources.h"

#include <imgui_freetype.h>

#include <cstdio>

namespace launcher_detail {

void help_marker(const char* text) {
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        // Wrapping follows the font size: with a 16 pixel font a line breaks after 416 pixels.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 26.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

void disabled_text(const char* text) {
    // The fixed format keeps a percent sign in `text` from being read as a conversion.
    ImGui::TextDisabled("%s", text);
}

// Needs a current Dear ImGui context and has to run before its first frame, since the font atlas
// is built from what is added here.
void load_ui_font(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.IniFilename = nullptr;
    // DejaVu Sans stands where the system's UI font would; FreeType draws it.
    const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    // The existence test comes first because Dear ImGui asserts on a font file it cannot open.
    // Without the file the built-in font is used, at 15 instead of 16 pixels times `scale`.
    if (platform::file_exists(font) && io.Fonts->AddFontFromFileTTF(font, 16.0f * scale)) return;
    ImFontConfig config;
    config.SizePixels = 15.0f * scale;
    io.Fonts->AddFontDefault(&config);
}

void apply_ui_style() {
    // Fills the whole colour table, so it has to come before the entries replaced below.
    ImGui::StyleColorsDark();
    ImGuiStyle& s = ImGui::GetStyle();
    s.WindowRounding = 0;
    s.ChildRounding = 4;
    s.FramePadding = ImVec2(8, 5);
    s.FrameRounding = 4;
    s.ItemSpacing = ImVec2(8, 7);
    s.GrabRounding = 4;
    s.TabRounding = 4;
    ImVec4* c = s.Colors;
    // Alpha 0 leaves window backgrounds clear, so what was drawn behind them shows through; child
    // panels bring their own backing.
    c[ImGuiCol_WindowBg] = ImVec4(0.09f, 0.10f, 0.12f, 0.00f);
    c[ImGuiCol_ChildBg] = ImVec4(0.09f, 0.10f, 0.13f, 0.80f);
    c[ImGuiCol_PopupBg] = ImVec4(0.09f, 0.10f, 0.12f, 0.97f);
    c[ImGuiCol_Border] = ImVec4(0.45f, 0.55f, 0.75f, 0.35f);
    c[ImGuiCol_FrameBg] = ImVec4(0.15f, 0.17f, 0.21f, 0.90f);
    c[ImGuiCol_CheckMark] = ImVec4(0.45f, 0.75f, 1.00f, 1.00f);
    c[ImGuiCol_SliderGrab] = ImVec4(0.40f, 0.65f, 0.95f, 1.00f);
    c[ImGuiCol_Button] = ImVec4(0.20f, 0.24f, 0.32f, 1.00f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.27f, 0.36f, 0.52f, 1.00f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.33f, 0.46f, 0.70f, 1.00f);
    c[ImGuiCol_Header] = ImVec4(0.22f, 0.30f, 0.45f, 1.00f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.28f, 0.38f, 0.56f, 1.00f);
    c[ImGuiCol_PlotHistogram] = ImVec4(0.30f, 0.60f, 0.95f, 1.00f);
    c[ImGuiCol_TableRowBg] = ImVec4(0.10f, 0.11f, 0.14f, 0.55f);
    c[ImGuiCol_TableRowBgAlt] = ImVec4(0.16f, 0.18f, 0.22f, 0.55f);
}

// Returns 0 when the GL calls are not found or the size is empty; otherwise the caller owns the
// texture and frees it with delete_texture(). `rgba` must hold width * height * 4 bytes. The new
// texture stays bound.
std::uint32_t texture_from_rgba(const std::uint8_t* rgba, int width, int height) {
    using namespace launcher_gl;
    const Calls& c = calls();
    if (!c.GenTextures || width <= 0 || height <= 0) return 0;
    u32 texture = 0;
    c.GenTextures(1, &texture);
    c.BindTexture(TEXTURE_2D, texture);
    // Only level 0 is uploaded, while GL's default minifying filter expects mipmaps; without this
    // line the texture would be incomplete.
    c.TexParameteri(TEXTURE_2D, TEXTURE_MIN_FILTER, int(LINEAR));
    c.TexParameteri(TEXTURE_2D, TEXTURE_MAG_FILTER, int(LINEAR));
    c.TexParameteri(TEXTURE_2D, TEXTURE_WRAP_S, int(CLAMP_TO_EDGE));
    c.TexParameteri(TEXTURE_2D, TEXTURE_WRAP_T, int(CLAMP_TO_EDGE));
    // The rows are packed without gaps. Under an alignment of 8, a row of 3 pixels (12 bytes)
    // would be stepped over as 16.
    c.PixelStorei(UNPACK_ALIGNMENT, 1);
    c.TexImage2D(TEXTURE_2D, 0, int(RGBA8), width, height, 0, RGBA, UNSIGNED_BYTE, rgba);
    return texture;
}

// Both size pointers must be valid, as they are read back for the upload. A missing or undecodable
// picture gives 0, which delete_texture() accepts.
std::uint32_t load_png_texture(const char* name, int* width, int* height) {
    const auto data = find_resource(name);
    if (data.empty()) return 0;
    std::vector<std::uint8_t> rgba;
    if (!decode_png(data.data(), data.size(), width, height, &rgba, nullptr)) return 0;
    return texture_from_rgba(rgba.data(), *width, *height);
}

void delete_texture(std::uint32_t texture) {
    if (texture && launcher_gl::calls().DeleteTextures)
        launcher_gl::calls().DeleteTextures(1, &texture);
}

const char* logo_resource(int game) {
    switch (game) {
        case 0:
            return "BRAVA_LOGO";
        case 1:
            return "TUNDEL_LOGO";
        case 2:
            return "KRAYLE_LOGO";
        default:
            return "LOGO";
    }
}

}  // namespace launcher_detail
