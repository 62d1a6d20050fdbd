#pragma once
// The slice loop's steps that the native routines' verified run shares with it.

#include "cpu/tms/tms_ops.h"

namespace tms_detail {

/// The repeat wrap at RE + 1 (the shared semantics' step).
inline void end_repeat_pass(TmsCore* core) {
    tms::end_repeat_pass(core);
}

/// Fetches, advances past, charges and runs the instruction at `m_pc`.
inline void fetch_and_run(TmsCore* core) {
    const std::uint32_t word = tms::load_word(core, core->m_pc & 0xFFFFFF);
    core->m_pc += 1;
    tms::charge(core, 1);
    op_table[word >> 21](core, word);
}

/// The fallback step: the repeat wrap, or fetch, advance, charge and run one instruction.
inline void interpret_step(TmsCore* core) {
    using namespace tms_reg;
    if ((tms::st(core) & tms::ST_RM) &&
        core->m_pc == static_cast<std::uint32_t>(core->m_r[RE].mantissa) + 1) {
        end_repeat_pass(core);
        return;
    }
    fetch_and_run(core);
}

/// The hook step of a pass at `m_pc`, whose hook filter bit is set: the native routine or the
/// board's hook of the slot that holds `m_pc`, if one does. True when it took the pass over.
inline bool run_hook(TmsCore* core) {
    int slot = 0;
    while (slot < TmsCore::kHookSlots &&
           static_cast<std::uint32_t>(core->hook_addr[slot]) != core->m_pc)
        ++slot;
    if (slot == TmsCore::kHookSlots) return false;
    if (core->hook_kind[slot] != 0) return core->run_native(core->hook_kind[slot]);
    return core->on_hook && core->on_hook();
}

}  // namespace tms_detail
