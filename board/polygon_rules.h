#pragma once
// The rules behind the GPU path's polygon corrections that need no board: depth mapping and
// decoding of the games' projected points, the point slots, the horizontal placement in a wide
// picture and the two texel analyses. The board's members gather the inputs and call these.

#include "board/video/board_video.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace polygon_rules {

/// The bounds of a command's four corners and of their texture coordinates.
struct CommandBounds {
    int xmin, xmax, ymin, ymax;
    int umin, umax, vmin, vmax;
};
inline CommandBounds command_bounds(const PolygonCommand& cmd) {
    CommandBounds b{cmd.x(0), cmd.x(0), cmd.y(0), cmd.y(0), cmd.u(0), cmd.u(0), cmd.v(0), cmd.v(0)};
    for (int k = 1; k < 4; ++k) {
        b.xmin = std::min(b.xmin, cmd.x(k));
        b.xmax = std::max(b.xmax, cmd.x(k));
        b.ymin = std::min(b.ymin, cmd.y(k));
        b.ymax = std::max(b.ymax, cmd.y(k));
        b.umin = std::min(b.umin, cmd.u(k));
        b.umax = std::max(b.umax, cmd.u(k));
        b.vmin = std::min(b.vmin, cmd.v(k));
        b.vmax = std::max(b.vmax, cmd.v(k));
    }
    return b;
}

// --- Depths ---

/// The scale of a float word's mantissa for each exponent byte e: 2^(e - 23).
constexpr std::array<double, 256> mantissa_scales() {
    std::array<double, 256> at{};
    double p = 1.0;
    for (int e = 23; e < 128; ++e, p *= 2) at[std::size_t(128 + e)] = p;
    p = 0.5;
    for (int e = 22; e >= -128; --e, p /= 2) at[std::size_t(128 + e)] = p;
    return at;
}
inline constexpr std::array<double, 256> kMantissaScales = mantissa_scales();

/// A memory float word as a double, as tms_word_to_double gives it, without a library call:
/// the depth recovery reads a dozen of them for every polygon. The word is (1.m or 0.m - 2)
/// x 2^e, that is the integer 2^23 + m or m - 2^24 scaled by 2^(e - 23), exactly.
inline double tms_float(std::uint32_t word) {
    const int e = static_cast<std::int8_t>(word >> 24);
    if (e == -128) return 0.0;
    const std::int32_t m = static_cast<std::int32_t>(word & 0x7FFFFF);
    const std::int32_t t = (word & 0x800000) ? m - 0x1000000 : m + 0x800000;
    return double(t) * kMantissaScales[std::size_t(e + 128)];
}

/// The first two games' depth mapping of a raw point depth; false when z lies outside
/// (-1024, 10,000,000).
inline bool map_depth_first_games(double z, double* mapped) {
    if (!(z > -1024.0 && z < 10000000.0)) return false;
    if (z >= 1008.0) {
        *mapped = z;
    } else if (z >= 0.0) {
        // 1024/3 x 3^(z/1008): 341.33 at 0, just below 1024 at 1008.
        *mapped = 341.3333 * std::exp(z * 0.0010898931650444865);
    } else {
        *mapped = 512.0 / (1.5 - 0.001875 * z);
    }
    return true;
}
/// The third game's depth mapping of a raw point depth; false when z lies outside
/// (-1500, 10,000,000) or the mapped depth outside [1, 10,000,000).
bool map_depth_krayle(double z, double* mapped);
/// The third game's raw depth word: an integer in [-1499, 1048575], or a positive float word
/// whose exponent byte lies in 5..23; false for any other word.
inline bool decode_krayle_z(std::uint32_t word, double* z) {
    const std::int32_t i = static_cast<std::int32_t>(word);
    if (i >= -1499 && i <= 1048575) {
        *z = i;
        return true;
    }
    if (word >= 0x05000000 && word <= 0x17FFFFFF && (word & 0x800000) == 0) {
        *z = tms_float(word);
        return true;
    }
    return false;
}

// --- Wide placement ---

enum class Game : std::uint8_t { brava, tundel, krayle };

/// The second game's last narrow HUD item, so that the characters of a text keep one shift.
struct HudRowMemo {
    std::uint64_t frame = ~std::uint64_t(0);
    float ymin = 0, ymax = 0, xmin = 0, xmax = 0, shift = 0;
};

/// One polygon as the wide placement sees it.
struct WideInput {
    Game game = Game::brava;
    std::int32_t hud_margin = 0;
    float hud_spread = 0;
    bool two_d = false;
    bool untextured_or_flat = false;
    bool hud_text_active = false;
    float hud_text_shift = 0;
    /// The game shows its race HUD (only read for 2D items with spreading).
    bool race_hud = false;
    std::uint64_t frame = 0;
    int xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

/// The placement: stretch (a full-screen backdrop spread over the whole width) or a shift of
/// every corner.
struct WidePlacement {
    bool stretch = false;
    float shift = 0;
};

WidePlacement wide_placement(const WideInput& in, HudRowMemo& memo);

// --- Texel analyses ---

/// A polygon's texel box: texel (u, v) is byte (texture + (v & 0xFF)) x 256 + (u & 0xFF) of
/// texture RAM, 0 beyond its end.
struct TexelBox {
    const std::uint8_t* texture_ram = nullptr;
    std::size_t texture_bytes = 0;
    std::uint32_t texture = 0;
    int umin = 0, umax = 0, vmin = 0, vmax = 0;

    std::uint8_t at(int u, int v) const {
        const std::size_t i =
            (std::size_t(texture) + std::size_t(v & 0xFF)) * 256 + std::size_t(u & 0xFF);
        return i < texture_bytes ? texture_ram[i] : 0;
    }
};

/// The window of a cut-out part's own texels: true when the box holds specks beside the big
/// parts and the big parts leave a side of the box free; `first` and `last` are v << 8 | u.
bool find_cutout_window(const TexelBox& box, std::uint32_t* first, std::uint32_t* last);
/// A picture's own checkerboard: 0, or bit 16 with bit 17 the parity of its solid texels and
/// bits 18-25 their value.
std::uint32_t find_checkerboard(const TexelBox& box);

// --- Colours ---

struct ColourEntry {
    float r, g, b;
    std::uint8_t value;
};

/// The value whose colour lies nearest to a colour (squared distance; of equals, the smallest
/// value), as a scan of every entry finds it. A colour within the cube of cells around the
/// palette's range scans only its cell's candidates: the entries that can be nearest to some
/// colour of the cell, worked out the first time the cell is asked. Other colours search the
/// entries sorted by red outwards from their red until the red distance alone exceeds the best.
class NearestColour {
public:
    explicit NearestColour(std::vector<ColourEntry> entries);
    std::uint8_t find(float r, float g, float b) const;

    static constexpr int kCellSide = 16;
    static constexpr int kCellOrigin = -64;  ///< the cells cover -64 <= channel < 320
    static constexpr int kCells = 24;        ///< per channel

private:
    std::uint8_t find_by_red(float r, float g, float b) const;
    void fill_cell(std::size_t cell, int i, int j, int k) const;

    std::vector<ColourEntry> by_red_;
    // Per cell: the first candidate in pool_ and their count; kUnfilled until first asked.
    static constexpr std::uint32_t kUnfilled = 0xFFFFFFFF;
    mutable std::vector<std::uint32_t> cell_first_;
    mutable std::vector<std::uint16_t> cell_count_;
    mutable std::vector<ColourEntry> pool_;
    std::array<std::vector<float>, 3> channels_;  ///< r, g, b of by_red_
    mutable std::vector<float> cell_near_;
};

}  // namespace polygon_rules
