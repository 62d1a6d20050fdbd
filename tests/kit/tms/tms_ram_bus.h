#pragma once
// The plain bus of main-CPU tests and benchmarks: 64K words of RAM in pages 0-15, reached through
// both page tables; every other address goes to callbacks that read 0 and ignore writes (a
// machine may install its own).

#include "cpu/tms/tms_bus.h"

#include <cstdint>
#include <vector>

namespace kit {

struct TmsRamBus {
    static constexpr int kRamPages = 16;

    TmsBus bus{};
    std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(kRamPages * TmsBus::kPageWords, 0);

    TmsRamBus() {
        bus.read = [](void*, std::uint32_t) -> std::uint32_t { return 0; };
        bus.write = [](void*, std::uint32_t, std::uint32_t) {};
        for (int p = 0; p < kRamPages; ++p) {
            bus.read_page[p] = ram.data() + p * TmsBus::kPageWords;
            bus.write_page[p] = ram.data() + p * TmsBus::kPageWords;
        }
    }
    // The page tables point into `ram`.
    TmsRamBus(const TmsRamBus&) = delete;
    TmsRamBus& operator=(const TmsRamBus&) = delete;
};

}  // namespace kit
