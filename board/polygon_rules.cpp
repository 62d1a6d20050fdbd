// The board-free rules of the GPU path's polygon corrections (see polygon_rules.h).

#include "board/polygon_rules.h"

#include "board/game_support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <emmintrin.h>
#include <limits>
#include <utility>
#include <vector>

namespace polygon_rules {

bool map_depth_krayle(double z, double* mapped) {
    if (!(z > -1500.0 && z < 10000000.0)) return false;
    // The curve meets z at 504, where 504 / (2 - 1) = 504, and stays positive below: 0 maps to 252
    // and -504 to 168.
    const double d = z < 504.0 ? 504.0 / (2.0 - z / 504.0) : z;
    if (!(d >= 1.0 && d < 10000000.0)) return false;
    *mapped = d;
    return true;
}

WidePlacement wide_placement(const WideInput& in, HudRowMemo& memo) {
    const float margin = static_cast<float>(in.hud_margin);
    const bool backdrop =
        in.untextured_or_flat && in.xmin <= 0 && in.xmax >= 511 && in.ymin <= 0 && in.ymax >= 399;
    bool spread = false;
    if (in.two_d) {
        if (in.hud_text_active && !backdrop) return {false, in.hud_text_shift};
        spread = in.hud_spread > 0 && in.race_hud && !backdrop;
    }
    // Everything that is not spread, 3D polygons included, moves by the plain margin, which keeps
    // the picture centred. A backdrop is stretched and needs no shift.
    if (!spread) return {backdrop, backdrop ? 0.0f : margin};

    const double cy = (in.ymin + in.ymax) / 2.0, cx = (in.xmin + in.xmax) / 2.0;
    const int width = in.xmax - in.xmin, height = in.ymax - in.ymin;
    const bool band = cy < 110 || cy >= 290 || (in.game == Game::krayle && cy >= 250 && cx < 118);
    const bool small_right = cx > 420 && cy < 215 && width < 90;
    const double left = in.game == Game::brava ? 171 : 118;
    const double right = in.game == Game::brava ? 341 : 400;
    if (in.game == Game::krayle && width > 200 && height > 200) return {false, margin};
    // The margin is the default; items near the left edge move less and those near the right edge
    // more. With margin 64 and spread 0.5 they move 32 and 96; with spread 1 they move 0 and 128.
    float s = margin;
    if (band && cx < left) {
        s = (1 - in.hud_spread) * margin;
    } else if (band && cx > right) {
        s = (1 + in.hud_spread) * margin;
    } else if (small_right && cx > 341) {
        s = (1 + in.hud_spread) * margin;
    }
    if (in.game == Game::tundel && band && width < 40) {
        // The characters of one text keep the shift of its first character.
        const float ymin = float(in.ymin), ymax = float(in.ymax), xmin = float(in.xmin);
        // A character at x 100 to 116 has centre 108 and takes the left shift. The next, at 118 to
        // 134, has centre 126 and alone would get the plain margin, but it starts no later than
        // 116 + 14 on the same row in the same frame, so it inherits the shift.
        if (memo.frame == in.frame && std::fabs(ymin - memo.ymin) <= 3 &&
            std::fabs(ymax - memo.ymax) <= 3 && memo.xmin - 4 <= xmin && xmin <= memo.xmax + 14)
            s = memo.shift;
        // The memo takes this item's own bounds but the shift just chosen, so the shift passes
        // from character to character. This relies on the characters of a text arriving one after
        // another.
        memo = {in.frame, ymin, ymax, xmin, float(in.xmax), s};
    }
    return {false, s};
}

// Flood-fills the solid texels into four-connected parts, calls a part a speck when it has at most
// a twelfth of the largest part's texels, and returns the window around the rest.
bool find_cutout_window(const TexelBox& box, std::uint32_t* first, std::uint32_t* last) {
    const int cols = box.umax - box.umin + 1, rows = box.vmax - box.vmin + 1;
    if (cols <= 0 || rows <= 0) return false;
    struct Component {
        int size, cmin, cmax, rmin, rmax;
    };
    std::vector<Component> parts;
    std::vector<std::int32_t> label(std::size_t(cols) * std::size_t(rows), -1);
    std::vector<std::int32_t> stack;
    auto solid = [&](int c, int r) { return box.at(box.umin + c, box.vmin + r) != 0; };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::size_t i = std::size_t(r) * std::size_t(cols) + std::size_t(c);
            if (label[i] >= 0 || !solid(c, r)) continue;
            const std::int32_t id = std::int32_t(parts.size());
            Component comp{0, c, c, r, r};
            // A texel is labelled when pushed, not when popped, so it enters the stack once and is
            // counted once.
            label[i] = id;
            stack.assign(1, std::int32_t(i));
            while (!stack.empty()) {
                const std::int32_t at = stack.back();
                stack.pop_back();
                const int ac = at % cols, ar = at / cols;
                ++comp.size;
                comp.cmin = std::min(comp.cmin, ac);
                comp.cmax = std::max(comp.cmax, ac);
                comp.rmin = std::min(comp.rmin, ar);
                comp.rmax = std::max(comp.rmax, ar);
                // Diagonal texels do not join: a speck touching a big part only by a corner stays
                // a part of its own.
                const int nc[4] = {ac - 1, ac + 1, ac, ac};
                const int nr[4] = {ar, ar, ar - 1, ar + 1};
                for (int k = 0; k < 4; ++k) {
                    if (nc[k] < 0 || nc[k] >= cols || nr[k] < 0 || nr[k] >= rows) continue;
                    const std::size_t j =
                        std::size_t(nr[k]) * std::size_t(cols) + std::size_t(nc[k]);
                    if (label[j] >= 0 || !solid(nc[k], nr[k])) continue;
                    label[j] = id;
                    stack.push_back(std::int32_t(j));
                }
            }
            parts.push_back(comp);
        }
    }
    int largest = 0;
    for (const Component& p : parts) largest = std::max(largest, p.size);
    bool speck = false;
    int cmin = cols, cmax = -1, rmin = rows, rmax = -1;
    for (const Component& p : parts) {
        // The product avoids a rounded division. With a largest part of 120 texels, 10 texels make
        // a speck (120 is not above 120) and 11 do not.
        if (p.size * 12 > largest) {
            cmin = std::min(cmin, p.cmin);
            cmax = std::max(cmax, p.cmax);
            rmin = std::min(rmin, p.rmin);
            rmax = std::max(rmax, p.rmax);
        } else {
            speck = true;
        }
    }
    const int du = cols - 1, dv = rows - 1;
    // Without a speck or without a free side the window could cut no speck away. Its corners go
    // back to texture coordinates: vmin 16, rmin 2, umin 32 and cmin 1 give 18 << 8 | 33 = 0x1221.
    if (!speck || cmax < cmin || !(cmin > 0 || rmin > 0 || cmax < du || rmax < dv)) return false;
    *first = std::uint32_t((box.vmin + rmin) << 8 | (box.umin + cmin));
    *last = std::uint32_t((box.vmin + rmax) << 8 | (box.umin + cmax));
    return *last != 0;
}

std::uint32_t find_checkerboard(const TexelBox& box) {
    // Two counters per texel value, one for each parity of u + v.
    std::array<std::uint32_t, 512> counts{};
    for (int v = box.vmin; v <= box.vmax; ++v) {
        for (int u = box.umin; u <= box.umax; ++u) {
            const std::uint8_t t = box.at(u, v);
            if (t == 0) continue;
            // Neighbours are read past the box's edges too, wrapping at 256, so an edge texel is
            // judged by what lies beside it in texture RAM.
            const int zeros = (box.at(u - 1, v) == 0) + (box.at(u + 1, v) == 0) +
                              (box.at(u, v - 1) == 0) + (box.at(u, v + 1) == 0);
            if (zeros < 3) continue;
            constexpr int kDiag[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
            for (const auto& d : kDiag) {
                if (box.at(u + d[0], v + d[1]) == t && box.at(u + d[0], v) == 0 &&
                    box.at(u, v + d[1]) == 0) {
                    ++counts[2 * std::size_t(t) + std::size_t((u + v) & 1)];
                    break;
                }
            }
        }
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best]) best = i;
    // Index 11 is value 5 with odd parity: 11 << 17 | 0x10000 = 0x170000. Fewer than 24 matching
    // texels give 0.
    return counts[best] >= 24 ? std::uint32_t(best) << 17 | 0x10000 : 0;
}

NearestColour::NearestColour(std::vector<ColourEntry> entries)
    : by_red_(std::move(entries)),
      cell_first_(std::size_t(kCells) * kCells * kCells, kUnfilled),
      cell_count_(cell_first_.size(), 0) {
    // The binary search and the early stop in find_by_red both need this order.
    std::stable_sort(by_red_.begin(), by_red_.end(),
                     [](const ColourEntry& a, const ColourEntry& b) { return a.r < b.r; });
    for (const ColourEntry& e : by_red_) {
        channels_[0].push_back(e.r);
        channels_[1].push_back(e.g);
        channels_[2].push_back(e.b);
    }
    // Padded to whole groups of four with entries far from every cell.
    for (std::vector<float>& c : channels_) c.resize((by_red_.size() + 3) / 4 * 4, 1e6f);
    // fill_cell stores four distances at a time, so this needs the padded length, not the
    // palette's.
    cell_near_.resize(channels_[0].size());
}

namespace {

/// The offer of one entry to the best so far: the smaller distance, of equals the smaller value.
inline void offer_colour(const ColourEntry& e, float r, float g, float b, float& best_d,
                         int& best) {
    const float dr = e.r - r, dg = e.g - g, db = e.b - b;
    const float d = dr * dr + dg * dg + db * db;
    // A negative best means nothing is held yet, so the starting best_d of 0 is not compared.
    // Giving ties to the smaller value makes the result independent of the scan order, so both
    // searches agree.
    if (best < 0 || d < best_d || (d == best_d && e.value < best)) {
        best_d = d;
        best = e.value;
    }
}

/// The cell of a channel value, or -1 outside the cells (NaN too).
inline int colour_cell(float c) {
    // Exact: a float below 2^9 plus 64 is a double without rounding.
    const double x = (double(c) - NearestColour::kCellOrigin) * (1.0 / NearestColour::kCellSide);
    // The range must be checked before the cast: -70 gives -0.375, which the cast would turn into
    // cell 0. Inside, 20 gives 5.25 and so cell 5, which starts at 16.
    if (!(x >= 0 && x < NearestColour::kCells)) return -1;
    return int(x);
}

}  // namespace

void NearestColour::fill_cell(std::size_t cell, int i, int j, int k) const {
    // A colour q of the cell has its nearest entry e* within the distance of any entry's
    // farthest point of the cell: mindist(cell, e*) <= d(q, e*) <= min over e of maxdist(cell,
    // e). Every entry whose nearest point of the cell lies that close is a candidate; the margin
    // covers the float rounding of these bounds and of the distances find compares.
    const float lo[3] = {float(kCellOrigin + kCellSide * i), float(kCellOrigin + kCellSide * j),
                         float(kCellOrigin + kCellSide * k)};
    const std::size_t n = by_red_.size();
    // Four entries at a time; the padding entries lie too far to count.
    const __m128 zero = _mm_setzero_ps();
    __m128 far_min = _mm_set1_ps(std::numeric_limits<float>::max());
    float* near = cell_near_.data();
    for (std::size_t e = 0; e < n; e += 4) {
        __m128 d_near = zero, d_far = zero;
        for (int a = 0; a < 3; ++a) {
            const __m128 c = _mm_loadu_ps(channels_[std::size_t(a)].data() + e);
            const __m128 below = _mm_sub_ps(_mm_set1_ps(lo[a]), c);
            const __m128 above = _mm_sub_ps(c, _mm_set1_ps(lo[a] + kCellSide));
            // An entry within the cell's range has gap 0. For a cell of 16 to 32 and an entry at
            // 40, below is -24 and above is 8, so the gap is 8 and the span 24.
            const __m128 gap = _mm_max_ps(zero, _mm_max_ps(below, above));
            // To the farther end of the cell.
            const __m128 span = _mm_max_ps(_mm_sub_ps(zero, below), _mm_sub_ps(zero, above));
            d_near = _mm_add_ps(d_near, _mm_mul_ps(gap, gap));
            d_far = _mm_add_ps(d_far, _mm_mul_ps(span, span));
        }
        _mm_storeu_ps(near + e, d_near);
        far_min = _mm_min_ps(far_min, d_far);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, far_min);
    float limit = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
    limit = limit * (1 + 1e-5f) + 1e-3f;
    // An offset is kept, not a pointer, because pool_ may move as later cells append to it.
    cell_first_[cell] = std::uint32_t(pool_.size());
    // The loop runs to n, not to the padded length, so padding never indexes by_red_.
    for (std::size_t e = 0; e < n; ++e)
        if (cell_near_[e] <= limit) pool_.push_back(by_red_[e]);
    cell_count_[cell] = std::uint16_t(pool_.size() - cell_first_[cell]);
}

std::uint8_t NearestColour::find(float r, float g, float b) const {
    const int i = colour_cell(r), j = colour_cell(g), k = colour_cell(b);
    if (i < 0 || j < 0 || k < 0 || by_red_.empty()) return find_by_red(r, g, b);
    const std::size_t cell = (std::size_t(i) * kCells + std::size_t(j)) * kCells + std::size_t(k);
    // Filling comes before the pointer is taken, as it can reallocate pool_. Although find is
    // const, this changes the mutable cache, so threads sharing one object need a lock.
    if (cell_first_[cell] == kUnfilled) fill_cell(cell, i, j, k);
    const ColourEntry* e = pool_.data() + cell_first_[cell];
    float best_d = 0;
    int best = -1;
    for (std::size_t n = cell_count_[cell]; n > 0; --n, ++e)
        offer_colour(*e, r, g, b, best_d, best);
    return std::uint8_t(best);
}

std::uint8_t NearestColour::find_by_red(float r, float g, float b) const {
    const std::size_t n = by_red_.size();
    // hi is the first entry whose red is at least r; the scan goes up from it and down from the
    // one before.
    std::size_t hi =
        std::size_t(std::lower_bound(by_red_.begin(), by_red_.end(), r,
                                     [](const ColourEntry& e, float v) { return e.r < v; }) -
                    by_red_.begin());
    std::size_t lo = hi;  // the candidates below are lo - 1, lo - 2, ...
    float best_d = 0;
    int best = -1;
    auto offer = [&](const ColourEntry& e) { offer_colour(e, r, g, b, best_d, best); };
    bool up = hi<n, down = lo> 0;
    while (up || down) {
        if (up) {
            const float dr = by_red_[hi].r - r;
            // Further entries this way have reds at least as far off, so the direction ends. The
            // test is strict because at an equal distance an entry could still tie and win with a
            // smaller value.
            if (best >= 0 && dr * dr > best_d) {
                up = false;
            } else {
                offer(by_red_[hi]);
                up = ++hi < n;
            }
        }
        if (down) {
            const float dr = by_red_[lo - 1].r - r;
            if (best >= 0 && dr * dr > best_d) {
                down = false;
            } else {
                offer(by_red_[lo - 1]);
                down = --lo > 0;
            }
        }
    }
    // Only an empty palette leaves best negative, and the answer is then 0.
    return best < 0 ? 0 : std::uint8_t(best);
}

}  // namespace polygon_rules
