/*
 * Maps the 2048 possible values of an instruction word's top eleven bits to a handler and a
 * printable name, entirely during compilation. Macros expand instruction families into rows of
 * kEntries, build_tables spreads those rows over two parallel arrays, and kTables holds the
 * result. Slots that no row claims get the illegal handler, so a lookup by slot finds a handler
 * there too. The macros exist only while kEntries is being written and are undefined at the end,
 * which keeps their short names out of including code.
 */
#pragma once
// The decoder's handler table as a constant: one list of {first slot, count, step, handler,
// name} from which the handlers and names by word >> 21 are built at compile time, with a check
// that no slot is filled twice. The core's op_table and op_names are made of it
// (tms_decode.cpp); module code that knows an instruction word at compile time takes the word's
// handler from it as a constant, so the call is direct and can be inlined.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_ops.h"

#include <array>
#include <cstdint>

namespace tms_decode {

using namespace tms;

// One row covers the slots first + k * step for k from 0 to count - 1, all sharing one handler and
// one name. Rows may stand in any order, because overlapping rows are rejected instead of the
// later one winning.
struct Entry {
    std::uint16_t first;
    std::uint16_t count;
    // Distance between covered slots. A step of 2 lets two instructions interleave: dbc_reg takes
    // 0x360, 0x362 up to 0x36E, while dbcd_reg takes 0x361, 0x363 up to 0x36F.
    std::uint16_t step;
    TmsHandler handler;
    const char* name;
};

// Used for rows that name an instruction but have no handler of their own. Such a slot keeps its
// name in the table and reaches report_unimplemented, unlike an unclaimed slot, which goes to
// illegal.
inline constexpr TmsHandler kUnimplemented = &TmsCore::report_unimplemented;

// clang-format off
#define F4(op, stem)                                 \
    {(op) * 4 + 0, 1, 1, stem##_reg, #stem "_reg"}, \
    {(op) * 4 + 1, 1, 1, stem##_dir, #stem "_dir"}, \
    {(op) * 4 + 2, 1, 1, stem##_ind, #stem "_ind"}, \
    {(op) * 4 + 3, 1, 1, stem##_imm, #stem "_imm"}

// Four operand forms per operation, starting at slot 0x100. T4(16, xor3) fills 0x140 to 0x143 in
// the order regreg, indreg, regind, indind; this order is part of the encoding, so the lines must
// not be swapped.
#define T4(op, stem)                                            \
    {0x100 + (op) * 4 + 0, 1, 1, stem##_regreg, #stem "_regreg"}, \
    {0x100 + (op) * 4 + 1, 1, 1, stem##_indreg, #stem "_indreg"}, \
    {0x100 + (op) * 4 + 2, 1, 1, stem##_regind, #stem "_regind"}, \
    {0x100 + (op) * 4 + 3, 1, 1, stem##_indind, #stem "_indind"}

// Float loads start at 0x200 and integer loads at 0x280, four slots per condition. The code serves
// both as slot position and as template argument, so the two cannot drift apart: code 5 (eq) gives
// 0x214 to 0x217 for ldf and 0x294 to 0x297 for ldi.
#define COND_LOADS(code, cond)                                                          \
    {0x200 + (code) * 4 + 0, 1, 1, &ldf_cond<code, kReg>, "ldf" #cond "_reg"},          \
    {0x200 + (code) * 4 + 1, 1, 1, &ldf_cond<code, kDir>, "ldf" #cond "_dir"},          \
    {0x200 + (code) * 4 + 2, 1, 1, &ldf_cond<code, kInd>, "ldf" #cond "_ind"},          \
    {0x200 + (code) * 4 + 3, 1, 1, &ldf_cond<code, kImm>, "ldf" #cond "_imm"},          \
    {0x280 + (code) * 4 + 0, 1, 1, &ldi_cond<code, kReg>, "ldi" #cond "_reg"},          \
    {0x280 + (code) * 4 + 1, 1, 1, &ldi_cond<code, kDir>, "ldi" #cond "_dir"},          \
    {0x280 + (code) * 4 + 2, 1, 1, &ldi_cond<code, kInd>, "ldi" #cond "_ind"},          \
    {0x280 + (code) * 4 + 3, 1, 1, &ldi_cond<code, kImm>, "ldi" #cond "_imm"}

// The form number 0 to 3 sits above three slot bits that do not affect the choice of handler,
// hence eight slots per form. MPY4(1, mpysubf, ...) covers 0x420 to 0x43F, with form 2 at 0x430 to
// 0x437.
#define MPY4(op, stem, fn, sub)                                      \
    {0x400 + (op) * 32 + 0, 8, 1, &fn<0, sub>, #stem "_0"},         \
    {0x400 + (op) * 32 + 8, 8, 1, &fn<1, sub>, #stem "_1"},         \
    {0x400 + (op) * 32 + 16, 8, 1, &fn<2, sub>, #stem "_2"},        \
    {0x400 + (op) * 32 + 24, 8, 1, &fn<3, sub>, #stem "_3"}

// Sixteen slots share a handler, so the low four slot bits (word bits 21 to 24) play no part in
// the choice. Index 23 covers 0x770 to 0x77F.
#define PAR(index, handler, name) {0x600 + (index) * 16, 16, 1, handler, name}
// The parentheses around the handler keep the commas of its template arguments from splitting it
// into several arguments of PAR. The operation must be a valid enumerator name, so float_ and not_
// carry an underscore and the printed name is passed separately.
#define OPST(index, name, op, fstore, fsource) \
    PAR(index, (&op_store<ParOp::op, fstore, fsource>), name)

// F4 can take and, or, not, xor and float as stems although the language reserves them, since it
// only pastes or stringizes them. Instructions lacking some operand forms are listed slot by slot,
// following the same op * 4 + form layout: stf has only 0x0A1 (dir) and 0x0A2 (ind), so 0x0A0 and
// 0x0A3 become illegal.
inline constexpr Entry kEntries[] = {
    // Two-operand instructions.
    F4(0x00, absf), F4(0x01, absi), F4(0x02, addc), F4(0x03, addf), F4(0x04, addi),
    F4(0x05, and), F4(0x06, andn), F4(0x07, ash), F4(0x08, cmpf), F4(0x09, cmpi),
    F4(0x0A, fix), F4(0x0B, float),
    {0x030, 4, 1, &idle, "idle"},
    F4(0x0D, lde), F4(0x0E, ldf),
    {0x03D, 1, 1, kUnimplemented, "ldfi_dir"}, {0x03E, 1, 1, kUnimplemented, "ldfi_ind"},
    F4(0x10, ldi),
    {0x045, 1, 1, kUnimplemented, "ldii_dir"}, {0x046, 1, 1, kUnimplemented, "ldii_ind"},
    F4(0x12, ldm), F4(0x13, lsh), F4(0x14, mpyf), F4(0x15, mpyi), F4(0x16, negb),
    F4(0x17, negf), F4(0x18, negi),
    {0x064, 1, 1, &illegal, "nop_reg"}, {0x066, 1, 1, &nop_ind, "nop_ind"},
    F4(0x1A, norm), F4(0x1B, not),
    {0x071, 1, 1, &pop, "pop"}, {0x075, 1, 1, &popf, "popf"},
    {0x079, 1, 1, &push, "push"}, {0x07D, 1, 1, &pushf, "pushf"},
    F4(0x20, or),
    {0x084, 4, 1, &maxspeed, "maxspeed"},
    F4(0x22, rnd),
    {0x08F, 1, 1, &rol, "rol"}, {0x093, 1, 1, &rolc, "rolc"},
    {0x097, 1, 1, &ror, "ror"}, {0x09B, 1, 1, &rorc, "rorc"},
    F4(0x27, rpts),
    {0x0A1, 1, 1, stf_dir, "stf_dir"}, {0x0A2, 1, 1, stf_ind, "stf_ind"},
    {0x0A5, 1, 1, kUnimplemented, "stfi_dir"}, {0x0A6, 1, 1, kUnimplemented, "stfi_ind"},
    {0x0A9, 1, 1, sti_dir, "sti_dir"}, {0x0AA, 1, 1, sti_ind, "sti_ind"},
    {0x0AD, 1, 1, kUnimplemented, "stii_dir"}, {0x0AE, 1, 1, kUnimplemented, "stii_ind"},
    {0x0B0, 1, 1, kUnimplemented, "sigi"},
    F4(0x2D, subb), F4(0x2E, subc), F4(0x2F, subf), F4(0x30, subi), F4(0x31, subrb),
    F4(0x32, subrf), F4(0x33, subri), F4(0x34, tstb), F4(0x35, xor),
    {0x0D9, 1, 1, &iack_dir, "iack_dir"}, {0x0DA, 1, 1, &nop_ind, "iack_ind"},

    // Three-operand instructions.
    T4(0, addc3), T4(1, addf3), T4(2, addi3), T4(3, and3), T4(4, andn3), T4(5, ash3),
    T4(6, cmpf3), T4(7, cmpi3), T4(8, lsh3), T4(9, mpyf3), T4(10, mpyi3), T4(11, or3),
    T4(12, subb3), T4(13, subf3), T4(14, subi3), T4(15, tstb3), T4(16, xor3),

    // Conditional loads (condition 11 has none).
    COND_LOADS(0, u), COND_LOADS(1, lo), COND_LOADS(2, ls), COND_LOADS(3, hi),
    COND_LOADS(4, hs), COND_LOADS(5, eq), COND_LOADS(6, ne), COND_LOADS(7, lt),
    COND_LOADS(8, le), COND_LOADS(9, gt), COND_LOADS(10, ge), COND_LOADS(12, nv),
    COND_LOADS(13, v), COND_LOADS(14, nuf), COND_LOADS(15, uf), COND_LOADS(16, nlv),
    COND_LOADS(17, lv), COND_LOADS(18, nluf), COND_LOADS(19, luf), COND_LOADS(20, zuf),

    // Program flow.
    {0x300, 8, 1, &br_imm, "br_imm"},
    {0x308, 8, 1, &brd_imm, "brd_imm"},
    {0x310, 8, 1, &call_imm, "call_imm"},
    {0x320, 8, 1, &rptb_imm, "rptb_imm"},
    {0x330, 1, 1, kUnimplemented, "swi"},
    {0x340, 1, 1, &brc_reg, "brc_reg"},
    {0x341, 1, 1, &brcd_reg, "brcd_reg"},
    {0x350, 1, 1, &brc_imm, "brc_imm"},
    {0x351, 1, 1, &brcd_imm, "brcd_imm"},
    {0x360, 8, 2, &dbc_reg, "dbc_reg"},
    {0x361, 8, 2, &dbcd_reg, "dbcd_reg"},
    {0x370, 8, 2, &dbc_imm, "dbc_imm"},
    {0x371, 8, 2, &dbcd_imm, "dbcd_imm"},
    {0x380, 1, 1, &callc_reg, "callc_reg"},
    {0x390, 1, 1, &callc_imm, "callc_imm"},
    {0x3A0, 1, 1, &trapc, "trapc"},
    {0x3C0, 1, 1, &retic_reg, "retic_reg"},
    {0x3C4, 1, 1, &retsc_reg, "retsc_reg"},

    // Parallel multiply with add or subtract.
    MPY4(0, mpyaddf, mpyf_par, false), MPY4(1, mpysubf, mpyf_par, true),
    MPY4(2, mpyaddi, mpyi_par, false), MPY4(3, mpysubi, mpyi_par, true),

    // Parallel loads and stores.
    PAR(0, &stfstf, "stfstf"), PAR(1, &stisti, "stisti"), PAR(2, &ldfldf, "ldfldf"),
    PAR(3, &ldildi, "ldildi"),
    OPST(4, "absfstf", absf, true, true), OPST(5, "absisti", absi, false, false),
    OPST(6, "addf3stf", addf3, true, true), OPST(7, "addi3sti", addi3, false, false),
    OPST(8, "and3sti", and3, false, false), OPST(9, "ash3sti", ash3, false, false),
    // FIX reads a float and stores an integer; FLOAT reads an integer and stores a float.
    OPST(10, "fixsti", fix, false, true), OPST(11, "floatstf", float_, true, false),
    OPST(12, "ldfstf", ldf, true, true), OPST(13, "ldisti", ldi, false, false),
    OPST(14, "lsh3sti", lsh3, false, false), OPST(15, "mpyf3stf", mpyf3, true, true),
    OPST(16, "mpyi3sti", mpyi3, false, false), OPST(17, "negfstf", negf, true, true),
    OPST(18, "negisti", negi, false, false), OPST(19, "notsti", not_, false, false),
    OPST(20, "or3sti", or3, false, false), OPST(21, "subf3stf", subf3, true, true),
    OPST(22, "subi3sti", subi3, false, false), OPST(23, "xor3sti", xor3, false, false),
};
// clang-format on

struct Tables {
    std::array<TmsHandler, 2048> handlers{};
    std::array<const char*, 2048> names{};
    // Also turns false when a row reaches past slot 2047, not just on a duplicate.
    bool each_slot_once = true;
};

// Being consteval, it cannot run at run time, so a bad row stops the build.
consteval Tables build_tables() {
    Tables t;
    // Filled slots are tracked apart from the handlers: the address of an inline handler is not
    // something a constant expression may compare.
    std::array<bool, 2048> filled{};
    for (const Entry& e : kEntries) {
        for (int k = 0; k < e.count; ++k) {
            const int slot = e.first + k * e.step;
            // The range test must come first: it short-circuits the read of filled, which would
            // otherwise index out of bounds.
            if (slot >= 2048 || filled[slot]) t.each_slot_once = false;
            if (slot >= 2048) continue;
            filled[slot] = true;
            t.handlers[slot] = e.handler;
            t.names[slot] = e.name;
        }
    }
    // Runs after all rows are placed, so it touches only the gaps, such as 0x065 between nop_reg
    // and nop_ind, or 0x22C to 0x22F for condition 11. Without it those handlers would stay null.
    for (int i = 0; i < 2048; ++i) {
        if (!filled[i]) {
            t.handlers[i] = &illegal;
            t.names[i] = "illegal";
        }
    }
    return t;
}

inline constexpr Tables kTables = build_tables();
// Has to follow kTables, whose flag it reads; an out-of-range row trips it with this same message.
static_assert(kTables.each_slot_once, "an op-table slot is filled twice");

#undef F4
#undef T4
#undef COND_LOADS
#undef MPY4
#undef PAR
#undef OPST

}  // namespace tms_decode
