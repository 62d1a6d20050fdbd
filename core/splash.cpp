// The splash: a picture of the game covering the game window's client area, with status text
// at the bottom, while the game window cannot show the game yet.

#include "board/video/board_video.h"
#include "core/diagnostics.h"
#include "resources/resources.h"

#include <algorithm>
#include <memory>

namespace {

// Composes a background picture and status text into a pixel buffer and shows it in a separate
// window. show_splash chooses the picture, stores the text and creates the window, and
// set_splash_text then repaints everything at the window's current size. paint_splash does the
// composing from its arguments alone, so it also works with no window open. The rest share this
// one state without a lock, so their calls must not overlap between threads.
struct SplashState {
    SplashPicture picture;
    // Matches none of the kinds 0 to 2, so the first show_splash loads a picture.
    int kind = 255;
    std::string text;
    std::unique_ptr<platform::SplashWindow> window;
    // Counts only repaints that had a window, and is not reset when the splash closes.
    int paints = 0;
};

SplashState& splash() {
    static SplashState s;
    return s;
}

// Each destination pixel is the average of the source pixels its area covers (at least one).
void scale_area_average(const SplashPicture& p, int sx, int sy, int sw, int sh, int cw, int ch,
                        std::uint8_t* out) {
    for (int y = 0; y < ch; ++y) {
        // The product is 64-bit so that large sizes cannot overflow. Shrinking 100 rows to 40, row
        // 1 covers source rows 2 to 4, and row 2 starts at 5, so no source row is skipped or used
        // twice.
        const int y0 = sy + int(std::int64_t(y) * sh / ch);
        // When enlarging, both edges can fall on the same source row; the minimum of one row keeps
        // the area from being empty. With 10 rows stretched to 40, rows 0 to 3 all take source row
        // 0.
        const int y1 = std::max(y0 + 1, sy + int(std::int64_t(y + 1) * sh / ch));
        for (int x = 0; x < cw; ++x) {
            const int x0 = sx + int(std::int64_t(x) * sw / cw);
            const int x1 = std::max(x0 + 1, sx + int(std::int64_t(x + 1) * sw / cw));
            unsigned sum[3] = {0, 0, 0}, n = 0;
            for (int v = y0; v < y1 && v < p.height; ++v)
                for (int u = x0; u < x1 && u < p.width; ++u) {
                    const std::uint8_t* s =
                        &p.bgra[(std::size_t(v) * std::size_t(p.width) + u) * 4];
                    for (int k = 0; k < 3; ++k) sum[k] += s[k];
                    ++n;
                }
            std::uint8_t* d = out + (std::size_t(y) * std::size_t(cw) + x) * 4;
            // Adding n / 2 rounds to the nearest value: a sum of 5 over 2 pixels gives 3. The
            // fourth byte is left alone, as paint_splash has already made it opaque.
            for (int k = 0; k < 3; ++k) d[k] = std::uint8_t(n ? (sum[k] + n / 2) / n : 0);
        }
    }
}

// Starts with one line, so empty text gives one empty line and a newline at the end adds an empty
// last one, which takes up height in the layout.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    return lines;
}

// Lines wider than `limit` broken at blanks; a word wider by itself stays whole.
std::vector<std::string> wrap_lines(const std::vector<std::string>& lines, platform::BoldFont& font,
                                    int limit) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // A limit of 0 or less turns wrapping off.
        if (limit <= 0 || font.text_width(line) <= limit) {
            out.push_back(line);
            continue;
        }
        std::string current;
        std::size_t at = 0;
        // The test includes the line's size so that a trailing blank still yields its empty last
        // word; after the last word, at becomes size + 1 and ends the loop.
        while (at <= line.size()) {
            std::size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            const std::string word = line.substr(at, end - at);
            const std::string longer = current.empty() ? word : current + " " + word;
            // An empty current line takes any word, so an overlong word gets a line of its own
            // instead of pushing out an empty one. paint_splash then makes the font smaller for
            // it.
            if (!current.empty() && font.text_width(longer) > limit) {
                out.push_back(current);
                current = word;
            } else {
                current = longer;
            }
            at = end + 1;
        }
        out.push_back(current);
    }
    return out;
}

void repaint() {
    SplashState& s = splash();
    if (!s.window) return;
    int cw = 0, ch = 0;
    s.window->size(&cw, &ch);
    const std::vector<std::uint8_t> pixels = paint_splash(s.picture, s.text, cw, ch);
    s.window->show_pixels(pixels.data(), cw, ch);
    ++s.paints;
}

}  // namespace

std::vector<std::uint8_t> paint_splash(const SplashPicture& picture, const std::string& text,
                                       int cw, int ch) {
    // Negative sizes are clamped before the unsigned conversion, which would otherwise ask for a
    // huge buffer.
    std::vector<std::uint8_t> out(std::size_t(std::max(cw, 0)) * std::size_t(std::max(ch, 0)) * 4,
                                  0);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    const int pw = picture.width, ph = picture.height;
    if (pw > 0 && ph > 0 && cw >= 1 && ch > 0) {
        const double r = double(cw) / ch;
        int sx = 0, sy = 0, sw = pw, sh = ph;
        // Crops the picture to the window's shape, centred, so it fills the window undistorted. A
        // 400x300 picture in an 800x400 window has r = 2, keeps its full width and shows 200 rows
        // starting at row 50. In a 300x300 window it keeps its height and shows 300 columns
        // starting at column 50.
        if (r > double(pw) / ph) {
            sh = int(pw / r);
            sy = (ph - sh) / 2;
        } else {
            sw = int(ph * r);
            sx = (pw - sw) / 2;
        }
        if (sw > 0 && sh > 0) scale_area_average(picture, sx, sy, sw, sh, cw, ch, out.data());
    }
    if (text.empty() || cw <= 0 || ch <= 0) return out;
    int c = std::max(ch / 28, 18);
    std::unique_ptr<platform::BoldFont> font = platform::BoldFont::open(c);
    if (!font) return out;
    const int limit = cw * 90 / 100;
    const std::vector<std::string> lines = wrap_lines(split_lines(text), *font, limit);
    int widest = 0;
    for (const std::string& line : lines) widest = std::max(widest, font->text_width(line));
    // Only a word that could not be broken gets here. The size shrinks in proportion, but not
    // below 10: size 30, limit 576 and widest 720 give 24. The lines are not wrapped again at the
    // new size.
    if (widest > limit && limit > 0) {
        c = std::max(10, limit * c / widest);
        font = platform::BoldFont::open(c);
        if (!font) return out;
    }
    const int o = std::max(c / 12, 1);
    const int n = int(lines.size());
    const int text_height = font->ascender() - font->descender();
    for (int i = 0; i < n; ++i) {
        // Lines sit 1.5 times the font size apart, counted up from the bottom. With c = 20, ch =
        // 480 and two lines, the boxes end at 430 and 460.
        const int bottom = ch - (3 * c / 2) * (n - 1 - i) - c;
        const int top = bottom - 2 * c;
        // Centred in the box both ways, as one line of the face's full height.
        const int x = (cw - font->text_width(lines[std::size_t(i)])) / 2;
        const int baseline = top + (bottom - top - text_height) / 2 + font->ascender();
        // The black copy, shifted right and down, goes first as a shadow so that the white text
        // stays readable on a bright picture.
        font->draw(out.data(), cw, ch, x + o, baseline + o, 0x000000, lines[std::size_t(i)]);
        font->draw(out.data(), cw, ch, x, baseline, 0xFFFFFF, lines[std::size_t(i)]);
    }
    return out;
}

SplashPicture splash_background(int kind) {
    const char* name = kind == 2   ? "KRAYLE_BACKGROUND"
                       : kind == 1 ? "TUNDEL_BACKGROUND"
                                   : "BACKGROUND";
    std::span<const std::uint8_t> png = find_resource(name);
    if (png.empty()) png = find_resource("BACKGROUND");
    SplashPicture p;
    std::vector<std::uint8_t> rgba;
    if (png.empty() || !decode_png(png.data(), png.size(), &p.width, &p.height, &rgba, nullptr)) {
        // A zero size makes paint_splash leave the background black and makes show_splash try
        // loading again next time.
        p.width = p.height = 0;
        return p;
    }
    // The decoder delivers RGBA and the window pixels are BGRA, so red and blue change places; the
    // picture's own alpha is dropped.
    p.bgra.resize(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        p.bgra[i] = rgba[i + 2];
        p.bgra[i + 1] = rgba[i + 1];
        p.bgra[i + 2] = rgba[i];
        p.bgra[i + 3] = 255;
    }
    return p;
}

void show_splash(platform::Window* game_window, const std::string& text, bool is_tundel,
                 bool is_krayle) {
    SplashState& s = splash();
    // The old window goes before a new one is created, so two splashes are not open together.
    s.window.reset();
    const int kind = is_krayle ? 2 : is_tundel ? 1 : 0;
    if (s.picture.width == 0 || kind != s.kind) {
        s.kind = kind;
        s.picture = splash_background(kind);
    }
    s.text = text;
    std::string error;
    s.window = platform::create_splash_window(game_window, &error);
    repaint();
}

void set_splash_text(const std::string& text) {
    SplashState& s = splash();
    if (text == s.text) return;
    s.text = text;
    repaint();
}

void close_splash() {
    // Picture and kind stay in memory, so showing the same kind again needs no decoding.
    splash().window.reset();
}

bool splash_open() {
    return splash().window != nullptr;
}

bool splash_pixels(std::vector<std::uint8_t>* bgra, int* width, int* height) {
    const SplashState& s = splash();
    return s.window && s.window->pixels(bgra, width, height);
}

int splash_paint_count() {
    return splash().paints;
}
