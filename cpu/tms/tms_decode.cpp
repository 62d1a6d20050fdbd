// The decoder's tables, op_table and op_names, made of the constant table of
// tms_decode_table.h, and the chooser of the handlers the interpreter's decoded pages run.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_decode_table.h"
#include "cpu/tms/tms_ops.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

void tms::illegal(TmsCore*, std::uint32_t) {}

constinit const std::array<TmsHandler, 2048> op_table = tms_decode::kTables.handlers;
constinit const std::array<const char*, 2048> op_names = tms_decode::kTables.names;

namespace {

using namespace tms;

/// The handlers of one slot made for the destination's class: [0] for kQuietDest, [1 + n] for
/// Rn (kFlagDest, or a handler made for Rn itself): the op table's handler with the tests of the
/// destination folded away.
struct DestVariants {
    std::uint16_t slot;
    std::array<TmsHandler, 9> by_dest;
};

// A row with a handler made for each of R0-R7, and one with the R0-R7 class's handler for all.
// clang-format off
#define EXACT(f, ...)                                                                          \
    {&f<__VA_ARGS__, kQuietDest>, &f<__VA_ARGS__, exact(0)>, &f<__VA_ARGS__, exact(1)>,        \
     &f<__VA_ARGS__, exact(2)>, &f<__VA_ARGS__, exact(3)>, &f<__VA_ARGS__, exact(4)>,          \
     &f<__VA_ARGS__, exact(5)>, &f<__VA_ARGS__, exact(6)>, &f<__VA_ARGS__, exact(7)>}
#define CLASS(f, ...)                                                                          \
    {&f<__VA_ARGS__, kQuietDest>, &f<__VA_ARGS__, kFlagDest>, &f<__VA_ARGS__, kFlagDest>,      \
     &f<__VA_ARGS__, kFlagDest>, &f<__VA_ARGS__, kFlagDest>, &f<__VA_ARGS__, kFlagDest>,       \
     &f<__VA_ARGS__, kFlagDest>, &f<__VA_ARGS__, kFlagDest>, &f<__VA_ARGS__, kFlagDest>}
#define DV4(op, stem)                                  \
    {(op) * 4 + 0, EXACT(stem##_op, kReg)}, \
    {(op) * 4 + 1, CLASS(stem##_op, kDir)}, \
    {(op) * 4 + 2, CLASS(stem##_op, kInd)}, \
    {(op) * 4 + 3, EXACT(stem##_op, kImm)}
#define DT4(op, stem)                                  \
    {0x100 + (op) * 4 + 0, EXACT(stem##_op, 0)}, \
    {0x100 + (op) * 4 + 1, CLASS(stem##_op, 1)}, \
    {0x100 + (op) * 4 + 2, CLASS(stem##_op, 2)}, \
    {0x100 + (op) * 4 + 3, CLASS(stem##_op, 3)}
#define DF2(op, stem)                                  \
    {(op) * 4 + 0, EXACT(stem##_op, kReg)}, \
    {(op) * 4 + 3, EXACT(stem##_op, kImm)}
#define DF3(op, stem) {0x100 + (op) * 4 + 0, EXACT(stem##_op, 0)}
#define DC4(code)                                                 \
    {0x280 + (code) * 4 + 0, CLASS(ldi_cond, code, kReg)}, \
    {0x280 + (code) * 4 + 1, CLASS(ldi_cond, code, kDir)}, \
    {0x280 + (code) * 4 + 2, CLASS(ldi_cond, code, kInd)}, \
    {0x280 + (code) * 4 + 3, CLASS(ldi_cond, code, kImm)}

/// The instructions whose handlers test or read their destination register: the integer two-
/// and three-operand instructions that write it, the compares, the shifts, FIX and the
/// conditional integer loads;
/// the register and immediate forms (register-register for three operands) have handlers made
/// for each of R0-R7. Float add, subtract and multiply and FLOAT have them too, for their
/// register and immediate forms (register-register for three operands): their handlers for a
/// destination field of another class are the op table's rules.
constexpr DestVariants kDestVariants[] = {
    DV4(0x01, absi), DV4(0x02, addc), DV4(0x04, addi), DV4(0x05, and), DV4(0x06, andn),
    DV4(0x07, ash), DV4(0x09, cmpi), DV4(0x0A, fix), DV4(0x10, ldi), DV4(0x13, lsh), DV4(0x15, mpyi),
    DV4(0x16, negb), DV4(0x18, negi), DV4(0x1B, not), DV4(0x20, or), DV4(0x2D, subb),
    DV4(0x2E, subc), DV4(0x30, subi), DV4(0x31, subrb), DV4(0x33, subri), DV4(0x34, tstb), DV4(0x35, xor),

    DT4(0, addc3), DT4(2, addi3), DT4(3, and3), DT4(4, andn3), DT4(5, ash3), DT4(8, lsh3),
    DT4(10, mpyi3), DT4(11, or3), DT4(12, subb3), DT4(14, subi3), DT4(16, xor3),

    DC4(0), DC4(1), DC4(2), DC4(3), DC4(4), DC4(5), DC4(6), DC4(7), DC4(8), DC4(9), DC4(10),
    DC4(12), DC4(13), DC4(14), DC4(15), DC4(16), DC4(17), DC4(18), DC4(19), DC4(20),

    DF2(0x03, addf), DF2(0x14, mpyf), DF2(0x2F, subf), DF3(1, addf3), DF3(9, mpyf3), DF3(13, subf3),
    DF2(0x0B, float),
};
// clang-format on

#undef EXACT
#undef CLASS
#undef DV4
#undef DT4
#undef DF2
#undef DF3
#undef DC4

/// The index + 1 in `rows` of each of the first N slots' row (0: none).
template <typename Index, std::size_t N, typename Row, std::size_t R>
consteval std::array<Index, N> build_rows(const Row (&rows)[R]) {
    std::array<Index, N> t{};
    for (std::size_t i = 0; i < R; ++i) t[rows[i].slot] = static_cast<Index>(i + 1);
    return t;
}

/// The index in kDestVariants + 1 of each slot's row (0: none).
constinit const std::array<std::uint16_t, 2048> kVariantRow =
    build_rows<std::uint16_t, 2048>(kDestVariants);

/// The modes of the two-operand indirect forms with handlers made for each, by their index in
/// the handler lists: the ones usual_disp_address runs inline.
constexpr unsigned kIndirectModes[3] = {0x18, 0x04, 0x00};

/// The index in kIndirectModes of mode field `mode`, or -1.
constexpr int indirect_mode_index(std::uint32_t mode) {
    return mode == 0x18 ? 0 : mode == 0x04 ? 1 : mode == 0x00 ? 2 : -1;
}

/// The handlers of one indirect two-operand slot made for each of kIndirectModes: by mode, the
/// destination classes as in DestVariants ([0] for kQuietDest, [1 + n] for Rn). In a store's
/// row the destination field is the source: [1 + n] for Rn, [0] for every other register.
struct ModeVariants {
    std::uint16_t slot;
    bool any_dest;
    std::array<std::array<TmsHandler, 9>, 3> by_mode;
};

// clang-format off
#define MODE_CLASS(f, m)                                                                       \
    {&f<kInd, kQuietDest, m>, &f<kInd, kFlagDest, m>, &f<kInd, kFlagDest, m>,                  \
     &f<kInd, kFlagDest, m>, &f<kInd, kFlagDest, m>, &f<kInd, kFlagDest, m>,                   \
     &f<kInd, kFlagDest, m>, &f<kInd, kFlagDest, m>, &f<kInd, kFlagDest, m>}
#define MODE_EXACT(f, m)                                                                       \
    {&f<kInd, kQuietDest, m>, &f<kInd, exact(0), m>, &f<kInd, exact(1), m>,                    \
     &f<kInd, exact(2), m>, &f<kInd, exact(3), m>, &f<kInd, exact(4), m>,                      \
     &f<kInd, exact(5), m>, &f<kInd, exact(6), m>, &f<kInd, exact(7), m>}
#define MODE_SOURCE(f, m)                                                                      \
    {&f<kInd, m>, &f<kInd, m, exact(0)>, &f<kInd, m, exact(1)>, &f<kInd, m, exact(2)>,         \
     &f<kInd, m, exact(3)>, &f<kInd, m, exact(4)>, &f<kInd, m, exact(5)>,                      \
     &f<kInd, m, exact(6)>, &f<kInd, m, exact(7)>}
#define DM(op, stem)                                                                           \
    {(op) * 4 + 2, false,                                                                      \
     {{MODE_CLASS(stem##_op, kIndirectModes[0]), MODE_CLASS(stem##_op, kIndirectModes[1]),     \
       MODE_CLASS(stem##_op, kIndirectModes[2])}}}
#define DMX(op, stem)                                                                          \
    {(op) * 4 + 2, false,                                                                      \
     {{MODE_EXACT(stem##_op, kIndirectModes[0]), MODE_EXACT(stem##_op, kIndirectModes[1]),     \
       MODE_EXACT(stem##_op, kIndirectModes[2])}}}
#define SM(slot, f)                                                                            \
    {slot, true,                                                                               \
     {{MODE_SOURCE(f, kIndirectModes[0]), MODE_SOURCE(f, kIndirectModes[1]),                   \
       MODE_SOURCE(f, kIndirectModes[2])}}}

/// The indirect forms of the two-operand integer instructions of kDestVariants that form their
/// operand by with_indirect_source (all but ASH, FIX and LSH), and the stores. The loads have
/// handlers made for each of R0-R7, the stores for each of R0-R7 as their source.
constexpr ModeVariants kModeVariants[] = {
    DM(0x01, absi), DM(0x02, addc), DM(0x04, addi), DM(0x05, and), DM(0x06, andn),
    DM(0x09, cmpi), DMX(0x10, ldi), DM(0x15, mpyi),
    DM(0x16, negb), DM(0x18, negi), DM(0x1B, not), DM(0x20, or), DM(0x2D, subb),
    DM(0x2E, subc), DM(0x30, subi), DM(0x31, subrb), DM(0x33, subri), DM(0x34, tstb), DM(0x35, xor),
    SM(0x0A2, stf_op), SM(0x0AA, sti_op),
};
// clang-format on

#undef MODE_CLASS
#undef MODE_EXACT
#undef MODE_SOURCE
#undef DM
#undef DMX
#undef SM

/// The index in kModeVariants + 1 of each of the first 256 slots' row (0: none).
constinit const std::array<std::uint8_t, 256> kModeRow =
    build_rows<std::uint8_t, 256>(kModeVariants);

/// The usual modes of the two-operand parallel forms, by their index in the handler lists.
constexpr std::uint32_t kUsualModes[3] = {0x18, 0x04, 0x05};

/// The index in kUsualModes of mode field `mode`, or -1.
constexpr int usual_mode_index(std::uint32_t mode) {
    return mode == 0x18 ? 0 : mode == 0x04 ? 1 : mode == 0x05 ? 2 : -1;
}

using ModeHandlers = std::array<TmsHandler, 9>;

template <ParOp Op, std::size_t... I>
consteval ModeHandlers op_store_modes(std::index_sequence<I...>) {
    return {&op_store_in_modes<Op, kUsualModes[I / 3], kUsualModes[I % 3]>...};
}

template <std::size_t... Op>
consteval std::array<ModeHandlers, sizeof...(Op)> all_op_store_modes(std::index_sequence<Op...>) {
    return {op_store_modes<static_cast<ParOp>(Op)>(std::make_index_sequence<9>())...};
}

/// The operation-with-store handlers by operation (ParOp, which is the form's index less 4)
/// and the usual modes of A and B.
constinit const std::array<ModeHandlers, 20> kOpStoreModes =
    all_op_store_modes(std::make_index_sequence<20>());

}  // namespace

TmsHandler choose_handler(std::uint32_t word) {
    const std::uint32_t slot = word >> 21;
    if (slot >= 0x640 && slot < 0x780) {
        const int a = usual_mode_index((word >> 11) & 0x1F);
        const int b = usual_mode_index((word >> 3) & 0x1F);
        if (a >= 0 && b >= 0) return kOpStoreModes[(slot - 0x640) >> 4][a * 3 + b];
        return op_table[slot];
    }
    const std::uint32_t d = (word >> 16) & 0x1F;
    const Dest k = dest_class(d);
    if (slot < 0x100 && kModeRow[slot] != 0) {
        const ModeVariants& row = kModeVariants[kModeRow[slot] - 1];
        const int m = indirect_mode_index((word >> 11) & 0x1F);
        if (m >= 0 && (row.any_dest || k != kAnyDest))
            return row.by_mode[m][k == kFlagDest ? 1 + d : 0];
        return op_table[slot];
    }
    if (k != kAnyDest && kVariantRow[slot] != 0) {
        return kDestVariants[kVariantRow[slot] - 1].by_dest[k == kQuietDest ? 0 : 1 + d];
    }
    return op_table[slot];
}
