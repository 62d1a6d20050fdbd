// Binding module files: the refusals with their texts, registration order of the tables, the
// sound tables handed to the sound registry, and the host's callback table.

#include "platform/platform.h"
#include "sound/adsp_core.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/vireva/module_machine.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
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

/// The end of the loadable segments of an ELF image (what follows them, such as debugging
/// sections, the loader never maps).
std::size_t end_of_segments(const std::string& image) {
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::size_t end = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD)
            end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

TEST_F(BindTest, ModuleCutShortIsRefusedBeforeTheLoaderMapsIt) {
    kit::TempDir dir;
    const std::string whole = kit::read_text(test_module(6));
    const std::size_t end = end_of_segments(whole);
    ASSERT_GT(end, 4000u);
    for (const std::size_t kept : {std::size_t(100), std::size_t(1000), end / 2, end - 1}) {
        SCOPED_TRACE(kept);
        const std::string path = dir / ("cut" + std::to_string(kept) + ".so");
        kit::write_text(path, whole.substr(0, kept));
        std::string message;
        EXPECT_FALSE(bind_module(path, &message));
        EXPECT_EQ(message, "cannot load " + path + " (the file is cut short)");
        EXPECT_EQ(module_tables(), nullptr);
    }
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

TEST_F(BindTest, BindingTheSameModuleAgainRegistersNothingTwice) {
    std::string message = "unchanged";
    ASSERT_TRUE(bind_module(test_module(5), &message));
    ModuleBlockTable* const newest = module_tables();
    ModuleBlockTable* const sound = sound_tables();
    // Bound again: it is bound, the message untouched, and each list holds each node once (a
    // node linked in front of itself would make every walk of the list endless).
    EXPECT_TRUE(bind_module(test_module(5), &message));
    EXPECT_EQ(message, "unchanged");
    ASSERT_EQ(module_tables(), newest);
    ASSERT_NE(newest->next, nullptr);
    EXPECT_STREQ(newest->next->name, "first");
    EXPECT_EQ(newest->next->next, nullptr);
    EXPECT_EQ(sound_tables(), sound);
    EXPECT_EQ(sound->next, nullptr);
    EXPECT_EQ(module_blocks_by_start().count(0x200), 1u);
    // The same for a table registered directly once more.
    register_module_table(newest->next);
    EXPECT_EQ(module_tables(), newest);
    EXPECT_EQ(newest->next->next, nullptr);
    EXPECT_TRUE(register_sound_table(sound));
    EXPECT_EQ(sound->next, nullptr);
}

TEST_F(BindTest, MalformedMainBlocksAreLeftOutAndLogged) {
    kit::TempDir dir;
    platform::set_program_folder(dir.path());
    static const std::uint32_t words[24] = {};
    static std::int32_t slots[9][2];
    const TmsModuleBlock::Entry entry = [](TmsCore*) -> const void* { return nullptr; };
    TmsModuleBlock blocks[] = {
        {0x100, 2, words, entry, slots[0], nullptr, nullptr, 5, {}},     // delay index past the end
        {0x200, 0, words, entry, slots[1], nullptr, nullptr, -1, {}},    // no words
        {0x300, 25, words, entry, slots[2], nullptr, nullptr, -1, {}},   // more than a record holds
        {0x400, 4, words, entry, slots[3], nullptr, nullptr, 1, {}},     // slots leave the block
        {0x500, 4, nullptr, entry, slots[4], nullptr, nullptr, -1, {}},  // no expected words
        {0x600, 4, words, nullptr, slots[5], nullptr, nullptr, -1, {}},  // no entry
        {0x700, 4, words, entry, nullptr, nullptr, nullptr, -1, {}},     // no slot pair
        {0x800, 24, words, entry, slots[6], nullptr, nullptr, 20, {}},   // good: group at the end
        {0x900, 1, words, entry, slots[7], nullptr, nullptr, -1, {}},    // good
        {0x1FFFE, 2, words, entry, slots[8], nullptr, nullptr, 5, {}},   // its group past RAM
    };
    ModuleBlockTable table{"brava-4.5", blocks, std::size(blocks), nullptr, kMainLayoutFingerprint};
    register_module_table(&table);
    const ModuleBlocksByStart& by_start = module_blocks_by_start();
    EXPECT_EQ(by_start.size(), 2u);
    EXPECT_EQ(by_start.count(0x800), 1u);
    EXPECT_EQ(by_start.count(0x900), 1u);
    EXPECT_TRUE(module_blocks_by_address().empty()) << "no block has a range entry";

    const std::string log = kit::read_text(dir / "vireva.log");
    EXPECT_NE(log.find("brava-4.5 module: main-CPU block 0 at 000100 (2 words, delay index 5) is "
                       "left out: "),
              std::string::npos)
        << log;
    int lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, 8) << log;

    // The coverage check passes over them too (it reads no missing expected words and marks
    // no entry past program RAM); a flush passes over the block without a slot pair.
    vtest::Machine m;
    m.c().check_module_coverage();
    EXPECT_EQ(m.c().coverage.changed_words, 0u);
    m.c().flush_translations();
    EXPECT_EQ(slots[6][1], 0);
    platform::set_program_folder("");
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
