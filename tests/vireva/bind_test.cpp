// Binding module files: the refusals with their texts, registration order of the tables, the
// sound tables handed to the sound registry, and the host's callback table.

#include "sound/adsp_core.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/vireva/module_machine.h"

#include <functional>
#include <string>

namespace {

std::string test_module(int variant) {
    return std::string(ZARN_TEST_MODULE_DIR) + "/vireva_test_module_" + std::to_string(variant) +
           ".so";
}

class BindTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_module_registry();
        reset_sound_registry();
    }
    void TearDown() override {
        reset_module_registry();
        reset_sound_registry();
    }
};

TEST_F(BindTest, FileThatIsNotASharedObject) {
    kit::TempDir dir;
    const std::string path = dir / "text.so";
    kit::write_text(path, "not a module\n");
    std::string message;
    EXPECT_FALSE(bind_module(path, &message));
    const std::string prefix = "cannot load " + path + " (";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), prefix.size() + 1) << "the loader's reason is given";
    EXPECT_EQ(message.back(), ')');
    EXPECT_EQ(module_tables(), nullptr);

    EXPECT_FALSE(bind_module(dir / "missing.so", &message));
    EXPECT_EQ(message.rfind("cannot load " + dir / "missing.so" + " (", 0), 0u) << message;
}

TEST_F(BindTest, RefusedModulesRegisterNothing) {
    struct Case {
        int variant;
        const char* text;
    };
    const Case cases[] = {
        {1, " is not a recompiled module of this program"},  // no export
        {2, " is not a recompiled module of this program"},  // refuses, lists filled
        {3, " was made for another build of this program"},  // bad main table behind good ones
        {4, " was made for another build of this program"},  // bad sound table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const std::string path = test_module(c.variant);
        std::string message;
        EXPECT_FALSE(bind_module(path, &message));
        EXPECT_EQ(message, path + c.text);
        EXPECT_EQ(module_tables(), nullptr);
        EXPECT_EQ(sound_tables(), nullptr);
    }
}

TEST_F(BindTest, GoodModuleRegistersBothListsNewestFirst) {
    std::string message = "unchanged";
    ASSERT_TRUE(bind_module(test_module(5), &message));
    EXPECT_EQ(message, "unchanged");
    // The module's list is first -> second; each registration goes in front.
    ModuleBlockTable* t = module_tables();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "second");
    ASSERT_NE(t->next, nullptr);
    EXPECT_STREQ(t->next->name, "first");
    EXPECT_EQ(t->next->next, nullptr);
    ASSERT_NE(sound_tables(), nullptr);
    EXPECT_STREQ(sound_tables()->name, "sound");

    // Its blocks are found through the registry's maps.
    const ModuleBlocksByStart& by_start = module_blocks_by_start();
    EXPECT_EQ(by_start.count(0x100), 1u);
    EXPECT_EQ(by_start.count(0x200), 1u);
    EXPECT_EQ(by_start.count(0x300), 0u);
}

TEST(HostTable, CallbacksThroughTheFivePairs) {
    const ModuleHostTable* h = module_host_functions();
    TmsBus bus{};
    TmsCore core(&bus, 1, 2);
    EXPECT_EQ(h->is_set0(&core.on_hook), 0);
    EXPECT_THROW(h->invoke0(&core.on_hook), std::bad_function_call);
    core.on_hook = [] { return true; };
    EXPECT_EQ(h->is_set0(&core.on_hook), 1);
    EXPECT_EQ(h->invoke0(&core.on_hook), 1);
    EXPECT_EQ(h->invoke1(&core.on_hook), 1);

    int level = -1;
    core.on_xf1 = [&level](int v) { level = v; };
    EXPECT_EQ(h->is_set2(&core.on_xf0), 0);
    EXPECT_EQ(h->is_set2(&core.on_xf1), 1);
    h->invoke2(&core.on_xf1, 1);
    EXPECT_EQ(level, 1);

    InplaceFunction<void(int, std::uint32_t)> tx = [&level](int port, std::uint32_t v) {
        level = port * 1000 + static_cast<int>(v);
    };
    h->invoke3(&tx, 1, 23);
    EXPECT_EQ(level, 1023);
    InplaceFunction<int(int)> rx = [](int port) { return port + 40; };
    EXPECT_EQ(h->is_set4(&rx), 1);
    EXPECT_EQ(h->invoke4(&rx, 2), 42);
}

TEST(Layout, TextAndFingerprintOfThisBuild) {
    EXPECT_EQ(layout_fingerprint(), kMainLayoutFingerprint);
    EXPECT_EQ(sound_layout_fingerprint(), kSoundLayoutFingerprint);
    const std::string text = layout_text();
    EXPECT_EQ(text, layout::text(kTmsLayoutFields));
    EXPECT_EQ(text.rfind(
                  "\tstatic_assert(offsetof(D, m_pc) == 71012, \"the core's layout: m_pc\");\n", 0),
              0u);
    EXPECT_EQ(text.substr(text.rfind('\t')),
              "\tstatic_assert(offsetof(D, m_jit_wpage) == 157456, \"the core's layout: "
              "m_jit_wpage\");\n");
}

}  // namespace
