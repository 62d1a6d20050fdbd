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
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/// A program folder whose compiler folder is the build's.
struct ProgramFolder {
    kit::TempDir dir;
    std::string zip;
    kit::SyntheticGameLayout layout{};

    // Fills layout as a side effect of making the set; the tests later use it to find the game's
    // words in RAM. The rows variable is process-wide, so it has to be set before
    // find_or_build_module starts the recompiler, which inherits it.
    explicit ProgramFolder(const kit::SyntheticGameOptions& options = {}) {
        // The link puts the build's tools at compiler/ inside the program folder, where the first
        // test also looks for velto_recompile when it works out the cache key.
        EXPECT_EQ(::symlink(ZARN_COMPILER_DIR, (dir / "compiler").c_str()), 0);
        zip = dir / "veltobrava.zip";
        const auto files =
            kit::write_rom_set(zip, kit::synthetic_game_set("4.5", &layout, options));
        // The recompiler is another process: it gets the synthetic set's rows by file.
        std::string rows = "# key\trom\tcrc32\tsize\n";
        // Writes one tab-separated line per ROM under the header, with checksum and size in hex: a
        // size of 4096 becomes 0x1000.
        for (const kit::OwnedRomRow& r : kit::rows_for("4.5", files)) {
            char line[128];
            std::snprintf(line, sizeof line, "%s\t%d\t0x%08X\t0x%X\n", r.key.c_str(), r.rom, r.crc,
                          r.size);
            rows += line;
        }
        kit::write_text(dir / "rows.tsv", rows);
        ::setenv("ZARN_ROM_ROWS", (dir / "rows.tsv").c_str(), 1);
    }
    // Takes the rows out of the environment again so that they do not reach the next test, whose
    // set may differ.
    ~ProgramFolder() { ::unsetenv("ZARN_ROM_ROWS"); }
};

// Loads, then resets. The test of the settings does these steps itself because it has to change
// the options between them.
void start_board(ZarnUnit& unit, const std::string& zip) {
    std::string error;
    ASSERT_TRUE(unit.load_roms(zip, "4.5", &error)) << error;
    unit.reset();
}

/// The main CPU module-only: an address without a module block stops it.
void main_module_only(TmsCore& core) {
    // Called once the board has been loaded and reset. With these flags a gap in the module shows
    // up as core.stopped and stopped_pc, which the tests check before they compare any state.
    core.blocks_on = 1;
    core.use_module = 1;
    core.interpret_missing = 1;
    core.stop_on_missing = 1;
}

/// Runs both boards `frames` frames side by side.
void run_both(ZarnUnit& a, ZarnUnit& b, int frames) {
    // Both boards get the same number of frames, so their cycle counts and memories can be
    // compared directly afterwards.
    for (int i = 0; i < frames; ++i) {
        a.run_frame();
        b.run_frame();
    }
}

// The registries belong to the whole process, so a module loaded by one test would still be there
// for the next. They are emptied on both sides of each test, and the processor count is fixed at 3
// while it runs.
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
    // Works out the cache key from the same inputs as the search: version, ROM set, this program
    // and the recompiler. That gives the exact file name to expect.
    const std::string key = module_cache_key("4.5", f.zip, platform::executable_path(),
                                             f.dir / "compiler/velto_recompile");
    const std::string cached = f.dir / ("vireva/" + key + ".so");
    // The wording tells the two ways apart: "made and loaded" after a build, plain "loaded" when
    // the cache had the module, as in the second start below.
    EXPECT_EQ(message, "made and loaded " + cached);
    EXPECT_FALSE(platform::path_exists(f.dir / ("vireva/work-" + key)));
    // An assertion, because front() and back() need at least one element.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Virevailing the game from your ROMs\nreading the program");
    EXPECT_EQ(statuses.back(), "Virevailing the game from your ROMs\nlinking");

    constexpr int kFrames = 90;
    ZarnUnit interpreted, module_only;
    // The boards start after the module has been loaded. Only the second is then switched to
    // module-only; the first is the reference.
    start_board(interpreted, f.zip);
    start_board(module_only, f.zip);
    TmsCore& core = *module_only.cpu;
    main_module_only(core);
    run_both(interpreted, module_only, kFrames);
    // Comes before the comparisons: a core that stopped early would differ nearly everywhere, and
    // the address of the lacking block says more.
    ASSERT_FALSE(core.stopped) << "no block at " << std::hex << core.stopped_pc;
    // Shows that module blocks were really used; equal states alone would not prove it.
    EXPECT_GT(core.module_bound_total + core.module_bound, 0u);
    EXPECT_EQ(core.runtime_missing, 0u);
    const TmsCore& ref = *interpreted.cpu;
    for (int n = 0; n < tms_reg::kCount; ++n) {
        EXPECT_EQ(ref.m_r[n].mantissa, core.m_r[n].mantissa) << "register " << n;
        EXPECT_EQ(ref.m_r[n].exponent, core.m_r[n].exponent) << "register " << n;
    }
    EXPECT_EQ(ref.m_pc, core.m_pc);
    EXPECT_EQ(interpreted.current_cycle(), module_only.current_cycle());
    // Compared inside EXPECT_TRUE so that a failure prints the short text and not the contents of
    // both memories.
    EXPECT_TRUE(interpreted.ram == module_only.ram) << "RAM differs";
    // Two boards that did nothing would also be equal, so the game's own frame counter must have
    // moved.
    EXPECT_GT(module_only.ram_word(f.layout.frames), 0u) << "the game ran its interrupt";

    // A second start: the registries are empty again, the cached module is loaded as it is.
    reset_module_registry();
    reset_sound_registry();
    struct stat before {};
    ASSERT_EQ(::stat(cached.c_str(), &before), 0);
    std::string again;
    bool pumped = false;
    PipelineCallbacks quiet;
    // The single = is meant: it notes the call and returns true, the same answer the first start's
    // pump gives.
    quiet.pump = [&] { return pumped = true; };
    ASSERT_TRUE(find_or_build_module(f.dir.path(), f.zip, "4.5", 1, quiet, again)) << again;
    EXPECT_EQ(again, "loaded " + cached);
    EXPECT_FALSE(pumped) << "no tool was started";
    struct stat after {};
    ASSERT_EQ(::stat(cached.c_str(), &after), 0);
    // Writing the file again in place would change its time stamp, and a new file moved over it
    // would bring another inode. Both staying the same means the cached module was left alone.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// The module is built once, before the loop, and no case builds it again. Each setting gets two
// fresh boards, so nothing carries over from the case before.
TEST_F(Production, OneModuleRunsTheBoardUnderEverySetting) {
    kit::SyntheticGameOptions game;
    game.patch_sites = true;
    ProgramFolder f(game);
    std::string message;
    ASSERT_TRUE(find_or_build_module(f.dir.path(), f.zip, "4.5", 1, PipelineCallbacks{}, message))
        << message;

    struct Case {
        const char* name;
        void (*set)(BoardOptions&);
    };
    // "default" must stay first, since its values are the baseline for later cases. The names
    // "draw distance 50" and "frame unlock" are compared as text below, so renaming one here
    // without the other would silently skip its check.
    const Case cases[] = {
        {"default", [](BoardOptions&) {}},
        {"draw distance 50", [](BoardOptions& o) { o.draw_distance = 50; }},
        {"draw distance 150", [](BoardOptions& o) { o.draw_distance = 150; }},
        {"draw distance 250", [](BoardOptions& o) { o.draw_distance = 250; }},
        {"draw distance 37", [](BoardOptions& o) { o.draw_distance = 37; }},
        {"no detail levels", [](BoardOptions& o) { o.no_lod = 1; }},
        {"frame unlock", [](BoardOptions& o) { o.governor_off = 1; }},
        {"widescreen", [](BoardOptions& o) { o.widescreen_px = 86; }},
        {"tour rate off", [](BoardOptions& o) { o.tour_rate = 0; }},
        {"rubber band 170", [](BoardOptions& o) { o.rubber_band = 170; }},
        {"all at once",
         [](BoardOptions& o) {
             o.draw_distance = 420;
             o.no_lod = 1;
             o.governor_off = 1;
             o.widescreen_px = 192;
         }},
    };
    constexpr int kFrames = 30;
    std::uint32_t lod_default = 0, governed_default = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZarnUnit interpreted, bound;
        for (ZarnUnit* u : {&interpreted, &bound}) {
            std::string error;
            ASSERT_TRUE(u->load_roms(f.zip, "4.5", &error)) << error;
            // The options go in after the ROMs are loaded and before the reset, in the same way
            // for both boards, so that they differ only in how the code is run.
            c.set(u->options);
            u->reset();
        }
        TmsCore& core = *bound.cpu;
        main_module_only(core);
        run_both(interpreted, bound, kFrames);
        ASSERT_FALSE(core.stopped) << "no block at " << std::hex << core.stopped_pc;
        EXPECT_EQ(core.runtime_missing, 0u);
        EXPECT_EQ(interpreted.cpu->m_pc, core.m_pc);
        EXPECT_TRUE(interpreted.ram == bound.ram) << "RAM differs";
        EXPECT_EQ(interpreted.current_cycle(), bound.current_cycle());
        // Read from the interpreted board alone; the RAM comparison above covers the other one.
        const std::uint32_t lod = interpreted.ram_word(f.layout.lod);
        const std::uint32_t governed = interpreted.ram_word(f.layout.governed);
        // Compares addresses, which works because c is a reference into the array; a copy would
        // never match.
        if (&c == &cases[0]) {
            lod_default = lod;
            governed_default = governed;
            EXPECT_EQ(governed, 1u) << "the main loop ran";
        }
        // The settings that patch the kit's code took effect.
        if (std::string(c.name) == "draw distance 50") {
            EXPECT_NE(lod, lod_default);
        }
        // The baseline is expected to be 1, so this passes when the word holds something else with
        // the governor off.
        if (std::string(c.name) == "frame unlock") {
            EXPECT_NE(governed, governed_default);
        }
    }
}

/// Both CPUs module-only: an address without a module block stops its core.
void module_only(ZarnUnit& unit) {
    main_module_only(*unit.cpu);
    // The sound core has its own set of the same four flags; setting only the main CPU's would
    // leave gaps in the sound blocks unnoticed.
    AdspCore& sound = *unit.sound_board->core;
    sound.blocks_on = 1;
    sound.use_module = 1;
    sound.interpret_missing = 1;
    sound.stop_on_missing = 1;
}

/// Names the first part of the sound CPU's state (with its board's memories) in which two
/// boards differ, or gives "".
std::string sound_difference(const ZarnUnit& a, const ZarnUnit& b) {
    // All comparisons are made first, then the first unequal one in list order is named: if both
    // m_pc and data RAM differ, the answer is "m_pc".
    const Arvo1& p = *a.sound_board;
    const Arvo1& q = *b.sound_board;
    const AdspCore& x = *p.core;
    const AdspCore& y = *q.core;
    // Takes its arguments by reference, so an array keeps its full size in sizeof and is compared
    // whole, not as a pointer.
    auto same = [](const auto& u, const auto& v) { return std::memcmp(&u, &v, sizeof(u)) == 0; };
    const std::pair<const char*, bool> checks[] = {
        {"m_pc", x.m_pc == y.m_pc},
        {"m_core", same(x.m_core, y.m_core)},
        {"m_i", same(x.m_i, y.m_i)},
        {"flags", x.m_astat == y.m_astat && x.m_mstat == y.m_mstat && x.m_sstat == y.m_sstat},
        {"loops and stacks", x.m_loop == y.m_loop && x.m_cntr == y.m_cntr &&
                                 x.m_pc_sp == y.m_pc_sp && same(x.m_pc_stack, y.m_pc_stack) &&
                                 x.m_loop_sp == y.m_loop_sp && x.m_stat_sp == y.m_stat_sp},
        {"interrupts", x.m_imask == y.m_imask && same(x.m_irq_latch, y.m_irq_latch)},
        {"program RAM", p.program_ram == q.program_ram},
        {"data RAM", p.data_ram == q.data_ram && p.external_ram == q.external_ram},
        {"board", p.counter == q.counter && p.commands_read == q.commands_read &&
                      p.timer_expiries == q.timer_expiries && p.out_index == q.out_index},
    };
    for (const auto& [name, equal] : checks)
        if (!equal) return name;
    return "";
}

TEST_F(Production, SoundProgramRunsModuleOnlyOnBothCpus) {
    kit::SyntheticGameOptions options;
    options.sound = true;
    ProgramFolder f(options);
    std::string message;
    ASSERT_TRUE(find_or_build_module(f.dir.path(), f.zip, "4.5", 1, PipelineCallbacks{}, message))
        << message;
    // Must hold before the next line reads through the pointer. The fingerprint then shows that
    // the module's sound tables were made for the layout this program uses.
    ASSERT_NE(sound_tables(), nullptr) << "the module has sound tables";
    EXPECT_EQ(sound_tables()->fingerprint, sound_layout_fingerprint());

    constexpr int kFrames = 120;
    ZarnUnit interpreted, bound;
    std::vector<std::int16_t> heard[2];
    for (ZarnUnit* u : {&interpreted, &bound}) {
        // The comparison serves as the index: false, so heard[0], for the interpreted board and
        // true, so heard[1], for the bound one.
        std::vector<std::int16_t>* into = &heard[u == &bound];
        // Set before the board starts so that no early samples are missed. The pointer is captured
        // by value because the loop variable is gone by the time frames run.
        u->audio_sink = [into](const std::int16_t* s, std::int32_t n, double) {
            into->insert(into->end(), s, s + n);
        };
        start_board(*u, f.zip);
    }
    module_only(bound);
    run_both(interpreted, bound, kFrames);
    const AdspCore& sound = *bound.sound_board->core;
    ASSERT_FALSE(bound.cpu->stopped) << "no main block at " << std::hex << bound.cpu->stopped_pc;
    ASSERT_FALSE(sound.stopped) << "no sound block at " << std::hex << sound.stopped_pc;
    // The two counters belong together: blocks were bound, and nothing inside them fell back to
    // interpretation.
    EXPECT_GT(sound.m_exact_bindings, 0u);
    EXPECT_EQ(sound.m_interpreted_in_blocks, 0u);
    // Comparing with "" makes a failure print the name of the part that differs.
    EXPECT_EQ(sound_difference(interpreted, bound), "");
    EXPECT_GT(interpreted.sound_board->commands_read, 0u) << "the sound program took commands";
    // Two silent boards would pass the comparison below, so there must be samples first.
    EXPECT_FALSE(heard[0].empty()) << "the sound program played";
    EXPECT_TRUE(heard[0] == heard[1]) << "the same samples";
    EXPECT_EQ(interpreted.cpu->m_pc, bound.cpu->m_pc);
    EXPECT_TRUE(interpreted.ram == bound.ram) << "main RAM differs";
    EXPECT_EQ(interpreted.current_cycle(), bound.current_cycle());
}

}  // namespace
