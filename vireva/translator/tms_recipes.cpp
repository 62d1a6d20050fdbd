// Inline recipes of the main CPU's data instructions: the integer register and immediate forms
// (loads, logic, add, subtract and compare, two- and three-operand) straight on the core
// record. Every other word is refused and becomes a handler call, so a recipe never decides
// anything the handler would decide otherwise: ADDI and SUBI under overflow mode call it.

#include "cpu/tms/tms_ops.h"
#include "vireva/translator/tms_translator.h"

#include <vector>

namespace tms_translator {
namespace {

using namespace x86;
using namespace tms_reg;

constexpr Mem core_at(std::int32_t disp) {
    return Mem{rbx, disp};
}

enum class Op { kLoad, kLoadQuiet, kAnd, kOr, kXor, kAndn, kNot, kTstb, kAdd, kSub, kCmp };

enum class Form { kReg, kImm, kRegReg, kDir, kInd, kStoreDir, kStoreInd };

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
};
// clang-format on

bool zero_extended(Op op) {
    return op == Op::kAnd || op == Op::kOr || op == Op::kXor || op == Op::kAndn || op == Op::kNot ||
           op == Op::kTstb;
}

/// ST = (ST & ~clear) | the flags in ecx.
void emit_st_update(Emitter& out, std::uint32_t clear) {
    out.load32(rax, core_at(field::reg(ST)));
    out.alu_imm(kAnd, rax, static_cast<std::int32_t>(~clear));
    out.alu(kOr, rax, rcx);
    out.store32(core_at(field::reg(ST)), rax);
}

/// N and Z of edx into ecx (C and the rest clear).
void emit_nz(Emitter& out) {
    out.test(rdx, rdx);
    out.byte(0x9F);                 // lahf
    out.bytes({0x0F, 0xB6, 0xCC});  // movzx ecx, ah
    out.shr_imm(rcx, 4);
    out.alu_imm(kAnd, rcx, 0x0C);
}

/// C, V with LV, N and Z of the add or subtract just done on edx into ecx.
void emit_cvnz(Emitter& out) {
    out.bytes({0x0F, 0x90, 0xC0});  // seto al
    out.byte(0x9F);                 // lahf
    out.bytes({0x0F, 0xB6, 0xCC});  // movzx ecx, ah
    out.mov32(rsi, rcx);
    out.alu_imm(kAnd, rsi, 1);
    out.shr_imm(rcx, 4);
    out.alu_imm(kAnd, rcx, 0x0C);
    out.alu(kOr, rcx, rsi);
    out.bytes({0x0F, 0xB6, 0xC0});  // movzx eax, al
    out.bytes({0xF7, 0xD8});        // neg eax
    out.alu_imm(kAnd, rax, 0x22);
    out.alu(kOr, rcx, rax);
}

/// The indirect modes recipes form inline: displacement, IR0 and IR1 with and without update,
/// and plain ARn; the circular, bit-reversed and reserved ones go to the handler.
bool inline_mode(std::uint32_t mode) {
    return mode == 0x18 || (mode < 0x18 && (mode & 7) < 6);
}

/// The operand address of a two-operand memory form into edx (24 bits) and, for an updating
/// indirect mode, the new AR value into ecx; returns the AR register to write back, or -1.
int emit_operand_address(Emitter& out, std::uint32_t w, bool indirect) {
    if (!indirect) {
        out.load32(rdx, core_at(field::reg(DP)));
        out.shl_imm(rdx, 16);
        out.alu_imm(kOr, rdx, static_cast<std::int32_t>(w & 0xFFFF));
        out.alu_imm(kAnd, rdx, 0xFFFFFF);
        return -1;
    }
    const std::uint32_t mode = (w >> 11) & 0x1F;
    const int ar = AR0 + static_cast<int>((w >> 8) & 7);
    out.load32(rcx, core_at(field::reg(ar)));
    if (mode == 0x18) {
        out.mov32(rdx, rcx);
        out.alu_imm(kAnd, rdx, 0xFFFFFF);
        return -1;
    }
    const std::uint32_t op = mode & 7;
    const Alu step = (op & 1) ? kSub : kAdd;
    auto apply = [&](int reg) {
        if (mode < 8) {
            out.alu_imm(step, reg, static_cast<std::int32_t>(w & 0xFF));
        } else {
            out.alu_load(step, reg, core_at(field::reg(mode < 16 ? IR0 : IR1)));
        }
    };
    int written = -1;
    if (op < 2) {  // no update
        out.mov32(rdx, rcx);
        apply(rdx);
    } else if (op < 4) {  // pre-modify with update
        apply(rcx);
        out.mov32(rdx, rcx);
        written = ar;
    } else {  // post-modify
        out.mov32(rdx, rcx);
        apply(rcx);
        written = ar;
    }
    out.alu_imm(kAnd, rdx, 0xFFFFFF);
    return written;
}

/// The slow path: the whole instruction to its handler, with the record up to date for a
/// memory word and the block left when the handler ended the slice.
void emit_slow_path(BlockEmitter& e, std::uint32_t w, const std::vector<std::uint8_t*>& jumps) {
    Emitter& out = e.out;
    std::uint8_t* done = out.jmp();
    for (std::uint8_t* j : jumps) out.land(j);
    if (e.memory_op) {
        emit_charge(out, e.pending);
        out.store32_imm(core_at(field::kPc), e.next_pc);
    }
    emit_handler_call(out, w, op_table[w >> 21]);
    if (e.memory_op) {
        if (!e.in_delay_slot) {
            out.alu_mem_imm(kCmp, core_at(field::kIcount), 0);
            emit_exit_if(e, kLessEqual);
        }
        if (e.pending) out.alu_mem_imm(kAdd, core_at(field::kIcount), e.pending);
    }
    out.land(done);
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

    const bool memory = r.form == Form::kDir || r.form == Form::kInd || r.form == Form::kStoreDir ||
                        r.form == Form::kStoreInd;
    const bool indirect = r.form == Form::kInd || r.form == Form::kStoreInd;
    if (indirect && !inline_mode((w >> 11) & 0x1F)) return false;
    std::vector<std::uint8_t*> slow;
    if (r.op == Op::kAdd || r.op == Op::kSub) {
        out.test_mem_imm(core_at(field::reg(ST)), tms::ST_OVM);
        slow.push_back(out.jcc(kNotEqual));
    }
    // eax: the source (src2 in the three-operand form); edx: the other operand.
    if (memory) {
        const bool store = r.form == Form::kStoreDir || r.form == Form::kStoreInd;
        // The stored register is read before any AR update (STI ARn, *ARn++ stores the old).
        if (store) out.load32(rdi, core_at(field::reg(d)));
        const int written = emit_operand_address(out, w, indirect);
        out.mov32(rax, rdx);
        out.shr_imm(rax, 12);
        out.mov64_imm(rsi, store ? reinterpret_cast<std::uint64_t>(e.core->m_jit_wpage.data())
                                 : reinterpret_cast<std::uint64_t>(e.core->m_bus->read_page));
        out.load64_indexed8(rax, rsi, rax);
        out.test64(rax, rax);
        slow.push_back(out.jcc(kEqual));
        out.alu_imm(kAnd, rdx, 0xFFF);
        if (written >= 0) out.store32(core_at(field::reg(written)), rcx);
        if (store) {
            out.store32_indexed4(rax, rdx, rdi);
            emit_slow_path(e, w, slow);
            return true;
        }
        out.load32_indexed4(rax, rax, rdx);
    } else if (r.form == Form::kImm) {
        out.mov32_imm(rax, imm);
    } else {
        out.load32(rax, core_at(field::reg(static_cast<int>(w & 0x1F))));
    }
    const int other = r.form == Form::kRegReg ? static_cast<int>((w >> 8) & 0x1F) : d;
    switch (r.op) {
        case Op::kLoad:
        case Op::kLoadQuiet:
        case Op::kNot:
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
    }
    const bool arithmetic = r.op == Op::kAdd || r.op == Op::kSub || r.op == Op::kCmp;
    if (arithmetic) emit_cvnz(out);  // before the store, which keeps the host's flags
    if (r.op != Op::kTstb && r.op != Op::kCmp) out.store32(core_at(field::reg(d)), rdx);
    const bool always = r.op == Op::kTstb || r.op == Op::kCmp;
    if (r.op != Op::kLoadQuiet && (flags || always)) {
        if (arithmetic) {
            emit_st_update(out, 0x1F);
        } else {
            emit_nz(out);
            emit_st_update(out, 0x1E);
        }
    }
    if (!slow.empty()) emit_slow_path(e, w, slow);
    return true;
}

bool emit_ldi_imm(BlockEmitter& e, std::uint32_t w) {
    Emitter& out = e.out;
    const int d = static_cast<int>((w >> 16) & 0x1F);
    if (d >= BK) return false;
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
    out.store32_imm(core_at(field::reg(d)), v);
    if (d < 8) {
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
            const FloatFn fn = r.op == FloatOp::kAdd   ? &call_float_add
                               : r.op == FloatOp::kMul ? &call_float_mul
                                                       : &call_float_sub;
            const int a = r.form == Form::kRegReg ? static_cast<int>((w >> 8) & 7) : d;
            const int dst = r.op != FloatOp::kCmp ? d : r.form == Form::kRegReg ? T32 : T33;
            emit_float_call(out, fn, dst, a, b);
            return true;
        }
        case FloatOp::kSubReverse:
            emit_float_call(out, &call_float_sub, d, b, d);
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
            emit_float_call(out, &call_int_to_float, d, d, d);
            return true;
        case FloatOp::kFix:
            if (b != T32) {
                out.load64(rax, core_at(field::reg(b)));
                out.store64(core_at(field::reg(T32)), rax);
            }
            emit_float_call(out, d < 8 ? &call_float_to_int : &call_float_to_int_quiet, T32, T32,
                            T32);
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
    if (form == Form::kImm) {
        out.mov32_imm(rcx, static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
    } else {
        out.load32(rcx, core_at(field::reg(static_cast<int>(w & 0x1F))));
    }
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(arithmetic ? &call_ash : &call_lsh));
    out.call(rax);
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

}  // namespace

bool emit_inline_op(BlockEmitter& e, std::uint32_t word, TmsHandler handler) {
    if (handler == tms::ldi_imm) return emit_ldi_imm(e, word);
    if (handler == tms::ash_reg || handler == tms::lsh_reg) {
        return emit_shift(e, word, handler == tms::ash_reg, Form::kReg);
    }
    if (handler == tms::ash_imm || handler == tms::lsh_imm) {
        return emit_shift(e, word, handler == tms::ash_imm, Form::kImm);
    }
    if (handler == tms::ash3_regreg || handler == tms::lsh3_regreg) {
        return emit_shift(e, word, handler == tms::ash3_regreg, Form::kRegReg);
    }
    for (const FloatRecipe& r : kFloatRecipes) {
        if (r.handler == handler) return emit_float_recipe(e, word, r);
    }
    for (const IntRecipe& r : kIntRecipes) {
        if (r.handler == handler) return emit_int_recipe(e, word, r);
    }
    if (word >= 0x40000000u && word < 0x60000000u) return emit_conditional_load(e, word);
    return false;
}

}  // namespace tms_translator
