#pragma once
// What the system has mapped at an address: the access letters of its mapping as the process's
// memory map lists them ("rw-p", "rwxp"), or empty when no mapping holds it.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace kit {

inline std::string mapping_access(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long first = 0, end = 0;
        char access[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &first, &end, access) != 3) continue;
        if (a >= first && a < end) return access;
    }
    return "";
}

}  // namespace kit
