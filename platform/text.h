#pragma once
// Text drawn into pictures in memory: one bold sans-serif face (DejaVu Sans Bold), hinted,
// grey-level anti-aliased.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class BoldFont {
public:
    /// The face at an em height of `em_pixels`; null when the font is not installed.
    static std::unique_ptr<BoldFont> open(int em_pixels);
    virtual ~BoldFont() = default;
    /// The sum of the hinted advances of the text's characters (no kerning), in pixels.
    virtual int text_width(const std::string& text) = 0;
    /// Above the baseline (positive) and below it (negative), in pixels.
    virtual int ascender() const = 0;
    virtual int descender() const = 0;
    /// Draws the text with its pen starting at (x, baseline) in colour 0x00RRGGBB over a
    /// width x height BGRA picture, clipped to it.
    virtual void draw(std::uint8_t* bgra, int width, int height, int x, int baseline,
                      std::uint32_t rgb, const std::string& text) = 0;
};

}  // namespace platform
