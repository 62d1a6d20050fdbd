// The recompiler's recording run: it computes what the interpreter computes whatever the slice
// lengths, its blocks are the block scanner's, a start cut two ways gives two blocks, and the
// sources written from them compile into a module that runs the program module-only.

#include "tools/recompiler/recorder.h"

#include "cpu/tms/tms_blocks.h"
#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_test_machine.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/tools/module_from_blocks.h"
#include "tests/vireva/fixture_machine.h"
#include "vireva/module_layout.h"
#include "vireva/module_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using vtest::load_fixture;
using vtest::Machine;

/// Runs `total` cycles in slices of `slice`, INT0 raised for two slices a third of the way in.
/// run() for one machine or, given `other`, for two whose slices take turns.
void run_together(Machine& m, Machine* other, int slice, int total) {
    m.c().rebuild_hook_filter();
    if (other) other->c().rebuild_hook_filter();
    long used = 0;
    int calls = 0;
    const int raise = total / slice / 3;
    while (used < total) {
        for (Machine* each : {&m, other}) {
            if (!each) continue;
            if (calls == raise) each->c().set_irq_line(0, 1);
            if (calls == raise + 2) each->c().set_irq_line(0, 0);
        }
        const int ran = m.c().execute(slice);
        if (other) {
            EXPECT_EQ(other->c().execute(slice), ran);
        }
        used += ran;
        ++calls;
    }
}

void run(Machine& m, int slice, int total) {
    run_together(m, nullptr, slice, total);
}

TEST(Recorder, RunsLikeTheInterpreterForEverySliceLength) {
    for (int slice = 1; slice <= 40; ++slice) {
        SCOPED_TRACE(slice);
        Machine interpreted, recorded;
        load_fixture(interpreted);
        load_fixture(recorded);
        recompiler::BlockRecorder recorder(recorded.c());
        run(interpreted, slice, 3000);
        run(recorded, slice, 3000);
        vtest::expect_same_state(interpreted, recorded);
        ASSERT_FALSE(recorder.blocks().empty());
        if (HasFailure()) return;
    }
}

TEST(Recorder, BlocksAreTheScannersCuts) {
    Machine m;
    load_fixture(m);
    std::vector<recompiler::RecordedBlock> blocks;
    {
        recompiler::BlockRecorder recorder(m.c());
        run(m, 97, 5000);
        recorder.pretranslate();
        blocks = recorder.blocks();
    }
    const std::uint32_t body = m.program.labels.at("BLK") - 1;  // first word of the RPTB body
    const std::uint32_t re = m.program.labels.at("BLK");
    // RPTS repeats the word after it: its RE.
    std::uint32_t rpts_re = 0;
    for (std::size_t i = 0; i < m.program.words.size(); ++i) {
        if ((m.program.words[i] >> 23) == 0x27) rpts_re = fixture::kOrigin + i + 1;
    }
    ASSERT_NE(rpts_re, 0u);
    const std::uint32_t program_end = fixture::kOrigin + m.program.words.size();
    int at_body = 0;
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.start);
        // The walk also looks at data words that look like branches; what lies there changed
        // since, so only the program's own blocks are compared with memory now.
        if (b.start < fixture::kOrigin || b.start >= program_end) continue;
        JitBlock rec{};
        std::int32_t count = 0, delay = -1;
        bool ends = false;
        ASSERT_TRUE(scan_block(m.c(), b.start, true, false, rec, count, delay, ends));
        const auto n = static_cast<std::int32_t>(b.words.size());
        ASSERT_LE(n, count);
        EXPECT_TRUE(std::equal(b.words.begin(), b.words.end(), rec.copy));
        if (n < count) {
            const std::uint32_t end = b.start + n - 1;
            EXPECT_TRUE(end == re || end == rpts_re) << "only repeat mode cuts a block short";
        } else {
            EXPECT_EQ(b.delay_index, delay);
        }
        if (b.start == body) ++at_body;
    }
    EXPECT_EQ(at_body, 2) << "the repeat body in repeat mode and in the walk";
}

TEST(Recorder, FingerprintsAreTheHostsAtCompileTime) {
    static_assert(vireva_layout::main_fingerprint() == kMainLayoutFingerprint);
    EXPECT_EQ(vireva_layout::main_fingerprint(), layout_fingerprint());
    EXPECT_EQ(vireva_layout::sound_fingerprint(), sound_layout_fingerprint());
}

TEST(Recorder, VersionNameIsWrittenAsALiteralOfSafeCharacters) {
    kit::TempDir dir;
    std::string error;
    const std::vector<recompiler::RecordedBlock> none;
    ASSERT_TRUE(recompiler::write_module_sources(none, dir / "p", "4.5\";evil();\"\\", 4, &error))
        << error;
    const std::string index = kit::read_text(dir / "p_index.cpp");
    EXPECT_NE(index.find("\"4.5\\042\\073evil\\050\\051\\073\\042\\134\""), std::string::npos)
        << index;
}

TEST(Recorder, WordsSettingsPatchAreMaskedAndRunFromMemory) {
    using recompiler::RecordedBlock;
    // The block at 0x100 as the default settings and two others left it: another immediate of
    // its CMPI, and a NOP in place of its conditional load.
    const std::vector<RecordedBlock> recorded = {
        {0x100, {0x04E21F40, 0x54C90001, 0x60000100}, -1, {}},
        {0x100, {0x04E20FA0, 0x54C90001, 0x60000100}, -1, {}},
        {0x100, {0x04E21F40, 0x0C800000, 0x60000100}, -1, {}},
        {0x200, {0x08610005, 0x60000200}, -1, {}},
    };
    const std::vector<RecordedBlock> blocks =
        recompiler::mask_patched_words(recorded, {0x100, 0x101});
    ASSERT_EQ(blocks.size(), 3u) << "the two immediates are one block under its mask";
    const std::vector<std::uint32_t> masks = {0xFFFF0000u, 0xFFFF0000u, 0xFFFFFFFFu};
    EXPECT_EQ(blocks[0].masks, masks);
    EXPECT_EQ(blocks[1].masks, masks);
    EXPECT_NE(blocks[0].words[1] >> 16, blocks[1].words[1] >> 16) << "instructions differ";
    EXPECT_TRUE(blocks[2].masks.empty()) << "no patched word";

    kit::TempDir dir;
    std::string error;
    ASSERT_TRUE(recompiler::write_module_sources(blocks, dir / "p", "4.5", 1, &error)) << error;
    const std::string part = kit::read_text(dir / "p_00.cpp");
    EXPECT_NE(part.find("L<0x00000100u, kGoOn>(c);"), std::string::npos) << part;
    EXPECT_NE(part.find("W<0x00000102u, 0x60000100u, kGoOn>(c);"), std::string::npos);
    EXPECT_NE(part.find("Q<0x08610005u>(c);"), std::string::npos) << "a register-only word";
    EXPECT_NE(part.find("W<0x00000201u, 0x60000200u, kGoOn, 1>(c);"), std::string::npos)
        << "the closing word charges the one before it";
    EXPECT_NE(part.find("constexpr std::uint32_t m_0[] = {0xFFFF0000u, 0xFFFF0000u, 0xFFFFFFFFu};"),
              std::string::npos);
    EXPECT_NE(part.find("run_live_range(c, 0x00000100u"), std::string::npos);
    EXPECT_NE(part.find(", s_0, m_0, &r_0, "), std::string::npos) << "the table holds the masks";
    EXPECT_NE(part.find(", s_2, nullptr, &r_2, "), std::string::npos);
}

}  // namespace

namespace {

TEST(RecordedModule, RunsTheKitProgramModuleOnlyForEverySliceLength) {
    reset_module_registry();
    Machine recording;
    load_fixture(recording);
    std::vector<recompiler::RecordedBlock> blocks;
    {
        recompiler::BlockRecorder recorder(recording.c());
        for (int slice = 1; slice <= 24; ++slice) {
            Machine m;
            load_fixture(m);
            run(m, slice, 2000);  // every slice length asks for its own cuts
        }
        run(recording, 13, 3000);
        recorder.pretranslate();
        blocks = recorder.blocks();
    }
    kit::TempDir dir;
    std::string message;
    const std::string path =
        kit::module_from_blocks(dir, "fixture-recorded", blocks, ZARN_COMPILER_DIR, &message);
    ASSERT_FALSE(path.empty()) << message;
    ASSERT_TRUE(bind_module(path, &message)) << message;
    for (int slice = 1; slice <= 24; ++slice) {
        SCOPED_TRACE(slice);
        Machine interpreted, bound;
        load_fixture(interpreted);
        load_fixture(bound);
        bound.blocks(/*stop_on_missing=*/true);
        bound.c().use_module = 1;
        run(interpreted, slice, 2000);
        run(bound, slice, 2000);
        ASSERT_FALSE(bound.c().stopped) << "no block at " << bound.c().stopped_pc;
        EXPECT_GT(bound.c().module_bound + bound.c().module_bound_total, 0u);
        vtest::expect_same_state(interpreted, bound);
        if (HasFailure()) break;
    }
    reset_module_registry();
}

// Rewrites code the module has bound: the sixth pass rewrites the first word of `tail`, then
// branches to it, and the block before `tail` keeps chaining to it; the first pass of the RPTB
// body rewrites the body's own first word, and the second pass of the next RPTB body its own
// (the passes before and after store elsewhere). Chaining and the repeat loop must see the page
// written and leave the stale code for the new.
const char* const kRewritingProgram = R"(
        LDI 0, R0
        LDI 0, R2
        LDI 0, R3
next:   ADDI 1, R3
        CMPI 6, R3
        BNE tail
        LDI @alt, R1
        STI R1, @tail
        BR tail
tail:   ADDI 1, R0
        ADDI R0, R2
        CMPI 12, R3
        BLT next
        LDI 4, RC
        RPTB rend
body:   ADDI 1, R2
        LDI @alt2, R1
rend:   STI R1, @body
        LDI 2, R4
        LDI 3, RC
        RPTB rend2
body2:  ADDI 1, R2
        SUBI 1, R4
        LDINE 0x1800, AR0
        LDIEQ body2, AR0
        LDI @alt3, R1
rend2:  STI R1, *AR0
spin:   BR spin
alt:    ADDI 5, R0
alt2:   ADDI 7, R2
alt3:   ADDI 9, R2
)";

/// Records `program` over every slice length, makes a module of its blocks and runs the program
/// module-only beside the interpreter for each of `slices` (`total` cycles each); `check` looks
/// at the interpreted run. With `two_cores`, two cores bound to the one module run it, their
/// slices taking turns, and each must end as the interpreter does.
void expect_module_runs_like_interpreter(const char* program, const std::string& name, int total,
                                         std::initializer_list<int> slices,
                                         void (*check)(Machine&) = nullptr,
                                         bool two_cores = false) {
    reset_module_registry();
    std::vector<recompiler::RecordedBlock> blocks;
    {
        Machine recording;
        recording.load(program);
        recompiler::BlockRecorder recorder(recording.c());
        for (int slice = 1; slice <= 24; ++slice) {
            Machine m;
            m.load(program);
            run(m, slice, total);  // every slice length asks for its own cuts
        }
        run(recording, 13, total);
        recorder.pretranslate();
        blocks = recorder.blocks();
    }
    kit::TempDir dir;
    std::string message;
    const std::string path =
        kit::module_from_blocks(dir, name, blocks, ZARN_COMPILER_DIR, &message);
    ASSERT_FALSE(path.empty()) << message;
    ASSERT_TRUE(bind_module(path, &message)) << message;
    for (const int slice : slices) {
        SCOPED_TRACE(slice);
        Machine interpreted, bound, second;
        interpreted.load(program);
        for (Machine* m : {&bound, &second}) {
            m->load(program);
            m->blocks(/*stop_on_missing=*/true);
            m->c().use_module = 1;
        }
        run(interpreted, slice, total);
        run_together(bound, two_cores ? &second : nullptr, slice, total);
        ASSERT_FALSE(bound.c().stopped) << "no block at " << bound.c().stopped_pc;
        if (check) check(interpreted);
        vtest::expect_same_state(interpreted, bound);
        if (two_cores) {
            ASSERT_FALSE(second.c().stopped) << "no block at " << second.c().stopped_pc;
            vtest::expect_same_state(interpreted, second);
        }
        if (::testing::Test::HasFailure()) break;
    }
    reset_module_registry();
}

TEST(RecordedModule, LeavesCodeRewrittenSinceItWasBound) {
    expect_module_runs_like_interpreter(
        kRewritingProgram, "rewriting", 400, {1, 2, 5, 9, 13, 24, 400},
        [](Machine& m) {
            EXPECT_EQ(m.word(m.label("TAIL")), m.word(m.label("ALT")));
            EXPECT_EQ(m.word(m.label("BODY")), m.word(m.label("ALT2")));
            EXPECT_EQ(m.word(m.label("BODY2")), m.word(m.label("ALT3")));
        },
        /*two_cores=*/true);
}

// Each pass runs the words of a repeat block once without repeat mode first, so the block at
// its start runs on past its end; then the RPTB before them chains into the same start in
// repeat mode, where the block must end at RE. The second repeat block ends with a branch not
// taken.
const char* const kRepeatEntryProgram = R"(
        LDI 0, R0
        LDI 0, R2
        LDI 0, R3
again:  BR body
back:   LDI 3, RC
        RPTB rend
body:   ADDI 1, R0
rend:   ADDI R0, R2
        ADDI 1, R3
        TSTB 1, R3
        BNE back
        LDI 2, RC
        RPTB rend3
        ADDI 2, R0
rend3:  BEQ spin               ; not taken: the repeat wrap comes before the word after it
        ADDI 5, R2
        CMPI 8, R3
        BLT again
spin:   BR spin
)";

TEST(RecordedModule, EntersARepeatBlockThroughItsOwnCut) {
    expect_module_runs_like_interpreter(kRepeatEntryProgram, "repeat-entry", 300,
                                        {1, 2, 3, 5, 7, 11, 13, 24, 300});
}

// Repeat bodies run many passes inside one block: one of register words only, one that loads
// and stores. INT0 comes between two slices; its routine shortens the repeat it interrupts
// (RC is read again at every wrap) and the body goes on from where it was interrupted. What
// each repeat leaves in RC is summed.
const char* const kRepeatInterruptProgram = R"(
        LDI 0x4000, SP
        LDI isr, R7
        LDI 1, AR7
        STI R7, *AR7           ; INT0's vector
        LDI 1, IE
        OR 0x2000, ST
        LDI 0, R0
        LDI 0, R2
        LDI 0, R3
top:    LDI 40, RC
        RPTB rend
        ADDI 1, R0
rend:   ADDI R0, R2
        ADDI RC, R4            ; what the repeat left in RC
        LDI 0x2000, AR0
        LDI 20, RC
        RPTB rend2
        LDI *AR0++, R1
        ADDI R1, R2
rend2:  STI R2, *AR0
        ADDI RC, R4
        BR top
isr:    ADDI 1, R3
        LDI 2, RC
        RETIU
)";

TEST(RecordedModule, RunsRepeatBodiesInterruptedAnywhere) {
    std::initializer_list<int> slices = {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                         10, 11, 12, 13, 17, 24, 31, 600};
    expect_module_runs_like_interpreter(
        kRepeatInterruptProgram, "repeat-interrupt", 600, slices,
        [](Machine& m) { EXPECT_GE(m.r(3), 1u); }, /*two_cores=*/true);
}

// Integer words whose condition flags a later register-only word overwrites run without the
// flags nobody sees: each such word below is followed by one that writes them (or by float
// words that keep C, then a word that reads C), and sums and products overflow now and then
// (LV latched; OVM toggled every pass saturates them on every other pass). A store and a
// repeat body cut the runs; conditional loads and the branch read the flags left.
const char* const kDeadFlagsProgram = R"(
        LDI 0x2000, AR0
        LDI 0x7FFF, R6
        LSH 16, R6             ; 0x7FFF0000: sums with it overflow
        LDI 0x3FFF, R7
        LSH 8, R7              ; 0x3FFF00: its square overflows
        LDI 0, R0
        LDI 1, R1
        LDI 2, R2
        LDI 3, R3
        LDF 1.5, R5
top:    XOR 0x80, ST           ; OVM on every other pass
        ANDN 0x20, ST          ; LV cleared, so that each group's overflow shows in the ST stored
        ADDI R6, R0            ; dead under the next ADDI
        ADDI R6, R0            ; dead: SUBI writes all five
        SUBI 3, R1
        STI ST, *AR0++
        STI R0, *AR0++
        ANDN 0x20, ST
        ADDI R6, R1            ; C alone live: LDF and FLOAT keep it, LDILO reads it
        LDF 0.5, R4
        FLOAT R1, R4
        LDILO 7, R3
        STI ST, *AR0++
        ANDN 0x20, ST
        MPYI3 R7, R7, R4       ; dead under CMPI; overflows
        CMPI 5, R3
        STI ST, *AR0++
        STI R4, *AR0++
        MPYI R7, R2            ; dead under CMPI3
        CMPI3 R1, R0           ; dead under SUBI3
        SUBI3 R0, R1, R3
        CMPI 5, R3             ; dead under ADDI3
        ADDI3 R6, R0, R2
        STI R2, *AR0++         ; what ADDI3 left is seen here
        LDI 0, R3              ; a read between writers: Z of SUBI decides LDIEQ
        LDI 1, R2
        STI R2, *AR0           ; Z clear here
        SUBI 1, R2
        LDIEQ 9, R3
        ADDI 1, R2
        STI R3, *AR0++
        LDI -1, R2             ; C of ADDI read past LDF by LDILO
        CMPI 0, R3
        STI R3, *AR0           ; C clear here
        ADDI 1, R2
        LDF 0.5, R4
        LDILO 9, R3
        SUBI 1, R2
        STI R3, *AR0++
        AND 0xFF0, R2          ; the logical forms, each dead under the next
        ANDN R1, R2
        OR 0x3, R2
        XOR R0, R2
        LDI R2, R3
        LDI -9, R4
        AND3 R0, R1, R2
        ANDN3 R2, R1, R3
        OR3 R3, R1, R4
        XOR3 R4, R0, R2
        MPYI -3, R3
        ADDI 5, R1             ; dead under ADDI3
        ADDI3 R1, R2, R3       ; dead under SUBI
        SUBI R7, R2            ; dead under SUBI
        SUBI R7, R4            ; read by LDIGE
        LDIGE 1, R5
        ADDI 1, R0
        LDIEQ 2, R5            ; reads what ADDI left
        ANDN 0x20, ST
        LDI 3, RC
        RPTB rend
        ADDI R6, R3            ; dead under SUBI in every pass
        SUBI 1, R4
        ADDI R6, R4            ; its C is seen after the closing AND: at the wrap and the exit
rend:   AND 0xFFFF, R2
        STI ST, *AR0++
        CMPI3 R2, R3
        BNE top
        BR top
)";

TEST(RecordedModule, RunsWordsWithDeadFlagsLikeTheInterpreter) {
    expect_module_runs_like_interpreter(kDeadFlagsProgram, "dead-flags", 700,
                                        {1, 2, 3, 4, 5, 7, 9, 13, 17, 24, 31, 700}, nullptr,
                                        /*two_cores=*/true);
}

}  // namespace

namespace {

// The sound CPU's half: a program with nested DO loops, a call, a return and an interrupt-free
// wait, recorded while it runs, then compiled into a module that runs it module-only.
const char* const kSoundProgram = R"(
        ay0 = 1
        cntr = 3
        do outer until ce
        cntr = 4
        do inner until ce
    inner: ar = ar + ay0
        mr = mr + mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)
        ax1 = ar
        dm(i1, m1) = ax1
    outer: call count
        ay1 = ar
        ar = ar + ay1
    end: jump end
    count: af = af + 1
        rts
    )";

std::unique_ptr<kit::AdspTestMachine> sound_machine(const std::string& program = kSoundProgram) {
    auto m = std::make_unique<kit::AdspTestMachine>();
    std::string error;
    EXPECT_TRUE(m->load(program, &error)) << error;
    adsp_write_reg1(m->core.get(), 5, 1);  // M1
    adsp_write_reg2(m->core.get(), 5, 1);  // M5
    adsp_write_reg1(m->core.get(), 1, 0x200);
    // Data memory from 0x3F00 is left to the bus's callback, which answers with what it sees
    // of the core: its budget and the address of the word that reads.
    m->bus.dm_read_pages[0x3F] = m->bus.dm_write_pages[0x3F] = nullptr;
    m->bus.dm_read = [](void* context, std::uint32_t address) -> std::uint32_t {
        const AdspCore& core = *static_cast<kit::AdspTestMachine*>(context)->core;
        return (std::uint32_t(core.m_icount) * 7 + core.m_ppc * 3 + address) & 0xFFFF;
    };
    // A program with the labels "rewritten", "plus" and "minus" has its word at "rewritten"
    // replaced by one of the other two by each write there, by the value's lowest bit.
    m->bus.dm_write = [](void* context, std::uint32_t, std::uint32_t value) {
        auto& machine = *static_cast<kit::AdspTestMachine*>(context);
        const auto& labels = machine.program.labels;
        if (!labels.count("rewritten")) return;
        machine.pm[labels.at("rewritten")] = machine.pm[labels.at(value & 1 ? "minus" : "plus")];
    };
    return m;
}

void run_sound(kit::AdspTestMachine& m, int slice, int total) {
    for (int used = 0; used < total;) used += m.core->execute(slice);
}

TEST(SoundRecorder, RunsLikeTheInterpreterAndRecordsTheCoresCuts) {
    for (int slice = 1; slice <= 20; ++slice) {
        SCOPED_TRACE(slice);
        auto interpreted = sound_machine();
        auto recorded = sound_machine();
        interpreted->core->blocks_on = 0;
        std::vector<recompiler::RecordedSoundBlock> blocks;
        {
            recompiler::SoundBlockRecorder recorder(*recorded->core);
            run_sound(*interpreted, slice, 400);
            run_sound(*recorded, slice, 400);
            blocks = recorder.blocks();
        }
        EXPECT_EQ(kit::adsp_state_difference(*interpreted, *recorded), "");
        ASSERT_FALSE(blocks.empty());
        for (const auto& b : blocks) {
            // Each block is the core's scan from its start: ended by a flow word or at 32 words.
            ASSERT_FALSE(b.words.empty());
            for (std::size_t k = 0; k + 1 < b.words.size(); ++k)
                EXPECT_FALSE(adsp_ends_block(b.words[k])) << "inside the block at " << b.start;
            EXPECT_TRUE(adsp_ends_block(b.words.back()) || b.words.size() == 32) << b.start;
            EXPECT_TRUE(std::equal(b.words.begin(), b.words.end(), recorded->pm.begin() + b.start));
        }
        if (HasFailure()) return;
    }
}

// Short slices ask for a block at every address they stop at; a few keep the module small.
constexpr int kSoundSlices[] = {1, 2, 3, 7, 50};

/// Records `program` under every slice length, makes a module of its blocks and runs it
/// module-only against the interpreter, under every slice length again. `stop_on_missing`
/// clear: words no block covers (code rewritten at run time) are interpreted. Gives the blocks.
std::vector<recompiler::RecordedSoundBlock> expect_sound_module_runs_like_interpreter(
    const std::string& program, const std::string& name, bool stop_on_missing) {
    reset_module_registry();
    reset_sound_registry();
    std::vector<recompiler::RecordedSoundBlock> blocks;
    {
        auto recording = sound_machine(program);
        recompiler::SoundBlockRecorder recorder(*recording->core);
        for (const int slice : kSoundSlices) {
            auto m = sound_machine(program);
            run_sound(*m, slice, 400);  // every slice length asks for its own cuts
        }
        run_sound(*recording, 7, 400);
        recorder.finish();  // the program's flow and the code found in memory
        blocks = recorder.blocks();
    }
    kit::TempDir dir;
    std::string message;
    const std::string path =
        kit::module_from_blocks(dir, name, {}, ZARN_COMPILER_DIR, &message, blocks);
    EXPECT_FALSE(path.empty()) << message;
    if (path.empty()) return blocks;
    EXPECT_TRUE(bind_module(path, &message)) << message;
    EXPECT_NE(sound_tables(), nullptr);
    if (::testing::Test::HasFailure()) return blocks;
    EXPECT_EQ(sound_tables()->fingerprint, sound_layout_fingerprint());
    for (const int slice : kSoundSlices) {
        SCOPED_TRACE(slice);
        auto interpreted = sound_machine(program);
        auto bound = sound_machine(program);
        interpreted->core->blocks_on = 0;
        bound->core->interpret_missing = 1;
        bound->core->stop_on_missing = stop_on_missing ? 1 : 0;
        run_sound(*interpreted, slice, 400);
        run_sound(*bound, slice, 400);
        EXPECT_FALSE(bound->core->stopped) << "no block at " << bound->core->stopped_pc;
        EXPECT_GT(bound->core->m_exact_bindings, 0u);
        EXPECT_EQ(kit::adsp_state_difference(*interpreted, *bound), "");
        if (::testing::Test::HasFailure()) break;
    }
    reset_module_registry();
    reset_sound_registry();
    return blocks;
}

TEST(SoundRecorder, ModuleOfTheRecordedBlocksRunsTheProgramModuleOnly) {
    expect_sound_module_runs_like_interpreter(kSoundProgram, "sound-recorded", true);
}

// Blocks that run themselves again and words whose cycles are charged late: a DO loop whose
// body begins a block, register-only words before a read the bus's callback serves (it sees
// the budget and the reading word's address), a block of 32 register-only words, and a loop
// that rewrites the first word of its own body each pass, which the block must see before it
// runs itself again.
std::string runs_again_program() {
    std::string program = R"(
        ay0 = 1
        ar = 0x4000
        i5 = patch
        m6 = 0
        i0 = 0x3F00
    top:
        cntr = 5
        do body until ce
    again: ar = ar + ay0
        si = ar
        ax1 = dm(i0, m1)
    body: af = ax1 + af
        jump second
    second:
        cntr = 3
        do rewrite until ce
    patch: ax0 = 0
        ar = ar + ay0
    rewrite: pm(i5, m6) = ar
        jump third
    third:
        af = ax0 + af
)";
    for (int k = 0; k < 32; ++k) program += "        ar = ar + ay0\n";
    return program + "        jump top\n";
}

TEST(SoundRecorder, ModuleBlocksThatRunThemselvesAgainRunLikeTheInterpreter) {
    expect_sound_module_runs_like_interpreter(runs_again_program(), "sound-runs-again", false);
}

// Two DO loops whose ends lie in one block of quiet words: the inner one goes round to the
// block's start, and its last pass ends it and goes on to the outer one's end.
TEST(SoundRecorder, ModuleBlocksRunNestedLoopsEndingInOneBlock) {
    const char* const program = R"(
        ay0 = 1
    top:
        cntr = 3
        do outer until ce
        cntr = 4
        do inner until ce
    first: ar = ar + ay0
    inner: ax1 = ar
        af = ax1 + af
    outer: ar = ar + ay0
        jump top
    )";
    expect_sound_module_runs_like_interpreter(program, "sound-nested-ends", true);
}

// A DO loop whose body begins its block and whose write goes to the bus's callback, which
// rewrites the body's first word: the block must see that before it runs itself again.
TEST(SoundRecorder, ModuleBlocksSeeCodeABoardCallbackRewrote) {
    const char* const program = R"(
        ay0 = 1
        i0 = 0x3F00
    top:
        cntr = 6
        do body until ce
    rewritten: ar = ar + ay0
        ax1 = ar
    body: dm(i0, m1) = ax1
        jump top
    plus: ar = ar + ay0
    minus: ar = ar - ay0
    )";
    expect_sound_module_runs_like_interpreter(program, "sound-callback-rewrites", false);
}

// The walk of the program's flow goes on past the jump at the code's end through cleared
// memory; of those blocks of NOPs only the ones where the program went are code: here a run of
// 40 NOPs it jumps into, entered at every address a slice ends at.
TEST(SoundRecorder, BlocksOfClearedMemoryAreMadeOnlyWhereTheProgramWent) {
    std::string program = R"(
        ay0 = 1
    top: ar = ar + ay0
        jump nops
        .org 0x100
    nops:
)";
    for (int k = 0; k < 40; ++k) program += "        nop\n";
    program += "        jump top\n";
    const auto blocks = expect_sound_module_runs_like_interpreter(program, "sound-cleared", true);
    // Past the code (which ends with the jump at 0x128) only the NOPs the program ran are
    // blocks; the cleared words between the two stretches of code stay, as a program may run into
    // them.
    int ran = 0;
    bool gap = false;
    for (const auto& b : blocks) {
        if (std::any_of(b.words.begin(), b.words.end(), [](std::uint32_t w) { return w != 0; }))
            continue;
        ran += b.start >= 0x100 && b.start < 0x128;
        gap = gap || b.start == 3;
        EXPECT_LT(b.start, 0x129u) << "a block of NOPs past the code at " << b.start;
    }
    EXPECT_GT(ran, 0);
    EXPECT_TRUE(gap) << "no block of the cleared words between the stretches of code";
}

}  // namespace
