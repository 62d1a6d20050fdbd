/*
 * Supplies small TMS programs as assembler text and assembles them at a chosen origin.
 * native_routine checks the kind, source_of builds the text with the caller's list and record
 * addresses spliced in, and assemble_tms turns it into words. The kinds accepted by
 * kit_has_native_routine must match the cases in source_of.
 */
#include "tests/kit/tms/native_routines.h"

#include <cstdio>

namespace kit {

namespace {

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string source_of(int kind, const NativeRoutineWords& w) {
    switch (kind) {
        case 1:  // INITMAT: the identity at AR0, returning through BK
            // The three instructions after BUD still run before the jump, so the last store and
            // both restores belong there.
            return R"(
        POP BK
        PUSH R0
        PUSHF R0
        LDF 1.0, R0
        STF R0, *AR0
        STF R0, *+AR0(4)
        STF R0, *+AR0(8)
        LDF 0.0, R0
        STF R0, *+AR0(1)
        STF R0, *+AR0(2)
        STF R0, *+AR0(3)
        STF R0, *+AR0(5)
        STF R0, *+AR0(6)
        BUD BK
        STF R0, *+AR0(7)
        POPF R0
        POP R0
)";
        case 2:  // CPYMAT: nine words from R2 to AR2, reads one ahead of the writes
            // RPTS 7 runs the parallel pair eight times; with the load before it and the store
            // after it, nine words move.
            return R"(
        PUSH AR0
        PUSH R0
        PUSHF R0
        LDI R2, AR0
        LDI *AR0++, R0
        RPTS 7
        LDI *AR0++, R0 || STI R0, *AR2++
        STI R0, *AR2
        POPF R0
        POP R0
        POP AR0
        RETS
)";
        case 5:  // process: new
            // Moves the head of the free list to the front of the active list through word 0, the
            // link. Bit 0 of ST comes back set when the free list was empty, clear when R0 holds
            // the record.
            return "        LDI @" + hex(w.free_list) + R"(, R0
        BEQ empty
        LDI R0, AR0
        LDI *AR0, R0
        STI R0, @)" +
                   hex(w.free_list) + R"(
        LDI @)" + hex(w.active) +
                   R"(, R0
        STI R0, *AR0
        STI AR0, @)" +
                   hex(w.active) + R"(
        LDI 0, R0
        STI R0, *+AR0(4)
        STI AR2, *+AR0(1)
        STI AR2, *+AR0(5)
        STI R2, *+AR0(3)
        STI R0, *+AR0(14)
        STI R0, *+AR0(15)
        STI R0, *+AR0(16)
        STI R0, *+AR0(17)
        STI R0, *+AR0(6)
        STI R0, *+AR0(7)
        STI R0, *+AR0(8)
        STI R0, *+AR0(9)
        LDF 0.0, R0
        STF R0, *+AR0(10)
        STF R0, *+AR0(11)
        STF R0, *+AR0(12)
        STF R0, *+AR0(13)
        LDI AR0, R0
        ANDN 1, ST
        RETS
empty:  OR 1, ST
        RETS
)";
        case 6:
        case 7:  // the sleeps: R2 and AR2 into the current record, on at the address popped
            // Kind 6 puts AR2 in word 2 of the record, kind 7 in word 1. The load and both stores
            // fill the three delay slots of BUD.
            return R"(
        POP R0
        BUD R0
        LDI @)" + hex(w.current) +
                   R"(, AR0
        STI R2, *+AR0(4)
        STI AR2, *+AR0()" +
                   (kind == 6 ? "2" : "1") + R"()
)";
        default:
            return "";
    }
}

}  // namespace

bool kit_has_native_routine(int kind) {
    return kind == 1 || kind == 2 || kind == 5 || kind == 6 || kind == 7;
}

bool native_routine(int kind, std::uint32_t origin, const NativeRoutineWords& words,
                    TmsProgram* out, std::string* error) {
    if (!kit_has_native_routine(kind)) {
        if (error) *error = "the kit has no routine of kind " + std::to_string(kind);
        return false;
    }
    return assemble_tms(source_of(kind, words), origin, out, error);
}

}  // namespace kit
