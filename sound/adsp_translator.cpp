// The sound CPU's run-time translator (see adsp_translator.h).

#include "sound/adsp_translator.h"

#include "cpu/x86_emitter.h"
#include "platform/platform.h"
#include "sound/adsp_interpreter_private.h"
#include "sound/adsp_ops.h"

#include <algorithm>
#include <cassert>
#include <vector>

using namespace x86;

namespace adsp_translator {
namespace {

constexpr std::size_t kCodeBufferBytes = 0x800000;
constexpr std::size_t kCodeReserveBytes = 10304;
static_assert(kBlockBytes == kCodeReserveBytes, "the block loop keeps the room of one block");

constexpr std::int32_t kPc = offsetof(AdspCore, m_pc);
constexpr std::int32_t kPpc = offsetof(AdspCore, m_ppc);
constexpr std::int32_t kIcount = offsetof(AdspCore, m_icount);
constexpr std::int32_t kBreak = offsetof(AdspCore, m_jit_break);

constexpr Mem at(std::int32_t disp) {
    return Mem{rbx, disp};
}

void call3(Emitter& out, const void* fn, std::uint32_t a, std::uint32_t b, bool two) {
    out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
    out.mov32_imm(rsi, a);
    if (two) out.mov32_imm(rdx, b);
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(fn));
    out.call(rax);
}

/// A call of a handler or of the bus's callbacks with the word (or an address): it may write
/// program memory, so the block compares its words again before it runs a loop's next pass.
void call_out(Emitter& out, const void* fn, std::uint32_t a) {
    call3(out, fn, a, 0, false);
    out.bytes({0x41, 0xB4, 0x01});  // mov r12b, 1
}

// ---- register reads and writes on the record ----

constexpr std::int32_t kCore = offsetof(AdspCore, m_core);
constexpr std::int32_t kDag = offsetof(AdspCore, m_i);

constexpr std::int32_t core_reg(std::uint32_t offset) {
    return kCore + static_cast<std::int32_t>(offset);
}
constexpr std::int32_t dag_at(std::size_t array, std::uint32_t k) {
    return kDag + static_cast<std::int32_t>(array + 4 * k);
}

/// Group 1 reads on chip types 5 and above (their overlay registers) and group 1 and 2 writes
/// of L and above go through the core's own functions: calls without a side effect.
bool dag_read_called(std::uint32_t g, std::uint32_t chip) {
    return g == 1 && chip >= 5;
}

/// Whether emitted code reads register `n` of group `g` without a side effect (RX and
/// TOPPCSTACK have one: the board, the stack).
bool read_inline(std::uint32_t g, std::uint32_t n) {
    n &= 15;
    return g != 3 || !(n == 8 || n == 10 || n == 15);
}

/// Whether emitted code writes register `n` of group `g` without a side effect: group 3's
/// MSTAT, IMASK, ICNTL, IFC (mode and interrupt changes), CNTR (its stack), TX0, TX1 (the
/// board) and TOPPCSTACK have one.
bool write_inline(std::uint32_t g, std::uint32_t n) {
    n &= 15;
    return g != 3 || n == 0 || n == 2 || n == 6 || n == 7 || n == 8 || n == 10 || n == 13 ||
           n == 14;
}

/// A read of register `n` of group `g` into eax (group 0 and SB sign-extended; the reads
/// read_inline admits only).
void emit_read(Emitter& out, std::uint32_t g, std::uint32_t n, std::uint32_t chip) {
    n &= 15;
    if (g == 0) return out.load16s(rax, at(core_reg(kAdspReg0Offset[n])));
    if (g == 1 || g == 2) {
        if (dag_read_called(g, chip)) {
            call3(out, reinterpret_cast<const void*>(&adsp_read_reg1), n, 0, false);
            return;
        }
        const std::uint32_t k = (g == 1 ? 0 : 4) + (n & 3);
        const std::size_t array = n < 4   ? offsetof(AdspDagRegs, i)
                                  : n < 8 ? offsetof(AdspDagRegs, m)
                                          : offsetof(AdspDagRegs, l);
        return out.load32(rax, at(dag_at(array, k)));
    }
    switch (n) {
        case 0:
            return out.load32(rax, at(offsetof(AdspCore, m_astat)));
        case 1:
            return out.load32(rax, at(offsetof(AdspCore, m_mstat)));
        case 2:
            return out.load32(rax, at(offsetof(AdspCore, m_sstat)));
        case 3:
            return out.load16(rax, at(offsetof(AdspCore, m_imask)));
        case 4:
            return out.load8(rax, at(offsetof(AdspCore, m_icntl)));
        case 5:
            return out.load32(rax, at(offsetof(AdspCore, m_cntr)));
        case 6:
            return out.load16s(rax, at(core_reg(offsetof(AdspComputeRegs, sb))));
        case 7:
            return out.load8(rax, at(offsetof(AdspCore, m_px)));
        default:  // TX0, TX1, IFC, OWRCNTR and number 14 read as 0
            return out.mov32_imm(rax, 0);
    }
}

/// A write of eax into register `n` of group `g` with the register's own rules: SE and MR2
/// take 8 bits sign-extended and MR1 sign-extends into MR2; I is 14 bits with its circular
/// base; M is sign-extended from 14 bits; L through the core's writer; ASTAT 8 bits, SB 5 bits
/// sign-extended, PX 8 bits, OWRCNTR CNTR's 14 bits. Only the writes write_inline admits.
void emit_write(Emitter& out, std::uint32_t g, std::uint32_t n) {
    n &= 15;
    if (g == 0) {
        const std::uint32_t offset = kAdspReg0Offset[n];
        if (n == 9 || n == 13) {  // SE, MR2
            out.movsx8(rax, rax);
        }
        out.store16(at(core_reg(offset)), rax);
        if (n == 12) {  // MR1: its sign into MR2
            out.movsx16(rcx, rax);
            out.sar_imm(rcx, 15);
            out.store16(at(core_reg(offsetof(AdspComputeRegs, mr) + 4)), rcx);
        }
        return;
    }
    if (g == 1 || g == 2) {
        const std::uint32_t k = (g == 1 ? 0 : 4) + (n & 3);
        if (n < 4) {
            out.alu_imm(kAnd, rax, 0x3FFF);
            out.store32(at(dag_at(offsetof(AdspDagRegs, i), k)), rax);
            out.load32(rcx, at(dag_at(offsetof(AdspDagRegs, base_mask), k)));
            out.alu(kAnd, rcx, rax);
            out.store32(at(dag_at(offsetof(AdspDagRegs, base), k)), rcx);
        } else if (n < 8) {
            out.shl_imm(rax, 18);
            out.sar_imm(rax, 18);
            out.store32(at(dag_at(offsetof(AdspDagRegs, m), k)), rax);
        } else {
            out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
            out.mov32_imm(rsi, n);
            out.mov32(rdx, rax);
            out.mov64_imm(
                rax, reinterpret_cast<std::uint64_t>(g == 1 ? &adsp_write_reg1 : &adsp_write_reg2));
            out.call(rax);
        }
        return;
    }
    switch (n) {
        case 0:
            out.alu_imm(kAnd, rax, 0xFF);
            return out.store32(at(offsetof(AdspCore, m_astat)), rax);
        case 6:
            out.shl_imm(rax, 27);
            out.sar_imm(rax, 27);
            return out.store16(at(core_reg(offsetof(AdspComputeRegs, sb))), rax);
        case 7:
            return out.store8(at(offsetof(AdspCore, m_px)), rax);
        case 13:
            out.alu_imm(kAnd, rax, 0x3FFF);
            return out.store32(at(offsetof(AdspCore, m_cntr)), rax);
        default:  // SSTAT, RX0, RX1 and number 14 ignore writes
            return;
    }
}

/// The register words emitted inline: moves (0x0D) and loads (0x30-0x4F) whose read and write
/// have no side effect.
bool inline_register_word(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op == 0x0D) return read_inline((w >> 8) & 3, w) && write_inline((w >> 10) & 3, w >> 4);
    if (op >= 0x30 && op <= 0x3F) return write_inline((w >> 18) & 3, w);
    return op >= 0x40 && op <= 0x4F;
}

void emit_register_word(Emitter& out, std::uint32_t w, std::uint32_t chip) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op == 0x0D) {
        emit_read(out, (w >> 8) & 3, w & 15, chip);
        emit_write(out, (w >> 10) & 3, (w >> 4) & 15);
    } else if (op < 0x40) {
        out.mov32_imm(rax, static_cast<std::uint32_t>(adsp_sext(w >> 4, 14)));
        emit_write(out, (w >> 18) & 3, w & 15);
    } else {
        out.mov32_imm(rax, (w >> 4) & 0xFFFF);
        emit_write(out, 0, w & 15);
    }
}

// ---- the units and the address generators, with the word's fields fixed ----

constexpr std::int32_t kAstat = offsetof(AdspCore, m_astat);
constexpr std::int32_t kMstat = offsetof(AdspCore, m_mstat);

/// The ALU function of `op` is emitted but for ABS (code 15), which runs in its handler.
bool alu_emitted(std::uint32_t op) {
    return ((op >> 13) & 15) != 15;
}

/// The ALU function of `op` on the X and Y that `f` names, into AR (MSTAT bit 3 saturating it)
/// or AF, with ASTAT's AZ, AN, AV and AC from the host's own flags after a 16-bit operation:
/// LAHF's CF, ZF and SF through kAdspLahfFlags, OF as AV. Uses every caller-saved register but
/// r8 and r9.
void emit_alu(Emitter& out, std::uint32_t op, const AdspFields& f, bool to_ar) {
    const std::uint32_t code = (op >> 13) & 15;
    out.load16(rax, at(core_reg(f.x)));
    out.load16(rcx, at(core_reg(f.y)));
    out.load32(rsi, at(kAstat));
    int kind = 0;  // 1: AC is the borrow's absence
    bool carry_joins_y = false;
    switch (code) {
        case 0:  // Y
        case 4:  // NOT Y
            out.mov32(rdx, rcx);
            if (code == 4) out.not16(rdx);
            out.test16(rdx, rdx);
            break;
        case 1:  // Y + 1
            out.mov32(rdx, rcx);
            out.alu16_imm8(kAdd, rdx, 1);
            break;
        case 2:  // X + Y + C: the carry joins Y first, so a Y + C of 0x10000 sets AC and AV
            out.bt_imm(rsi, 3);
            out.set_if(kBelow, r10);
            out.alu(kAdd, rcx, r10);
            out.mov32(r10, rcx);
            out.shr_imm(r10, 16);
            out.neg32(r10);
            out.alu_imm(kAnd, r10, static_cast<std::int32_t>(kAdspAC | kAdspAV));
            carry_joins_y = true;
            out.mov32(rdx, rax);
            out.alu16(kAdd, rdx, rcx);
            break;
        case 3:
            out.mov32(rdx, rax);
            out.alu16(kAdd, rdx, rcx);
            break;
        case 5:  // -Y
            out.mov32(rdx, rcx);
            out.neg16(rdx);
            kind = 1;
            break;
        case 6:   // X - Y + C - 1
        case 10:  // Y - X + C - 1: the borrow is the carry's absence
            out.mov32(rdx, code == 6 ? rax : rcx);
            out.bt_imm(rsi, 3);
            out.cmc();
            out.alu16(kSbb, rdx, code == 6 ? rcx : rax);
            kind = 1;
            break;
        case 7:
        case 9:
            out.mov32(rdx, code == 7 ? rax : rcx);
            out.alu16(kSub, rdx, code == 7 ? rcx : rax);
            kind = 1;
            break;
        case 8:  // Y - 1: AC is the borrow
            out.mov32(rdx, rcx);
            out.alu16_imm8(kSub, rdx, 1);
            break;
        case 11:  // NOT X
            out.mov32(rdx, rax);
            out.not16(rdx);
            out.test16(rdx, rdx);
            break;
        default:  // AND, OR, XOR (CF and OF cleared)
            out.mov32(rdx, rax);
            out.alu16(code == 12 ? kAnd : code == 13 ? kOr : kXor, rdx, rcx);
            break;
    }
    out.set_if(kOverflow, rdi);
    out.lahf();
    out.movzx_ah(rax);
    out.mov64_imm(rcx, reinterpret_cast<std::uint64_t>(kAdspLahfFlags.by_kind[kind]));
    out.load8_indexed(rax, rcx, rax, 0);
    out.shl_imm(rdi, 2);  // AV
    out.alu(kOr, rax, rdi);
    if (carry_joins_y) out.alu(kOr, rax, r10);
    out.alu_load(kAnd, rsi, at(offsetof(AdspCore, m_astat_keep)));
    out.alu(kOr, rsi, rax);
    out.store32(at(kAstat), rsi);
    if (!to_ar) return out.store16(at(core_reg(offsetof(AdspComputeRegs, af))), rdx);
    out.test_mem_imm(at(kMstat), 8);
    std::uint8_t* plain = out.jcc8(kEqual);
    out.bt_imm(rsi, 2);
    std::uint8_t* no_overflow = out.jcc8(kAboveEqual);
    out.mov32(rdx, rsi);  // AC: 0x8000, else 0x7FFF
    out.shr_imm(rdx, 3);
    out.alu_imm(kAnd, rdx, 1);
    out.alu_imm(kAdd, rdx, 0x7FFF);
    out.land8(plain);
    out.land8(no_overflow);
    out.store16(at(core_reg(offsetof(AdspComputeRegs, ar))), rdx);
}

/// The MAC function of `op` on the X and Y that `f` names, into MR (with MV) or MF: the product
/// formed within 32 bits and doubled unless MSTAT bit 4 (integer mode) is set, then
/// sign-extended; codes 1-3 round at bit 15. Code 0 does nothing. Uses rax, rcx and rdx.
void emit_mac(Emitter& out, std::uint32_t op, const AdspFields& f, bool to_mf) {
    const std::uint32_t code = (op >> 13) & 15;
    if (code == 0) return;
    // Signedness by code: bit 0 unsigned X, bit 1 unsigned Y.
    static constexpr std::uint8_t kUnsigned[16] = {0, 0, 0, 0, 0, 2, 1, 3, 0, 2, 1, 3, 0, 2, 1, 3};
    const std::uint32_t u = kUnsigned[code];
    if (u & 1) {
        out.load16(rax, at(core_reg(f.x)));
    } else {
        out.load16s(rax, at(core_reg(f.x)));
    }
    if (u & 2) {
        out.load16(rcx, at(core_reg(f.y)));
    } else {
        out.load16s(rcx, at(core_reg(f.y)));
    }
    out.imul32(rax, rcx);
    out.test_mem_imm(at(kMstat), 0x10);
    std::uint8_t* integer = out.jcc8(kNotEqual);
    out.alu(kAdd, rax, rax);
    out.land8(integer);
    out.movsxd(rax, rax);
    const std::int32_t mr = core_reg(offsetof(AdspComputeRegs, mr));
    const bool from_mr = code == 2 || code == 3 || code >= 8;
    if (from_mr) {
        out.load64(rdx, at(mr));
        out.alu64(code == 2 || (code >= 8 && code <= 11) ? kAdd : kSub, rdx, rax);
    } else {
        out.mov64(rdx, rax);
    }
    if (code <= 3) {
        out.alu64_imm(kAdd, rdx, 0x8000);
        out.alu_imm(kAnd, rax, 0xFFFF);
        out.alu_imm(kCmp, rax, 0x8000);
        std::uint8_t* keep = out.jcc8(kNotEqual);
        out.alu64_imm(kAnd, rdx, static_cast<std::int32_t>(0xFFFEFFFFu));
        out.land8(keep);
    }
    if (to_mf) {
        out.shr64_imm(rdx, 16);
        return out.store16(at(core_reg(offsetof(AdspComputeRegs, mf))), rdx);
    }
    out.store64(at(mr), rdx);
    // MV unless bits 39-31 are all equal.
    out.shr64_imm(rdx, 31);
    out.alu_imm(kAdd, rdx, 1);
    out.alu_imm(kAnd, rdx, 0x1FF);
    out.alu_imm(kCmp, rdx, 1);
    out.set_if(kAbove, rdx);
    out.shl_imm(rdx, 6);
    out.load32(rcx, at(kAstat));
    out.alu_imm(kAnd, rcx, static_cast<std::int32_t>(~kAdspMV));
    out.alu(kOr, rcx, rdx);
    out.store32(at(kAstat), rcx);
}

/// ALU or MAC by `select` (bits 18-17: MAC into MR, ALU into AR, MAC into MF, ALU into AF).
void emit_compute(Emitter& out, std::uint32_t op, std::uint32_t select) {
    const AdspFields f = adsp_fields(op);
    if (select & 1) return emit_alu(out, op, f, select == 1);
    emit_mac(out, op, f, select == 2);
}

/// The address of a read through I register `n` in eax: DAG1's bit-reversed while MSTAT bit 1
/// is set.
void emit_dag_address(Emitter& out, std::uint32_t n, bool dag1) {
    out.load32(rax, at(dag_at(offsetof(AdspDagRegs, i), n)));
    out.alu_imm(kAnd, rax, 0x3FFF);
    if (!dag1) return;
    out.test_mem_imm(at(kMstat), 2);
    std::uint8_t* plain = out.jcc8(kEqual);
    out.load16_indexed2(rax, rbx, rax, offsetof(AdspCore, m_reverse_table));
    out.alu_imm(kAnd, rax, 0x3FFF);
    out.land8(plain);
}

/// The word at eax's address into `value` (zero-extended) from the bus's page in `page` (rsi
/// or rdi); jumps to the returned fixup when the address has no page (the bus's callback
/// serves it).
std::uint8_t* emit_paged_read(Emitter& out, const AdspBus* bus, bool pm, int page, int value) {
    // The core keeps its bus for its lifetime: the tables' addresses are constants.
    out.mov64_imm(page, reinterpret_cast<std::uint64_t>(pm ? static_cast<const void*>(bus->pm_pages)
                                                           : bus->dm_read_pages));
    out.mov32(rdx, rax);
    out.shr_imm(rdx, 8);
    out.load64_indexed8(page, page, rdx);
    out.test64(page, page);
    std::uint8_t* no_page = out.jcc(kEqual);
    out.alu_imm(kAnd, rax, 0xFF);
    if (pm) {
        out.load32_indexed4(value, page, rax);
    } else {
        out.load16_indexed2(value, page, rax, 0);
    }
    return no_page;
}

/// I register `n` moved on by M register `m` within its circular buffer (L = 0: linear).
void emit_post_modify(Emitter& out, std::uint32_t n, std::uint32_t m) {
    const Mem i = at(dag_at(offsetof(AdspDagRegs, i), n));
    out.load32(rax, i);
    out.alu_load(kAdd, rax, at(dag_at(offsetof(AdspDagRegs, m), m)));
    out.alu_imm(kAnd, rax, 0x3FFF);
    out.mov32(rdx, rax);
    out.alu_load(kSub, rdx, at(dag_at(offsetof(AdspDagRegs, base), n)));
    out.load32(rcx, at(dag_at(offsetof(AdspDagRegs, l), n)));
    out.alu(kCmp, rdx, rcx);
    std::uint8_t* inside = out.jcc8(kBelow);
    out.test(rdx, rdx);
    std::uint8_t* below_base = out.jcc8(kSign);
    out.neg32(rcx);
    out.land8(below_base);
    out.alu(kAdd, rax, rcx);
    out.land8(inside);
    out.store32(i, rax);
}

/// The shifter's LSHIFT and ASHIFT (HI and LO, with OR or not) are emitted: immediate (0x0F),
/// conditional by SE (0x0E, but for the counter condition) and by SE with a move (0x10). NORM
/// and the exponent functions run in their handlers.
bool shift_emitted(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op < 0x0E || op > 0x10 || ((w >> 11) & 15) >= 8) return false;
    return op != 0x0E || (w & 15) != 14;
}

/// The conditional test of a word's bits 3-0 (not the counter's): jumps through the returned
/// fixup when the condition fails; null for "always".
std::uint8_t* emit_condition_test(Emitter& out, std::uint32_t cond) {
    if (cond == 15) return nullptr;
    out.load32(rax, at(kAstat));
    out.alu_imm(kAnd, rax, 0xFF);
    out.load8_indexed(
        rax, rbx, rax,
        static_cast<std::int32_t>(offsetof(AdspCore, m_condition_table) + 256 * cond));
    out.test(rax, rax);
    return out.jcc(kEqual);
}

/// A shift_emitted word: SR (or SR OR'd with it) = X (HI: at bit 16; ASHIFT LO sign-extended)
/// shifted by the signed 8-bit count, left when positive; counts of 32 and more leave 0, or the
/// sign for an arithmetic shift right.
void emit_shift(Emitter& out, std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    const std::uint32_t kind = (w >> 11) & 15;
    const AdspFields f = adsp_fields(w);
    std::uint8_t* skip = op == 0x0E ? emit_condition_test(out, w & 15) : nullptr;
    const bool arithmetic = (kind >> 1) >= 2;
    const bool high = (kind >> 1) == 0 || (kind >> 1) == 2;
    if ((kind >> 1) == 3) {
        out.load16s(rax, at(core_reg(f.x)));
    } else {
        out.load16(rax, at(core_reg(f.x)));
    }
    if (high) out.shl_imm(rax, 16);
    const int right = arithmetic ? kSar : kShr;
    if (op == 0x0F) {
        const std::int32_t count = static_cast<std::int8_t>(w & 0xFF);
        if (count >= 32 || (count <= -32 && !arithmetic)) {
            out.mov32_imm(rax, 0);
        } else if (count > 0) {
            out.shl_imm(rax, static_cast<std::uint8_t>(count));
        } else if (count < 0) {
            const std::uint8_t n = static_cast<std::uint8_t>(std::min(-count, 31));
            if (arithmetic) {
                out.sar_imm(rax, n);
            } else {
                out.shr_imm(rax, n);
            }
        }
    } else {
        out.load8s(rcx, at(core_reg(offsetof(AdspComputeRegs, se))));
        out.test(rcx, rcx);
        std::uint8_t* to_right = out.jcc8(kLessEqual);
        out.alu_imm(kCmp, rcx, 32);
        std::uint8_t* left_fits = out.jcc8(kBelow);
        out.mov32_imm(rax, 0);
        std::uint8_t* left_none = out.jmp8();
        out.land8(left_fits);
        out.shift_cl(kShl, rax, false);
        std::uint8_t* left_done = out.jmp8();
        out.land8(to_right);
        out.neg32(rcx);
        out.alu_imm(kCmp, rcx, 32);
        std::uint8_t* right_fits = out.jcc8(kBelow);
        std::uint8_t* right_none = nullptr;
        if (arithmetic) {
            out.mov32_imm(rcx, 31);
        } else {
            out.mov32_imm(rax, 0);
            right_none = out.jmp8();
        }
        out.land8(right_fits);
        out.shift_cl(right, rax, false);
        if (right_none) out.land8(right_none);
        out.land8(left_none);
        out.land8(left_done);
    }
    const Mem sr = at(core_reg(offsetof(AdspComputeRegs, sr)));
    if (kind & 1) out.alu_load(kOr, rax, sr);
    out.store32(sr, rax);
    if (op == 0x10) {
        // The move reads its register after the shift.
        out.load16s(rax, at(core_reg(kAdspReg0Offset[w & 15])));
        emit_write(out, 0, (w >> 4) & 15);
    }
    if (skip) out.land(skip);
}

/// Register-only words whose unit is emitted: the shifts of shift_emitted, the conditional ALU
/// and MAC (but for the counter condition, whose test pops the counter stack) and the ALU and
/// MAC with a register move.
bool unit_register_word(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (shift_emitted(w)) return true;
    if (op < 0x20 || op > 0x2F) return false;
    if ((w & 0x20000) && !alu_emitted(w)) return false;
    return op >= 0x28 || (w & 15) != 14;
}

void emit_unit_register_word(Emitter& out, std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op <= 0x10) return emit_shift(out, w);
    const std::uint32_t select = (w >> 17) & 3;
    if (op >= 0x28) {
        out.load16s(r8, at(core_reg(kAdspReg0Offset[w & 15])));
        emit_compute(out, w, select);
        out.mov32(rax, r8);
        return emit_write(out, 0, (w >> 4) & 15);
    }
    std::uint8_t* skip = emit_condition_test(out, w & 15);
    emit_compute(out, w, select);
    if (skip) out.land(skip);
}

/// Words with a memory read whose unit and reads are emitted: the ALU and MAC with a PM read
/// (DAG2), a DM read through DAG1 or DAG2, and the dual reads.
bool unit_read_word(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    const bool read = (op >= 0x50 && op <= 0x57) || (op >= 0x60 && op <= 0x67) ||
                      (op >= 0x70 && op <= 0x77) || op >= 0xC0;
    return read && (!(w & 0x20000) || alu_emitted(w));
}

/// The fast path of a unit_read_word: the reads from the bus's pages, the post-modifies, the unit,
/// the register writes. Jumps through the returned fixups when a read has no page, before any
/// change.
std::vector<std::uint8_t*> emit_unit_read_word(Emitter& out, const AdspBus* bus, std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    const AdspFields f = adsp_fields(w);
    std::vector<std::uint8_t*> no_page;
    if (op >= 0xC0) {
        emit_dag_address(out, f.i, true);
        no_page.push_back(emit_paged_read(out, bus, false, rsi, r8));
        emit_dag_address(out, f.pi, false);
        no_page.push_back(emit_paged_read(out, bus, true, rdi, r9));
        emit_post_modify(out, f.i, f.m);
        emit_post_modify(out, f.pi, f.pm);
        out.store8(at(offsetof(AdspCore, m_px)), r9);
        emit_compute(out, w, w & 0x20000 ? 1 : 0);
        out.mov32(rax, r8);
        emit_write(out, 0, (w >> 18) & 3);
        out.mov32(rax, r9);
        out.shr_imm(rax, 8);
        out.alu_imm(kAnd, rax, 0xFFFF);
        emit_write(out, 0, 4 + ((w >> 20) & 3));
        return no_page;
    }
    const bool pm = op <= 0x57;
    emit_dag_address(out, f.i, op >= 0x60 && op <= 0x67);
    no_page.push_back(emit_paged_read(out, bus, pm, rsi, r8));
    emit_post_modify(out, f.i, f.m);
    if (pm) {
        out.store8(at(offsetof(AdspCore, m_px)), r8);
        out.shr_imm(r8, 8);
        out.alu_imm(kAnd, r8, 0xFFFF);
    }
    emit_compute(out, w, (w >> 17) & 3);
    out.mov32(rax, r8);
    emit_write(out, 0, (w >> 4) & 15);
    return no_page;
}

/// A conditional JUMP to an address in the word (0x18-0x1B) whose taken path only moves the
/// program counter: not on the counter's condition (which pops its stack), and forward or more
/// than six words back (where a taken jump looks for an idle loop).
bool inline_jump(std::uint32_t w, std::uint32_t a) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op < 0x18 || op > 0x1B || (w & 15) == 14) return false;
    const std::uint32_t target = (w >> 4) & 0x3FFF;
    return target > a || a - target > 6;
}

void emit_inline_jump(Emitter& out, std::uint32_t w) {
    std::uint8_t* skip = emit_condition_test(out, w & 15);
    out.store32_imm(at(kPc), (w >> 4) & 0x3FFF);
    if (skip) out.land(skip);
}

/// A constant load into CNTR (0x3C-0x3F, register 5 of group 3): the counter pushed onto its
/// stack (or the stack's overflow bit set), then the new count.
bool cntr_load(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    return op >= 0x30 && op <= 0x3F && ((w >> 18) & 3) == 3 && (w & 15) == 5;
}

/// ecx pushed onto the stack of `size` words at `stack` whose depth is at `sp`: SSTAT's
/// `empty` bit cleared and `on_push` emitted, or its `overflow` bit set when the stack is
/// full. Uses rax and rdx.
template <typename OnPush>
void emit_stack_push(Emitter& out, std::int32_t sp, std::int32_t stack, std::int32_t size,
                     std::int32_t empty, std::int32_t overflow, OnPush on_push) {
    constexpr std::int32_t kSstat = offsetof(AdspCore, m_sstat);
    out.load32(rax, at(sp));
    out.alu_imm(kCmp, rax, size);
    std::uint8_t* full = out.jcc8(kGreaterEqual);
    out.lea(rdx, at(stack));
    out.store32_indexed4(rdx, rax, rcx);
    out.alu_imm(kAdd, rax, 1);
    out.store32(at(sp), rax);
    out.alu_mem_imm(kAnd, at(kSstat), ~empty);
    on_push();
    std::uint8_t* pushed = out.jmp8();
    out.land8(full);
    out.alu_mem_imm(kOr, at(kSstat), overflow);
    out.land8(pushed);
}

void emit_cntr_load(Emitter& out, std::uint32_t w) {
    out.load32(rcx, at(offsetof(AdspCore, m_cntr)));
    emit_stack_push(out, offsetof(AdspCore, m_cntr_sp), offsetof(AdspCore, m_cntr_stack), 4, 0x04,
                    0x08, [] {});
    out.store32_imm(at(offsetof(AdspCore, m_cntr)), (w >> 4) & 0x3FFF);
}

/// A DO word (0x14-0x17): its end and termination pushed onto the loop stack (and made the
/// running loop), then the program counter onto the PC stack.
bool do_word(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    return op >= 0x14 && op <= 0x17;
}

void emit_do(Emitter& out, std::uint32_t w) {
    const std::uint32_t entry = w & 0x3FFFF;
    out.mov32_imm(rcx, entry);
    // The running loop changes only with a push.
    emit_stack_push(out, offsetof(AdspCore, m_loop_sp), offsetof(AdspCore, m_loop_stack), 4, 0x40,
                    0x80, [&] {
                        out.store32_imm(at(offsetof(AdspCore, m_loop)), entry >> 4);
                        out.store32_imm(at(offsetof(AdspCore, m_loop_cond)), entry & 15);
                    });
    out.load32(rcx, at(kPc));
    emit_stack_push(out, offsetof(AdspCore, m_pc_sp), offsetof(AdspCore, m_pc_stack), 16, 0x01,
                    0x02, [] {});
}

/// A direct DM read (0x80-0x8F) into a register written without a side effect.
bool inline_dm_read(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    return op >= 0x80 && op <= 0x8F && write_inline((w >> 18) & 3, w);
}

std::uint32_t dm_read(AdspCore* c, std::uint32_t address) {
    return adsp_dm_read_direct(c, address);
}

/// The loop-end step of the loop end's word at `pc`, with the record up to date (the emitted
/// code stored m_ppc): m_pc at the loop's top or after its end; the word runs after it.
void loop_end_step(AdspCore* c, std::uint32_t pc) {
    adsp_next_pc(c, pc);
}

/// The loop-end step of the word at `a` (see loop_end_step): where `a` is not the running
/// loop's end, the next address; a counted loop that goes on counts down and goes back to the
/// top of the PC stack inline; the rest (the last pass, other conditions, an empty stack) in
/// loop_end_step.
void emit_loop_end_step(Emitter& out, std::uint32_t a) {
    out.store32_imm(at(kPpc), a);
    out.alu_mem_imm(kCmp, at(offsetof(AdspCore, m_loop)), static_cast<std::int32_t>(a));
    std::uint8_t* not_the_end = out.jcc8(kNotEqual);
    out.alu_mem_imm(kCmp, at(offsetof(AdspCore, m_loop_cond)), 14);
    std::uint8_t* other_condition = out.jcc8(kNotEqual);
    out.load32(rax, at(offsetof(AdspCore, m_cntr)));
    out.alu_imm(kSub, rax, 1);
    std::uint8_t* last_pass = out.jcc8(kLessEqual);
    out.load32(rcx, at(offsetof(AdspCore, m_pc_sp)));
    out.alu_imm(kSub, rcx, 1);
    std::uint8_t* empty_stack = out.jcc8(kLess);
    out.store32(at(offsetof(AdspCore, m_cntr)), rax);
    out.load32_indexed4(rax, rbx, rcx, static_cast<std::int32_t>(offsetof(AdspCore, m_pc_stack)));
    out.store32(at(kPc), rax);
    std::uint8_t* looped = out.jmp8();
    out.land8(not_the_end);
    out.store32_imm(at(kPc), a + 1);
    std::uint8_t* stepped = out.jmp8();
    out.land8(other_condition);
    out.land8(last_pass);
    out.land8(empty_stack);
    call3(out, reinterpret_cast<const void*>(&loop_end_step), a, 0, false);
    out.land8(looped);
    out.land8(stepped);
}

/// The interpreter's handler of `word`, made for its opcode and function: emitted code calls it
/// with the word, so no dispatch on either runs.
const void* handler_of(std::uint32_t word) {
    return reinterpret_cast<const void*>(adsp_handler_table[(word >> 13) & 0x7FF]);
}

/// The "executed" class: words the interpreter's step runs whole, counted in the record.
bool executed_class(std::uint32_t w, std::uint32_t chip_type) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op == 0x02) return !(w & 0x8000);
    if ((op >= 0x01 && op <= 0x09) || op == 0x0B || op == 0x0C) return true;
    return chip_type >= 5 && op >= 0x20 && op <= 0x2F;
}

/// A word that writes program memory: it may rewrite the block's own later words, which the
/// block then leaves to be checked again.
bool writes_program_memory(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    return (op == 0x11 && (w & 0x8000)) || (op >= 0x58 && op <= 0x5F);
}

struct EarlyExit {
    std::uint8_t* jump;
    std::int32_t pending;
    bool loop_end = false;  ///< after a loop end's step: the loop's next pass may follow
};

std::uint32_t translate(AdspCore* c, AdspJitBlock& block, bool) {
    if (c->m_code_used == 0) {
        // Executable from the first block after each flush on (the flush leaves it so; asking
        // again costs one call per buffer generation).
        std::string error;
        if (!c->m_code_buffer->protect(platform::ExecutableMemory::Access::ReadWriteExecute,
                                       &error)) {
            block.words = 1;
            block.loopend_mask &= 1;
            c->m_jit_blocks.push_back(block);
            return std::uint32_t(c->m_jit_blocks.size() - 1);
        }
    }
    assert(c->m_code_used + kCodeReserveBytes <= kCodeBufferBytes);
    // Written through the buffer's write view, run through its code view (one view where the
    // system grants writable executable memory).
    std::uint8_t* code = c->m_code_buffer->data() + c->m_code_used;
    const std::size_t bytes =
        emit_block(c, c->m_code_buffer->writable() + c->m_code_used, block.start, block.word_copy,
                   block.words, block.loopend_mask);
    c->m_code_buffer->flush_instruction_cache(code, bytes);
    c->m_code_used += (bytes + 15) & ~std::size_t{15};
    for (std::uint32_t k = 0; k < block.words; ++k) {
        if (executed_class(block.word_copy[k], c->m_chip_type)) block.executed_ops += 1;
    }
    block.entry = reinterpret_cast<AdspBlockEntry>(code);
    c->m_jit_blocks.push_back(block);
    return std::uint32_t(c->m_jit_blocks.size() - 1);
}

const AdspRuntimeTranslator kTranslator = {&translate};

}  // namespace

bool register_only(std::uint32_t w, std::uint32_t chip_type) {
    if (inline_register_word(w)) return true;
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op == 0x00 || op == 0x0E || op == 0x0F || op == 0x10) return true;
    return op >= 0x20 && op <= 0x2F && chip_type < 5;
}

std::size_t emit_block(AdspCore* c, std::uint8_t* out_start, std::uint32_t pc,
                       const std::uint32_t* words, std::uint32_t count, std::uint32_t loopend_mask,
                       BlockSizes* sizes) {
    Emitter out(out_start);
    // push rbx; push r12; push rax (the stack 16-byte aligned at every call); mov rbx, rdi;
    // xor r12d, r12d: r12 is set once the block called out to a handler or the bus.
    out.bytes({0x53, 0x41, 0x54, 0x50, 0x48, 0x89, 0xFB, 0x45, 0x31, 0xE4});
    // The loop that may run its next pass here: the DO word of the block whose end is one of
    // the block's loop ends (its top the word after it), else the block's start.
    std::uint32_t top = 0;
    for (std::uint32_t k = 0; k + 1 < count; ++k) {
        const std::uint32_t op = (words[k] >> 16) & 0xFF;
        if (op < 0x14 || op > 0x17) continue;
        const std::uint32_t end = ((words[k] >> 4) - pc) & 0x3FFF;
        if (end > k && end < count && ((loopend_mask >> end) & 1)) {
            top = k + 1;
            break;
        }
    }
    const std::uint8_t* top_code = nullptr;
    std::int32_t top_pending = 0;
    std::vector<EarlyExit> early;
    std::int32_t pending = 0;
    bool last_synced = false;
    std::size_t words_bytes = 0, largest_word = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* word_start = out.pos();
        if (k == top) {
            top_code = word_start;
            top_pending = pending;
        }
        const std::uint32_t a = (pc + k) & 0x3FFF;
        const std::uint32_t w = words[k];
        const bool loop_end = (loopend_mask >> k) & 1;
        const bool last = k + 1 == count;
        // A word's unit is emitted where the rest of the block still fits in its largest plain
        // form behind it, with the early exits this word and the rest may add after the
        // block's exit to those the words so far added.
        const std::size_t used =
            static_cast<std::size_t>(out.pos() - out_start) + early.size() * kEarlyExitBytes;
        const std::size_t exits_to_come = (count - k) * kMaxWordExits * kEarlyExitBytes;
        const bool room_for_unit = used + kMaxUnitWordBytes + (count - k - 1) * kMaxWordBytes +
                                       exits_to_come + kBlockFrameBytes <=
                                   kBlockBytes;
        if (register_only(w, c->m_chip_type) && !loop_end) {
            if (inline_register_word(w)) {
                emit_register_word(out, w, c->m_chip_type);
            } else if (room_for_unit && unit_register_word(w)) {
                emit_unit_register_word(out, w);
            } else if ((w >> 16) != 0) {
                call3(out, handler_of(w), w, 0, false);
            }
            pending += 1;
            last_synced = false;
        } else if (!loop_end && !last && room_for_unit && unit_read_word(w)) {
            // Reads from the bus's pages run inline and batched like a register word: nothing
            // outside the core sees them. A read that the bus's callback serves takes the
            // word's handler with the record up to date, the checks after it, and gives the
            // batch back. The block's last word is left to the form below, whose end keeps a
            // program counter the callback moved.
            const std::vector<std::uint8_t*> no_page = emit_unit_read_word(out, c->m_bus, w);
            std::uint8_t* done = out.jmp();
            for (std::uint8_t* at_fixup : no_page) out.land(at_fixup);
            if (pending > 0) out.alu_mem_imm(kSub, at(kIcount), pending);
            out.store32_imm(at(kPpc), a);
            out.store32_imm(at(kPc), a + 1);
            call_out(out, handler_of(w), w);
            if (!last) {
                out.alu_mem_imm(kCmp, at(kPc), static_cast<std::int32_t>(a + 1));
                early.push_back({out.jcc(kNotEqual), 1});
                out.alu_mem_imm(kCmp, at(kBreak), 0);
                early.push_back({out.jcc(kNotEqual), 1});
            }
            if (pending > 0) out.alu_mem_imm(kAdd, at(kIcount), pending);
            out.land(done);
            pending += 1;
            last_synced = false;
        } else {
            if (pending > 0) out.alu_mem_imm(kSub, at(kIcount), pending);
            pending = 0;
            std::uint8_t* done = nullptr;
            if (inline_dm_read(w) && !loop_end) {
                // The board sees the read at the word's own cycle and program counter.
                out.store32_imm(at(kPpc), a);
                out.store32_imm(at(kPc), a + 1);
                call_out(out, reinterpret_cast<const void*>(&dm_read), (w >> 4) & 0x3FFF);
                emit_write(out, (w >> 18) & 3, w & 15);
            } else {
                if (loop_end) {
                    emit_loop_end_step(out, a);
                } else {
                    // Not a loop end: the next address is the following word's.
                    out.store32_imm(at(kPpc), a);
                    out.store32_imm(at(kPc), a + 1);
                }
                if (register_only(w, c->m_chip_type) && inline_register_word(w)) {
                    emit_register_word(out, w, c->m_chip_type);
                } else if (register_only(w, c->m_chip_type) && room_for_unit &&
                           unit_register_word(w)) {
                    emit_unit_register_word(out, w);
                } else if (room_for_unit && unit_read_word(w)) {
                    // Reads from the bus's pages run inline; one that the bus's callback serves
                    // takes the word's handler, and the checks after it.
                    const std::vector<std::uint8_t*> no_page =
                        emit_unit_read_word(out, c->m_bus, w);
                    done = out.jmp();
                    for (std::uint8_t* at_fixup : no_page) out.land(at_fixup);
                    call_out(out, handler_of(w), w);
                } else if (room_for_unit && !loop_end && inline_jump(w, a)) {
                    emit_inline_jump(out, w);
                } else if (room_for_unit && cntr_load(w)) {
                    emit_cntr_load(out, w);
                } else if (room_for_unit && do_word(w)) {
                    emit_do(out, w);
                } else if ((w >> 16) != 0) {
                    call_out(out, handler_of(w), w);
                }
            }
            pending = 1;
            last_synced = true;
            // A loop end's step may have moved m_pc to the loop's top: its fast path takes the
            // checks too.
            if (done && loop_end) {
                out.land(done);
                done = nullptr;
            }
            if (!last && writes_program_memory(w)) {
                early.push_back({out.jmp(), pending});
            } else if (!last) {
                out.alu_mem_imm(kCmp, at(kPc), static_cast<std::int32_t>(a + 1));
                early.push_back({out.jcc(kNotEqual), pending, loop_end});
                out.alu_mem_imm(kCmp, at(kBreak), 0);
                early.push_back({out.jcc(kNotEqual), pending});
            }
            if (done) out.land(done);
        }
        const std::size_t word_bytes = static_cast<std::size_t>(out.pos() - word_start);
        assert(word_bytes <= (room_for_unit ? kMaxUnitWordBytes : kMaxWordBytes));
        words_bytes += word_bytes;
        largest_word = std::max(largest_word, word_bytes);
        if (last) {
            if (pending > 0) out.alu_mem_imm(kSub, at(kIcount), pending);
            if (!last_synced) {
                out.store32_imm(at(kPc), a + 1);
                out.store32_imm(at(kPpc), a);
            }
        }
    }
    // A DO loop whose end lies in the block and whose top is the block's start or follows its
    // DO word in it runs its next pass here, where the block loop would run this record again:
    // when the loop goes on to that top, cycles last for the rest of the block, no reset asked
    // to leave, no block is being kept, and (once the block called out, which may have written
    // program memory) the words are still those the code was made of. The last word falls
    // into the test; an earlier loop end's early exit goes there after its charge. The top's
    // code finds the cycles of the words before it not yet charged: they are given back.
    std::vector<std::uint8_t*> to_exit;
    const std::uint32_t* live = c->m_bus->pm_pages[(pc >> 8) & 0x3F];
    const std::uint8_t* loop_back = nullptr;
    if ((loopend_mask & (count >= 32 ? ~0u : (1u << count) - 1)) && live) {
        live += pc & 0xFF;
        if (!((loopend_mask >> (count - 1)) & 1)) to_exit.push_back(out.jmp());
        loop_back = out.pos();
        out.alu_mem_imm(kCmp, at(kPc), static_cast<std::int32_t>((pc + top) & 0x3FFF));
        to_exit.push_back(out.jcc(kNotEqual));
        out.alu_mem_imm(kCmp, at(kIcount), static_cast<std::int32_t>(count - top));
        to_exit.push_back(out.jcc(kLess));
        out.alu_mem_imm(kCmp, at(kBreak), 0);
        to_exit.push_back(out.jcc(kNotEqual));
        out.load8(rax, at(offsetof(AdspCore, keep_blocks)));
        out.test(rax, rax);
        to_exit.push_back(out.jcc(kNotEqual));
        out.bytes({0x45, 0x84, 0xE4});  // test r12b, r12b
        std::uint8_t* unchanged = out.jcc(kEqual);
        out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(live));
        for (std::uint32_t k = 0; k < count; ++k) {
            out.alu_mem_imm32(kCmp, Mem{rax, static_cast<std::int32_t>(4 * k)}, words[k]);
            to_exit.push_back(out.jcc(kNotEqual));
        }
        out.bytes({0x45, 0x31, 0xE4});  // xor r12d, r12d
        out.land(unchanged);
        if (top_pending > 0) out.alu_mem_imm(kAdd, at(kIcount), top_pending);
        Emitter::patch(out.jmp(), top_code);
    }
    const std::uint8_t* exit = out.pos();
    for (std::uint8_t* at_fixup : to_exit) Emitter::patch(at_fixup, exit);
    out.bytes({0x58, 0x41, 0x5C, 0x5B, 0xC3});  // pop rax; pop r12; pop rbx; ret
    const std::uint8_t* exits = out.pos();
    for (const EarlyExit& e : early) {
        out.land(e.jump);
        out.alu_mem_imm(kSub, at(kIcount), e.pending);
        Emitter::patch(out.jmp(), e.loop_end && loop_back ? loop_back : exit);
    }
    const std::size_t bytes = static_cast<std::size_t>(out.pos() - out_start);
    if (sizes) {
        sizes->exits = static_cast<std::size_t>(out.pos() - exits);
        sizes->largest_word = largest_word;
        sizes->frame = bytes - words_bytes - sizes->exits;
    }
    return bytes;
}

}  // namespace adsp_translator

const AdspRuntimeTranslator& adsp_runtime_translator() {
    return adsp_translator::kTranslator;
}
