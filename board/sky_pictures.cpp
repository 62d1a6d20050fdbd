// The second game's sky pictures repaired in texture RAM itself: single dark texels in the
// clouds replaced by their left neighbour, and the seams of the six-picture panorama
// cross-faded. Each repair works once per picture content; it is computed on a copy, then the
// quads already built (which show the old texels) are flushed, and only then is texture RAM
// written, as the CPU's own texture writes are. The series' other pictures are offered to the
// texture export too.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Edits sky texels in place and remembers content hashes so that finished work is not repeated.
// repair_sky drives it: it cleans the command's picture, then the rest of the series, and last
// blends the seams, which need the cleaned texels. clean_sky_picture and blend_sky_seams share the
// scratch buffers sky_copy (read) and sky_repaired (written), and both store their result through
// write_texture_block, which flushes, marks the changed rows and raises texture_generation.
// sky_picture_index ties a command to its place in the series, for the repairs and for
// export_sky_series.
constexpr std::size_t kPictureBytes = 0x10000;
constexpr std::size_t kSeriesBytes = 6 * kPictureBytes;

// Floating point, because the seam blend works with negative differences and fractions of a colour
// step.
struct Colour {
    float r, g, b;
};

Colour colour_of(std::uint32_t c) {
    return {float(c >> 16 & 0xFF), float(c >> 8 & 0xFF), float(c & 0xFF)};
}

/// Copies of the command for every other picture of the series (picture n is the command's).
template <typename Visit>
void other_series_pictures(const PolygonCommand& cmd, std::int32_t base, std::int32_t n,
                           const ZarnUnit::SkySeries& series, Visit visit) {
    const std::int32_t step = std::int32_t(series.step), count = std::int32_t(series.count);
    for (std::int32_t i = 0; i < count; ++i) {
        if (i == n) continue;
        PolygonCommand other = cmd;
        other.words[PolygonCommand::kTexture] = static_cast<std::uint16_t>(base + i * step);
        visit(other);
    }
}

}  // namespace

// The step must be non-zero before sky_picture_index divides by it, and base_var must lie in RAM
// before it is read.
bool ZarnUnit::sky_series_known() const {
    return sky_series.step != 0 && sky_series.count != 0 && sky_series.base_var != 0 &&
           sky_series.base_var < ram.size();
}

// Finds n from texture = base + n * step: base 1024, step 256 and texture 1536 give n = 2. The
// outputs are meaningful only when it returns true.
bool ZarnUnit::sky_picture_index(const PolygonCommand& cmd, std::int32_t* base,
                                 std::int32_t* n) const {
    if (!cmd.textured() || !sky_series_known()) return false;
    *base = std::int32_t(ram_word(sky_series.base_var) & 0xFFFF);
    const std::int32_t step = std::int32_t(sky_series.step), count = std::int32_t(sky_series.count);
    *n = (std::int32_t(cmd.texture()) - *base) / step;
    // Multiplying back rejects textures between pictures. Division rounds towards zero, so a
    // texture one below the base also gives n = 0 and is caught here.
    return *n >= 0 && *n < count && *base + *n * step == std::int32_t(cmd.texture());
}

void ZarnUnit::repair_sky(const PolygonCommand& cmd) {
    if (!clean_sky) return;
    clean_sky_picture(cmd);
    // The command's own picture is cleaned wherever it came from; the rest of the series follows
    // only while the CPU is inside the sky routine.
    if (!video.sky_routine.contains(cpu->m_pc)) return;
    std::int32_t base = 0, n = 0;
    if (!sky_picture_index(cmd, &base, &n)) return;
    other_series_pictures(cmd, base, n, sky_series,
                          [this](const PolygonCommand& other) { clean_sky_picture(other); });
    const std::int32_t step = std::int32_t(sky_series.step);
    // A step of 256 rows of 256 bytes puts the pictures back to back, which the blend relies on
    // when it treats the series as one block.
    if (!textures.active() && backend && step == 256 && in_race())
        blend_sky_seams(std::uint32_t(base), cmd.palette());
}

// The caller must have checked that the whole picture lies in texture RAM. Each word is multiplied
// in by position, so moved texels change the hash as well.
std::uint64_t ZarnUnit::picture_hash(std::uint32_t picture) const {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < kPictureBytes; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, texture_ram.data() + picture + i, 8);  // little-endian host
        h = h * 31 + w;
    }
    return h;
}

void ZarnUnit::clean_sky_picture(const PolygonCommand& cmd) {
    if (!cmd.textured() || (cmd.flags() & 0x2C00) != 0 || !in_race()) return;
    const auto [xmin, xmax, ymin, ymax, umin, umax, vmin, vmax] =
        polygon_rules::command_bounds(cmd);
    // Accepts only a large upright rectangle showing nearly a whole 256 by 256 picture; the corner
    // test below turns away tilted quads.
    if (xmax - xmin < 200 || ymax - ymin < 200 || umax - umin < 250 || vmax - vmin < 250) return;
    for (int k = 0; k < 4; ++k) {
        if ((cmd.x(k) != xmin && cmd.x(k) != xmax) || (cmd.y(k) != ymin && cmd.y(k) != ymax))
            return;
    }
    const std::uint32_t picture = (std::uint32_t(cmd.texture()) << 8) & 0x3FFFFF;
    if (std::size_t(picture) + kPictureBytes > texture_ram.size()) return;
    std::uint64_t h = picture_hash(picture);
    // Keyed by place and compared by content, so a new picture loaded at the same offset is
    // examined again.
    if (auto it = cleaned_pictures.find(picture); it != cleaned_pictures.end() && it->second == h)
        return;

    // Brightness is the sum of the three channels, 0 to 765, under this command's palette.
    std::array<int, 256> bright{};
    for (int t = 0; t < 256; ++t) {
        const std::uint32_t c = palette_rgb[(cmd.palette() + t) & 0x7FFF];
        bright[std::size_t(t)] = int(c >> 16 & 0xFF) + int(c >> 8 & 0xFF) + int(c & 0xFF);
    }
    const std::uint8_t* src = texture_ram.data() + picture;
    sky_copy.assign(src, src + kPictureBytes);
    sky_repaired = sky_copy;
    bool replaced = false;
    // The outermost rows and columns are skipped, as their texels lack eight neighbours within the
    // picture.
    for (int y = 1; y <= 254; ++y) {
        for (int x = 1; x <= 254; ++x) {
            // A texel is dark when all eight neighbours are more than 100 brighter: at 300, each
            // must be at least 401.
            const int b = bright[sky_copy[std::size_t(y * 256 + x)]] + 100;
            bool dark = true;
            for (int dy = -1; dy <= 1 && dark; ++dy)
                for (int dx = -1; dx <= 1 && dark; ++dx)
                    if ((dx || dy) && !(b < bright[sky_copy[std::size_t((y + dy) * 256 + x + dx)]]))
                        dark = false;
            if (!dark) continue;
            // Tests read sky_copy and results go to sky_repaired, so one replacement cannot affect
            // the next test. The left neighbour is much brighter, so it is never a dark texel
            // itself.
            sky_repaired[std::size_t(y * 256 + x)] = sky_copy[std::size_t(y * 256 + x - 1)];
            replaced = true;
        }
    }
    // An unchanged picture costs no flush and no new generation. After a write the hash is taken
    // again, so that the repaired content is what gets remembered.
    if (replaced) {
        write_texture_block(picture, sky_repaired.data(), kPictureBytes);
        h = picture_hash(picture);
    }
    cleaned_pictures[picture] = h;
}

void ZarnUnit::write_texture_block(std::uint32_t offset, const std::uint8_t* bytes,
                                   std::size_t size) {
    if (backend) {
        // Queued quads still refer to the old texels, so they must go out before the copy below
        // overwrites them.
        if (!quad_runs.empty()) flush_quads();
        // The dirty range counts rows of 256 bytes, both ends included: offset 0x10000 with size
        // 0x10000 marks rows 256 to 511.
        widen(dirty_texture_min, dirty_texture_max, std::int32_t(offset >> 8));
        widen(dirty_texture_min, dirty_texture_max, std::int32_t((offset + size - 1) >> 8));
    }
    std::memcpy(texture_ram.data() + offset, bytes, size);
    ++texture_generation;
}

// Covers just the 48 columns at each side of the six pictures' 1536 rows, the ones the blend
// rewrites; changes in the middle do not count.
std::uint64_t ZarnUnit::texture_bank_hash(std::uint64_t seed, std::uint32_t start) const {
    std::uint64_t h = seed;
    for (std::size_t row = 0; row < 1536; ++row) {
        const std::uint8_t* p = texture_ram.data() + start + row * 256;
        for (int c = 0; c < 48; ++c) h = h * 31 + p[c];
        for (int c = 208; c < 256; ++c) h = h * 31 + p[c];
    }
    return h;
}

void ZarnUnit::blend_sky_seams(std::uint32_t base, std::uint16_t palette) {
    const std::uint32_t start = base * 256;
    // An equal generation means no recorded texture write since the last check, which saves
    // hashing on most calls with unchanged textures.
    if (texture_generation == seam_generation || sky_series.count != 6 ||
        std::size_t(start) + kSeriesBytes > texture_ram.size())
        return;
    // The stored hash is that of the blended result, so a match means the seams are done; blending
    // them again would alter them further.
    if (texture_bank_hash(palette, start) == seam_hash) {
        seam_generation = texture_generation;
        return;
    }
    std::array<bool, 256> used{};
    const std::uint8_t* src = texture_ram.data() + start;
    for (std::size_t i = 0; i < kSeriesBytes; ++i) used[src[i]] = true;
    std::array<Colour, 256> colour{};
    for (int t = 0; t < 256; ++t)
        colour[std::size_t(t)] = colour_of(palette_rgb[(palette + t) & 0x7FFF]);
    std::vector<std::uint8_t> values;
    bool bright = false;
    for (int t = 0; t < 256; ++t) {
        if (!used[std::size_t(t)]) continue;
        values.push_back(std::uint8_t(t));
        const Colour& c = colour[std::size_t(t)];
        bright = bright || c.r >= 200 || c.g >= 200 || c.b >= 200;
    }
    // Nothing is recorded here, so a later call with a brighter palette can still do the blend.
    if (!bright) return;
    std::vector<polygon_rules::ColourEntry> entries;
    // Limiting the choice to texel values the series already uses keeps stray palette entries out
    // of the sky.
    for (std::uint8_t v : values) entries.push_back({colour[v].r, colour[v].g, colour[v].b, v});
    const polygon_rules::NearestColour nearest_colour(entries);
    auto nearest = [&](float r, float g, float b) { return nearest_colour.find(r, g, b); };

    sky_copy.assign(src, src + kSeriesBytes);
    sky_repaired = sky_copy;
    auto texel = [&](int pic, int y, int x) -> std::uint8_t {
        return sky_copy[std::size_t(pic) * kPictureBytes + std::size_t(y) * 256 + std::size_t(x)];
    };
    // Six seams, the last joining picture 5 back to picture 0. Each seam changes its own columns
    // and reads from sky_copy, so their order does not matter.
    for (int s = 1; s <= 6; ++s) {
        const int prev = s - 1, next = s % 6;
        // For each row, the mean colour step across the seam, taken from four columns on either
        // side.
        std::array<Colour, 256> diff{};
        for (int y = 0; y < 256; ++y) {
            Colour d{0, 0, 0};
            for (int c = 0; c < 4; ++c) {
                const Colour& a = colour[texel(next, y, c)];
                const Colour& b = colour[texel(prev, y, 252 + c)];
                d.r += a.r - b.r;
                d.g += a.g - b.g;
                d.b += a.b - b.b;
            }
            diff[std::size_t(y)] = {d.r / 4, d.g / 4, d.b / 4};
        }
        for (int y = 0; y < 256; ++y) {
            Colour d{0, 0, 0};
            int n = 0;
            // Averages up to five rows so the correction does not streak; row 0 has just rows 0 to
            // 2, hence the division by n.
            for (int z = std::max(0, y - 2); z <= std::min(255, y + 2); ++z, ++n) {
                d.r += diff[std::size_t(z)].r;
                d.g += diff[std::size_t(z)].g;
                d.b += diff[std::size_t(z)].b;
            }
            d = {d.r / float(n), d.g / float(n), d.b / float(n)};
            for (int k = 0; k < 48; ++k) {
                // Each side takes nearly half the step at the seam, fading to almost none 48
                // columns away: a step of 20 moves the edge texels about 9.9 towards each other.
                const float w = (1.0f - (float(k) + 0.5f) / 48.0f) * 0.5f;
                const Colour& a = colour[texel(prev, y, 255 - k)];
                sky_repaired[std::size_t(prev) * kPictureBytes + std::size_t(y) * 256 +
                             std::size_t(255 - k)] =
                    nearest(a.r + d.r * w, a.g + d.g * w, a.b + d.b * w);
                const Colour& b = colour[texel(next, y, k)];
                sky_repaired[std::size_t(next) * kPictureBytes + std::size_t(y) * 256 +
                             std::size_t(k)] = nearest(b.r - d.r * w, b.g - d.g * w, b.b - d.b * w);
            }
        }
    }
    write_texture_block(start, sky_repaired.data(), kSeriesBytes);
    // Both values are taken after the write, which raises the generation and changes the hashed
    // columns; earlier values would make the next call blend again.
    seam_generation = texture_generation;
    seam_hash = texture_bank_hash(palette, start);
}

void ZarnUnit::export_sky_series(const PolygonCommand& cmd) {
    std::int32_t base = 0, n = 0;
    if (!sky_picture_index(cmd, &base, &n)) return;
    other_series_pictures(cmd, base, n, sky_series, [this](const PolygonCommand& other) {
        // The quad pointer is null because these pictures are not being drawn; the helper skips
        // the command's own picture.
        textures.on_quad(other, texture_ram.data(), palette_rgb.data(), texture_generation,
                         static_cast<GpuQuad*>(nullptr));
    });
}
