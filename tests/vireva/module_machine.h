#pragma once
// A plain machine for the module-runtime tests: 64K words of RAM in pages 0-15 and a read-only
// page at 0x20000, the rest on bus callbacks; module tables built from word lists and run with
// the interpreter's handlers; and a comparison of two cores' whole state.

#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_ops.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/kit/tms/tms_core_state.h"
#include "tests/kit/tms/tms_ram_bus.h"
#include "vireva/vireva.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

inline constexpr std::uint32_t kCode = 0x100;

struct Machine : kit::TmsRamBus {
    std::vector<std::uint32_t> rom = std::vector<std::uint32_t>(4096, 0);  ///< at 0x20000
    std::unique_ptr<TmsCore> core;
    kit::TmsProgram program;

    Machine() {
        bus.read_page[0x20] = rom.data();
        core = std::make_unique<TmsCore>(&bus, 1, 2);
    }

    TmsCore& c() { return *core; }
    std::uint32_t& r(int n) { return tms::ru(core.get(), n); }

    /// Assembles `source` at `origin` into RAM (or the ROM page), points the reset vector at it
    /// and resets.
    void load(const std::string& source, std::uint32_t origin = kCode) {
        std::string error;
        ASSERT_TRUE(kit::assemble_tms(source, origin, &program, &error)) << error;
        for (std::size_t i = 0; i < program.words.size(); ++i) word(origin + i) = program.words[i];
        ram[0] = origin;
        core->reset();
    }
    std::uint32_t& word(std::uint32_t a) { return a >= 0x20000 ? rom[a - 0x20000] : ram[a]; }
    std::uint32_t label(const std::string& name) { return program.labels.at(name); }

    /// Switches the core to blocks with the fallbacks interpreting (the default of a game
    /// before `stop_on_missing`).
    void blocks(bool stop_on_missing = false) {
        core->blocks_on = 1;
        core->interpret_missing = 1;
        core->stop_on_missing = stop_on_missing ? 1 : 0;
    }
};

/// Two cores ran the same program the same way: registers, pc, cycles, flags and RAM agree.
inline void expect_same_state(Machine& a, Machine& b) {
    kit::expect_same_core_state(a.c(), b.c());
    EXPECT_TRUE(a.ram == b.ram) << "RAM differs";
}

// ---- module tables compiled into the test ---------------------------------------------------

/// Runs words [first, end) of a block the way the interpreter does; a delayed branch's handler
/// runs its own delay slots.
inline void run_words(TmsCore* c, std::uint32_t start, const std::uint32_t* words, int first,
                      int end, int delay_index) {
    for (int k = first; k < end; ++k) {
        c->m_pc = start + static_cast<std::uint32_t>(k) + 1;
        c->m_icount -= 1;
        op_table[words[k] >> 21](c, words[k]);
        if (k == delay_index) k += 3;
    }
}

/// A test block: its words, its record and how often each entry ran.
struct TestBlock {
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> masks;
    std::array<std::int32_t, 2> slot{};
    int entry_runs = 0;
    int range_runs = 0;
    TmsModuleBlock record{};
};

inline constexpr int kPoolSize = 16;
inline std::array<TestBlock, kPoolSize>& pool() {
    static std::array<TestBlock, kPoolSize> blocks;
    return blocks;
}

template <int N>
const void* pool_entry(TmsCore* c) {
    TestBlock& b = pool()[N];
    ++b.entry_runs;
    run_words(c, b.record.start, b.words.data(), 0, b.record.words, b.record.delay_index);
    return nullptr;
}
template <int N>
void pool_range(TmsCore* c, std::uint8_t first, std::uint8_t end) {
    TestBlock& b = pool()[N];
    ++b.range_runs;
    run_words(c, b.record.start, b.words.data(), first, end, b.record.delay_index);
}

template <std::size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
    return std::array<TmsModuleBlock::Entry, kPoolSize>{&pool_entry<I>...};
}
template <std::size_t... I>
constexpr auto make_ranges(std::index_sequence<I...>) {
    return std::array<TmsModuleBlock::RangeEntry, kPoolSize>{&pool_range<I>...};
}

/// What a test block is made of.
struct BlockDef {
    std::uint32_t start;
    std::vector<std::uint32_t> words;
    bool range = true;
    int delay_index = -1;
    std::vector<std::uint32_t> masks = {};
};

/// One table of test blocks, registered on construction. Blocks take pool entries from
/// `first_pool` on, so two tables may live at once.
struct TestTable {
    ModuleBlockTable node{};
    std::vector<TmsModuleBlock> records;
    int first_pool;

    TestTable(const std::vector<BlockDef>& defs, int first_pool_entry = 0,
              const char* name = "test")
        : first_pool(first_pool_entry) {
        static constexpr auto entries = make_entries(std::make_index_sequence<kPoolSize>{});
        static constexpr auto ranges = make_ranges(std::make_index_sequence<kPoolSize>{});
        for (std::size_t i = 0; i < defs.size(); ++i) {
            const int n = first_pool + static_cast<int>(i);
            TestBlock& b = pool()[n];
            b = TestBlock{};
            b.words = defs[i].words;
            b.masks = defs[i].masks;
            b.record = TmsModuleBlock{defs[i].start,
                                      static_cast<std::int32_t>(b.words.size()),
                                      b.words.data(),
                                      entries[n],
                                      b.slot.data(),
                                      b.masks.empty() ? nullptr : b.masks.data(),
                                      defs[i].range ? ranges[n] : nullptr,
                                      defs[i].delay_index,
                                      {}};
            records.push_back(b.record);
        }
        node =
            ModuleBlockTable{name, records.data(), records.size(), nullptr, kMainLayoutFingerprint};
        register_module_table(&node);
    }
    TestBlock& block(int i) { return pool()[first_pool + i]; }
    const TmsModuleBlock& record(int i) const { return records[i]; }
};

/// Words of a program assembled at `origin`, from `first` (a label) for `n` words.
inline std::vector<std::uint32_t> words_at(Machine& m, std::uint32_t from, int n) {
    std::vector<std::uint32_t> w;
    for (int i = 0; i < n; ++i) w.push_back(m.word(from + i));
    return w;
}

}  // namespace vtest
