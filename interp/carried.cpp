// The last phases of the preparation: the fill's index and masks, and the verdict whether the
// pair of pictures is worth drawing in between.

#include "interp/prepare.h"

#include <cmath>

namespace {

bool ordinary(const QuadPairing& p, std::size_t i) {
    return !(p.key[i] & 1) && i < p.command_kind.size() && p.command_kind[i] == 0;
}

}  // namespace

void phase_fill(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    const std::size_t n = std::min(a.count(), p.key.size());
    p.fill_index = -1;
    p.fill_masks_before.clear();
    p.fill_masks_new.clear();
    for (std::size_t i = 0; i < n && p.fill_index < 0; ++i)
        if (ordinary(p, i) && !quad_is_rectangle(a.now.quads[i].p))
            p.fill_index = static_cast<std::int32_t>(i);
    const std::vector<GpuQuad>& qb = *a.before.quads;
    if (p.fill_index < 0 || p.command_kind_before.size() != qb.size()) return;
    for (std::size_t j = 0; j < qb.size(); ++j) {
        const GpuQuad& q = qb[j];
        if ((source_of(*a.before.sources, j).id & 1) || p.command_kind_before[j] != 0) continue;
        if ((q.flags & 0x2000) || (is_textured(q) && (q.flags & 0x800))) continue;
        if (std::fabs(quad_signed_area(q.p)) >= 96 && !quad_is_rectangle(q.p) && quad_convex(q.p))
            p.fill_masks_before.push_back(q);
    }
    if (p.fill_masks_before.empty()) return;
    for (std::size_t i = static_cast<std::size_t>(p.fill_index); i < n; ++i)
        if (ordinary(p, i) && quad_opaque_large(a.now.quads[i], 96) &&
            !quad_is_rectangle(a.now.quads[i].p))
            p.fill_masks_new.push_back(a.now.quads[i]);
}

Verdict phase_verdict(const PrepareArgs& a, std::uint64_t looked, std::uint64_t found) {
    Verdict v;
    v.looked = looked;
    v.found = found;
    v.worth_drawing = ((looked < 64 || found * 2 < looked) && !a.covered()) ? 0 : 1;
    return v;
}
