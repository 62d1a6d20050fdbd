#pragma once
// Two main-CPU cores on equal bus images, one interpreting, one translating, for tests that run
// the same program both ways and compare everything after every slice.
//
// Memory: RAM in pages 0-31 (the program in 0x10000-0x1FFFF, readable only: its stores go to the
// callbacks, so no program rewrites its own code); every other address is a null page whose
// callbacks log the access with the core's m_pc and m_icount at that moment and read a value
// made of the address.

#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/tms/tms_core_state.h"
#include "vireva/translator/tms_translator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

namespace tmsjit {

inline constexpr std::uint32_t kRamWords = 0x20000;
inline constexpr std::uint32_t kCodeOrigin = 0x10000;

struct LoggedAccess {
    bool write;
    std::uint32_t address;
    std::uint32_t value;
    std::uint32_t pc;
    std::int32_t icount;
    bool operator==(const LoggedAccess&) const = default;
};

struct Side {
    TmsBus bus{};
    std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(kRamWords, 0);
    std::unique_ptr<TmsCore> core;
    std::vector<LoggedAccess> log;

    static std::uint32_t device_value(std::uint32_t address) {
        return (address * 2654435761u) ^ (address >> 7);
    }

    Side() {
        bus.context = this;
        bus.read = [](void* ctx, std::uint32_t a) -> std::uint32_t {
            auto* s = static_cast<Side*>(ctx);
            const std::uint32_t v = device_value(a);
            s->log.push_back({false, a, v, s->core->m_pc, s->core->m_icount});
            return v;
        };
        bus.write = [](void* ctx, std::uint32_t a, std::uint32_t v) {
            auto* s = static_cast<Side*>(ctx);
            s->log.push_back({true, a, v, s->core->m_pc, s->core->m_icount});
        };
        for (std::uint32_t p = 0; p < kRamWords / TmsBus::kPageWords; ++p) {
            bus.read_page[p] = ram.data() + p * TmsBus::kPageWords;
            if (p * TmsBus::kPageWords < kCodeOrigin) {
                bus.write_page[p] = ram.data() + p * TmsBus::kPageWords;
            }
        }
        core = std::make_unique<TmsCore>(&bus, 1, 2);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    TmsCore& c() { return *core; }
};

/// The interpreter (`a`) and the translator (`b`) on equal images.
struct Pair {
    Side a, b;

    explicit Pair(std::uint8_t inline_on = 1, std::uint8_t inline_option = 1) {
        set_tms_runtime_translator(&tms_translator::runtime_translator());
        b.c().blocks_on = 1;
        b.c().use_module = 0;
        b.c().interpret_missing = 0;
        b.c().inline_on = inline_on;
        b.c().inline_option = inline_option;
    }
    ~Pair() { set_tms_runtime_translator(nullptr); }

    /// The same words at `origin` in both images.
    void place(std::uint32_t origin, const std::vector<std::uint32_t>& words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            a.ram[origin + i] = words[i];
            b.ram[origin + i] = words[i];
        }
    }
    void set_reg(int n, std::int32_t mantissa, std::int32_t exponent = 0) {
        for (Side* s : {&a, &b}) {
            s->c().m_r[n].mantissa = mantissa;
            s->c().m_r[n].exponent = exponent;
        }
    }
    void set_pc(std::uint32_t pc) {
        a.c().m_pc = pc;
        b.c().m_pc = pc;
    }

    /// Runs one slice on both and compares; false (with failures recorded) when they differ.
    bool step(int cycles) {
        const int used_a = a.c().execute(cycles);
        const int used_b = b.c().execute(cycles);
        const int failures_before = ::testing::UnitTest::GetInstance()->failed_test_count();
        EXPECT_EQ(used_a, used_b);
        kit::expect_same_core_state(a.c(), b.c());
        EXPECT_EQ(a.c().m_is_lopower, b.c().m_is_lopower);
        EXPECT_TRUE(a.ram == b.ram) << "RAM differs";
        EXPECT_EQ(a.log.size(), b.log.size());
        for (std::size_t i = 0; i < std::min(a.log.size(), b.log.size()); ++i) {
            if (a.log[i] == b.log[i]) continue;
            const LoggedAccess& x = a.log[i];
            const LoggedAccess& y = b.log[i];
            ADD_FAILURE() << "access " << i << ": interpreter " << x.write << " " << std::hex
                          << x.address << "=" << x.value << " pc " << x.pc << " icount " << std::dec
                          << x.icount << ", translator " << y.write << " " << std::hex << y.address
                          << "=" << y.value << " pc " << y.pc << " icount " << std::dec << y.icount;
            break;
        }
        return !::testing::Test::HasFailure() &&
               ::testing::UnitTest::GetInstance()->failed_test_count() == failures_before;
    }

    /// Records of translated code that the slice loop validated (and so ran).
    int translated_records_run() const {
        int n = 0;
        const TmsCore& c = *b.core;
        for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i) {
            const JitBlock& r = c.m_jit_blocks[i];
            if (r.code && r.own_generation != 0) ++n;
        }
        return n;
    }
};

}  // namespace tmsjit
