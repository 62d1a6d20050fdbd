/*
 * Turns a scene written as text into board memory and polygon commands, and turns drawn memory
 * back into a picture. parse_scene_script splits each line into a kind and its arguments and fills
 * a SceneScript. A SceneMemory built from that script holds the palette as RGB and the texture
 * bytes, next to the video RAM. Drawing goes through the pointers that view hands out, and picture
 * then reads the result through the same palette. The order is therefore parse, construct, draw,
 * picture.
 */
#include "tests/board/video/scene_script.h"

#include <sstream>

namespace video_test {

namespace {

// Returns false so that the parser can report and leave in one statement. The error pointer is
// written without a test, so it must point to a string.
bool bad(std::string* error, int line, const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
}

// Accepts one to eight characters that form a hexadecimal number no greater than max, and writes
// *out only on success. Eight digits fit in 32 bits, so stoul cannot overflow, but it still throws
// on text that does not start with a number.
bool hex_word(const std::string& text, std::uint32_t max, std::uint32_t* out) {
    if (text.empty() || text.size() > 8) return false;
    std::size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used, 16);
    } catch (...) {
        return false;
    }
    // stoul stops at the first character it cannot use, so "12G" would pass as 0x12 without the
    // comparison of lengths.
    if (used != text.size() || v > max) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// The scene is cleared first and filled as lines are read, so after a failure it holds the items
// before the error. A text of only blank lines and comments succeeds with an empty scene.
bool parse_scene_script(const std::string& text, SceneScript* scene, std::string* error) {
    *scene = {};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Comments are cut after the line has been counted, so error messages keep the line
        // numbers of the text.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind)) continue;
        std::vector<std::string> args;
        for (std::string a; words >> a;) args.push_back(a);
        if (kind == "clip") {
            if (args.size() != 2) return bad(error, number, "clip takes a width and a height");
            scene->clip.width = std::stoi(args[0]);
            scene->clip.height = std::stoi(args[1]);
        } else if (kind == "palette") {
            std::uint32_t first = 0;
            if (args.empty() || !hex_word(args[0], kPaletteEntries - 1, &first))
                return bad(error, number, "bad palette index");
            for (std::size_t i = 1; i < args.size(); ++i) {
                std::uint32_t v = 0;
                // The words go to consecutive entries: "palette 10 1F 2F" sets entries 0x10 and
                // 0x11. The second test stops a run that would pass the last entry.
                if (!hex_word(args[i], 0xFFFF, &v) || first + i - 1 >= kPaletteEntries)
                    return bad(error, number, "bad palette word");
                scene->palette.push_back(
                    {static_cast<std::uint32_t>(first + i - 1), static_cast<std::uint16_t>(v)});
            }
        } else if (kind == "texture") {
            std::uint32_t offset = 0;
            // The number of arguments is tested first, because the later tests read both. Two hex
            // digits make a byte, so an odd length is refused, and offset plus half the length
            // must not pass the end of texture RAM.
            if (args.size() != 2 || !hex_word(args[0], kTextureBytes - 1, &offset) ||
                args[1].size() % 2 || offset + args[1].size() / 2 > kTextureBytes)
                return bad(error, number,
                           "texture takes a byte offset and bytes inside texture RAM");
            SceneScript::TextureBytes t{offset, {}};
            for (std::size_t i = 0; i < args[1].size(); i += 2) {
                std::uint32_t b = 0;
                if (!hex_word(args[1].substr(i, 2), 0xFF, &b))
                    return bad(error, number, "bad texture byte");
                t.bytes.push_back(static_cast<std::uint8_t>(b));
            }
            scene->textures.push_back(std::move(t));
        } else if (kind == "poly") {
            std::uint32_t page = 0;
            if (args.size() != 17 || !hex_word(args[0], 1, &page))
                return bad(error, number, "poly takes a page and sixteen words");
            PolygonCommand cmd;
            cmd.page = static_cast<std::uint8_t>(page);
            for (int i = 0; i < 16; ++i) {
                std::uint32_t w = 0;
                if (!hex_word(args[i + 1], 0xFFFF, &w))
                    return bad(error, number, "bad command word");
                cmd.words[i] = static_cast<std::uint16_t>(w);
            }
            scene->commands.push_back(cmd);
        } else {
            return bad(error, number, "unknown item '" + kind + "'");
        }
    }
    return true;
}

// Each 5-bit channel is widened by repeating its top three bits below it, so 0 stays 0, 16 becomes
// 132 and 31 becomes 255. Red is in bits 10 to 14, and bit 15 is ignored: 0x7C00 gives 0xFF0000.
std::uint32_t rgb_from_555(std::uint16_t value) {
    auto expand = [](std::uint32_t c) { return (c << 3) | (c >> 2); };
    return (expand((value >> 10) & 31) << 16) | (expand((value >> 5) & 31) << 8) |
           expand(value & 31);
}

// Items are applied in script order, so a later one wins where two overlap. Nothing is checked
// here: indices and offsets must already be in range, as the parser ensures.
SceneMemory::SceneMemory(const SceneScript& scene) {
    for (const auto& p : scene.palette) palette_rgb[p.index] = rgb_from_555(p.value);
    for (const auto& t : scene.textures)
        std::copy(t.bytes.begin(), t.bytes.end(), texture.begin() + t.offset);
}

// The view owns nothing. Its pointers lead into this object, which must outlive it.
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

// Page 0 comes first and page 1 below it, so the picture is twice the clip height. With four bytes
// a pixel that makes the eight bytes per clip pixel reserved here.
std::vector<std::uint8_t> SceneMemory::picture(RasterClip clip) const {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(std::size_t(clip.width) * clip.height * 8);
    for (int page = 0; page < 2; ++page) {
        for (int y = 0; y < clip.height; ++y) {
            for (int x = 0; x < clip.width; ++x) {
                // Bit 15 of a video RAM word does not take part in the lookup, so 0x8001 shows
                // palette entry 1.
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

}  // namespace video_test
