// A module's view of the sound CPU: this file is built as a shared object of its own, compiling
// the instruction semantics with the board callbacks reached through functions of the module
// (a real module forwards them to the host's function table). Nothing of the host is linked.

#define ADSP_EXTERNAL_CALLBACKS
#include "sound/adsp_ops.h"

#include <cstdint>

namespace {
int g_sport_tx_calls = 0;
std::uint32_t g_last_tx = 0;
}  // namespace

void adsp_invoke_sport_tx(AdspCore*, int, std::uint32_t value) {
    ++g_sport_tx_calls;
    g_last_tx = value;
}
int adsp_invoke_sport_rx(AdspCore*, int port) {
    return 0x1200 + port;
}
void adsp_invoke_timer_enable(AdspCore*, int) {}

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

/// Runs `count` words from `words` at the core's m_pc, one cycle each.
FIXTURE_EXPORT void fixture_run(AdspCore* core, const std::uint32_t* words, int count) {
    for (int k = 0; k < count; ++k) adsp_step_word(core, core->m_pc, words[k]);
}
FIXTURE_EXPORT int fixture_sport_tx_calls() {
    return g_sport_tx_calls;
}
FIXTURE_EXPORT std::uint32_t fixture_last_tx() {
    return g_last_tx;
}
