#pragma once
// The sound CPU's instruction semantics: register access, stacks, interrupts, the arithmetic
// units, the address generators and the execution of one instruction word, as inline functions
// over AdspCore and its AdspBus. The interpreter and module code compile this same header, so
// both run one definition of every instruction.
//
// The three board callbacks are reached through adsp_invoke_sport_tx, adsp_invoke_sport_rx and
// adsp_invoke_timer_enable. Module sources define ADSP_EXTERNAL_CALLBACKS and provide those three
// functions themselves (through the host's function table) before they include this header.

#include "sound/adsp_core.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__GNUC__)
#define ADSP_INLINE inline __attribute__((always_inline))
#else
#define ADSP_INLINE inline
#endif

// ASTAT bits
constexpr std::uint32_t kAdspAZ = 0x01;
constexpr std::uint32_t kAdspAN = 0x02;
constexpr std::uint32_t kAdspAV = 0x04;
constexpr std::uint32_t kAdspAC = 0x08;
constexpr std::uint32_t kAdspAS = 0x10;
constexpr std::uint32_t kAdspAQ = 0x20;
constexpr std::uint32_t kAdspMV = 0x40;
constexpr std::uint32_t kAdspSS = 0x80;

#if defined(ADSP_EXTERNAL_CALLBACKS)
void adsp_invoke_sport_tx(AdspCore* c, int port, std::uint32_t value);
int adsp_invoke_sport_rx(AdspCore* c, int port);
void adsp_invoke_timer_enable(AdspCore* c, int on);
#else
inline void adsp_invoke_sport_tx(AdspCore* c, int port, std::uint32_t value) {
    if (c->on_sport_tx) c->on_sport_tx(port, value);
}
inline int adsp_invoke_sport_rx(AdspCore* c, int port) {
    return c->on_sport_rx ? c->on_sport_rx(port) : 0;
}
inline void adsp_invoke_timer_enable(AdspCore* c, int on) {
    if (c->on_timer_enable) c->on_timer_enable(on);
}
#endif

// ---------------------------------------------------------------------------------------------
// Small helpers

ADSP_INLINE std::int32_t adsp_sext(std::uint32_t value, int bits) {
    const std::uint32_t m = 1u << (bits - 1);
    value &= (m << 1) - 1;
    return std::int32_t((value ^ m) - m);
}

// MR word by word rather than by a byte copy: the compiler merges the words into one access, and
// a store of 16-bit words, unlike a byte copy, cannot change a pointer the code has loaded.
ADSP_INLINE std::int64_t adsp_mr(const AdspCore* c) {
    const std::uint16_t* mr = c->m_core.mr;
    return std::int64_t(std::uint64_t(mr[0]) | std::uint64_t(mr[1]) << 16 |
                        std::uint64_t(mr[2]) << 32 | std::uint64_t(mr[3]) << 48);
}
ADSP_INLINE void adsp_set_mr(AdspCore* c, std::int64_t v) {
    const std::uint64_t u = std::uint64_t(v);
    std::uint16_t* mr = c->m_core.mr;
    mr[0] = std::uint16_t(u);
    mr[1] = std::uint16_t(u >> 16);
    mr[2] = std::uint16_t(u >> 32);
    mr[3] = std::uint16_t(u >> 48);
}
ADSP_INLINE std::uint32_t adsp_sr(const AdspCore* c) {
    return std::uint32_t(c->m_core.sr[0]) | std::uint32_t(c->m_core.sr[1]) << 16;
}
ADSP_INLINE void adsp_set_sr(AdspCore* c, std::uint32_t v) {
    c->m_core.sr[0] = std::uint16_t(v);
    c->m_core.sr[1] = std::uint16_t(v >> 16);
}

// ---------------------------------------------------------------------------------------------
// Memory through the bus

ADSP_INLINE std::uint32_t adsp_pm_read(AdspCore* c, std::uint32_t address) {
    address &= 0x3FFF;
    const std::uint32_t* page = c->m_bus->pm_pages[address >> 8];
    return page ? page[address & 0xFF] : c->m_bus->pm_read(c->m_bus->context, address);
}
ADSP_INLINE void adsp_pm_write(AdspCore* c, std::uint32_t address, std::uint32_t value) {
    address &= 0x3FFF;
    std::uint32_t* page = c->m_bus->pm_pages[address >> 8];
    if (page)
        page[address & 0xFF] = value;
    else
        c->m_bus->pm_write(c->m_bus->context, address, value);
}
ADSP_INLINE std::uint32_t adsp_dm_read_direct(AdspCore* c, std::uint32_t address) {
    address &= 0x3FFF;
    const std::uint16_t* page = c->m_bus->dm_read_pages[address >> 8];
    return page ? page[address & 0xFF] : c->m_bus->dm_read(c->m_bus->context, address) & 0xFFFF;
}
ADSP_INLINE void adsp_dm_write_direct(AdspCore* c, std::uint32_t address, std::uint32_t value) {
    address &= 0x3FFF;
    std::uint16_t* page = c->m_bus->dm_write_pages[address >> 8];
    if (page)
        page[address & 0xFF] = std::uint16_t(value);
    else
        c->m_bus->dm_write(c->m_bus->context, address, value & 0xFFFF);
}

// ---------------------------------------------------------------------------------------------
// Stacks

ADSP_INLINE void adsp_pc_push_value(AdspCore* c, std::uint32_t value) {
    if (c->m_pc_sp > 15) {
        c->m_sstat |= 0x02;
        return;
    }
    c->m_pc_stack[c->m_pc_sp++] = value;
    c->m_sstat &= ~0x01u;
}
ADSP_INLINE void adsp_pc_push(AdspCore* c) {
    adsp_pc_push_value(c, c->m_pc);
}
ADSP_INLINE std::uint32_t adsp_pc_pop_value(AdspCore* c) {
    if (c->m_pc_sp > 0 && --c->m_pc_sp == 0) c->m_sstat |= 0x01;
    return c->m_pc_stack[c->m_pc_sp];
}
ADSP_INLINE void adsp_pc_pop(AdspCore* c) {
    c->m_pc = adsp_pc_pop_value(c);
}
ADSP_INLINE std::uint32_t adsp_pc_top(const AdspCore* c) {
    return c->m_pc_stack[c->m_pc_sp > 0 ? c->m_pc_sp - 1 : 0];
}

/// A CNTR write saves the old count first.
ADSP_INLINE void adsp_cntr_push(AdspCore* c) {
    if (c->m_cntr_sp < 4) {
        c->m_cntr_stack[c->m_cntr_sp++] = std::uint32_t(c->m_cntr);
        c->m_sstat &= ~0x04u;
    } else {
        c->m_sstat |= 0x08;
    }
}
ADSP_INLINE void adsp_cntr_pop(AdspCore* c) {
    if (c->m_cntr_sp > 0 && --c->m_cntr_sp == 0) c->m_sstat |= 0x04;
    c->m_cntr = std::int32_t(c->m_cntr_stack[c->m_cntr_sp]);
}
/// Condition code 14: counts down and pops the counter once it runs out.
ADSP_INLINE bool adsp_counter_test(AdspCore* c) {
    c->m_cntr -= 1;
    if (c->m_cntr > 0) return true;
    adsp_cntr_pop(c);
    return false;
}

ADSP_INLINE void adsp_loop_push(AdspCore* c, std::uint32_t entry) {
    if (c->m_loop_sp > 3) {
        c->m_sstat |= 0x80;
        return;
    }
    c->m_loop_stack[c->m_loop_sp++] = entry;
    c->m_sstat &= ~0x40u;
    c->m_loop = entry >> 4;
    c->m_loop_cond = entry & 0xF;
}
ADSP_INLINE void adsp_loop_pop(AdspCore* c) {
    if (c->m_loop_sp == 0) return;
    if (--c->m_loop_sp == 0) {
        c->m_sstat |= 0x40;
        c->m_loop = 0xFFFF;
        c->m_loop_cond = 0;
    } else {
        const std::uint32_t top = c->m_loop_stack[c->m_loop_sp - 1];
        c->m_loop = top >> 4;
        c->m_loop_cond = top & 0xF;
    }
}

// ---------------------------------------------------------------------------------------------
// Modes and interrupts

/// The side effects of an MSTAT change: the register bank, the timer enable, the AV latch.
inline void adsp_update_mstat(AdspCore* c) {
    const std::uint32_t changed = c->m_mstat ^ c->m_mstat_prev;
    if (changed & 0x01) std::swap(c->m_core, c->m_alt_core);
    if (changed & 0x20) adsp_invoke_timer_enable(c, int((c->m_mstat >> 5) & 1));
    c->m_astat_keep = 0xFFFFFFF0u | (c->m_mstat & 4);
    c->m_mstat_prev = c->m_mstat;
}

inline void adsp_stat_push(AdspCore* c) {
    if (c->m_stat_sp > 3) {
        c->m_sstat |= 0x20;
        return;
    }
    c->m_stat_stack[c->m_stat_sp++] = {std::uint16_t(c->m_mstat), c->m_imask,
                                       std::uint16_t(c->m_astat)};
    c->m_sstat &= ~0x10u;
}

inline bool adsp_take_interrupt(AdspCore* c, int line, int slot) {
    if (!(c->m_imask & (1u << (5 - slot)))) return false;
    c->m_irq_latch[line] = 0;
    adsp_pc_push(c);
    adsp_stat_push(c);
    c->m_pc = std::uint32_t(4 * slot + 4);
    c->m_idle = 0;
    // With nesting this and every lower priority is masked, without it all six are.
    c->m_imask &= (c->m_icntl & 0x10) ? std::uint16_t(~(0x3Fu >> slot)) : std::uint16_t(0xFFC0);
    return true;
}

/// Tries the six lines in priority order and takes the first that is raised and unmasked.
inline void adsp_check_interrupts(AdspCore* c) {
    const std::uint8_t* latch = c->m_irq_latch;
    const std::uint8_t* state = c->m_irq_state;
    const std::uint32_t icntl = c->m_icntl;
    if (((icntl & 4) ? latch[2] : state[2]) && adsp_take_interrupt(c, 2, 0)) return;
    if (latch[4] && adsp_take_interrupt(c, 4, 1)) return;
    if (latch[3] && adsp_take_interrupt(c, 3, 2)) return;
    if (((icntl & 2) ? latch[1] : state[1]) && adsp_take_interrupt(c, 1, 3)) return;
    if (((icntl & 1) ? latch[0] : state[0]) && adsp_take_interrupt(c, 0, 4)) return;
    if (latch[5]) adsp_take_interrupt(c, 5, 5);
}

inline void adsp_stat_pop(AdspCore* c) {
    if (c->m_stat_sp > 0 && --c->m_stat_sp == 0) c->m_sstat |= 0x10;
    const AdspStatusEntry e = c->m_stat_stack[c->m_stat_sp];
    c->m_mstat = e.mstat;
    adsp_update_mstat(c);
    c->m_imask = e.imask;
    c->m_astat = e.astat;
    adsp_check_interrupts(c);
}

inline void adsp_write_ifc(AdspCore* c, std::uint32_t value) {
    c->m_ifc = std::uint16_t(value);
    std::uint8_t* latch = c->m_irq_latch;
    if (c->m_chip_type >= 5) {
        static constexpr int kLines[7] = {0, 1, 7, 6, 3, 4, 2};
        for (int b = 0; b < 7; ++b)
            if (value & (2u << b)) latch[kLines[b]] = 0;
        for (int b = 0; b < 7; ++b)
            if (value & (0x200u << b)) latch[kLines[b]] = 1;
    } else {
        static constexpr int kLines[5] = {0, 1, 3, 4, 2};
        for (int b = 0; b < 5; ++b)
            if (value & (2u << b)) latch[kLines[b]] = 0;
        for (int b = 0; b < 5; ++b)
            if (value & (0x80u << b)) latch[kLines[b]] = 1;
    }
    adsp_check_interrupts(c);
}

// ---------------------------------------------------------------------------------------------
// Operand selectors

// The byte offsets within m_core of the registers the record's selector tables point at. The
// tables always point into m_core (a bank exchange swaps contents, not addresses), so reading
// through these offsets gives the same registers without loading a pointer first.
#define ADSP_AT(field) std::uint8_t(offsetof(AdspComputeRegs, field))
#define ADSP_AT_WORD(field, k) std::uint8_t(offsetof(AdspComputeRegs, field) + 2 * (k))
// One table, so a function that selects several operands needs the address of one only.
// The X (bits 10-8) and Y (bits 12-11) operands of the ALU and of the MAC are also there as
// pairs by bits 12-8, so one index gives both.
struct AdspOperandOffsets {
    std::uint8_t reg0[16], alu_x[8], alu_y[4], mac_x[8], mac_y[4], shift_x[8];
    std::uint8_t alu_xy[32][2], mac_xy[32][2];
};
constexpr AdspOperandOffsets adsp_with_operand_pairs(AdspOperandOffsets t) {
    for (int k = 0; k < 32; ++k) {
        t.alu_xy[k][0] = t.alu_x[k & 7];
        t.alu_xy[k][1] = t.alu_y[k >> 3];
        t.mac_xy[k][0] = t.mac_x[k & 7];
        t.mac_xy[k][1] = t.mac_y[k >> 3];
    }
    return t;
}
inline constexpr AdspOperandOffsets kAdspOperandOffsets = adsp_with_operand_pairs(
    {{ADSP_AT(ax0), ADSP_AT(ax1), ADSP_AT(mx0), ADSP_AT(mx1), ADSP_AT(ay0), ADSP_AT(ay1),
      ADSP_AT(my0), ADSP_AT(my1), ADSP_AT(si), ADSP_AT(se), ADSP_AT(ar), ADSP_AT_WORD(mr, 0),
      ADSP_AT_WORD(mr, 1), ADSP_AT_WORD(mr, 2), ADSP_AT_WORD(sr, 0), ADSP_AT_WORD(sr, 1)},
     {ADSP_AT(ax0), ADSP_AT(ax1), ADSP_AT(ar), ADSP_AT_WORD(mr, 0), ADSP_AT_WORD(mr, 1),
      ADSP_AT_WORD(mr, 2), ADSP_AT_WORD(sr, 0), ADSP_AT_WORD(sr, 1)},
     {ADSP_AT(ay0), ADSP_AT(ay1), ADSP_AT(af), ADSP_AT(zero)},
     {ADSP_AT(mx0), ADSP_AT(mx1), ADSP_AT(ar), ADSP_AT_WORD(mr, 0), ADSP_AT_WORD(mr, 1),
      ADSP_AT_WORD(mr, 2), ADSP_AT_WORD(sr, 0), ADSP_AT_WORD(sr, 1)},
     {ADSP_AT(my0), ADSP_AT(my1), ADSP_AT(mf), ADSP_AT(zero)},
     {ADSP_AT(si), ADSP_AT(si), ADSP_AT(ar), ADSP_AT_WORD(mr, 0), ADSP_AT_WORD(mr, 1),
      ADSP_AT_WORD(mr, 2), ADSP_AT_WORD(sr, 0), ADSP_AT_WORD(sr, 1)},
     {},
     {}});
inline constexpr const std::uint8_t (&kAdspReg0Offset)[16] = kAdspOperandOffsets.reg0;
inline constexpr const std::uint8_t (&kAdspAluXOffset)[8] = kAdspOperandOffsets.alu_x;
inline constexpr const std::uint8_t (&kAdspAluYOffset)[4] = kAdspOperandOffsets.alu_y;
inline constexpr const std::uint8_t (&kAdspMacXOffset)[8] = kAdspOperandOffsets.mac_x;
inline constexpr const std::uint8_t (&kAdspMacYOffset)[4] = kAdspOperandOffsets.mac_y;
inline constexpr const std::uint8_t (&kAdspShiftXOffset)[8] = kAdspOperandOffsets.shift_x;
#undef ADSP_AT
#undef ADSP_AT_WORD

ADSP_INLINE std::uint16_t* adsp_core_reg(AdspCore* c, std::uint32_t offset) {
    return reinterpret_cast<std::uint16_t*>(reinterpret_cast<unsigned char*>(&c->m_core) + offset);
}
/// The X and Y operands of `op` for the ALU (`pairs` kAdspOperandOffsets.alu_xy) or the MAC.
struct AdspOperands {
    std::uint32_t x, y;
};
ADSP_INLINE AdspOperands adsp_xy_operands(AdspCore* c, const std::uint8_t (&pairs)[32][2],
                                          std::uint32_t op) {
    const std::uint8_t* pair = pairs[(op >> 8) & 31];
    return {*adsp_core_reg(c, pair[0]), *adsp_core_reg(c, pair[1])};
}

/// A word's operand fields as its semantics use them. Every family takes them beside the word
/// and reads these fields rather than the word's bits, so a run's entry can hold them decoded.
struct AdspFields {
    std::uint8_t x, y;    ///< byte offsets in m_core of the unit's X and Y operands (bits 12-8)
    std::uint8_t i, m;    ///< I and M register numbers (0-7) of the access of bits 3-0
    std::uint8_t pi, pm;  ///< the same of the dual read's program memory access (bits 7-4)
    std::uint8_t d;       ///< byte offset in m_core of the group 0 register of bits 7-4
    std::uint8_t unused;
};
static_assert(sizeof(AdspFields) == 8);
/// The families whose memory access of bits 3-0 goes through DAG1; the others' go through DAG2.
constexpr bool adsp_dag1_family(std::uint32_t opcode) {
    return opcode == 0x12 || (opcode >= 0x60 && opcode <= 0x6F) ||
           (opcode >= 0xA0 && opcode <= 0xAF) || opcode >= 0xC0;
}
/// The fields of `op`: X and Y of the ALU (bit 17 set) or the MAC by bits 12-8, the shifter's X
/// by bits 10-8; the address registers by bits 3-0 and 7-4.
ADSP_INLINE constexpr AdspFields adsp_fields(std::uint32_t op) {
    const std::uint32_t opcode = (op >> 16) & 0xFF;
    const std::uint32_t dag = adsp_dag1_family(opcode) ? 0 : 4;
    const std::uint32_t k = (op >> 8) & 31;
    const std::uint8_t* pair =
        (op & 0x20000) ? kAdspOperandOffsets.alu_xy[k] : kAdspOperandOffsets.mac_xy[k];
    const bool shifter = opcode >= 0x0E && opcode <= 0x13;
    return {shifter ? kAdspShiftXOffset[k & 7] : pair[0],
            shifter ? std::uint8_t(0) : pair[1],
            std::uint8_t(dag + ((op >> 2) & 3)),
            std::uint8_t(dag + (op & 3)),
            std::uint8_t(4 + ((op >> 6) & 3)),
            std::uint8_t(4 + ((op >> 4) & 3)),
            kAdspOperandOffsets.reg0[(op >> 4) & 15],
            0};
}
/// The X and Y operands the fields name.
ADSP_INLINE AdspOperands adsp_operands(AdspCore* c, const AdspFields& f) {
    return {*adsp_core_reg(c, f.x), *adsp_core_reg(c, f.y)};
}

// ---------------------------------------------------------------------------------------------
// Register groups

/// Group 0, sign-extended (only the low 16 bits are ever used).
ADSP_INLINE std::int32_t adsp_read_reg0(AdspCore* c, std::uint32_t n) {
    return std::int16_t(*adsp_core_reg(c, kAdspReg0Offset[n & 15]));
}
/// SE (9) and MR2 (13) take 8 bits sign-extended; MR1 (12) also sign-extends into MR2.
ADSP_INLINE bool adsp_reg0_extends(std::uint32_t n) {
    return (0x3200u >> (n & 15)) & 1;
}
/// A group 0 write of register `n`, whose byte offset in m_core, `offset`, is already known.
ADSP_INLINE void adsp_write_reg0_at(AdspCore* c, std::uint32_t n, std::uint32_t offset,
                                    std::uint32_t value) {
    n &= 15;
    *adsp_core_reg(c, offset) = std::uint16_t(value);
    if (adsp_reg0_extends(n)) {
        if (n == 9)
            c->m_core.se = std::uint16_t(adsp_sext(value, 8));
        else if (n == 12)
            c->m_core.mr[2] = (value & 0x8000) ? 0xFFFF : 0;
        else
            c->m_core.mr[2] = std::uint16_t(adsp_sext(value, 8));
    }
}
ADSP_INLINE void adsp_write_reg0(AdspCore* c, std::uint32_t n, std::uint32_t value) {
    adsp_write_reg0_at(c, n, kAdspReg0Offset[n & 15], value);
}

/// Groups 1 and 2 share one reader and writer: `dag` is 0 for DAG1, 4 for DAG2.
ADSP_INLINE std::int32_t adsp_read_dag_reg(AdspCore* c, std::uint32_t dag, std::uint32_t n) {
    n &= 15;
    const std::uint32_t k = dag + (n & 3);
    switch (n >> 2) {
        case 0:
            return std::int32_t(c->m_i.i[k]);
        case 1:
            return c->m_i.m[k];
        case 2:
            return std::int32_t(c->m_i.l[k]);
        default:
            if (dag == 0 && c->m_chip_type == 5 && n >= 14)
                return std::int32_t(c->m_overlay[n - 14]);
            return std::int32_t(c->m_i.l[k]);
    }
}
ADSP_INLINE void adsp_write_dag_reg(AdspCore* c, std::uint32_t dag, std::uint32_t n,
                                    std::uint32_t value) {
    n &= 15;
    const std::uint32_t k = dag + (n & 3);
    switch (n >> 2) {
        case 0:
            c->m_i.i[k] = value & 0x3FFF;
            c->m_i.base[k] = c->m_i.base_mask[k] & c->m_i.i[k];
            break;
        case 1:
            c->m_i.m[k] = adsp_sext(value, 14);
            break;
        case 2:
            c->m_i.l[k] = value & 0x3FFF;
            c->m_i.base_mask[k] = c->m_mask_table[c->m_i.l[k]];
            c->m_i.base[k] = c->m_i.i[k] & c->m_i.base_mask[k];
            break;
        default:
            if (dag == 0 && c->m_chip_type == 5 && n >= 14) c->m_overlay[n - 14] = value;
            break;
    }
}
ADSP_INLINE std::int32_t adsp_read_reg1(AdspCore* c, std::uint32_t n) {
    return adsp_read_dag_reg(c, 0, n);
}
ADSP_INLINE std::int32_t adsp_read_reg2(AdspCore* c, std::uint32_t n) {
    return adsp_read_dag_reg(c, 4, n);
}
ADSP_INLINE void adsp_write_reg1(AdspCore* c, std::uint32_t n, std::uint32_t v) {
    adsp_write_dag_reg(c, 0, n, v);
}
ADSP_INLINE void adsp_write_reg2(AdspCore* c, std::uint32_t n, std::uint32_t v) {
    adsp_write_dag_reg(c, 4, n, v);
}

/// Group 3. Reading RX calls the board, reading TOPPCSTACK pops the PC stack.
inline std::int32_t adsp_read_special(AdspCore* c, std::uint32_t n) {
    switch (n & 15) {
        case 0:
            return std::int32_t(c->m_astat);
        case 1:
            return std::int32_t(c->m_mstat);
        case 2:
            return std::int32_t(c->m_sstat);
        case 3:
            return c->m_imask;
        case 4:
            return c->m_icntl;
        case 5:
            return c->m_cntr;
        case 6:
            return std::int16_t(c->m_core.sb);
        case 7:
            return c->m_px;
        case 8:
            return adsp_invoke_sport_rx(c, 0);
        case 10:
            return adsp_invoke_sport_rx(c, 1);
        case 15:
            return std::int32_t(adsp_pc_pop_value(c));
        default:
            return 0;
    }
}
inline void adsp_write_special(AdspCore* c, std::uint32_t n, std::uint32_t value) {
    switch (n & 15) {
        case 0:
            c->m_astat = value & 0xFF;
            break;
        case 1:
            c->m_mstat = value & c->m_mstat_write_mask;
            adsp_update_mstat(c);
            break;
        case 2:
            break;
        case 3:
            c->m_imask = std::uint16_t(value & c->m_imask_write_mask);
            adsp_check_interrupts(c);
            break;
        case 4:
            c->m_icntl = std::uint8_t(value & 0x1F);
            adsp_check_interrupts(c);
            break;
        case 5:
            adsp_cntr_push(c);
            c->m_cntr = std::int32_t(value & 0x3FFF);
            break;
        case 6:
            c->m_core.sb = std::uint16_t(adsp_sext(value, 5));
            break;
        case 7:
            c->m_px = std::uint8_t(value);
            break;
        case 9:
            adsp_invoke_sport_tx(c, 0, value);
            break;
        case 11:
            adsp_invoke_sport_tx(c, 1, value);
            break;
        case 12:
            adsp_write_ifc(c, value);
            break;
        case 13:
            c->m_cntr = std::int32_t(value & 0x3FFF);
            break;
        case 15:
            adsp_pc_push_value(c, value & 0x3FFF);
            break;
        default:
            break;  // RX0, RX1 and number 14
    }
}

ADSP_INLINE std::int32_t adsp_read_reg(AdspCore* c, std::uint32_t group, std::uint32_t n) {
    switch (group & 3) {
        case 0:
            return adsp_read_reg0(c, n);
        case 1:
            return adsp_read_reg1(c, n);
        case 2:
            return adsp_read_reg2(c, n);
        default:
            return adsp_read_special(c, n);
    }
}
ADSP_INLINE void adsp_write_reg(AdspCore* c, std::uint32_t group, std::uint32_t n,
                                std::uint32_t value) {
    switch (group & 3) {
        case 0:
            adsp_write_reg0(c, n, value);
            break;
        case 1:
            adsp_write_reg1(c, n, value);
            break;
        case 2:
            adsp_write_reg2(c, n, value);
            break;
        default:
            adsp_write_special(c, n, value);
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Conditions

ADSP_INLINE bool adsp_condition(AdspCore* c, std::uint32_t code) {
    code &= 15;
    if (code == 15) return true;
    if (code == 14) return adsp_counter_test(c);
    return c->m_condition_table[code][c->m_astat & 0xFF] != 0;
}

// ---------------------------------------------------------------------------------------------
// Address generators

ADSP_INLINE void adsp_post_modify(AdspCore* c, std::uint32_t n, std::uint32_t m) {
    std::uint32_t v = (c->m_i.i[n] + std::uint32_t(c->m_i.m[m])) & 0x3FFF;
    const std::uint32_t base = c->m_i.base[n];
    const std::uint32_t length = c->m_i.l[n];
    // Inside the buffer v - base is below the length; below the base it wraps to above it. So
    // the usual case takes one test, and the sign of that difference tells the two ways out.
    const std::uint32_t from_base = v - base;
    if (from_base >= length) v += std::int32_t(from_base) < 0 ? length : 0u - length;
    c->m_i.i[n] = v;
}
ADSP_INLINE void adsp_modify(AdspCore* c, std::uint32_t i, std::uint32_t m) {
    adsp_post_modify(c, i & 7, m & 7);
}
/// DAG1 addresses are bit-reversed while MSTAT bit 1 is set; the post-modify uses the plain I.
ADSP_INLINE std::uint32_t adsp_dag1_address(AdspCore* c, std::uint32_t n) {
    const std::uint32_t a = c->m_i.i[n] & 0x3FFF;
    return (c->m_mstat & 2) ? c->m_reverse_table[a] : a;
}
// The accesses through I register `n` and M register `m` (DAG1 0-3, DAG2 4-7), and the same by
// the fields of a word's bits 3-0 (I in 3-2, M in 1-0).
ADSP_INLINE std::uint32_t adsp_dm1_read(AdspCore* c, std::uint32_t n, std::uint32_t m) {
    const std::uint32_t v = adsp_dm_read_direct(c, adsp_dag1_address(c, n));
    adsp_post_modify(c, n, m);
    return v;
}
ADSP_INLINE void adsp_dm1_write(AdspCore* c, std::uint32_t n, std::uint32_t m,
                                std::uint32_t value) {
    adsp_dm_write_direct(c, adsp_dag1_address(c, n), value);
    adsp_post_modify(c, n, m);
}
ADSP_INLINE std::uint32_t adsp_dm2_read(AdspCore* c, std::uint32_t n, std::uint32_t m) {
    const std::uint32_t v = adsp_dm_read_direct(c, c->m_i.i[n]);
    adsp_post_modify(c, n, m);
    return v;
}
ADSP_INLINE void adsp_dm2_write(AdspCore* c, std::uint32_t n, std::uint32_t m,
                                std::uint32_t value) {
    adsp_dm_write_direct(c, c->m_i.i[n], value);
    adsp_post_modify(c, n, m);
}
/// PM data: the upper 16 bits of the 24-bit word, the low 8 bits through PX.
ADSP_INLINE std::uint32_t adsp_pm2_read(AdspCore* c, std::uint32_t n, std::uint32_t m) {
    const std::uint32_t w = adsp_pm_read(c, c->m_i.i[n]);
    adsp_post_modify(c, n, m);
    c->m_px = std::uint8_t(w);
    return (w >> 8) & 0xFFFF;
}
ADSP_INLINE void adsp_pm2_write(AdspCore* c, std::uint32_t n, std::uint32_t m,
                                std::uint32_t value) {
    adsp_pm_write(c, c->m_i.i[n], ((value & 0xFFFF) << 8) | c->m_px);
    adsp_post_modify(c, n, m);
}
ADSP_INLINE std::uint32_t adsp_dm_read_dag1(AdspCore* c, std::uint32_t fields) {
    return adsp_dm1_read(c, (fields >> 2) & 3, fields & 3);
}

/// The memory reads through the address generators: program memory through DAG2, data memory
/// through DAG1 or DAG2; by I register `n` and M register `m`.
enum class AdspDagRead { pm2, dm1, dm2 };
template <AdspDagRead R>
ADSP_INLINE std::uint32_t adsp_dag_read(AdspCore* c, std::uint32_t n, std::uint32_t m) {
    if constexpr (R == AdspDagRead::pm2)
        return adsp_pm2_read(c, n, m);
    else if constexpr (R == AdspDagRead::dm1)
        return adsp_dm1_read(c, n, m);
    else
        return adsp_dm2_read(c, n, m);
}
// Whether an access reaches a page of the bus rather than its callback: data memory (reads or
// writes) and program memory at an address, and the accesses through I register `n`. They read
// the registers exactly as the semantics do, so the compiler finds the same loads there and
// knows the page is present.
ADSP_INLINE bool adsp_dm_paged(const AdspCore* c, std::uint32_t a, bool write) {
    const AdspBus* bus = c->m_bus;
    const std::uint32_t page = (a & 0x3FFF) >> 8;
    return (write ? bus->dm_write_pages[page] : bus->dm_read_pages[page]) != nullptr;
}
ADSP_INLINE bool adsp_pm_paged(const AdspCore* c, std::uint32_t a) {
    return c->m_bus->pm_pages[(a & 0x3FFF) >> 8] != nullptr;
}
ADSP_INLINE bool adsp_pm_dag2_paged(const AdspCore* c, std::uint32_t n) {
    return adsp_pm_paged(c, c->m_i.i[n]);
}
ADSP_INLINE bool adsp_dm_dag1_paged(AdspCore* c, std::uint32_t n, bool write) {
    return adsp_dm_paged(c, adsp_dag1_address(c, n), write);
}
ADSP_INLINE bool adsp_dm_dag2_paged(const AdspCore* c, std::uint32_t n, bool write) {
    return adsp_dm_paged(c, c->m_i.i[n], write);
}
/// True when the read through I register `n` reaches a page of the bus rather than its callback.
template <AdspDagRead R>
ADSP_INLINE bool adsp_dag_read_paged(AdspCore* c, std::uint32_t n) {
    if constexpr (R == AdspDagRead::pm2)
        return adsp_pm_dag2_paged(c, n);
    else if constexpr (R == AdspDagRead::dm1)
        return adsp_dm_dag1_paged(c, n, false);
    else
        return adsp_dm_dag2_paged(c, n, false);
}

/// The families whose memory accesses (one, or two) go to the bus's pages when the pages are
/// there. A direct access of a group 3 register calls the board whatever the page.
constexpr bool adsp_has_paged_form(std::uint32_t opcode) {
    const bool direct_group3 = opcode >= 0x80 && opcode <= 0x9F && (opcode & 0xC) == 0xC;
    return (opcode >= 0x11 && opcode <= 0x13) ||
           (opcode >= 0x50 && opcode <= 0xFF && !direct_group3);
}
/// True when every memory access of the word `w` of such a family, `Opcode` its bits 23-16 and
/// `f` its fields, goes to a page now.
template <std::uint32_t Opcode>
ADSP_INLINE bool adsp_accesses_paged(AdspCore* c, std::uint32_t w, const AdspFields& f) {
    static_assert(adsp_has_paged_form(Opcode));
    if constexpr (Opcode == 0x11 || (Opcode >= 0x50 && Opcode <= 0x5F)) {
        return adsp_pm_dag2_paged(c, f.i);
    } else if constexpr (Opcode == 0x12) {
        return adsp_dm_dag1_paged(c, f.i, (w & 0x8000) != 0);  // bit 15 marks a write
    } else if constexpr (Opcode == 0x13) {
        return adsp_dm_dag2_paged(c, f.i, (w & 0x8000) != 0);
    } else if constexpr (Opcode >= 0x60 && Opcode <= 0x6F) {
        return adsp_dm_dag1_paged(c, f.i, Opcode >= 0x68);
    } else if constexpr (Opcode >= 0x70 && Opcode <= 0x7F) {
        return adsp_dm_dag2_paged(c, f.i, Opcode >= 0x78);
    } else if constexpr (Opcode >= 0x80 && Opcode <= 0x9F) {
        return adsp_dm_paged(c, (w >> 4) & 0x3FFF, Opcode >= 0x90);
    } else if constexpr (Opcode >= 0xA0 && Opcode <= 0xAF) {
        return adsp_dm_dag1_paged(c, f.i, true);
    } else if constexpr (Opcode >= 0xB0 && Opcode <= 0xBF) {
        return adsp_dm_dag2_paged(c, f.i, true);
    } else {
        return adsp_dm_dag1_paged(c, f.i, false) && adsp_pm_dag2_paged(c, f.pi);
    }
}

// ---------------------------------------------------------------------------------------------
// ALU

/// The result of an adder function of the ALU: the 16-bit value and its AZ, AN, AV and AC.
struct AdspAluSum {
    std::uint32_t value;
    std::uint32_t flags;
};

/// The portable form of adsp_alu_sum, which the tests hold the other to: function `code` (2 X + Y
/// + C, 3 X + Y, 6 X - Y + C - 1, 7 X - Y, 9 Y - X, 10 Y - X + C - 1) with the carry `carry`.
/// For code 2 the carry joins Y first, so a Y + C of 0x10000 sets AV.
ADSP_INLINE AdspAluSum adsp_alu_sum_portable(std::uint32_t code, std::uint32_t x, std::uint32_t y,
                                             std::uint32_t carry) {
    std::uint32_t r;
    std::uint32_t flags = 0;
    if (code == 2 || code == 3) {
        const std::uint32_t yc = y + (code == 2 ? carry : 0);
        const std::uint32_t s = x + yc;
        r = s;
        flags |= ((s >> 16) & 1) ? kAdspAC : 0;
        flags |= (((s ^ (s >> 1) ^ yc ^ x) >> 15) & 1) ? kAdspAV : 0;
    } else {
        std::int32_t d;
        if (code == 6)
            d = std::int32_t(x) - std::int32_t(y) + std::int32_t(carry) - 1;
        else if (code == 7)
            d = std::int32_t(x) - std::int32_t(y);
        else if (code == 9)
            d = std::int32_t(y) - std::int32_t(x);
        else
            d = std::int32_t(y) - std::int32_t(x) + std::int32_t(carry) - 1;
        r = std::uint32_t(d);
        flags |= ((r >> 16) & 1) ? 0 : kAdspAC;
        flags |= (((r ^ std::uint32_t(d >> 1) ^ x ^ y) >> 15) & 1) ? kAdspAV : 0;
    }
    r &= 0xFFFF;
    // AZ: only r == 0 wraps to bit 31 when one is taken away; AN: bit 15 moved to bit 1.
    flags |= ((r - 1) >> 31) * kAdspAZ | ((r >> 14) & kAdspAN);
    return {r, flags};
}

/// AZ, AN and AC for each value LAHF leaves in AH (CF bit 0, ZF bit 6, SF bit 7) after a 16-bit
/// add (`[0]`, AC the carry) or subtract (`[1]`, AC the carry's absence, CF being the borrow).
inline constexpr auto kAdspLahfFlags = [] {
    struct {
        std::uint8_t by_kind[2][256];
    } t{};
    for (unsigned h = 0; h < 256; ++h) {
        const std::uint32_t zn = ((h >> 6) & 1) * kAdspAZ | ((h >> 7) & 1) * kAdspAN;
        t.by_kind[0][h] = std::uint8_t(zn | (h & 1) * kAdspAC);
        t.by_kind[1][h] = std::uint8_t(zn | (~h & 1) * kAdspAC);
    }
    return t;
}();

#if defined(__x86_64__) && !defined(ADSP_PORTABLE_FLAGS)

/// The processor's own flags, which mean the same after a 16-bit add or subtract (with the
/// borrow in CF for codes 6 and 10): LAHF copies CF, ZF and SF into AH, which kAdspLahfFlags
/// turns into AZ, AN and AC; OF is AV.
ADSP_INLINE AdspAluSum adsp_alu_sum(std::uint32_t code, std::uint32_t x, std::uint32_t y,
                                    std::uint32_t carry) {
    const bool swapped = code == 9 || code == 10;
    std::uint16_t r = std::uint16_t(swapped ? y : x);
    const std::uint16_t b = std::uint16_t(swapped ? x : y);
    std::uint64_t ax;  // 64 bits wide, so indexing by AH needs no zero extension
    bool v;
    std::uint32_t extra = 0;
    if (code == 3) {
        asm("addw %[b], %[r]\n\tlahf" : [r] "+r"(r), "=a"(ax), "=@cco"(v) : [b] "rm"(b));
    } else if (code == 2) {
        // The carry joins Y first: a Y + C of 0x10000 adds nothing to X and sets AC and AV.
        const std::uint32_t yc = y + carry;
        extra = (yc >> 16) * (kAdspAC | kAdspAV);
        asm("addw %[b], %[r]\n\tlahf"
            : [r] "+r"(r), "=a"(ax), "=@cco"(v)
            : [b] "rm"(std::uint16_t(yc)));
    } else if (code == 7 || code == 9) {
        asm("subw %[b], %[r]\n\tlahf" : [r] "+r"(r), "=a"(ax), "=@cco"(v) : [b] "rm"(b));
    } else {  // + C - 1: the borrow is the carry's absence
        asm("cmpl $1, %[in]\n\tsbbw %[b], %[r]\n\tlahf"
            : [r] "+r"(r), "=a"(ax), "=@cco"(v)
            : [b] "rm"(b), [in] "r"(carry));
    }
    const bool difference = code >= 6;
    std::uint32_t flags = kAdspLahfFlags.by_kind[difference][(ax >> 8) & 0xFF] | extra;
    // AV by a branch on OF (the empty statement keeps it one) rather than by moving the bit.
    if (v) [[unlikely]] {
        flags |= kAdspAV;
        asm("" : "+r"(flags));
    }
    return {r, flags};
}
#else
ADSP_INLINE AdspAluSum adsp_alu_sum(std::uint32_t code, std::uint32_t x, std::uint32_t y,
                                    std::uint32_t carry) {
    return adsp_alu_sum_portable(code, x, y, carry);
}
#endif

/// Computes the ALU function of `op` and merges its flags into ASTAT; returns the 16-bit result.
ADSP_INLINE std::uint32_t adsp_alu_compute(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    const auto [x, y] = adsp_operands(c, f);
    const std::uint32_t code = (op >> 13) & 15;
    std::uint32_t r;
    std::uint32_t flags = 0;
    std::uint32_t astat = c->m_astat & c->m_astat_keep;
    switch (code) {
        case 0:
            r = y;
            break;
        case 1:
            r = y + 1;
            if (y == 0x7FFF) flags |= kAdspAV;
            if (y == 0xFFFF) flags |= kAdspAC;
            break;
        case 2:
        case 3:
        case 6:
        case 7:
        case 9:
        case 10: {
            const AdspAluSum s = adsp_alu_sum(code, x, y, (c->m_astat >> 3) & 1);
            c->m_astat = astat | s.flags;
            return s.value;
        }
        case 4:
            r = ~y;
            break;
        case 5:
            r = 0u - y;
            if (y == 0x8000) flags |= kAdspAV;
            if (y == 0) flags |= kAdspAC;
            break;
        case 8:
            r = y - 1;
            if (y == 0x8000) flags |= kAdspAV;
            if (y == 0) flags |= kAdspAC;
            break;
        case 11:
            r = ~x;
            break;
        case 12:
            r = x & y;
            break;
        case 13:
            r = x | y;
            break;
        case 14:
            r = x ^ y;
            break;
        default: {  // ABS: AN only for 0x8000, whose magnitude does not fit
            astat &= ~kAdspAS;
            r = (x & 0x8000) ? 0u - x : x;
            if ((x & 0xFFFF) == 0) flags |= kAdspAZ;
            if (x == 0x8000) flags |= kAdspAN | kAdspAV;
            if (x & 0x8000) flags |= kAdspAS;
            c->m_astat = astat | flags;
            return r & 0xFFFF;
        }
    }
    r &= 0xFFFF;
    flags |= ((r - 1) >> 31) * kAdspAZ | ((r >> 14) & kAdspAN);
    c->m_astat = astat | flags;
    return r;
}

ADSP_INLINE void adsp_alu_ar(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    const std::uint32_t r = adsp_alu_compute(c, op, f);
    if ((c->m_mstat & 8) && (c->m_astat & kAdspAV))
        c->m_core.ar = (c->m_astat & kAdspAC) ? 0x8000 : 0x7FFF;
    else
        c->m_core.ar = std::uint16_t(r);
}
ADSP_INLINE void adsp_alu_af(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    c->m_core.af = std::uint16_t(adsp_alu_compute(c, op, f));
}

// ---------------------------------------------------------------------------------------------
// Multiplier-accumulator

/// The MAC function of `op` as a 64-bit value; false for code 0 (no operation). The product is
/// formed and shifted within 32 bits, as the chip model does, then sign-extended.
ADSP_INLINE bool adsp_mac_compute(AdspCore* c, std::uint32_t op, const AdspFields& f,
                                  std::int64_t* out) {
    const std::uint32_t code = (op >> 13) & 15;
    if (code == 0) return false;
    const auto [xr, yr] = adsp_operands(c, f);
    // Signedness by code: bit 0 of the index marks unsigned X, bit 1 unsigned Y.
    static constexpr std::uint8_t kUnsigned[16] = {0, 0, 0, 0, 0, 2, 1, 3, 0, 2, 1, 3, 0, 2, 1, 3};
    const std::uint32_t u = kUnsigned[code];
    const std::uint32_t x = (u & 1) ? xr : std::uint32_t(std::int32_t(std::int16_t(xr)));
    const std::uint32_t y = (u & 2) ? yr : std::uint32_t(std::int32_t(std::int16_t(yr)));
    std::uint32_t prod = x * y;
    if (!(c->m_mstat & 0x10)) prod <<= 1;
    const std::int64_t p = std::int32_t(prod);
    const std::uint64_t mr = std::uint64_t(adsp_mr(c));
    std::uint64_t r;
    if (code <= 3) {
        r = code == 1   ? std::uint64_t(p)
            : code == 2 ? mr + std::uint64_t(p)
                        : mr - std::uint64_t(p);
        r += 0x8000;
        if ((std::uint64_t(p) & 0xFFFF) == 0x8000) r &= ~std::uint64_t(0x10000);
    } else if (code <= 7) {
        r = std::uint64_t(p);
    } else if (code <= 11) {
        r = mr + std::uint64_t(p);
    } else {
        r = mr - std::uint64_t(p);
    }
    *out = std::int64_t(r);
    return true;
}

ADSP_INLINE void adsp_mac_mr(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    std::int64_t r;
    if (!adsp_mac_compute(c, op, f, &r)) return;
    adsp_set_mr(c, r);
    // MV unless bits 39-31 are all equal: adding one takes both such values to 0 or 1. Set by a
    // branch, kept one by the empty statement: an overflow is rare.
    const std::uint32_t top1 = (std::uint32_t(std::uint64_t(r) >> 31) + 1) & 0x1FF;
    std::uint32_t astat = c->m_astat & ~kAdspMV;
    if (top1 > 1) [[unlikely]] {
        astat |= kAdspMV;
        asm("" : "+r"(astat));
    }
    c->m_astat = astat;
}
ADSP_INLINE void adsp_mac_mf(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    std::int64_t r;
    if (!adsp_mac_compute(c, op, f, &r)) return;
    c->m_core.mf = std::uint16_t(std::uint64_t(r) >> 16);
}

inline void adsp_sat_mr(AdspCore* c) {
    if (!(c->m_astat & kAdspMV)) return;
    if (c->m_core.mr[2] & 0x80) {
        c->m_core.mr[0] = 0;
        c->m_core.mr[1] = 0x8000;
        c->m_core.mr[2] = 0xFFFF;
    } else {
        c->m_core.mr[0] = 0xFFFF;
        c->m_core.mr[1] = 0x7FFF;
        c->m_core.mr[2] = 0;
    }
}

inline void adsp_divs(AdspCore* c, std::uint32_t op) {
    const auto [x, y] = adsp_xy_operands(c, kAdspOperandOffsets.alu_xy, op);
    const std::uint32_t aq = ((x ^ y) >> 15) & 1;
    const std::uint32_t ay0 = c->m_core.ay0;
    c->m_core.af = std::uint16_t((y << 1) | (ay0 >> 15));
    c->m_core.ay0 = std::uint16_t((ay0 << 1) | aq);
    c->m_astat = (c->m_astat & ~kAdspAQ) | (aq ? kAdspAQ : 0);
}
inline void adsp_divq(AdspCore* c, std::uint32_t op) {
    const std::uint32_t x = *adsp_core_reg(c, kAdspAluXOffset[(op >> 8) & 7]);
    const std::uint32_t af = c->m_core.af;
    const std::uint32_t r = ((c->m_astat & kAdspAQ) ? af + x : af - x) & 0xFFFF;
    const std::uint32_t aq = ((x ^ r) >> 15) & 1;
    const std::uint32_t ay0 = c->m_core.ay0;
    c->m_core.af = std::uint16_t((r << 1) | (ay0 >> 15));
    c->m_core.ay0 = std::uint16_t((ay0 << 1) | (aq ^ 1));
    c->m_astat = (c->m_astat & ~kAdspAQ) | (aq ? kAdspAQ : 0);
}

// ---------------------------------------------------------------------------------------------
// Shifter

ADSP_INLINE std::uint32_t adsp_clz32(std::uint32_t u) {
    return u ? std::uint32_t(__builtin_clz(u)) : 32;
}

/// One shifter function; `count` is the signed 8-bit shift. Counts of 32 and more are written
/// out, since C++ leaves shifts by the full width undefined.
ADSP_INLINE void adsp_shift_with(AdspCore* c, std::uint32_t op, const AdspFields& f,
                                 std::int32_t count, bool immediate) {
    const std::uint32_t code = (op >> 11) & 15;
    const std::uint32_t xr = *adsp_core_reg(c, f.x);
    const std::uint32_t xs = std::uint32_t(std::int32_t(std::int16_t(xr)));  // sign-extended
    std::uint32_t s;
    switch (code >> 1) {
        case 0:    // LSHIFT HI
        case 1: {  // LSHIFT LO
            const std::uint32_t v = (code >> 1) == 0 ? xr << 16 : xr;
            if (count > 0)
                s = count >= 32 ? 0 : v << count;
            else
                s = count <= -32 ? 0 : v >> -count;
            break;
        }
        case 2:    // ASHIFT HI
        case 3: {  // ASHIFT LO
            const std::uint32_t v = (code >> 1) == 2 ? xr << 16 : xs;
            if (count > 0)
                s = count >= 32 ? 0 : v << count;
            else
                s = std::uint32_t(std::int32_t(v) >> (count <= -32 ? 31 : -count));
            break;
        }
        case 4: {  // NORM HI
            const std::uint32_t v = xr << 16;
            if (count > 0) {
                const std::uint32_t t = ((c->m_astat & kAdspAC) ? 0x80000000u : 0) | (v >> 1);
                s = std::uint32_t(std::int32_t(t) >> ((count - 1) & 31));
            } else {
                s = count <= -32 ? 0 : v << -count;
            }
            break;
        }
        case 5: {  // NORM LO
            const std::uint32_t v = xr;
            if (count > 0)
                s = count >= 32 ? 0 : v >> count;
            else
                s = count <= -32 ? 0 : v << -count;
            break;
        }
        default: {  // exponent detection; the immediate form has none
            if (immediate) return;
            const bool negative = (xr & 0x8000) != 0;
            const std::uint32_t u = (negative ? ~xs : xs);
            switch (code) {
                case 12:
                case 13:
                    if (code == 13 && (c->m_astat & kAdspAV)) {
                        c->m_astat = negative ? (c->m_astat & ~kAdspSS) : (c->m_astat | kAdspSS);
                        c->m_core.se = 1;
                    } else {
                        c->m_astat = negative ? (c->m_astat | kAdspSS) : (c->m_astat & ~kAdspSS);
                        c->m_core.se = std::uint16_t(17 - std::int32_t(adsp_clz32(u)));
                    }
                    break;
                case 14:
                    if (std::int16_t(c->m_core.se) == -15) {
                        const std::uint32_t lo = ((c->m_astat & kAdspSS) ? ~xr : xr) & 0xFFFF;
                        c->m_core.se = std::uint16_t(1 - std::int32_t(adsp_clz32(lo)));
                    }
                    break;
                default: {  // EXPADJ: compared unsigned, so a positive SB is always replaced
                    const std::uint32_t z = adsp_clz32(u);
                    const std::uint32_t neg_sb =
                        0u - std::uint32_t(std::int32_t(std::int16_t(c->m_core.sb)));
                    if (z - 17 < neg_sb) c->m_core.sb = std::uint16_t(17 - std::int32_t(z));
                    break;
                }
            }
            return;
        }
    }
    adsp_set_sr(c, (code & 1) ? (adsp_sr(c) | s) : s);
}
ADSP_INLINE void adsp_shift(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_shift_with(c, op, f, std::int8_t(c->m_core.se & 0xFF), false);
}
ADSP_INLINE void adsp_shift_immediate(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_shift_with(c, op, f, std::int8_t(op & 0xFF), true);
}

// ---------------------------------------------------------------------------------------------
// Flow helpers

/// After a taken JUMP: spends the budget of a jump to itself, and skips whole passes of a short
/// loop that has stopped changing anything (it can only end through an interrupt, and those are
/// taken at the next execute call, so the result is the same).
inline void adsp_idle_skip(AdspCore* c, std::uint32_t op) {
    const std::uint32_t end = c->m_ppc;
    const std::uint32_t start = c->m_pc;
    if (start == end) {
        c->m_icount = 0;
        return;
    }
    if (!c->idle_skip_on || start >= end || end - start > 6) return;
    const std::int32_t n = std::int32_t(end - start + 1);
    if (c->m_idle_end == std::int32_t(end) && c->m_idle_start == start &&
        std::int32_t(c->m_idle_budget) - c->m_icount == n && c->m_astat == c->m_idle_astat &&
        std::memcmp(&c->m_core, &c->m_idle_core, sizeof(AdspComputeRegs)) == 0) {
        const std::int32_t k = (c->m_icount - 1) / n;
        c->m_icount -= k * n;
        c->m_skipped_cycles += std::uint64_t(std::int64_t(k) * n);
        c->m_idle_budget = std::uint32_t(c->m_icount);
        return;
    }
    bool recordable = !(c->m_loop >= start && c->m_loop <= end) && (op & 15) != 14;
    for (std::uint32_t a = start; recordable && a < end; ++a) {
        const std::uint32_t* page = c->m_bus->pm_pages[(a & 0x3FFF) >> 8];
        if (!page) {
            recordable = false;
            break;
        }
        const std::uint32_t w = page[a & 0xFF];
        const std::uint32_t opcode = (w >> 16) & 0xFF;
        if (opcode == 0x0D)
            recordable = ((w >> 8) & 15) <= 2;
        else if (opcode >= 0x20 && opcode <= 0x27)
            recordable = (w & 15) != 14;
        else
            recordable = false;
    }
    if (recordable) {
        c->m_idle_end = std::int32_t(end);
        c->m_idle_start = start;
        c->m_idle_budget = std::uint32_t(c->m_icount);
        c->m_idle_core = c->m_core;
        c->m_idle_astat = c->m_astat;
    } else {
        c->m_idle_end = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// One instruction

/// ALU or MAC by bits 17 (ALU) and 18 (the F destination).
ADSP_INLINE void adsp_compute(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    switch ((op >> 17) & 3) {
        case 0:
            adsp_mac_mr(c, op, f);
            break;
        case 1:
            adsp_alu_ar(c, op, f);
            break;
        case 2:
            adsp_mac_mf(c, op, f);
            break;
        default:
            adsp_alu_af(c, op, f);
            break;
    }
}

ADSP_INLINE void adsp_flag_bits(std::uint8_t* flag, std::uint32_t op, int clear_bit) {
    if (op & (1u << clear_bit)) *flag = 0;
    if (op & (1u << (clear_bit - 1))) *flag ^= 1;
}

/// A unit's work (`Unit`), then a read by `R` into the group 0 register of bits 7-4. A read from
/// a page goes first, so the unit's work has only the value to keep; one that the bus's callback
/// serves comes after it, as the callback may look at the registers.
template <AdspDagRead R, void (*Unit)(AdspCore*, std::uint32_t, const AdspFields&)>
ADSP_INLINE void adsp_unit_then_read(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (adsp_dag_read_paged<R>(c, f.i)) {
        const std::uint32_t v = adsp_dag_read<R>(c, f.i, f.m);
        Unit(c, op, f);
        adsp_write_reg0_at(c, op >> 4, f.d, v);
    } else {
        Unit(c, op, f);
        adsp_write_reg0_at(c, op >> 4, f.d, adsp_dag_read<R>(c, f.i, f.m));
    }
}

// The instruction families, one function each, by opcode (bits 23-16). Every function takes the
// whole word and its fields (adsp_fields); `m_pc` already holds the next address and `m_ppc` the
// word's own.

ADSP_INLINE void adsp_op_nop(AdspCore*, std::uint32_t, const AdspFields&) {}
ADSP_INLINE void adsp_op_clear_reg(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (c->m_chip_type >= 5 && !(op & 0x8000)) adsp_write_reg0(c, op & 15, 0);
}
ADSP_INLINE void adsp_op_idle_or_flags(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (op & 0x8000) {  // IDLE
        c->m_idle = 1;
        c->m_icount = 0;
    } else if (adsp_condition(c, op)) {
        adsp_flag_bits(&c->m_fo, op, 5);
        if (c->m_chip_type >= 1) {
            adsp_flag_bits(&c->m_fl0, op, 7);
            adsp_flag_bits(&c->m_fl1, op, 9);
            adsp_flag_bits(&c->m_fl2, op, 11);
        }
    }
}
ADSP_INLINE void adsp_op_jump_on_flag(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if ((c->m_fi != 0) == ((op & 2) != 0)) {
        if (op & 1) adsp_pc_push(c);
        c->m_pc = ((op >> 4) & 0xFFF) | ((op & 0xC) << 10);
    }
}
ADSP_INLINE void adsp_op_stack_control(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (op & 0x10) adsp_pc_pop_value(c);
    if (op & 0x08) adsp_loop_pop(c);
    if (op & 0x04) adsp_cntr_pop(c);
    if (op & 0x02) {
        if (op & 0x01)
            adsp_stat_pop(c);
        else
            adsp_stat_push(c);
    }
}
ADSP_INLINE void adsp_op_sat_mr(AdspCore* c, std::uint32_t, const AdspFields&) {
    adsp_sat_mr(c);
}
ADSP_INLINE void adsp_op_modify(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_modify(c, (op >> 2) & 7, ((op >> 2) & 4) | (op & 3));
}
ADSP_INLINE void adsp_op_return(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (adsp_condition(c, op)) {
        adsp_pc_pop(c);
        if (op & 0x10) adsp_stat_pop(c);
    }
}
ADSP_INLINE void adsp_op_indirect(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (adsp_condition(c, op)) {
        if (op & 0x10) adsp_pc_push(c);
        c->m_pc = c->m_i.i[4 + ((op >> 6) & 3)] & 0x3FFF;
    }
}
inline void adsp_op_mode_control(AdspCore* c, std::uint32_t op, const AdspFields&) {
    std::uint32_t m = c->m_mstat;
    auto set = [&](int control, int bit) {
        if (op & (1u << control)) m = (m & ~(1u << bit)) | (((op >> (control - 1)) & 1) << bit);
    };
    if (c->m_chip_type >= 1) {
        set(3, 6);
        set(13, 4);
        set(15, 5);
    }
    set(5, 0);
    set(7, 1);
    set(9, 2);
    set(11, 3);
    c->m_mstat = m;
    adsp_update_mstat(c);
}
ADSP_INLINE void adsp_op_move(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if ((op & 0xF00) == 0) {  // the common case, between computation registers
        adsp_write_reg0(c, (op >> 4) & 15, std::uint32_t(adsp_read_reg0(c, op & 15)));
        return;
    }
    const std::int32_t v = adsp_read_reg(c, (op >> 8) & 3, op & 15);
    adsp_write_reg(c, (op >> 10) & 3, (op >> 4) & 15, std::uint32_t(v));
}
ADSP_INLINE void adsp_op_shift_cond(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (adsp_condition(c, op)) adsp_shift(c, op, f);
}
ADSP_INLINE void adsp_op_shift_move(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_shift(c, op, f);
    adsp_write_reg0(c, (op >> 4) & 15, std::uint32_t(adsp_read_reg0(c, op & 15)));
}
ADSP_INLINE void adsp_op_shift_pm(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (op & 0x8000) {
        adsp_pm2_write(c, f.i, f.m, std::uint32_t(adsp_read_reg0(c, (op >> 4) & 15)));
        adsp_shift(c, op, f);
    } else {
        adsp_unit_then_read<AdspDagRead::pm2, adsp_shift>(c, op, f);
    }
}
ADSP_INLINE void adsp_op_shift_dm1(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (op & 0x8000) {
        adsp_dm1_write(c, f.i, f.m, std::uint32_t(adsp_read_reg0(c, (op >> 4) & 15)));
        adsp_shift(c, op, f);
    } else {
        adsp_unit_then_read<AdspDagRead::dm1, adsp_shift>(c, op, f);
    }
}
ADSP_INLINE void adsp_op_shift_dm2(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (op & 0x8000) {
        adsp_dm2_write(c, f.i, f.m, std::uint32_t(adsp_read_reg0(c, (op >> 4) & 15)));
        adsp_shift(c, op, f);
    } else {
        adsp_unit_then_read<AdspDagRead::dm2, adsp_shift>(c, op, f);
    }
}
ADSP_INLINE void adsp_op_do(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_loop_push(c, op & 0x3FFFF);
    adsp_pc_push(c);
}
ADSP_INLINE void adsp_op_jump(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (adsp_condition(c, op)) {
        c->m_pc = (op >> 4) & 0x3FFF;
        adsp_idle_skip(c, op);
    }
}
ADSP_INLINE void adsp_op_call(AdspCore* c, std::uint32_t op, const AdspFields&) {
    if (adsp_condition(c, op)) {
        adsp_pc_push(c);
        c->m_pc = (op >> 4) & 0x3FFF;
    }
}
ADSP_INLINE void adsp_op_compute_cond(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (adsp_condition(c, op)) adsp_compute(c, op, f);
}
ADSP_INLINE void adsp_op_compute_move(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    const std::int32_t v = adsp_read_reg0(c, op & 15);
    adsp_compute(c, op, f);
    adsp_write_reg0(c, (op >> 4) & 15, std::uint32_t(v));
}
ADSP_INLINE void adsp_op_load14(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_write_reg(c, (op >> 18) & 3, op & 15, std::uint32_t(adsp_sext(op >> 4, 14)));
}
ADSP_INLINE void adsp_op_load16(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_write_reg0(c, op & 15, (op >> 4) & 0xFFFF);
}
ADSP_INLINE void adsp_op_compute_pm_read(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_unit_then_read<AdspDagRead::pm2, adsp_compute>(c, op, f);
}
ADSP_INLINE void adsp_op_compute_pm_write(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_pm2_write(c, f.i, f.m, std::uint32_t(adsp_read_reg0(c, (op >> 4) & 15)));
    adsp_compute(c, op, f);
}
ADSP_INLINE void adsp_op_compute_dm1_read(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_unit_then_read<AdspDagRead::dm1, adsp_compute>(c, op, f);
}
ADSP_INLINE void adsp_op_compute_dm1_write(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_dm1_write(c, f.i, f.m, std::uint32_t(adsp_read_reg0(c, (op >> 4) & 15)));
    adsp_compute(c, op, f);
}
ADSP_INLINE void adsp_op_compute_dm2_read(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_unit_then_read<AdspDagRead::dm2, adsp_compute>(c, op, f);
}
ADSP_INLINE void adsp_op_compute_dm2_write(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_dm2_write(c, f.i, f.m, std::uint32_t(adsp_read_reg0(c, (op >> 4) & 15)));
    adsp_compute(c, op, f);
}
ADSP_INLINE void adsp_op_dm_read_direct(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_write_reg(c, (op >> 18) & 3, op & 15, adsp_dm_read_direct(c, (op >> 4) & 0x3FFF));
}
ADSP_INLINE void adsp_op_dm_write_direct(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_dm_write_direct(c, (op >> 4) & 0x3FFF,
                         std::uint32_t(adsp_read_reg(c, (op >> 18) & 3, op & 15)));
}
ADSP_INLINE void adsp_op_dm_immediate1(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_dm1_write(c, f.i, f.m, (op >> 4) & 0xFFFF);
}
ADSP_INLINE void adsp_op_dm_immediate2(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    adsp_dm2_write(c, f.i, f.m, (op >> 4) & 0xFFFF);
}
/// ALU into AR or MAC into MR, then a DM read through DAG1 into AX0/AX1/MX0/MX1 and a PM read
/// through DAG2 (fields in bits 7-4) into AY0/AY1/MY0/MY1.
/// As with adsp_unit_then_read, reads from pages go first.
ADSP_INLINE void adsp_dual_compute(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    if (op & 0x20000)
        adsp_alu_ar(c, op, f);
    else
        adsp_mac_mr(c, op, f);
}
ADSP_INLINE void adsp_op_dual_read(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    const std::uint32_t x = (op >> 18) & 3, y = 4 + ((op >> 20) & 3);
    const std::uint32_t dn = f.i, pn = f.pi;
    if (adsp_dag_read_paged<AdspDagRead::dm1>(c, dn) &&
        adsp_dag_read_paged<AdspDagRead::pm2>(c, pn)) {
        // Both words first, then both post-modifies: the pages need not be kept meanwhile.
        const std::uint32_t dm = adsp_dm_read_direct(c, adsp_dag1_address(c, dn));
        const std::uint32_t pm = adsp_pm_read(c, c->m_i.i[pn]);
        adsp_post_modify(c, dn, f.m);
        adsp_post_modify(c, pn, f.pm);
        c->m_px = std::uint8_t(pm);
        adsp_dual_compute(c, op, f);
        adsp_write_reg0(c, x, dm);
        adsp_write_reg0(c, y, (pm >> 8) & 0xFFFF);
        return;
    }
    adsp_dual_compute(c, op, f);
    adsp_write_reg0(c, x, adsp_dm1_read(c, f.i, f.m));
    adsp_write_reg0(c, y, adsp_pm2_read(c, f.pi, f.pm));
}

ADSP_INLINE void adsp_op_divs(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_divs(c, op);
}
ADSP_INLINE void adsp_op_divq(AdspCore* c, std::uint32_t op, const AdspFields&) {
    adsp_divq(c, op);
}

/// The opcode map: first opcode, last opcode, family. Unassigned opcodes do nothing.
#define ADSP_OPCODE_MAP(X)                   \
    X(0x00, 0x00, adsp_op_nop)               \
    X(0x01, 0x01, adsp_op_clear_reg)         \
    X(0x02, 0x02, adsp_op_idle_or_flags)     \
    X(0x03, 0x03, adsp_op_jump_on_flag)      \
    X(0x04, 0x04, adsp_op_stack_control)     \
    X(0x05, 0x05, adsp_op_sat_mr)            \
    X(0x06, 0x06, adsp_op_divs)              \
    X(0x07, 0x07, adsp_op_divq)              \
    X(0x08, 0x08, adsp_op_nop)               \
    X(0x09, 0x09, adsp_op_modify)            \
    X(0x0A, 0x0A, adsp_op_return)            \
    X(0x0B, 0x0B, adsp_op_indirect)          \
    X(0x0C, 0x0C, adsp_op_mode_control)      \
    X(0x0D, 0x0D, adsp_op_move)              \
    X(0x0E, 0x0E, adsp_op_shift_cond)        \
    X(0x0F, 0x0F, adsp_shift_immediate)      \
    X(0x10, 0x10, adsp_op_shift_move)        \
    X(0x11, 0x11, adsp_op_shift_pm)          \
    X(0x12, 0x12, adsp_op_shift_dm1)         \
    X(0x13, 0x13, adsp_op_shift_dm2)         \
    X(0x14, 0x17, adsp_op_do)                \
    X(0x18, 0x1B, adsp_op_jump)              \
    X(0x1C, 0x1F, adsp_op_call)              \
    X(0x20, 0x27, adsp_op_compute_cond)      \
    X(0x28, 0x2F, adsp_op_compute_move)      \
    X(0x30, 0x3F, adsp_op_load14)            \
    X(0x40, 0x4F, adsp_op_load16)            \
    X(0x50, 0x57, adsp_op_compute_pm_read)   \
    X(0x58, 0x5F, adsp_op_compute_pm_write)  \
    X(0x60, 0x67, adsp_op_compute_dm1_read)  \
    X(0x68, 0x6F, adsp_op_compute_dm1_write) \
    X(0x70, 0x77, adsp_op_compute_dm2_read)  \
    X(0x78, 0x7F, adsp_op_compute_dm2_write) \
    X(0x80, 0x8F, adsp_op_dm_read_direct)    \
    X(0x90, 0x9F, adsp_op_dm_write_direct)   \
    X(0xA0, 0xAF, adsp_op_dm_immediate1)     \
    X(0xB0, 0xBF, adsp_op_dm_immediate2)     \
    X(0xC0, 0xFF, adsp_op_dual_read)

/// Runs one instruction word; `m_pc` already holds the next address and `m_ppc` the word's own.
/// No cycle is charged here.
ADSP_INLINE void adsp_execute_op(AdspCore* c, std::uint32_t op) {
    switch ((op >> 16) & 0xFF) {
#define ADSP_OPCODE_CASE(first, last, family) \
    case first ... last:                      \
        family(c, op, adsp_fields(op));       \
        break;
        ADSP_OPCODE_MAP(ADSP_OPCODE_CASE)
#undef ADSP_OPCODE_CASE
    }
}

/// The loop-end step of the instruction at `pc`, which is m_loop, with `m_pc` not yet set:
/// decided before the instruction runs, on the ASTAT it finds. Most loops count down, so that
/// condition is tested first.
ADSP_INLINE void adsp_loop_end_step(AdspCore* c, std::uint32_t pc) {
    const std::uint32_t condition = c->m_loop_cond;
    if (condition == 14 ? adsp_counter_test(c) : adsp_condition(c, condition)) {
        c->m_pc = adsp_pc_top(c);
    } else {
        adsp_loop_pop(c);
        adsp_pc_pop_value(c);
        c->m_pc = pc + 1;
    }
}
ADSP_INLINE void adsp_next_pc(AdspCore* c, std::uint32_t pc) {
    if (pc != c->m_loop) {
        c->m_pc = pc + 1;
        return;
    }
    adsp_loop_end_step(c, pc);
}

/// One instruction whose word is already known (module code passes its expected word): the
/// loop-end step, the instruction, one cycle.
ADSP_INLINE void adsp_step_word(AdspCore* c, std::uint32_t pc, std::uint32_t op) {
    c->m_ppc = pc;
    adsp_next_pc(c, pc);
    adsp_execute_op(c, op);
    c->m_icount -= 1;
}

/// One interpreted instruction at `m_pc`, one cycle.
ADSP_INLINE void adsp_step_one(AdspCore* c) {
    const std::uint32_t pc = c->m_pc;
    if (c->profile) {
        c->profile[pc & 0x3FFF] += 1;
        c->m_profile_total += 1;
    }
    c->m_ppc = pc;  // before the fetch, which a bus callback may serve
    adsp_step_word(c, pc, adsp_pm_read(c, pc));
}
