// Small modules for the binding tests, one shared object per variant (MODULE_VARIANT):
//   1 no export              2 an export that refuses (with both lists filled)
//   3 a table of another main layout behind two good ones
//   4 a sound table of another layout          5 good: two main tables and a sound table
//   6 as 5 with every table named for ROM version "4.5"

#include "vireva/module_abi.h"

#include <cstdint>

namespace {

[[maybe_unused]] const void* no_next(TmsCore*) {
    return nullptr;
}

constexpr std::uint32_t kWords[] = {0x08000001u};  // LDI R1, R0
std::int32_t slots[3][2];
TmsModuleBlock blocks[3] = {
    {0x100, 1, kWords, &no_next, slots[0], nullptr, nullptr, -1, {}},
    {0x200, 1, kWords, &no_next, slots[1], nullptr, nullptr, -1, {}},
    {0x300, 1, kWords, &no_next, slots[2], nullptr, nullptr, -1, {}},
};

ModuleBlockTable main_a, main_b, main_c, sound_a;

[[maybe_unused]] void fill(std::uint32_t main_c_print, std::uint32_t sound_print) {
    const bool named = MODULE_VARIANT == 6;
    main_a = {named ? "4.5" : "first", &blocks[0], 1, &main_b, kMainLayoutFingerprint};
    main_b = {named ? "4.5" : "second", &blocks[1], 1, &main_c, kMainLayoutFingerprint};
    main_c = {named ? "4.5" : "third", &blocks[2], 1, nullptr, main_c_print};
    sound_a = {named ? "4.5" : "sound", nullptr, 0, nullptr, sound_print};
}

}  // namespace

#if MODULE_VARIANT == 1
VIREVA_MODULE_EXPORT std::int32_t velto_other_export() {
    return 1;
}
#else
VIREVA_MODULE_EXPORT std::int32_t velto_vireva_module(std::int32_t version, const ModuleHostTable*,
                                                      ModuleBlockTable** main_tables,
                                                      ModuleBlockTable** sound_tables) {
    if (version != kModuleInterfaceVersion) return 0;
    fill(MODULE_VARIANT == 3 ? kMainLayoutFingerprint + 1 : kMainLayoutFingerprint,
         MODULE_VARIANT == 4 ? kSoundLayoutFingerprint ^ 1 : kSoundLayoutFingerprint);
    if (MODULE_VARIANT >= 5) main_b.next = nullptr;  // two main tables
    *main_tables = &main_a;
    *sound_tables = &sound_a;
    return MODULE_VARIANT == 2 ? 0 : 1;
}
#endif
