/*
 * Opens one fixed bold font through FreeType, measures text with it and blends text into 4-byte
 * pixels. The object returned by open owns both library and face, and each failure on the way
 * there releases what was already made. Measuring and drawing take one byte as one character code
 * and step by the same advances, without kerning.
 */
#include "platform/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

namespace platform {

namespace {

constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

class FreeTypeFont final : public BoldFont {
public:
    FreeTypeFont(FT_Library library, FT_Face face) : library_(library), face_(face) {}
    // The face goes first, because FT_Done_FreeType also destroys the faces still belonging to the
    // library.
    ~FreeTypeFont() override {
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }

    int text_width(const std::string& text) override {
        int width = 0;
        // Advances are in 1/64 pixel, so 640 >> 6 is 10 pixels. A character that fails to load
        // adds nothing.
        for (unsigned char c : text)
            if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) == 0)
                width += int(face_->glyph->advance.x >> 6);
        return width;
    }
    int ascender() const override { return int(face_->size->metrics.ascender >> 6); }
    int descender() const override { return int(face_->size->metrics.descender >> 6); }

    void draw(std::uint8_t* bgra, int width, int height, int x, int baseline, std::uint32_t rgb,
              const std::string& text) override {
        const std::uint8_t colour[3] = {std::uint8_t(rgb), std::uint8_t(rgb >> 8),
                                        std::uint8_t(rgb >> 16)};
        for (unsigned char c : text) {
            if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face_->glyph;
            const FT_Bitmap& b = g->bitmap;
            for (unsigned row = 0; row < b.rows; ++row) {
                // bitmap_top counts upward from the baseline: baseline 20 and top 12 put the first
                // row at y = 8.
                const int py = baseline - g->bitmap_top + int(row);
                if (py < 0 || py >= height) continue;
                for (unsigned col = 0; col < b.width; ++col) {
                    const int px = x + g->bitmap_left + int(col);
                    if (px < 0 || px >= width) continue;
                    const unsigned a = b.buffer[row * unsigned(b.pitch) + col];
                    std::uint8_t* p = bgra + (std::size_t(py) * std::size_t(width) + px) * 4;
                    // Coverage a mixes colour and background, and 127 rounds the division: 255
                    // over 0 at a = 128 gives 128. The fourth byte stays unchanged.
                    for (int k = 0; k < 3; ++k)
                        p[k] = std::uint8_t((colour[k] * a + p[k] * (255 - a) + 127) / 255);
                }
            }
            x += int(g->advance.x >> 6);
        }
    }

private:
    FT_Library library_;
    FT_Face face_;
};

}  // namespace

std::unique_ptr<BoldFont> BoldFont::open(int em_pixels) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, kFontPath, 0, &face) != 0) {
        FT_Done_FreeType(library);
        return nullptr;
    }
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(em_pixels)) != 0) {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        return nullptr;
    }
    return std::make_unique<FreeTypeFont>(library, face);
}

}  // namespace platform
