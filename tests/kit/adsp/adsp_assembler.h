#pragma once
// A small assembler for the sound CPU, for tests and benchmarks: one statement a line, labels,
// `.org`, `.word` and `.equ`, encoded from tables of operand names and instruction forms.
//
// Syntax (case does not matter; `#` or `//` start a comment; a trailing `;` is allowed):
//   label:                          .org 0x100      .word 0x0A000F     .equ name, 0x3800
//   [if COND] ar = ax0 + ay0        alu into AR/AF: pass y, y + 1, x + y + c, x + y, not y, -y,
//                                   x - y + c - 1, x - y, y - 1, y - x, y - x + c - 1, not x,
//                                   x and y, x or y, x xor y, abs x   (y may be 0)
//   [if COND] mr = mr + mx0 * my0 (ss)   mac into MR/MF: x * y (rnd|ss|su|us|uu),
//                                   mr + x * y (...), mr - x * y (...)
//   [if COND] sr = [sr or] lshift si (hi|lo)     also ashift, norm; se = exp si (hi|hix|lo);
//                                   sb = expadj si; sr = lshift si by -3 (hi)   (immediate)
//   compute, ax0 = dm(i0, m1)       compute with one transfer: reg = reg, dm(i,m), pm(i,m) reads
//                                   and writes; compute, ax0 = dm(i0,m0), ay0 = pm(i4,m4)
//   reg = reg   reg = 1234   reg = dm(0x3800)   dm(0x3800) = reg   dm(i0, m0) = 1234
//   [if COND] jump|call label   [if COND] jump|call (i4)   [if COND] rts|rti
//   if [not] flag_in jump|call label    do label until ce|forever    do label while COND
//   idle   nop   modify(i0, m1)   sat mr   divs ay1, ax0   divq ax0
//   ena|dis sec_reg|bit_rev|av_latch|ar_sat|m_mode|timer|g_mode [, ...]
//   pop pc|loop|cntr|sts, push sts [, ...]      [if COND] set|reset|toggle fo|fl0|fl1|fl2 [, ...]
// Conditions: eq ne gt le lt ge av "not av" ac "not ac" neg pos mv "not mv" "not ce" (the counter
// test, code 14; "ce" alone only ends a loop, "do ... until ce") forever (or true, code 15).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kit {

struct AdspProgram {
    /// Program memory from address 0 to the last word placed; unplaced words are 0.
    std::vector<std::uint32_t> image;
    std::map<std::string, std::uint32_t> labels;
};

/// Assembles `source`; on failure `error` names the line and the problem.
bool adsp_assemble(const std::string& source, AdspProgram* out, std::string* error);

/// Assembles one statement (without labels or names); false with `error` on failure.
bool adsp_assemble_line(const std::string& statement, std::uint32_t* word, std::string* error);

}  // namespace kit
