// Built as a shared object with no host library and no undefined symbols allowed: it shows
// that the instruction semantics compile and link on their own, as recompiled modules use them.

#include "cpu/tms/tms_ops.h"

extern "C" void tms_module_unit_block(TmsCore* core) {
    // A block of three instructions, written as a module would: the semantics called directly.
    tms::addi_imm(core, 0x02600005);                            // ADDI 5, R0
    tms::mpyi3_indreg(core, 0x25010000 | (0x04 << 11) | 0x00);  // MPYI3 *AR0++, R0, R1
    tms::stf_ind(core, 0x15420000 | (0x18 << 11) | (1 << 8));   // STF R2, *AR1
    core->m_pc += 3;
    core->m_icount -= 3;
}
