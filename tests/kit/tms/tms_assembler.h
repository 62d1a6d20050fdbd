#pragma once
// A small assembler for main-CPU test programs. It encodes by the decoder's own slot names
// (op_names), so every program it accepts decodes back to the handlers it names.
//
// Syntax, one statement per line, case-insensitive; ';' starts a comment:
//   label:                       defines a label (may precede a statement on the same line)
//   .word v[, v...]              data words; v is a number or label[+-number]
//   two-operand  MNEM src, dst   src: Rn/ARn/DP/IR0/IR1/BK/SP/ST/IE/IF/IOF/RS/RE/RC,
//                                @addr (direct), an indirect operand, or an immediate.
//                                Float instructions take a float literal ("1.5") as a short
//                                float immediate; an integer there is the raw 16-bit field.
//   fixed forms  IDLE, LOPOWER, MAXSPEED, NOP [ind], IACK @a|ind, POP[F] r, PUSH[F] r,
//                ROL[C]/ROR[C] r, RPTS src, STF/STI r, @a|ind, SIGI, SWI, LDFI/LDII src, r,
//                STFI/STII r, dst
//   conditional  LDF<cond>/LDI<cond> src, dst
//   three-op     MNEM3 src1, src2[, dst]   (dst = src1 op src2; CMPI3/CMPF3/TSTB3 have no dst)
//   flow         BR/BRD/CALL/RPTB addr; B<cond>[D] Rn|addr; DB<cond>[D] ARn, Rn|addr;
//                CALL<cond> Rn|addr; TRAP<cond> n (vector word 0x20 + n); RETI<cond>; RETS<cond>
//                (an empty condition is U)
//   parallel     LDF A, X || LDF B, D      LDI A, X || LDI B, D
//                STF Y, A || STF D, B      STI Y, A || STI D, B
//                OP3 B, X, D || STF|STI Y, A     (unary: OP B, D || ST. Y, A)
//                MPYF3 a, b, d1 || ADDF3|SUBF3 c, d, d2   (and MPYI3 with ADDI3|SUBI3; the
//                placement of the two indirect operands selects the form)
// Indirect operands: *+ARn(d) *-ARn(d) *++ARn(d) *--ARn(d) *ARn++(d) *ARn--(d) *ARn++(d)%
// *ARn--(d)% with d a number (default 1), IR0 or IR1; *ARn; *ARn++(IR0)B (bit-reversed).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kit {

struct TmsProgram {
    std::uint32_t origin = 0;
    std::vector<std::uint32_t> words;
    std::map<std::string, std::uint32_t> labels;  ///< upper-case names to addresses
};

/// Assembles `source` to run at word address `origin`. On failure returns false with a
/// message naming the line.
bool assemble_tms(const std::string& source, std::uint32_t origin, TmsProgram* out,
                  std::string* error);

/// The 16-bit short float field of `x` (truncated, as the float conversion does).
std::uint32_t tms_short_float(double x);

}  // namespace kit
