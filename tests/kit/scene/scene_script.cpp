/*
 * Turns the text of a scene script into clip, palette, texture and polygon data, loads that data
 * into arrays sized like the board's memories, and reads the two video pages back as RGBA bytes.
 * load_composite_scene finds the file and hands its text to parse_scene_script; a SceneMemory
 * built from the result takes the palette and textures but does not draw the polygon commands. A
 * renderer writes through view(), after which picture() gives the image. SceneMemory copies
 * without range checks of its own and relies on those made by the parser.
 */
#include "tests/kit/scene/scene_script.h"

#include "platform/platform.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace video_test {

namespace {

bool bad(std::string* error, int line, const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
}

// Whole-text numbers only: from_chars neither throws nor skips leading signs or spaces.
bool number(const std::string& text, int base, std::uint64_t max, std::uint64_t* out) {
    // Eight hex digits reach at most 0xFFFFFFFF, so the value can neither overflow v nor be cut by
    // the cast in hex_word. Leading zeros count towards the length, so 000000001 is refused.
    if (text.empty() || text.size() > 8) return false;
    std::uint64_t v = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (status != std::errc() || end != text.data() + text.size() || v > max) return false;
    *out = v;
    return true;
}

bool hex_word(const std::string& text, std::uint32_t max, std::uint32_t* out) {
    std::uint64_t v = 0;
    if (!number(text, 16, max, &v)) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// The first word of a line picks the item and the rest are its arguments. Palette words, textures
// and commands add up in script order, while a later clip line replaces an earlier one. The scene
// is cleared first, and on failure it still holds the items read before the bad line.
bool parse_scene_script(const std::string& text, SceneScript* scene, std::string* error) {
    *scene = {};
    std::istringstream in(text);
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind)) continue;
        std::vector<std::string> args;
        for (std::string a; words >> a;) args.push_back(a);
        if (kind == "clip") {
            // The picture is read from both pages, so the clip stays inside one page.
            std::uint64_t width = 0, height = 0;
            if (args.size() != 2 || !number(args[0], 10, kVramPitch, &width) ||
                !number(args[1], 10, kVramPageEntries / kVramPitch, &height) || width == 0 ||
                height == 0)
                return bad(error, line_number, "clip takes a width and a height inside a page");
            scene->clip.width = static_cast<int>(width);
            scene->clip.height = static_cast<int>(height);
        } else if (kind == "palette") {
            std::uint32_t first = 0;
            if (args.empty() || !hex_word(args[0], kPaletteEntries - 1, &first))
                return bad(error, line_number, "bad palette index");
            for (std::size_t i = 1; i < args.size(); ++i) {
                std::uint32_t v = 0;
                // The word at args[i] goes to entry first + i - 1, as args[0] is the start index:
                // palette 10 7C00 03E0 sets entries 0x10 and 0x11.
                if (!hex_word(args[i], 0xFFFF, &v) || first + i - 1 >= kPaletteEntries)
                    return bad(error, line_number, "bad palette word");
                scene->palette.push_back(
                    {static_cast<std::uint32_t>(first + i - 1), static_cast<std::uint16_t>(v)});
            }
        } else if (kind == "texture") {
            std::uint32_t offset = 0;
            // Two digits make one byte, so 20 0A0B0C covers offsets 0x20 to 0x22. The even length
            // checked here is what lets the loop below take whole pairs.
            if (args.size() != 2 || !hex_word(args[0], kTextureBytes - 1, &offset) ||
                args[1].size() % 2 || offset + args[1].size() / 2 > kTextureBytes)
                return bad(error, line_number,
                           "texture takes a byte offset and bytes inside texture RAM");
            SceneScript::TextureBytes t{offset, {}};
            for (std::size_t i = 0; i < args[1].size(); i += 2) {
                std::uint32_t b = 0;
                if (!hex_word(args[1].substr(i, 2), 0xFF, &b))
                    return bad(error, line_number, "bad texture byte");
                t.bytes.push_back(static_cast<std::uint8_t>(b));
            }
            scene->textures.push_back(std::move(t));
        } else if (kind == "poly") {
            std::uint32_t page = 0;
            if (args.size() != 17 || !hex_word(args[0], 1, &page))
                return bad(error, line_number, "poly takes a page and sixteen words");
            PolygonCommand cmd;
            cmd.page = static_cast<std::uint8_t>(page);
            for (int i = 0; i < 16; ++i) {
                std::uint32_t w = 0;
                if (!hex_word(args[i + 1], 0xFFFF, &w))
                    return bad(error, line_number, "bad command word");
                cmd.words[i] = static_cast<std::uint16_t>(w);
            }
            scene->commands.push_back(cmd);
        } else {
            return bad(error, line_number, "unknown item '" + kind + "'");
        }
    }
    return true;
}

// The result is 0x00RRGGBB. Copying a channel's top bits into its low ones makes full intensity
// reach 255: 31 gives 248 | 7, so 0x7C00 becomes 0xFF0000.
std::uint32_t rgb_from_555(std::uint16_t value) {
    auto expand = [](std::uint32_t c) { return (c << 3) | (c >> 2); };
    return (expand((value >> 10) & 31) << 16) | (expand((value >> 5) & 31) << 8) |
           expand(value & 31);
}

SceneMemory::SceneMemory(const SceneScript& scene) {
    for (const auto& p : scene.palette) palette_rgb[p.index] = rgb_from_555(p.value);
    for (const auto& t : scene.textures)
        std::copy(t.bytes.begin(), t.bytes.end(), texture.begin() + t.offset);
}

// The view points into this object's vectors, so it is usable only while the object lives and they
// are not resized.
VideoMemory SceneMemory::view() {
    VideoMemory m;
    m.vram = vram.data();
    m.vram_entries = vram.size();
    m.texture_ram = texture.data();
    m.texture_bytes = texture.size();
    m.palette_rgb = palette_rgb.data();
    m.palette_entries = palette_rgb.size();
    return m;
}

std::vector<std::uint8_t> SceneMemory::picture(RasterClip clip) const {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(std::size_t(clip.width) * clip.height * 8);
    for (int page = 0; page < 2; ++page) {
        for (int y = 0; y < clip.height; ++y) {
            for (int x = 0; x < clip.width; ++x) {
                // Rows are kVramPitch entries apart whatever the clip width. Bit 15 of the video
                // word is dropped, so 0x8005 and 0x0005 give the same colour.
                const std::uint32_t c =
                    palette_rgb[vram[page * kVramPageEntries + y * kVramPitch + x] & 0x7FFF];
                rgba.insert(rgba.end(),
                            {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                             static_cast<std::uint8_t>(c), 255});
            }
        }
    }
    return rgba;
}

bool load_composite_scene(SceneScript* scene, std::string* error) {
    const char* data = std::getenv("ZARN_TEST_DATA");
    if (!data) {
        *error = "ZARN_TEST_DATA is not set";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!platform::read_file(std::string(data) + "/video/composite_scene.txt", &bytes, error))
        return false;
    return parse_scene_script(std::string(bytes.begin(), bytes.end()), scene, error);
}

}  // namespace video_test
