#pragma once
// The layout fingerprints computed at compile time from the offsets of the records this
// translation unit sees. A module stores these in its tables, so a module compiled against
// another layout of a core record carries another fingerprint and is refused; the host's own
// values (layout_fingerprint, sound_layout_fingerprint) come from the same texts.

#include "cpu/tms/tms_core.h"
#include "sound/adsp_core.h"

#include <cstddef>
#include <cstdint>

namespace vireva_layout {

/// FNV-1a 32, fed piece by piece.
struct Fnv {
    std::uint32_t h = 0x811C9DC5u;
    constexpr void add(const char* s) {
        for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    }
    constexpr void add(std::size_t v) {
        char digits[24] = {};
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) {
            const char one[2] = {digits[--n], 0};
            add(one);
        }
    }
    /// One line of a layout text, as tms_layout_text and sound_layout_text write it.
    constexpr void line(const char* name, std::size_t offset) {
        add("\tstatic_assert(offsetof(D, ");
        add(name);
        add(") == ");
        add(offset);
        add(", \"the core's layout: ");
        add(name);
        add("\");\n");
    }
};

constexpr std::uint32_t main_fingerprint() {
    Fnv f;
    for (const TmsLayoutField& field : kTmsLayoutFields) f.line(field.name, field.offset);
    f.add(sizeof(TmsCore));
    return f.h;
}

constexpr std::uint32_t sound_fingerprint() {
    Fnv f;
    f.line("m_pc", offsetof(AdspCore, m_pc));
    f.line("m_ppc", offsetof(AdspCore, m_ppc));
    f.line("m_loop", offsetof(AdspCore, m_loop));
    f.line("m_astat", offsetof(AdspCore, m_astat));
    f.line("m_idle", offsetof(AdspCore, m_idle));
    f.line("m_core", offsetof(AdspCore, m_core));
    f.line("m_icount", offsetof(AdspCore, m_icount));
    f.line("m_condition_table", offsetof(AdspCore, m_condition_table));
    f.line("m_jit_break", offsetof(AdspCore, m_jit_break));
    f.line("m_bus", offsetof(AdspCore, m_bus));
    f.line("m_i", offsetof(AdspCore, m_i));
    f.line("m_chip_type", offsetof(AdspCore, m_chip_type));
    f.line("on_sport_tx", offsetof(AdspCore, on_sport_tx));
    f.line("on_sport_rx", offsetof(AdspCore, on_sport_rx));
    f.line("on_timer_enable", offsetof(AdspCore, on_timer_enable));
    f.line("m_jit_blocks", offsetof(AdspCore, m_jit_blocks));
    f.line("m_jit_loopend", offsetof(AdspCore, m_jit_loopend));
    f.add(sizeof(AdspCore));
    return f.h;
}

}  // namespace vireva_layout
