// Inline recipes of the main CPU's data instructions: loads and stores (stack included), the
// integer ALU, shifts by constant counts, conditional loads, the float operations and the
// parallel multiply-add and operate-and-store pairs, straight on the core record. Every other
// word is refused and becomes a handler call, so a recipe never decides anything the handler
// would decide otherwise: ADDI and SUBI under overflow mode call it, and so does every memory
// access that finds no page.

#include "cpu/tms/tms_ops.h"
#include "vireva/translator/tms_translator.h"

#include <array>
#include <cassert>
#include <iterator>
#include <vector>

namespace tms_translator {
namespace {

using namespace x86;
using namespace tms_reg;

constexpr Mem core_at(std::int32_t disp) {
    return Mem{rbx, disp};
}

enum class Op {
    kLoad,
    kLoadQuiet,
    kAnd,
    kOr,
    kXor,
    kAndn,
    kNot,
    kTstb,
    kAdd,
    kSub,
    kCmp,
    kMpy,         ///< MPYI: the low 24 bits of both, signed; V and LV beyond 32 bits
    kLoadFloat,   ///< LDF from memory: through T32, N and Z
    kPopFloat,    ///< POPF: straight into the register, N and Z
    kStoreFloat,  ///< STF, PUSHF
    kTouch,       ///< NOP with an indirect operand: the address and its AR update only
};

/// Operand forms. The stack forms address through SP as an updating mode: PUSH at SP + 1,
/// POP at SP.
enum class Form { kReg, kImm, kRegReg, kDir, kInd, kStoreDir, kStoreInd, kPush, kPop };

bool is_store(Form f) {
    return f == Form::kStoreDir || f == Form::kStoreInd || f == Form::kPush;
}
bool is_memory(Form f) {
    return f == Form::kDir || f == Form::kInd || f == Form::kPop || is_store(f);
}

struct IntRecipe {
    TmsHandler handler;
    Op op;
    Form form;
};

// clang-format off
const IntRecipe kIntRecipes[] = {
    {tms::ldi_reg, Op::kLoad, Form::kReg},     {&tms::ldi_cond<0, tms::kReg>, Op::kLoadQuiet, Form::kReg},
    {tms::ldiu_imm, Op::kLoadQuiet, Form::kImm},
    {tms::and_reg, Op::kAnd, Form::kReg},      {tms::and_imm, Op::kAnd, Form::kImm},
    {tms::and3_regreg, Op::kAnd, Form::kRegReg},
    {tms::or_reg, Op::kOr, Form::kReg},        {tms::or_imm, Op::kOr, Form::kImm},
    {tms::or3_regreg, Op::kOr, Form::kRegReg},
    {tms::xor_reg, Op::kXor, Form::kReg},      {tms::xor_imm, Op::kXor, Form::kImm},
    {tms::xor3_regreg, Op::kXor, Form::kRegReg},
    {tms::andn_reg, Op::kAndn, Form::kReg},    {tms::andn_imm, Op::kAndn, Form::kImm},
    {tms::not_reg, Op::kNot, Form::kReg},      {tms::not_imm, Op::kNot, Form::kImm},
    {tms::tstb_reg, Op::kTstb, Form::kReg},    {tms::tstb_imm, Op::kTstb, Form::kImm},
    {tms::tstb3_regreg, Op::kTstb, Form::kRegReg},
    {tms::addi_reg, Op::kAdd, Form::kReg},     {tms::addi_imm, Op::kAdd, Form::kImm},
    {tms::addi3_regreg, Op::kAdd, Form::kRegReg},
    {tms::subi_reg, Op::kSub, Form::kReg},     {tms::subi_imm, Op::kSub, Form::kImm},
    {tms::subi3_regreg, Op::kSub, Form::kRegReg},
    {tms::cmpi_reg, Op::kCmp, Form::kReg},     {tms::cmpi_imm, Op::kCmp, Form::kImm},
    {tms::cmpi3_regreg, Op::kCmp, Form::kRegReg},
    {tms::ldi_dir, Op::kLoad, Form::kDir},     {tms::ldi_ind, Op::kLoad, Form::kInd},
    {&tms::ldi_cond<0, tms::kDir>, Op::kLoadQuiet, Form::kDir},
    {&tms::ldi_cond<0, tms::kInd>, Op::kLoadQuiet, Form::kInd},
    {tms::and_dir, Op::kAnd, Form::kDir},      {tms::and_ind, Op::kAnd, Form::kInd},
    {tms::or_dir, Op::kOr, Form::kDir},        {tms::or_ind, Op::kOr, Form::kInd},
    {tms::xor_dir, Op::kXor, Form::kDir},      {tms::xor_ind, Op::kXor, Form::kInd},
    {tms::andn_dir, Op::kAndn, Form::kDir},    {tms::andn_ind, Op::kAndn, Form::kInd},
    {tms::not_dir, Op::kNot, Form::kDir},      {tms::not_ind, Op::kNot, Form::kInd},
    {tms::tstb_dir, Op::kTstb, Form::kDir},    {tms::tstb_ind, Op::kTstb, Form::kInd},
    {tms::addi_dir, Op::kAdd, Form::kDir},     {tms::addi_ind, Op::kAdd, Form::kInd},
    {tms::subi_dir, Op::kSub, Form::kDir},     {tms::subi_ind, Op::kSub, Form::kInd},
    {tms::cmpi_dir, Op::kCmp, Form::kDir},     {tms::cmpi_ind, Op::kCmp, Form::kInd},
    {tms::sti_dir, Op::kLoadQuiet, Form::kStoreDir},
    {tms::sti_ind, Op::kLoadQuiet, Form::kStoreInd},
    {tms::mpyi_reg, Op::kMpy, Form::kReg},     {tms::mpyi_imm, Op::kMpy, Form::kImm},
    {tms::mpyi3_regreg, Op::kMpy, Form::kRegReg},
    {tms::mpyi_dir, Op::kMpy, Form::kDir},     {tms::mpyi_ind, Op::kMpy, Form::kInd},
    {tms::pop, Op::kLoad, Form::kPop},         {tms::push, Op::kLoadQuiet, Form::kPush},
    {tms::ldf_dir, Op::kLoadFloat, Form::kDir}, {tms::ldf_ind, Op::kLoadFloat, Form::kInd},
    {tms::popf, Op::kPopFloat, Form::kPop},
    {tms::stf_dir, Op::kStoreFloat, Form::kStoreDir},
    {tms::stf_ind, Op::kStoreFloat, Form::kStoreInd},
    {tms::pushf, Op::kStoreFloat, Form::kPush},
    {tms::nop_ind, Op::kTouch, Form::kInd},
};
// clang-format on

bool zero_extended(Op op) {
    return op == Op::kAnd || op == Op::kOr || op == Op::kXor || op == Op::kAndn || op == Op::kNot ||
           op == Op::kTstb;
}

/// ST = (ST & ~clear) | the flags in ecx.
void emit_st_update(Emitter& out, std::uint32_t clear) {
    out.alu_mem_imm(kAnd, core_at(field::reg(ST)), static_cast<std::int32_t>(~clear));
    out.alu_store(kOr, core_at(field::reg(ST)), rcx);
}

/// N and Z of edx into ecx (C and the rest clear).
void emit_nz(Emitter& out) {
    out.test(rdx, rdx);
    out.byte(0x9F);                 // lahf
    out.bytes({0x0F, 0xB6, 0xCC});  // movzx ecx, ah
    out.shr_imm(rcx, 4);
    out.alu_imm(kAnd, rcx, 0x0C);
}

/// ST's C, V with LV, Z and N for the host's flags packed as SF ZF 0 0 0 0 OF CF.
constexpr std::array<std::uint32_t, 256> kCvnzTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        t[i] = (i & 1) | ((i & 2) ? tms::ST_V | tms::ST_LV : 0) | ((i & 0x40) ? tms::ST_Z : 0) |
               ((i & 0x80) ? tms::ST_N : 0);
    }
    return t;
}();

/// C, V with LV, N and Z of the add or subtract just done on edx into ecx.
void emit_cvnz(Emitter& out) {
    out.bytes({0x0F, 0x90, 0xC0});  // seto al
    out.byte(0x9F);                 // lahf: SF ZF 0 AF 0 PF 1 CF
    out.bytes({0x80, 0xE4, 0xC1});  // and ah, 0xC1
    out.bytes({0x00, 0xC0});        // add al, al
    out.bytes({0x08, 0xE0});        // or al, ah
    out.bytes({0x0F, 0xB6, 0xC8});  // movzx ecx, al
    out.mov64_imm(rsi, reinterpret_cast<std::uint64_t>(kCvnzTable.data()));
    out.load32_indexed4(rcx, rsi, rcx);
}

/// The indirect modes recipes form inline: displacement, IR0 and IR1 with and without update,
/// and plain ARn; the circular, bit-reversed and reserved ones go to the handler.
bool inline_mode(std::uint32_t mode) {
    return mode == 0x18 || (mode < 0x18 && (mode & 7) < 6);
}

/// The address of the indirect operand field `f` (mode bits 7-3, AR bits 2-0) with
/// displacement `disp` into `addr` (24 bits) and, for an updating mode, the new AR value into
/// `updated`, not yet written back; returns the AR register to write back, or -1.
int emit_indirect(Emitter& out, std::uint32_t f, std::uint32_t disp, int addr, int updated) {
    const std::uint32_t mode = (f >> 3) & 0x1F;
    const int ar = AR0 + static_cast<int>(f & 7);
    out.load32(updated, core_at(field::reg(ar)));
    if (mode == 0x18) {
        out.mov32(addr, updated);
        out.alu_imm(kAnd, addr, 0xFFFFFF);
        return -1;
    }
    const std::uint32_t op = mode & 7;
    const Alu step = (op & 1) ? kSub : kAdd;
    auto apply = [&](int reg) {
        if (mode < 8) {
            out.alu_imm(step, reg, static_cast<std::int32_t>(disp));
        } else {
            out.alu_load(step, reg, core_at(field::reg(mode < 16 ? IR0 : IR1)));
        }
    };
    int written = -1;
    if (op < 2) {  // no update
        out.mov32(addr, updated);
        apply(addr);
    } else if (op < 4) {  // pre-modify with update
        apply(updated);
        out.mov32(addr, updated);
        written = ar;
    } else {  // post-modify
        out.mov32(addr, updated);
        apply(updated);
        written = ar;
    }
    out.alu_imm(kAnd, addr, 0xFFFFFF);
    return written;
}

/// The operand address of a two-operand memory form into edx (24 bits) and, for an updating
/// mode (the stack forms included), the new AR or SP value into ecx; returns the register to
/// write back, or -1.
int emit_operand_address(Emitter& out, std::uint32_t w, Form form) {
    if (form == Form::kDir || form == Form::kStoreDir) {
        out.load32(rdx, core_at(field::reg(DP)));
        out.shl_imm(rdx, 16);
        out.alu_imm(kOr, rdx, static_cast<std::int32_t>(w & 0xFFFF));
        out.alu_imm(kAnd, rdx, 0xFFFFFF);
        return -1;
    }
    if (form == Form::kPush || form == Form::kPop) {
        out.load32(rcx, core_at(field::reg(SP)));
        if (form == Form::kPush) out.alu_imm(kAdd, rcx, 1);
        out.mov32(rdx, rcx);
        out.alu_imm(kAnd, rdx, 0xFFFFFF);
        if (form == Form::kPop) out.alu_imm(kSub, rcx, 1);
        return SP;
    }
    return emit_indirect(out, (w >> 8) & 0xFF, w & 0xFF, rdx, rcx);
}

/// The page of the 24-bit address in `addr` from `table` (the bus's read pages or the
/// translator's write pages) into `page`, with a jump added to `slow` when it is null; leaves
/// `addr` as the index in the page. Uses r11.
void emit_page_lookup(Emitter& out, const void* table, int addr, int page,
                      std::vector<std::uint8_t*>& slow) {
    out.mov32(page, addr);
    out.shr_imm(page, 12);
    out.mov64_imm(r11, reinterpret_cast<std::uint64_t>(table));
    out.load64_indexed8(page, r11, page);
    out.test64(page, page);
    slow.push_back(out.jcc(kEqual));
    out.alu_imm(kAnd, addr, 0xFFF);
}

/// The memory float word in `word` unpacked into register cell `cell`: `mantissa` = w << 8,
/// `exponent` = w >> 24 (arithmetic). Leaves the mantissa in `word` and the exponent in
/// `scratch`.
void emit_unpack_float(Emitter& out, int word, int scratch, int cell) {
    out.mov32(scratch, word);
    out.sar_imm(scratch, 24);
    out.shl_imm(word, 8);
    out.store32(core_at(field::reg(cell)), word);
    out.store32(core_at(field::exp(cell)), scratch);
}

/// The memory float word of register cell `cell` into `out_reg`: ((exponent & 0xFF) << 24) |
/// (mantissa >> 8).
void emit_pack_float(Emitter& out, int cell, int out_reg, int scratch) {
    out.load32(out_reg, core_at(field::exp(cell)));
    out.shl_imm(out_reg, 24);
    out.load32(scratch, core_at(field::reg(cell)));
    out.shr_imm(scratch, 8);
    out.alu(kOr, out_reg, scratch);
}

/// The page lookups of a memory instruction: `page` from the read or write pages; for the
/// translator's write pages (null on code pages and devices) a store takes the handler.
const void* page_table(const TmsCore* c, bool store) {
    return store ? static_cast<const void*>(c->m_jit_wpage.data())
                 : static_cast<const void*>(c->m_bus->read_page);
}

}  // namespace

BlockEmitter::ColdPath& defer_path(BlockEmitter& e, std::uint32_t w, std::uint8_t* const* jumps,
                                   std::size_t count, std::size_t bound) {
    BlockEmitter::ColdPath p;
    for (std::size_t k = 0; k < count; ++k) {
        if (p.jump_count < static_cast<int>(std::size(p.jumps))) {
            p.jumps[p.jump_count++] = jumps[k];
        } else {
            e.more_jumps.emplace_back(e.cold.size(), jumps[k]);
        }
    }
    p.word = w;
    p.pending = e.pending;
    p.next_pc = e.next_pc;
    p.memory_op = e.memory_op;
    p.in_delay_slot = e.in_delay_slot;
    p.resume = e.out.pos();
    p.bound = bound;
    e.cold_bytes += bound;
    e.cold.push_back(p);
    return e.cold.back();
}

namespace {

/// The slow path: the whole instruction to its handler, with the record up to date for a
/// memory word and the block left when the handler ended the slice. It is emitted after the
/// block (emit_cold_paths) and resumes after the recipe.
void emit_slow_path(BlockEmitter& e, std::uint32_t w, const std::vector<std::uint8_t*>& jumps) {
    defer_path(e, w, jumps.data(), jumps.size(), kColdPathBytes);
}

bool emit_int_recipe(BlockEmitter& e, std::uint32_t w, const IntRecipe& r) {
    Emitter& out = e.out;
    const int d = static_cast<int>((w >> 16) & 0x1F);
    if (d >= BK) return false;  // side effects: those words end blocks and are never offered
    const bool flags = d < 8;
    std::uint32_t imm = w & 0xFFFF;
    if (!zero_extended(r.op)) imm = static_cast<std::uint32_t>(static_cast<std::int16_t>(imm));

    // Constant loads fold their flags while translating.
    if (r.form == Form::kImm && (r.op == Op::kLoadQuiet)) {
        out.store32_imm(core_at(field::reg(d)), imm);
        return true;
    }

    const bool memory = is_memory(r.form);
    const bool indirect = r.form == Form::kInd || r.form == Form::kStoreInd;
    if (indirect && !inline_mode((w >> 11) & 0x1F)) return false;
    const bool float_op =
        r.op == Op::kLoadFloat || r.op == Op::kPopFloat || r.op == Op::kStoreFloat;
    const int fd = d & 7;  // the float forms' register field
    std::vector<std::uint8_t*> slow;
    const bool saturates = r.op == Op::kAdd || r.op == Op::kSub || r.op == Op::kMpy;
    const bool arithmetic = r.op == Op::kAdd || r.op == Op::kSub || r.op == Op::kCmp;
    const bool always = r.op == Op::kTstb || r.op == Op::kCmp;
    const bool writes_flags = r.op != Op::kLoadQuiet && (flags || always);
    // The flags a later word writes again before anything reads them are left out; LV, which
    // only ever gathers, stays wanted on its own.
    const bool overflows = arithmetic || r.op == Op::kMpy;  // V with LV
    const bool all_flags = writes_flags && (e.live_flags & (arithmetic ? 0x1Fu : 0x1Eu)) != 0;
    const bool lv_only = writes_flags && overflows && !all_flags && (e.live_flags & tms::ST_LV);
    // OVM changes a result only when it overflows: where no flag but LV is computed, the mode
    // is tested on the overflow's cold path alone. The memory forms have written their address
    // register by then, so they test it first, as do words that compute the flags from the
    // host's.
    const bool late_ovm = saturates && !memory && !all_flags;
    bool imm_done = false;  // the immediate operation is in edx already
    if (saturates && !late_ovm) {
        out.test_mem_imm(core_at(field::reg(ST)), tms::ST_OVM);
        slow.push_back(out.jcc(kNotEqual));
    }
    // eax: the source (src2 in the three-operand form); edx: the other operand.
    if (memory) {
        const bool store = is_store(r.form);
        // The stored register is read before any AR or SP update (STI ARn, *ARn++ and PUSH
        // store the old value).
        if (store && float_op) {
            emit_pack_float(out, fd, rdi, rax);
        } else if (store) {
            out.load32(rdi, core_at(field::reg(d)));
        }
        const int written = emit_operand_address(out, w, r.form);
        emit_page_lookup(out, page_table(e.core, store), rdx, rax, slow);
        if (written >= 0) out.store32(core_at(field::reg(written)), rcx);
        if (store) {
            out.store32_indexed4(rax, rdx, rdi);
            emit_slow_path(e, w, slow);
            return true;
        }
        if (r.op == Op::kTouch) {
            emit_slow_path(e, w, slow);
            return true;
        }
        out.load32_indexed4(rax, rax, rdx);
        if (float_op) {
            // LDF goes through T32 as its handler does; POPF unpacks straight into the register.
            emit_unpack_float(out, rax, rcx, r.op == Op::kLoadFloat ? T32 : fd);
            if (r.op == Op::kLoadFloat) {
                out.store32(core_at(field::reg(fd)), rax);
                out.store32(core_at(field::exp(fd)), rcx);
            }
            // N from the mantissa's sign, Z from an exponent of -128.
            out.alu_imm(kCmp, rcx, -128);
            out.set_if(kEqual, rcx);
            out.shl_imm(rcx, 2);
            out.shr_imm(rax, 31);
            out.shl_imm(rax, 3);
            out.alu(kOr, rcx, rax);
            emit_st_update(out, 0x1E);
            emit_slow_path(e, w, slow);
            return true;
        }
    } else if (r.form != Form::kRegReg && !all_flags && !lv_only &&
               (r.op == Op::kAnd || r.op == Op::kOr || r.op == Op::kXor)) {
        // No flag wanted: the operation in place on the register.
        const Alu op = r.op == Op::kAnd ? kAnd : r.op == Op::kOr ? kOr : kXor;
        if (r.form == Form::kImm) {
            out.alu_mem_imm(op, core_at(field::reg(d)), static_cast<std::int32_t>(imm));
        } else {
            out.load32(rax, core_at(field::reg(static_cast<int>(w & 0x1F))));
            out.alu_store(op, core_at(field::reg(d)), rax);
        }
        return true;
    } else if (r.form == Form::kImm && r.op != Op::kMpy && r.op != Op::kAndn && r.op != Op::kNot &&
               r.op != Op::kLoad && r.op != Op::kLoadQuiet && r.op != Op::kTstb) {
        // An immediate operand goes straight into the operation.
        const Alu op = r.op == Op::kAnd   ? kAnd
                       : r.op == Op::kOr  ? kOr
                       : r.op == Op::kXor ? kXor
                       : r.op == Op::kAdd ? kAdd
                                          : kSub;
        out.load32(rdx, core_at(field::reg(d)));
        out.alu_imm(op, rdx, static_cast<std::int32_t>(imm));
        imm_done = true;
    } else if (r.form == Form::kImm) {
        out.mov32_imm(rax, imm);
    } else {
        out.load32(rax, core_at(field::reg(static_cast<int>(w & 0x1F))));
    }
    const int other = r.form == Form::kRegReg ? static_cast<int>((w >> 8) & 0x1F) : d;
    if (!imm_done) switch (r.op) {
            case Op::kLoad:
            case Op::kLoadQuiet:
            case Op::kNot:
            case Op::kLoadFloat:  // the memory forms returned above
            case Op::kPopFloat:
            case Op::kStoreFloat:
            case Op::kTouch:
                out.mov32(rdx, rax);
                if (r.op == Op::kNot) out.bytes({0xF7, 0xD2});  // not edx
                break;
            case Op::kAndn:
                out.load32(rdx, core_at(field::reg(other)));
                out.bytes({0xF7, 0xD0});  // not eax
                out.alu(kAnd, rdx, rax);
                break;
            case Op::kAnd:
            case Op::kTstb:
                out.load32(rdx, core_at(field::reg(other)));
                out.alu(kAnd, rdx, rax);
                break;
            case Op::kOr:
                out.load32(rdx, core_at(field::reg(other)));
                out.alu(kOr, rdx, rax);
                break;
            case Op::kXor:
                out.load32(rdx, core_at(field::reg(other)));
                out.alu(kXor, rdx, rax);
                break;
            case Op::kAdd:
                out.load32(rdx, core_at(field::reg(other)));
                out.alu(kAdd, rdx, rax);
                break;
            case Op::kSub:
            case Op::kCmp:
                out.load32(rdx, core_at(field::reg(other)));
                out.alu(kSub, rdx, rax);
                break;
            case Op::kMpy:
                out.load32(rdx, core_at(field::reg(other)));
                out.shl_imm(rax, 8);
                out.sar_imm(rax, 8);
                out.shl_imm(rdx, 8);
                out.sar_imm(rdx, 8);
                out.bytes({0x0F, 0xAF, 0xD0});  // imul edx, eax: OF when beyond 32 bits
                break;
        }
    if (arithmetic && all_flags) emit_cvnz(out);  // before the store, which keeps the host's flags
    if (r.op == Op::kMpy && all_flags) {
        out.set_if(kOverflow, rsi);
        out.neg32(rsi);
        out.alu_imm(kAnd, rsi, 0x22);
    }
    if (late_ovm) {
        std::uint8_t* overflow = out.jcc(kOverflow);
        BlockEmitter::ColdPath& p = defer_path(e, w, &overflow, 1, kOverflowPathBytes);
        p.overflow = true;
        p.set_lv = lv_only;
        p.back = out.pos();
    } else if (lv_only) {
        std::uint8_t* no_overflow = out.jcc(kNoOverflow);
        out.alu_mem_imm(kOr, core_at(field::reg(ST)), static_cast<std::int32_t>(tms::ST_LV));
        out.land(no_overflow);
    }
    if (r.op != Op::kTstb && r.op != Op::kCmp) out.store32(core_at(field::reg(d)), rdx);
    if (late_ovm) e.cold.back().resume = out.pos();
    if (all_flags) {
        if (arithmetic) {
            emit_st_update(out, 0x1F);
        } else {
            emit_nz(out);
            if (r.op == Op::kMpy) out.alu(kOr, rcx, rsi);
            emit_st_update(out, 0x1E);
        }
    }
    if (!slow.empty()) emit_slow_path(e, w, slow);
    return true;
}

bool emit_ldi_imm(BlockEmitter& e, std::uint32_t w) {
    Emitter& out = e.out;
    const int d = static_cast<int>((w >> 16) & 0x1F);
    // Beyond the quiet registers only SP and the repeat registers, whose writes have no side
    // effect (the word still ends its block).
    if (d >= BK && d != SP && d != RS && d != RE && d != RC) return false;
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
    out.store32_imm(core_at(field::reg(d)), v);
    if (d < 8 && (e.live_flags & 0x1E)) {
        const std::uint32_t nz = (v >> 31 ? tms::ST_N : 0) | (v == 0 ? tms::ST_Z : 0);
        out.alu_mem_imm(kAnd, core_at(field::reg(ST)), static_cast<std::int32_t>(~0x1Eu));
        if (nz) out.alu_mem_imm(kOr, core_at(field::reg(ST)), static_cast<std::int32_t>(nz));
    }
    return true;
}

// ---- float recipes: the float unit's own functions, called with the cells they name ----

void call_float_add(TmsCore* c, TmsRegister* d, const TmsRegister* a, const TmsRegister* b) {
    tms::float_add(c, d, a, b);
}
void call_float_sub(TmsCore* c, TmsRegister* d, const TmsRegister* a, const TmsRegister* b) {
    tms::float_sub(c, d, a, b);
}
void call_float_mul(TmsCore* c, TmsRegister* d, const TmsRegister* a, const TmsRegister* b) {
    tms::float_mul(c, d, a, b);
}
void call_float_load(TmsCore* c, TmsRegister* d, const TmsRegister* a, const TmsRegister*) {
    tms::float_load(c, d, a);
}
void call_int_to_float(TmsCore* c, TmsRegister* d, const TmsRegister*, const TmsRegister*) {
    tms::int_to_float(c, d);
}
void call_float_to_int(TmsCore* c, TmsRegister* d, const TmsRegister*, const TmsRegister*) {
    tms::float_to_int(c, d, true);
}
void call_float_to_int_quiet(TmsCore* c, TmsRegister* d, const TmsRegister*, const TmsRegister*) {
    tms::float_to_int(c, d, false);
}
using FloatFn = void (*)(TmsCore*, TmsRegister*, const TmsRegister*, const TmsRegister*);

/// A call of `fn(core, &m_r[dst], &m_r[a], &m_r[b])` (rdi, rsi, rdx, rcx).
void emit_float_call(Emitter& out, FloatFn fn, int dst, int a, int b) {
    out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
    out.lea(rsi, core_at(field::reg(dst)));
    out.lea(rdx, core_at(field::reg(a)));
    out.lea(rcx, core_at(field::reg(b)));
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(fn));
    out.call(rax);
}

/// T32 = the short float immediate of `w`, converted while translating.
void emit_short_float(Emitter& out, std::uint32_t w) {
    TmsRegister r{};
    tms::short_to_float(&r, w);
    out.store32_imm(core_at(field::reg(T32)), static_cast<std::uint32_t>(r.mantissa));
    out.store32_imm(core_at(field::exp(T32)), static_cast<std::uint32_t>(r.exponent));
}

enum class FloatOp { kAdd, kSub, kSubReverse, kCmp, kMul, kLoad, kFloat, kFix };

struct FloatRecipe {
    TmsHandler handler;
    FloatOp op;
    Form form;  ///< kReg, kImm or kRegReg
};

// clang-format off
const FloatRecipe kFloatRecipes[] = {
    {tms::addf_reg, FloatOp::kAdd, Form::kReg},    {tms::addf_imm, FloatOp::kAdd, Form::kImm},
    {tms::subf_reg, FloatOp::kSub, Form::kReg},    {tms::subf_imm, FloatOp::kSub, Form::kImm},
    {tms::cmpf_reg, FloatOp::kCmp, Form::kReg},    {tms::cmpf_imm, FloatOp::kCmp, Form::kImm},
    {tms::mpyf_reg, FloatOp::kMul, Form::kReg},    {tms::mpyf_imm, FloatOp::kMul, Form::kImm},
    {tms::subrf_reg, FloatOp::kSubReverse, Form::kReg},
    {tms::ldf_reg, FloatOp::kLoad, Form::kReg},
    {tms::float_reg, FloatOp::kFloat, Form::kReg}, {tms::float_imm, FloatOp::kFloat, Form::kImm},
    {tms::fix_reg, FloatOp::kFix, Form::kReg},     {tms::fix_imm, FloatOp::kFix, Form::kImm},
    {tms::addf3_regreg, FloatOp::kAdd, Form::kRegReg},
    {tms::subf3_regreg, FloatOp::kSub, Form::kRegReg},
    {tms::mpyf3_regreg, FloatOp::kMul, Form::kRegReg},
    {tms::cmpf3_regreg, FloatOp::kCmp, Form::kRegReg},
};
// clang-format on

/// The significand of register cell `cell` into r64 `reg`: the mantissa sign-extended with
/// bit 31 inverted, in [2^31, 2^32) or [-2^32, -2^31).
void emit_significand(Emitter& out, int reg, int cell) {
    out.load32s(reg, core_at(field::reg(cell)));
    out.btc64_imm(reg, 31);
}

/// ST |= N of the mantissa in `m` (which it destroys).
void emit_or_n(Emitter& out, int m) {
    out.shr_imm(m, 31);
    out.shl_imm(m, 3);
    out.alu_store(kOr, core_at(field::reg(ST)), m);
}

/// The rare cases of an inline float operation: the float unit's function on the same cells,
/// which nothing has written yet.
void emit_rare_call(BlockEmitter& e, const std::vector<std::uint8_t*>& rare, FloatFn fn, int dst,
                    int a, int b) {
    BlockEmitter::ColdPath& p = defer_path(e, 0, rare.data(), rare.size(), kRareCallBytes);
    p.float_fn = reinterpret_cast<void*>(fn);
    p.cells[0] = dst;
    p.cells[1] = a;
    p.cells[2] = b;
}

/// The exponents of cells `a` and `b` into eax and ecx (the low byte, signed), with a jump to
/// the rare cases when either is -128 (a zero).
void emit_nonzero_exponents(Emitter& out, int a, int b, std::vector<std::uint8_t*>& rare) {
    out.load8s(rax, core_at(field::exp(a)));
    out.load8s(rcx, core_at(field::exp(b)));
    out.alu_imm(kCmp, rax, -128);
    rare.push_back(out.jcc(kEqual));
    out.alu_imm(kCmp, rcx, -128);
    rare.push_back(out.jcc(kEqual));
}

/// The significand in rsi at the exponent in edx stored into cell `dst` as {low 32 bits ^ 2^31,
/// exponent}, with a jump to the rare cases when the exponent lies beyond -127..127.
void emit_normal_result(Emitter& out, int dst, std::vector<std::uint8_t*>& rare) {
    out.mov32(rax, rdx);
    out.alu_imm(kAdd, rax, 127);
    out.alu_imm(kCmp, rax, 254);
    rare.push_back(out.jcc(kAbove));
    out.alu_imm(kXor, rsi, static_cast<std::int32_t>(0x80000000u));
    out.store32(core_at(field::reg(dst)), rsi);
    out.store32(core_at(field::exp(dst)), rdx);
}

/// Whether an inline float operation on cells `dst`, `a` and `b` computes its ST bits: where
/// something may read them before a later word writes them all, or a cell is ST itself. Its
/// rare cases always do (the float unit's function).
bool float_flags_live(const BlockEmitter& e, int dst, int a, int b) {
    return (e.live_flags & 0x1E) || dst == ST || a == ST || b == ST;
}

/// ADDF, SUBF and CMPF inline for nonzero operands fewer than 32 places apart whose result is
/// neither zero nor beyond the exponent range: the aligned sum normalised, {low 32 bits ^ 2^31,
/// exponent}, ST & ~0x1E with N. Every other case calls the float unit.
void emit_float_addsub(BlockEmitter& e, bool subtract, int dst, int a, int b) {
    Emitter& out = e.out;
    std::vector<std::uint8_t*> rare;
    emit_nonzero_exponents(out, a, b, rare);
    out.mov32(r8, rax);
    out.alu(kSub, r8, rcx);
    out.alu_imm(kAdd, r8, 31);
    out.alu_imm(kCmp, r8, 62);
    rare.push_back(out.jcc(kAbove));  // 32 or more places apart
    emit_significand(out, rsi, a);
    emit_significand(out, rdi, b);
    // The smaller one shifted to the larger exponent, which edx keeps.
    out.alu(kCmp, rax, rcx);
    std::uint8_t* b_larger = out.jcc(kLessEqual);
    out.mov32(rdx, rax);
    out.alu(kSub, rax, rcx);
    out.mov32(rcx, rax);
    out.shift_cl(kSar, rdi, true);
    std::uint8_t* aligned = out.jmp();
    out.land(b_larger);
    out.mov32(rdx, rcx);
    out.alu(kSub, rcx, rax);
    out.shift_cl(kSar, rsi, true);
    out.land(aligned);
    out.alu64(subtract ? kSub : kAdd, rsi, rdi);
    rare.push_back(out.jcc(kEqual));  // an exact zero
    // Normalise: the top bit of s ^ 2s is one above the top bit that differs from the sign.
    out.mov64(rax, rsi);
    out.alu64(kAdd, rax, rax);
    out.alu64(kXor, rax, rsi);
    out.bsr(rax, rax, true);
    out.mov32_imm(rcx, 33);
    out.alu(kSub, rcx, rax);
    out.shift_cl(kShl, rsi, true);
    out.sar64_imm(rsi, 1);
    out.alu(kAdd, rdx, rax);
    out.alu_imm(kSub, rdx, 32);
    emit_normal_result(out, dst, rare);
    if (float_flags_live(e, dst, a, b)) {
        out.alu_mem_imm(kAnd, core_at(field::reg(ST)), static_cast<std::int32_t>(~0x1Eu));
        emit_or_n(out, rsi);
    }
    emit_rare_call(e, rare, subtract ? &call_float_sub : &call_float_add, dst, a, b);
}

/// MPYF inline: ST & ~0x1E first (the operands may be ST's own cell), the product of the 24-bit
/// significands shifted right 15 and brought back below 2^32 in magnitude, then N. A zero
/// operand or an exponent beyond the range calls the float unit.
void emit_float_mul(BlockEmitter& e, int dst, int a, int b) {
    Emitter& out = e.out;
    std::vector<std::uint8_t*> rare;
    const bool flags = float_flags_live(e, dst, a, b);
    if (flags) out.alu_mem_imm(kAnd, core_at(field::reg(ST)), static_cast<std::int32_t>(~0x1Eu));
    emit_nonzero_exponents(out, a, b, rare);
    out.mov32(rdx, rax);
    out.alu(kAdd, rdx, rcx);
    emit_significand(out, rsi, a);
    out.sar64_imm(rsi, 8);
    emit_significand(out, rdi, b);
    out.sar64_imm(rdi, 8);
    out.imul64(rsi, rdi);
    out.sar64_imm(rsi, 15);
    out.mov64_imm(rax, std::uint64_t{1} << 32);
    std::vector<std::uint8_t*> normal;
    out.alu64(kCmp, rsi, rax);
    std::uint8_t* not_above = out.jcc(kLess);
    out.mov64(rcx, rsi);
    out.sar64_imm(rcx, 1);
    out.alu64(kCmp, rcx, rax);
    std::uint8_t* by_one = out.jcc(kLess);
    out.sar64_imm(rsi, 2);  // only -2 * -2
    out.alu_imm(kAdd, rdx, 2);
    normal.push_back(out.jmp());
    out.land(by_one);
    out.sar64_imm(rsi, 1);
    out.alu_imm(kAdd, rdx, 1);
    normal.push_back(out.jmp());
    out.land(not_above);
    out.neg64(rax);
    out.alu64(kCmp, rsi, rax);
    normal.push_back(out.jcc(kGreaterEqual));
    out.sar64_imm(rsi, 1);
    out.alu_imm(kAdd, rdx, 1);
    for (std::uint8_t* j : normal) out.land(j);
    emit_normal_result(out, dst, rare);
    if (flags) emit_or_n(out, rsi);  // after the result, which may be ST's own cell
    emit_rare_call(e, rare, &call_float_mul, dst, a, b);
}

/// dst = a op b (kAdd, kSub or kMul) with the float unit's results and ST bits: inline under
/// `inline_option`, else a call of the float unit.
void emit_float_binary(BlockEmitter& e, FloatOp op, int dst, int a, int b) {
    if (e.core->inline_option) {
        if (op == FloatOp::kMul) return emit_float_mul(e, dst, a, b);
        return emit_float_addsub(e, op != FloatOp::kAdd, dst, a, b);
    }
    const FloatFn fn = op == FloatOp::kAdd   ? &call_float_add
                       : op == FloatOp::kMul ? &call_float_mul
                                             : &call_float_sub;
    emit_float_call(e.out, fn, dst, a, b);
}

/// FIX of register cell `cell` in place (ST only with `set_flags`): inline for exponents
/// below 31, the float unit's saturation from 31 on.
void emit_float_to_int(BlockEmitter& e, int cell, bool set_flags) {
    Emitter& out = e.out;
    const FloatFn fn = set_flags ? &call_float_to_int : &call_float_to_int_quiet;
    if (!e.core->inline_option) return emit_float_call(out, fn, cell, cell, cell);
    std::vector<std::uint8_t*> rare;
    out.load8s(rcx, core_at(field::exp(cell)));
    out.alu_imm(kCmp, rcx, 31);
    rare.push_back(out.jcc(kGreaterEqual));
    out.load32(rax, core_at(field::reg(cell)));
    out.test(rcx, rcx);
    std::uint8_t* negative = out.jcc(kSign);
    out.mov32_imm(rdx, 1);
    out.shift_cl(kShl, rdx, false);  // 1 << e
    out.neg32(rcx);
    out.alu_imm(kAdd, rcx, 31);
    out.shift_cl(kSar, rax, false);  // m >> (31 - e)
    out.alu(kXor, rax, rdx);
    std::uint8_t* have = out.jmp();
    out.land(negative);
    out.sar_imm(rax, 31);
    out.land(have);
    out.store32(core_at(field::reg(cell)), rax);
    if (set_flags) {
        out.mov32(rdx, rax);
        emit_nz(out);
        emit_st_update(out, 0x1E);
    }
    emit_rare_call(e, rare, fn, cell, cell, cell);
}
void emit_float_to_int(BlockEmitter& e, int cell) {
    emit_float_to_int(e, cell, true);
}

/// FLOAT of the integer in `cell`'s mantissa in place, with ST: inline under `inline_option`
/// (0 gives {0, -128} with Z, -1 {0x80000000, -1} with N, others normalised by their leading
/// bits), else a call of the float unit.
void emit_float_from_int(BlockEmitter& e, int cell) {
    Emitter& out = e.out;
    if (!e.core->inline_option) {
        return emit_float_call(out, &call_int_to_float, cell, cell, cell);
    }
    out.alu_mem_imm(kAnd, core_at(field::reg(ST)), static_cast<std::int32_t>(~0x1Eu));
    out.load32(rax, core_at(field::reg(cell)));
    out.mov32(rdx, rax);
    out.sar_imm(rdx, 31);
    out.alu(kXor, rdx, rax);  // v, or ~v for a negative v: its top bit is the exponent
    std::uint8_t* special = out.jcc(kEqual);
    out.bsr(rdx, rdx, false);
    out.mov32_imm(rcx, 31);
    out.alu(kSub, rcx, rdx);
    out.shift_cl(kShl, rax, false);
    out.alu_imm(kXor, rax, static_cast<std::int32_t>(0x80000000u));
    out.store32(core_at(field::reg(cell)), rax);
    out.store32(core_at(field::exp(cell)), rdx);
    emit_or_n(out, rax);
    std::uint8_t* done = out.jmp();
    out.land(special);
    out.test(rax, rax);
    std::uint8_t* minus_one = out.jcc(kNotEqual);
    out.store32_imm(core_at(field::reg(cell)), 0);
    out.store32_imm(core_at(field::exp(cell)), static_cast<std::uint32_t>(-128));
    out.alu_mem_imm(kOr, core_at(field::reg(ST)), static_cast<std::int32_t>(tms::ST_Z));
    std::uint8_t* zero_done = out.jmp();
    out.land(minus_one);
    out.store32_imm(core_at(field::reg(cell)), 0x80000000u);
    out.store32_imm(core_at(field::exp(cell)), static_cast<std::uint32_t>(-1));
    out.alu_mem_imm(kOr, core_at(field::reg(ST)), static_cast<std::int32_t>(tms::ST_N));
    out.land(zero_done);
    out.land(done);
}

bool emit_float_recipe(BlockEmitter& e, std::uint32_t w, const FloatRecipe& r) {
    Emitter& out = e.out;
    const bool wide = r.op == FloatOp::kMul && r.form != Form::kRegReg;  // MPYF: 5-bit fields
    const std::uint32_t dmask = wide || r.op == FloatOp::kFix ? 0x1F : 7;
    const int d = static_cast<int>((w >> 16) & dmask);
    if (d >= BK) return false;
    int b = static_cast<int>(w & (wide ? 0x1F : 7));
    if (r.form == Form::kImm && r.op != FloatOp::kFloat) {
        emit_short_float(out, w);
        b = T32;
    }
    switch (r.op) {
        case FloatOp::kAdd:
        case FloatOp::kSub:
        case FloatOp::kMul:
        case FloatOp::kCmp: {
            const int a = r.form == Form::kRegReg ? static_cast<int>((w >> 8) & 7) : d;
            const int dst = r.op != FloatOp::kCmp ? d : r.form == Form::kRegReg ? T32 : T33;
            emit_float_binary(e, r.op == FloatOp::kCmp ? FloatOp::kSub : r.op, dst, a, b);
            return true;
        }
        case FloatOp::kSubReverse:
            emit_float_binary(e, FloatOp::kSub, d, b, d);
            return true;
        case FloatOp::kLoad:
            emit_float_call(out, &call_float_load, d, b, b);
            return true;
        case FloatOp::kFloat:
            if (r.form == Form::kImm) {
                out.store32_imm(core_at(field::reg(d)),
                                static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
            } else {
                out.load32(rax, core_at(field::reg(static_cast<int>(w & 0x1F))));
                out.store32(core_at(field::reg(d)), rax);
            }
            emit_float_from_int(e, d);
            return true;
        case FloatOp::kFix:
            if (b != T32) {
                out.load64(rax, core_at(field::reg(b)));
                out.store64(core_at(field::reg(T32)), rax);
            }
            emit_float_to_int(e, T32, d < 8);
            out.load32(rax, core_at(field::reg(T32)));
            out.store32(core_at(field::reg(d)), rax);
            return true;
    }
    return false;
}

// ---- shifts: the shift-result writers, called with the operands the handlers read ----

void call_ash(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    tms::write_ash_result(c, reg, value, count);
}
void call_lsh(TmsCore* c, int reg, std::uint32_t value, std::uint32_t count) {
    tms::write_lsh_result(c, reg, value, count);
}

bool emit_shift(BlockEmitter& e, std::uint32_t w, bool arithmetic, Form form) {
    Emitter& out = e.out;
    const int d = static_cast<int>((w >> 16) & 0x1F);
    if (d >= BK) return false;
    out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
    out.mov32_imm(rsi, static_cast<std::uint32_t>(d));
    out.load32(rdx,
               core_at(field::reg(form == Form::kRegReg ? static_cast<int>((w >> 8) & 0x1F) : d)));
    out.load32(rcx, core_at(field::reg(static_cast<int>(w & 0x1F))));
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(arithmetic ? &call_ash : &call_lsh));
    out.call(rax);
    return true;
}

/// ASH or LSH by the constant count of an immediate form, resolved while translating: the
/// host's shift for 1..31 either way (its CF, ZF and SF are C, Z and N), the float unit's
/// results for 0 and for counts from 32 on.
bool emit_constant_shift(BlockEmitter& e, std::uint32_t w, bool arithmetic) {
    Emitter& out = e.out;
    const int d = static_cast<int>((w >> 16) & 0x1F);
    if (d >= BK) return false;
    const int c = static_cast<std::int32_t>(w << 25) >> 25;  // low 7 bits, signed
    out.load32(rdx, core_at(field::reg(d)));
    // The result into edx, and with flags C into esi (for the host shifts: the flags in ecx).
    bool host = false;
    if (c > 0 && c <= 31) {
        out.shl_imm(rdx, static_cast<std::uint8_t>(c));
        host = true;
    } else if (c < 0 && c >= -31) {
        if (arithmetic) {
            out.sar_imm(rdx, static_cast<std::uint8_t>(-c));
        } else {
            out.shr_imm(rdx, static_cast<std::uint8_t>(-c));
        }
        host = true;
    } else if (c == 0) {
        out.alu(kXor, rsi, rsi);
    } else if (c == 32) {  // left by 32: zero, C the old bit 0
        out.mov32(rsi, rdx);
        out.alu_imm(kAnd, rsi, 1);
        out.alu(kXor, rdx, rdx);
    } else if (c > 32) {
        out.alu(kXor, rsi, rsi);
        out.alu(kXor, rdx, rdx);
    } else if (arithmetic) {  // right by 32 or more: the sign, C the sign bit
        out.mov32(rsi, rdx);
        out.shr_imm(rsi, 31);
        out.sar_imm(rdx, 31);
    } else {  // logical right by 32: zero, C the old bit 31; beyond: zero, C clear
        if (c == -32) {
            out.mov32(rsi, rdx);
            out.shr_imm(rsi, 31);
        } else {
            out.alu(kXor, rsi, rsi);
        }
        out.alu(kXor, rdx, rdx);
    }
    const bool flags = d < 8 && (e.live_flags & 0x1F);
    if (host && flags) {
        out.byte(0x9F);                 // lahf
        out.bytes({0x0F, 0xB6, 0xCC});  // movzx ecx, ah
        out.mov32(rsi, rcx);
        out.alu_imm(kAnd, rsi, 1);
    }
    out.store32(core_at(field::reg(d)), rdx);
    if (flags) {
        if (host) {
            out.shr_imm(rcx, 4);
            out.alu_imm(kAnd, rcx, 0x0C);
        } else {
            emit_nz(out);
        }
        out.alu(kOr, rcx, rsi);
        emit_st_update(out, 0x1F);
    }
    return true;
}

// ---- conditional loads of a register or an immediate ----

bool emit_conditional_load(BlockEmitter& e, std::uint32_t w) {
    Emitter& out = e.out;
    const std::uint32_t form = (w >> 21) & 3;
    if (form != 0 && form != 3) return false;  // the memory forms go to their handlers
    const bool is_float = w < 0x50000000u;
    if (is_float && form == 3) return false;
    const int d = static_cast<int>((w >> 16) & (is_float ? 7 : 0x1F));
    if (d >= BK) return false;
    std::uint8_t* skip = emit_condition_false_jump(out, (w >> 23) & 0x1F);
    if (is_float) {
        out.load64(rax, core_at(field::reg(static_cast<int>(w & 7))));
        out.store64(core_at(field::reg(d)), rax);
    } else if (form == 3) {
        out.store32_imm(core_at(field::reg(d)),
                        static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
    } else {
        out.load32(rax, core_at(field::reg(static_cast<int>(w & 0x1F))));
        out.store32(core_at(field::reg(d)), rax);
    }
    out.land(skip);
    return true;
}

// ---- parallel pairs ----

/// The indirect operands of the parallel forms use displacement 1 and the modes recipes form
/// inline.
bool parallel_modes_inline(std::uint32_t w) {
    return inline_mode((w >> 11) & 0x1F) && inline_mode((w >> 3) & 0x1F);
}

/// A call of store_and_bump(core, [frame 0x34], [frame 0x30]) with the record brought up to
/// date around it as for a slow path: the device a store reaches may read the pc and cycles.
void emit_store_and_bump(BlockEmitter& e) {
    Emitter& out = e.out;
    if (e.memory_op) {
        emit_charge(out, e.pending);
        out.store32_imm(core_at(field::kPc), e.next_pc);
    }
    out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
    out.load32(rsi, Mem{rsp, frame::kStoreAddress});
    out.load32(rdx, Mem{rsp, frame::kStoreValue});
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(&store_and_bump));
    out.call(rax);
    if (e.memory_op) {
        if (!e.in_delay_slot) {
            out.alu_mem_imm(kCmp, core_at(field::kIcount), 0);
            emit_exit_if(e, kLessEqual);
        }
        if (e.pending) out.alu_mem_imm(kAdd, core_at(field::kIcount), e.pending);
    }
}

/// MPYF3 || ADDF3 and MPYF3 || SUBF3: `p` the operand order of the handler's template.
bool emit_parallel_mpy(BlockEmitter& e, std::uint32_t w, int p, bool subtract) {
    Emitter& out = e.out;
    if (!parallel_modes_inline(w)) return false;
    std::vector<std::uint8_t*> slow;
    // Both addresses from the AR values before either update; A's update (held back by the
    // handler) is written last, so it stands when both name the same AR.
    const int a_ar = emit_indirect(out, (w >> 8) & 0xFF, 1, rdx, r8);
    const int b_ar = emit_indirect(out, w & 0xFF, 1, rcx, r9);
    emit_page_lookup(out, page_table(e.core, false), rdx, rax, slow);
    emit_page_lookup(out, page_table(e.core, false), rcx, rsi, slow);
    if (b_ar >= 0) out.store32(core_at(field::reg(b_ar)), r9);
    if (a_ar >= 0) out.store32(core_at(field::reg(a_ar)), r8);
    out.load32_indexed4(rax, rax, rdx);
    out.load32_indexed4(rsi, rsi, rcx);
    emit_unpack_float(out, rax, rdx, T32);
    emit_unpack_float(out, rsi, rcx, T33);
    const int x = static_cast<int>((w >> 19) & 7), y = static_cast<int>((w >> 16) & 7);
    const int source[4] = {T32, T33, x, y};
    static constexpr int kPositions[4][4] = {
        {0, 1, 2, 3}, {0, 2, 1, 3}, {2, 3, 0, 1}, {0, 2, 3, 1}};
    const int* pos = kPositions[p];
    emit_float_binary(e, FloatOp::kMul, T34, source[pos[0]], source[pos[1]]);
    emit_float_binary(e, subtract ? FloatOp::kSub : FloatOp::kAdd, (w >> 22) & 1 ? R3 : R2,
                      source[pos[2]], source[pos[3]]);
    out.load64(rax, core_at(field::reg(T34)));
    out.store64(core_at(field::reg((w >> 23) & 1 ? R1 : R0)), rax);
    emit_slow_path(e, w, slow);
    return true;
}

enum class StoreOp { kMpyf, kAddf, kSubf, kLdf, kFix, kLdi, kFloat };

/// OP || STI and OP || STF: Y stored at A, the operation on the word at B into D.
struct StoreRecipe {
    TmsHandler handler;
    StoreOp op;
};

const StoreRecipe kStoreRecipes[] = {
    {&tms::op_store<tms::ParOp::mpyf3, true, true>, StoreOp::kMpyf},
    {&tms::op_store<tms::ParOp::addf3, true, true>, StoreOp::kAddf},
    {&tms::op_store<tms::ParOp::subf3, true, true>, StoreOp::kSubf},
    {&tms::op_store<tms::ParOp::ldf, true, true>, StoreOp::kLdf},
    {&tms::op_store<tms::ParOp::fix, false, true>, StoreOp::kFix},
    {&tms::op_store<tms::ParOp::ldi, false, false>, StoreOp::kLdi},
    {&tms::op_store<tms::ParOp::float_, true, false>, StoreOp::kFloat},
};

bool emit_parallel_store(BlockEmitter& e, std::uint32_t w, StoreOp op) {
    Emitter& out = e.out;
    if (!parallel_modes_inline(w)) return false;
    const bool store_float = op != StoreOp::kFix && op != StoreOp::kLdi;
    const bool float_source = op != StoreOp::kFloat && op != StoreOp::kLdi;
    const int d = static_cast<int>((w >> 22) & 7), x = static_cast<int>((w >> 19) & 7);
    const int y = static_cast<int>((w >> 16) & 7);
    std::vector<std::uint8_t*> slow;
    // The value to store, read before the operation writes D.
    if (store_float) {
        emit_pack_float(out, y, rax, rcx);
    } else {
        out.load32(rax, core_at(field::reg(y)));
    }
    out.store32(Mem{rsp, frame::kStoreValue}, rax);
    // B's word (its page must be there), then A's address and write page, kept for the store.
    const int b_ar = emit_indirect(out, w & 0xFF, 1, rdx, r9);
    const int a_ar = emit_indirect(out, (w >> 8) & 0xFF, 1, rcx, r8);
    emit_page_lookup(out, page_table(e.core, false), rdx, rax, slow);
    out.load32_indexed4(r10, rax, rdx);
    out.store32(Mem{rsp, frame::kStoreAddress}, rcx);
    out.mov32(rax, rcx);
    out.shr_imm(rax, 12);
    out.mov64_imm(r11, reinterpret_cast<std::uint64_t>(page_table(e.core, true)));
    out.load64_indexed8(rax, r11, rax);
    out.test64(rax, rax);
    std::uint8_t* no_page = out.jcc(kEqual);
    out.alu_imm(kAnd, rcx, 0xFFF);
    out.lea_indexed4(rax, rax, rcx);
    out.land(no_page);
    out.store64(Mem{rsp, frame::kStorePointer}, rax);
    // A's update first, then B's, which stands when both name the same AR.
    if (a_ar >= 0) out.store32(core_at(field::reg(a_ar)), r8);
    if (b_ar >= 0) out.store32(core_at(field::reg(b_ar)), r9);
    if (float_source) emit_unpack_float(out, r10, rax, T32);
    switch (op) {
        case StoreOp::kLdi:  // no flags, unlike LDI
            out.store32(core_at(field::reg(d)), r10);
            break;
        case StoreOp::kLdf:  // both fields, no flags, unlike LDF
            out.store32(core_at(field::reg(d)), r10);
            out.store32(core_at(field::exp(d)), rax);
            break;
        case StoreOp::kMpyf:
            emit_float_binary(e, FloatOp::kMul, d, x, T32);
            break;
        case StoreOp::kAddf:
            emit_float_binary(e, FloatOp::kAdd, d, x, T32);
            break;
        case StoreOp::kSubf:
            emit_float_binary(e, FloatOp::kSub, d, T32, x);
            break;
        case StoreOp::kFix:
            emit_float_to_int(e, T32);
            out.load32(rax, core_at(field::reg(T32)));
            out.store32(core_at(field::reg(d)), rax);
            break;
        case StoreOp::kFloat:
            out.store32(core_at(field::reg(d)), r10);
            emit_float_from_int(e, d);
            break;
    }
    // The store: straight into the page, or through store_and_bump for a device or a page
    // holding code.
    out.load64(rax, Mem{rsp, frame::kStorePointer});
    out.test64(rax, rax);
    std::uint8_t* bump = out.jcc(kEqual);
    out.load32(rcx, Mem{rsp, frame::kStoreValue});
    out.store32(Mem{rax, 0}, rcx);
    std::uint8_t* stored = out.jmp();
    out.land(bump);
    emit_store_and_bump(e);
    out.land(stored);
    emit_slow_path(e, w, slow);
    return true;
}

}  // namespace

/// The rows of the recipe tables for one handler (null: none).
struct Recipes {
    const IntRecipe* integer = nullptr;
    const FloatRecipe* floating = nullptr;
    const StoreRecipe* store = nullptr;
};

Recipes find_recipes(TmsHandler handler) {
    Recipes r;
    for (const IntRecipe& x : kIntRecipes) {
        if (x.handler == handler && !r.integer) r.integer = &x;
    }
    for (const FloatRecipe& x : kFloatRecipes) {
        if (x.handler == handler && !r.floating) r.floating = &x;
    }
    for (const StoreRecipe& x : kStoreRecipes) {
        if (x.handler == handler && !r.store) r.store = &x;
    }
    return r;
}

/// The recipes of `handler`, kept by its op-table slot where it is that slot's handler (the
/// translator's case): the tables are searched once per slot and thread, not once per word.
Recipes recipes_of(std::uint32_t word, TmsHandler handler) {
    const std::uint32_t slot = word >> 21;
    if (op_table[slot] != handler) return find_recipes(handler);
    thread_local std::array<Recipes, 2048> by_slot;
    thread_local std::array<bool, 2048> known;
    if (!known[slot]) {
        by_slot[slot] = find_recipes(handler);
        known[slot] = true;
    }
    return by_slot[slot];
}

FlagEffect flag_effect(std::uint32_t w, TmsHandler handler) {
    // A register operand that is ST itself reads every bit.
    if ((w & 0x1F) == ST || ((w >> 8) & 0x1F) == ST) return {};
    const int d = static_cast<int>((w >> 16) & 0x1F);
    const std::uint32_t dest_flags = d < 8 ? ~0u : 0u;
    if (handler == tms::ldi_imm) return {0x1E & dest_flags, 0};
    if (handler == tms::ash_imm || handler == tms::lsh_imm || handler == tms::ash_reg ||
        handler == tms::lsh_reg || handler == tms::ash3_regreg || handler == tms::lsh3_regreg) {
        return {0x1F & dest_flags, 0};
    }
    const Recipes found = recipes_of(w, handler);
    if (const IntRecipe* row = found.integer; row && !is_memory(row->form)) {
        switch (row->op) {
            case Op::kLoadQuiet:
                return {0, 0};
            case Op::kTstb:
                return {0x1E, 0};
            case Op::kCmp:
                return {0x1F, 0};
            case Op::kAdd:
            case Op::kSub:  // overflow mode decides
                return {0x1F & dest_flags, tms::ST_OVM};
            case Op::kMpy:
                return {0x1E & dest_flags, tms::ST_OVM};
            default:
                return {0x1E & dest_flags, 0};
        }
    }
    if (const FloatRecipe* row = found.floating) {
        if (row->op == FloatOp::kFix) return {0x1E & dest_flags, 0};
        return {0x1E, 0};
    }
    // Conditional loads read the condition bits.
    if (w >= 0x40000000u && w < 0x60000000u) return {0, 0x7F};
    return {};
}

namespace {

bool emit_inline_body(BlockEmitter& e, std::uint32_t word, TmsHandler handler) {
    if (handler == tms::ldi_imm) return emit_ldi_imm(e, word);
    if (handler == tms::ash_reg || handler == tms::lsh_reg) {
        return emit_shift(e, word, handler == tms::ash_reg, Form::kReg);
    }
    if (handler == tms::ash_imm || handler == tms::lsh_imm) {
        return emit_constant_shift(e, word, handler == tms::ash_imm);
    }
    if (handler == tms::ash3_regreg || handler == tms::lsh3_regreg) {
        return emit_shift(e, word, handler == tms::ash3_regreg, Form::kRegReg);
    }
    const std::uint32_t slot = word >> 21;
    if (slot >= 0x400 && slot < 0x440) {  // MPYF3 || ADDF3, MPYF3 || SUBF3
        return emit_parallel_mpy(e, word, static_cast<int>((slot >> 3) & 3), slot >= 0x420);
    }
    const Recipes found = recipes_of(word, handler);
    if (found.store) return emit_parallel_store(e, word, found.store->op);
    if (found.floating) return emit_float_recipe(e, word, *found.floating);
    if (found.integer) return emit_int_recipe(e, word, *found.integer);
    if (word >= 0x40000000u && word < 0x60000000u) return emit_conditional_load(e, word);
    return false;
}

}  // namespace

bool emit_inline_op(BlockEmitter& e, std::uint32_t word, TmsHandler handler) {
    const std::size_t cold = e.cold.size(), cold_bytes = e.cold_bytes;
    if (emit_inline_body(e, word, handler)) return true;
    e.cold.resize(cold);  // a refusal leaves nothing behind
    while (!e.more_jumps.empty() && e.more_jumps.back().first >= cold) e.more_jumps.pop_back();
    e.cold_bytes = cold_bytes;
    return false;
}

void emit_cold_paths(BlockEmitter& e) {
    Emitter& out = e.out;
    // A slow path's exits add to the list this loop reads: take the paths out first.
    std::vector<BlockEmitter::ColdPath> paths;
    std::vector<std::pair<std::size_t, std::uint8_t*>> more;
    paths.swap(e.cold);
    more.swap(e.more_jumps);
    e.cold_bytes = 0;
    std::size_t next_more = 0;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const BlockEmitter::ColdPath& p = paths[index];
        for (int k = 0; k < p.jump_count; ++k) out.land(p.jumps[k]);
        for (; next_more < more.size() && more[next_more].first == index; ++next_more) {
            out.land(more[next_more].second);
        }
        [[maybe_unused]] const std::uint8_t* start = out.pos();
        if (p.float_fn) {
            emit_float_call(out, reinterpret_cast<FloatFn>(p.float_fn), p.cells[0], p.cells[1],
                            p.cells[2]);
            Emitter::patch(out.jmp(), p.resume);
            assert(static_cast<std::size_t>(out.pos() - start) <= p.bound);
            continue;
        }
        std::uint8_t* no_ovm = nullptr;
        if (p.overflow) {
            out.test_mem_imm(core_at(field::reg(ST)), tms::ST_OVM);
            no_ovm = out.jcc(kEqual);
        }
        if (p.memory_op) {
            emit_charge(out, p.pending);
            out.store32_imm(core_at(field::kPc), p.next_pc);
        }
        emit_handler_call(out, p.word, op_table[p.word >> 21]);
        if (p.memory_op) {
            if (!p.in_delay_slot) {
                out.alu_mem_imm(kCmp, core_at(field::kIcount), 0);
                emit_exit_if(e, kLessEqual);
            }
            if (p.pending) out.alu_mem_imm(kAdd, core_at(field::kIcount), p.pending);
        }
        Emitter::patch(out.jmp(), p.resume);
        if (p.overflow) {
            out.land(no_ovm);
            if (p.set_lv) {
                out.alu_mem_imm(kOr, core_at(field::reg(ST)),
                                static_cast<std::int32_t>(tms::ST_LV));
            }
            Emitter::patch(out.jmp(), p.back);
        }
        assert(static_cast<std::size_t>(out.pos() - start) <= p.bound);
    }
}

}  // namespace tms_translator
