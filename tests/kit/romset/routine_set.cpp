// The routine set's program and its ROM set.

#include "tests/kit/romset/routine_set.h"

#include "cpu/tms/tms_float.h"
#include "tests/kit/romset/romset_writer.h"
#include "tests/kit/tms/tms_assembler.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace kit {

namespace {

// Word addresses in the program image. routine_source repeats kData as literal numbers, so the two
// must change together.
constexpr std::uint32_t kLoop = 0x4000, kData = 0x3FF0, kPolygon = 0x3FC0;

/// The program words of a set: the start vector, the main loop at 0x100 calling the routine at
/// `routine_at`, and the second game's car-hit site, without which its hook set-up stops early.
/// Fills the loop's CALL and return address.
std::vector<std::uint32_t> lay_out_program(const TmsProgram& main, const TmsProgram& routine,
                                           std::uint32_t routine_at, std::uint32_t* call,
                                           std::uint32_t* after) {
    *call = main.labels.at("MAIN");
    *after = main.labels.at("AFTER");
    // 0x20000 words, zero wherever nothing is laid. Each piece is copied to the address it was
    // assembled for, as its absolute references require.
    std::vector<std::uint32_t> words(0x20000, 0);
    // Calls below address 64 do not count for the routine's search: the program lies above.
    words[0] = main.labels.at("START");
    std::copy(main.words.begin(), main.words.end(), words.begin() + 0x100);
    std::copy(routine.words.begin(), routine.words.end(), words.begin() + routine_at);
    const std::uint32_t car_hit[] = {0x04A90130, 0x6A060004, 0x62006000, 0x04635480, 0x6A090003};
    std::copy(std::begin(car_hit), std::end(car_hit), words.begin() + 0x2200);
    return words;
}

/// The program as the set of `version`; returns the zip's path.
std::string write_program_set(const std::string& dir, const std::string& version,
                              std::vector<std::uint32_t> words) {
    RomSetLayout layout;
    layout.version = version;
    layout.program = std::move(words);
    // A lane holds one byte per word, so 0x20000 bytes take the whole image of 0x20000 words.
    layout.program_rom_bytes = 0x20000;
    const std::string zip = dir + "/" + parent_zip_name(layout.version);
    write_rom_set(zip, layout);
    return zip;
}

// An endless loop around one call. The call's target is fixed at 0x3F00, so a set's `routine` must
// be that address. lay_out_program looks up the three labels in upper case.
const char* main_source() {
    return R"(
start:  LDI 0x7000, SP
main:   CALL 0x3F00
after:  BR main
)";
}

// Each call adds one to the count, reads the two devices, sends one polygon to the queue and reads
// the address held at 0x3FF5. The values read from the devices are not used; the reads themselves
// are the point.
std::string routine_source() {
    // The data words at 0x3FF0: the call count, then the devices' and the queue's addresses
    // and the polygon's table.
    std::string s = R"(
        LDI @0x3FF0, R0
        ADDI 1, R0
        STI R0, @0x3FF0
        LDI @0x3FF1, AR0
        LDI *AR0, R1
        LDI @0x3FF2, AR0
        LDI *AR0, R1
        LDI @0x3FF3, AR1
        LDI @0x3FF4, AR3
)";
    // AR3 walks through the table while AR1 stays put: all sixteen words go to the same queue
    // address.
    for (int i = 0; i < 16; ++i) s += "        LDI *AR3++, R2\n        STI R2, *AR1\n";
    s += R"(
        LDI @0x3FF5, AR2
        LDI *AR2, R3
        RETS
)";
    return s;
}

}  // namespace

// Takes `routine` from `out` and fills in `main`, `after` and `routine_end`. When either source
// fails to assemble it returns false and leaves `program` as it was.
bool routine_set_program(RoutineSet* out, std::vector<std::uint32_t>* program, std::string* error) {
    TmsProgram main, routine;
    if (!assemble_tms(main_source(), 0x100, &main, error) ||
        !assemble_tms(routine_source(), out->routine, &routine, error))
        return false;
    std::vector<std::uint32_t> words =
        lay_out_program(main, routine, out->routine, &out->main, &out->after);
    // One past the last word. The routine has 44 instructions of one word each, so from 0x3F00 it
    // ends at 0x3F2C, below the polygon at 0x3FC0.
    out->routine_end = out->routine + std::uint32_t(routine.words.size());
    // In the order routine_source expects from 0x3FF0 on; the count starts at 0.
    const std::uint32_t data[] = {0, 0x993000, 0x997000, 0x600000, kPolygon, 0x980083};
    std::copy(std::begin(data), std::end(data), words.begin() + kData);
    // Two head words, four corners as x, y pairs making a square from (10, 10) to (30, 30), and
    // six tail words.
    const std::uint32_t polygon[16] = {0x100, 0x40, 10, 10, 30, 10, 30, 30,
                                       10,    30,   0,  0,  0,  0,  5,  0};
    std::copy(std::begin(polygon), std::end(polygon), words.begin() + kPolygon);
    // The low part holds the address 0x4008, which makes the word 0x64004008. Neither the main
    // loop nor the routine runs into these two words.
    words[kLoop] = 0x64000000 | (kLoop + 8);
    words[kLoop + 4] = 0x03F2FFFC;
    *program = std::move(words);
    return true;
}

// `version` must be set beforehand, since it decides the zip's name and the key of the program
// rows; `zip` is filled in only on success.
bool write_routine_set(const std::string& dir, RoutineSet* out, std::string* error) {
    std::vector<std::uint32_t> words;
    if (!routine_set_program(out, &words, error)) return false;
    out->zip = write_program_set(dir, out->version, std::move(words));
    return true;
}

namespace {

// The eight template words at 0x3FC0 lie below the data at 0x3FE0. The depth table's base is its
// entry for depth index 0, with negative indices reaching below it.
constexpr std::uint32_t kProjectionData = 0x3FE0, kTable = 0x5900, kTemplate = 0x3FC0;

// Writes the routine as text in two passes: the first projects every object's four corners into
// its output block, the second sends one polygon per object to the queue from those blocks.
std::string projection_source(const ProjectionSet& set) {
    // Data words at 0x3FE0: the queue, the trigger, the depth table's base, the polygon's
    // template; then per object its model, output and object address.
    std::string s;
    for (int i = 0; i < set.objects; ++i) {
        // Addresses go into the source in decimal. Object 0 uses 16356 to 16358 (0x3FE4 to
        // 0x3FE6), object 1 the next three.
        const std::string at = std::to_string(kProjectionData + 4 + 3 * std::uint32_t(i));
        const std::string out = std::to_string(kProjectionData + 5 + 3 * std::uint32_t(i));
        const std::string obj = std::to_string(kProjectionData + 6 + 3 * std::uint32_t(i));
        const std::string n = std::to_string(i);
        s += "        LDI @" + at + ", AR0\n";
        s += "        LDI @" + out + ", AR3\n";
        s += "        LDI @" + obj + ", AR1\n";
        s += "        LDI @" + std::to_string(kProjectionData + 2) + ", AR2\n";
        // RPTB runs its block RC + 1 times, so 3 gives the four corners.
        s += "        LDI 3, RC\n";
        s += "        RPTB end" + n + "\n";
        // The depth shifted right by four picks the scale, x and y are multiplied by it, and the
        // centre (256, 200) is added. With a scale of 2 the point (10, 5, 160) uses table index 10
        // and becomes (276, 210), stored with its depth 160.
        s += R"(
        LDF *AR0++, R0
        LDF *AR0++, R1
        LDF *AR0++, R2
        FIX R2, IR1
        ASH -4, IR1
        CMPI 300, IR1
        MPYF3 *+AR2(IR1), R0, R3
        ADDF 256.0, R3
        STF R3, *AR3++
        MPYF3 *+AR2(IR1), R1, R3
        ADDF 200.0, R3
        STF R3, *AR3++
)";
        // The label closes the repeat block and carries the object's number, because a label
        // defined twice would be ambiguous.
        s += "end" + n + ": STF R2, *AR3++\n";
    }
    for (int i = 0; i < set.objects; ++i) {
        const std::string out = std::to_string(kProjectionData + 5 + 3 * std::uint32_t(i));
        s += "        LDI @" + out + ", IR0\n";
        // Offsets of the four corners in the output block, three words apart: x, y and depth.
        s += R"(
        LDI 0, AR4
        LDI 3, AR5
        LDI 6, AR2
        LDI 9, AR3
)";
        s += "        LDI @" + std::to_string(kProjectionData) + ", AR1\n";
        s += "        LDI @" + std::to_string(kProjectionData + 3) + ", AR6\n";
        s += "        LDI *AR6++, R0\n        STI R0, *AR1\n        LDI *AR6++, R0\n"
             "        STI R0, *AR1\n";
        // Each corner sends x and y as integers and skips the depth. The order of registers is the
        // order of corners, 0, 3, 6, 9.
        for (const char* r : {"AR4", "AR5", "AR2", "AR3"}) {
            s += std::string("        LDI IR0, AR7\n        ADDI ") + r + ", AR7\n";
            s += "        FIX *AR7++, R0\n        STI R0, *AR1\n        FIX *AR7, R0\n"
                 "        STI R0, *AR1\n";
        }
        // AR6 still points behind the two head words, so these are the template's six tail words.
        // With the eight corner words the polygon comes to sixteen.
        s += "        LDI *AR6++, R0\n        STI R0, *AR1\n        LDI *AR6++, R0\n"
             "        STI R0, *AR1\n        LDI *AR6++, R0\n        STI R0, *AR1\n"
             "        LDI *AR6++, R0\n        STI R0, *AR1\n        LDI *AR6++, R0\n"
             "        STI R0, *AR1\n        LDI *AR6++, R0\n        STI R0, *AR1\n";
        // Reading the trigger comes after the polygon's last word, once per object.
        s += "        LDI @" + std::to_string(kProjectionData + 1) + ", AR6\n";
        s += "        LDI *AR6, R3\n";
    }
    s += "        RETS\n";
    return s;
}

}  // namespace

bool projection_set_program(ProjectionSet* out, std::vector<std::uint32_t>* program,
                            std::string* error) {
    TmsProgram main, routine;
    if (!assemble_tms(main_source(), 0x100, &main, error) ||
        !assemble_tms(projection_source(*out), out->routine, &routine, error))
        return false;
    // The routine must end at or before 0x3FC0, or the template would overwrite its code. An
    // object takes 68 instructions and the return one more: from 0x3F00 there is room for 192
    // words, so two objects (137) fit and three (205) do not.
    if (out->routine + routine.words.size() > kTemplate) {
        *error = "the routine overruns its data";
        return false;
    }
    std::vector<std::uint32_t> words =
        lay_out_program(main, routine, out->routine, &out->main, &out->after);
    out->routine_end = out->routine + std::uint32_t(routine.words.size());
    words[kProjectionData] = 0x600000;
    words[kProjectionData + 1] = 0x980083;
    words[kProjectionData + 2] = kTable;
    words[kProjectionData + 3] = kTemplate;
    for (int i = 0; i < out->objects; ++i) {
        const std::uint32_t at = kProjectionData + 4 + 3 * std::uint32_t(i);
        // Model and output blocks are twelve words per object, four corners of three values, which
        // matches what the routine reads and writes.
        words[at] = out->model + 12 * std::uint32_t(i);
        words[at + 1] = out->output + 12 * std::uint32_t(i);
        words[at + 2] = 0x7100 + 0x10 * std::uint32_t(i);
    }
    // The polygon's words other than its corners: head two, tail six.
    const std::uint32_t polygon[8] = {0x100, 0x40, 0, 0, 0, 0, 5, 0};
    // The corner fields are absent here because the routine computes them; its second pass reads
    // these eight words in order.
    std::copy(std::begin(polygon), std::end(polygon), words.begin() + kTemplate);
    // One scale at every depth the table may be read at (-80 .. 300).
    for (int i = -80; i <= 300; ++i)
        words[std::size_t(std::int64_t(kTable) + i)] = double_to_tms_short(out->scale);
    *program = std::move(words);
    return true;
}

// Needs `version`, `routine`, `objects`, `model`, `output` and `scale` set in `out`; on failure no
// archive is written and `zip` keeps its value.
bool write_projection_set(const std::string& dir, ProjectionSet* out, std::string* error) {
    std::vector<std::uint32_t> words;
    if (!projection_set_program(out, &words, error)) return false;
    out->zip = write_program_set(dir, out->version, std::move(words));
    return true;
}

}  // namespace kit
