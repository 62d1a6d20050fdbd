// The recompiler's recording run: it computes what the interpreter computes whatever the slice
// lengths, its blocks are the block scanner's, a start cut two ways gives two blocks, and the
// sources written from them compile into a module that runs the program module-only.

#include "tools/recompiler/recorder.h"

#include "cpu/tms/tms_blocks.h"
#include "sound/adsp_core.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/tools/module_from_blocks.h"
#include "tests/vireva/fixture_program.h"
#include "tests/vireva/module_machine.h"
#include "vireva/module_layout.h"
#include "vireva/module_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using vtest::Machine;

void load_fixture(Machine& m) {
    std::string error;
    ASSERT_TRUE(fixture::assemble_file(ZARN_FIXTURE_ASM, &m.program, &error)) << error;
    fixture::place(m.program, m.ram.data());
    for (std::uint32_t i = 0; i < 4096; ++i) m.ram[0x2000 + i] = (i * 0x01010101u) ^ 0x40000000u;
    m.c().reset();
}

/// Runs `total` cycles in slices of `slice`, INT0 raised for two slices a third of the way in.
void run(Machine& m, int slice, int total) {
    m.c().rebuild_hook_filter();
    long used = 0;
    int calls = 0;
    const int raise = total / slice / 3;
    while (used < total) {
        if (calls == raise) m.c().set_irq_line(0, 1);
        if (calls == raise + 2) m.c().set_irq_line(0, 0);
        used += m.c().execute(slice);
        ++calls;
    }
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

}  // namespace
