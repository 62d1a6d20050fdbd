#pragma once
// A sound CPU on a plain bus for tests: 16384 words of program memory and 16384 words of data
// memory, every page mapped, and a core of chip type 3 after reset.

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "tests/kit/adsp/adsp_assembler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kit {

struct AdspTestMachine {
    std::vector<std::uint32_t> pm = std::vector<std::uint32_t>(16384, 0);
    std::vector<std::uint16_t> dm = std::vector<std::uint16_t>(16384, 0);
    AdspBus bus;
    std::unique_ptr<AdspCore> core;
    AdspProgram program;

    explicit AdspTestMachine(std::uint32_t chip_type = 3) {
        bus.context = this;
        bus.pm_read = [](void*, std::uint32_t) -> std::uint32_t { return 0; };
        bus.pm_write = [](void*, std::uint32_t, std::uint32_t) {};
        bus.dm_read = [](void*, std::uint32_t) -> std::uint32_t { return 0; };
        bus.dm_write = [](void*, std::uint32_t, std::uint32_t) {};
        for (std::uint32_t p = 0; p < AdspBus::kPageCount; ++p) {
            bus.pm_pages[p] = pm.data() + p * AdspBus::kPageWords;
            bus.dm_read_pages[p] = bus.dm_write_pages[p] = dm.data() + p * AdspBus::kPageWords;
        }
        core = std::make_unique<AdspCore>(&bus, chip_type);
        core->reset();
    }

    /// Assembles `source` into program memory from address 0.
    bool load(const std::string& source, std::string* error) {
        if (!adsp_assemble(source, &program, error)) return false;
        std::copy(program.image.begin(), program.image.end(), pm.begin());
        return true;
    }
    std::uint32_t label(const std::string& name) const { return program.labels.at(name); }
};

/// Names the first difference of the architectural state of two cores (registers, flags,
/// stacks with their contents, status and interrupt control, interrupt lines and latches, the
/// overlay words, the budget), or gives an empty text when they agree. Memories are the
/// caller's.
inline std::string adsp_core_difference(const AdspCore& x, const AdspCore& y) {
    auto same = [](const auto& p, const auto& q) { return std::memcmp(&p, &q, sizeof(p)) == 0; };
    struct Check {
        const char* name;
        bool equal;
    };
    const Check checks[] = {
        {"m_pc", x.m_pc == y.m_pc},
        {"m_ppc", x.m_ppc == y.m_ppc},
        {"m_icount", x.m_icount == y.m_icount},
        {"m_core", same(x.m_core, y.m_core)},
        {"alternate bank", same(x.m_alt_core, y.m_alt_core)},
        {"m_i", same(x.m_i, y.m_i)},
        {"ASTAT", x.m_astat == y.m_astat && x.m_astat_keep == y.m_astat_keep},
        {"MSTAT", x.m_mstat == y.m_mstat && x.m_mstat_prev == y.m_mstat_prev},
        {"SSTAT", x.m_sstat == y.m_sstat},
        {"CNTR", x.m_cntr == y.m_cntr},
        {"m_loop", x.m_loop == y.m_loop && x.m_loop_cond == y.m_loop_cond},
        {"stack depths", x.m_pc_sp == y.m_pc_sp && x.m_cntr_sp == y.m_cntr_sp &&
                             x.m_stat_sp == y.m_stat_sp && x.m_loop_sp == y.m_loop_sp},
        {"stacks", same(x.m_pc_stack, y.m_pc_stack) && same(x.m_cntr_stack, y.m_cntr_stack) &&
                       same(x.m_loop_stack, y.m_loop_stack)},
        {"status stack", same(x.m_stat_stack, y.m_stat_stack)},
        {"IMASK", x.m_imask == y.m_imask},
        {"ICNTL", x.m_icntl == y.m_icntl},
        {"IFC", x.m_ifc == y.m_ifc},
        {"interrupt lines", same(x.m_irq_state, y.m_irq_state)},
        {"interrupt latches", same(x.m_irq_latch, y.m_irq_latch)},
        {"FO", x.m_fo == y.m_fo},
        {"FI", x.m_fi == y.m_fi},
        {"FL0-FL2", x.m_fl0 == y.m_fl0 && x.m_fl1 == y.m_fl1 && x.m_fl2 == y.m_fl2},
        {"PX", x.m_px == y.m_px},
        {"overlay", same(x.m_overlay, y.m_overlay)},
        {"m_idle", x.m_idle == y.m_idle},
    };
    for (const Check& c : checks)
        if (!c.equal) return c.name;
    return {};
}

/// The first difference of two machines: their cores, then their memories (the cycle count is
/// the core's budget).
inline std::string adsp_state_difference(const AdspTestMachine& a, const AdspTestMachine& b) {
    std::string core = adsp_core_difference(*a.core, *b.core);
    if (!core.empty()) return core;
    if (a.pm != b.pm) return "program memory";
    if (a.dm != b.dm) return "data memory";
    return {};
}

/// A busy state from `seed`, after a reset: every register, flag and address generator set,
/// entries on every stack, a DO loop, some interrupt control; m_pc 0x101 and a budget of 50.
inline void adsp_scramble(AdspTestMachine& m, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    AdspCore& c = *m.core;
    c.reset();
    std::uint16_t* regs = reinterpret_cast<std::uint16_t*>(&c.m_core);
    for (int k = 0; k < 22; ++k) regs[k] = std::uint16_t(next());
    c.m_core.reserved0[0] = c.m_core.reserved0[1] = 0;
    c.m_core.mr[3] = std::uint16_t(std::int16_t(c.m_core.mr[2]) < 0 ? 0xFFFF : 0);
    c.m_core.zero = 0;
    c.m_core.reserved1 = 0;
    c.m_alt_core = c.m_core;
    for (std::uint32_t k = 0; k < 8; ++k) {
        adsp_write_dag_reg(&c, k & 4, 8 + (k & 3), next() % 40);
        adsp_write_dag_reg(&c, k & 4, k & 3, next());
        adsp_write_dag_reg(&c, k & 4, 4 + (k & 3), next());
    }
    c.m_astat = next() & 0xFF;
    c.m_mstat = next() & 0x1E;  // bank 0, timer off
    adsp_update_mstat(&c);
    c.m_cntr = std::int32_t(next() % 5);
    for (int k = 0; k < 2; ++k) adsp_pc_push_value(&c, next() & 0x3FFF);
    adsp_write_special(&c, 5, next() % 7);
    adsp_loop_push(&c, (next() & 0x3FFF) << 4 | (next() & 15));
    adsp_stat_push(&c);
    c.m_icntl = std::uint8_t(next() & 0x1F);
    c.m_imask = std::uint16_t(next() & 0x3F);
    c.m_irq_latch[next() % 6] = 1;
    c.m_px = std::uint8_t(next());
    c.m_pc = 0x101;
    c.m_ppc = 0x100;
    c.m_icount = 50;
}

}  // namespace kit
