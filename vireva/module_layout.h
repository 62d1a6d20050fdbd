#pragma once
// The layout fingerprints computed at compile time from the offsets of the records this
// translation unit sees. A module stores these in its tables, so a module compiled against
// another layout of a core record carries another fingerprint and is refused; the host's own
// values (layout_fingerprint, sound_layout_fingerprint) come from the same field lists.

#include "cpu/layout_text.h"
#include "cpu/tms/tms_core.h"
#include "sound/adsp_core.h"

#include <cstdint>

namespace vireva_layout {

constexpr std::uint32_t main_fingerprint() {
    return layout::fingerprint(kTmsLayoutFields, sizeof(TmsCore));
}

constexpr std::uint32_t sound_fingerprint() {
    return layout::fingerprint(kAdspLayoutFields, sizeof(AdspCore));
}

}  // namespace vireva_layout
