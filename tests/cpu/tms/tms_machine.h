#pragma once
// A plain test machine for the main CPU: 64K words of RAM in pages 0-15 (read and write
// pages), every other address on the bus callbacks, which log their calls and answer from a
// small device map.

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"
#include "cpu/tms/tms_ops.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/kit/tms/tms_ram_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tmstest {

inline constexpr std::uint32_t kCode = 0x100;  ///< where programs are assembled

struct Machine : kit::TmsRamBus {
    std::unique_ptr<TmsCore> core;
    std::vector<std::uint32_t> device_reads;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> device_writes;
    std::map<std::uint32_t, std::uint32_t> device;
    kit::TmsProgram program;

    Machine() {
        bus.context = this;
        bus.read = [](void* ctx, std::uint32_t a) -> std::uint32_t {
            auto* m = static_cast<Machine*>(ctx);
            m->device_reads.push_back(a);
            auto it = m->device.find(a);
            return it == m->device.end() ? 0 : it->second;
        };
        bus.write = [](void* ctx, std::uint32_t a, std::uint32_t v) {
            static_cast<Machine*>(ctx)->device_writes.emplace_back(a, v);
        };
        core = std::make_unique<TmsCore>(&bus, 1, 2);
    }

    TmsCore& c() { return *core; }
    std::uint32_t& r(int n) { return reinterpret_cast<std::uint32_t&>(core->m_r[n].mantissa); }
    std::uint32_t& st() { return r(tms_reg::ST); }

    /// Assembles `source` at kCode, points the reset vector at it and resets.
    void load(const std::string& source) {
        std::string error;
        ASSERT_TRUE(kit::assemble_tms(source, kCode, &program, &error)) << error;
        for (std::size_t i = 0; i < program.words.size(); ++i) ram[kCode + i] = program.words[i];
        ram[0] = kCode;
        core->reset();
    }
    /// Assembles `source` at kCode without a reset and runs its first instruction.
    void exec1(const std::string& source) {
        std::string error;
        ASSERT_TRUE(kit::assemble_tms(source, kCode, &program, &error)) << error;
        for (std::size_t i = 0; i < program.words.size(); ++i) ram[kCode + i] = program.words[i];
        core->m_pc = kCode;
        core->step_one();
    }
    void set_float(int n, std::int32_t mantissa, std::int32_t exponent) {
        core->m_r[n].mantissa = mantissa;
        core->m_r[n].exponent = exponent;
    }
    std::uint32_t label(const std::string& name) { return program.labels.at(name); }

    /// Runs until IDLE ends the slice (or the cycles run out).
    int run(const std::string& source, int cycles = 10000) {
        load(source);
        return core->execute(cycles);
    }
};

/// Assembles one statement at `origin` and returns its word.
inline std::uint32_t word_of(const std::string& statement, std::uint32_t origin = kCode) {
    kit::TmsProgram p;
    std::string error;
    EXPECT_TRUE(kit::assemble_tms(statement, origin, &p, &error)) << error << " in " << statement;
    return p.words.empty() ? 0 : p.words[0];
}

inline double reg_value(TmsCore& c, int n) {
    return tms_to_double(&c.m_r[n]);
}

}  // namespace tmstest
