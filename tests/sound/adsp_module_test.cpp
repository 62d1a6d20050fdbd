// The instruction semantics compiled into a separate shared object, loaded the way a module is,
// run on a core of the host: the results match the host's interpreter, and the board callbacks
// go through the module's own functions.

#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AdspModuleSemantics, SeparatelyCompiledCodeAgreesWithTheInterpreter) {
    platform::DynamicLibrary library;
    std::string error;
    ASSERT_TRUE(library.open(ADSP_MODULE_FIXTURE_PATH, &error)) << error;
    using Run = void (*)(AdspCore*, const std::uint32_t*, int);
    using Count = int (*)();
    using Last = std::uint32_t (*)();
    auto run = reinterpret_cast<Run>(library.symbol("fixture_run"));
    auto calls = reinterpret_cast<Count>(library.symbol("fixture_sport_tx_calls"));
    auto last = reinterpret_cast<Last>(library.symbol("fixture_last_tx"));
    ASSERT_TRUE(run && calls && last);

    const char* source = R"(
        ax0 = 0x7FFF
        ay0 = 1
        ar = ax0 + ay0
        mx0 = 0x4000
        my0 = 0x4000
        mr = mx0 * my0 (rnd)
        si = 0x8000
        se = -4
        sr = ashift si (lo)
        tx0 = ar
        ax1 = rx1
    )";
    kit::AdspTestMachine module;
    kit::AdspTestMachine host;
    ASSERT_TRUE(module.load(source, &error)) << error;
    ASSERT_TRUE(host.load(source, &error)) << error;
    int host_tx = 0;
    host.core->on_sport_tx = [&](int, std::uint32_t) { ++host_tx; };
    host.core->on_sport_rx = [](int port) { return 0x1200 + port; };
    host.core->blocks_on = 0;

    const std::vector<std::uint32_t>& words = module.program.image;
    module.core->m_icount = int(words.size());
    run(module.core.get(), words.data(), int(words.size()));
    host.core->execute(int(words.size()));

    EXPECT_EQ(kit::adsp_state_difference(module, host), "");
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(last() & 0xFFFF, 0x8000u);  // the overflowed sum; only the low 16 bits count
    EXPECT_EQ(host_tx, 1);
    EXPECT_EQ(module.core->m_core.ax1, 0x1201u);
}

}  // namespace
