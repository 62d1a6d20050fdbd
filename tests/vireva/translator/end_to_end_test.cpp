// Both run-time translators in the board: the synthetic game with sound, both CPUs translating
// for 120 frames, against a board whose CPUs interpret (RAM, registers, cycles and every sample
// equal); once with the sound worker, and two translating boards on two threads at once.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "platform/platform.h"
#include "sound/adsp_translator.h"
#include "sound/arvo1.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/sound_game.h"
#include "tests/kit/tms/tms_core_state.h"
#include "vireva/translator/tms_translator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Chunk = kit::HeardSound;

// A fixture whose tests build one board per mode from the same game files, run them for equal
// numbers of frames and compare what they hold or what was heard. The translators are installed
// for the whole process, so which board translates is decided by each core's own switches.
class TranslatedGame : public ::testing::Test {
protected:
    void SetUp() override {
        kit::write_sound_game(dir.path(), &layout);
        set_tms_runtime_translator(&tms_translator::runtime_translator());
        set_adsp_runtime_translator(&adsp_runtime_translator());
    }
    void TearDown() override {
        // The boards are locals of the test bodies, so they are already destroyed when the
        // translators are taken away here.
        set_tms_runtime_translator(nullptr);
        set_adsp_runtime_translator(nullptr);
        clear_installed_rom_rows();
    }

    // The chunk vector is filled while the board runs, so it must outlive the board; the tests
    // declare their vectors first.
    std::unique_ptr<ZarnUnit> make_board(bool translate, int thread_mode,
                                         std::vector<Chunk>* heard) {
        auto board = kit::sound_game_board(dir.path(), thread_mode, heard);
        TmsCore& cpu = *board->cpu;
        AdspCore& sound = *board->sound_board->core;
        // Besides the thread mode and the chunk vector, blocks_on is the one setting that differs
        // between boards.
        cpu.blocks_on = translate ? 1 : 0;
        cpu.use_module = 0;
        cpu.interpret_missing = 0;
        sound.blocks_on = translate ? 1 : 0;
        sound.use_module = 0;
        sound.interpret_missing = 0;
        return board;
    }

    // Entry 0 is skipped. A record counts when it has code and a nonzero own generation, which the
    // slice loop gives it on validation, so this shows code that ran.
    static int translated_tms(const TmsCore& c) {
        int n = 0;
        for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i)
            n += c.m_jit_blocks[i].code != nullptr && c.m_jit_blocks[i].own_generation != 0;
        return n;
    }
    // Weaker than the count for the main CPU: an entry point shows that a block was translated,
    // not that it ran.
    static int translated_sound(const AdspCore& c) {
        int n = 0;
        for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i)
            n += c.m_jit_blocks[i].entry != nullptr;
        return n;
    }

    static void expect_same_boards(const ZarnUnit& a, const ZarnUnit& b) {
        kit::expect_same_core_state(*a.cpu, *b.cpu);
        EXPECT_TRUE(a.ram == b.ram) << "RAM";
        EXPECT_TRUE(a.fast_ram == b.fast_ram) << "fast RAM";
        EXPECT_EQ(a.cycle_count, b.cycle_count);
        const Arvo1& x = *a.sound_board;
        const Arvo1& y = *b.sound_board;
        EXPECT_EQ(x.counter, y.counter);
        EXPECT_EQ(x.commands_read, y.commands_read);
        EXPECT_TRUE(x.data_ram == y.data_ram && x.program_ram == y.program_ram) << "sound memories";
        const AdspCore& p = *x.core;
        const AdspCore& q = *y.core;
        EXPECT_EQ(p.m_pc, q.m_pc);
        EXPECT_EQ(p.m_icount, q.m_icount);
        // A bytewise comparison takes in the whole register structure, so a register added to it
        // later is covered too.
        EXPECT_EQ(std::memcmp(&p.m_core, &q.m_core, sizeof p.m_core), 0) << "sound registers";
        EXPECT_EQ(std::memcmp(&p.m_i, &q.m_i, sizeof p.m_i), 0) << "sound DAG registers";
    }

    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
};

TEST_F(TranslatedGame, BothCpusTranslatingMatchTheInterpretersFrameByFrame) {
    std::vector<Chunk> interpreted, translated;
    auto a = make_board(false, 0, &interpreted);
    auto b = make_board(true, 0, &translated);
    for (int frame = 0; frame < 120; ++frame) {
        a->run_frame();
        b->run_frame();
        SCOPED_TRACE(frame);
        expect_same_boards(*a, *b);
        // Later frames would only repeat the first difference, and the trace already names its
        // frame.
        if (::testing::Test::HasFailure()) break;
    }
    // Two empty recordings would compare equal, so the test also demands that sound was produced.
    EXPECT_GT(interpreted.size(), 100u);
    EXPECT_TRUE(interpreted == translated) << "every sample";
    // The game's own frame counter shows that it really advanced; one board is enough, as their
    // RAM was just found equal.
    EXPECT_GT(a->ram[layout.frames], 100u);
    // Without these counts a board that quietly interpreted everything would pass.
    EXPECT_GT(translated_tms(*b->cpu), 0);
    EXPECT_GT(translated_sound(*b->sound_board->core), 0);
}

TEST_F(TranslatedGame, WithTheSoundWorkerTheSoundIsTheSame) {
    std::vector<Chunk> interpreted, translated;
    auto a = make_board(false, 0, &interpreted);
    auto b = make_board(true, 1, &translated);
    // Without a worker this would merely repeat the single-threaded comparison.
    ASSERT_TRUE(b->sound_thread);
    for (int frame = 0; frame < 120; ++frame) {
        a->run_frame();
        b->run_frame();
    }
    EXPECT_GT(interpreted.size(), 100u);
    EXPECT_TRUE(interpreted == translated);
    EXPECT_GT(translated_sound(*b->sound_board->core), 0);
}

// Neither board interprets here: the test looks for interference between two cores translating
// through the same installed translators.
TEST_F(TranslatedGame, TwoTranslatingBoardsOnTwoThreadsAgree) {
    std::vector<Chunk> heard[2];
    std::unique_ptr<ZarnUnit> boards[2] = {make_board(true, 0, &heard[0]),
                                           make_board(true, 0, &heard[1])};
    std::thread threads[2];
    for (int k = 0; k < 2; ++k) {
        // The thread captures a plain pointer by value; the array keeps ownership until after the
        // joins.
        ZarnUnit* board = boards[k].get();
        std::string error;
        ASSERT_TRUE(platform::start_thread(
            &threads[k],
            [board] {
                for (int frame = 0; frame < 120; ++frame) board->run_frame();
            },
            &error))
            << error;
    }
    // Board state and chunks may be read only once both threads have finished writing them.
    for (std::thread& t : threads) t.join();
    expect_same_boards(*boards[0], *boards[1]);
    EXPECT_TRUE(heard[0] == heard[1]);
    EXPECT_GT(translated_tms(*boards[0]->cpu), 0);
}

}  // namespace
