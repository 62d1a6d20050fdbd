// The run-time code analysis: its report lines on standard error for a run through program RAM,
// a RAM page above it and a ROM page, the joining of return regions into stretches, and the stop
// of the walk outside program RAM.

#include "cpu/tms/tms_blocks.h"
#include "tests/kit/tms/tms_assembler.h"
#include "vireva/translator/tms_translator.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRetsU = 0x78800000u;

/// Program RAM, sixteen RAM pages from 0x20000 and one ROM page at 0x400000.
struct AnalysisMachine {
    TmsBus bus{};
    std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(0x30000, 0);
    std::vector<std::uint32_t> rom = std::vector<std::uint32_t>(0x1000, 0);
    std::unique_ptr<TmsCore> core;

    AnalysisMachine() {
        bus.read = [](void*, std::uint32_t) -> std::uint32_t { return 0; };
        bus.write = [](void*, std::uint32_t, std::uint32_t) {};
        for (std::uint32_t p = 0; p < 0x30; ++p) {
            bus.read_page[p] = bus.write_page[p] = ram.data() + p * TmsBus::kPageWords;
        }
        bus.read_page[0x400] = rom.data();
        core = std::make_unique<TmsCore>(&bus, 1, 2);
        set_tms_runtime_translator(&tms_translator::runtime_translator());
        core->blocks_on = 1;
        core->use_module = 0;
        core->analysis_on = 1;
        core->pretranslate_on_hooks = 0;
    }
    ~AnalysisMachine() { set_tms_runtime_translator(nullptr); }

    void put(std::uint32_t at, const std::string& source) {
        kit::TmsProgram p;
        std::string error;
        ASSERT_TRUE(kit::assemble_tms(source, at, &p, &error)) << error;
        for (std::size_t i = 0; i < p.words.size(); ++i) {
            if (at >= 0x400000) {
                rom[at - 0x400000 + i] = p.words[i];
            } else {
                ram[at + i] = p.words[i];
            }
        }
    }
    /// Runs the program from its reset vector, then the analysis: by the slice loop when the
    /// hooks change (after its flush), or at once, while the records of the run and their
    /// validated code pages stand. Returns the report.
    std::vector<std::string> run_and_analyse(bool by_slice_loop = true) {
        core->reset();
        core->execute(500);
        ::testing::internal::CaptureStderr();
        if (by_slice_loop) {
            core->rebuild_hook_filter();
            core->execute(1);
        } else {
            core->run_code_analysis();
        }
        std::istringstream report(::testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        for (std::string line; std::getline(report, line);) lines.push_back(line);
        return lines;
    }
};

class CodeAnalysisRun : public ::testing::TestWithParam<bool> {};

TEST_P(CodeAnalysisRun, ReportsCodeStretchesAndWordsRunWhereNoCodeWasFound) {
    AnalysisMachine m;
    m.ram[0] = 0x100;
    // A register branch the code finder cannot follow to ten words at 0x4000, which go on to a
    // RAM page above program RAM and from there to the ROM page.
    m.put(0x100, "LDI 0x4000, R0\nB R0");
    m.put(0x4000,
          "ADDI 1, R1\nADDI 1, R1\nADDI 1, R1\nADDI 1, R1\nADDI 1, R1\nADDI 1, R1\n"
          "ADDI 1, R1\nADDI 1, R1\nADDI 1, R1\nBR 0x20000");
    m.put(0x20000, "ADDI 1, R2\nBR 0x400000");
    m.ram[0x20400] = kRetsU;  // 1024 words above: joins the stretch
    m.ram[0x20900] = kRetsU;  // 1280 words above that one: stays out
    m.put(0x400000, "ADDI 1, R3\nIDLE");
    m.rom[0x100] = kRetsU;  // on ROM the stretch reaches 1024 words beyond it
    // At once or after the slice loop's flush, the report is the same.
    const std::vector<std::string> lines = m.run_and_analyse(GetParam());
    EXPECT_EQ(m.core->m_r[tms_reg::R3].mantissa, 1) << "the run reached the ROM page";

    ASSERT_EQ(lines.size(), 11u);
    // Region 0x100-0x1FF from the reset vector; the 254 words there no block covered make 11
    // blocks of up to 24 words.
    EXPECT_EQ(lines[0],
              "recompiler: code found in memory at 100-1FF (0 of 1 stretches taken as lying "
              "between code); 11 blocks made where none began, 0 words there are no instruction");
    // Stretches: 0x20000 with the return region 1024 words above (not the one 1280 above
    // that), the ROM page's 0x400000 with its return region and 1024 words beyond. The walk
    // follows every seed of them: chains of blocks end at the return words and the ROM's
    // stretch end; on the RAM page beyond the stretch nothing seeds.
    EXPECT_EQ(lines[1],
              "recompiler: outside the program RAM 488 blocks in 11 stretches 20000-204FF "
              "400000-4005FF; 0 of the blocks made where none began");
    for (int i = 0; i < 8; ++i) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "recompiler: ran at %X, where no code was found",
                      0x4000 + i);
        EXPECT_EQ(lines[2 + i], expected);
    }
    EXPECT_EQ(lines[10],
              "recompiler: of the 12 words of the program RAM the run executed, 10 lie where no "
              "code was found; of the blocks it ran outside the program RAM, 0");
}

INSTANTIATE_TEST_SUITE_P(BySliceLoopOrAtOnce, CodeAnalysisRun, ::testing::Bool());

TEST(CodeAnalysis, ARunInsideFoundCodeReportsNoWordsWithoutCode) {
    AnalysisMachine m;
    m.ram[0] = 0x100;
    m.put(0x100, "loop: ADDI 1, R1\nBR loop");
    const std::vector<std::string> lines = m.run_and_analyse();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "recompiler: outside the program RAM 0 blocks in 0 stretches; 0 of the blocks made "
              "where none began");
    EXPECT_EQ(lines[2],
              "recompiler: of the 2 words of the program RAM the run executed, 0 lie where no "
              "code was found; of the blocks it ran outside the program RAM, 0");
}

TEST(CodeAnalysis, TheWalkOutsideProgramRamStopsAtSixtyThousandBlocks) {
    AnalysisMachine m;
    m.ram[0] = 0x100;
    m.put(0x100, "IDLE");
    // Sixteen pages of return words (one-word blocks) with a branch into them from among them.
    std::fill(m.ram.begin() + 0x20000, m.ram.end(), kRetsU);
    m.put(0x20005, "BR 0x20000");
    const std::vector<std::string> lines = m.run_and_analyse();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "recompiler: more than 60000 blocks outside the program RAM - the search was "
              "stopped");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].rfind("recompiler: outside the program RAM 60000 blocks in 256 stretches "
                             "20000-2FFFF;",
                             0),
              0u)
        << lines[2];
}

}  // namespace
