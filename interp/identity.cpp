// Polygon identity: the 64-bit id of each drawn polygon and the other hash keys.

#include "interp/interp.h"
#include "interp/prepare.h"

#include <cmath>

// Builds 64-bit keys by chaining hash_combine, or by packing two floored coordinates for a grid
// cell. The leading 1, 2 or 3 gives each kind of hash its own start. A polygon without a source is
// keyed by pc and its own words, any other by object, second address and w[14]; the low two id
// bits are cleared of hash and carry flags.
void polygon_identity(PolygonSource& out, const std::uint16_t* w, const PolygonContext& c,
                      bool no_source) {
    out = PolygonSource{};
    if (no_source) {
        std::uint64_t h = hash_combine(1, c.pc);
        h = hash_combine(h, (std::uint64_t(w[0]) << 32) | (std::uint64_t(w[1]) << 16) | w[14]);
        h = hash_combine(h, (std::uint64_t(w[10]) << 48) | (std::uint64_t(w[11]) << 32) |
                                (std::uint64_t(w[12]) << 16) | w[13]);
        out.id = (h & ~std::uint64_t(2)) | 1;
        return;
    }
    std::uint32_t object = 0, second = 0;
    bool on_chip = false;
    if (c.krayle) {
        object = c.word_at_sp;
        second = c.ar0;
    } else {
        object = c.ar0;
        // Here ar0 points into on-chip memory, so the word at SP names the object instead.
        if (c.ar0 >= 0x809800 && c.ar0 <= 0x809FFF) {
            object = c.word_at_sp;
            on_chip = true;
        }
        second = c.ar1;
    }
    std::uint64_t h = hash_combine(2, object);
    h = hash_combine(h, second);
    h = hash_combine(h, w[14]);
    out.id = (h & ~std::uint64_t(3)) | (std::uint64_t(on_chip) << 1);
    out.object = object;
}

std::uint64_t appearance_hash(const GpuQuad& q) {
    std::uint64_t h =
        hash_combine(3, (std::uint64_t(q.flags & 0xFFFF) << 32) |
                            (std::uint64_t(q.palette & 0xFFFF) << 16) | (q.texture & 0xFFFF));
    for (const GpuQuad::Point& t : q.t) {
        // Doubling keeps half steps apart: 10 and 10.5 become 20 and 21.
        const auto u = static_cast<std::uint32_t>(to_int32_x86(2 * t.x));
        const auto v = static_cast<std::uint32_t>(to_int32_x86(2 * t.y));
        h = hash_combine(h, (std::uint64_t(u) << 32) | v);
    }
    return h;
}

namespace {

/// to_int32_x86(floor(v)) without the library's floor: the truncation, one less where it rounded
/// up. floor(v) lies in range exactly when v does.
std::uint32_t floor_cell(float v) {
    // NaN fails this test too. At the lowest accepted value the truncation is exact, so t - 1
    // cannot overflow.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return 0x80000000u;
    const auto t = static_cast<std::int32_t>(v);
    return static_cast<std::uint32_t>(static_cast<float>(t) > v ? t - 1 : t);
}

}  // namespace

std::uint64_t cell_key(float x, float y) {
    // For (-0.5, 3.2) the high half is 0xFFFFFFFF and the low half 3.
    return (std::uint64_t(floor_cell(x)) << 32) | floor_cell(y);
}
