#pragma once
// Part of the main CPU's instruction semantics (tms_ops.h, which module code includes).
// The conditional loads LDFcond and LDIcond.

#include "cpu/tms/tms_ops_operands.h"

#include <cstdint>

namespace tms {

// ---- conditional loads ----

/// The condition of code `Code` as a mask test on ST's low byte.
template <int Code>
TMS_INLINE bool cond_mask_holds(std::uint32_t s) {
    constexpr std::uint32_t any_masks[21] = {0, 0x01, 0x05, 0, 0,    0x04, 0,    0x08, 0x0C, 0,   0,
                                             0, 0,    0x02, 0, 0x10, 0,    0x20, 0,    0x40, 0x14};
    constexpr std::uint32_t none_masks[21] = {
        0, 0, 0, 0x05, 0x01, 0, 0x04, 0, 0, 0x0C, 0x08, 0, 0x02, 0, 0x10, 0, 0x20, 0, 0x40, 0, 0};
    if constexpr (Code == 0) return true;
    if constexpr (any_masks[Code] != 0) return (s & any_masks[Code]) != 0;
    if constexpr (none_masks[Code] != 0) return (s & none_masks[Code]) == 0;
    return false;
}

template <int Code, int G>
void ldf_cond(TmsCore* c, std::uint32_t w) {
    TmsRegister* d = &c->m_r[(w >> 16) & 7];
    if constexpr (G == kInd) {
        // The address is formed (and AR stepped) whatever the condition; memory is read only
        // when it holds.
        const std::uint32_t a = disp_address(c, w);
        if (cond_mask_holds<Code>(st(c))) mem_to_float(d, load_word(c, a));
    } else {
        if (!cond_mask_holds<Code>(st(c))) return;
        if constexpr (G == kReg) *d = c->m_r[w & 7];
        if constexpr (G == kDir) mem_to_float(d, load_word(c, direct_address(c, w)));
        if constexpr (G == kImm) short_to_float(d, w);
    }
}

template <int Code, int G, Dest K = kAnyDest>
void ldi_cond(TmsCore* c, std::uint32_t w) {
    // Memory forms read before the test: a false condition still reads the device.
    const std::uint32_t v = src_int<G>(c, w);
    if (!cond_mask_holds<Code>(st(c))) return;
    int_result_noflags(c, dest_reg<K>(w), v);
}

/// The unconditional integer load of an immediate, which translators recognise by identity.
inline constexpr TmsHandler ldiu_imm = &ldi_cond<0, kImm>;

}  // namespace tms
