// Module production end to end: a synthetic ROM set without a module, the search runs the real
// recompiler and g++ behind the launcher, and the module it makes runs the board module-only to
// the interpreter's state; a second start loads the cached module without starting a tool.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/romset_writer.h"
#include "tests/kit/romset/synthetic_game.h"
#include "vireva/module_search.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A program folder whose compiler folder is the build's.
struct ProgramFolder {
    kit::TempDir dir;
    std::string zip;
    kit::SyntheticGameLayout layout{};

    ProgramFolder() {
        EXPECT_EQ(::symlink(ZARN_COMPILER_DIR, (dir / "compiler").c_str()), 0);
        zip = dir / "veltobrava.zip";
        const auto files = kit::write_rom_set(zip, kit::synthetic_game_set("4.5", &layout));
        // The recompiler is another process: it gets the synthetic set's rows by file.
        std::string rows = "# key\trom\tcrc32\tsize\n";
        for (const kit::OwnedRomRow& r : kit::rows_for("4.5", files)) {
            char line[128];
            std::snprintf(line, sizeof line, "%s\t%d\t0x%08X\t0x%X\n", r.key.c_str(), r.rom, r.crc,
                          r.size);
            rows += line;
        }
        kit::write_text(dir / "rows.tsv", rows);
        ::setenv("ZARN_ROM_ROWS", (dir / "rows.tsv").c_str(), 1);
    }
    ~ProgramFolder() { ::unsetenv("ZARN_ROM_ROWS"); }
};

void start_board(ZarnUnit& unit, const std::string& zip) {
    std::string error;
    ASSERT_TRUE(unit.load_roms(zip, "4.5", &error)) << error;
    unit.reset();
}

class Production : public ::testing::Test {
protected:
    void SetUp() override {
        reset_module_registry();
        reset_sound_registry();
        platform::set_processor_count_for_tests(3);
    }
    void TearDown() override {
        reset_module_registry();
        reset_sound_registry();
        platform::set_processor_count_for_tests(0);
    }
};

TEST_F(Production, MakesAModuleThatRunsTheBoardLikeTheInterpreter) {
    ProgramFolder f;
    std::vector<std::string> statuses;
    PipelineCallbacks callbacks;
    callbacks.status = [&](const std::string& s) { statuses.push_back(s); };
    callbacks.pump = [] { return true; };
    std::string message;
    ASSERT_TRUE(find_or_build_module(f.dir.path(), f.zip, "4.5", 1, callbacks, message)) << message;
    const std::string key = module_cache_key("4.5", f.zip, platform::executable_path(),
                                             f.dir / "compiler/velto_recompile");
    const std::string cached = f.dir / ("vireva/" + key + ".so");
    EXPECT_EQ(message, "made and loaded " + cached);
    EXPECT_FALSE(platform::path_exists(f.dir / ("vireva/work-" + key)));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Virevailing the game from your ROMs\nreading the program");
    EXPECT_EQ(statuses.back(), "Virevailing the game from your ROMs\nlinking");

    constexpr int kFrames = 90;
    ZarnUnit interpreted, module_only;
    start_board(interpreted, f.zip);
    start_board(module_only, f.zip);
    TmsCore& core = *module_only.cpu;
    core.blocks_on = 1;
    core.use_module = 1;
    core.interpret_missing = 1;
    core.stop_on_missing = 1;
    for (int i = 0; i < kFrames; ++i) {
        interpreted.run_frame();
        module_only.run_frame();
    }
    ASSERT_FALSE(core.stopped) << "no block at " << std::hex << core.stopped_pc;
    EXPECT_GT(core.module_bound_total + core.module_bound, 0u);
    EXPECT_EQ(core.runtime_missing, 0u);
    const TmsCore& ref = *interpreted.cpu;
    for (int n = 0; n < tms_reg::kCount; ++n) {
        EXPECT_EQ(ref.m_r[n].mantissa, core.m_r[n].mantissa) << "register " << n;
        EXPECT_EQ(ref.m_r[n].exponent, core.m_r[n].exponent) << "register " << n;
    }
    EXPECT_EQ(ref.m_pc, core.m_pc);
    EXPECT_EQ(interpreted.current_cycle(), module_only.current_cycle());
    EXPECT_TRUE(interpreted.ram == module_only.ram) << "RAM differs";
    EXPECT_GT(module_only.ram_word(f.layout.frames), 0u) << "the game ran its interrupt";

    // A second start: the registries are empty again, the cached module is loaded as it is.
    reset_module_registry();
    reset_sound_registry();
    struct stat before {};
    ASSERT_EQ(::stat(cached.c_str(), &before), 0);
    std::string again;
    bool pumped = false;
    PipelineCallbacks quiet;
    quiet.pump = [&] { return pumped = true; };
    ASSERT_TRUE(find_or_build_module(f.dir.path(), f.zip, "4.5", 1, quiet, again)) << again;
    EXPECT_EQ(again, "loaded " + cached);
    EXPECT_FALSE(pumped) << "no tool was started";
    struct stat after {};
    ASSERT_EQ(::stat(cached.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
