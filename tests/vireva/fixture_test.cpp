// The fixture module, bound from its file like a game's module, runs its program to the same
// state as the interpreter, whatever the slice lengths and with an interrupt arriving midway.

#include "tests/vireva/fixture_machine.h"

#include <string>
#include <thread>

namespace {

using vtest::load_fixture;
using vtest::Machine;

struct Schedule {
    int slice;   ///< cycles per execute call
    int total;   ///< cycles to run
    bool hooks;  ///< rebuild the hook filter first (the board does): pre-translation runs
};

/// Runs the schedule; INT0 is raised for a few slices a third of the way in. Returns the sum of
/// the cycles execute reported.
long run(Machine& m, const Schedule& s) {
    if (s.hooks) m.c().rebuild_hook_filter();
    long used = 0;
    int calls = 0;
    while (used < s.total) {
        if (calls == s.total / s.slice / 3) m.c().set_irq_line(0, 1);
        if (calls == s.total / s.slice / 3 + 2) m.c().set_irq_line(0, 0);
        used += m.c().execute(s.slice);
        ++calls;
    }
    return used;
}

class FixtureModule : public ::testing::TestWithParam<Schedule> {
protected:
    void SetUp() override { reset_module_registry(); }
    void TearDown() override { reset_module_registry(); }
};

TEST_P(FixtureModule, RunsLikeTheInterpreter) {
    std::string message;
    ASSERT_TRUE(bind_module(ZARN_FIXTURE_MODULE, &message)) << message;
    ASSERT_NE(module_tables(), nullptr);

    Machine interpreted, bound;
    load_fixture(interpreted);
    load_fixture(bound);
    bound.blocks(/*stop_on_missing=*/true);  // module-only: any block the module lacks stops

    const long cycles_interpreted = run(interpreted, GetParam());
    const long cycles_bound = run(bound, GetParam());
    ASSERT_EQ(bound.c().stopped, 0) << "stopped at " << std::hex << bound.c().stopped_pc;
    EXPECT_EQ(cycles_bound, cycles_interpreted);
    vtest::expect_same_state(bound, interpreted);
    EXPECT_NE(interpreted.r(tms_reg::AR5), 0u) << "the interrupt was taken";
    EXPECT_GT(bound.c().module_bound + bound.c().module_bound_total, 0u);
    EXPECT_EQ(bound.c().runtime_missing, 0u);
    if (GetParam().slice < 24) {
        EXPECT_GT(bound.c().module_contained, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, FixtureModule,
                         ::testing::Values(Schedule{1, 3000, false}, Schedule{3, 6000, false},
                                           Schedule{7, 20000, true}, Schedule{23, 20000, false},
                                           Schedule{100, 30000, true},
                                           Schedule{5000, 60000, false}));

TEST(FixtureModuleShared, TwoCoresOnTwoThreadsBindTheSameBlocks) {
    // The game's board and the interpolation's twin board bind one module: its slot pairs and
    // the registry's maps are shared, each core's records and generations are its own.
    reset_module_registry();
    std::string message;
    ASSERT_TRUE(bind_module(ZARN_FIXTURE_MODULE, &message)) << message;
    Machine interpreted, first, second;
    for (Machine* m : {&interpreted, &first, &second}) load_fixture(*m);
    first.blocks(true);
    second.blocks(true);
    const Schedule s{13, 40000, true};
    run(interpreted, s);
    std::thread other([&] { run(second, s); });
    run(first, s);
    other.join();
    EXPECT_EQ(first.c().stopped, 0);
    EXPECT_EQ(second.c().stopped, 0);
    vtest::expect_same_state(first, interpreted);
    vtest::expect_same_state(second, interpreted);
    reset_module_registry();
}

TEST(FixtureModuleOnly, CodeTheModuleLacksStopsTheCpuAtItsAddress) {
    reset_module_registry();
    std::string message;
    ASSERT_TRUE(bind_module(ZARN_FIXTURE_MODULE, &message)) << message;
    Machine m;
    m.load("LDI 5, R0\nADDI 1, R0\nBR 0x2000", 0x800);
    m.blocks(/*stop_on_missing=*/true);
    EXPECT_EQ(m.c().execute(100), 100);
    EXPECT_EQ(m.c().stopped, 1);
    EXPECT_EQ(m.c().stopped_pc, 0x800u);
    EXPECT_EQ(m.c().missing_count, 1u);
    EXPECT_EQ(m.c().missing_pcs[0], 0x800u);
    EXPECT_EQ(m.c().runtime_missing, 1u);
    EXPECT_EQ(m.r(tms_reg::R0), 0u) << "nothing ran";
    reset_module_registry();
}

}  // namespace
