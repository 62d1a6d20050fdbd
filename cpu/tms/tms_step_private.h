#pragma once
// The slice loop's steps that the native routines' verified run shares with it.

#include "cpu/tms/tms_ops.h"

namespace tms_detail {

/// The repeat wrap at RE + 1 (the shared semantics' step).
inline void end_repeat_pass(TmsCore* core) {
    tms::end_repeat_pass(core);
}

/// The fallback step: the repeat wrap, or fetch, advance, charge and run one instruction.
inline void interpret_step(TmsCore* core) {
    using namespace tms_reg;
    if ((tms::st(core) & tms::ST_RM) &&
        core->m_pc == static_cast<std::uint32_t>(core->m_r[RE].mantissa) + 1) {
        end_repeat_pass(core);
        return;
    }
    const std::uint32_t word = tms::load_word(core, core->m_pc & 0xFFFFFF);
    core->m_pc += 1;
    tms::charge(core, 1);
    op_table[word >> 21](core, word);
}

}  // namespace tms_detail
