#pragma once
// A sound CPU on a plain bus for tests: 16384 words of program memory and 16384 words of data
// memory, every page mapped, and a core of chip type 3 after reset.

#include "sound/adsp_core.h"
#include "tests/kit/adsp/adsp_assembler.h"

#include <cstdint>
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

}  // namespace kit
