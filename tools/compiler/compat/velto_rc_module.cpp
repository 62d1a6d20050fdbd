// The part of every module that the recompiler does not write: the instruction handlers with
// their table, the sound CPU's board callbacks through the host's function table, and the
// export. The recompiler's index source provides vireva_module_lists.

#include "cpu/tms/tms_decode.cpp"  // op_table and the handlers it names
#include "sound/adsp_core.h"
#include "vireva/module_abi.h"

#include <cstdint>

namespace {
const ModuleHostTable* g_host = nullptr;
}  // namespace

// The sound blocks' board callbacks (their sources define ADSP_EXTERNAL_CALLBACKS): a callback
// the board left empty is not called.
void adsp_invoke_sport_tx(AdspCore* c, int port, std::uint32_t value) {
    if (g_host->is_set3(&c->on_sport_tx)) {
        g_host->invoke3(&c->on_sport_tx, port, static_cast<std::int32_t>(value));
    }
}
int adsp_invoke_sport_rx(AdspCore* c, int port) {
    return g_host->is_set4(&c->on_sport_rx) ? g_host->invoke4(&c->on_sport_rx, port) : 0;
}
void adsp_invoke_timer_enable(AdspCore* c, int on) {
    if (g_host->is_set2(&c->on_timer_enable)) g_host->invoke2(&c->on_timer_enable, on);
}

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
    g_host = host;
    return vireva_module_lists(main_tables, sound_tables);
}
