#pragma once
// The x86-64 encoder both run-time translators write their code with: the handful of
// instruction forms they need, appended at a moving byte pointer. It never checks room: the
// translators bound what they emit before they emit it.
//
// Registers are numbered as the processor numbers them (0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp,
// 5 rbp, 6 rsi, 7 rdi, 8-15 r8-r15). Memory operands are a base register and a 32-bit
// displacement; a base of rsp or r12 gets its SIB byte.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace x86 {

enum Reg : int {
    rax = 0,
    rcx = 1,
    rdx = 2,
    rbx = 3,
    rsp = 4,
    rbp = 5,
    rsi = 6,
    rdi = 7,
    r8 = 8,
    r9 = 9,
    r10 = 10,
    r11 = 11,
};

/// The shift kinds of shift_cl (the /digit of D3).
enum Shift : int { kShl = 4, kShr = 5, kSar = 7 };

/// Condition codes of jcc and setcc.
enum Cond : int {
    kOverflow = 0x0,
    kNoOverflow = 0x1,
    kBelow = 0x2,       ///< unsigned <
    kAboveEqual = 0x3,  ///< unsigned >=
    kEqual = 0x4,
    kNotEqual = 0x5,
    kBelowEqual = 0x6,  ///< unsigned <=
    kAbove = 0x7,       ///< unsigned >
    kSign = 0x8,
    kNotSign = 0x9,
    kLess = 0xC,          ///< signed <
    kGreaterEqual = 0xD,  ///< signed >=
    kLessEqual = 0xE,     ///< signed <=
    kGreater = 0xF,       ///< signed >
};

/// Group-1 arithmetic operations (the /digit of 81 and 83, the opcode base of the r/m forms).
enum Alu : int { kAdd = 0, kOr = 1, kAdc = 2, kSbb = 3, kAnd = 4, kSub = 5, kXor = 6, kCmp = 7 };

struct Mem {
    int base;
    std::int32_t disp;
};

class Emitter {
public:
    explicit Emitter(std::uint8_t* out) : p_(out) {}

    std::uint8_t* pos() const { return p_; }

    void byte(std::uint8_t b) { *p_++ = b; }
    void bytes(std::initializer_list<std::uint8_t> list) {
        for (std::uint8_t b : list) byte(b);
    }
    void u32(std::uint32_t v) {
        std::memcpy(p_, &v, 4);
        p_ += 4;
    }
    void u64(std::uint64_t v) {
        std::memcpy(p_, &v, 8);
        p_ += 8;
    }

    // ---- moves ----
    /// mov r32, [m]
    void load32(int reg, Mem m) { op_rm(false, {0x8B}, reg, m); }
    /// mov [m], r32
    void store32(Mem m, int reg) { op_rm(false, {0x89}, reg, m); }
    /// mov r64, [m]
    void load64(int reg, Mem m) { op_rm(true, {0x8B}, reg, m); }
    /// mov [m], r64
    void store64(Mem m, int reg) { op_rm(true, {0x89}, reg, m); }
    /// movzx r32, byte [m]
    void load8(int reg, Mem m) { op_rm(false, {0x0F, 0xB6}, reg, m); }
    /// mov byte [m], r8 (registers 0-3 only)
    void store8(Mem m, int reg) { op_rm(false, {0x88}, reg, m); }
    /// mov dword [m], imm32
    void store32_imm(Mem m, std::uint32_t imm) {
        op_rm(false, {0xC7}, 0, m);
        u32(imm);
    }
    /// mov byte [m], imm8
    void store8_imm(Mem m, std::uint8_t imm) {
        op_rm(false, {0xC6}, 0, m);
        byte(imm);
    }
    /// mov r32, imm32
    void mov32_imm(int reg, std::uint32_t imm) {
        rex(false, 0, reg);
        byte(static_cast<std::uint8_t>(0xB8 + (reg & 7)));
        u32(imm);
    }
    /// mov r64, imm64
    void mov64_imm(int reg, std::uint64_t imm) {
        rex(true, 0, reg);
        byte(static_cast<std::uint8_t>(0xB8 + (reg & 7)));
        u64(imm);
    }
    /// mov dst32, src32
    void mov32(int dst, int src) { op_rr(false, 0x89, src, dst); }
    /// mov dst64, src64
    void mov64(int dst, int src) { op_rr(true, 0x89, src, dst); }
    /// lea r64, [m]
    void lea(int reg, Mem m) { op_rm(true, {0x8D}, reg, m); }

    // ---- arithmetic ----
    /// op dword [m], imm32 (imm8 form when it fits)
    void alu_mem_imm(Alu op, Mem m, std::int32_t imm) {
        if (imm >= -128 && imm <= 127) {
            op_rm(false, {0x83}, op, m);
            byte(static_cast<std::uint8_t>(imm));
        } else {
            op_rm(false, {0x81}, op, m);
            u32(static_cast<std::uint32_t>(imm));
        }
    }
    /// op dword [m], imm32 (always the imm32 form)
    void alu_mem_imm32(Alu op, Mem m, std::uint32_t imm) {
        op_rm(false, {0x81}, op, m);
        u32(imm);
    }
    /// op r32, imm32 (imm8 form when it fits)
    void alu_imm(Alu op, int reg, std::int32_t imm) {
        if (imm >= -128 && imm <= 127) {
            op_rr(false, 0x83, op, reg);
            byte(static_cast<std::uint8_t>(imm));
        } else {
            op_rr(false, 0x81, op, reg);
            u32(static_cast<std::uint32_t>(imm));
        }
    }
    /// op dst32, src32
    void alu(Alu op, int dst, int src) {
        op_rr(false, static_cast<std::uint8_t>(op * 8 + 1), src, dst);
    }
    /// op r32, [m]
    void alu_load(Alu op, int reg, Mem m) {
        op_rm(false, {static_cast<std::uint8_t>(op * 8 + 3)}, reg, m);
    }
    /// op [m], r32
    void alu_store(Alu op, Mem m, int reg) {
        op_rm(false, {static_cast<std::uint8_t>(op * 8 + 1)}, reg, m);
    }
    /// test dword [m], imm32
    void test_mem_imm(Mem m, std::uint32_t imm) {
        op_rm(false, {0xF7}, 0, m);
        u32(imm);
    }
    /// test r32, r32
    void test(int a, int b) { op_rr(false, 0x85, b, a); }
    /// bt r32, imm8
    void bt_imm(int reg, std::uint8_t bit) {
        rex(false, 0, reg);
        bytes({0x0F, 0xBA, static_cast<std::uint8_t>(0xE0 | (reg & 7)), bit});
    }
    /// bt dword [base + disp], r32 (the bit's number in `bit` must lie below 32 here)
    void bt_mem(Mem m, int bit) { op_rm(false, {0x0F, 0xA3}, bit, m); }
    /// shr r32, imm8
    void shr_imm(int reg, std::uint8_t count) {
        op_rr(false, 0xC1, 5, reg);
        byte(count);
    }
    /// shl r32, imm8
    void shl_imm(int reg, std::uint8_t count) {
        op_rr(false, 0xC1, 4, reg);
        byte(count);
    }
    /// sar r32, imm8
    void sar_imm(int reg, std::uint8_t count) {
        op_rr(false, 0xC1, 7, reg);
        byte(count);
    }
    /// test r64, r64
    void test64(int a, int b) { op_rr(true, 0x85, b, a); }
    /// mov dword [base + index * 4], imm32
    void store32_imm_indexed4(int base, int index, std::uint32_t imm) {
        sib_prefix(0, base, index);
        bytes({0xC7, 0x04, static_cast<std::uint8_t>(0x80 | ((index & 7) << 3) | (base & 7))});
        u32(imm);
    }
    /// mov dword [base + index * 4], r32
    void store32_indexed4(int base, int index, int reg) {
        sib_prefix(reg, base, index);
        bytes({0x89, static_cast<std::uint8_t>(0x04 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(0x80 | ((index & 7) << 3) | (base & 7))});
    }
    /// setcc on the low byte of `reg`, then movzx reg32 of it: `reg` = 1 when `cc` holds, else 0.
    void set_if(Cond cc, int reg) {
        if (reg >= 4) byte(static_cast<std::uint8_t>(0x40 | (reg >> 3)));
        bytes({0x0F, static_cast<std::uint8_t>(0x90 | cc),
               static_cast<std::uint8_t>(0xC0 | (reg & 7))});
        if (reg >= 4) byte(static_cast<std::uint8_t>(0x40 | ((reg >> 3) << 2) | (reg >> 3)));
        bytes({0x0F, 0xB6, static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (reg & 7))});
    }
    /// not r32
    void not32(int reg) { op_rr(false, 0xF7, 2, reg); }
    /// neg r32
    void neg32(int reg) { op_rr(false, 0xF7, 3, reg); }
    /// neg r64
    void neg64(int reg) { op_rr(true, 0xF7, 3, reg); }
    /// lea r64, [base + index * 4]
    void lea_indexed4(int reg, int base, int index) {
        byte(static_cast<std::uint8_t>(0x48 | ((reg >> 3) << 2) | ((index >> 3) << 1) |
                                       (base >> 3)));
        bytes({0x8D, static_cast<std::uint8_t>(0x04 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(0x80 | ((index & 7) << 3) | (base & 7))});
    }
    /// movsx r32, word [m]
    void load16s(int reg, Mem m) { op_rm(false, {0x0F, 0xBF}, reg, m); }
    /// movzx r32, word [m]
    void load16(int reg, Mem m) { op_rm(false, {0x0F, 0xB7}, reg, m); }
    /// mov word [m], r16
    void store16(Mem m, int reg) {
        byte(0x66);
        op_rm(false, {0x89}, reg, m);
    }
    /// movsx r32, r8 (registers 0-3 only)
    void movsx8(int dst, int src) {
        rex(false, dst, src);
        bytes({0x0F, 0xBE, static_cast<std::uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7))});
    }
    /// movsx r32, r16
    void movsx16(int dst, int src) {
        rex(false, dst, src);
        bytes({0x0F, 0xBF, static_cast<std::uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7))});
    }
    /// movsx r32, byte [m]
    void load8s(int reg, Mem m) { op_rm(false, {0x0F, 0xBE}, reg, m); }
    /// movsxd r64, dword [m]
    void load32s(int reg, Mem m) { op_rm(true, {0x63}, reg, m); }
    /// op dst64, src64
    void alu64(Alu op, int dst, int src) {
        op_rr(true, static_cast<std::uint8_t>(op * 8 + 1), src, dst);
    }
    /// op r64, imm32 (sign-extended; imm8 form when it fits)
    void alu64_imm(Alu op, int reg, std::int32_t imm) {
        if (imm >= -128 && imm <= 127) {
            op_rr(true, 0x83, op, reg);
            byte(static_cast<std::uint8_t>(imm));
        } else {
            op_rr(true, 0x81, op, reg);
            u32(static_cast<std::uint32_t>(imm));
        }
    }
    /// shl, shr or sar (4, 5, 7) of r32 or r64 by cl
    void shift_cl(int kind, int reg, bool wide) { op_rr(wide, 0xD3, kind, reg); }
    /// sar r64, imm8
    void sar64_imm(int reg, std::uint8_t count) {
        op_rr(true, 0xC1, 7, reg);
        byte(count);
    }
    /// bsr dst, src (32 or 64 bits)
    void bsr(int dst, int src, bool wide) {
        rex(wide, dst, src);
        bytes({0x0F, 0xBD, static_cast<std::uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7))});
    }
    /// imul dst64, src64
    void imul64(int dst, int src) {
        rex(true, dst, src);
        bytes({0x0F, 0xAF, static_cast<std::uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7))});
    }
    /// btc r64, imm8
    void btc64_imm(int reg, std::uint8_t bit) {
        rex(true, 0, reg);
        bytes({0x0F, 0xBA, static_cast<std::uint8_t>(0xF8 | (reg & 7)), bit});
    }
    /// movsxd r64, r32
    void movsxd(int dst, int src) { op_rr(true, 0x63, dst, src); }
    /// imul dst32, src32
    void imul32(int dst, int src) {
        rex(false, dst, src);
        bytes({0x0F, 0xAF, static_cast<std::uint8_t>(0xC0 | ((dst & 7) << 3) | (src & 7))});
    }
    /// shr r64, imm8
    void shr64_imm(int reg, std::uint8_t count) {
        op_rr(true, 0xC1, 5, reg);
        byte(count);
    }
    /// op dst16, src16
    void alu16(Alu op, int dst, int src) {
        byte(0x66);
        op_rr(false, static_cast<std::uint8_t>(op * 8 + 1), src, dst);
    }
    /// op r16, imm8 (sign-extended)
    void alu16_imm8(Alu op, int reg, std::int8_t imm) {
        byte(0x66);
        op_rr(false, 0x83, op, reg);
        byte(static_cast<std::uint8_t>(imm));
    }
    /// not r16, neg r16 (neither changes the other 16 bits)
    void not16(int reg) {
        byte(0x66);
        op_rr(false, 0xF7, 2, reg);
    }
    void neg16(int reg) {
        byte(0x66);
        op_rr(false, 0xF7, 3, reg);
    }
    /// test r16, r16
    void test16(int a, int b) {
        byte(0x66);
        op_rr(false, 0x85, b, a);
    }
    /// lahf: AH = SF ZF 0 AF 0 PF 1 CF
    void lahf() { byte(0x9F); }
    /// cmc: CF inverted
    void cmc() { byte(0xF5); }
    /// movzx r32, ah (`reg` 0-7 other than rsp, rbp, rsi, rdi: no REX prefix may be used)
    void movzx_ah(int reg) {
        bytes({0x0F, 0xB6, static_cast<std::uint8_t>(0xC4 | ((reg & 7) << 3))});
    }
    /// movzx r32, byte [base + index + disp32]
    void load8_indexed(int reg, int base, int index, std::int32_t disp) {
        sib_prefix(reg, base, index);
        bytes({0x0F, 0xB6, static_cast<std::uint8_t>(0x84 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(((index & 7) << 3) | (base & 7))});
        u32(static_cast<std::uint32_t>(disp));
    }
    /// movzx r32, word [base + index * 2 + disp32]
    void load16_indexed2(int reg, int base, int index, std::int32_t disp) {
        sib_prefix(reg, base, index);
        bytes({0x0F, 0xB7, static_cast<std::uint8_t>(0x84 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(0x40 | ((index & 7) << 3) | (base & 7))});
        u32(static_cast<std::uint32_t>(disp));
    }

    // ---- flow ----
    /// jcc rel32 with a zero displacement; returns the displacement's position.
    std::uint8_t* jcc(Cond cc) {
        bytes({0x0F, static_cast<std::uint8_t>(0x80 | cc)});
        std::uint8_t* at = p_;
        u32(0);
        return at;
    }
    /// jcc rel8 with a zero displacement, for a jump over at most 127 bytes; returns the
    /// displacement's position (land8 sets it).
    std::uint8_t* jcc8(Cond cc) {
        bytes({static_cast<std::uint8_t>(0x70 | cc), 0});
        return p_ - 1;
    }
    /// jmp rel8, as jcc8.
    std::uint8_t* jmp8() {
        bytes({0xEB, 0});
        return p_ - 1;
    }
    /// Points the rel8 displacement at `at` here.
    void land8(std::uint8_t* at) const {
        const std::ptrdiff_t rel = p_ - (at + 1);
        assert(rel >= 0 && rel <= 127);
        *at = static_cast<std::uint8_t>(rel);
    }
    /// jmp rel32 with a zero displacement; returns the displacement's position.
    std::uint8_t* jmp() {
        byte(0xE9);
        std::uint8_t* at = p_;
        u32(0);
        return at;
    }
    /// call r64
    void call(int reg) {
        rex(false, 0, reg);
        bytes({0xFF, static_cast<std::uint8_t>(0xD0 | (reg & 7))});
    }
    /// jmp qword [base + index * 8]
    void jmp_table(int base, int index) {
        rex(false, index, base);
        bytes({0xFF, 0x24, static_cast<std::uint8_t>(0xC0 | ((index & 7) << 3) | (base & 7))});
    }
    /// mov r32, dword [base + index * 4]
    void load32_indexed4(int reg, int base, int index) {
        sib_prefix(reg, base, index);
        bytes({0x8B, static_cast<std::uint8_t>(0x04 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(0x80 | ((index & 7) << 3) | (base & 7))});
    }
    /// mov r32, dword [base + index * 4 + disp32]
    void load32_indexed4(int reg, int base, int index, std::int32_t disp) {
        sib_prefix(reg, base, index);
        bytes({0x8B, static_cast<std::uint8_t>(0x84 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(0x80 | ((index & 7) << 3) | (base & 7))});
        u32(static_cast<std::uint32_t>(disp));
    }
    /// mov r64, qword [base + index * 8]
    void load64_indexed8(int reg, int base, int index) {
        byte(static_cast<std::uint8_t>(0x48 | ((reg >> 3) << 2) | ((index >> 3) << 1) |
                                       (base >> 3)));
        bytes({0x8B, static_cast<std::uint8_t>(0x04 | ((reg & 7) << 3)),
               static_cast<std::uint8_t>(0xC0 | ((index & 7) << 3) | (base & 7))});
    }

    /// Points the rel32 displacement at `at` to `target`.
    static void patch(std::uint8_t* at, const std::uint8_t* target) {
        const std::int32_t rel = static_cast<std::int32_t>(target - (at + 4));
        std::memcpy(at, &rel, 4);
    }
    /// Points the displacement at `at` here.
    void land(std::uint8_t* at) const { patch(at, p_); }

private:
    void sib_prefix(int reg, int base, int index) {
        if (reg >= 8 || base >= 8 || index >= 8) {
            byte(static_cast<std::uint8_t>(0x40 | ((reg >> 3) << 2) | ((index >> 3) << 1) |
                                           (base >> 3)));
        }
    }
    void rex(bool wide, int reg, int rm) {
        const std::uint8_t r =
            static_cast<std::uint8_t>(0x40 | (wide ? 8 : 0) | ((reg >> 3) << 2) | (rm >> 3));
        if (r != 0x40) byte(r);
    }
    void op_rm(bool wide, std::initializer_list<std::uint8_t> opcode, int reg, Mem m) {
        rex(wide, reg, m.base);
        for (std::uint8_t b : opcode) byte(b);
        byte(static_cast<std::uint8_t>(0x80 | ((reg & 7) << 3) | (m.base & 7)));
        if ((m.base & 7) == rsp) byte(0x24);
        u32(static_cast<std::uint32_t>(m.disp));
    }
    void op_rr(bool wide, std::uint8_t opcode, int reg, int rm) {
        rex(wide, reg, rm);
        byte(opcode);
        byte(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    std::uint8_t* p_;
};

}  // namespace x86
