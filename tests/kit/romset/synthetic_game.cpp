#include "tests/kit/romset/synthetic_game.h"

#include "tests/kit/tms/tms_assembler.h"

#include <cstdio>
#include <string>

namespace kit {

namespace {

// Direct addresses reach page 0 (DP stays 0), so the constants and variables live there.
constexpr const char* kSource = R"(
        .word start             ; reset vector
        .word video_irq         ; INT0: video
        .word spurious          ; INT1
        .word spurious          ; INT2: link
        .word spurious          ; INT3: ADC

k_stack:    .word 0x809F00
k_crtc:     .word 0x980020
k_page:     .word 0x980040
k_buttons:  .word 0x991030
k_switches: .word 0x991060
k_dip:      .word 0x992000
k_control:  .word 0x994000
frames:     .word 0
switches:   .word 0
buttons:    .word 0
dip:        .word 0
loops:      .word 0

start:  LDI @k_stack, SP
        LDI 0, R0
        LDI @k_control, AR0
        STI R0, *AR0            ; sound board held in reset
        LDI @k_crtc, AR0
        LDI 99, R0
        STI R0, *AR0            ; interrupt at scanline 100
        LDI 1, IE               ; video interrupt only
        OR 0x2000, ST           ; GIE
main:   LDI @k_switches, AR1
        LDI *AR1, R0
        STI R0, @switches
        LDI @k_buttons, AR1
        LDI *AR1, R0
        STI R0, @buttons
        LDI @k_dip, AR1
        LDI *AR1, R0
        STI R0, @dip
        LDI @loops, R0
        ADDI 1, R0
        STI R0, @loops
@WAIT@        BR main

video_irq:
        PUSH ST
        PUSH R0
        PUSH AR2
        LDI @frames, R0
        ADDI 1, R0
        STI R0, @frames
@COUNT@        LDI @k_page, AR2
        LDI *AR2, R0
        XOR 1, R0
        STI R0, *AR2            ; show the other page
        ANDN 1, IF              ; acknowledge
        POP AR2
        POP R0
        POP ST
        RETI

spurious:
        RETI
)";

// The wait patterns: the main loop waits until `elapsed` reaches `rate`; the scheduler's wait
// (after the loop, never run) names the frame-ready word.
constexpr const char* kWait = R"(
wait:   LDI @elapsed, R0
        CMPI @rate, R0
        BLT wait
        LDI 0, R0
        STI R0, @elapsed
        BR main
sched:  LDI 1, R0
        STI R0, @ready
        SUBI R6, R6
        LDI @k_stack, AR0
        LDI *AR0, AR1
        RETS
elapsed: .word 0                ; frames since the main loop's last pass
rate:    .word 1                ; frames the main loop waits for
ready:   .word 0
)";
constexpr const char* kCount = R"(
        LDI @elapsed, R0
        ADDI 1, R0
        STI R0, @elapsed
)";

std::string replaced(std::string text, const std::string& mark, const std::string& with) {
    text.replace(text.find(mark), mark.size(), with);
    return text;
}

}  // namespace

bool synthetic_game(std::vector<std::uint32_t>* words, SyntheticGameLayout* layout,
                    std::string* error, const SyntheticGameOptions& options) {
    std::string source = replaced(kSource, "@WAIT@", options.wait_patterns ? kWait : "");
    source = replaced(source, "@COUNT@", options.wait_patterns ? kCount : "");
    TmsProgram program;
    if (!assemble_tms(source, 0, &program, error)) return false;
    *words = program.words;
    layout->frames = program.labels.at("FRAMES");
    layout->switches = program.labels.at("SWITCHES");
    layout->buttons = program.labels.at("BUTTONS");
    layout->dip = program.labels.at("DIP");
    layout->loops = program.labels.at("LOOPS");
    return true;
}

RomSetLayout synthetic_game_set(const std::string& version, SyntheticGameLayout* layout,
                                const SyntheticGameOptions& options) {
    RomSetLayout set;
    set.version = version;
    std::string error;
    if (!synthetic_game(&set.program, layout, &error, options))
        std::fprintf(stderr, "kit: synthetic game: %s\n", error.c_str());
    return set;
}

}  // namespace kit
