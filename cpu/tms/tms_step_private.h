#pragma once
// The slice loop's steps that the native routines' verified run shares with it.

#include "cpu/tms/tms_ops.h"

namespace tms_detail {

/// The repeat wrap at RE + 1, the end of an RPTB block or of the RPTS instruction: another pass
/// from RS while RC stays non-negative, else the end of the repeat (which takes an interrupt
/// that RPTS held back; that may use up the slice).
inline void end_repeat_pass(TmsCore* core) {
    using namespace tms_reg;
    std::int32_t& rc = core->m_r[RC].mantissa;
    rc = static_cast<std::int32_t>(static_cast<std::uint32_t>(rc) - 1);
    if (rc >= 0) {
        core->m_pc = static_cast<std::uint32_t>(core->m_r[RS].mantissa);
        return;
    }
    tms::st(core) &= ~tms::ST_RM;
    if (core->m_delayed) {
        core->m_delayed = 0;
        if (core->m_irq_pending) {
            core->m_irq_pending = 0;
            tms::check_interrupts(core);
        }
    }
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
