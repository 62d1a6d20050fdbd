#pragma once
// The definition of the specialised table's handlers, for the adsp_handlers_*.cpp files only:
// each instantiates the handlers of a few opcodes with ADSP_INSTANTIATE_OPCODES, so the table's
// thousand handlers compile in parallel and no translation unit holds them all.

#include "sound/adsp_interpreter_private.h"
#include "sound/adsp_ops.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace adsp_handlers {

// The word with the bits its handler was chosen by made known to the compiler: 23-13, or the
// opcode in 23-16 for a family that shares one handler per opcode. The compiler then folds the
// unit, function and register group selection away.
template <std::uint32_t K>
ADSP_INLINE std::uint32_t known_word(std::uint32_t op) {
    return adsp_specialised(K >> 3) ? ((op & 0x1FFF) | (K << 13)) : ((op & 0xFFFF) | (K << 13));
}

// The family of the word, with its fields `f`.
template <std::uint32_t K>
ADSP_INLINE void run_family(AdspCore* c, std::uint32_t op, const AdspFields& f) {
    constexpr int opcode = int(K >> 3);
    const std::uint32_t w = known_word<K>(op);
#define ADSP_OPCODE_IF(first, last, family)                \
    if constexpr (opcode >= (first) && opcode <= (last)) { \
        family(c, w, f);                                   \
        return;                                            \
    }
    ADSP_OPCODE_MAP(ADSP_OPCODE_IF)
#undef ADSP_OPCODE_IF
}
template <std::uint32_t K>
ADSP_INLINE void run_family(AdspCore* c, std::uint32_t op) {
    run_family<K>(c, op, adsp_fields(known_word<K>(op)));
}

template <std::uint32_t K>
[[gnu::noinline]] void run_family_out_of_line(AdspCore* c, std::uint32_t op) {
    run_family<K>(c, op);
}

// The families with a common case: a register move within the computation registers, or
// memory accesses that all reach mapped pages. Inlined after its test the family has no call left
// on that path, so its handler needs no saved registers; every other word runs the same family
// out of line. The remaining families always run inline.
constexpr bool has_common_case(int opcode) {
    return opcode == 0x0D || adsp_has_paged_form(std::uint32_t(opcode));
}
template <int opcode>
ADSP_INLINE bool common_case(AdspCore* c, std::uint32_t w, const AdspFields& f) {
    if constexpr (!has_common_case(opcode)) {
        return true;
    } else if constexpr (opcode == 0x0D) {
        return (w & 0xF00) == 0;
    } else {
        return adsp_accesses_paged<std::uint32_t(opcode)>(c, w, f);
    }
}

}  // namespace adsp_handlers

template <std::uint32_t K>
void AdspHandlerOf<K, true>::run(AdspCore* c, std::uint32_t op) {
    using namespace adsp_handlers;
    const std::uint32_t w = known_word<K>(op);
    const AdspFields f = adsp_fields(w);
    if (!common_case<int(K >> 3)>(c, w, f)) {
        run_family_out_of_line<K>(c, op);
        return;
    }
    run_family<K>(c, op, f);
}

namespace adsp_handlers {

// The word `w` outside the common case. A move into or out of the address registers stays in
// the core and goes on to the next entry; everything else here is a memory access that the bus
// hands to a callback, which may read the cycle count, so the run ends with it. Out of line, so
// that the common case calls nothing but this, as its last step, and keeps its values in
// registers that need no saving.
template <std::uint32_t K>
[[gnu::noinline]] void run_uncommon(AdspCore* c, const AdspRunEntry* entry) {
    // The entry's own word: the bits a form handler fixes are the word's.
    const std::uint32_t w = entry->word;
    if constexpr ((K >> 3) != 0x0D) {
        adsp_run_leave(c, entry);
        run_family_out_of_line<K>(c, w);
    } else {
        run_family_out_of_line<K>(c, w);
        adsp_run_next(c, entry);
    }
}

// A run handler's body for the word `w` with the bits its handler was chosen by already set, and
// the fields its entry holds.
// A handler for the plain mode runs only in a run of the entries made for it, which the
// interpreter loop takes only while MSTAT holds none of the mode bits; told so, the compiler
// drops their tests.
template <std::uint32_t K, bool PlainMode>
ADSP_INLINE void run_entry(AdspCore* c, const AdspRunEntry* entry, std::uint32_t w) {
    if constexpr (PlainMode)
        if (c->m_mstat & kAdspRunModeBits) __builtin_unreachable();
    const AdspFields& f = entry->fields;
    if (!common_case<int(K >> 3)>(c, known_word<K>(w), f)) {
        run_uncommon<K>(c, entry);
        return;
    }
    run_family<K>(c, w, f);
    adsp_run_next(c, entry);
}

}  // namespace adsp_handlers

template <std::uint32_t K, bool PlainMode>
void AdspRunHandlerOf<K, PlainMode, true>::run(AdspCore* c, const AdspRunEntry* entry) {
    adsp_handlers::run_entry<K, PlainMode>(c, entry, entry->word);
}

template <std::uint32_t K, std::uint32_t Form>
void AdspRunFormOf<K, Form>::run(AdspCore* c, const AdspRunEntry* entry) {
    constexpr AdspRunForm f = adsp_run_form(K, Form);
    const std::uint32_t w = (entry->word & ~f.mask) | f.bits;
    // adsp_run_handler_for picks this form only for such a word; told so, the compiler drops the
    // destination's sign extension.
    if constexpr (f.plain_destination)
        if (adsp_reg0_extends(adsp_handlers::known_word<K>(w) >> 4)) __builtin_unreachable();
    adsp_handlers::run_entry<K, (Form & kAdspRunPlainMode) != 0>(c, entry, w);
}

namespace adsp_handlers {

// A table of N form handlers twice, for any MSTAT and for the plain mode: entry I being
// Form<I % N, mode>::handler(), the mode 0 or kAdspRunPlainMode.
constexpr std::uint32_t form_table_mode(std::size_t i, std::size_t n) {
    return i < n ? 0 : kAdspRunPlainMode;
}
template <template <std::size_t, std::uint32_t> class Form, std::size_t N, std::size_t... I>
constexpr std::array<AdspRunHandler, sizeof...(I)> form_table_of(std::index_sequence<I...>) {
    return {{Form<I % N, form_table_mode(I, N)>::handler()...}};
}
template <template <std::size_t, std::uint32_t> class Form, std::size_t N>
constexpr std::array<AdspRunHandler, 2 * N> form_table() {
    return form_table_of<Form, N>(std::make_index_sequence<2 * N>());
}

// The form handlers of the ALU and MAC with a memory read into a plain register, of the family
// at `Opcode` (0x50 pm, 0x60 dm through DAG1, 0x70 dm through DAG2): bits 18-13 of the word.
template <std::uint32_t Opcode>
struct ComputeReadForms {
    template <std::size_t I, std::uint32_t Mode>
    struct Of {
        static constexpr AdspRunHandler handler() {
            return &AdspRunFormOf<Opcode * 8 + std::uint32_t(I), 1 | Mode>::run;
        }
    };
};

}  // namespace adsp_handlers

// Explicit instantiations of the handlers of opcode `o` (the eight table indices it owns; the
// indices another one serves have nothing to instantiate), and of sixteen opcodes from `o`.
// clang-format off
#define ADSP_INSTANTIATE_OPCODE(o)                \
    template struct AdspHandlerOf<(o) * 8 + 0>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 0>; \
    template struct AdspRunHandlerOf<(o) * 8 + 0, true>; \
    template struct AdspHandlerOf<(o) * 8 + 1>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 1>; \
    template struct AdspRunHandlerOf<(o) * 8 + 1, true>; \
    template struct AdspHandlerOf<(o) * 8 + 2>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 2>; \
    template struct AdspRunHandlerOf<(o) * 8 + 2, true>; \
    template struct AdspHandlerOf<(o) * 8 + 3>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 3>; \
    template struct AdspRunHandlerOf<(o) * 8 + 3, true>; \
    template struct AdspHandlerOf<(o) * 8 + 4>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 4>; \
    template struct AdspRunHandlerOf<(o) * 8 + 4, true>; \
    template struct AdspHandlerOf<(o) * 8 + 5>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 5>; \
    template struct AdspRunHandlerOf<(o) * 8 + 5, true>; \
    template struct AdspHandlerOf<(o) * 8 + 6>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 6>; \
    template struct AdspRunHandlerOf<(o) * 8 + 6, true>; \
    template struct AdspHandlerOf<(o) * 8 + 7>;  \
    template struct AdspRunHandlerOf<(o) * 8 + 7>; \
    template struct AdspRunHandlerOf<(o) * 8 + 7, true>;
#define ADSP_INSTANTIATE_OPCODES_4(o)                                   \
    ADSP_INSTANTIATE_OPCODE(o) ADSP_INSTANTIATE_OPCODE((o) + 1)         \
    ADSP_INSTANTIATE_OPCODE((o) + 2) ADSP_INSTANTIATE_OPCODE((o) + 3)
#define ADSP_INSTANTIATE_OPCODES_8(o)                                   \
    ADSP_INSTANTIATE_OPCODES_4(o) ADSP_INSTANTIATE_OPCODES_4((o) + 4)
#define ADSP_INSTANTIATE_OPCODES_16(o)                                  \
    ADSP_INSTANTIATE_OPCODES_8(o) ADSP_INSTANTIATE_OPCODES_8((o) + 8)
// clang-format on
