// The part of every module that the recompiler does not write: the instruction handlers with
// their table, and the export. The recompiler's index source provides vireva_module_lists.

#include "cpu/tms/tms_decode.cpp"  // op_table and the handlers it names
#include "vireva/module_abi.h"

#include <cstdint>

// The one core function the handlers reach out of line.
void TmsCore::report_unimplemented(TmsCore* core, std::uint32_t word) {
    tms::report_unimplemented(core, word);
}

std::int32_t vireva_module_lists(ModuleBlockTable** main_tables, ModuleBlockTable** sound_tables);

VIREVA_MODULE_EXPORT std::int32_t velto_vireva_module(std::int32_t version,
                                                      const ModuleHostTable* host,
                                                      ModuleBlockTable** main_tables,
                                                      ModuleBlockTable** sound_tables) {
    if (version != kModuleInterfaceVersion || !host || !main_tables || !sound_tables) return 0;
    return vireva_module_lists(main_tables, sound_tables);
}
