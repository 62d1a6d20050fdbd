/*
 * Builds a test game as assembly text, assembles it and reports where its variables ended up.
 * synthetic_game_set asks synthetic_game for the main program and, with sound,
 * synthetic_sound_program for the second one, then sizes the ROM to fit. synthetic_game fills the
 * markers of kSource, appends the routines and tables of the chosen options and reads the
 * variables' addresses from the finished program's labels, so they follow any shift of the code.
 * In the running program the main loop and the video interrupt work together only through RAM
 * words such as `frames`, `drawn` and `elapsed`.
 */
#include "tests/kit/romset/synthetic_game.h"

#include "tests/kit/adsp/adsp_assembler.h"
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
k_sound:    .word 0x9A0000
frames:     .word 0
switches:   .word 0
buttons:    .word 0
dip:        .word 0
loops:      .word 0

start:  LDI @k_stack, SP
        LDI $CONTROL, R0
        LDI @k_control, AR0
        STI R0, *AR0            ; sound board $SOUND_STATE
        LDI @k_crtc, AR0
        LDI $IRQ_VALUE, R0
        STI R0, *AR0            ; interrupt at scanline value + 1
        LDI 1, IE               ; video interrupt only
        OR 0x2000, ST           ; GIE
$DRAW_START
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
$DRAW_CALL
$MOTOR
$PATCH_SITES
$WAIT        BR main

video_irq:
        PUSH ST
        PUSH R0
        PUSH AR2
        LDI @frames, R0
        ADDI 1, R0
        STI R0, @frames
$COUNT$COMMAND$FLIP
        ANDN 1, IF              ; acknowledge
        POP AR2
        POP R0
        POP ST
        RETI

spurious:
        RETI
)";

// The scene option: the start writes the setup blocks, the main loop draws the commands once
// per frame (when the frame count moved on).
constexpr const char* kSceneStart = R"(
        CALL scene_setup
)";

// scene_frame starts at 0 like `frames`, so the first drawing waits for the first interrupt. The
// test is for a change, not a count: if three interrupts pass during one drawing, a single drawing
// follows.
constexpr const char* kSceneLoop = R"(
        LDI @frames, R0
        CMPI @scene_frame, R0
        BEQ scene_done
        STI R0, @scene_frame
        CALL scene_draw
scene_done:
)";

// Both routines walk the tables of scene_tables. A setup block is a destination, a word count and
// the words, and a count of 0 ends the table, so a block without words would end it early.
// scene_draw tests R5 after drawing, so it needs at least one command. All sixteen words of a
// command go to the same queue address, and the read of the trigger draws them.
constexpr const char* kSceneCode = R"(
k_blocks:    .word scene_blocks
k_commands:  .word scene_commands
k_queue:     .word 0x600000
k_trigger:   .word 0x980083
scene_frame: .word 0

scene_setup:
        LDI @k_blocks, AR0
setup_block:
        LDI *AR0++, AR1         ; destination
        LDI *AR0++, R4          ; words
        CMPI 0, R4
        BEQ setup_end
setup_word:
        LDI *AR0++, R0
        STI R0, *AR1++
        SUBI 1, R4
        BNE setup_word
        BR setup_block
setup_end:
        RETS

scene_draw:
        LDI @k_commands, AR0
        LDI *AR0++, R5          ; commands
draw_command:
        LDI @k_page, AR1
        LDI *AR1, R1
        AND 1, R1               ; keep the displayed page
        LDI *AR0++, R0          ; the drawn page, bit 2
        OR R1, R0
        STI R0, *AR1
        LDI @k_queue, AR1
        LDI 16, R4
draw_word:
        LDI *AR0++, R0
        STI R0, *AR1
        SUBI 1, R4
        BNE draw_word
        LDI @k_trigger, AR1
        LDI *AR1, R0            ; draws the command
        SUBI 1, R5
        BNE draw_command
        RETS
)";

// Bit 0 of the page control selects the displayed page. The handler has pushed R0 and AR2, so this
// may change them under the main loop; any other register used here would have to be saved as
// well.
constexpr const char* kFlip = R"(        LDI @k_page, AR2
        LDI *AR2, R0
        XOR 1, R0
        STI R0, *AR2            ; show the other page)";

// The moving scene: the interrupt shows a complete picture at every `every`-th call.
constexpr const char* kMovingFlip = R"(        LDI @tick, R0
        ADDI 1, R0
        STI R0, @tick
        CMPI @every, R0
        BNE flip_done
        LDI 0, R0
        STI R0, @tick
        LDI @drawn, R0
        CMPI 0, R0
        BEQ flip_done           ; the picture is not complete
        LDI 0, R0
        STI R0, @drawn
        LDI @k_page, AR2
        LDI *AR2, R0
        XOR 5, R0
        STI R0, *AR2            ; show the drawn page, draw into the other
flip_done:)";

// The main loop's half of a handshake: it sets `drawn` after the whole picture is sent, and the
// interrupt clears it when it shows the picture. While `drawn` is 1 nothing is drawn, so a
// finished picture is not overwritten before it is seen.
constexpr const char* kMovingLoop = R"(
        LDI @drawn, R0
        CMPI 0, R0
        BNE moving_done         ; the picture waits for its interrupt
        CALL moving_draw
        LDI 1, R0
        STI R0, @drawn
moving_done:
)";

// Bit 0 is the displayed page and bit 2 the drawn one. With page 0 displayed this writes 4, with
// page 1 displayed it writes 1; the interrupt's XOR 5 turns one value into the other. It uses only
// AR1, R0 and R1, because moving_draw keeps its command pointer in AR0 and its count in R5 across
// it.
constexpr const char* kMovingPage = R"(
        LDI @k_page, AR1
        LDI *AR1, R1
        AND 1, R1               ; the displayed page
        LDI R1, R0
        XOR 1, R0
        LSH 2, R0
        OR R1, R0               ; draw into the hidden page
        STI R0, *AR1
)";

// The routine's code; "$MOVING_PAGE" stands for kMovingPage.
constexpr const char* kMovingCode = R"(
k_mqueue:    .word 0x600000
k_mtrigger:  .word 0x980083
k_pictures:  .word picture_table
tick:        .word 0
drawn:       .word 0
picture:     .word 0
mpointer:    .word 0
k_mobject:   .word 0x8123

moving_draw:
        LDI @k_pictures, AR0
        ADDI @picture, AR0
        LDI *AR0, AR0           ; the picture's commands
        LDI *AR0++, R5          ; how many
moving_command:
$MOVING_PAGE
        LDI @k_mqueue, AR1
        LDI 16, R4
moving_word:
        LDI *AR0++, R0
        STI R0, *AR1
        SUBI 1, R4
        BNE moving_word
        STI AR0, @mpointer
        LDI @k_mobject, AR0     ; the scene's object, so every square keeps its id
        LDI @k_mtrigger, AR1
        LDI *AR1, R0            ; draws the command
        LDI @mpointer, AR0
        SUBI 1, R5
        BNE moving_command
        LDI @picture, R0
        ADDI 1, R0
        CMPI @pictures, R0
        BNE moving_keep
        LDI 0, R0
moving_keep:
        STI R0, @picture
        RETS
)";

}  // namespace

// Each picture holds the squares in the same order, and square j carries j as its texture word.
// With a step of 8, picture 5 is shifted by 40 pixels, a whole grid column, so a square then
// covers the place its right neighbour had in picture 0; the texture word still tells the two
// apart.
MovingScene moving_squares(int every, std::uint32_t irq_value, int step) {
    MovingScene scene;
    scene.every = every;
    scene.irq_value = irq_value;
    for (int p = 0; p < 24; ++p) {
        std::vector<PolygonCommand> picture;
        for (int j = 0; j < 64; ++j) {
            PolygonCommand c;
            c.words[PolygonCommand::kFlags] = 0x100;
            c.words[PolygonCommand::kPalette] = 0x40;
            c.words[PolygonCommand::kTexture] = static_cast<std::uint16_t>(j);
            // Column j % 8, row j / 8. For step 8, p = 2 and j = 10 (column 2, row 1) this gives x
            // = 20 + 80 + 16 = 116 and y = 60.
            const int x = 20 + (j % 8) * 40 + step * p, y = 20 + (j / 8) * 40;
            // The corners go round the outline, so consecutive corners share an edge.
            c.set_corner(0, x, y);
            c.set_corner(1, x + 20, y);
            c.set_corner(2, x + 20, y + 20);
            c.set_corner(3, x, y + 20);
            picture.push_back(c);
        }
        scene.pictures.push_back(picture);
    }
    return scene;
}

namespace {

// The code contains its own labels and variables, so it may be placed once in a program, either at
// the end or before `start`.
std::string moving_code() {
    std::string code = std::string(kMovingCode).substr(1);
    // 13 is the length of the marker with its newline; the page code brings its own line ends.
    code.replace(code.find("$MOVING_PAGE\n"), 13, std::string(kMovingPage).substr(1));
    return code;
}

// The layout moving_draw reads: `every` and `pictures`, a table of picture addresses, then for
// each picture its command count and sixteen words a command. The two words read by direct address
// come first, so long picture data cannot push them out of page 0. Each picture needs at least one
// command, since the routine tests its count after drawing.
std::string moving_tables(const MovingScene& scene) {
    std::string out;
    // The longest line is 16 characters, 8 hex digits, a newline and the terminator: 26 of the 32
    // bytes.
    auto word = [&out](std::uint32_t w) {
        char line[32];
        std::snprintf(line, sizeof line, "        .word 0x%X\n", w);
        out += line;
    };
    out += "every:\n";
    word(static_cast<std::uint32_t>(scene.every));
    out += "pictures:\n";
    word(static_cast<std::uint32_t>(scene.pictures.size()));
    out += "picture_table:\n";
    // One address per picture lets moving_draw index by picture number even when the pictures
    // differ in length.
    for (std::size_t p = 0; p < scene.pictures.size(); ++p)
        out += "        .word picture_" + std::to_string(p) + "\n";
    for (std::size_t p = 0; p < scene.pictures.size(); ++p) {
        out += "picture_" + std::to_string(p) + ":\n";
        word(static_cast<std::uint32_t>(scene.pictures[p].size()));
        for (const PolygonCommand& c : scene.pictures[p])
            for (std::uint16_t w : c.words) word(w);
    }
    return out;
}

// Writes the two tables that scene_setup and scene_draw step through with AR0; the order of the
// words here must match the order of their loads.
std::string scene_tables(const SyntheticScene& scene) {
    std::string out = "scene_blocks:\n";
    auto word = [&out](std::uint32_t w) {
        char line[32];
        std::snprintf(line, sizeof line, "        .word 0x%X\n", w);
        out += line;
    };
    for (const SyntheticScene::Block& b : scene.setup) {
        word(b.address);
        word(static_cast<std::uint32_t>(b.words.size()));
        for (std::uint32_t w : b.words) word(w);
    }
    // scene_setup loads a destination before it looks at the count, so the end mark takes two
    // words.
    word(0);
    word(0);
    out += "scene_commands:\n";
    word(static_cast<std::uint32_t>(scene.commands.size()));
    for (const PolygonCommand& c : scene.commands) {
        // The page sits in bit 2 of the page control: page 1 becomes 4, and scene_draw ORs in the
        // displayed page's bit before writing it.
        word(static_cast<std::uint32_t>(c.page) << 2);
        for (std::uint16_t w : c.words) word(w);
    }
    return out;
}

// The draw_inputs option: the palette at start, and a bar per coin press in the main loop.
constexpr const char* kDrawStart = R"(
        LDI @k_palette, AR0
        LDI 0x0C63, R0
        STI R0, *AR0            ; background
        LDI 0x7C00, R0
        STI R0, *+AR0(1)        ; bar 1 red
        LDI 0x03E0, R0
        STI R0, *+AR0(2)        ; bar 2 green
        LDI 0x7FFF, R0
        STI R0, *+AR0(3)        ; bar 3 white
        LDI 0x001F, R0
        STI R0, *+AR0(4)        ; bar 4 blue
)";

// The call comes after the inputs are stored, so `draw` sees the switches of this same pass. It
// saves no registers; the main loop reloads what it needs.
constexpr const char* kDrawCall = R"(
        CALL draw
)";

// A coin counts when bit 0 of the switches is 0 now and was 1 on the last pass; coin_prev is
// updated before either test, so a held coin draws one bar. Rows are 512 words apart. The first
// coin makes n = 1, so the bar starts at 0x90C800 + 64 = 0x90C840, and each pixel is written again
// 0x40000 higher for page 1. Bars up to n = 7 (columns 448 to 479) fit in a row.
constexpr const char* kDraw = R"(
k_palette:  .word 0x9E0000
k_bar:      .word 0x90C800      ; page 0, row 100
k_page1:    .word 0x40000
coin_prev:  .word 1
coins:      .word 0

draw:   LDI @switches, R0
        AND 1, R0
        LDI @coin_prev, R1
        STI R0, @coin_prev
        CMPI 0, R0
        BNE draw_end            ; coin not pressed
        CMPI 0, R1
        BEQ draw_end            ; held since the last pass
draw_bar:
        LDI @coins, R2
        ADDI 1, R2
        STI R2, @coins
        LDI R2, R3
        LSH 6, R3
        LDI @k_bar, AR0
        ADDI R3, AR0            ; column 64n
        LDI 200, R5             ; rows (a count in R5: AR writes set no flags)
row:    LDI AR0, AR1
        LDI 32, R4
pixel:  STI R2, *AR1
        LDI AR1, AR3
        ADDI @k_page1, AR3
        STI R2, *AR3
        ADDI 1, AR1
        SUBI 1, R4
        BNE pixel
        ADDI 512, AR0
        SUBI 1, R5
        BNE row
draw_end:
        RETS
)";
// The motor option: the main loop sends the low byte of `motor` to the wheel board's motor
// register (its address 4 latched first, then the byte with the write strobe).
constexpr const char* kMotorSend = R"(
        LDI @k_wheel, AR1
        LDI 0x804, R0
        STI R0, *AR1            ; register 4: the motor
        LDI @motor, R0
        AND 0xFF, R0
        OR 0x200, R0
        STI R0, *AR1            ; the byte
)";
// `motor` is a word of the program image itself, so it holds 0 after loading, and a test changes
// it at the address returned in the layout.
constexpr const char* kMotorData = R"(
k_wheel:    .word 0x995000
motor:      .word 0
)";

// The sound program: an IRQ2 handler takes the commands, and serial port 1 plays a square wave
// of 32 samples (16 high, 16 low) from a 512-word buffer at 31250 Hz, in chunks of 256 samples.
constexpr const char* kSoundSource = R"(
        .org 0x0000
        jump start
        .org 0x0004             # IRQ2: a command
        ax1 = dm(0x3400)
        rti
        .org 0x0010             # serial port 1 transmit: the buffer wrapped
        rti
        .org 0x0018             # timer
        rti
start:  i0 = 0x200
        m1 = 1
        l0 = 0
        ax0 = 0x2000
        ay0 = 0xE000
        cntr = 16
        do period until ce
        cntr = 16
        do high until ce
high:   dm(i0, m1) = ax0
        cntr = 16
        do low until ce
low:    dm(i0, m1) = ay0
period: nop
        i0 = 0x200
        l0 = 512
        ax0 = 0x0082            # transmit autobuffer through I0 and M1
        dm(0x3FEF) = ax0
        ax0 = 0x0800            # serial port 1 on
        dm(0x3FFF) = ax0
        icntl = 0x02            # line 1 takes the wrap pulse
        imask = 0x24            # IRQ2 and transmit
        tx1 = ax0               # the output starts
wait:   jump wait
)";

// The patch sites: the detail-level choice (a distance of 5000 against 8000 and 15000, the
// conditional loads LDIGT *+AR0(n), AR1 of vector words 1 and 2) and the frame governor's rate.
constexpr const char* kPatchSites = R"(
        LDI 0, AR1
        LDI 0, AR0
        LDI 5000, R2
        CMPI 8000, R2
        .word 0x54C90001        ; LDIGT *+AR0(1), AR1
        NOP
        NOP
        CMPI 15000, R2
        .word 0x54C90002        ; LDIGT *+AR0(2), AR1
        STI AR1, @lod
        LDI 1, R0
        STI R0, @governed
)";
constexpr const char* kPatchData = R"(
gov_wait:
        LDI @governed, R0
        CMPI @governed, R0
        .word 0x6A07FFFD        ; BLTD gov_wait
        NOP
        NOP
        NOP
lod:      .word 0
governed: .word 0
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
// Runs in the interrupt, with R0 already saved. The main loop leaves its wait once `elapsed` is at
// least `rate` and then sets it back to 0.
constexpr const char* kCount = R"(
        LDI @elapsed, R0
        ADDI 1, R0
        STI R0, @elapsed
)";

// The search goes on behind the inserted text, so a replacement that contains the marker is not
// expanded again and the loop ends. `from` must not be empty, as an empty string is found at every
// position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
}

}  // namespace

// `words` is assigned only after the assembly succeeds; on failure it keeps its old content and
// `error` is handed to the assembler for its message.
bool synthetic_sound_program(std::vector<std::uint32_t>* words, std::string* error) {
    AdspProgram program;
    if (!adsp_assemble(kSoundSource, &program, error)) return false;
    *words = program.image;
    return true;
}

// On failure `words` and `layout` stay as they were. On success the layout fields of options that
// are off are not written, so they keep what the caller had in them.
bool synthetic_game(std::vector<std::uint32_t>* words, SyntheticGameLayout* layout,
                    std::string* error, const SyntheticGameOptions& options) {
    std::string source = kSource;
    // With sound, both games' reset bits (bit 1, bit 11) release the sound board.
    replace_all(source, "$CONTROL", options.sound ? "2050" : "0");
    // This text lands in an assembler comment and changes no word of the program.
    replace_all(source, "$SOUND_STATE", options.sound ? "released" : "held in reset");
    // kWait ends its loop with its own BR main, so control does not run on into the scheduler code
    // and variables behind it, nor to the template's BR main, which then follows them.
    replace_all(source, "$WAIT", options.wait_patterns ? kWait : "");
    replace_all(source, "$COUNT", options.wait_patterns ? kCount : "");
    replace_all(source, "$COMMAND",
                options.sound ? "        LDI @k_sound, AR2\n        STI R0, *AR2            ; a "
                                "sound command a frame\n"
                              : "");
    // A scene without pictures counts as none: the ordinary flip and interrupt line stay, and
    // moving_draw is not left with an empty picture table.
    const bool moving = options.moving && !options.moving->pictures.empty();
    // The moving flip counts interrupts in `tick`. With every = 2 it looks at `drawn` on
    // interrupts 2, 4, 6 and so on; a picture finished just after interrupt 2 is shown at 4, not
    // at 3.
    replace_all(source, "$FLIP", moving ? kMovingFlip : kFlip);
    replace_all(source, "$IRQ_VALUE",
                std::to_string(moving ? options.moving->irq_value : kSyntheticIrqValue));
    // The marker goes together with its newline, so an option that is off leaves no empty line;
    // substr(1) drops the line break with which each raw string opens.
    replace_all(source, "$DRAW_START\n",
                options.draw_inputs ? std::string(kDrawStart).substr(1) : "");
    replace_all(source, "$DRAW_CALL\n",
                options.draw_inputs ? std::string(kDrawCall).substr(1) : "");
    // Appended blocks lie behind the handlers' final RETI, so control does not fall into them and
    // data words there are not run as code.
    if (options.draw_inputs) source += kDraw;
    replace_all(source, "$MOTOR\n", options.motor ? std::string(kMotorSend).substr(1) : "");
    if (options.motor) source += kMotorData;
    replace_all(source, "$PATCH_SITES\n",
                options.patch_sites ? std::string(kPatchSites).substr(1) : "");
    if (options.patch_sites) source += kPatchData;
    // Without commands the setup blocks are left out too. A command count of 0 must not reach
    // scene_draw, whose loop would draw before testing it.
    if (options.scene && !options.scene->commands.empty()) {
        // In front of the label, so the setup runs once at the start and BR main does not repeat
        // it.
        source.insert(source.find("main:"), std::string(kSceneStart).substr(1));
        // find returns the first BR main. With the wait patterns that is the one inside kWait, so
        // the scene is drawn after the wait is over.
        source.insert(source.find("        BR main\n"), std::string(kSceneLoop).substr(1));
        source += kSceneCode;
        source += scene_tables(*options.scene);
    }
    if (moving) {
        // With moving_routine the page is chosen here and again inside the routine. `drawn` is 0
        // until the drawing ends, so no flip can come between and both write the same value.
        std::string loop = std::string(kMovingLoop).substr(1);
        // As the games do: the picture's page is chosen before the routine is entered.
        if (options.moving_routine)
            loop.insert(loop.find("        CALL moving_draw"), std::string(kMovingPage).substr(1));
        source.insert(source.find("        BR main\n"), loop);
        if (!options.moving_routine) source += moving_code();
        source += moving_tables(*options.moving);
    }
    TmsProgram program;
    if (moving && options.moving_routine) {
        // Before the start, padded so that the routine's entry lands on the symbol.
        constexpr std::uint32_t kRoutineSymbol = 0x64;
        // The reset vector names `start`, so the padding and the routine placed in front of it are
        // skipped when the program boots.
        const std::size_t at = source.find("start:");
        std::string placed = source;
        placed.insert(at, moving_code());
        // A trial assembly without padding, only to learn where the entry falls. The tables are
        // already in the source, because the routine refers to their labels.
        if (!assemble_tms(placed, 0, &program, error)) return false;
        const std::uint32_t entry = program.labels.at("MOVING_DRAW");
        // Padding can only move the entry up, so an entry beyond the symbol cannot be corrected.
        if (entry > kRoutineSymbol) {
            *error = "the moving routine lies above its symbol";
            return false;
        }
        // Each line adds one word. The template puts 18 words before `start` and the routine 8
        // before its entry, so the entry is at 26 and 74 words of padding bring it to 0x64, which
        // is 100.
        std::string pad;
        for (std::uint32_t i = entry; i < kRoutineSymbol; ++i) pad += "        .word 0\n";
        source.insert(at, pad + moving_code());
    }
    if (!assemble_tms(source, 0, &program, error)) return false;
    // Checked on the final program, since the padding was worked out from the trial one.
    if (moving && options.moving_routine && program.labels.at("MOVING_DRAW") != 0x64) {
        *error = "the moving routine missed its symbol";
        return false;
    }
    *words = program.words;
    // The source writes the labels in lower case, but the assembler's table is asked for them in
    // upper case.
    layout->frames = program.labels.at("FRAMES");
    layout->switches = program.labels.at("SWITCHES");
    layout->buttons = program.labels.at("BUTTONS");
    layout->dip = program.labels.at("DIP");
    layout->loops = program.labels.at("LOOPS");
    // These labels exist only when the option's code was appended, so they are looked up under the
    // same condition.
    if (options.draw_inputs) {
        layout->coins = program.labels.at("COINS");
        layout->draw_bar = program.labels.at("DRAW_BAR");
    }
    if (options.motor) layout->motor = program.labels.at("MOTOR");
    if (options.patch_sites) {
        layout->lod = program.labels.at("LOD");
        layout->governed = program.labels.at("GOVERNED");
    }
    return true;
}

// A failed assembly is only reported on stderr: the set is returned all the same, and when the
// main program failed, `layout` is left unfilled.
RomSetLayout synthetic_game_set(const std::string& version, SyntheticGameLayout* layout,
                                const SyntheticGameOptions& options) {
    RomSetLayout set;
    set.version = version;
    std::string error;
    if (!synthetic_game(&set.program, layout, &error, options))
        std::fprintf(stderr, "kit: synthetic game: %s\n", error.c_str());
    if (options.sound && !synthetic_sound_program(&set.sound_program, &error))
        std::fprintf(stderr, "kit: synthetic sound program: %s\n", error.c_str());
    // Lane ROMs hold a power of two bytes, at least the default.
    while (set.program_rom_bytes < set.program.size()) set.program_rom_bytes *= 2;
    return set;
}

}  // namespace kit
